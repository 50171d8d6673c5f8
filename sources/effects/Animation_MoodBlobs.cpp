/*
 * Moves soft coloured blobs along the LED strip while their hues shift slowly. init does nothing
 * here; hasLedData calls setUp when the LED count changes, which resets the motion and builds a
 * table with one colour per LED. Each tick may move the base hue and rebuild the table, shapes it
 * with a sine wave into lit and dark stretches, then advances the wave and, every second tick, the
 * table.
 */
#include <effects/Animation_MoodBlobs.h>

#include <utils/ColorUtils.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double TWO_PI = 2 * M_PI;

} // namespace

bool Animation_MoodBlobs::play(Painter& /*painter*/)
{
	return true;
}

void Animation_MoodBlobs::init(Painter& /*painter*/, int /*basePeriod_ms*/)
{
}

void Animation_MoodBlobs::setUp(int ledCount)
{
	_ledCount = ledCount;

	const double left = _settings.baseColorRangeLeft;
	const double right = _settings.baseColorRangeRight;
	// A range narrower than 10 degrees leaves nothing to drift over.
	const bool narrow = (right > left && right - left < 10) || (left > right && right + 360 - left < 10);
	_drift = _settings.baseColorChange && !narrow;
	_fullColorCircle = std::fmod(right, 360) == std::fmod(left, 360);
	_baseHueChangeStep = 1.0 / 360;
	_rangeLeft = left / 360;
	_rangeRight = right / 360;

	const double rotationTime = std::max(_settings.rotationTime, 0.1);
	// Hues are kept as fractions of a turn: a hueChange of 60 gives a swing of 1/6 either way, and
	// 0.5 already spans the circle.
	_swing = std::min(std::fabs(_settings.hueChange / 360), 0.5);
	_blobCount = std::max(_settings.blobs, 1);
	// A rate of 2 s gives 20 ticks per hue step; the 0.1 here and in the rotation increment must
	// match the 100 ms latch time.
	_ticksPerStep = std::max(_settings.baseColorChangeRate, 0.0) / 0.1;

	ColorUtils::rgb2hsv(_settings.color.red, _settings.color.green, _settings.color.blue, _hue, _saturation, _value);
	_baseHue = _hue / 360.0;
	// Where RAND_MAX exceeds 32767 this can pass one turn; buildColors takes the hue modulo 1.
	if (_settings.colorRandom)
		_baseHue = static_cast<int>(static_cast<double>(static_cast<float>(std::rand())) * 360.0 / 32767.0) / 360.0;

	buildColors();

	_rotationIncrement = _blobCount * M_PI * 0.1 / rotationTime;
	_direction = 1;
	if (_settings.reverse)
	{
		_rotationIncrement = -_rotationIncrement;
		_direction = -1;
	}

	_rotationPosition = 0;
	_doShift = false;
	_baseColorChangeCounter = 0;
	_shiftCount = 0;
	setLatchTime(100);
}

// One sine period runs round the strip, so the hues at its two ends meet without a jump. With base
// hue 0 and swing 1/6 the lowest point is about -60 degrees, which becomes 300.
void Animation_MoodBlobs::buildColors()
{
	_colors.resize(static_cast<size_t>(_ledCount));
	for (int i = 0; i < _ledCount; ++i)
	{
		int hue = static_cast<int>(std::fmod(std::sin(i * TWO_PI / _ledCount) * _swing + _baseHue, 1.0) * 360);
		if (hue < 0)
			hue += 360;
		ColorRgb& color = _colors[static_cast<size_t>(i)];
		ColorUtils::hsv2rgb(static_cast<uint16_t>(hue), _saturation, _value, color.red, color.green, color.blue);
	}
}

// Moves the table towards higher indices for direction 1: A B C D becomes D A B C after one step.
// A negative direction goes the other way.
void Animation_MoodBlobs::rotateColors(int direction, int times)
{
	if (_colors.empty())
		return;
	// Whole turns change nothing.
	const size_t steps = static_cast<size_t>(std::abs(direction) * static_cast<int64_t>(times) % _ledCount);
	if (direction >= 0)
		std::rotate(_colors.rbegin(), _colors.rbegin() + static_cast<std::ptrdiff_t>(steps), _colors.rend());
	else
		std::rotate(_colors.begin(), _colors.begin() + static_cast<std::ptrdiff_t>(steps), _colors.end());
}

