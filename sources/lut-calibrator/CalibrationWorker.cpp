/*
 * Searches coefficient offsets, scales and options for the conversion that brings the captured
 * board colours closest to the shown ones. run walks one slice of the offset grid and passes
 * candidates to tryCandidate, which scores them with evaluate and keeps the best in _best. Workers
 * can share the best score so far through an atomic, which lets them drop hopeless sums early. The
 * first phase scans coarsely over the options; the second searches finely around the result it
 * starts from and can add an LCH correction.
 */
#include <lut-calibrator/CalibrationWorker.h>

#include <lut-calibrator/BoardColorSample.h>
#include <lut-calibrator/BoardUtils.h>
#include <lut-calibrator/VectorState.h>
#include <utils/Logger.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

using namespace ColorSpaceMath;

namespace {

constexpr int64_t NOTHING_FOUND = 500000;
constexpr int LEVELS = GRID_LEVELS;
constexpr int TOP = LEVELS - 1;
constexpr std::pair<uint8_t, uint8_t> NEUTRAL_CHROMA{ 128, 128 };

// Scores are shown divided by 300.
double shown(int64_t score)
{
	return double(score) / 300.0;
}

double3 convert(const YuvConverter& converter, const BestResult& c, const double3& yuv,
	const std::pair<uint8_t, uint8_t>& chroma)
{
	return convertYuvToRgb(converter, yuv, chroma, c.aspect, c.coefMatrix, c.gamma, c.gammaHLG, c.nits, c.altConvert,
		c.altPrimariesToSrgb, c.bt2020Range, c.signal, c.coloredAspectMode, c.colorAspect);
}

// A tie with the worker's own best cannot improve it, so that ends the sum. A tie with the shared
// best goes on, so a worker's result for an equal score does not hang on which thread was faster.
// The relaxed load may return an old value, which just delays the stop.
bool abandoned(int64_t sum, const EvaluationLimits& limits)
{
	return sum >= limits.ownBest || (limits.sharedBest != nullptr && sum > limits.sharedBest->load(std::memory_order_relaxed));
}

bool isTestVertex(int r, int g, int b, bool sourceP010)
{
	// Scoring the full grid for each candidate would be slow, so a subset stands in, among it a
	// coarse lattice, dark colours, greys and the colour rings the LCH lists are built from. The
	// ring test must stay, or those lists would lack entries.
	if (r % 4 == 0 && g % 4 == 0 && b % 2 == 0)
		return true;
	if (r == 2 * g && b < g)
		return true;
	if (r <= 6 && g <= 6 && b <= 6)
		return true;
	if ((r == g && g == b) || (r == g && r >= 1) || (r == b && r >= 1))
		return true;
	if (BoardColorSample::colorClassOf(r, g, b) != 0)
		return true;
	if (sourceP010)
	{
		const int d = r - g;
		if ((d >= 1 && d <= 3 && b == 0) || (r >= 1 && g == 0 && b == 0) || (r == 0 && ((g != 0) != (b != 0))))
			return true;
	}
	return false;
}

} // namespace

CalibrationWorker::CalibrationWorker(int index, int start, int end, int halfRange, const Batch& batch,
	const YuvConverter& converter, const BestResult& best, std::vector<TestVertex> vertices)
	: _index(index)
	, _start(start)
	, _end(end)
	, _halfRange(halfRange)
	, _batch(batch)
	, _converter(converter)
	, _best(best)
	, _vertices(std::move(vertices))
{
	// Qt's thread pool would otherwise delete the worker after run, taking _best with it before
	// the owner can read it.
	setAutoDelete(false);
}

