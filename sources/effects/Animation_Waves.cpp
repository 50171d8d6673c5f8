/*
 * Draws a radial gradient whose colours travel along the radius. init fixes the centre, the radius
 * and one start position per colour; play sorts the colours by position, closes the gradient at
 * both ends, draws it and moves each position on by one. _positions and _customColors are matched
 * by index, so the colour list must not shrink between init and play.
 */
#include <effects/Animation_Waves.h>

#include <effects/Painter.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t ENTRY_BYTES = 4;
constexpr int WIDTH = 80;
constexpr int HEIGHT = 45;

struct WaveStop
{
	int position;
	ColorRgb color;
};

uint8_t truncatedByte(double value)
{
	// Written as a negation so that NaN also gives 0; casting NaN or a value out of range to a
	// byte is undefined.
	if (!(value > 0.0))
		return 0;
	return value >= 255.0 ? 255 : static_cast<uint8_t>(value);
}

// x × xWeight + y × yWeight, truncated. Summed in double: with weights that
// add up to 1, two equal channels give that channel exactly.
ColorRgb mix(const ColorRgb& x, double xWeight, const ColorRgb& y, double yWeight)
{
	return { truncatedByte(x.red * xWeight + y.red * yWeight), truncatedByte(x.green * xWeight + y.green * yWeight),
		truncatedByte(x.blue * xWeight + y.blue * yWeight) };
}

} // namespace

Animation_Waves::Animation_Waves()
	: _customColors{ 255, 0, 0, 1, 255, 255, 0, 1, 0, 255, 0, 1, 0, 255, 255, 1, 0, 0, 255, 1, 255, 0, 255, 1 }
{
	setLatchTime(100);
}

void Animation_Waves::init(Painter& painter, int /*basePeriod_ms*/)
{
	painter.resize(WIDTH, HEIGHT);

	// The centre may lie outside the picture: 1.25 and -0.25 give the point 100, -11.
	_pointX = static_cast<int>(std::round(WIDTH * _centerX));
	_pointY = static_cast<int>(std::round(HEIGHT * _centerY));
	const double fx = _centerX >= 0.5 ? _centerX : 1 - _centerX;
	const double fy = _centerY >= 0.5 ? _centerY : 1 - _centerY;

	_period = std::max(_period, 10.0);
	// A period of 60 gives 117 ms; the shortest one, 10, would give just under 20 ms and is raised
	// to that floor.
	setLatchTime(static_cast<int>(std::round(std::max(0.02, _period / 512) * 1000)));

	// For a centre of 1.25 and -0.25 both factors are 1.25, the root rounds to 103 and the radius
	// becomes 133.
	_radius = static_cast<int>(std::round(std::sqrt(WIDTH * WIDTH * fx + HEIGHT * HEIGHT * fy)) * 1.3);

	// Spread evenly over the gradient; without colours there is nothing to spread.
	const size_t count = _customColors.size() / ENTRY_BYTES;
	_positions.clear();
	if (count > 0)
	{
		// Six colours give a step of 42 and positions 0, 42, 84, 126, 168 and 210.
		const int step = 255 / static_cast<int>(count);
		for (size_t i = 0; i < count; ++i)
			_positions.push_back(static_cast<uint8_t>((static_cast<int>(i) * step) % 256));
	}
}

bool Animation_Waves::play(Painter& painter)
{
	if (_positions.empty())
		return false;

	std::vector<WaveStop> stops;
	for (size_t i = 0; i < _positions.size(); ++i)
	{
		const uint8_t* entry = &_customColors[i * ENTRY_BYTES];
		stops.push_back({ _positions[i], ColorRgb(entry[0], entry[1], entry[2]) });
	}
	std::stable_sort(stops.begin(), stops.end(),
		[](const WaveStop& a, const WaveStop& b) { return a.position < b.position; });

	// Close the gradient at 0 and 255 from the colours at its two ends.
	if (stops.size() >= 2 && !(stops.front().position == 0 && stops.back().position == 255))
	{
		// Equal positions would make the span zero, hence the check below. The share a can pass 1:
		// six colours leave a gap of 45 at the wrap, so the front stop reaches 45 with a span of
		// 42, and b turns negative. truncatedByte catches what that does to the channels.
		const int span = stops[1].position - stops[0].position;
		const float a = span != 0 ? static_cast<float>(stops[0].position) / static_cast<float>(span) : 0.0f;
		const double b = 1.0 - static_cast<double>(a);
		const size_t oldLast = stops.size() - 1;

		stops.insert(stops.begin(), WaveStop{ 0, mix(stops.front().color, b, stops.back().color, a) });
		stops.push_back(WaveStop{ 255, mix(stops.front().color, a, stops[oldLast].color, b) });
	}

	std::vector<uint8_t> gradient;
	gradient.reserve(stops.size() * 5);
	for (const WaveStop& stop : stops)
		gradient.insert(gradient.end(),
			{ static_cast<uint8_t>(stop.position), stop.color.red, stop.color.green, stop.color.blue, 255 });
	painter.drawRadialGradient(_pointX, _pointY, std::clamp(_radius, 0, 360), gradient);

	// The bytes wrap from 255 to 0, so a colour that runs off the end starts again at the front;
	// this is why play sorts on every tick.
	for (uint8_t& position : _positions)
		++position;
	return true;
}

Animation_SeaWaves::Animation_SeaWaves()
{
	_period = 60;
	_centerX = 1.25;
	_centerY = -0.25;
	_customColors = { 8, 0, 255, 1, 4, 80, 255, 1, 0, 161, 255, 1, 0, 191, 255, 1, 0, 222, 255, 1, 0, 188, 255, 1,
		0, 153, 255, 1, 19, 76, 255, 1, 38, 0, 255, 1, 19, 100, 255, 1, 0, 199, 255, 1 };
}

Animation_WavesWithColor::Animation_WavesWithColor()
{
	_period = 90;
	_centerX = -0.15;
	_centerY = -0.25;
}
