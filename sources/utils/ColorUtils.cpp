/*
 * Converts between 8-bit RGB and HSL or HSV, with hue in whole degrees. The HSL side keeps
 * saturation and luminance as floats and truncates on the way back to bytes, while the HSV side
 * uses bytes throughout and rounds, so the two must not share a byte helper. The functions hold no
 * state and write their results through the reference parameters.
 */
#include <utils/ColorUtils.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

// The precision of every step below is deliberate (float here, double there):
// colours sent to LEDs and returned by the API must not drift by one.

namespace {

// x × 255 rounded half away from zero, clamped to a byte.
uint8_t toByteRounded(double x)
{
	const long value = std::lround(x * 255.0);
	return static_cast<uint8_t>(std::clamp(value, 0L, 255L));
}

// x × 255 truncated toward zero; values outside 0..1 end at 0 or 255 rather
// than wrapping.
uint8_t toByteTruncated(float x)
{
	const float scaled = x * 255.0f;
	// Written as a negated test so that NaN also ends at 0 and never reaches the cast.
	if (!(scaled > 0.0f))
		return 0;
	if (scaled >= 255.0f)
		return 255;
	return static_cast<uint8_t>(scaled);
}

// Wraps t only once in each direction, so t must lie within -1..2. hsl2rgb keeps to that for hues
// up to 360, where t runs from -1/3 to 4/3.
float hueToChannel(float p, float q, float t)
{
	if (t < 0.0f)
		t += 1.0f;
	if (t > 1.0f)
		t -= 1.0f;

	if (6.0f * t < 1.0f)
		return p + (q - p) * 6.0f * t;
	if (2.0f * t < 1.0f)
		return q;
	if (3.0f * t < 2.0f)
		return p + (q - p) * (2.0f / 3.0f - t) * 6.0f;
	return p;
}

} // namespace

namespace ColorUtils {

// Hue 30, saturation 1, luminance 0.5 gives q = 1 and p = 0. Red has t = 0.417 and takes q, green
// has t = 0.083 and gets 0.5, blue wraps from -0.25 to 0.75 and takes p: 255, 127, 0.
void hsl2rgb(uint16_t hue, float saturation, float luminance, uint8_t& red, uint8_t& green, uint8_t& blue)
{
	if (saturation == 0.0f)
	{
		red = green = blue = toByteTruncated(luminance);
		return;
	}

	const float q = (luminance < 0.5f) ? luminance * (1.0f + saturation)
									   : luminance + saturation - luminance * saturation;
	const float p = 2.0f * luminance - q;
	const float h = hue / 360.0f;

	red = toByteTruncated(hueToChannel(p, q, h + 1.0f / 3.0f));
	green = toByteTruncated(hueToChannel(p, q, h));
	blue = toByteTruncated(hueToChannel(p, q, h - 1.0f / 3.0f));
}

void hsv2rgb(uint16_t hue, uint8_t saturation, uint8_t value, uint8_t& red, uint8_t& green, uint8_t& blue)
{
	const float s = static_cast<float>(saturation / 255.0);
	const float v = static_cast<float>(value / 255.0);

	float r, g, b;
	if (s == 0.0f)
	{
		r = g = b = v;
	}
	else
	{
		float h = hue;
		while (h < 0.0f)
			h += 360.0f;
		while (h > 360.0f)
			h -= 360.0f;
		// A hue of exactly 360 passes the loop above. Left alone it would give i = 6 and land in
		// the default sector with f = 0, which is magenta instead of red.
		if (h >= 360.0f)
			h = 0.0f;

		const float hh = static_cast<float>(h / 60.0);
		const int i = static_cast<int>(hh);
		const float f = hh - i;

		const float p = static_cast<float>((1.0 - s) * v);
		const float q = static_cast<float>((1.0 - f * s) * v);
		const float t = static_cast<float>((1.0 - (1.0 - f) * s) * v);

		// Even sectors use the rising t and odd ones the falling q. Hue 90 at full saturation and
		// value gives i = 1, f = 0.5, q = 0.5, hence 128, 255, 0.
		switch (i)
		{
		case 0: r = v; g = t; b = p; break;
		case 1: r = q; g = v; b = p; break;
		case 2: r = p; g = v; b = t; break;
		case 3: r = p; g = q; b = v; break;
		case 4: r = t; g = p; b = v; break;
		default: r = v; g = p; b = q; break;
		}
	}

	red = toByteRounded(r);
	green = toByteRounded(g);
	blue = toByteRounded(b);
}

void rgb2hsl(uint8_t red, uint8_t green, uint8_t blue, uint16_t& hue, float& saturation, float& luminance)
{
	const float r = red / 255.0f;
	const float g = green / 255.0f;
	const float b = blue / 255.0f;

	const float max = std::max({ r, g, b });
	const float min = std::min({ r, g, b });

	luminance = (max + min) * 0.5f;

	const float d = max - min;
	// Equal channels have no hue. Leaving here also keeps the divisions below from a zero divisor,
	// for black and white too.
	if (d == 0.0f)
	{
		saturation = 0.0f;
		hue = 0;
		return;
	}

	saturation = (luminance < 0.5f) ? d / (max + min) : d / (2.0f - min - max);

	if (max == r)
	{
		// Adding 360 before the cast keeps the number positive when blue exceeds green, so
		// truncation always goes downwards: 255, 0, 128 gives 329.9 and becomes 329.
		int h = static_cast<int>((g - b) * 60.0f / d + 360.0f);
		if (h > 359)
			h -= 360;
		hue = static_cast<uint16_t>(h);
	}
	else if (max == g)
	{
		hue = static_cast<uint16_t>(static_cast<int>((b - r) * 60.0f / d + 120.0f));
	}
	else
	{
		hue = static_cast<uint16_t>(static_cast<int>((r - g) * 60.0f / d + 240.0f));
	}
}

void rgb2hsv(uint8_t red, uint8_t green, uint8_t blue, uint16_t& hue, uint8_t& saturation, uint8_t& value)
{
	const float r = static_cast<float>(red / 255.0);
	const float g = static_cast<float>(green / 255.0);
	const float b = static_cast<float>(blue / 255.0);

	const float max = std::max({ r, g, b });
	const float min = std::min({ r, g, b });
	const float d = max - min;

	value = toByteRounded(max);

	if (d < FLT_EPSILON || max <= FLT_EPSILON)
	{
		saturation = 0;
		hue = 0;
		return;
	}

	const float s = d / max;

	double h;
	if (r >= max)
		h = (g - b) / d;
	else if (g >= max)
		h = (b - r) / d + 2.0;
	else
		h = (r - g) / d + 4.0;

	h *= 60.0;
	while (h < 0.0)
		h += 360.0;
	while (h > 360.0)
		h -= 360.0;

	// Rounding can yield 360, as for 255, 0, 1 (359.76); hsv2rgb reads that as 0.
	hue = static_cast<uint16_t>(std::lround(h));
	saturation = toByteRounded(s);
}

} // namespace ColorUtils
