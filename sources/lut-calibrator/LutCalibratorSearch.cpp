// The calibration search: two phases of candidates scored on the captured
// test colours, then the captured data, the LUT file and the control score.

#include <lut-calibrator/LutCalibrator.h>

#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/CalibrationWorker.h>
#include <lut-calibrator/YuvConverter.h>
#include <utils/FrameDecoder.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

using namespace ColorSpaceMath;

namespace {

// Scores start here, and a first phase that ends at or above it counts as failed. The control
// score also charges it for a test colour without corrected colours. In the log, where scores are
// divided by 300, it reads 1666.667.
constexpr int64_t NOTHING_FOUND = 500000;
constexpr int TOP = GRID_LEVELS - 1;

// An undetected range reads as full range.
YuvConverter::COLOR_RANGE rangeOf(const BoardUtils::CapturedColors& captured)
{
	return (captured.getRange() == YuvConverter::LIMITED) ? YuvConverter::LIMITED : YuvConverter::FULL;
}

double seconds(int64_t ms)
{
	return double(ms) / 1000.0;
}

const char* yesNo(bool value)
{
	return value ? "yes" : "no";
}

// The captured colour of a grid point in linear light of the candidate's
// transfer function.
double3 linearOf(const YuvConverter& converter, YuvConverter::COLOR_RANGE range, YuvConverter::YUV_COEFS coef,
	HDR_GAMMA gamma, double gammaHLG, double nits, double3 yuv)
{
	// The P010 curve lies on the YUV values, so it has to be undone before the matrix mixes the
	// channels. yuv is a copy, which leaves the caller's value as it was.
	if (gamma == P010)
		inverseP010(&yuv.x, &yuv.y, &yuv.z);
	const double3 rgb = converter.toRgb(range, coef, yuv);
	switch (gamma)
	{
		case PQ:
		case P010:
			// nits was derived from the captured white through the same curve, so this factor ties
			// the result to that white: 200 nits gives a factor of 50.
			return pqEotf(10000.0 / nits, rgb);
		case HLG:
			// For HLG, nits is not a luminance but a multiplier, the reciprocal of what the
			// captured white gives in fineTune.
			return hlgOotf(hlgInverseOetf(rgb), gammaHLG) * nits;
		case BT2020inSRGB:
			return srgbEotf(rgb);
		case PQinSRGB:
			return pqEotf(10000.0 / nits, srgbOetf(rgb));
		default:
			return rgb;
	}
}

} // namespace

