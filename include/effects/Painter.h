#pragma once

// The RGB canvas an animation draws into. The effect runtime owns one per
// running effect and sends a copy of its picture after each tick. The canvas
// is black when the painter is made and after a resize that changes its size.
//
// Gradient stops are a byte vector of 5-byte records (position 0..255, red,
// green, blue, alpha 0..255) in ascending order of position; a vector whose
// length is below 5 or not a multiple of 5 draws nothing. Colour values are
// truncated, only alphas are rounded, so frames come out the same on every run.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <array>
#include <cstdint>
#include <vector>

class Painter
{
public:
	Painter(int width, int height);

	// The colour of setPixel and the two lines.
	void setColor(ColorRgb color) { _color = color; }

	// Writes the current colour; a point outside the canvas is ignored.
	void setPixel(int x, int y)
	{
		if (x >= 0 && y >= 0 && x < width() && y < height())
			_image(static_cast<unsigned>(x), static_cast<unsigned>(y)) = _color;
	}

	// Lines and rectangles include both ends and use the picture's box fill:
	// each coordinate is taken as an unsigned 16-bit number and clamped to the
	// last column or row, so -1 lands on the last one and nothing is written
	// outside the canvas.
	void drawHorizontalLine(int x1, int x2, int y);
	void drawVerticalLine(int x, int y1, int y2);
	void fillRect(int x1, int y1, int x2, int y2, ColorRgb color);

	// A colour wheel around the canvas centre: a pixel's position along the
	// stops is its direction in degrees (clockwise from straight up) plus
	// angle, scaled to 0..255. With clear the canvas is first set to black.
	void drawConicalGradient(double angle, const std::vector<uint8_t>& stops, bool clear);
	// Rings around (centerX, centerY), which may lie outside the canvas: a
	// pixel's position is its distance scaled so that radius is 255.
	void drawRadialGradient(int centerX, int centerY, double radius, const std::vector<uint8_t>& stops);

	void resize(int width, int height);
	int width() const { return static_cast<int>(_image.width()); }
	int height() const { return static_cast<int>(_image.height()); }

	// The canvas itself; the runtime sends a clone, never this picture.
	const Image<ColorRgb>& image() const { return _image; }

	// A gradient's colour at one position, with its alpha.
	struct Shade
	{
		ColorRgb color;
		uint8_t alpha = 0;
	};
	using ShadeTable = std::array<Shade, 256>;

private:
	void updateDirections();
	// The shades of every position for these stops; the tables of the last
	// two stop vectors are kept, as the swirls draw the same ones every frame.
	const ShadeTable& shadesOf(const std::vector<uint8_t>& stops);

	Image<ColorRgb> _image;
	ColorRgb _color;

	// Each pixel's direction in degrees without the wheel's angle, for the
	// canvas size it was computed for; it does not change between frames.
	std::vector<double> _directions;
	int _directionsWidth = -1;
	int _directionsHeight = -1;

	struct CachedShades
	{
		std::vector<uint8_t> stops;
		ShadeTable shades;
	};
	std::array<CachedShades, 2> _shadeCache;
	size_t _nextShadeCache = 0;
};
