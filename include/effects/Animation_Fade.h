#pragma once

// All LEDs fade from a start colour to an end colour and back, with a hold
// at each end and a number of cycles ("Breath", "Cinema ... lights",
// "Notify blue", "Strobe ..."). The fade steps through a table of colours
// built once at set-up, several entries per tick when the fade is fast.
//
// After the last cycle the colour stays on the LEDs, or (keep end colour
// off) it is sent for five more ticks and then the animation stops
// supplying LED colours.

#include <effects/AnimationBase.h>

#include <climits>
#include <vector>

class Animation_Fade : public AnimationBase
{
public:
	// What a member of the family sets; times in milliseconds.
	struct Settings
	{
		ColorRgb colorStart{ 255, 174, 11 };
		ColorRgb colorEnd{ 0, 0, 0 };
		// 0 skips the fade in or the fade out.
		double fadeInTime = 2000;
		double colorEndTime = 1000;
		double fadeOutTime = 2000;
		double colorStartTime = 1000;
		// Cycles; 0 or less repeats for ever.
		int repeat = 0;
		bool maintainEndColor = true;
	};

	Animation_Fade() = default;
	explicit Animation_Fade(const Settings& settings);

	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;
	bool hasLedData(std::vector<ColorRgb>& ledColors) override;

private:
	enum State
	{
		FADE_IN = 1,
		HOLD_END = 2,
		FADE_OUT = 3,
		HOLD_START = 4,
		CYCLE_END = 5,
		FINISHED = 6
	};

	static constexpr int UNSET = INT_MIN;

	// The settings, with the times in seconds after init.
	Settings _settings;

	void latch(double seconds);
	static void fadeTiming(double time, double steps, double tick, int& stepsPerTick, double& interval);

	int _state = FADE_IN;
	ColorRgb _currentColor;
	double _tick = 0;
	double _steps = 0;
	std::vector<ColorRgb> _colors;
	int _fadeInStepsPerTick = 0;
	int _fadeOutStepsPerTick = 0;
	double _fadeInInterval = 0;
	double _fadeOutInterval = 0;
	int _fadeInIndex = UNSET;
	int _fadeOutIndex = UNSET;
	double _endHoldElapsed = 0;
	double _startHoldElapsed = 0;
	int _cycle = 1;
	int _finalCountdown = 5;
};

class Animation_Breath : public Animation_Fade
{
public:
	Animation_Breath();
};

class Animation_CinemaBrightenLights : public Animation_Fade
{
public:
	Animation_CinemaBrightenLights();
};

class Animation_CinemaDimLights : public Animation_Fade
{
public:
	Animation_CinemaDimLights();
};

class Animation_NotifyBlue : public Animation_Fade
{
public:
	Animation_NotifyBlue();
};

class Animation_StrobeRed : public Animation_Fade
{
public:
	Animation_StrobeRed();
};

class Animation_StrobeWhite : public Animation_Fade
{
public:
	Animation_StrobeWhite();
};
