#pragma once

// "Sparks": each LED lights up white now and then (5 in 1000 per tick), every
// 50 ms. A strip of one LED (or none) is left alone.

#include <effects/AnimationBase.h>

#include <vector>

class Animation_Sparks : public AnimationBase
{
public:
	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;
	bool hasLedData(std::vector<ColorRgb>& ledColors) override;

private:
	const double _sleepTime = 0.05;
	const ColorRgb _color{ 255, 255, 255 };
	std::vector<ColorRgb> _backBuffer;
};
