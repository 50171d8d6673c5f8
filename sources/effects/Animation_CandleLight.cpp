/*
 * Makes each LED flicker on its own, with a random hue near the base colour and a random
 * brightness every 200 ms. init must run first, since it derives the hue and saturation that
 * hasLedData works from.
 */
#include <effects/Animation_CandleLight.h>

#include <utils/ColorUtils.h>

#include <algorithm>
#include <cstdlib>

bool Animation_CandleLight::play(Painter& /*painter*/)
{
	return true;
}

void Animation_CandleLight::init(Painter& /*painter*/, int /*basePeriod_ms*/)
{
	ColorUtils::rgb2hsv(_color.red, _color.green, _color.blue, _hue, _saturation, _value);
	setLatchTime(200);
}

bool Animation_CandleLight::hasLedData(std::vector<ColorRgb>& ledColors)
{
	if (ledColors.size() <= 1)
		return true;

	_backBuffer.clear();
	for (size_t i = 0; i < ledColors.size(); ++i)
	{
		// Adding 360 keeps the sum from going negative before the modulo: hue 3 with offset -5
		// becomes 358.
		const int hue = (_hue + 360 + (std::rand() % (2 * _hueSpread + 1)) - _hueSpread) % 360;

		// Mostly bright: a dim draw is repeated, up to 100 times.
		int value = std::rand() % 16;
		for (int redraws = 0; value < 4 && redraws < 100; ++redraws)
			value = std::rand() % 16;

		ColorRgb color;
		// Accepted draws of 4 to 15 map to brightness 68 to 255.
		ColorUtils::hsv2rgb(static_cast<uint16_t>(hue), _saturation, static_cast<uint8_t>(std::min(value * 17, 255)),
			color.red, color.green, color.blue);
		_backBuffer.push_back(color);
	}
	_backBuffer.swap(ledColors);
	return true;
}
