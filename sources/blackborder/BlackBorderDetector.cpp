/*
 * Measures the black bars around a picture by testing a few sample lines instead of all pixels.
 * The four process variants walk inwards from the edges or a corner, at most a third of the
 * picture deep, until a sample is not black, and return the sizes found. If no content turns up
 * within that depth, as in a dark picture, the border is unknown. A result does not depend on
 * earlier frames.
 */
#include <blackborder/BlackBorderDetector.h>

#include <algorithm>
#include <cmath>

namespace orvexium {

namespace {

// Read-only pixel access by column and row, for pictures of at least 1 x 1.
class PixelView
{
public:
	explicit PixelView(const Image<ColorRgb>& image)
		: _data(image.rawData())
		, _width(static_cast<int>(image.width()))
		, _height(static_cast<int>(image.height()))
	{
	}

	int width() const { return _width; }
	int height() const { return _height; }
	bool empty() const { return _data == nullptr || _width <= 0 || _height <= 0; }

	const ColorRgb& at(int x, int y) const
	{
		// No bounds check: the caller keeps x and y inside. With three bytes per pixel, (2, 1) in
		// a picture 1920 wide starts at byte 5766; size_t keeps the product from overflowing int.
		return *reinterpret_cast<const ColorRgb*>(_data + (static_cast<size_t>(y) * _width + x) * 3);
	}

private:
	const uint8_t* _data;
	int _width;
	int _height;
};

// horizontal is the height of the bars above and below, vertical the width of those at the sides.
BlackBorder knownBorder(int horizontal, int vertical)
{
	return BlackBorder{ false, horizontal, vertical };
}

BlackBorder unknownBorder()
{
	return BlackBorder{};
}

} // namespace

BlackBorderDetector::BlackBorderDetector(double threshold)
	: _blackThreshold(calculateThreshold(threshold))
{
}

uint8_t BlackBorderDetector::calculateThreshold(double threshold)
{
	if (!std::isfinite(threshold))
		return 0;

	// Rounded up, so 0.05 gives 12.75 and then 13. The clamp comes before the cast, which is
	// undefined for values outside the byte range.
	const double level = std::ceil(threshold * 255.0);
	return static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
}

BlackBorder BlackBorderDetector::process(const Image<ColorRgb>& image) const
{
	const PixelView px(image);
	if (px.empty())
		return unknownBorder();

	const int width = px.width();
	const int height = px.height();
	const int width33 = width / 3;
	const int height33 = height / 3;
	const int width66 = 2 * width33;
	const int height66 = 2 * height33;
	const int xCenter = width / 2;
	const int yCenter = height / 2;

	// One index serves both sides, so the narrower bar decides. In a 1920 x 1080 picture with side
	// bars of 240 columns, rows 540, 360 and 720 are black up to x = 239 and the result is 240.
	int firstNonBlackX = -1;
	for (int x = 0; x < width33; ++x)
	{
		if (!isBlack(px.at(width - 1 - x, yCenter)) || !isBlack(px.at(x, height33)) || !isBlack(px.at(x, height66)))
		{
			firstNonBlackX = x;
			break;
		}
	}

	int firstNonBlackY = -1;
	for (int y = 0; y < height33; ++y)
	{
		if (!isBlack(px.at(xCenter, height - 1 - y)) || !isBlack(px.at(width33, y)) || !isBlack(px.at(width66, y)))
		{
			firstNonBlackY = y;
			break;
		}
	}

	if (firstNonBlackX < 0 || firstNonBlackY < 0)
		return unknownBorder();
	return knownBorder(firstNonBlackY, firstNonBlackX);
}

BlackBorder BlackBorderDetector::process_classic(const Image<ColorRgb>& image) const
{
	const PixelView px(image);
	if (px.empty())
		return unknownBorder();

	const int width33 = px.width() / 3;
	const int height33 = px.height() / 3;
	const int maxSize = std::max(width33, height33);

	int x = 0;
	int y = 0;
	int i = 0;
	// Down the diagonal from the top left; once the shorter third is used up, that coordinate
	// stays at its limit.
	for (; i < maxSize; ++i)
	{
		x = std::min(i, width33);
		y = std::min(i, height33);
		if (!isBlack(px.at(x, y)))
			break;
	}

	if (i >= maxSize)
		return unknownBorder();

	// Back along the row and the column to where the content starts.
	while (x > 0 && !isBlack(px.at(x - 1, y)))
		--x;
	// With a bar of 140 rows on top the diagonal stops at (140, 140); x has run back to 0 and y
	// stays, since row 139 is black.
	while (y > 0 && !isBlack(px.at(x, y - 1)))
		--y;

	return knownBorder(y, x);
}

BlackBorder BlackBorderDetector::process_osd(const Image<ColorRgb>& image) const
{
	const PixelView px(image);
	if (px.empty())
		return unknownBorder();

	const int width = px.width();
	const int height = px.height();
	const int width33 = width / 3;
	const int height33 = height / 3;
	const int height66 = 2 * height33;
	const int yCenter = height / 2;

	// Declared outside the loop because the row scan uses it; if no content column is found it is
	// width33, still inside the picture.
	int x = 0;
	int firstNonBlackX = -1;
	for (; x < width33; ++x)
	{
		if (!isBlack(px.at(width - 1 - x, yCenter)) || !isBlack(px.at(x, height33)) || !isBlack(px.at(x, height66)))
		{
			firstNonBlackX = x;
			break;
		}
	}

	// The rows are tested at the column where the first scan stopped, in all
	// four corners, so that a subtitle or overlay in the middle is ignored.
	int firstNonBlackY = -1;
	for (int y = 0; y < height33; ++y)
	{
		if (!isBlack(px.at(x, y)) || !isBlack(px.at(x, height - 1 - y)) || !isBlack(px.at(width - 1 - x, y))
			|| !isBlack(px.at(width - 1 - x, height - 1 - y)))
		{
			firstNonBlackY = y;
			break;
		}
	}

	if (firstNonBlackX < 0 || firstNonBlackY < 0)
		return unknownBorder();
	return knownBorder(firstNonBlackY, firstNonBlackX);
}

BlackBorder BlackBorderDetector::process_letterbox(const Image<ColorRgb>& image) const
{
	const PixelView px(image);
	if (px.empty())
		return unknownBorder();

	const int width = px.width();
	const int height = px.height();
	const int height33 = height / 3;
	const int xCenter = width / 2;
	const int width25 = width / 4;
	const int width75 = 3 * width25;

	int firstNonBlackY = -1;
	for (int y = 0; y < height33; ++y)
	{
		// The middle of the bottom edge is not sampled, so text placed there inside the bar does
		// not shorten the result.
		if (!isBlack(px.at(xCenter, y)) || !isBlack(px.at(width25, y)) || !isBlack(px.at(width75, y))
			|| !isBlack(px.at(width25, height - 1 - y)) || !isBlack(px.at(width75, height - 1 - y)))
		{
			firstNonBlackY = y;
			break;
		}
	}

	if (firstNonBlackY < 0)
		return unknownBorder();
	return knownBorder(firstNonBlackY, 0);
}

} // namespace orvexium
