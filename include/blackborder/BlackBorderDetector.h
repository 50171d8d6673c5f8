#pragma once

// Finds the black bars around a picture (letterbox at top and bottom,
// pillarbox at left and right) by testing a few lines of pixels against a
// black threshold. Four scan methods trade robustness against on-screen
// overlays for speed; each reads only a handful of pixels per row or column.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <cstdint>

namespace orvexium {

struct BlackBorder
{
	bool unknown = true;
	int horizontalSize = -1; // rows of black at the top, and as many at the bottom
	int verticalSize = -1;   // columns of black at the left, and as many at the right

	// Two unknown borders are equal whatever their sizes.
	bool operator==(const BlackBorder& other) const
	{
		if (unknown || other.unknown)
			return unknown == other.unknown;
		return horizontalSize == other.horizontalSize && verticalSize == other.verticalSize;
	}
	bool operator!=(const BlackBorder& other) const { return !(*this == other); }
};

class BlackBorderDetector
{
public:
	// threshold: the black level as a fraction (0.05 for 5 percent).
	explicit BlackBorderDetector(double threshold);

	// ceil(threshold * 255) limited to 0..255.
	static uint8_t calculateThreshold(double threshold);

	uint8_t threshold() const { return _blackThreshold; }

	bool isBlack(const ColorRgb& color) const
	{
		return color.red < _blackThreshold && color.green < _blackThreshold && color.blue < _blackThreshold;
	}

	// "default": three lines across the picture for rows and for columns.
	BlackBorder process(const Image<ColorRgb>& image) const;
	// "classic": walks the diagonal from the top-left corner.
	BlackBorder process_classic(const Image<ColorRgb>& image) const;
	// "osd": columns as "default", rows tested in the four corners only.
	BlackBorder process_osd(const Image<ColorRgb>& image) const;
	// "letterbox": rows only, the vertical size is always 0.
	BlackBorder process_letterbox(const Image<ColorRgb>& image) const;

private:
	uint8_t _blackThreshold;
};

} // namespace orvexium
