// The calibration search on the captured boards of known signals: which
// transfer function and coefficients it picks, that its score is at least
// as good as the signal's own parameters, the files it writes, the LCH
// correction of one candidate, and how a batch is sliced over the pool.

#include "LutTestSupport.h"

#include <common/LogSpy.h>
#include <common/TestBoards.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/CalibrationWorker.h>
#include <lut-calibrator/LutCalibrator.h>
#include <utils/Logger.h>

#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <mutex>

using namespace ColorSpaceMath;

namespace {

// Every board of the signal, read once each, as the calibrator holds them.
void captureBoards(LutCalibrator& calibrator, const testboards::Signal& signal)
{
	BoardUtils::CapturedColors& captured = *calibrator.capturedColors();
	for (int board = 0; board <= LAST_BOARD; ++board)
	{
		int index = -1;
		ASSERT_TRUE(BoardUtils::parseBoard(Logger::getInstance("SEARCHTEST"), testboards::board(board, signal, 1280, 720),
			index, captured, false));
		captured.setCaptured(board);
	}
	ASSERT_TRUE(captured.areAllCaptured());
}

// The score of a candidate in the first phase, without pruning.
int64_t scoreOf(const BestResult& candidate, const BoardUtils::CapturedColors& captured)
{
	const YuvConverter converter;
	std::vector<TestVertex> vertices = CalibrationWorker::selectTestVertices(captured, false);
	return CalibrationWorker::evaluate(converter, candidate, vertices, EvaluationLimits{}).classic;
}

// The signal's own conversion with the phase's signal parameters: no
// deltas, neutral scales, no colour aspect, plain primaries.
BestResult ownParameters(const BestResult& searched, HDR_GAMMA gamma, YuvConverter::YUV_COEFS coef, double nits)
{
	const YuvConverter converter;
	BestResult own;
	own.signal = searched.signal;
	own.coef = coef;
	own.coefMatrix = converter.yuvToRgbMatrix(own.signal.range, coef);
	own.aspect = { 1, 1, 1 };
	own.gamma = gamma;
	own.nits = nits;
	return own;
}

// What the calibrator tells its client; the search's workers report from their threads.
class Messages
{
public:
	explicit Messages(LutCalibrator& calibrator)
	{
		QObject::connect(&calibrator, &LutCalibrator::SignalLutCalibrationUpdated, [this](const QJsonObject& data) {
			std::lock_guard<std::mutex> lock(_mutex);
			_list.append(data);
		});
	}

	bool any(const char* key, const QString& text = QString()) const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		for (const QJsonObject& data : _list)
			if (data.contains(key) && (text.isEmpty() || data.value(key).toString() == text))
				return true;
		return false;
	}

private:
	mutable std::mutex _mutex;
	QList<QJsonObject> _list;
};

} // namespace

// HDR10 boards (BT.2020, PQ, limited range, white at 203 cd/m²): the search
// finds PQ with BT.2020 coefficients, at least as good as the signal's own
// parameters, and writes the captured data and the LUT file.
TEST(CalibrationSearchTest, Hdr10Boards)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, false);
	captureBoards(calibrator, testboards::pqBt2020Limited(203));
	Messages messages(calibrator);

	ASSERT_TRUE(calibrator.calibration());

	const BestResult& best = *calibrator.bestResult();
	EXPECT_EQ(best.gamma, PQ);
	EXPECT_EQ(best.coef, YuvConverter::BT2020);
	EXPECT_EQ(best.signal.range, YuvConverter::LIMITED);

	const int whiteY = calibrator.capturedColors()->grid[16][16][16].getFinalYuv().x;
	const double phaseNits = 10000.0 * pqEotf(1.0, (whiteY - 16.0) / 219.0);
	EXPECT_NEAR(phaseNits, 203, 3);
	const int64_t own = scoreOf(ownParameters(best, PQ, YuvConverter::BT2020, phaseNits), *calibrator.capturedColors());
	EXPECT_LT(own, 500000);
	EXPECT_LE(best.minError, own);

	EXPECT_EQ(QFileInfo(luttest::lutPath(dir.path())).size(), luttest::FILE_SIZE);
	const QByteArray captured = luttest::readAll(dir.filePath("calibration_captured_yuv.txt"));
	EXPECT_TRUE(captured.startsWith("/*\r\nBestResult bestResult;\r\nbestResult.coef = YuvConverter::YUV_COEFS(3);\r\n"))
		<< captured.left(200).toStdString();
	EXPECT_TRUE(captured.contains("\r\ncapturedData = {\r\n\t{"));
	EXPECT_TRUE(messages.any("message", QStringLiteral("Writing final LUT...")));
	EXPECT_TRUE(messages.any("message", QStringLiteral("Second phase progress:<br/>1089/1089")));
	EXPECT_FALSE(messages.any("error"));

	// The LUT reproduces the reference white and a primary as scored.
	const QByteArray lut = luttest::readAll(luttest::lutPath(dir.path()));
	const byte3 white = testboards::pqBt2020Limited(203)({ 255, 255, 255 });
	const byte3 red = testboards::pqBt2020Limited(203)({ 255, 0, 0 });
	const byte3 outWhite = luttest::entryOf(lut, 1, white.x, 128, 128);
	const byte3 outRed = luttest::entryOf(lut, 1, red.x, red.y, red.z);
	EXPECT_GE(std::min({ outWhite.x, outWhite.y, outWhite.z }), 245);
	EXPECT_GE(outRed.x, 240);
	EXPECT_LE(std::max(outRed.y, outRed.z), 15);
}

