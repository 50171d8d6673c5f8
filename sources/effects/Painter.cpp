#include <effects/Painter.h>

#include <effects/ColorChannels.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

using Shade = Painter::Shade;
using ShadeTable = Painter::ShadeTable;

constexpr size_t STOP_BYTES = 5;

bool validStops(const std::vector<uint8_t>& stops)
{
	return stops.size() >= STOP_BYTES && stops.size() % STOP_BYTES == 0;
}

// Truncation towards zero, limited to a byte. Values outside 0..255 (and a
// value that is not a number) end at a limit instead of overflowing the cast.
template <typename Real>
uint8_t truncatedByte(Real value)
{
	if (!(value > Real(0)))
		return 0;
	if (value >= Real(255))
		return 255;
	return static_cast<uint8_t>(value);
}

uint8_t clampedByte(int value)
{
	return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// The colour and alpha at position m between two stops (previous.position
// <= m <= next.position).
Shade between(const uint8_t* previous, const uint8_t* next, int m)
{
	// Two stops at one position: the earlier one's colour (no 0 / 0).
	const int span = next[0] - previous[0];
	const float t = span > 0 ? static_cast<float>(m - previous[0]) / static_cast<float>(span) : 0.0f;
	const float u = static_cast<float>(1.0 - t);
	const int previousAlpha = previous[4];
	const int nextAlpha = next[4];

	Shade shade;
	ColorChannels channels = { 0, 0, 0 };
	if (previousAlpha != 0 && nextAlpha != 0)
	{
		// The weighted mean in double with the exact 1 - t: two stops of one
		// colour give exactly that colour (with u rounded to float the mean
		// came out a hair below it and truncated to one less).
		const double exactU = 1.0 - static_cast<double>(t);
		for (int c = 0; c < 3; ++c)
			channels[c] = truncatedByte(previous[1 + c] * exactU + next[1 + c] * static_cast<double>(t));
		shade.alpha = previousAlpha == nextAlpha
			? static_cast<uint8_t>(nextAlpha)
			: clampedByte(static_cast<int>(std::roundf(nextAlpha * t + previousAlpha * u)));
	}
	else if (nextAlpha != 0)
	{
		for (int c = 0; c < 3; ++c)
			channels[c] = truncatedByte(next[1 + c] * t * nextAlpha / 255.0);
		shade.alpha = clampedByte(static_cast<int>(std::roundf(nextAlpha * t)));
	}
	else if (previousAlpha != 0)
	{
		for (int c = 0; c < 3; ++c)
			channels[c] = truncatedByte(previous[1 + c] * u * previousAlpha / 255.0);
		shade.alpha = clampedByte(static_cast<int>(std::roundf(u * previousAlpha)));
	}
	shade.color = colorOf(channels);
	return shade;
}

// The lookup of every position 0..255, so that each pixel costs one index:
// the first pair of neighbouring stops around the position gives its shade;
// a position outside every pair is black with the last stop's alpha.
void fillTable(const std::vector<uint8_t>& stops, ShadeTable& table)
{
	const size_t count = stops.size() / STOP_BYTES;
	auto position = [&stops](size_t k) { return int(stops[k * STOP_BYTES]); };
	const Shade outside{ ColorRgb::BLACK, stops[(count - 1) * STOP_BYTES + 4] };

	bool ascending = true;
	for (size_t k = 1; k < count; ++k)
		ascending = ascending && position(k - 1) <= position(k);

	auto around = [&position](size_t k, int m) { return position(k - 1) <= m && m <= position(k); };
	size_t k = 1;
	for (int m = 0; m < 256; ++m)
	{
		if (ascending)
		{
			// The first pair around m is the first whose upper stop is not
			// below m; it never lies before the one of m - 1.
			while (k < count && position(k) < m)
				++k;
		}
		else
		{
			for (k = 1; k < count && !around(k, m); ++k)
			{
			}
		}
		table[m] = k < count && around(k, m) ? between(&stops[(k - 1) * STOP_BYTES], &stops[k * STOP_BYTES], m)
											  : outside;
	}
}

void paint(ColorRgb& pixel, const Shade& shade)
{
	if (shade.alpha == 255)
	{
		pixel = shade.color;
		return;
	}
	// Blended in double, so that a colour blended over itself stays as it is.
	const double w = static_cast<float>(shade.alpha / 255.0);
	pixel.red = truncatedByte(pixel.red * (1 - w) + shade.color.red * w);
	pixel.green = truncatedByte(pixel.green * (1 - w) + shade.color.green * w);
	pixel.blue = truncatedByte(pixel.blue * (1 - w) + shade.color.blue * w);
}

// round(value) limited to a gradient position 0..255.
int gradientPosition(double value)
{
	const double rounded = std::round(value);
	if (!(rounded > 0.0))
		return 0;
	return rounded >= 255.0 ? 255 : static_cast<int>(rounded);
}

// The conical position round((double)(l × 255) / 360) of a direction l in
// 0 .. 360 degrees, bit for bit, without a division or a library call. The
// scaled direction v = l × 255 is a float, so v / 360 lies either exactly on
// a half or much further from one than the rounding of the quotient reaches:
// the rounded quotient rounds to the m with 360 m - 180 <= v < 360 m + 180.
// Those bounds are whole numbers a float holds exactly, so two comparisons
// settle m from an estimate that is at most one off. (Checked against the
// plain formula for every float from 0 to 360.)
int conicalPosition(float l)
{
	const float v = l * 255.0f;
	if (!(v >= 0.0f && v <= 91800.0f))
		return gradientPosition(static_cast<double>(v) / 360.0);
	int m = static_cast<int>(v * (1.0f / 360.0f) + 0.5f);
	const float lower = static_cast<float>(360 * m - 180);
	m -= v < lower;
	m += v >= lower + 360.0f;
	return std::min(m, 255);
}

} // namespace