// Derives a colour matrix from the captured red, green, blue and white corners of the grid. toXyz
// is simply the BT2020 matrix; fromXyz is the inverse of a matrix built on the captured primaries.
// Multiplied as fromXyz * toXyz, they turn captured red into a colour with only a red channel, and
// captured white into equal channels. The debug flag adds logging and does not change the
// matrices.
void LutCalibrator::capturedPrimariesCorrection(HDR_GAMMA gamma, double gammaHLG, double nits,
	YuvConverter::YUV_COEFS coef, double3x3& toXyz, double3x3& fromXyz, bool debug)
{
	const auto& grid = _capturedColors->grid;
	const double3 captured[4] = { grid[TOP][0][0].getAverageYuv(), grid[0][TOP][0].getAverageYuv(),
		grid[0][0][TOP].getAverageYuv(), grid[TOP][TOP][TOP].getAverageYuv() };
	const YuvConverter::COLOR_RANGE range = rangeOf(*_capturedColors);

	toXyz = BT2020_TO_XYZ;
	double2 xy[4];
	for (int i = 0; i < 4; ++i)
		xy[i] = xyzToXy(toXyz * linearOf(*_yuvConverter, range, coef, gamma, gammaHLG, nits, captured[i]));

	// The three chromaticity coordinates add up to 1, so z follows from x and y.
	const auto column = [](const double2& c) { return double3{ c.x, c.y, 1.0 - c.x - c.y }; };
	const double3x3 p{ column(xy[0]), column(xy[1]), column(xy[2]) };
	const double2& w = xy[3];
	// White as XYZ with Y set to 1: xy (0.3127, 0.3290) gives about (0.9505, 1, 1.0891).
	const double3 white{ w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y };
	// The chromaticities lack the brightness of each primary. Solving p * s = white finds the
	// scales with which RGB (1, 1, 1) lands on the captured white. The three primaries must not
	// lie on one line in xy, or p has no inverse.
	const double3 s = inverse(p) * white;
	const double3x3 m{ p.c0 * s.x, p.c1 * s.y, p.c2 * s.z };
	fromXyz = inverse(m);

	if (!debug)
		return;

	Debug(_log, "--------------------------------- Actual PQ primaries for YUV coefs: %s ---------------------------------",
		QSTRING_CSTR(YuvConverter::coefToString(coef)));
	// From the D65 white towards each sRGB primary.
	const double2 directions[3] = { { 0.3273, 0.001 }, { -0.0127, 0.271 }, { -0.1627, -0.269 } };
	const double2 srgb[4] = { SRGB_PRIMARIES.red, SRGB_PRIMARIES.green, SRGB_PRIMARIES.blue, SRGB_PRIMARIES.white };
	const double2 bt2020[4] = { BT2020_PRIMARIES.red, BT2020_PRIMARIES.green, BT2020_PRIMARIES.blue,
		BT2020_PRIMARIES.white };
	const double2 wide[4] = { WIDE_PRIMARIES.red, WIDE_PRIMARIES.green, WIDE_PRIMARIES.blue, WIDE_PRIMARIES.white };
	const char* names[3] = { "r", "g", "b" };
	for (int i = 0; i < 3; ++i)
	{
		// The angle compares the direction from captured white to captured primary with the same
		// direction in sRGB, so it shows a hue shift apart from a mere change in saturation.
		const double angle = angleBetween(double2{ xy[i].x - w.x, xy[i].y - w.y }, directions[i]);
		Debug(_log, "%s: (%.3f, %.3f, a: %.3f) vs sRGB(%.3f, %.3f) vs bt2020(%.3f, %.3f) vs wide(%.3f, %.3f)", names[i],
			xy[i].x, xy[i].y, angle, srgb[i].x, srgb[i].y, bt2020[i].x, bt2020[i].y, wide[i].x, wide[i].y);
	}
	Debug(_log, "w: (%.3f, %.3f) vs sRGB(%.3f, %.3f) vs bt2020(%.3f, %.3f) vs wide(%.3f, %.3f)", w.x, w.y, srgb[3].x,
		srgb[3].y, bt2020[3].x, bt2020[3].y, wide[3].x, wide[3].y);
}

