// The reports of a calibration run in the log, and the result block at the
// head of the captured-data file.

#include "LutTestSupport.h"

#include <common/LogSpy.h>
#include <common/TestBoards.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/LutCalibrator.h>
#include <utils/Logger.h>

#include <QStringList>
#include <QTemporaryDir>

#include <sstream>

using testsupport::LogSpy;

namespace {

// Every line of the reports logged, without the "<Report> " marks.
QStringList reportLines(const LogSpy& spy)
{
	QStringList lines;
	for (const QString& text : spy.lines(Logger::DEBUG))
	{
		// The mark "<Report> " is nine characters long, hence mid(9). Debug records without it are
		// skipped, and an empty report line survives as an empty string.
		if (text.startsWith(QStringLiteral("<Report> ")))
			lines << text.mid(9);
	}
	return lines;
}

// Returns the first match only. Without a match the result is an empty string, which the callers'
// comparisons then fail on.
QString lineStartingWith(const QStringList& lines, const QString& start)
{
	for (const QString& line : lines)
		if (line.startsWith(start))
			return line;
	return QString();
}

// Fills the whole grid from SDR boards in limited range. The assertion is fatal only to this
// helper: if it fails, the helper returns and the calling test goes on.
void captureSdrBoards(LutCalibrator& calibrator)
{
	ASSERT_TRUE(testboards::captureAll(*calibrator.capturedColors(), testboards::sdrBt709(YuvConverter::LIMITED)));
}

} // namespace

// Each line of a report is a record of its own, in order and empty lines
// included, so that the report reads as a block of lines; a line too long for
// one record goes on in the next.
TEST(CalibrationReportsTest, ReportMessages)
{
	Logger* log = Logger::getInstance(QStringLiteral("REPORTTEST"));
	LogSpy spy({ QStringLiteral("REPORTTEST") }, Logger::DEBUG);

	// 1020 characters would fit below the limit of 1024, but the nine of the mark bring them to
	// 1029, so this line has to be split.
	const QString long1020(1020, QLatin1Char('a'));
	LutCalibrator::sendReport(log, long1020 + QStringLiteral("\r\nshort\r\n\r\nend"));
	const QStringList first = spy.lines(Logger::DEBUG);
	for (const QString& record : first)
	{
		// Measured on the raw record in UTF-8 bytes, so the mark counts towards the limit.
		EXPECT_LT(record.toUtf8().size(), 1024);
		EXPECT_FALSE(record.contains(QLatin1Char('\n')) || record.contains(QLatin1Char('\r')));
	}
	const QStringList lines = reportLines(spy);
	// At least one piece of the long line plus the three short ones.
	ASSERT_GE(lines.size(), 4);
	// The number of pieces is left open. Joined without a separator they must give the line back,
	// so the split neither drops nor adds a character.
	EXPECT_EQ(lines.mid(0, lines.size() - 3).join(QString()), long1020);
	EXPECT_EQ(lines.mid(lines.size() - 3), (QStringList{ "short", "", "end" }));

	// The records of the first report would otherwise count among the 30 below.
	spy.clear();
	QStringList report;
	// Each line has 8 + 90 = 98 characters and fits a record, while the whole report is far longer
	// than one. Exactly 30 records therefore means that lines are neither merged nor split.
	for (int i = 0; i < 30; ++i)
		report << QStringLiteral("line %1 ").arg(i, 2) + QString(90, QLatin1Char('x'));
	LutCalibrator::sendReport(log, report.join(QStringLiteral("\r\n")));
	EXPECT_EQ(spy.lines(Logger::DEBUG).size(), 30);
	EXPECT_EQ(reportLines(spy), report);
}

