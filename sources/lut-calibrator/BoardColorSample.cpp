/*
 * Collects the YUV pixels read for one grid colour and scores how far a converted RGB lands from
 * the colour that was shown. addColor fills a histogram, and computeFinal reduces it to the
 * average and the most frequent readings, which stay stale until it runs again. setReference has
 * to come before computeFinal, since greys get special chroma, and setPosition before errorScore,
 * which weighs grid corners separately.
 */
#include <lut-calibrator/BoardColorSample.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

using namespace ColorSpaceMath;

namespace {

constexpr int MAX_SPREAD = 16;
constexpr size_t MAX_TOP_COLORS = 3;
// A third top colour needs at least this many pixels.
constexpr int MIN_THIRD_TOP_COUNT = 6;
// Caps the squared distance before weighting: the largest weight, 20, then gives 10,000,000, which
// fits an int.
constexpr int64_t MAX_ERROR = 500000;

double roundedByte(double v)
{
	return std::round(std::clamp(v, 0.0, 255.0));
}

} // namespace

void BoardColorSample::addColor(const byte3& yuv)
{
	if (_count == 0)
	{
		_minYuv = yuv;
		_maxYuv = yuv;
	}
	else
	{
		_minYuv = { std::min(_minYuv.x, yuv.x), std::min(_minYuv.y, yuv.y), std::min(_minYuv.z, yuv.z) };
		_maxYuv = { std::max(_maxYuv.x, yuv.x), std::max(_maxYuv.y, yuv.y), std::max(_maxYuv.z, yuv.z) };
	}

	auto found = std::find_if(_histogram.begin(), _histogram.end(), [&yuv](const auto& entry) { return entry.first == yuv; });
	if (found != _histogram.end())
		++found->second;
	else
		_histogram.emplace_back(yuv, 1);
	++_count;
}

// Returns false for an empty sample or a channel spread above 16, leaving earlier averages and top
// colours untouched.
bool BoardColorSample::computeFinal()
{
	if (_histogram.empty())
		return false;
	const int spread = std::max({ _maxYuv.x - _minYuv.x, _maxYuv.y - _minYuv.y, _maxYuv.z - _minYuv.z });
	if (spread > MAX_SPREAD)
		return false;

	// By count, most frequent first; equal counts keep the order of appearance.
	_topColors.clear();
	for (const auto& entry : _histogram)
	{
		auto before = std::find_if(_topColors.begin(), _topColors.end(),
			[&entry](const auto& top) { return top.second < entry.second; });
		_topColors.insert(before, entry);
	}
	// A third colour needs six pixels and the two ahead of it have at least as many, so 18 pixels
	// must be gathered first; counts of 4, 3 and 2 from one block end as two colours.
	while (_topColors.size() > MAX_TOP_COLORS
		|| (_topColors.size() == MAX_TOP_COLORS && _topColors.back().second < MIN_THIRD_TOP_COUNT))
		_topColors.pop_back();

	_topColorsNormalized.clear();
	for (const auto& [value, count] : _topColors)
		_topColorsNormalized.emplace_back(toDouble3(value) / 255.0, count);

	double3 sum;
	int64_t total = 0;
	for (const auto& [value, count] : _histogram)
	{
		sum = sum + toDouble3(value) * count;
		total += count;
	}
	const double3 average = sum / static_cast<double>(total);

	_finalYuv = { static_cast<uint8_t>(roundedByte(average.x)), static_cast<uint8_t>(roundedByte(average.y)),
		static_cast<uint8_t>(roundedByte(average.z)) };
	_averageYuv = average / 255.0;

	const bool grey = _referenceRgb.x == _referenceRgb.y && _referenceRgb.y == _referenceRgb.z;
	if (grey)
	{
		// The byte pair 128, 128 is what the conversion recognises as neutral, so measured chroma
		// drift is dropped for greys.
		_finalYuv.y = 128;
		_finalYuv.z = 128;
		_averageYuv.y = 128.0 / 255.0;
		_averageYuv.z = 128.0 / 255.0;
	}
	else
	{
		// U and V rounded in opposite directions would tilt the hue: both go
		// the way of the larger rounding difference.
		const double du = average.y - _finalYuv.y;
		// Averages of 100.4 and 140.7 round to 100 and 141, giving du = 0.4 and dv = -0.3. The
		// signs differ and du is larger, so both are floored, to 100 and 140.
		const double dv = average.z - _finalYuv.z;
		if (du * dv < 0)
		{
			const double larger = (std::abs(du) >= std::abs(dv)) ? du : dv;
			if (larger > 0)
			{
				_finalYuv.y = static_cast<uint8_t>(std::clamp(std::floor(average.y), 0.0, 255.0));
				_finalYuv.z = static_cast<uint8_t>(std::clamp(std::floor(average.z), 0.0, 255.0));
			}
			else if (larger < 0)
			{
				_finalYuv.y = static_cast<uint8_t>(std::clamp(std::ceil(average.y), 0.0, 255.0));
				_finalYuv.z = static_cast<uint8_t>(std::clamp(std::ceil(average.z), 0.0, 255.0));
			}
		}
	}

	clamp01(_averageYuv);
	return true;
}