// Runs one batch of workers for each combination of transfer function, HLG gamma and YUV
// coefficients, and merges the results into _bestResult. The first phase tries the whole list; the
// second takes gamma, HLG gamma and coefficients from _bestResult, so it must follow the first.
void LutCalibrator::fineTune(bool secondPhase)
{
	BestResult& best = *_bestResult;
	const bool p010 = best.signal.isSourceP010;
	const std::vector<TestVertex> vertices = CalibrationWorker::selectTestVertices(*_capturedColors, p010);
	QThreadPool* pool = QThreadPool::globalInstance();

	if (!secondPhase)
	{
		Info(_log, "The first phase starts");
		Info(_log, "Optimal thread count: %i", pool->maxThreadCount());
		Info(_log, "Number of test vertexes: %i", int(vertices.size()));
	}
	else
	{
		Info(_log, "The second phase starts");
	}

	const YuvConverter::COLOR_RANGE range = rangeOf(*_capturedColors);
	best.signal.range = range;
	// The limits are read anew from the captured data in each phase, so the P010 curve below is
	// undone once and not on top of an earlier correction.
	_capturedColors->getSignalParams(best.signal.yRange, best.signal.upYLimit, best.signal.downYLimit,
		best.signal.yShift, best.signal.yuvRange);
	if (p010)
	{
		best.signal.upYLimit = FrameDecoder::inverseP010LuminanceCurve(best.signal.upYLimit);
		best.signal.downYLimit = FrameDecoder::inverseP010LuminanceCurve(best.signal.downYLimit);
	}

	const int whiteY = _capturedColors->grid[TOP][TOP][TOP].getFinalYuv().x;
	// In limited range, white at 235 gives 1.0 and white at 180 gives 164 / 219, about 0.749.
	double whiteNorm = (range == YuvConverter::LIMITED) ? (whiteY - 16.0) / 219.0 : whiteY / 255.0;

	const ReferencePrimaries primaries = CalibrationWorker::referencePrimaries(*_capturedColors);
	// Both counters are shared by pointer with the workers, so they must outlive each batch;
	// waitForDone ensures that. The shared best starts over in each phase, while best.minError
	// carries on from the first phase into the second.
	std::atomic<int> sharedBest{ int(NOTHING_FOUND) };
	std::atomic<int> progress{ 0 };

	std::vector<HDR_GAMMA> gammas;
	if (secondPhase)
		gammas = { best.gamma };
	else if (p010)
		gammas = { P010 };
	else
		gammas = { PQ, HLG, sRGB, BT2020inSRGB, PQinSRGB };

	// sRGB and BT2020inSRGB have no branch below and keep the value of the gamma tried before
	// them; linearOf does not read nits for those two.
	double nits = best.nits;
	for (const HDR_GAMMA gamma : gammas)
	{
		if (gamma == PQ)
		{
			nits = 10000.0 * pqEotf(1.0, whiteNorm);
		}
		else if (gamma == P010)
		{
			const double y = FrameDecoder::inverseP010LuminanceCurve(whiteY / 255.0);
			// Overwriting whiteNorm affects no other gamma, because P010 is the only entry in its
			// list.
			whiteNorm = (range == YuvConverter::LIMITED) ? (y * 255.0 - 16.0) / 219.0 : y;
			nits = 10000.0 * pqEotf(1.0, whiteNorm);
		}
		else if (gamma == PQinSRGB)
		{
			// The white goes through srgbOetf first, the same order as in linearOf for this gamma.
			nits = 10000.0 * pqEotf(1.0, srgbOetf(whiteNorm));
		}

		// Other transfer functions need one pass, and the 0.0 is a placeholder for them. The
		// comparison with 1.1 below is exact, which works because the list holds the same literal.
		std::vector<double> hlgGammas{ 0.0 };
		if (gamma == HLG)
			hlgGammas = secondPhase ? std::vector<double>{ best.gammaHLG } : std::vector<double>{ 0.0, 1.2, 1.1 };

		for (const double gammaHLG : hlgGammas)
		{
			// The third HLG gamma only when HLG leads so far.
			if (gammaHLG == 1.1 && best.gamma != HLG)
				break;
			// This has to be worked out for each HLG gamma, since the luminance of the captured
			// white depends on it.
			if (gamma == HLG)
				nits = 1.0 / hlgOotfGrey(hlgInverseOetf(whiteNorm), gammaHLG).x;

			// If best.coef lies beyond BT2020 in the second phase, the list stays empty and no
			// worker starts.
			std::vector<YuvConverter::YUV_COEFS> coefs;
			if (!secondPhase)
				coefs = { YuvConverter::BT601, YuvConverter::BT709, YuvConverter::BT2020 };
			else if (best.coef <= YuvConverter::BT2020)
				coefs = { best.coef };

			for (const YuvConverter::YUV_COEFS coef : coefs)
			{
				double3x3 toXyz;
				double3x3 fromXyz;
				capturedPrimariesCorrection(gamma, gammaHLG, nits, coef, toXyz, fromXyz, false);

				CalibrationWorker::Batch batch;
				batch.gamma = gamma;
				batch.gammaHLG = gammaHLG;
				batch.nits = nits;
				batch.coef = coef;
				// Takes linear BT2020 RGB to RGB on the captured primaries.
				batch.altPrimariesToSrgb = fromXyz * toXyz;
				batch.primaries = &primaries;
				batch.secondPhase = secondPhase;
				batch.lchCorrection = _lchCorrection;
				batch.sharedBest = &sharedBest;
				batch.progress = &progress;
				batch.cancelled = &_cancelled;

				std::printf("Processing gamma: %s, gammaHLG: %f, coef: %s. Current best gamma: %s, gammaHLG: %f, coef: "
							"%s (d:%s). Score: %.3f\n",
					QSTRING_CSTR(gammaToString(gamma)), gammaHLG, QSTRING_CSTR(YuvConverter::coefToString(coef)),
					QSTRING_CSTR(gammaToString(best.gamma)), best.gammaHLG,
					QSTRING_CSTR(YuvConverter::coefToString(best.coef)), QSTRING_CSTR(toString(best.coefDelta)),
					double(best.minError) / 300.0);
				std::fflush(stdout);

				// The first phase splits 16 steps among the workers, the second 32. The progress
				// counter is reset before any worker of the batch can start.
				const int total = secondPhase ? 32 : 16;
				progress = 0;
				std::vector<std::unique_ptr<CalibrationWorker>> workers;
				int index = 0;
				for (const auto& [start, end] : CalibrationWorker::slices(total, pool->maxThreadCount()))
				{
					auto worker = std::make_unique<CalibrationWorker>(index++, start, end, total / 2, batch,
						*_yuvConverter, best, vertices);
					// A direct connection passes messages on from the worker's thread at once.
					// This thread is blocked in waitForDone, so queued messages would have to
					// wait.
					connect(worker.get(), &CalibrationWorker::notifyCalibrationMessage, this,
						&LutCalibrator::notifyCalibrationMessage, Qt::DirectConnection);
					// The unique_ptr stays the owner, so the workers must have auto-deletion
					// switched off; otherwise the pool would delete them too.
					pool->start(worker.get(), 0);
					workers.push_back(std::move(worker));
				}
				// Waits for everything in the global pool, not only for these workers. After it
				// the results can be read without a lock.
				pool->waitForDone();

				// Strictly better only: of equal scores the earlier result stays.
				for (const auto& worker : workers)
				{
					if (worker->result().minError < best.minError)
						best = worker->result();
					_searchCounts.evaluated += worker->evaluated();
					_searchCounts.pruned += worker->pruned();
				}
				workers.clear();

				if (secondPhase || _cancelled.load())
					break;
			}
		}
		if (secondPhase || _cancelled.load())
			break;
	}
}