// Copies what evaluate needs from each chosen sample. The grid must be finalized beforehand, as
// the sort reads positions, and must outlive the vertices, which point into it. The sort puts the
// highest level sums first and is stable, so equal sums keep the falling r, g, b order.
std::vector<TestVertex> CalibrationWorker::selectTestVertices(const BoardUtils::CapturedColors& captured, bool sourceP010)
{
	std::vector<TestVertex> vertices;
	for (int r = TOP; r >= 0; --r)
	{
		for (int g = TOP; g >= 0; --g)
		{
			for (int b = TOP; b >= 0; --b)
			{
				if (!isTestVertex(r, g, b, sourceP010))
					continue;
				const BoardColorSample& sample = captured.grid[r][g][b];
				TestVertex vertex;
				vertex.sample = &sample;
				const byte3 final = sample.getFinalYuv();
				vertex.chroma = { final.y, final.z };
				vertex.neutral = final.y == 128 && final.z == 128;
				vertex.averageYuv = sample.getAverageYuv();
				for (const auto& [yuv, count] : sample.getTopColorsNormalized())
					vertex.topColors.push_back(yuv);
				vertex.colorClass = BoardColorSample::colorClassOf(r, g, b);
				vertex.referenceLch = sample.getReferenceLch().first;
				vertices.push_back(std::move(vertex));
			}
		}
	}
	std::stable_sort(vertices.begin(), vertices.end(), [](const TestVertex& a, const TestVertex& b) {
		const byte3 pa = a.sample->getPosition();
		const byte3 pb = b.sample->getPosition();
		return pa.x + pa.y + pa.z > pb.x + pb.y + pb.z;
	});
	return vertices;
}

ReferencePrimaries CalibrationWorker::referencePrimaries(const BoardUtils::CapturedColors& captured)
{
	// The first three are the pure channels at full level, the last three at level 8, shown as
	// 128; colorAspectOf relies on this order.
	const BoardColorSample* samples[6] = { &captured.grid[TOP][0][0], &captured.grid[0][TOP][0], &captured.grid[0][0][TOP],
		&captured.grid[8][0][0], &captured.grid[0][8][0], &captured.grid[0][0][8] };
	ReferencePrimaries primaries;
	for (int i = 0; i < 6; ++i)
	{
		const auto top = samples[i]->getTopColorsNormalized();
		primaries.yuv[i] = top.empty() ? double3{} : top.front().first;
		const byte3 final = samples[i]->getFinalYuv();
		primaries.chroma[i] = { final.y, final.z };
	}
	return primaries;
}

std::vector<std::pair<int, int>> CalibrationWorker::slices(int total, int threads)
{
	// Rounds up, so 33 steps on 4 threads make chunks of 9, starting at 0, 9, 18 and 27. The last
	// range may pass the total, here up to 36, and an even split adds a range starting at the
	// total itself; run clips ranges against its own count.
	const int chunk = std::max(1, (total + std::max(threads, 1) - 1) / std::max(threads, 1));
	std::vector<std::pair<int, int>> ranges;
	for (int start = 0; start <= total; start += chunk)
		ranges.emplace_back(start, start + chunk);
	return ranges;
}

std::pair<double3, double3> CalibrationWorker::colorAspectOf(const YuvConverter& converter, const BestResult& candidate,
	const ReferencePrimaries& primaries)
{
	BestResult plain = candidate;
	plain.coloredAspectMode = 0;
	double3 rgb[6];
	for (int i = 0; i < 6; ++i)
		rgb[i] = convert(converter, plain, primaries.yuv[i], primaries.chroma[i]);
	// The gain lifts a primary's own channel to its target, 1.0 at full level and 0.5 at level 8:
	// a measured red of 0.8 gives 1.25.
	return { double3{ 1.0 / rgb[0].x, 1.0 / rgb[1].y, 1.0 / rgb[2].z },
		double3{ 0.5 / rgb[3].x, 0.5 / rgb[4].y, 0.5 / rgb[5].z } };
}