Painter::Painter(int width, int height)
	: _image(width, height)
{
	_image.clear();
}

void Painter::drawHorizontalLine(int x1, int x2, int y)
{
	_image.fillBox(x1, y, x2, y, _color.red, _color.green, _color.blue);
}

void Painter::drawVerticalLine(int x, int y1, int y2)
{
	_image.fillBox(x, y1, x, y2, _color.red, _color.green, _color.blue);
}

void Painter::fillRect(int x1, int y1, int x2, int y2, ColorRgb color)
{
	_image.fillBox(x1, y1, x2, y2, color.red, color.green, color.blue);
}

void Painter::resize(int width, int height)
{
	if (width == this->width() && height == this->height())
		return;
	_image.resize(width, height);
	_image.clear();
}

const Painter::ShadeTable& Painter::shadesOf(const std::vector<uint8_t>& stops)
{
	for (const CachedShades& cached : _shadeCache)
		if (cached.stops == stops)
			return cached.shades;

	CachedShades& slot = _shadeCache[_nextShadeCache];
	_nextShadeCache = (_nextShadeCache + 1) % _shadeCache.size();
	slot.stops = stops;
	fillTable(stops, slot.shades);
	return slot.shades;
}

void Painter::updateDirections()
{
	const int w = width();
	const int h = height();
	if (w == _directionsWidth && h == _directionsHeight)
		return;

	// Clockwise from straight up in degrees: 12 o'clock is 0, 3 o'clock 90.
	// The centre has no direction; its 0 leaves it the wheel's angle alone.
	const float pi = static_cast<float>(4 * std::atan(1.0));
	_directions.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
	for (int i = 0; i < h; ++i)
	{
		const float y = static_cast<float>(h / 2 - i);
		for (int j = 0; j < w; ++j)
		{
			const float x = static_cast<float>(j - w / 2);
			_directions[static_cast<size_t>(i) * w + j] = x * x + y * y > 0
				? (M_PI / 2 - static_cast<double>(std::atan2(y, x))) * 360 / static_cast<double>(2 * pi)
				: 0.0;
		}
	}
	_directionsWidth = w;
	_directionsHeight = h;
}

void Painter::drawConicalGradient(double angle, const std::vector<uint8_t>& stops, bool clear)
{
	if (clear)
		_image.clear();
	if (!validStops(stops))
		return;

	// Angles are whole turns apart from 0 .. 360 only by mistake; a huge or
	// undefined one must not keep the turn-by-turn wrapping below busy.
	if (!std::isfinite(angle))
		angle = 0;
	else if (std::fabs(angle) > 3600)
		angle = std::fmod(angle, 360);

	const ShadeTable& table = shadesOf(stops);
	updateDirections();

	const float offset = static_cast<float>(angle);
	const double offsetD = static_cast<double>(offset);
	const size_t count = _directions.size();
	const double* direction = _directions.data();
	ColorRgb* pixel = reinterpret_cast<ColorRgb*>(_image.rawData());
	for (size_t p = 0; p < count; ++p)
	{
		float l = static_cast<float>(direction[p] + offsetD);
		while (l > 360)
			l = static_cast<float>(l - 360.0);
		while (l < 0)
			l = static_cast<float>(l + 360.0);
		paint(pixel[p], table[conicalPosition(l)]);
	}
}

void Painter::drawRadialGradient(int centerX, int centerY, double radius, const std::vector<uint8_t>& stops)
{
	if (!validStops(stops))
		return;

	const ShadeTable& table = shadesOf(stops);

	const int w = width();
	const int h = height();
	ColorRgb* pixel = reinterpret_cast<ColorRgb*>(_image.rawData());
	for (int i = 0; i < h; ++i)
	{
		const float dy = static_cast<float>(centerY - i);
		for (int j = 0; j < w; ++j, ++pixel)
		{
			const float dx = static_cast<float>(centerX - j);
			const float distance2 = dx * dx + dy * dy;
			const int m = distance2 > 0 ? gradientPosition(static_cast<double>(std::sqrt(distance2)) * 255.0 / radius) : 0;
			paint(*pixel, table[m]);
		}
	}
}
