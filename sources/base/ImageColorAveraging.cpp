#include <base/ImageColorAveraging.h>

#include <utils/Logger.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define MAPPING_SSE2 1
#endif

namespace orvexium {

namespace {

constexpr double MIN_EXTENT = 1e-6;

int roundToInt(double value)
{
	return static_cast<int>(std::round(value)); // half away from zero
}

uint8_t rootOf(uint64_t value)
{
	const double root = std::floor(std::sqrt(static_cast<double>(value)));
	return static_cast<uint8_t>(std::min(root, 255.0));
}

// One channel of the weighted root mean square: the outer half of an edge LED
// counts three times as much as the inner half.
uint8_t weightedChannel(uint64_t outerSum, uint64_t innerSum, uint64_t outerCount, uint64_t innerCount)
{
	if (outerCount != 0 && innerCount != 0)
		return rootOf(((3 * outerSum) / outerCount + innerSum / innerCount) / 4);
	return rootOf((outerSum + innerSum) / (outerCount + innerCount));
}


// i * i for every byte value: the table the root-mean-square types expect.
struct SquareTable
{
	uint16_t values[256];
	constexpr SquareTable() : values()
	{
		for (int i = 0; i < 256; ++i)
			values[i] = static_cast<uint16_t>(i * i);
	}
};
constexpr SquareTable SQUARES;

// Sums of one span, per channel: plain byte values, or their squares.
//
// A row run is read 16 bytes at a time from two sampled rows at once. The
// bytes of both rows are interleaved and widened to 16 bits, so that one
// multiply-add gives, for each byte position, a + b (plain) or a * a + b * b
// (squares) in a 32-bit lane. Lane j of accumulator k then always holds
// byte positions 4k + j modulo 12 of the run: their channel is the position
// modulo 3 and, at a step of 2, the pixel counts when the position modulo 6
// is below 3. Lanes of skipped pixels are added too and dropped at the end,
// which keeps the loop free of per-pixel work. The 32-bit lanes are moved
// to 64-bit totals before they can overflow.
#ifdef MAPPING_SSE2

template<bool SQUARE>
inline __m128i weigh(__m128i pairs)
{
	if constexpr (SQUARE)
		return _mm_madd_epi16(pairs, pairs);
	else
		return _mm_madd_epi16(pairs, _mm_set1_epi16(1));
}

// One 16-byte chunk of two rows; acc0 receives byte positions 0..3 and
// 12..15 of the chunk, acc1 4..7, acc2 8..11.
template<bool SQUARE>
inline void addChunk(__m128i a, __m128i b, __m128i& acc0, __m128i& acc1, __m128i& acc2)
{
	const __m128i zero = _mm_setzero_si128();
	const __m128i low = _mm_unpacklo_epi8(a, b);
	const __m128i high = _mm_unpackhi_epi8(a, b);
	acc0 = _mm_add_epi32(acc0, weigh<SQUARE>(_mm_unpacklo_epi8(low, zero)));
	acc1 = _mm_add_epi32(acc1, weigh<SQUARE>(_mm_unpackhi_epi8(low, zero)));
	acc2 = _mm_add_epi32(acc2, weigh<SQUARE>(_mm_unpacklo_epi8(high, zero)));
	acc0 = _mm_add_epi32(acc0, weigh<SQUARE>(_mm_unpackhi_epi8(high, zero)));
}

inline __m128i load(const uint8_t* p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 16 bytes of which the first `count` (1..16) are kept.
inline __m128i loadFirst(const uint8_t* p, size_t count)
{
	alignas(16) static constexpr uint8_t MASKS[32] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
		0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	return _mm_and_si128(load(p), load(MASKS + 16 - count));
}

// One row run of rows a and b (b may be a row of zeros: `pair` false).
template<bool SQUARE, bool PAIR>
inline void addRows(const uint8_t* a, const uint8_t* b, size_t bytes, __m128i acc[3])
{
	__m128i acc0 = acc[0], acc1 = acc[1], acc2 = acc[2];
	const __m128i zero = _mm_setzero_si128();
	size_t j = 0;
	for (; j + 48 <= bytes; j += 48)
	{
		addChunk<SQUARE>(load(a + j), PAIR ? load(b + j) : zero, acc0, acc1, acc2);
		addChunk<SQUARE>(load(a + j + 16), PAIR ? load(b + j + 16) : zero, acc1, acc2, acc0);
		addChunk<SQUARE>(load(a + j + 32), PAIR ? load(b + j + 32) : zero, acc2, acc0, acc1);
	}
	// The last one to three chunks; the bytes behind the run are masked off
	// (a picture buffer has spare bytes behind its last pixel, so the read
	// stays inside it).
	if (j < bytes)
	{
		size_t rest = bytes - j;
		if (rest > 16)
		{
			addChunk<SQUARE>(load(a + j), PAIR ? load(b + j) : zero, acc0, acc1, acc2);
			j += 16;
			rest -= 16;
			if (rest > 16)
			{
				addChunk<SQUARE>(load(a + j), PAIR ? load(b + j) : zero, acc1, acc2, acc0);
				j += 16;
				rest -= 16;
				addChunk<SQUARE>(loadFirst(a + j, rest), PAIR ? loadFirst(b + j, rest) : zero, acc2, acc0, acc1);
			}
			else
			{
				addChunk<SQUARE>(loadFirst(a + j, rest), PAIR ? loadFirst(b + j, rest) : zero, acc1, acc2, acc0);
			}
		}
		else
		{
			addChunk<SQUARE>(loadFirst(a + j, rest), PAIR ? loadFirst(b + j, rest) : zero, acc0, acc1, acc2);
		}
	}
	acc[0] = acc0;
	acc[1] = acc1;
	acc[2] = acc2;
}

inline void flushLanes(__m128i acc[3], uint64_t lanes[12])
{
	alignas(16) uint32_t values[12];
	for (int k = 0; k < 3; ++k)
	{
		_mm_store_si128(reinterpret_cast<__m128i*>(values + 4 * k), acc[k]);
		acc[k] = _mm_setzero_si128();
	}
	for (int i = 0; i < 12; ++i)
		lanes[i] += values[i];
}

template<bool SQUARE>
void sumRows(const uint8_t* first, size_t rowBytes, size_t pitch, size_t rows, uint64_t lanes[12])
{
	// Per row pair a lane takes at most two values per chunk, each at most
	// two bytes' worth; flush before 32 bits can overflow.
	const uint64_t perValue = SQUARE ? 2u * 255u * 255u : 2u * 255u;
	const uint64_t chunks = (rowBytes + 15) / 16;
	const uint64_t perPair = 2 * chunks * perValue;
	const size_t pairsPerFlush =
		static_cast<size_t>(std::max<uint64_t>(1, std::numeric_limits<uint32_t>::max() / perPair));

	__m128i acc[3] = { _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128() };
	const uint8_t* row = first;
	size_t pairs = rows / 2;
	while (pairs > 0)
	{
		const size_t batch = std::min(pairs, pairsPerFlush);
		for (size_t i = 0; i < batch; ++i, row += 2 * pitch)
			addRows<SQUARE, true>(row, row + pitch, rowBytes, acc);
		flushLanes(acc, lanes);
		pairs -= batch;
	}
	if (rows % 2 != 0)
	{
		addRows<SQUARE, false>(row, nullptr, rowBytes, acc);
		flushLanes(acc, lanes);
	}
}

#else

// Without SSE2: the same lane layout, one byte at a time.
template<bool SQUARE>
void sumRows(const uint8_t* first, size_t rowBytes, size_t pitch, size_t rows, uint64_t lanes[12])
{
	for (size_t r = 0; r < rows; ++r)
	{
		const uint8_t* row = first + r * pitch;
		for (size_t j = 0; j < rowBytes; ++j)
			lanes[j % 12] += SQUARE ? static_cast<uint64_t>(row[j]) * row[j] : row[j];
	}
}

#endif

// Channel totals of one span from its lane totals.
template<bool SQUARE>
void sumSpan(const uint8_t* image, uint32_t first, uint32_t rowBytes, uint32_t pitch, uint32_t rows, int step,
	uint64_t sums[3])
{
	uint64_t lanes[12] = {};
	sumRows<SQUARE>(image + first, rowBytes, pitch, rows, lanes);
	for (int i = 0; i < 12; ++i)
	{
		if (step == 1 || i % 6 < 3)
			sums[i % 3] += lanes[i];
	}
}

} // namespace

ImageColorAveraging::ImageColorAveraging(Logger* log, int mappingType, bool sparseProcessing, unsigned width,
	unsigned height, int horizontalBorder, int verticalBorder, const std::vector<LedArea>& leds)
	: _width(width)
	, _height(height)
	, _horizontalBorder(0)
	, _verticalBorder(0)
	, _mappingType((mappingType >= MULTICOLOR_MEAN && mappingType <= WEIGHTED) ? mappingType : MULTICOLOR_MEAN)
	, _sparseProcessing(sparseProcessing)
{
	_starts.reserve(leds.size() + 1);
	_starts.push_back(0);
	_spanStarts.reserve(leds.size() + 1);
	_spanStarts.push_back(0);
	_groups.reserve(leds.size());

	// Offsets are 32-bit byte positions; a picture beyond that gets no pixel lists.
	const uint64_t byteCount = static_cast<uint64_t>(width) * height * 3;
	const bool usable = width > 0 && height > 0 && byteCount <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
	if (!usable)
		Error(log, "Image size %u x %u can not be mapped to LEDs; all LEDs stay black", width, height);

	if (usable)
	{
		// At least one row and one column must remain between the borders.
		const int maxHorizontal = static_cast<int>((height - 1) / 2);
		const int maxVertical = static_cast<int>((width - 1) / 2);
		_horizontalBorder = std::clamp(horizontalBorder, 0, maxHorizontal);
		_verticalBorder = std::clamp(verticalBorder, 0, maxVertical);
		if (_horizontalBorder != std::max(horizontalBorder, 0) || _verticalBorder != std::max(verticalBorder, 0))
		{
			Warning(log, "Black border %d x %d leaves no picture of %u x %u, limited to %d x %d", horizontalBorder,
				verticalBorder, width, height, _horizontalBorder, _verticalBorder);
		}
	}

	// The rectangles first, so that all pixel lists fit in one allocation.
	std::vector<LedRect> rects(leds.size());
	if (usable)
	{
		for (size_t i = 0; i < leds.size(); ++i)
		{
			rects[i] = planLed(i + 1, leds[i], log);
			_reserved += rects[i].capacity();
		}
		_offsets.reserve(_reserved);
	}

	for (size_t i = 0; i < leds.size(); ++i)
	{
		fillLed(rects[i]);
		_starts.push_back(_offsets.size());
		_spanStarts.push_back(static_cast<uint32_t>(_spans.size()));

		const int group = leds[i].group;
		_groups.push_back(group);
		_groupMin = (_groupMin == -1) ? group : std::min(_groupMin, group);
		_groupMax = (_groupMax == -1) ? group : std::max(_groupMax, group);
	}

	if (_groupMax > 0)
	{
		std::map<int, std::vector<size_t>> members;
		for (size_t i = 0; i < _groups.size(); ++i)
		{
			if (_groups[i] > 0)
				members[_groups[i]].push_back(i);
		}
		_groupMembers.reserve(members.size());
		for (auto& entry : members)
			_groupMembers.push_back(std::move(entry.second));
	}

	Info(log,
		"Total index number is: %d (memory: %d). User sparse processing is: %s, image size: %d x %d, area number: %d",
		static_cast<int>(_offsets.size()), static_cast<int>(_reserved), _sparseProcessing ? "enabled" : "disabled",
		static_cast<int>(width), static_cast<int>(height), static_cast<int>(leds.size()));
}

ImageColorAveraging::LedRect ImageColorAveraging::planLed(size_t ledNumber, const LedArea& led, Logger* log) const
{
	LedRect rect;

	double hmin = led.hmin;
	double hmax = led.hmax;
	double vmin = led.vmin;
	double vmax = led.vmax;

	if (!std::isfinite(hmin) || !std::isfinite(hmax) || !std::isfinite(vmin) || !std::isfinite(vmax))
	{
		Warning(log, "LED %d has an area that is not a number; it stays black", static_cast<int>(ledNumber));
		return rect;
	}

	hmin = std::clamp(hmin, 0.0, 1.0);
	hmax = std::clamp(hmax, 0.0, 1.0);
	vmin = std::clamp(vmin, 0.0, 1.0);
	vmax = std::clamp(vmax, 0.0, 1.0);
	if (hmin > hmax)
		std::swap(hmin, hmax);
	if (vmin > vmax)
		std::swap(vmin, vmax);

	if (hmax - hmin < MIN_EXTENT || vmax - vmin < MIN_EXTENT)
		return rect;

	const int borderH = _horizontalBorder;
	const int borderV = _verticalBorder;
	const int areaWidth = static_cast<int>(_width) - 2 * borderV;
	const int areaHeight = static_cast<int>(_height) - 2 * borderH;

	int x0 = borderV + roundToInt(areaWidth * hmin);
	int x1 = borderV + roundToInt(areaWidth * hmax);
	int y0 = borderH + roundToInt(areaHeight * vmin);
	int y1 = borderH + roundToInt(areaHeight * vmax);

	x0 = std::min(x0, borderV + areaWidth - 1);
	if (x0 == x1)
		++x1;
	y0 = std::min(y0, borderH + areaHeight - 1);
	if (y0 == y1)
		++y1;
	y1 = std::min(y1, borderH + areaHeight);
	x1 = std::min(x1, borderV + areaWidth);

	const int64_t area = static_cast<int64_t>(x1 - x0) * (y1 - y0);
	int step = 1;
	if (_sparseProcessing)
	{
		step = 2;
	}
	else if (area > MAX_FULL_AREA)
	{
		step = 2;
		Warning(log,
			"This is large image area for lamp: %i. It contains %i indexes for captured video frame so reduce it by "
			"four. Enabling 'sparse processing' option for you. Consider to enable it permanently in the processing "
			"configuration to hide that warning.",
			static_cast<int>(ledNumber), static_cast<int>(std::min<int64_t>(area, std::numeric_limits<int>::max())));
	}

	rect.valid = true;
	rect.x0 = x0;
	rect.x1 = x1;
	rect.y0 = y0;
	rect.y1 = y1;
	rect.step = step;

	// The weighted type treats an LED on exactly one edge apart.
	const bool left = hmin == 0.0;
	const bool right = hmax == 1.0;
	const bool top = vmin == 0.0;
	const bool bottom = vmax == 1.0;
	if (_mappingType == WEIGHTED && int(left) + int(right) + int(top) + int(bottom) == 1)
		rect.edge = left ? Edge::Left : right ? Edge::Right : top ? Edge::Top : Edge::Bottom;

	return rect;
}

void ImageColorAveraging::fillLed(const LedRect& rect)
{
	if (!rect.valid)
		return;

	const int64_t width = _width;
	const int step = rect.step;

	auto appendRows = [&](int rowBegin, int rowEnd, int colBegin, int colEnd, bool inner) {
		for (int y = rowBegin; y < rowEnd; y += step)
		{
			const int64_t rowStart = y * width;
			for (int x = colBegin; x < colEnd; x += step)
			{
				const int32_t offset = static_cast<int32_t>(3 * (rowStart + x));
				_offsets.push_back(inner ? -offset : offset);
			}
		}
	};

	// For an LED on one edge the half away from the edge is stored negated.
	const int yMid = (rect.y0 + rect.y1) / 2;
	const int xMid = (rect.x0 + rect.x1) / 2;
	switch (rect.edge)
	{
	case Edge::None:
		appendRows(rect.y0, rect.y1, rect.x0, rect.x1, false);
		addSpan(rect.y0, rect.y1, rect.x0, rect.x1, step, false);
		break;
	case Edge::Bottom:
		appendRows(rect.y0, yMid, rect.x0, rect.x1, true);
		appendRows(yMid, rect.y1, rect.x0, rect.x1, false);
		addSpan(rect.y0, yMid, rect.x0, rect.x1, step, true);
		addSpan(yMid, rect.y1, rect.x0, rect.x1, step, false);
		break;
	case Edge::Top:
		appendRows(rect.y0, yMid, rect.x0, rect.x1, false);
		appendRows(yMid, rect.y1, rect.x0, rect.x1, true);
		addSpan(rect.y0, yMid, rect.x0, rect.x1, step, false);
		addSpan(yMid, rect.y1, rect.x0, rect.x1, step, true);
		break;
	case Edge::Left:
	case Edge::Right:
		for (int y = rect.y0; y < rect.y1; y += step)
		{
			appendRows(y, y + 1, rect.x0, xMid, rect.edge == Edge::Right);
			appendRows(y, y + 1, xMid, rect.x1, rect.edge == Edge::Left);
		}
		addSpan(rect.y0, rect.y1, rect.x0, xMid, step, rect.edge == Edge::Right);
		addSpan(rect.y0, rect.y1, xMid, rect.x1, step, rect.edge == Edge::Left);
		break;
	}
}

void ImageColorAveraging::addSpan(int rowBegin, int rowEnd, int colBegin, int colEnd, int step, bool inner)
{
	if (rowEnd <= rowBegin || colEnd <= colBegin)
		return;

	// Offsets fit in 32 bits (checked for the whole picture), so do these.
	const uint32_t rows = static_cast<uint32_t>((rowEnd - rowBegin + step - 1) / step);
	const uint32_t columns = static_cast<uint32_t>((colEnd - colBegin + step - 1) / step);
	Span span;
	span.first = 3 * (static_cast<uint32_t>(rowBegin) * _width + static_cast<uint32_t>(colBegin));
	span.rowBytes = 3 * static_cast<uint32_t>(colEnd - colBegin);
	span.pitch = 3 * _width * static_cast<uint32_t>(step);
	span.rows = rows;
	span.pixels = rows * columns;
	span.step = static_cast<uint8_t>(step);
	span.inner = inner;
	_spans.push_back(span);
}

const int32_t* ImageColorAveraging::ledOffsets(size_t led, size_t& count) const
{
	if (led + 1 >= _starts.size())
	{
		count = 0;
		return nullptr;
	}
	count = _starts[led + 1] - _starts[led];
	return _offsets.data() + _starts[led];
}

ColorRgb ImageColorAveraging::meanColor(const uint8_t* image, size_t led) const
{
	const int32_t* offset = _offsets.data() + _starts[led];
	const int32_t* end = _offsets.data() + _starts[led + 1];
	const uint64_t count = static_cast<uint64_t>(end - offset);
	if (count == 0)
		return ColorRgb::BLACK;

	uint64_t red = 0, green = 0, blue = 0;
	for (; offset != end; ++offset)
	{
		const uint8_t* pixel = image + *offset;
		red += pixel[0];
		green += pixel[1];
		blue += pixel[2];
	}
	return ColorRgb(static_cast<uint8_t>(red / count), static_cast<uint8_t>(green / count),
		static_cast<uint8_t>(blue / count));
}

ColorRgb ImageColorAveraging::rootMeanSquareColor(const uint8_t* image, size_t led, const uint16_t* squares) const
{
	const int32_t* offset = _offsets.data() + _starts[led];
	const int32_t* end = _offsets.data() + _starts[led + 1];
	if (offset == end)
		return ColorRgb::BLACK;

	uint64_t outer[3] = { 0, 0, 0 };
	uint64_t inner[3] = { 0, 0, 0 };
	uint64_t outerCount = 0;
	uint64_t innerCount = 0;

	if (_mappingType == ADVANCED)
	{
		// Every offset is positive: no test per pixel.
		for (; offset != end; ++offset)
		{
			const uint8_t* pixel = image + *offset;
			outer[0] += squares[pixel[0]];
			outer[1] += squares[pixel[1]];
			outer[2] += squares[pixel[2]];
		}
		outerCount = static_cast<uint64_t>(_starts[led + 1] - _starts[led]);
	}
	else
	{
		for (; offset != end; ++offset)
		{
			const int32_t position = *offset;
			if (position >= 0)
			{
				const uint8_t* pixel = image + position;
				outer[0] += squares[pixel[0]];
				outer[1] += squares[pixel[1]];
				outer[2] += squares[pixel[2]];
				++outerCount;
			}
			else
			{
				const uint8_t* pixel = image - position;
				inner[0] += squares[pixel[0]];
				inner[1] += squares[pixel[1]];
				inner[2] += squares[pixel[2]];
				++innerCount;
			}
		}
	}

	return ColorRgb(weightedChannel(outer[0], inner[0], outerCount, innerCount),
		weightedChannel(outer[1], inner[1], outerCount, innerCount),
		weightedChannel(outer[2], inner[2], outerCount, innerCount));
}

ColorRgb ImageColorAveraging::spanMeanColor(const uint8_t* image, size_t led) const
{
	uint64_t sums[3] = { 0, 0, 0 };
	uint64_t count = 0;
	for (uint32_t i = _spanStarts[led]; i < _spanStarts[led + 1]; ++i)
	{
		const Span& span = _spans[i];
		sumSpan<false>(image, span.first, span.rowBytes, span.pitch, span.rows, span.step, sums);
		count += span.pixels;
	}
	if (count == 0)
		return ColorRgb::BLACK;
	return ColorRgb(static_cast<uint8_t>(sums[0] / count), static_cast<uint8_t>(sums[1] / count),
		static_cast<uint8_t>(sums[2] / count));
}

ColorRgb ImageColorAveraging::spanRootMeanSquareColor(const uint8_t* image, size_t led) const
{
	uint64_t outer[3] = { 0, 0, 0 };
	uint64_t inner[3] = { 0, 0, 0 };
	uint64_t outerCount = 0;
	uint64_t innerCount = 0;
	for (uint32_t i = _spanStarts[led]; i < _spanStarts[led + 1]; ++i)
	{
		const Span& span = _spans[i];
		sumSpan<true>(image, span.first, span.rowBytes, span.pitch, span.rows, span.step, span.inner ? inner : outer);
		(span.inner ? innerCount : outerCount) += span.pixels;
	}
	if (outerCount + innerCount == 0)
		return ColorRgb::BLACK;
	return ColorRgb(weightedChannel(outer[0], inner[0], outerCount, innerCount),
		weightedChannel(outer[1], inner[1], outerCount, innerCount),
		weightedChannel(outer[2], inner[2], outerCount, innerCount));
}

ColorRgb ImageColorAveraging::wholePictureMean(const uint8_t* image) const
{
	const size_t pixelCount = static_cast<size_t>(_width) * _height;

	// The whole picture as one span of full rows (byte sums fit in 64 bits).
	uint64_t sums[3] = { 0, 0, 0 };
	sumSpan<false>(image, 0, 3 * _width, 3 * _width, _height, 1, sums);
	const uint64_t red = sums[0], green = sums[1], blue = sums[2];

	return ColorRgb(static_cast<uint8_t>(red / pixelCount), static_cast<uint8_t>(green / pixelCount),
		static_cast<uint8_t>(blue / pixelCount));
}

void ImageColorAveraging::applyGroups(std::vector<ColorRgb>& ledColors) const
{
	for (const std::vector<size_t>& members : _groupMembers)
	{
		int red = 0, green = 0, blue = 0;
		for (size_t led : members)
		{
			red += ledColors[led].red;
			green += ledColors[led].green;
			blue += ledColors[led].blue;
		}
		const int count = static_cast<int>(members.size());
		const ColorRgb average(static_cast<uint8_t>(red / count), static_cast<uint8_t>(green / count),
			static_cast<uint8_t>(blue / count));
		for (size_t led : members)
			ledColors[led] = average;
	}
}

void ImageColorAveraging::process(
	std::vector<ColorRgb>& ledColors, const Image<ColorRgb>& image, const uint16_t* squares) const
{
	if (image.width() != _width || image.height() != _height || image.rawData() == nullptr)
	{
		ledColors.clear();
		return;
	}

	const size_t ledCount = _groups.size();
	ledColors.resize(ledCount);
	const uint8_t* pixels = image.rawData();

	if (_mappingType == UNICOLOR_MEAN)
	{
		const ColorRgb color = (_width == 0 || _height == 0) ? ColorRgb::BLACK : wholePictureMean(pixels);
		std::fill(ledColors.begin(), ledColors.end(), color);
		return;
	}

	// The spans give the same sums as the offset lists, in whole row runs;
	// the lists are followed only for a table of squares other than i * i.
	if (_mappingType == MULTICOLOR_MEAN)
	{
		for (size_t led = 0; led < ledCount; ++led)
			ledColors[led] = spanMeanColor(pixels, led);
	}
	else if (squares == SQUARES.values || std::memcmp(squares, SQUARES.values, sizeof(SQUARES.values)) == 0)
	{
		for (size_t led = 0; led < ledCount; ++led)
			ledColors[led] = spanRootMeanSquareColor(pixels, led);
	}
	else
	{
		for (size_t led = 0; led < ledCount; ++led)
			ledColors[led] = rootMeanSquareColor(pixels, led, squares);
	}

	applyGroups(ledColors);
}

} // namespace orvexium
