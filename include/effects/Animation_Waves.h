#pragma once

// Waves: rings of colour flowing out from a centre point (which may lie
// outside the 80 × 45 canvas), one gradient position further per tick.
// Colour entries are 4 bytes (red, green, blue, an opacity flag that the
// waves ignore).

#include <effects/AnimationBase.h>

#include <cstdint>
#include <vector>

class Animation_Waves : public AnimationBase
{
public:
	Animation_Waves();

	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;

protected:
	// Configuration of the members.
	// Time per step in 1/512 s.
	double _period = 90;
	// The centre relative to the canvas size.
	double _centerX = -0.15;
	double _centerY = -0.25;
	std::vector<uint8_t> _customColors;

private:
	int _pointX = 0;
	int _pointY = 0;
	int _radius = 0;
	// One gradient position per colour, moving every tick.
	std::vector<uint8_t> _positions;
};

class Animation_SeaWaves : public Animation_Waves
{
public:
	Animation_SeaWaves();
};

class Animation_WavesWithColor : public Animation_Waves
{
public:
	Animation_WavesWithColor();
};