// The named colours with their captured values before the search, and the
// LUT's outputs after it.
TEST(CalibrationReportsTest, NamedColours)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, false);
	captureSdrBoards(calibrator);
	// A reference to the calibrator's own data: the readings and outputs set through it below are
	// what the reports print.
	BoardUtils::CapturedColors& captured = *calibrator.capturedColors();

	// White read with two values, red with one.
	BoardColorSample white;
	white.setReference({ 255, 255, 255 });
	for (int i = 0; i < 20; ++i)
		white.addColor({ 235, 128, 128 });
	// One luma level lower in limited range: (234 - 16) * 255 / 219 = 253.8, the [254 254 254]
	// expected below.
	for (int i = 0; i < 8; ++i)
		white.addColor({ 234, 128, 128 });
	ASSERT_TRUE(white.computeFinal());
	// The grid is indexed by red, green and blue. Index i stands for level 16 * i, except that the
	// last, 16, stands for 255.
	captured.grid[16][16][16] = white;

	const QStringList capturedLines = calibrator.namedColorsReport(false).split(QStringLiteral("\r\n"));
	// The 22 named colours come first, then 17 lines beginning with WHITE_0 at index 22. A line
	// break at the end would add an empty fortieth entry.
	EXPECT_EQ(capturedLines.size(), 22 + 17);
	const byte3 red = testboards::sdrBt709(YuvConverter::LIMITED)({ 255, 0, 0 });
	// The green of 1 comes from rounding the signal to 8-bit YUV and converting it back.
	EXPECT_EQ(capturedLines[1], QStringLiteral("         Red: [255   0   0] => [255   1   0] (YUV: %1) ").arg(
		ColorSpaceMath::toString(red), 12));
	EXPECT_EQ(capturedLines[0], QStringLiteral("       White: [255 255 255] => [255 255 255] (YUV: [235 128 128]), "
											   "[254 254 254] (YUV: [234 128 128])  [source noise detected]"));
	EXPECT_TRUE(capturedLines[22].startsWith(QStringLiteral("     WHITE_0: [  0   0   0] => [  0   0   0] (YUV: [ 16 128 128])")));

	// Red gets one output, white two and green none, one case for each form of the corrected line.
	captured.grid[16][0][0].addCorrectedColor({ 254, 1, 0 });
	captured.grid[16][16][16].addCorrectedColor({ 255, 255, 255 });
	captured.grid[16][16][16].addCorrectedColor({ 250, 250, 250 });
	const QStringList correctedLines = calibrator.namedColorsReport(true).split(QStringLiteral("\r\n"));
	EXPECT_EQ(correctedLines[1], QStringLiteral("         Red: [255   0   0] => [254   1   0] [corrected]"));
	EXPECT_EQ(correctedLines[0],
		QStringLiteral("       White: [255 255 255] => [255 255 255], [250 250 250] [corrected, source noise detected]"));
	// A colour without outputs keeps its line, with nothing between the arrow and the mark.
	EXPECT_EQ(correctedLines[2], QStringLiteral("       Green: [  0 255   0] =>  [corrected]"));
}

// The detailed results: every fourth level of each channel, or all colours
// with debug.
TEST(CalibrationReportsTest, DetailedResults)
{
	QTemporaryDir dir;
	for (const bool debug : { false, true })
	{
		SCOPED_TRACE(debug);
		LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, debug, false);
		captureSdrBoards(calibrator);
		// Indices 4, 8 and 12 are levels 64, 128 and 192. All are multiples of four, so this
		// colour is listed with and without debug.
		calibrator.capturedColors()->grid[4][8][12].addCorrectedColor({ 60, 130, 190 });
		calibrator.capturedColors()->grid[4][8][12].addCorrectedColor({ 61, 130, 190 });

		// Made anew in each round, so the counts below cover one report only.
		LogSpy spy({ QStringLiteral("CALIBRATOR") }, Logger::DEBUG);
		calibrator.detailedResultsReport();
		const QStringList lines = reportLines(spy);
		EXPECT_EQ(lines.count(QString(97, QLatin1Char('-'))), 3);
		EXPECT_EQ(lines[1], QString(40, QLatin1Char(' ')) + QStringLiteral("Detailed results"));
		// Indices 0, 4, 8, 12 and 16 give 5 * 5 * 5 = 125 colours; with debug it is 17 * 17 * 17 =
		// 4913.
		EXPECT_EQ(lines.filter(QStringLiteral(" => ")).size(), debug ? 4913 : 125);
		EXPECT_TRUE(lines.contains(
			QStringLiteral("[ 64 128 192] => [ 60 130 190], [ 61 130 190] [source noise detected]")));
		// Level 16 is index 1, which the short listing leaves out. Having no output, the colour
		// shows nothing after the arrow.
		EXPECT_EQ(lines.contains(QStringLiteral("[ 16  16  16] =>  ")), debug);
	}
}