LchLists CalibrationWorker::buildLchLists(const std::array<std::vector<std::pair<double3, double3>>, 3>& classes)
{
	LchLists lists;
	std::list<double4>* targets[3] = { &lists.low, &lists.mid, &lists.high };
	for (int k = 0; k < 3; ++k)
	{
		std::vector<double4> entries;
		for (const auto& [reference, rgb] : classes[k])
		{
			const double3 lch = xyzToLch(srgbToXyz(rgb) * 100.0);
			entries.push_back({ lch.x != 0 ? reference.x / lch.x : 0.0, lch.y != 0 ? reference.y / lch.y : 0.0,
				reference.z - lch.z, lch.z });
		}
		std::stable_sort(entries.begin(), entries.end(), [](const double4& a, const double4& b) { return a.w > b.w; });

		std::list<double4>& list = *targets[k];
		list.assign(entries.begin(), entries.end());
		if (entries.empty())
			continue;
		// Hue is circular, so the ends are repeated a turn away to leave no gap. Measured hues of
		// 350 and 20 become 380, 350, 20 and -10, and a hue of 5 then falls between 20 and -10.
		double4 wrappedFirst = entries.front();
		wrappedFirst.w -= 360.0;
		double4 wrappedLast = entries.back();
		wrappedLast.w += 360.0;
		list.push_back(wrappedFirst);
		list.push_front(wrappedLast);
	}
	return lists;
}

// Sums the vertex errors into classic and, where the correction is allowed, fits LCH lists on the
// same colours and sums again. A candidate given up in the first pass returns without either score
// set. vertex.rgb carries the colours from the first pass to the second.
CandidateScore CalibrationWorker::evaluate(const YuvConverter& converter, const BestResult& candidate,
	std::vector<TestVertex>& vertices, const EvaluationLimits& limits)
{
	CandidateScore score;
	const bool lch = limits.secondPhase && limits.lchCorrection;

	int64_t sum = 0;
	for (TestVertex& vertex : vertices)
	{
		int64_t error = 0;
		if (vertex.neutral)
		{
			vertex.rgb = convert(converter, candidate, vertex.averageYuv, NEUTRAL_CHROMA);
			error = vertex.sample->errorScore(roundToInt3(vertex.rgb * 255.0));
		}
		else if (vertex.topColors.empty())
		{
			error = NOTHING_FOUND;
		}
		else
		{
			error = std::numeric_limits<int64_t>::max();
			for (const double3& yuv : vertex.topColors)
			{
				const double3 rgb = convert(converter, candidate, yuv, vertex.chroma);
				const int64_t e = vertex.sample->errorScore(roundToInt3(rgb * 255.0));
				if (e < error)
				{
					error = e;
					vertex.rgb = rgb;
				}
			}
		}

		sum += error;
		// With LCH in play the plain sum may exceed the best score, since the correction can still
		// bring it down; then just the fixed ceiling ends it.
		if (sum >= NOTHING_FOUND || (!lch && abandoned(sum, limits)))
		{
			if (limits.prunedAt != nullptr)
				*limits.prunedAt = size_t(&vertex - vertices.data());
			return score;
		}
	}
	score.classic = sum;
	if (!lch)
		return score;

	std::array<std::vector<std::pair<double3, double3>>, 3> classes;
	for (const TestVertex& vertex : vertices)
	{
		if (vertex.colorClass >= 1 && vertex.colorClass <= 3)
			classes[vertex.colorClass - 1].emplace_back(vertex.referenceLch, vertex.rgb);
	}
	score.lists = buildLchLists(classes);

	int64_t lchSum = 0;
	for (const TestVertex& vertex : vertices)
	{
		double3 rgb = vertex.rgb;
		score.lists.correct(rgb);
		lchSum += vertex.sample->errorScore(toInt3(toByte3(rgb * 255.0)));
		// The correction has to beat the plain sum; on a tie the classic score stands.
		if (lchSum >= sum
			|| (limits.sharedBest != nullptr && lchSum > limits.sharedBest->load(std::memory_order_relaxed)))
			return score;
	}
	score.lch = lchSum;
	score.lchOn = true;
	return score;
}