// Runs both search phases, then saves the captured data, writes the LUT and logs the control
// score. A failed LUT does not end the run early: the reports and restoreSources still follow, and
// the result is false.
bool LutCalibrator::calibration()
{
	BestResult& best = *_bestResult;

	const int64_t t0 = UptimeClock::now();
	fineTune(false);
	const int64_t t1 = UptimeClock::now();
	// Checked before the score, because a cancelled search may have found nothing and would then
	// be reported as an error that is too high.
	if (_cancelled.load())
	{
		error(QStringLiteral("User terminated calibration"));
		return false;
	}
	if (best.minError >= NOTHING_FOUND)
	{
		error(QStringLiteral("The calibration failed. The error is too high."));
		return false;
	}

	const int64_t t2 = UptimeClock::now();
	fineTune(true);
	if (_cancelled.load())
	{
		error(QStringLiteral("User terminated calibration"));
		return false;
	}
	const int64_t t3 = UptimeClock::now();

	Debug(_log, "Score: %.3f", double(best.minError) / 300.0);
	Debug(_log, "LCH: %s", best.lchEnabled ? "Enabled" : "Disabled");
	Debug(_log, "The first phase time: %.3fs", seconds(t1 - t0));
	Debug(_log, "The second phase time: %.3fs", seconds(t3 - t2));
	Debug(_log, "Selected coef: %s", QSTRING_CSTR(YuvConverter::coefToString(best.coef)));
	Debug(_log, "Selected coef delta: %f %f", best.coefDelta.x, best.coefDelta.y);
	Debug(_log, "Selected EOTF: %s", QSTRING_CSTR(gammaToString(best.gamma)));
	if (best.gamma == HLG)
		Debug(_log, "Selected HLG gamma: %f", best.gammaHLG);
	// HLG keeps a multiplier in nits, so it is turned round for the log: 2.0 is shown as 500.
	if (best.gamma != sRGB && best.gamma != BT2020inSRGB)
		Debug(_log, "Selected nits: %f", (best.gamma == HLG) ? 1000.0 / best.nits : best.nits);
	Debug(_log, "Selected bt2020 gamma range: %s", yesNo(best.bt2020Range != 0));
	Debug(_log, "Selected alternative conversion of primaries: %s", yesNo(best.altConvert != 0));
	Debug(_log, "Selected aspect: %f %f %f", best.aspect.x, best.aspect.y, best.aspect.z);
	Debug(_log, "Selected color aspect mode: %i", best.coloredAspectMode);
	Debug(_log, "Selected color aspect: %s %s", QSTRING_CSTR(toString(best.colorAspect.first)),
		QSTRING_CSTR(toString(best.colorAspect.second)));
	Debug(_log, "Selected source is P010: %s", yesNo(best.signal.isSourceP010));

	if (_debug)
	{
		// The matrices are thrown away; the call is made only for the primaries it logs.
		double3x3 toXyz;
		double3x3 fromXyz;
		capturedPrimariesCorrection(best.gamma, best.gammaHLG, best.nits, best.coef, toXyz, fromXyz, true);
	}

	std::ostringstream block;
	best.writeBlock(block);
	const QString capturedPath = _rootPath + QStringLiteral("/calibration_captured_yuv.txt");
	// A failed save is logged and the run goes on, since the LUT is made from the data in memory.
	if (_capturedColors->saveCapturedData(capturedPath, QString::fromStdString(block.str())))
		Info(_log, "Write captured colors to: %s", QSTRING_CSTR(capturedPath));
	else
		Error(_log, "Could not save captured colors to: %s", QSTRING_CSTR(capturedPath));

	notifyCalibrationMessage(QStringLiteral("Writing final LUT..."));
	_lut.resize(0);
	const int64_t t4 = UptimeClock::now();
	// An empty text means success. After a cancellation the user's stop is reported in place of
	// the returned text.
	const QString lutError = CreateLutFile(_log, _rootPath, &best, _capturedColors.get(), 0, &_cancelled);
	const bool written = lutError.isEmpty();
	if (!written)
		error(_cancelled.load() ? QStringLiteral("User terminated calibration") : lutError);
	else
		Debug(_log, "The LUT creation time: %.3fs", seconds(UptimeClock::now() - t4));

	// This and the control score use the corrected colours that the LUT creation leaves in the
	// samples, so both must come after it.
	lchPrimariesReport(_log, *_capturedColors);

	int64_t control = 0;
	for (const TestVertex& vertex : CalibrationWorker::selectTestVertices(*_capturedColors, best.signal.isSourceP010))
	{
		const std::vector<byte3> corrected = vertex.sample->getCorrectedColors();
		// The search for a minimum starts at the largest value only when there is a colour to
		// compare. A test colour with corrected scores 600 and 300 adds 300, which is 1.000 in the
		// log.
		int64_t smallest = corrected.empty() ? NOTHING_FOUND : std::numeric_limits<int64_t>::max();
		for (const byte3& rgb : corrected)
			smallest = std::min<int64_t>(smallest, vertex.sample->errorScore(toInt3(rgb)));
		control += smallest;
	}
	Debug(_log, "The control score: %.3f", double(control) / 300.0);

	restoreSources();
	return written;
}