// The primaries of the three rings in LCH, with zeros where the LUT
// creation reached no colour.
TEST(CalibrationReportsTest, PrimariesInLch)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, false);
	captureSdrBoards(calibrator);
	// Red's output equals the colour shown, so its difference must be exactly zero. The other
	// colours get no output.
	calibrator.capturedColors()->grid[16][0][0].addCorrectedColor({ 255, 0, 0 });

	LogSpy spy({ QStringLiteral("CALIBRATOR") }, Logger::DEBUG);
	LutCalibrator::lchPrimariesReport(Logger::getInstance(QStringLiteral("CALIBRATOR")), *calibrator.capturedColors());
	const QStringList lines = reportLines(spy);
	ASSERT_GE(lines.size(), 3);
	EXPECT_EQ(lines[0], QStringLiteral("Primaries in LCH colorspace"));
	EXPECT_EQ(lines[1], QStringLiteral("RGB           | RGB primary in LCH        | captured primary in LCH   |   average "
									   "LCH delta       |  LCH to RGB way back "));
	EXPECT_EQ(lines.count(QString(152, QLatin1Char('-'))), 4);

	// Red as shown, as reproduced (the same), no difference, back to RGB.
	const QString red = lineStartingWith(lines, QStringLiteral("[255   0   0] | "));
	const QStringList fields = red.split(QStringLiteral(" | "));
	// Fatal, because a missing red line would split into a single field and the indexing below
	// would run past the end.
	ASSERT_EQ(fields.size(), 5) << red.toStdString();
	EXPECT_EQ(fields[1], fields[2]);
	EXPECT_EQ(fields[3], QStringLiteral("[  0.000   0.000   0.000]"));
	EXPECT_EQ(fields[4], QStringLiteral("[255   0   0] [255   0   0]"));
	// Green was not reached by the LUT creation.
	EXPECT_EQ(lineStartingWith(lines, QStringLiteral("[  0 255   0] | ")).section(QStringLiteral(" | "), 2),
		QStringLiteral("[  0.000   0.000   0.000] | [  0.000   0.000   0.000] | [  0 255   0] [  0   0   0]"));
}

// The result block: the statements that rebuild the result, scores shown
// divided by 300.
TEST(CalibrationReportsTest, ResultBlock)
{
	// Only some members are set; the expected text also pins what the untouched ones print, such
	// as zeros.
	BestResult result;
	result.coef = YuvConverter::BT2020;
	result.coefDelta = { 0.004, -0.002 };
	result.aspect = { 1.0, 1.01, 1.02 };
	result.nits = 203.5;
	// The third of the three lists printed; the first two stay empty and print as blank entries.
	// The 370 must come out as it stands, not wrapped to 10.
	result.lchPrimaries.high = { double4{ 1, 0.5, -2.25, 370 }, double4{ 1, 0.5, -2.25, 10 } };
	result.signal.range = YuvConverter::LIMITED;
	result.signal.yuvRange = { 235, 240, 239 };
	// 500000 / 300 = 1666.666667 in the block.
	result.minError = 500000;

	std::ostringstream out;
	result.writeBlock(out);
	const QStringList lines = QString::fromStdString(out.str()).split(QLatin1Char('\n'));
	// Enums are written as casts of their number. Scalars such as nits have six decimals, while
	// vector components drop trailing zeros. The last, empty entry shows that the block ends with
	// a line break.
	const QStringList expected{ "/*", "BestResult bestResult;", "bestResult.coef = YuvConverter::YUV_COEFS(3);",
		"bestResult.coefMatrix = double4x4{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};",
		"bestResult.coefDelta = double2{0.004, -0.002};", "bestResult.coloredAspectMode = 0;",
		"bestResult.colorAspect = std::pair<double3, double3>(double3{0, 0, 0}, double3{0, 0, 0});",
		"bestResult.aspect = double3{1, 1.01, 1.02};", "bestResult.bt2020Range = 0;", "bestResult.altConvert = 0;",
		"bestResult.altPrimariesToSrgb = double3x3{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};",
		"bestResult.gamma = ColorSpaceMath::HDR_GAMMA(0);", "bestResult.gammaHLG = 0.000000;",
		"bestResult.lchEnabled = 0;", "bestResult.lchPrimaries = LchLists{", "\t\t\tstd::list<double4>{", "\t\t\t\t",
		"\t\t\t},", "", "\t\t\tstd::list<double4>{", "\t\t\t\t", "\t\t\t},", "", "\t\t\tstd::list<double4>{",
		"\t\t\t\tdouble4{1, 0.5, -2.25, 370}, double4{1, 0.5, -2.25, 10}, ", "\t\t\t},", "\t\t};",
		"bestResult.nits = 203.500000;", "bestResult.signal.range = YuvConverter::COLOR_RANGE(2);",
		"bestResult.signal.yRange = 0.000000;", "bestResult.signal.upYLimit = 0.000000;",
		"bestResult.signal.downYLimit = 0.000000;", "bestResult.signal.yShift = 0.000000;",
		"bestResult.signal.isSourceP010 = 0;", "bestResult.minError = 1666.666667;",
		"bestResult.signal.yuvRange = byte3{ 235, 240, 239};", "*/", "" };
	EXPECT_EQ(lines, expected);

	// Twelve significant digits.
	result.minError = 212;
	result.coefDelta = { 1.0 / 3.0, 0 };
	// A second stream, as the first still holds the earlier block.
	std::ostringstream again;
	result.writeBlock(again);
	EXPECT_NE(again.str().find("double2{0.333333333333, 0}"), std::string::npos);
	EXPECT_NE(again.str().find("bestResult.minError = 0.706667;"), std::string::npos);
}