// SDR boards (BT.709, full range): the first phase alone finds the sRGB
// curve with BT.709 coefficients.
TEST(CalibrationSearchTest, SdrBoardsFirstPhase)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, false);
	captureBoards(calibrator, testboards::sdrBt709(YuvConverter::FULL));

	calibrator.fineTune(false);

	const BestResult& best = *calibrator.bestResult();
	EXPECT_EQ(best.gamma, sRGB);
	EXPECT_EQ(best.coef, YuvConverter::BT709);
	EXPECT_EQ(best.signal.range, YuvConverter::FULL);
	EXPECT_LE(best.minError, scoreOf(ownParameters(best, sRGB, YuvConverter::BT709, 0), *calibrator.capturedColors()));
	EXPECT_FALSE(QFileInfo::exists(luttest::lutPath(dir.path())));
}

// The LCH correction of one candidate whose hues are off: fitted on the
// rings, it lowers the score; it is dropped once its sum cannot beat the
// batch's best.
TEST(CalibrationSearchTest, LchCorrectionOfOneCandidate)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, true);
	captureBoards(calibrator, testboards::sdrBt709(YuvConverter::LIMITED));
	const BoardUtils::CapturedColors& captured = *calibrator.capturedColors();

	const YuvConverter converter;
	BestResult skewed;
	captured.getSignalParams(skewed.signal.yRange, skewed.signal.upYLimit, skewed.signal.downYLimit,
		skewed.signal.yShift, skewed.signal.yuvRange);
	skewed.signal.range = YuvConverter::LIMITED;
	skewed.coef = YuvConverter::BT709;
	// Kr and Kb of BT.601 on a BT.709 signal: every hue turns.
	skewed.coefMatrix = converter.yuvToRgbMatrix(YuvConverter::LIMITED, YuvConverter::BT601);
	skewed.aspect = { 1, 1, 1 };
	skewed.gamma = sRGB;

	std::vector<TestVertex> vertices = CalibrationWorker::selectTestVertices(captured, false);
	EvaluationLimits limits;
	limits.secondPhase = true;
	limits.lchCorrection = true;
	const CandidateScore score = CalibrationWorker::evaluate(converter, skewed, vertices, limits);
	ASSERT_LT(score.classic, 500000);
	EXPECT_TRUE(score.lchOn);
	EXPECT_LT(score.lch, score.classic);

	// One entry per ring colour and a wrapped copy at each end, hues descending.
	for (const std::list<double4>* list : { &score.lists.low, &score.lists.mid, &score.lists.high })
	{
		ASSERT_GE(list->size(), 3u);
		EXPECT_DOUBLE_EQ(list->front().w, std::prev(list->end(), 2)->w + 360.0);
		EXPECT_DOUBLE_EQ(list->back().w, std::next(list->begin())->w - 360.0);
		EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const double4& a, const double4& b) { return a.w > b.w; }));
	}
	// The same rings in each list as the colour classes hold.
	int ring[3] = { 0, 0, 0 };
	for (const TestVertex& vertex : vertices)
		if (vertex.colorClass > 0)
			++ring[vertex.colorClass - 1];
	EXPECT_EQ(int(score.lists.low.size()), ring[0] + 2);
	EXPECT_EQ(int(score.lists.high.size()), ring[2] + 2);

	// A batch whose best is already lower drops the correction.
	const std::atomic<int> sharedBest{ int(score.lch) - 1 };
	limits.sharedBest = &sharedBest;
	const CandidateScore dropped = CalibrationWorker::evaluate(converter, skewed, vertices, limits);
	EXPECT_EQ(dropped.classic, score.classic);
	EXPECT_FALSE(dropped.lchOn);
	EXPECT_EQ(dropped.lch, 500000);
}

// A batch of 2·h + 1 first deltas is split into one slice per pool thread;
// the last slice ends past the last delta.
TEST(CalibrationSearchTest, SlicesOfABatch)
{
	using Slices = std::vector<std::pair<int, int>>;
	EXPECT_EQ(CalibrationWorker::slices(16, 8),
		(Slices{ { 0, 2 }, { 2, 4 }, { 4, 6 }, { 6, 8 }, { 8, 10 }, { 10, 12 }, { 12, 14 }, { 14, 16 }, { 16, 18 } }));
	EXPECT_EQ(CalibrationWorker::slices(16, 3), (Slices{ { 0, 6 }, { 6, 12 }, { 12, 18 } }));
	EXPECT_EQ(CalibrationWorker::slices(32, 8).size(), 9u);
	EXPECT_EQ(CalibrationWorker::slices(16, 1), (Slices{ { 0, 16 }, { 16, 32 } }));
}
