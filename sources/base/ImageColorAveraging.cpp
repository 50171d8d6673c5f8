#include <base/ImageColorAveraging.h>

#include <utils/Logger.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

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
		break;
	case Edge::Bottom:
		appendRows(rect.y0, yMid, rect.x0, rect.x1, true);
		appendRows(yMid, rect.y1, rect.x0, rect.x1, false);
		break;
	case Edge::Top:
		appendRows(rect.y0, yMid, rect.x0, rect.x1, false);
		appendRows(yMid, rect.y1, rect.x0, rect.x1, true);
		break;
	case Edge::Left:
	case Edge::Right:
		for (int y = rect.y0; y < rect.y1; y += step)
		{
			appendRows(y, y + 1, rect.x0, xMid, rect.edge == Edge::Right);
			appendRows(y, y + 1, xMid, rect.x1, rect.edge == Edge::Left);
		}
		break;
	}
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

ColorRgb ImageColorAveraging::wholePictureMean(const uint8_t* image) const
{
	const size_t pixelCount = static_cast<size_t>(_width) * _height;
	uint64_t red = 0, green = 0, blue = 0;

	// 32-bit partial sums over blocks that cannot overflow them, so the
	// compiler can keep the inner loop in vector registers.
	constexpr size_t BLOCK = 1u << 16;
	for (size_t first = 0; first < pixelCount; first += BLOCK)
	{
		const size_t last = std::min(pixelCount, first + BLOCK);
		uint32_t r = 0, g = 0, b = 0;
		for (const uint8_t* pixel = image + first * 3; pixel != image + last * 3; pixel += 3)
		{
			r += pixel[0];
			g += pixel[1];
			b += pixel[2];
		}
		red += r;
		green += g;
		blue += b;
	}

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

	if (_mappingType == MULTICOLOR_MEAN)
	{
		for (size_t led = 0; led < ledCount; ++led)
			ledColors[led] = meanColor(pixels, led);
	}
	else
	{
		for (size_t led = 0; led < ledCount; ++led)
			ledColors[led] = rootMeanSquareColor(pixels, led, squares);
	}

	applyGroups(ledColors);
}

} // namespace orvexium
