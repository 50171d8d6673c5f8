/*
 * Shows one colour on the whole strip and moves its hue on by one degree per hasLedData call, so
 * at a tick of 100 ms the circle takes 36 seconds.
 */
#include <effects/Animation_RainbowWaves.h>

#include <utils/ColorUtils.h>

#include <algorithm>

Animation_RainbowWaves::Animation_RainbowWaves()
{
	setLatchTime(100);
}

bool Animation_RainbowWaves::play(Painter& /*painter*/)
{
	return true;
}

void Animation_RainbowWaves::init(Painter& /*painter*/, int /*basePeriod_ms*/)
{
}

bool Animation_RainbowWaves::hasLedData(std::vector<ColorRgb>& ledColors)
{
	if (ledColors.empty())
		return true;

	ColorRgb color;
	ColorUtils::hsv2rgb(static_cast<uint16_t>(_hue), 255, 255, color.red, color.green, color.blue);
	_hue = _hue >= 359 ? 0 : _hue + 1;

	std::fill(ledColors.begin(), ledColors.end(), color);
	return true;
}
