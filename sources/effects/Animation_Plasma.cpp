/*
 * Draws a plasma by colour cycling: init sizes the picture and computes a palette of hues and a
 * fixed field of offsets, and play moves the whole field one hue further on each tick.
 */
#include <effects/Animation_Plasma.h>

#include <effects/Painter.h>
#include <utils/ColorUtils.h>

#include <cmath>

Animation_Plasma::Animation_Plasma() = default;

void Animation_Plasma::init(Painter& painter, int /*basePeriod_ms*/)
{
	painter.resize(WIDTH, HEIGHT);
	setLatchTime(static_cast<int>(std::round(100.0)));

	for (int i = 0; i < HUES; ++i)
	{
		ColorRgb& color = _palette[static_cast<size_t>(i)];
		ColorUtils::hsv2rgb(static_cast<uint16_t>(i), 255, 255, color.red, color.green, color.blue);
	}

	for (int y = 0; y < HEIGHT; ++y)
	{
		for (int x = 0; x < WIDTH; ++x)
		{
			// The four constants add up to 512 and the sines to at most 392, so value stays
			// between 120 and 904. After the division by 4 an entry lies in 30 to 226; never
			// negative, as the modulo in play needs.
			const double value = std::sin(x * 0.0625) * 128 + 128 + 128 + std::sin(y * 0.125) * 128 + 128
				+ std::sin(x + y) * 128 * 0.0625 + 128
				+ std::sin(std::sqrt(std::pow(x, 2) + std::pow(y, 2)) * 0.125) * 128;
			_plasma[static_cast<size_t>(y)][static_cast<size_t>(x)] = static_cast<int>(value) / 4;
		}
	}
	_tick = 0;
}

bool Animation_Plasma::play(Painter& painter)
{
	const int64_t offset = _tick++;
	for (int y = 0; y < HEIGHT; ++y)
	{
		for (int x = 0; x < WIDTH; ++x)
		{
			const int64_t hue = (offset + _plasma[static_cast<size_t>(y)][static_cast<size_t>(x)]) % HUES;
			painter.setColor(_palette[static_cast<size_t>(hue)]);
			painter.setPixel(x, y);
		}
	}
	return true;
}
