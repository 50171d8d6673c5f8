#pragma once

// "Rainbow waves": the whole strip in one colour that walks the hue circle,
// one degree per 100 ms tick.

#include <effects/AnimationBase.h>

class Animation_RainbowWaves : public AnimationBase
{
public:
	Animation_RainbowWaves();

	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;
	bool hasLedData(std::vector<ColorRgb>& ledColors) override;

private:
	int _hue = 0;
};
