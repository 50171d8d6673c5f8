/*
 * Sends two bands of colour round the LED strip by rotating the LED buffer itself. The first
 * hasLedData call for a new LED count has setUp build the pattern and swaps it into the buffer;
 * later calls only rotate it. After the swap _pattern holds old buffer contents, and just its size
 * still matters, as the record of the LED count.
 */
#include <effects/Animation_Police.h>

#include <utils/ColorUtils.h>

#include <algorithm>
#include <cmath>

namespace {

// The colour as it comes back from its HSV form.
ColorRgb throughHsv(ColorRgb color)
{
	uint16_t hue;
	uint8_t saturation, value;
	ColorUtils::rgb2hsv(color.red, color.green, color.blue, hue, saturation, value);
	ColorRgb result;
	ColorUtils::hsv2rgb(hue, saturation, value, result.red, result.green, result.blue);
	return result;
}

} // namespace

bool Animation_Police::play(Painter& /*painter*/)
{
	return true;
}

void Animation_Police::init(Painter& /*painter*/, int /*basePeriod_ms*/)
{
}

void Animation_Police::setUp(int ledCount)
{
	_pattern.clear();
	const double rotationTime = std::max(_rotationTime, 0.1);
	const int half = ledCount / 2;
	// With 100 LEDs and 10 colours, LEDs 0 to 10 get colour one and 49 to 59 colour two. With 1000
	// colours the segment is cut to 50, so no LED stays black.
	const int segment = std::min(_colorsCount, half);

	// Colour one from the start, colour two from one LED before the middle;
	// where the two overlap, colour one wins.
	const ColorRgb one = throughHsv(_colorOne);
	const ColorRgb two = throughHsv(_colorTwo);
	for (int i = 0; i < ledCount; ++i)
	{
		if (i <= segment)
			_pattern.push_back(one);
		else if (half - 1 <= i && i < half + segment)
			_pattern.push_back(two);
		else
			_pattern.push_back(ColorRgb::BLACK);
	}

	int increment = 2;
	double period = rotationTime / ledCount;
	// Doubling both keeps the speed while ticks get longer: 1.5 s over 100 LEDs goes from 0.015 to
	// 0.06 s, and the step from 2 to 8.
	while (period < 0.05)
	{
		period *= 2;
		increment *= 2;
	}
	setLatchTime(static_cast<int>(std::round(period * 1000)));
	// std::rotate needs a step within the buffer, which matters on short strips.
	_increment = increment % ledCount;
}

bool Animation_Police::hasLedData(std::vector<ColorRgb>& ledColors)
{
	const int count = static_cast<int>(ledColors.size());
	if (static_cast<size_t>(count) != _pattern.size() && count > 1)
	{
		setUp(count);
		_pattern.swap(ledColors);
	}

	if (ledColors.size() != _pattern.size() || ledColors.empty())
		return true;

	if (_reverse)
		std::rotate(ledColors.begin(), ledColors.begin() + _increment, ledColors.end());
	else
		std::rotate(ledColors.rbegin(), ledColors.rbegin() + _increment, ledColors.rend());
	return true;
}

Animation_PoliceLightsSingle::Animation_PoliceLightsSingle()
{
	_rotationTime = 1.5;
	_colorsCount = 10;
}

Animation_PoliceLightsSolid::Animation_PoliceLightsSolid()
{
	_rotationTime = 1.0;
	_colorsCount = 1000;
}
