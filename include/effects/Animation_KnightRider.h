#pragma once

// "Knight rider": a red column runs back and forth over a 25 × 25 canvas,
// leaving a trail that fades by 0.7 per step.

#include <effects/AnimationBase.h>

#include <array>

class Animation_KnightRider : public AnimationBase
{
public:
	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;

private:
	static constexpr int COLUMNS = 25;

	double _fadeFactor = 0.7;
	ColorRgb _color{ 255, 0, 0 };
	int _columnsPerTick = 1;
	int _position = 0;
	int _direction = 1;
	std::array<ColorRgb, COLUMNS> _columns{};
};
