/*
 * Fades all LEDs together between two colours and back, with optional holds at both ends and a
 * repeat count. init converts the settings into a colour table and a pace for each direction;
 * hasLedData then walks a state machine over that table, setting the current colour and the delay
 * to the next tick. The named effects at the end are only different settings for the same machine.
 */
#include <effects/Animation_Fade.h>

#include <effects/ColorChannels.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

bool Animation_Fade::play(Painter& /*painter*/)
{
	return true;
}

// Turns a fade time into table entries per tick and seconds per tick. With 205 steps, 3 s and a 12
// ms tick it starts at one entry every 14.6 ms; that is below 15 ms, so it ends at two entries
// every 29 ms.
void Animation_Fade::fadeTiming(double time, double steps, double tick, int& stepsPerTick, double& interval)
{
	if (time <= 0)
	{
		// These values go unused, as hasLedData skips a fade whose time is zero or less.
		stepsPerTick = 1;
		interval = 1.0;
		return;
	}

	stepsPerTick = std::max(1, static_cast<int>(std::round(steps / (time / tick))));
	interval = time / (steps / stepsPerTick);
	// A fast fade takes more table entries per tick rather than ticking
	// faster than every 15 ms.
	const double base = interval;
	while (interval < 0.015 && base > 0.0001)
	{
		interval += base;
		++stepsPerTick;
	}
}

void Animation_Fade::init(Painter& /*painter*/, int basePeriod_ms)
{
	// Milliseconds become seconds in place, so init must run just once per object; a second call
	// would divide again.
	_settings.fadeInTime /= 1000;
	_settings.colorEndTime /= 1000;
	_settings.fadeOutTime /= 1000;
	_settings.colorStartTime /= 1000;

	_tick = static_cast<double>(static_cast<float>(basePeriod_ms)) / 1000;
	if (_tick < 0.012)
		_tick = 0.012;

	const ColorChannels start = channelsOf(_settings.colorStart);
	const ColorChannels end = channelsOf(_settings.colorEnd);
	int largest = 0;
	for (int c = 0; c < 3; ++c)
		largest = std::max(largest, std::abs(end[c] - start[c]));
	// The channel with the largest difference moves by one per entry: from 136, 97, 7 to 238, 173,
	// 47 that is 102 steps, 103 entries, and green grows by about 0.75 each.
	_steps = largest;
	double increment[3] = { 0, 0, 0 };
	// Equal colours still get one step, which avoids a division by zero and leaves two identical
	// entries.
	if (largest == 0)
		_steps = 1;
	else
		for (int c = 0; c < 3; ++c)
			increment[c] = (end[c] - start[c]) / _steps;

	_colors.clear();
	for (int i = 0; i <= static_cast<int>(_steps); ++i)
	{
		ColorChannels channels;
		for (int c = 0; c < 3; ++c)
		{
			const double value = std::max(0.0, std::round(start[c] + i * increment[c]));
			channels[c] = static_cast<int>(std::min(value, static_cast<double>(std::max(start[c], end[c]))));
		}
		_colors.push_back(colorOf(channels));
	}
	_colors.back() = _settings.colorEnd;

	fadeTiming(_settings.fadeInTime, _steps, _tick, _fadeInStepsPerTick, _fadeInInterval);
	fadeTiming(_settings.fadeOutTime, _steps, _tick, _fadeOutStepsPerTick, _fadeOutInterval);
	_cycle = 1;
}

void Animation_Fade::latch(double seconds)
{
	setLatchTime(static_cast<int>(seconds * 1000));
}

