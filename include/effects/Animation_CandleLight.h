#pragma once

// "Candle": every LED flickers around an orange hue with a random brightness.
// A strip of one LED (or none) is left alone.

#include <effects/AnimationBase.h>

#include <cstdint>
#include <vector>

class Animation_CandleLight : public AnimationBase
{
public:
	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;
	bool hasLedData(std::vector<ColorRgb>& ledColors) override;

private:
	// Degrees either side of the base hue.
	const int _hueSpread = 4;
	const ColorRgb _color{ 255, 138, 0 };
	uint16_t _hue = 0;
	uint8_t _saturation = 0;
	uint8_t _value = 0;
	// Each frame is built here and exchanged with the LED list.
	std::vector<ColorRgb> _backBuffer;
};

class Animation_Candle : public Animation_CandleLight
{
};
