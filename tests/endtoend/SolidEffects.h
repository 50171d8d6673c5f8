#pragma once

// Test effects in one plain colour that a receiver recognises: the whole
// canvas as a picture, or every LED as LED data.

#include <effects/AnimationBase.h>
#include <effects/Painter.h>
#include <utils/ColorRgb.h>

#include <algorithm>
#include <vector>

namespace e2e {

// The whole canvas in one colour, sent as a picture, ticking at a latch time.
class SolidPicture : public AnimationBase
{
public:
	explicit SolidPicture(ColorRgb color, int latchTime_ms = 20)
		: _color(color)
		, _latchTime(latchTime_ms)
	{
	}
	void init(Painter&, int) override { setLatchTime(_latchTime); }
	bool play(Painter& painter) override
	{
		painter.fillRect(0, 0, painter.width() - 1, painter.height() - 1, _color);
		return true;
	}

private:
	ColorRgb _color;
	int _latchTime;
};

// Every LED in one colour, as LED data, every 20 ms.
class SolidLeds : public AnimationBase
{
public:
	explicit SolidLeds(ColorRgb color)
		: _color(color)
	{
	}
	void init(Painter&, int) override { setLatchTime(20); }
	bool play(Painter&) override { return true; }
	bool hasLedData(std::vector<ColorRgb>& leds) override
	{
		std::fill(leds.begin(), leds.end(), _color);
		return true;
	}

private:
	ColorRgb _color;
};

} // namespace e2e