bool Animation_Fade::hasLedData(std::vector<ColorRgb>& ledColors)
{
	// A phase that is over hands on to the next one within the same tick.
	const int size = static_cast<int>(_colors.size());
	const int lastStep = static_cast<int>(_steps);

	if (_state == FADE_IN)
	{
		if (_settings.fadeInTime <= 0)
		{
			_state = HOLD_END;
		}
		else if (_fadeInIndex == UNSET && size > 0)
		{
			// The first entry is shown twice: once here, once on the next tick.
			_fadeInIndex = 0;
			_currentColor = _colors[0];
			latch(_fadeInInterval);
		}
		else if (_fadeInIndex >= 0 && _fadeInIndex < lastStep + 1 && _fadeInIndex < size)
		{
			_currentColor = _colors[_fadeInIndex];
			// May jump past the last entry: 205 steps at two per tick show entry 204, then 206
			// ends the fade, and a following hold or fade-out starts at entry 205.
			_fadeInIndex += _fadeInStepsPerTick;
			latch(_fadeInInterval);
		}
		else
		{
			_state = HOLD_END;
		}
	}

	if (_state == HOLD_END)
	{
		if (_settings.colorEndTime > _endHoldElapsed && lastStep < size)
		{
			_currentColor = _colors[lastStep];
			latch(_tick);
			// Counted in whole ticks: a 50 ms hold at 12 ms lasts five ticks, 60 ms.
			_endHoldElapsed += _tick;
		}
		else
		{
			_state = FADE_OUT;
		}
	}

	if (_state == FADE_OUT)
	{
		if (_settings.fadeOutTime <= 0)
		{
			_state = HOLD_START;
		}
		else if (_fadeOutIndex == UNSET)
		{
			if (lastStep < size)
			{
				_fadeOutIndex = lastStep;
				_currentColor = _colors[lastStep];
				latch(_fadeOutInterval);
			}
			else
			{
				_state = HOLD_START;
			}
		}
		else if (_fadeOutIndex < 0 || _fadeOutIndex >= size)
		{
			_state = HOLD_START;
		}
		else
		{
			_currentColor = _colors[_fadeOutIndex];
			_fadeOutIndex -= _fadeOutStepsPerTick;
			latch(_fadeOutInterval);
		}
	}

	if (_state == HOLD_START)
	{
		if (_settings.colorStartTime > _startHoldElapsed && size > 0)
		{
			_currentColor = _colors[0];
			latch(_tick);
			_startHoldElapsed += _tick;
		}
		else
		{
			_state = CYCLE_END;
		}
	}

	if (_state == CYCLE_END)
	{
		// A repeat of zero or less runs for ever; with 3, _cycle goes from 1 to 3 and a fourth
		// cycle is refused.
		if (_settings.repeat <= 0 || _cycle < _settings.repeat)
		{
			// The next cycle begins on the next tick; this tick's colour stays.
			++_cycle;
			_endHoldElapsed = 0;
			_startHoldElapsed = 0;
			_fadeInIndex = UNSET;
			_fadeOutIndex = UNSET;
			_state = FADE_IN;
		}
		else
		{
			_state = FINISHED;
		}
	}

	if (_state == FINISHED)
	{
		// maintainEndColor keeps this branch running without end, so the decrement stops at
		// INT_MIN to avoid signed overflow.
		const int countdown = _finalCountdown;
		if (_finalCountdown > INT_MIN)
			--_finalCountdown;
		if (countdown <= 0 && !_settings.maintainEndColor)
			return false;
		setLatchTime(100);
	}

	std::fill(ledColors.begin(), ledColors.end(), _currentColor);
	return true;
}

Animation_Fade::Animation_Fade(const Settings& settings)
	: _settings(settings)
{
}

Animation_Breath::Animation_Breath()
	: Animation_Fade({ .colorStart = { 50, 50, 50 }, .colorEnd = { 255, 255, 255 }, .fadeInTime = 3000,
		.colorEndTime = 50, .fadeOutTime = 1000, .colorStartTime = 250, .repeat = 0, .maintainEndColor = true })
{
}

Animation_CinemaBrightenLights::Animation_CinemaBrightenLights()
	: Animation_Fade({ .colorStart = { 136, 97, 7 }, .colorEnd = { 238, 173, 47 }, .fadeInTime = 5000,
		.colorEndTime = 0, .fadeOutTime = 0, .colorStartTime = 0, .repeat = 1, .maintainEndColor = true })
{
}

// With no fade-in the cycle opens at colorEnd, the brighter colour, and fades down towards
// colorStart.
Animation_CinemaDimLights::Animation_CinemaDimLights()
	: Animation_Fade({ .colorStart = { 136, 97, 7 }, .colorEnd = { 238, 173, 47 }, .fadeInTime = 0,
		.colorEndTime = 0, .fadeOutTime = 5000, .colorStartTime = 0, .repeat = 1, .maintainEndColor = true })
{
}

Animation_NotifyBlue::Animation_NotifyBlue()
	: Animation_Fade({ .colorStart = { 0, 0, 50 }, .colorEnd = { 0, 0, 255 }, .fadeInTime = 200,
		.colorEndTime = 40, .fadeOutTime = 100, .colorStartTime = 150, .repeat = 3, .maintainEndColor = false })
{
}

Animation_StrobeRed::Animation_StrobeRed()
	: Animation_Fade({ .colorStart = { 255, 0, 0 }, .colorEnd = { 0, 0, 0 }, .fadeInTime = 125,
		.colorEndTime = 125, .fadeOutTime = 125, .colorStartTime = 125, .repeat = 0, .maintainEndColor = true })
{
}

// With no fade-out, white drops straight to black for 300 ms.
Animation_StrobeWhite::Animation_StrobeWhite()
	: Animation_Fade({ .colorStart = { 0, 0, 0 }, .colorEnd = { 255, 255, 255 }, .fadeInTime = 200,
		.colorEndTime = 0, .fadeOutTime = 0, .colorStartTime = 300, .repeat = 0, .maintainEndColor = true })
{
}
