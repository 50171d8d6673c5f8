#pragma once

// Police lights: a red and a blue segment rotate around the strip. The
// pattern is built on the first tick with more than one LED (and again when
// the LED count changes) and then rotated in the LED list itself, several
// LEDs per tick so that a tick is at least 50 ms.

#include <effects/AnimationBase.h>

#include <vector>

class Animation_Police : public AnimationBase
{
public:
	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;
	bool hasLedData(std::vector<ColorRgb>& ledColors) override;

protected:
	// Configuration of the members.
	double _rotationTime = 2.0;
	ColorRgb _colorOne{ 255, 0, 0 };
	ColorRgb _colorTwo{ 0, 0, 255 };
	bool _reverse = false;
	// LEDs per colour; the set-up limits it to half the strip.
	int _colorsCount = 1000;

private:
	void setUp(int ledCount);

	int _increment = 1;
	// The built pattern; after the set-up the spare buffer.
	std::vector<ColorRgb> _pattern;
};

class Animation_PoliceLightsSingle : public Animation_Police
{
public:
	Animation_PoliceLightsSingle();
};

class Animation_PoliceLightsSolid : public Animation_Police
{
public:
	Animation_PoliceLightsSolid();
};