QString CalibrationWorker::progressText(int count) const
{
	// The totals are fixed texts: 1089 is 33 × 33 and 289 is 17 × 17, matching half ranges of 16
	// and 8, so they must follow if those change.
	if (_batch.secondPhase)
		return QStringLiteral("Second phase progress:<br/>%1/1089").arg(count);
	QString gamma = gammaToString(_batch.gamma);
	if (_batch.gamma == HLG)
		gamma += QStringLiteral(" %1").arg(QString::number(_batch.gammaHLG));
	return QStringLiteral("First phase progress<br/>Gamma: %1<br/>Coef: %2<br/>%3/289")
		.arg(gamma, YuvConverter::coefToString(_batch.coef))
		.arg(count);
}

void CalibrationWorker::tryCandidate(BestResult& candidate, double dKr, double dKb)
{
	EvaluationLimits limits;
	limits.ownBest = _best.minError;
	limits.sharedBest = _batch.sharedBest;
	limits.secondPhase = _batch.secondPhase;
	limits.lchCorrection = _batch.lchCorrection;
	// The vertex that ended a sum is likely to end the next one early too:
	// it moves to the front. The order changes how soon a sum is abandoned,
	// never a score or which candidate wins. The LCH correction is fitted on
	// the vertices in their own order, so they keep it when it is scored.
	size_t prunedAt = SIZE_MAX;
	limits.prunedAt = &prunedAt;
	CandidateScore score = evaluate(_converter, candidate, _vertices, limits);
	++_evaluated;
	if (prunedAt != SIZE_MAX)
	{
		++_pruned;
		if (prunedAt > 0 && !(limits.secondPhase && limits.lchCorrection))
			std::rotate(_vertices.begin(), _vertices.begin() + prunedAt, _vertices.begin() + prunedAt + 1);
	}

	if (score.classic >= _best.minError && score.lch >= _best.minError)
		return;

	const int64_t found = score.lchOn ? score.lch : score.classic;
	candidate.minError = found;
	candidate.lchEnabled = score.lchOn;
	candidate.lchPrimaries = std::move(score.lists);
	_best = candidate;
	// The candidate is reused for the next try and must not carry these lists along.
	candidate.lchPrimaries = {};

	if (_batch.sharedBest != nullptr)
	{
		// A failed exchange reloads shared, so the loop ends when this score is stored or another
		// thread has posted one at least as low; the shared value can only fall here.
		int shared = _batch.sharedBest->load();
		while (shared > found && !_batch.sharedBest->compare_exchange_weak(shared, int(found)))
		{
		}
	}

	std::printf("New local best score: %.3f (classic: %.3f, LCH: %.3f %s) for thread: %i. Gamma: %s, coef: %s, "
				"kr/kb: %s, yuvCorrection: %s\n",
		shown(found), shown(score.classic), shown(score.lch), score.lchOn ? "ON" : "OFF", _index,
		QSTRING_CSTR(gammaToString(_best.gamma)), QSTRING_CSTR(YuvConverter::coefToString(_best.coef)),
		QSTRING_CSTR(toString(double2{ dKr, dKb })), QSTRING_CSTR(toString(_best.aspect)));
	std::fflush(stdout);
}

