#pragma once

// "Plasma": a fixed field of sine sums over an 80 × 45 canvas, coloured
// through the hue circle with an offset that grows by one degree per tick.

#include <effects/AnimationBase.h>

#include <array>
#include <cstdint>

class Animation_Plasma : public AnimationBase
{
public:
	Animation_Plasma();

	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;

private:
	static constexpr int WIDTH = 80;
	static constexpr int HEIGHT = 45;
	static constexpr int HUES = 360;

	int64_t _tick = 0;
	std::array<std::array<int, WIDTH>, HEIGHT> _plasma{};
	std::array<ColorRgb, HUES> _palette{};
};
