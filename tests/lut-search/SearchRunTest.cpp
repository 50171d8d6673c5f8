// Whole calibration searches on the captured boards of known signals: the
// transfer function and coefficients found, a score at least as good as the
// signal's own parameters, and the files written. Long runs: a test program
// of their own with a longer time-out.

#include <lut-calibrator/LutTestSupport.h>

#include <common/TestBoards.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/CalibrationWorker.h>
#include <lut-calibrator/LutCalibrator.h>

#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>

using namespace ColorSpaceMath;

namespace {

// The score of a candidate in the first phase, without pruning.
int64_t scoreOf(const BestResult& candidate, const BoardUtils::CapturedColors& captured)
{
	const YuvConverter converter;
	std::vector<TestVertex> vertices = CalibrationWorker::selectTestVertices(captured, false);
	return CalibrationWorker::evaluate(converter, candidate, vertices, EvaluationLimits{}).classic;
}

// The signal's own conversion with the phase's signal parameters: no
// deltas, neutral scales, no colour aspect, plain primaries: a point of the
// first phase's grid.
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

// HDR10 boards (BT.2020, PQ, limited range): the whole search finds PQ with
// BT.2020 coefficients, at least as good as the signal's own parameters,
// and writes the captured data and the LUT file. The white is at 1000 cd/m²:
// at 203 cd/m² the 8-bit signal leaves so few codes for the colours that
// BT.709 coefficients with their largest deltas fit its rounding better.
TEST(SearchRunTest, Hdr10Boards)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, false);
	const testboards::Signal signal = testboards::pqBt2020Limited(1000);
	ASSERT_TRUE(testboards::captureAll(*calibrator.capturedColors(), signal));
	Messages messages(calibrator);

	ASSERT_TRUE(calibrator.calibration());

	const BestResult& best = *calibrator.bestResult();
	EXPECT_EQ(best.gamma, PQ);
	EXPECT_EQ(best.coef, YuvConverter::BT2020);
	EXPECT_EQ(best.signal.range, YuvConverter::LIMITED);

	const int whiteY = calibrator.capturedColors()->grid[16][16][16].getFinalYuv().x;
	const double phaseNits = 10000.0 * pqEotf(1.0, (whiteY - 16.0) / 219.0);
	EXPECT_NEAR(phaseNits, 1000, 30);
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
	const byte3 white = signal({ 255, 255, 255 });
	const byte3 red = signal({ 255, 0, 0 });
	const byte3 outWhite = luttest::entryOf(lut, 1, white.x, 128, 128);
	const byte3 outRed = luttest::entryOf(lut, 1, red.x, red.y, red.z);
	EXPECT_GE(std::min({ outWhite.x, outWhite.y, outWhite.z }), 245);
	EXPECT_GE(outRed.x, 240);
	EXPECT_LE(std::max(outRed.y, outRed.z), 15);
}

// SDR boards (BT.709, full range): the first phase alone finds the sRGB
// curve with BT.709 coefficients.
TEST(SearchRunTest, SdrBoardsFirstPhase)
{
	QTemporaryDir dir;
	LutCalibrator calibrator(dir.path(), orvexium::FLATBUFSERVER, false, false);
	ASSERT_TRUE(testboards::captureAll(*calibrator.capturedColors(), testboards::sdrBt709(YuvConverter::FULL)));

	calibrator.fineTune(false);

	const BestResult& best = *calibrator.bestResult();
	EXPECT_EQ(best.gamma, sRGB);
	EXPECT_EQ(best.coef, YuvConverter::BT709);
	EXPECT_EQ(best.signal.range, YuvConverter::FULL);
	EXPECT_LE(best.minError, scoreOf(ownParameters(best, sRGB, YuvConverter::BT709, 0), *calibrator.capturedColors()));
	EXPECT_FALSE(QFileInfo::exists(luttest::lutPath(dir.path())));
}
