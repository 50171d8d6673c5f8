#pragma once

// Swirls: a conical colour wheel that turns one degree per tick around the
// centre of an 80 × 45 canvas, with an optional second wheel drawn over it
// that turns the other way and blends where its colours are transparent.
//
// Colour lists hold 4-byte entries: red, green, blue and an opacity flag
// (non-zero = opaque; only the second wheel uses it). A list of fewer than
// two entries gives the built-in rainbow (first wheel) or no wheel (second).

#include <effects/AnimationBase.h>

#include <cstdint>
#include <vector>

class Animation_Swirl : public AnimationBase
{
public:
	Animation_Swirl();

	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;

protected:
	// Configuration of the members.
	double _rotationTime = 10;
	bool _reverse = false;
	std::vector<uint8_t> _customColors;
	bool _enableSecond = false;
	bool _reverse2 = true;
	std::vector<uint8_t> _customColors2;

private:
	static std::vector<uint8_t> buildStops(const std::vector<uint8_t>& colors, bool transparency);

	std::vector<uint8_t> _stops;
	std::vector<uint8_t> _stops2;
	bool _hasSecond = false;
	int _angle = 0;
	int _angle2 = 0;
	int _direction = 1;
	int _direction2 = 1;
};

class Animation_RainbowSwirl : public Animation_Swirl
{
public:
	Animation_RainbowSwirl();
};

class Animation_SwirlFast : public Animation_Swirl
{
public:
	Animation_SwirlFast();
};

class Animation_AtomicSwirl : public Animation_Swirl
{
public:
	Animation_AtomicSwirl();
};

class Animation_DoubleSwirl : public Animation_Swirl
{
public:
	Animation_DoubleSwirl();
};
