// Pieces of the calibration search: the LCH correction of one candidate and
// how a batch is sliced over the pool (whole searches: tests/lut-search).

#include "LutTestSupport.h"

#include <common/TestBoards.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/CalibrationWorker.h>
#include <lut-calibrator/LutCalibrator.h>

#include <QTemporaryDir>

using namespace ColorSpaceMath;

// The LCH correction of one candidate whose hues are off: fitted on the
// rings, it lowers the score; it is dropped once its sum cannot beat the
// batch's best.
TEST(CalibrationSearchTest, LchCorrectionOfOneCandidate)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, true);
	ASSERT_TRUE(testboards::captureAll(*calibrator.capturedColors(), testboards::sdrBt709(YuvConverter::LIMITED)));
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