bool BoardColorSample::merge(const BoardColorSample& other)
{
	// Replaying the counts through addColor also widens the minimum and maximum. The other sample
	// must not be this one, whose counts would grow during the loop.
	for (const auto& [value, count] : other._histogram)
	{
		for (int i = 0; i < count; ++i)
			addColor(value);
	}
	return computeFinal();
}

void BoardColorSample::setReference(const byte3& rgb)
{
	_referenceRgb = toInt3(rgb);
	_referenceLch = xyzToLch(srgbToXyz(toDouble3(rgb) / 255.0) * 100.0);
}

void BoardColorSample::setPosition(int r, int g, int b)
{
	_position = { static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b) };
	_colorClass = colorClassOf(r, g, b);
}

int BoardColorSample::colorClassOf(int r, int g, int b)
{
	// One of the pairs spans lo..hi while the third coordinate is a multiple of step.
	const auto onRing = [r, g, b](int lo, int hi, int step) {
		const auto spans = [lo, hi, step](int p, int q, int rest) {
			return std::min(p, q) == lo && std::max(p, q) == hi && rest % step == 0;
		};
		return spans(r, b, g) || spans(r, g, b) || spans(g, b, r);
	};
	const auto is = [r, g, b](int x, int y, int z) { return r == x && g == y && b == z; };

	if (onRing(0, 16, 8) || is(16, 16, 8) || is(16, 8, 16))
		return 3;
	const int m = std::max({ r, g, b });
	// The check on m keeps brighter colours out: (8, 0, 12) would otherwise pass the 0 to 8 ring,
	// since 12 is a multiple of 4.
	if (m == 8 && (onRing(0, 8, 4) || is(8, 8, 4) || is(8, 4, 8)))
		return 1;
	if (m == 12 && (onRing(0, 12, 6) || is(12, 12, 6) || is(12, 6, 12)))
		return 2;
	return 0;
}

void BoardColorSample::addCorrectedColor(const byte3& rgb)
{
	if (std::find(_correctedColors.begin(), _correctedColors.end(), rgb) == _correctedColors.end())
		_correctedColors.push_back(rgb);
}

// The first matching rule weighs the squared distance: greys 20, grid corners 5, and colours with
// two equal channels a quarter if the result keeps them equal. For a reference of (128, 128, 0),
// the result (130, 126, 0) costs 4 * 8 / 5 = 6 and (126, 130, 0) costs 6 * 8 / 5 = 9, in integer
// division.
int BoardColorSample::errorScore(const int3& rgb) const
{
	const int64_t dr = int64_t(_referenceRgb.x) - rgb.x;
	const int64_t dg = int64_t(_referenceRgb.y) - rgb.y;
	const int64_t db = int64_t(_referenceRgb.z) - rgb.z;
	const int64_t e = std::min(dr * dr + dg * dg + db * db, MAX_ERROR);

	const int R = _referenceRgb.x;
	const int G = _referenceRgb.y;
	const int B = _referenceRgb.z;
	int64_t score = e;
	const auto edge = [](int v) { return v == 0 || v == 16; };

	if (R == G && G == B)
		score = 20 * e;
	else if (edge(_position.x) && edge(_position.y) && edge(_position.z))
		score = 5 * e;
	else if (R == G)
		score = (rgb.x == rgb.y) ? e / 4 : (rgb.x > rgb.y) ? 4 * e / 5 : 6 * e / 5;
	else if (R == B)
		score = (rgb.z == rgb.x) ? e / 4 : (rgb.z > rgb.x) ? 3 * e / 4 : 5 * e / 4;
	else if (G == B)
		score = (rgb.z == rgb.y) ? e / 4 : (rgb.z > rgb.y) ? 4 * e / 5 : 6 * e / 5;
	return static_cast<int>(score);
}
