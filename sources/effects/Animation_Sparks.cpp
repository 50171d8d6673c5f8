/*
 * Lights each LED in _color with a chance of about 5 in 1000, drawn anew for every frame, and
 * leaves the others black.
 */
#include <effects/Animation_Sparks.h>

#include <cstdlib>

bool Animation_Sparks::play(Painter& /*painter*/)
{
	return true;
}

void Animation_Sparks::init(Painter& /*painter*/, int /*basePeriod_ms*/)
{
	setLatchTime(static_cast<int>(_sleepTime * 1000));
}

bool Animation_Sparks::hasLedData(std::vector<ColorRgb>& ledColors)
{
	if (ledColors.size() <= 1)
		return true;

	_backBuffer.clear();
	for (size_t i = 0; i < ledColors.size(); ++i)
		_backBuffer.push_back(std::rand() % 1000 < 5 ? _color : ColorRgb::BLACK);
	_backBuffer.swap(ledColors);
	return true;
}
