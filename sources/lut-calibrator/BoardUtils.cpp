/*
 * Reads calibration test boards out of captured YUV frames and gathers the colours in a
 * three-dimensional grid. parseBoard finds the header row, checks the black cells, counts the
 * board number and then files a 3 × 3 pixel block for each colour cell under its grid position. It
 * consults isCaptured but leaves setCaptured to its caller. Once the last board is in,
 * areAllCaptured also runs finalize, which derives the signal limits and sets the positions that
 * later scoring needs. Low-level readers throw BoardError, which parseBoard turns into a log line
 * and false.
 */
#include <lut-calibrator/BoardUtils.h>

#include <lut-calibrator/YuvConverter.h>
#include <utils/Logger.h>

#include <QByteArray>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <cmath>

namespace BoardUtils {

namespace {

constexpr int LEVELS = ColorSpaceMath::GRID_LEVELS;
constexpr int COLORS_PER_BOARD = ColorSpaceMath::COLORS_PER_BOARD;
constexpr int COLORS_PER_ROW = BOARD_COLUMNS / 2;
constexpr int FIRST_NUMBER_COLUMN = 10;
constexpr int MAX_SPREAD = 16;
// A dark reading above this Y means a limited-range signal.
constexpr int FULL_RANGE_MAX_BLACK = 2;
const QByteArray LINE_END = QByteArrayLiteral("\r\n");

// The shown colour of a grid level: 0, 16, 32, ..., 240, 255.
uint8_t levelValue(int level)
{
	// Level 16 would give 256, which wraps to 0 in a byte, hence the limit of 255.
	return static_cast<uint8_t>(std::min(255, level * 16));
}

using Block = std::array<byte3, 9>;

// Where the cells of a frame are read: the centre pixel of each column and row.
struct Geometry
{
	int width = 0;
	int height = 0;
	std::array<int, BOARD_COLUMNS> centreX{};
	std::array<int, BOARD_ROWS> centreY{};
};

// Positions are computed from the fractional cell size for each index, so rounding does not add up
// across the frame. Cells 10 pixels wide have centres 4.5 and 14.5, cut to 4 and 14.
Geometry geometryOf(const Image<ColorRgb>& frame)
{
	Geometry g;
	g.width = static_cast<int>(frame.width());
	g.height = static_cast<int>(frame.height());
	const double cellWidth = g.width / double(BOARD_COLUMNS);
	const double cellHeight = g.height / double(BOARD_ROWS);
	for (int x = 0; x < BOARD_COLUMNS; ++x)
		g.centreX[x] = static_cast<int>((x * cellWidth + ((x + 1) * cellWidth - 1)) * 0.5);
	for (int y = 0; y < BOARD_ROWS; ++y)
		g.centreY[y] = static_cast<int>((y * cellHeight + ((y + 1) * cellHeight - 1)) * 0.5);
	return g;
}

// The 3 × 3 pixels around the centre of cell (x, y), columns outermost.
void readBlock(const Image<ColorRgb>& frame, const Geometry& g, int x, int y, Block& block)
{
	const int cx = g.centreX[x];
	const int cy = g.centreY[y];
	// The whole block must lie inside the frame.
	if (cx < 1 || cy < 1 || cx + 1 >= g.width || cy + 1 >= g.height)
		throw BoardError("Incorrect image size");

	const size_t stride = size_t(g.width) * 3;
	const uint8_t* top = frame.rawData() + size_t(cy - 1) * stride + size_t(cx - 1) * 3;
	for (int row = 0; row < 3; ++row)
	{
		const uint8_t* p = top + size_t(row) * stride;
		for (int column = 0; column < 3; ++column, p += 3)
			block[size_t(column) * 3 + row] = byte3{ p[0], p[1], p[2] };
	}
}

// No channel spreads more than 16 over the block.
bool withinSpread(const Block& block)
{
	// The bound is the one computeFinal applies, so a fresh sample filled from a block that passes
	// here is accepted there too.
	int lowX = block[0].x, highX = lowX;
	int lowY = block[0].y, highY = lowY;
	int lowZ = block[0].z, highZ = lowZ;
	for (const byte3& p : block)
	{
		lowX = std::min<int>(lowX, p.x);
		highX = std::max<int>(highX, p.x);
		lowY = std::min<int>(lowY, p.y);
		highY = std::max<int>(highY, p.y);
		lowZ = std::min<int>(lowZ, p.z);
		highZ = std::max<int>(highZ, p.z);
	}
	return highX - lowX <= MAX_SPREAD && highY - lowY <= MAX_SPREAD && highZ - lowZ <= MAX_SPREAD;
}

// A cell read without an expected colour: what its sample's final reading
// gives for Y (the average and its rounded byte), without building one.
struct Luma
{
	double average = 0;
	int rounded = 0;
};

Luma readLuma(const Image<ColorRgb>& frame, const Geometry& g, int x, int y)
{
	Block block;
	readBlock(frame, g, x, y, block);
	if (!withinSpread(block))
		throw BoardError("Too much noice while reading the color");
	int sum = 0;
	for (const byte3& p : block)
		sum += p.x;
	const double average = sum / double(block.size());
	return { average / 255.0, int(std::round(average)) };
}

bool isBright(int cellY, int brightY)
{
	// One step below the header's own reading still counts: with brightY at 235, 234 is bright and
	// 233 is not.
	return cellY + 1 >= brightY;
}

// The even columns before column 10 must be bright as a marker. From column 10 on, consecutive
// bright cells are counted and the first dark one ends the number: bright at 10, 12 and 14 and
// dark at 16 means board 3, none bright means board 0.
int readNumber(const Image<ColorRgb>& frame, const Geometry& g, int headerRow, int brightY)
{
	for (int x = 0; x < FIRST_NUMBER_COLUMN; x += 2)
	{
		if (!isBright(readLuma(frame, g, x, headerRow).rounded, brightY))
			throw BoardError("Invalid CRC header");
	}

	int number = 0;
	for (int x = FIRST_NUMBER_COLUMN; x < BOARD_COLUMNS; x += 2)
	{
		if (!isBright(readLuma(frame, g, x, headerRow).rounded, brightY))
			break;
		++number;
	}
	return number;
}

bool blackPattern(const Image<ColorRgb>& frame, const Geometry& g, bool headerOnTop, int darkY)
{
	// The checkerboard of black cells shifts by one with the header's place. With the header on
	// top, row 0 is black in the odd columns and row 1 in the even ones; with it at the bottom the
	// two swap.
	const int blackParity = headerOnTop ? 1 : 0;
	for (int y = 0; y < BOARD_ROWS; ++y)
	{
		for (int x = (y + blackParity) % 2; x < BOARD_COLUMNS; x += 2)
		{
			// A reading one above darkY is tolerated; a noisy cell throws instead of returning
			// false.
			if (readLuma(frame, g, x, y).rounded > darkY + 1)
				return false;
		}
	}
	return true;
}

// Line ends of a text as CR LF, whatever it had.
QByteArray withCrLf(const QString& text)
{
	QByteArray bytes = text.toUtf8();
	// Existing CR LF pairs are reduced first, or the second replacement would double their CR.
	bytes.replace("\r\n", "\n");
	bytes.replace('\n', LINE_END);
	return bytes;
}

void appendSample(QByteArray& out, const BoardColorSample& sample)
{
	// Two readings come out as { 7,120,128,128, 2,121,128,128}: the count, then Y, U and V.
	out += '{';
	bool first = true;
	for (const auto& [yuv, count] : sample.getTopColors())
	{
		if (!first)
			out += ',';
		first = false;
		out += ' ' + QByteArray::number(count) + ',' + QByteArray::number(yuv.x) + ',' + QByteArray::number(yuv.y)
			+ ',' + QByteArray::number(yuv.z);
	}
	out += '}';
}

} // namespace

CapturedColors::CapturedColors()
	: grid(LEVELS, std::vector<std::vector<BoardColorSample>>(LEVELS, std::vector<BoardColorSample>(LEVELS)))
{
}

bool CapturedColors::isCaptured(int board) const
{
	// The range check comes before the shift, as shifting by a negative number or by the full
	// width of the type is undefined.
	return board >= 0 && board < 32 && (_capturedBoards & (1u << board)) != 0;
}

void CapturedColors::setCaptured(int board)
{
	if (board >= 0 && board < 32)
		_capturedBoards |= (1u << board);
}

bool CapturedColors::areAllCaptured()
{
	for (int board = 0; board <= ColorSpaceMath::LAST_BOARD; ++board)
	{
		if (!isCaptured(board))
			return false;
	}
	finalize();
	return true;
}

void CapturedColors::finalize()
{
	// Any range but LIMITED counts as full. These values are what convertYuvToRgb stretches the
	// captured luma of sRGB signals onto: the reading of grid black goes to yShift and that of
	// white to yShift + yRange, 16/255 and 235/255 for a limited signal.
	if (_range == YuvConverter::LIMITED)
	{
		_yRange = 219.0 / 255.0;
		_yShift = 16.0 / 255.0;
	}
	else
	{
		_yRange = 1.0;
		_yShift = 0.0;
	}
	_downYLimit = grid[0][0][0].getAverageYuv().x;
	_upYLimit = grid[LEVELS - 1][LEVELS - 1][LEVELS - 1].getAverageYuv().x;

	for (int r = 0; r < LEVELS; ++r)
	{
		for (int g = 0; g < LEVELS; ++g)
		{
			for (int b = 0; b < LEVELS; ++b)
			{
				BoardColorSample& sample = grid[r][g][b];
				sample.setPosition(r, g, b);
				const byte3 yuv = sample.getFinalYuv();
				_yuvRange = { std::max(_yuvRange.x, yuv.x), std::max(_yuvRange.y, yuv.y), std::max(_yuvRange.z, yuv.z) };
			}
		}
	}
}

void CapturedColors::getSignalParams(double& yRange, double& upYLimit, double& downYLimit, double& yShift,
	byte3& yuvRange) const
{
	yRange = _yRange;
	upYLimit = _upYLimit;
	downYLimit = _downYLimit;
	yShift = _yShift;
	yuvRange = _yuvRange;
}

bool CapturedColors::saveCapturedData(const QString& path, const QString& header) const
{
	QByteArray text = withCrLf(header) + LINE_END;
	text += "capturedData = {";
	for (int r = 0; r < LEVELS; ++r)
	{
		for (int g = 0; g < LEVELS; ++g)
		{
			text += LINE_END + '\t';
			for (int b = 0; b < LEVELS; ++b)
			{
				appendSample(text, grid[r][g][b]);
				if (r != LEVELS - 1 || g != LEVELS - 1 || b != LEVELS - 1)
					text += ',';
			}
		}
	}
	text += LINE_END + "};" + LINE_END;

	// QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
	// leaves an existing file as it was.
	QSaveFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

BoardColorSample readCell(const Image<ColorRgb>& frame, int x, int y, const byte3* expected)
{
	Block block;
	readBlock(frame, geometryOf(frame), x, y, block);

	BoardColorSample sample;
	if (expected != nullptr)
		sample.setReference(*expected);
	for (const byte3& pixel : block)
		sample.addColor(pixel);
	if (!sample.computeFinal())
		throw BoardError("Too much noice while reading the color");
	return sample;
}

int readBoardNumber(const Image<ColorRgb>& frame, int headerRow, const BoardColorSample& bright)
{
	return readNumber(frame, geometryOf(frame), headerRow, bright.getFinalYuv().x);
}

bool verifyBlackPattern(const Image<ColorRgb>& frame, bool headerOnTop, const BoardColorSample& dark)
{
	return blackPattern(frame, geometryOf(frame), headerOnTop, dark.getFinalYuv().x);
}

bool parseBoard(Logger* log, const Image<ColorRgb>& frame, int& boardIndex, CapturedColors& captured, bool multiFrame)
{
	// The cells read without an expected colour only need their Y; reading
	// them without building a sample keeps a frame cheap.
	const Geometry geometry = geometryOf(frame);
	Luma top;
	Luma bottom;
	try
	{
		top = readLuma(frame, geometry, 0, 0);
		bottom = readLuma(frame, geometry, 0, BOARD_ROWS - 1);
	}
	catch (const BoardError&)
	{
		Error(log, "Too much noice or too low resolution");
		return false;
	}

	// The first cell of the header row is bright while its counterpart on the opposite edge is
	// black, so comparing them also yields the bright and dark levels used below.
	const bool headerOnTop = top.average > bottom.average;
	const int headerRow = headerOnTop ? 0 : BOARD_ROWS - 1;
	const int brightY = headerOnTop ? top.rounded : bottom.rounded;
	const int darkY = headerOnTop ? bottom.rounded : top.rounded;

	bool black = false;
	try
	{
		black = blackPattern(frame, geometry, headerOnTop, darkY);
	}
	catch (const BoardError&)
	{
		black = false;
	}
	if (!black)
	{
		Error(log, "The black color pattern failed, too much noice or too low resolution");
		return false;
	}

	try
	{
		boardIndex = readNumber(frame, geometry, headerRow, brightY);
		if (boardIndex > ColorSpaceMath::LAST_BOARD)
			throw BoardError("Unexpected board");
	}
	catch (const BoardError&)
	{
		Error(log, "Too much noice or too low resolution");
		return false;
	}

	if (captured.isCaptured(boardIndex))
		return true;

	// A single readable frame suffices outside multi-frame mode. Otherwise frames accumulate, and
	// the board is done once a merged sample reports itself complete.
	bool result = !multiFrame;
	const int first = boardIndex * COLORS_PER_BOARD;
	const int last = std::min(first + COLORS_PER_BOARD, ColorSpaceMath::GRID_COLORS);
	Block block;
	for (int i = first; i < last; ++i)
	{
		const int onBoard = i % COLORS_PER_BOARD;
		const int y = 1 + onBoard / COLORS_PER_ROW;
		// Colours shift by one column per row and per board, landing on the cells blackPattern
		// skips when even boards have their header on top and odd ones at the bottom.
		const int x = 2 * (onBoard % COLORS_PER_ROW) + ((boardIndex + y) % 2);
		// The running index is r, g, b in base 17: colour 300 is 289 + 0 + 11, so r = 1, g = 0 and
		// b = 11.
		const int r = i / (LEVELS * LEVELS);
		const int g = (i / LEVELS) % LEVELS;
		const int b = i % LEVELS;

		bool readable = false;
		try
		{
			readBlock(frame, geometry, x, y, block);
			readable = withinSpread(block);
		}
		catch (const BoardError&)
		{
			readable = false;
		}
		if (!readable)
		{
			Error(log, "Could not read position [%i, %i]. Too much noice or too low resolution", x, y);
			return false;
		}

		BoardColorSample& stored = captured.grid[r][g][b];
		if (stored.hasData())
		{
			// Merging the reading adds its pixels; a merge that spreads too
			// far keeps the earlier average.
			for (const byte3& pixel : block)
				stored.addColor(pixel);
			stored.computeFinal();
			if (stored.isComplete())
				result = true;
		}
		else
		{
			BoardColorSample reading;
			reading.setReference(byte3{ levelValue(r), levelValue(g), levelValue(b) });
			for (const byte3& pixel : block)
				reading.addColor(pixel);
			reading.computeFinal();
			stored = std::move(reading);
		}
	}

	// Black near 16 marks a limited signal, black at 0 to 2 a full one. The newest frame wins even
	// if it contradicts the stored range.
	const int range = (darkY > FULL_RANGE_MAX_BLACK) ? YuvConverter::LIMITED : YuvConverter::FULL;
	const bool limited = range == YuvConverter::LIMITED;
	if (captured.getRange() == 0)
		Info(log, "The YUV range is %s", limited ? "LIMITED" : "FULL");
	else if (captured.getRange() != range)
		Error(log, "The YUV range is changing. Now is %s.", limited ? "LIMITED" : "FULL");
	captured.setRange(range);

	if (!multiFrame)
		Info(log, "Successfully parsed image of the %i test board", boardIndex);
	else if (result)
		Info(log, "Successfully parsed final image of test board no. %i", boardIndex);
	else
		Info(log, "Successfully parsed image of test board no. %i. Waiting for another frame...", boardIndex);
	return result;
}

} // namespace BoardUtils
