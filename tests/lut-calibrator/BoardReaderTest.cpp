// Reading the test boards from captured frames: where the cells are read,
// which frames are refused and why, the signal range, multi-frame
// completion, and the captured-data file.

#include "LutTestSupport.h"

#include <common/LogSpy.h>
#include <common/TestBoards.h>

#include <lut-calibrator/BoardUtils.h>
#include <utils/Logger.h>

#include <QTemporaryDir>

#include <random>

using testsupport::LogSpy;

namespace {

const QString NOISE = QStringLiteral("Too much noice or too low resolution");

Logger* readerLog()
{
	return Logger::getInstance(QStringLiteral("BOARDTEST"));
}

int samplesWithData(const BoardUtils::CapturedColors& captured)
{
	int count = 0;
	for (const auto& plane : captured.grid)
		for (const auto& row : plane)
			for (const BoardColorSample& sample : row)
				count += sample.hasData() ? 1 : 0;
	return count;
}

const BoardColorSample& sampleOf(const BoardUtils::CapturedColors& captured, int index)
{
	return captured.grid[index / 289][(index / 17) % 17][index % 17];
}

// The pixel at the centre of a cell as the reader finds it.
std::pair<int, int> cellCentre(int x, int y, int width, int height)
{
	const double cw = width / 48.0;
	const double ch = height / 30.0;
	return { int((x * cw + ((x + 1) * cw - 1)) * 0.5), int((y * ch + ((y + 1) * ch - 1)) * 0.5) };
}

} // namespace

// The board number from its header row (top for even boards, bottom for odd
// ones), and every colour of the board read at its grid point with the
// signal's value.
TEST(BoardReaderTest, ReadsEveryColourOfABoard)
{
	const testboards::Signal signal = testboards::pqBt2020Limited(203);
	struct Case
	{
		int board;
		int colours;
	};
	for (const Case& c : { Case{ 0, 672 }, Case{ 7, 209 } })
	{
		SCOPED_TRACE(c.board);
		LogSpy spy({ QStringLiteral("BOARDTEST") });
		BoardUtils::CapturedColors captured;
		int index = -1;
		ASSERT_TRUE(BoardUtils::parseBoard(readerLog(), testboards::board(c.board, signal), index, captured, false));
		EXPECT_EQ(index, c.board);
		EXPECT_EQ(samplesWithData(captured), c.colours);
		EXPECT_EQ(captured.getRange(), YuvConverter::LIMITED);
		EXPECT_TRUE(spy.contains(QStringLiteral("Successfully parsed image of the %1 test board").arg(c.board)));

		const int first = c.board * 672;
		for (int i = first; i < first + c.colours; ++i)
		{
			const BoardColorSample& sample = sampleOf(captured, i);
			const byte3 shown = testboards::shownColor(i);
			const byte3 expected = signal(shown);
			const bool grey = shown.x == shown.y && shown.y == shown.z;
			ASSERT_EQ(sample.getReferenceRgb(), ColorSpaceMath::toInt3(shown)) << i;
			// A grey keeps neutral chroma.
			ASSERT_EQ(sample.getFinalYuv(), grey ? (byte3{ expected.x, 128, 128 }) : expected) << i;
			ASSERT_EQ(sample.getCount(), 9) << i;
		}
	}
}

// Cell (0, 0) of a 1920 × 1080 frame is read from the 3 × 3 pixels around
// (19, 17): only those carry the value found.
TEST(BoardReaderTest, CellCentre)
{
	Image<ColorRgb> frame(1920, 1080);
	frame.clear();
	for (int x = 18; x <= 20; ++x)
		for (int y = 16; y <= 18; ++y)
			frame(x, y) = ColorRgb(90, 100, 110);
	const BoardColorSample cell = BoardUtils::readCell(frame, 0, 0);
	EXPECT_EQ(cell.getFinalYuv().x, 90);
	EXPECT_EQ(cell.getCount(), 9);
}

