#pragma once

// Mood blobs: soft blobs of light, shaped by a sine, travel around the strip
// over a table of hues that swings gently around a base colour; the colours
// move on by one LED every second tick. In some members the base hue itself
// drifts, one degree at a time, between two bounds (or round the circle).
//
// The set-up runs on the first tick with more than one LED and again when the
// LED count changes; it derives its working values from the settings and
// leaves the settings as they are.

#include <effects/AnimationBase.h>

#include <cstdint>
#include <vector>

class Animation_MoodBlobs : public AnimationBase
{
public:
	// What a member of the family sets.
	struct Settings
	{
		// Seconds per turn of the blobs.
		double rotationTime = 20;
		ColorRgb color{ 0, 0, 255 };
		// Start from a random whole degree instead of the colour's hue.
		bool colorRandom = false;
		// Degrees the hue swings along the strip.
		double hueChange = 60;
		int blobs = 5;
		bool reverse = false;
		bool baseColorChange = false;
		// Degrees between which the base hue drifts.
		double baseColorRangeLeft = 0;
		double baseColorRangeRight = 360;
		// Seconds per degree of drift.
		double baseColorChangeRate = 10;
	};

	Animation_MoodBlobs() = default;
	explicit Animation_MoodBlobs(const Settings& settings);

	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;
	bool hasLedData(std::vector<ColorRgb>& ledColors) override;

protected:
	// The base hue in turns (1.0 is 360 degrees).
	double baseHue() const { return _baseHue; }

private:
	void setUp(int ledCount);
	void buildColors();
	void rotateColors(int direction, int times);

	int _ledCount = -1;
	bool _fullColorCircle = false;
	double _baseHueChangeStep = 0;
	double _rotationIncrement = 0;
	int _direction = 1;
	double _rotationPosition = 0;
	bool _doShift = false;
	int _baseColorChangeCounter = 0;
	double _baseHue = 0;
	int _shiftCount = 0;
	uint16_t _hue = 0;
	uint8_t _saturation = 0;
	uint8_t _value = 0;
	std::vector<ColorRgb> _colors;

	Settings _settings;
	// Working copies of the settings, in turns and ticks.
	bool _drift = false;
	double _rangeLeft = 0;
	double _rangeRight = 1;
	double _swing = 0;
	int _blobCount = 1;
	double _ticksPerStep = 0;
};

class Animation_BlueMoodBlobs : public Animation_MoodBlobs
{
public:
	Animation_BlueMoodBlobs();
};

class Animation_ColdMoodBlobs : public Animation_MoodBlobs
{
public:
	Animation_ColdMoodBlobs();
};

class Animation_FullColorMoodBlobs : public Animation_MoodBlobs
{
public:
	Animation_FullColorMoodBlobs();
};

class Animation_GreenMoodBlobs : public Animation_MoodBlobs
{
public:
	Animation_GreenMoodBlobs();
};

class Animation_RedMoodBlobs : public Animation_MoodBlobs
{
public:
	Animation_RedMoodBlobs();
};

class Animation_WarmMoodBlobs : public Animation_MoodBlobs
{
public:
	Animation_WarmMoodBlobs();
};