bool Animation_MoodBlobs::hasLedData(std::vector<ColorRgb>& ledColors)
{
	const int count = static_cast<int>(ledColors.size());
	if (count != _ledCount && count > 1)
		setUp(count);
	if (count != _ledCount)
		return true;

	if (_drift)
	{
		if (_baseColorChangeCounter >= _ticksPerStep)
		{
			_baseColorChangeCounter = 0;
			if (_fullColorCircle)
			{
				// With a right bound of 360 the hue wraps from one full turn back to 0.
				_baseHue = std::fmod(_baseHue + _baseHueChangeStep, _rangeRight);
			}
			else
			{
				// Turn at the bounds. The raw base hue is compared with them, so a
				// range that wraps through 0 degrees never turns on its left bound.
				if (_baseHueChangeStep < 0 && _baseHue > _rangeLeft && _baseHue + _baseHueChangeStep <= _rangeLeft)
					_baseHueChangeStep = std::fabs(_baseHueChangeStep);
				else if (_baseHueChangeStep > 0 && _baseHue < _rangeRight
					&& _baseHue + _baseHueChangeStep >= _rangeRight)
					_baseHueChangeStep = -std::fabs(_baseHueChangeStep);
				_baseHue = std::fmod(_baseHue + _baseHueChangeStep, 1.0);
			}

			// The new table takes over the shifts made so far.
			buildColors();
			// Without this the colours would jump back to their unshifted places at each hue step.
			rotateColors(_direction, _shiftCount);
		}
		++_baseColorChangeCounter;
	}

	for (int j = 0; j < count; ++j)
	{
		// Five blobs on 100 LEDs take 20 LEDs each: at position 0, LED 5 has angle pi/2 and full
		// colour, LED 15 has 3 pi/2 and is black.
		const double angle = _blobCount * TWO_PI * j / count - _rotationPosition;
		// Where the sine is below 0.003 (the dark half of each blob and a
		// sliver either side) every channel truncates to 0: no sine needed.
		const double turn = angle - TWO_PI * std::floor(angle * (1 / TWO_PI));
		// The limit holds because 255 * 0.003 is 0.77, which truncates to 0.
		if (turn < 0.003 || turn > M_PI - 0.003)
		{
			ledColors[static_cast<size_t>(j)] = ColorRgb::BLACK;
			continue;
		}
		const double shape = std::max(std::sin(angle), 0.0);
		const ColorRgb& color = _colors[static_cast<size_t>(j)];
		ledColors[static_cast<size_t>(j)] = ColorRgb(static_cast<uint8_t>(color.red * shape),
			static_cast<uint8_t>(color.green * shape), static_cast<uint8_t>(color.blue * shape));
	}

	// The modulo keeps the angle small over long runs; in reverse the position runs negative,
	// which the floor above handles.
	_rotationPosition = std::fmod(_rotationIncrement + _rotationPosition, TWO_PI);

	// The colours move on by one LED every second tick.
	if (_doShift)
	{
		rotateColors(_direction, 1);
		_shiftCount = (_shiftCount + 1) % count;
	}
	_doShift = !_doShift;
	return true;
}

Animation_MoodBlobs::Animation_MoodBlobs(const Settings& settings)
	: _settings(settings)
{
}

// Every member turns once a minute with five blobs, forwards.

Animation_BlueMoodBlobs::Animation_BlueMoodBlobs()
	: Animation_MoodBlobs({ .rotationTime = 60, .color = { 0, 0, 255 }, .hueChange = 60 })
{
}

// Starts at blue, hue 240, and drifts between 160 and 320 by one degree every 2 s.
Animation_ColdMoodBlobs::Animation_ColdMoodBlobs()
	: Animation_MoodBlobs({ .rotationTime = 60, .color = { 0, 0, 255 }, .hueChange = 30, .baseColorChange = true,
		.baseColorRangeLeft = 160, .baseColorRangeRight = 320, .baseColorChangeRate = 2 })
{
}

Animation_FullColorMoodBlobs::Animation_FullColorMoodBlobs()
	: Animation_MoodBlobs({ .rotationTime = 60, .color = { 0, 0, 255 }, .colorRandom = true, .hueChange = 30,
		.baseColorChange = true, .baseColorRangeLeft = 0, .baseColorRangeRight = 360, .baseColorChangeRate = 0.2 })
{
}

Animation_GreenMoodBlobs::Animation_GreenMoodBlobs()
	: Animation_MoodBlobs({ .rotationTime = 60, .color = { 0, 255, 0 }, .hueChange = 60 })
{
}

Animation_RedMoodBlobs::Animation_RedMoodBlobs()
	: Animation_MoodBlobs({ .rotationTime = 60, .color = { 255, 0, 0 }, .hueChange = 60 })
{
}

// The span is measured through 0 degrees, 151 + 360 - 333 = 178, so the drift stays on.
Animation_WarmMoodBlobs::Animation_WarmMoodBlobs()
	: Animation_MoodBlobs({ .rotationTime = 60, .color = { 255, 0, 0 }, .hueChange = 30, .baseColorChange = true,
		.baseColorRangeLeft = 333, .baseColorRangeRight = 151, .baseColorChangeRate = 2 })
{
}