void CalibrationWorker::run()
{
	VectorState::prepare();
	std::printf("Starter thread: %i. Range: [%i - %i)\n", _index, _start, _end);
	std::fflush(stdout);

	const bool second = _batch.secondPhase;
	const int count = 2 * _halfRange + 1;
	const double step = second ? 0.002 : 0.004;
	const double aspectStep = second ? 0.0025 : 0.005;
	const double2 k = _converter.getCoefficients(_batch.coef);
	const auto cancelled = [this]() { return _batch.cancelled != nullptr && _batch.cancelled->load(); };

	// A P010 source tries no gains in the first phase; the second keeps the mode found and also
	// retries without.
	std::vector<int> modes{ 0 };
	if (!second && !_best.signal.isSourceP010)
		modes = { 0, 1, 2, 3 };
	else if (second && _best.coloredAspectMode != 0)
		modes = { 0, _best.coloredAspectMode };
	// The second phase keeps the options found by the first.
	const auto optionValues = [second](int best) {
		if (!second)
			return std::vector<int>{ 0, 1 };
		return (best >= 0 && best <= 1) ? std::vector<int>{ best } : std::vector<int>{};
	};
	const std::vector<int> altConverts = optionValues(_best.altConvert);
	const std::vector<int> bt2020Ranges = optionValues(_best.bt2020Range);

	BestResult candidate = _best;
	candidate.coef = _batch.coef;
	candidate.gamma = _batch.gamma;
	candidate.gammaHLG = _batch.gammaHLG;
	candidate.nits = _batch.nits;
	candidate.altPrimariesToSrgb = _batch.altPrimariesToSrgb;
	candidate.lchEnabled = false;
	candidate.lchPrimaries = {};

	for (int i = _start; i < std::min(count, _end); ++i)
	{
		for (int j = 0; j < count; ++j)
		{
			const int done = (_batch.progress != nullptr) ? ++*_batch.progress : 0;
			emit notifyCalibrationMessage(progressText(done), false);

			// Index 0 is no offset, then come the negative ones, then the positive: with a half
			// range of 8 and a step of 0.004, 8 gives -0.032, 9 gives 0.004 and 16 gives 0.032.
			const double dKr = (i > _halfRange ? i - _halfRange : -i) * step;
			const double dKb = (j > _halfRange ? j - _halfRange : -j) * step;
			candidate.coefDelta = { dKr, dKb };
			candidate.coefMatrix = _converter.createYuvToRgbMatrix(_best.signal.range, k.x + dKr, k.y + dKb);

			// The gains of the colour aspect do not depend on the mode: the
			// first phase measures them once for all its modes.
			std::vector<std::pair<double3, double3>> gains;
			bool gainsMeasured = false;
			// Gains are stored in the order the option and scale loops run, and slot replays that
			// order for later modes; changing the loops for one mode alone would pair gains with
			// the wrong candidate.
			const auto setColorAspect = [&](size_t& slot) {
				if (candidate.coloredAspectMode == 0)
				{
					candidate.colorAspect = {};
					return;
				}
				// The second phase moves its aspect bounds as it goes, so stored gains could not
				// be matched to later candidates.
				if (second)
				{
					candidate.colorAspect = colorAspectOf(_converter, candidate, *_batch.primaries);
					return;
				}
				if (!gainsMeasured)
					gains.push_back(colorAspectOf(_converter, candidate, *_batch.primaries));
				candidate.colorAspect = gains[slot++];
			};

			for (const int mode : modes)
			{
				candidate.coloredAspectMode = mode;
				size_t slot = 0;
				for (const int altConvert : altConverts)
				{
					candidate.altConvert = altConvert;
					for (const int bt2020Range : bt2020Ranges)
					{
						candidate.bt2020Range = bt2020Range;
						// The bound sits a little above 1.01 so that rounding in the repeated
						// additions does not lose the last step.
						for (double a = 0.99; a <= 1.0101; a += aspectStep)
						{
							if (!second)
							{
								for (double c = 1.0; c <= 1.2101; c += 0.01)
								{
									candidate.aspect = { a, c, c };
									setColorAspect(slot);
									tryCandidate(candidate, dKr, dKb);
								}
							}
							else
							{
								// The bounds follow the best aspect as it improves.
								for (double y = _best.aspect.y - 0.02; y <= _best.aspect.y + 0.021; y += 0.005)
								{
									for (double z = _best.aspect.z - 0.02; z <= _best.aspect.z + 0.021; z += 0.005)
									{
										candidate.aspect = { a, y, z };
										setColorAspect(slot);
										tryCandidate(candidate, dKr, dKb);
									}
								}
							}
							if (cancelled())
							{
								std::printf("User terminated thread: %i\n", _index);
								std::fflush(stdout);
								return;
							}
						}
					}
				}
				// Mode 0 measures nothing, so the gains count as known after the first other mode.
				if (mode != 0)
					gainsMeasured = true;
			}
		}
	}

	if (_best.minError < NOTHING_FOUND)
		std::printf("Finished thread: %i. Score: %.3f\n", _index, shown(_best.minError));
	else
		std::printf("Finished thread: %i. Could not find anything\n", _index);
	std::fflush(stdout);
}