// Frames that are no readable board: each logs why and reads nothing.
TEST(BoardReaderTest, RefusedFrames)
{
	const testboards::Signal signal = testboards::sdrBt709(YuvConverter::FULL);

	Image<ColorRgb> grey(1920, 1080);
	grey.fillBox(0, 0, 1919, 1079, 120, 128, 128);

	std::vector<byte3> darkHeaderCell = testboards::boardCells(2, signal);
	darkHeaderCell[4] = signal({ 0, 0, 0 });

	struct Case
	{
		const char* name;
		Image<ColorRgb> frame;
		QString logged;
	};
	const Case cases[] = {
		// The black pattern and the header pass; 19 bright number cells do not.
		{ "uniformly grey", grey, NOISE },
		{ "number cells to column 46", testboards::board(4, signal, 1920, 1080, { 19 }), NOISE },
		{ "eight number cells", testboards::board(6, signal, 1920, 1080, { 8 }), NOISE },
		// Never reported as a header fault of its own.
		{ "a dark header cell", testboards::drawCells(darkHeaderCell, 1920, 1080), NOISE },
		{ "a bright black cell", testboards::drawCells([&] {
			  std::vector<byte3> cells = testboards::boardCells(1, signal);
			  cells[1 * 48 + 1] = signal({ 255, 255, 255 });
			  return cells;
		  }(), 1920, 1080),
			QStringLiteral("The black color pattern failed, too much noice or too low resolution") },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogSpy spy({ QStringLiteral("BOARDTEST") });
		BoardUtils::CapturedColors captured;
		int index = -1;
		EXPECT_FALSE(BoardUtils::parseBoard(readerLog(), c.frame, index, captured, true));
		EXPECT_EQ(spy.lines(Logger::ERROR), QStringList{ c.logged });
		EXPECT_EQ(samplesWithData(captured), 0);
		EXPECT_EQ(captured.getRange(), 0);
	}
}

// A pixel 17 levels brighter than the rest of a colour cell ends the frame
// at that cell; the colours read before it keep their readings.
TEST(BoardReaderTest, NoisyColourCellNamesItsPosition)
{
	const testboards::Signal signal = testboards::sdrBt709(YuvConverter::LIMITED);
	const int failing = 3 * 672 + 100;
	std::vector<byte3> cells = testboards::boardCells(3, signal);
	Image<ColorRgb> frame = testboards::drawCells(cells, 1920, 1080);
	const auto [x, y] = testboards::cellOf(3, failing);
	const auto [cx, cy] = cellCentre(x, y, 1920, 1080);
	ColorRgb& pixel = frame(unsigned(cx + 1), unsigned(cy - 1));
	pixel.red = uint8_t(pixel.red + 17);

	LogSpy spy({ QStringLiteral("BOARDTEST") });
	BoardUtils::CapturedColors captured;
	int index = -1;
	EXPECT_FALSE(BoardUtils::parseBoard(readerLog(), frame, index, captured, true));
	EXPECT_EQ(spy.lines(Logger::ERROR),
		QStringList{ QStringLiteral("Could not read position [%1, %2]. Too much noice or too low resolution").arg(x).arg(y) });
	EXPECT_EQ(samplesWithData(captured), 100);
	EXPECT_TRUE(sampleOf(captured, failing - 1).hasData());
	EXPECT_FALSE(sampleOf(captured, failing).hasData());
}

// The range follows the black of the latest board: a change is an error.
TEST(BoardReaderTest, SignalRange)
{
	LogSpy spy({ QStringLiteral("BOARDTEST") });
	BoardUtils::CapturedColors captured;
	int index = -1;
	BoardUtils::parseBoard(readerLog(), testboards::board(0, testboards::sdrBt709(YuvConverter::LIMITED)), index,
		captured, true);
	EXPECT_EQ(captured.getRange(), YuvConverter::LIMITED);
	EXPECT_TRUE(spy.contains(QStringLiteral("The YUV range is LIMITED")));

	BoardUtils::parseBoard(readerLog(), testboards::board(1, testboards::sdrBt709(YuvConverter::FULL)), index, captured,
		true);
	EXPECT_EQ(captured.getRange(), YuvConverter::FULL);
	EXPECT_EQ(spy.lines(Logger::ERROR), QStringList{ QStringLiteral("The YUV range is changing. Now is FULL.") });
}

// With multiFrame a board completes on the fourth frame that reads it;
// frames of a complete board are taken at once without reading.
TEST(BoardReaderTest, CompleteOnTheFourthFrame)
{
	const Image<ColorRgb> frame = testboards::board(5, testboards::pqBt2020Limited(203), 1280, 720);
	LogSpy spy({ QStringLiteral("BOARDTEST") });
	BoardUtils::CapturedColors captured;
	for (int n = 1; n <= 4; ++n)
	{
		int index = -1;
		EXPECT_EQ(BoardUtils::parseBoard(readerLog(), frame, index, captured, true), n == 4) << n;
		EXPECT_EQ(index, 5);
	}
	EXPECT_EQ(spy.count(QStringLiteral("Successfully parsed image of test board no. 5. Waiting for another frame...")), 3);
	EXPECT_EQ(spy.count(QStringLiteral("Successfully parsed final image of test board no. 5")), 1);
	EXPECT_EQ(sampleOf(captured, 5 * 672).getCount(), 36);

	captured.setCaptured(5);
	int index = -1;
	EXPECT_TRUE(BoardUtils::parseBoard(readerLog(), frame, index, captured, true));
	EXPECT_EQ(sampleOf(captured, 5 * 672).getCount(), 36);
}

