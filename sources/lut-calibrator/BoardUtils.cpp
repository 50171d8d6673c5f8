#include <lut-calibrator/BoardUtils.h>

#include <lut-calibrator/YuvConverter.h>
#include <utils/Logger.h>

#include <QByteArray>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace BoardUtils {

namespace {

constexpr int LEVELS = ColorSpaceMath::GRID_LEVELS;
constexpr int COLORS_PER_BOARD = ColorSpaceMath::COLORS_PER_BOARD;
constexpr int COLORS_PER_ROW = BOARD_COLUMNS / 2;
constexpr int FIRST_NUMBER_COLUMN = 10;
// A dark reading above this Y means a limited-range signal.
constexpr int FULL_RANGE_MAX_BLACK = 2;
const QByteArray LINE_END = QByteArrayLiteral("\r\n");

// The shown colour of a grid level: 0, 16, 32, ..., 240, 255.
uint8_t levelValue(int level)
{
	return static_cast<uint8_t>(std::min(255, level * 16));
}

bool isBright(const BoardColorSample& cell, const BoardColorSample& bright)
{
	return cell.getFinalYuv().x + 1 >= bright.getFinalYuv().x;
}

// Line ends of a text as CR LF, whatever it had.
QByteArray withCrLf(const QString& text)
{
	QByteArray bytes = text.toUtf8();
	bytes.replace("\r\n", "\n");
	bytes.replace('\n', LINE_END);
	return bytes;
}

void appendSample(QByteArray& out, const BoardColorSample& sample)
{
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

	QSaveFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

BoardColorSample readCell(const Image<ColorRgb>& frame, int x, int y, const byte3* expected)
{
	BoardColorSample sample;
	if (expected != nullptr)
		sample.setReference(*expected);

	const int width = static_cast<int>(frame.width());
	const int height = static_cast<int>(frame.height());
	const double cellWidth = width / double(BOARD_COLUMNS);
	const double cellHeight = height / double(BOARD_ROWS);
	const int cx = static_cast<int>((x * cellWidth + ((x + 1) * cellWidth - 1)) * 0.5);
	const int cy = static_cast<int>((y * cellHeight + ((y + 1) * cellHeight - 1)) * 0.5);
	// The whole 3 × 3 block must lie inside the frame.
	if (cx < 1 || cy < 1 || cx + 1 >= width || cy + 1 >= height)
		throw BoardError("Incorrect image size");

	for (int px = cx - 1; px <= cx + 1; ++px)
	{
		for (int py = cy - 1; py <= cy + 1; ++py)
		{
			const ColorRgb& pixel = frame(unsigned(px), unsigned(py));
			sample.addColor(byte3{ pixel.red, pixel.green, pixel.blue });
		}
	}

	if (!sample.computeFinal())
		throw BoardError("Too much noice while reading the color");
	return sample;
}

int readBoardNumber(const Image<ColorRgb>& frame, int headerRow, const BoardColorSample& bright)
{
	for (int x = 0; x < FIRST_NUMBER_COLUMN; x += 2)
	{
		if (!isBright(readCell(frame, x, headerRow), bright))
			throw BoardError("Invalid CRC header");
	}

	int number = 0;
	for (int x = FIRST_NUMBER_COLUMN; x < BOARD_COLUMNS; x += 2)
	{
		if (!isBright(readCell(frame, x, headerRow), bright))
			break;
		++number;
	}
	return number;
}

bool verifyBlackPattern(const Image<ColorRgb>& frame, bool headerOnTop, const BoardColorSample& dark)
{
	const int blackParity = headerOnTop ? 1 : 0;
	for (int y = 0; y < BOARD_ROWS; ++y)
	{
		for (int x = 0; x < BOARD_COLUMNS; ++x)
		{
			if ((x + y) % 2 != blackParity)
				continue;
			if (readCell(frame, x, y).getFinalYuv().x > dark.getFinalYuv().x + 1)
				return false;
		}
	}
	return true;
}

bool parseBoard(Logger* log, const Image<ColorRgb>& frame, int& boardIndex, CapturedColors& captured, bool multiFrame)
{
	BoardColorSample top;
	BoardColorSample bottom;
	try
	{
		top = readCell(frame, 0, 0);
		bottom = readCell(frame, 0, BOARD_ROWS - 1);
	}
	catch (const BoardError&)
	{
		Error(log, "Too much noice or too low resolution");
		return false;
	}

	const bool headerOnTop = top.getAverageYuv().x > bottom.getAverageYuv().x;
	const int headerRow = headerOnTop ? 0 : BOARD_ROWS - 1;
	const BoardColorSample& bright = headerOnTop ? top : bottom;
	const BoardColorSample& dark = headerOnTop ? bottom : top;

	bool blackPattern = false;
	try
	{
		blackPattern = verifyBlackPattern(frame, headerOnTop, dark);
	}
	catch (const BoardError&)
	{
		blackPattern = false;
	}
	if (!blackPattern)
	{
		Error(log, "The black color pattern failed, too much noice or too low resolution");
		return false;
	}

	try
	{
		boardIndex = readBoardNumber(frame, headerRow, bright);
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

	bool result = !multiFrame;
	const int first = boardIndex * COLORS_PER_BOARD;
	const int last = std::min(first + COLORS_PER_BOARD, ColorSpaceMath::GRID_COLORS);
	for (int i = first; i < last; ++i)
	{
		const int onBoard = i % COLORS_PER_BOARD;
		const int y = 1 + onBoard / COLORS_PER_ROW;
		const int x = 2 * (onBoard % COLORS_PER_ROW) + ((boardIndex + y) % 2);
		const int r = i / (LEVELS * LEVELS);
		const int g = (i / LEVELS) % LEVELS;
		const int b = i % LEVELS;
		const byte3 shown{ levelValue(r), levelValue(g), levelValue(b) };

		BoardColorSample reading;
		try
		{
			reading = readCell(frame, x, y, &shown);
		}
		catch (const BoardError&)
		{
			Error(log, "Could not read position [%i, %i]. Too much noice or too low resolution", x, y);
			return false;
		}

		BoardColorSample& stored = captured.grid[r][g][b];
		if (stored.hasData())
		{
			// A merge that spreads too far keeps the earlier average.
			stored.merge(reading);
			if (stored.isComplete())
				result = true;
		}
		else
		{
			stored = reading;
		}
	}

	const int range = (dark.getFinalYuv().x > FULL_RANGE_MAX_BLACK) ? YuvConverter::LIMITED : YuvConverter::FULL;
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
