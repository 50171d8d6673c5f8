/*
 * Turns one or two conical gradients round the picture. init converts the colour lists, four bytes
 * per entry, into gradient stops of five bytes and works out the tick length; play moves both
 * angles on and draws the second gradient after the first. The derived animations only set fields
 * in their constructors, which init then reads, so a later change to a colour list has no effect
 * until init runs again.
 */
#include <effects/Animation_Swirl.h>

#include <effects/Painter.h>

#include <algorithm>
#include <cmath>

namespace {

// 13 opaque stops round the hue circle, back to red.
const std::vector<uint8_t> RAINBOW = {
	0, 255, 0, 0, 255,
	17, 255, 128, 0, 255,
	46, 255, 255, 0, 255,
	74, 128, 255, 0, 255,
	91, 0, 255, 0, 255,
	108, 0, 255, 128, 255,
	127, 0, 255, 255, 255,
	146, 0, 128, 255, 255,
	167, 0, 0, 255, 255,
	189, 128, 0, 255, 255,
	212, 255, 0, 255, 255,
	233, 255, 0, 128, 255,
	255, 255, 0, 0, 255,
};

// Red, green, blue and a flag that counts only where buildStops is asked for transparency.
constexpr size_t ENTRY_BYTES = 4;

} // namespace

Animation_Swirl::Animation_Swirl()
	: _customColors{ 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0 }
	, _customColors2{
		255, 255, 255, 0,
		0, 255, 255, 0,
		255, 255, 255, 1,
		0, 255, 255, 0,
		0, 255, 255, 0,
		0, 255, 255, 0,
		255, 255, 255, 1,
		0, 255, 255, 0,
		0, 255, 255, 0,
		0, 255, 255, 0,
		255, 255, 255, 1,
		0, 255, 255, 0,
	}
{
}

// Needs at least one entry, since the count is a divisor and the first stop is read back at the
// end; init calls it with two or more. Three colours give a step of 85 and stops at 0, 85, 170 and
// the closing 255.
std::vector<uint8_t> Animation_Swirl::buildStops(const std::vector<uint8_t>& colors, bool transparency)
{
	const size_t count = colors.size() / ENTRY_BYTES;
	std::vector<uint8_t> stops;
	const int step = 255 / static_cast<int>(count);
	int position = 0;
	for (size_t i = 0; i < count; ++i)
	{
		const uint8_t* entry = &colors[i * ENTRY_BYTES];
		const uint8_t alpha = (!transparency || entry[3] != 0) ? 255 : 0;
		stops.insert(stops.end(), { static_cast<uint8_t>(position), entry[0], entry[1], entry[2], alpha });
		position = std::min(position + step, 255);
	}
	// Closing the circle with the first colour.
	stops.insert(stops.end(), { 255, stops[1], stops[2], stops[3], stops[4] });
	return stops;
}

void Animation_Swirl::init(Painter& painter, int basePeriod_ms)
{
	painter.resize(80, 45);

	_stops = _customColors.size() / ENTRY_BYTES > 1 ? buildStops(_customColors, false) : RAINBOW;
	_hasSecond = _enableSecond && _customColors2.size() / ENTRY_BYTES > 1;
	if (_hasSecond)
		_stops2 = buildStops(_customColors2, true);

	// One degree per tick, roughly a turn per rotation time.
	const double perDegree = std::max({ 0.001, std::max(basePeriod_ms, 15) / 1000.0,
		std::max(static_cast<double>(static_cast<int>(_rotationTime)), 0.1) / 360 });
	// The longest of the three limits wins: a rotation time of 25 gives 25 / 360 s, so 69 ms,
	// while very short times end at the 15 ms floor.
	setLatchTime(static_cast<int>(std::round(1000 * perDegree)));

	_angle = 0;
	_angle2 = 0;
	_direction = _reverse ? -1 : 1;
	_direction2 = _reverse2 ? -1 : 1;
}

bool Animation_Swirl::play(Painter& painter)
{
	// 0 and 360 both occur, so a turn takes 361 ticks.
	auto turn = [](int& angle, int direction) {
		angle += direction;
		if (angle > 360)
			angle = 0;
		else if (angle < 0)
			angle = 360;
	};
	turn(_angle, _direction);
	turn(_angle2, _direction2);

	painter.drawConicalGradient(_angle, _stops, true);
	if (_hasSecond)
		painter.drawConicalGradient(_angle2, _stops2, false);
	return true;
}

Animation_RainbowSwirl::Animation_RainbowSwirl()
{
	_rotationTime = 20;
	_reverse = false;
	// With no entries left, init falls back to RAINBOW.
	_customColors.clear();
	_customColors2.clear();
}

Animation_SwirlFast::Animation_SwirlFast()
{
	_rotationTime = 7;
	_reverse = false;
	_customColors.clear();
	_customColors2.clear();
}

Animation_AtomicSwirl::Animation_AtomicSwirl()
{
	_rotationTime = 25;
	_reverse = false;
	// Black, yellow, black, three times over.
	_customColors = {
		0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 0, 0,
		0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 0, 0,
		0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 0, 0,
	};
	_customColors2.clear();
}

Animation_DoubleSwirl::Animation_DoubleSwirl()
{
	_rotationTime = 25;
	_reverse = false;
	_customColors = { 255, 0, 0, 0, 20, 0, 255, 0 };
	_enableSecond = true;
	_reverse2 = true;
	// Only the two black entries flagged 1 become opaque, at positions 93 and 217 with a step of
	// 31; the red ones get alpha 0.
	_customColors2 = {
		255, 0, 0, 0,
		255, 0, 0, 0,
		255, 0, 0, 0,
		0, 0, 0, 1,
		0, 0, 0, 0,
		255, 0, 0, 0,
		255, 0, 0, 0,
		0, 0, 0, 1,
	};
}