// Whatever arrives, the reader answers without crashing or reading outside
// the frame.
TEST(BoardReaderTest, ArbitraryFrames)
{
	std::mt19937 random(7);
	std::vector<Image<ColorRgb>> frames;
	Image<ColorRgb> noise(1920, 1080);
	for (uint64_t i = 0; i < noise.size(); ++i)
		noise.rawData()[i] = uint8_t(random());
	frames.push_back(noise);
	const testboards::Signal signal = testboards::sdrBt709(YuvConverter::FULL);
	frames.push_back(testboards::board(2, signal, 1920, 1080, { -1, 40, 3 }));
	frames.push_back(testboards::board(3, signal, 1280, 720, { -1, 9, 4 }));
	using Size = std::pair<int, int>;
	for (const auto& [w, h] : std::initializer_list<Size>{ { 0, 0 }, { 1, 1 }, { 48, 30 }, { 96, 60 }, { 144, 90 },
			 { 3, 1080 }, { 1920, 2 } })
	{
		Image<ColorRgb> tiny(w, h);
		if (tiny.size() > 0)
			tiny.fillBox(0, 0, w - 1, h - 1, 200, 128, 128);
		frames.push_back(tiny);
	}

	for (const Image<ColorRgb>& frame : frames)
	{
		BoardUtils::CapturedColors captured;
		int index = -1;
		BoardUtils::parseBoard(readerLog(), frame, index, captured, true);
	}

	// A 3 × 3 block that would leave the frame on any side is refused.
	Image<ColorRgb> tiny(48, 30);
	tiny.clear();
	EXPECT_THROW(BoardUtils::readCell(tiny, 0, 0), BoardUtils::BoardError);
	EXPECT_THROW(BoardUtils::readCell(tiny, 47, 29), BoardUtils::BoardError);
	Image<ColorRgb> narrow(95, 59);
	narrow.clear();
	EXPECT_THROW(BoardUtils::readCell(narrow, 0, 0), BoardUtils::BoardError);
	EXPECT_NO_THROW(BoardUtils::readCell(narrow, 47, 29));
}

// The captured-data file: the header, then one line per (r, g) with the 17
// samples' top colours, CR LF line ends.
TEST(BoardReaderTest, CapturedDataFile)
{
	QTemporaryDir dir;
	BoardUtils::CapturedColors captured;
	BoardColorSample two;
	two.setReference({ 255, 0, 0 });
	for (int i = 0; i < 5; ++i)
		two.addColor({ 81, 90, 240 });
	for (int i = 0; i < 4; ++i)
		two.addColor({ 82, 90, 240 });
	ASSERT_TRUE(two.computeFinal());
	captured.grid[0][0][1] = two;
	BoardColorSample one;
	one.addColor({ 16, 128, 128 });
	ASSERT_TRUE(one.computeFinal());
	captured.grid[16][16][16] = one;

	const QString path = dir.filePath("calibration_captured_yuv.txt");
	ASSERT_TRUE(captured.saveCapturedData(path, QStringLiteral("/*\nfirst\n*/\n")));
	const QByteArray text = luttest::readAll(path);

	const QByteArray head = "/*\r\nfirst\r\n*/\r\n\r\ncapturedData = {\r\n\t{},{ 5,81,90,240, 4,82,90,240},{},";
	EXPECT_TRUE(text.startsWith(head)) << text.left(120).toStdString();
	EXPECT_TRUE(text.endsWith("{},{ 1,16,128,128}\r\n};\r\n")) << text.right(60).toStdString();
	EXPECT_EQ(text.count("\r\n"), text.count('\n'));
	// 17 × 17 lines of 17 samples.
	EXPECT_EQ(text.count("\r\n\t"), 289);
	EXPECT_EQ(text.count('{'), 1 + 4913);

	EXPECT_FALSE(captured.saveCapturedData(dir.filePath("missing/calibration_captured_yuv.txt"), QString()));
}
