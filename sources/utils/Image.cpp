/*
 * Keeps a picture's pixels in a buffer borrowed from the shared FrameBufferPool and draws boxes,
 * soft-edged bars and other pictures into it. Image is the outer handle: it turns signed sizes
 * into unsigned ones, passes calls on to a shared ImageData and draws nothing when it holds none.
 * ImageData holds the buffer, and its raw pointer _data has to be renewed whenever the buffer is.
 * Rows follow each other without padding, so every offset depends on the current width.
 */
#include <utils/Image.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

// ---------------------------------------------------------------- ImageData

template <typename Pixel_T>
ImageData<Pixel_T>::ImageData(uint32_t width, uint32_t height)
	: _width(width)
	, _height(height)
	, _buffer(FrameBufferPool::instance().request(bufferBytes(width, height)))
	, _data(_buffer->data())
{
}

template <typename Pixel_T>
ImageData<Pixel_T>::~ImageData()
{
	FrameBufferPool::instance().release(_buffer);
	_data = nullptr;
	// A buffer the pool did not take is freed with _buffer.
}

// Expects the old buffer to have been offered to the pool already, as resize does, and leaves
// _width and _height for the caller to set.
template <typename Pixel_T>
void ImageData<Pixel_T>::allocate(uint32_t width, uint32_t height)
{
	// Whatever release left in _buffer is let go before the new request, so this object need not
	// hold old and new memory at once.
	_buffer.reset();
	_buffer = FrameBufferPool::instance().request(bufferBytes(width, height));
	_data = _buffer->data();
}

// Takes a new buffer only when the pixel count grows, and the old pixels are then not carried
// over. Otherwise just the dimensions change: from 100x50 to 50x100 the same bytes stay, read with
// another row length.
template <typename Pixel_T>
void ImageData<Pixel_T>::resize(uint32_t width, uint32_t height)
{
	if (width == _width && height == _height)
		return;

	// The products need 64 bits: 70000 x 70000 would overflow 32.
	if (static_cast<uint64_t>(_width) * _height < static_cast<uint64_t>(width) * height)
	{
		FrameBufferPool::instance().release(_buffer);
		// Should the request throw, the null pointer makes the drawing methods return at once.
		_data = nullptr;
		allocate(width, height);
	}

	_width = width;
	_height = height;
}

namespace {

struct Box
{
	// All four ends are inclusive: a single pixel has left == right and top == bottom.
	uint16_t left, right, top, bottom;
};

// Each coordinate as an unsigned 16-bit number, the corners in any order,
// each end clamped to the last column or row (also taken as 16 bits).
Box clampBox(uint32_t width, uint32_t height, int x1, int y1, int x2, int y2)
{
	// A negative coordinate wraps to the far edge instead of stopping at 0. With width 100, x1 =
	// -1 and x2 = 10, x1 becomes 65535, so left is 10 and right is 99.
	const uint16_t ux1 = static_cast<uint16_t>(x1);
	const uint16_t ux2 = static_cast<uint16_t>(x2);
	const uint16_t uy1 = static_cast<uint16_t>(y1);
	const uint16_t uy2 = static_cast<uint16_t>(y2);
	const uint16_t lastColumn = static_cast<uint16_t>(width - 1);
	const uint16_t lastRow = static_cast<uint16_t>(height - 1);

	return Box{ std::min(lastColumn, std::min(ux1, ux2)), std::min(lastColumn, std::max(ux1, ux2)),
		std::min(lastRow, std::min(uy1, uy2)), std::min(lastRow, std::max(uy1, uy2)) };
}

// Capped because the sum would wrap in 8 bits: 252 + 42 would come out as 38.
uint8_t stepUp(int value, int step)
{
	return static_cast<uint8_t>(std::min(value + step, 255));
}

uint8_t stepDown(int value, int step)
{
	return static_cast<uint8_t>(std::max(value - step, 0));
}

} // namespace

// Paints the top row pixel by pixel, then copies that row to the ones below it.
template <typename Pixel_T>
void ImageData<Pixel_T>::fillBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b)
{
	// An empty picture has no last column to clamp to.
	if (_width == 0 || _height == 0 || _data == nullptr)
		return;

	const Box box = clampBox(_width, _height, x1, y1, x2, y2);
	const size_t rowBytes = static_cast<size_t>(_width) * sizeof(Pixel_T);
	const size_t segmentBytes = static_cast<size_t>(box.right - box.left + 1) * sizeof(Pixel_T);

	uint8_t* first = _data + box.top * rowBytes + box.left * sizeof(Pixel_T);
	for (uint8_t* p = first; p < first + segmentBytes; p += sizeof(Pixel_T))
	{
		// Relies on the three channels being the first three bytes of Pixel_T, in this order.
		p[0] = r;
		p[1] = g;
		p[2] = b;
	}

	// y is wider than the 16-bit bottom, so it can pass 65535 and end the loop.
	for (uint32_t y = box.top + 1u; y <= box.bottom; ++y)
		std::memcpy(first + (y - box.top) * rowBytes, first, segmentBytes);
}

// Draws a box whose left and right edges are ramps, reaching up to four columns left of the
// clamped box and three columns right of it.
template <typename Pixel_T>
void ImageData<Pixel_T>::gradientHBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b)
{
	if (_width == 0 || _height == 0 || _data == nullptr)
		return;

	const Box box = clampBox(_width, _height, x1, y1, x2, y2);
	// Five columns are the least that work: two for each ramp and one for the middle. With fewer,
	// left + 2 would pass right - 2, and fillBox would swap them and paint over the ramps.
	if (box.right - box.left < 4)
	{
		fillBox(box.left, box.top, box.right, box.bottom, r, g, b);
		return;
	}

	// For r = 255 the step is 42, so the left ramp runs 42, 84, 126, 168, 210, 252.
	const int sr = r / 6, sg = g / 6, sb = b / 6;
	uint8_t cr = static_cast<uint8_t>(sr), cg = static_cast<uint8_t>(sg), cb = static_cast<uint8_t>(sb);

	// Left edge: 1/6 .. 6/6 of the colour over six columns; the colour then
	// carries on at 7 steps (capped) into the right edge.
	for (int j = box.left - 4; j <= box.left + 1; ++j)
	{
		// Skipped here because fillBox would wrap a negative column to the last one.
		if (j >= 0)
			fillBox(j, y1, j, y2, cr, cg, cb);
		cr = stepUp(cr, sr);
		cg = stepUp(cg, sg);
		cb = stepUp(cb, sb);
	}

	fillBox(box.left + 2, box.top, box.right - 2, box.bottom, r, g, b);

	// Five columns down from the seventh step: 255, 213, 171, 129, 87 for r = 255. For r = 100 the
	// step is 16 and the ramp starts at 112, brighter than the middle.
	for (int i = box.right - 1; i <= box.right + 3; ++i)
	{
		// Past the right edge fillBox would clamp and repaint the last column with ever darker
		// colours.
		if (i < static_cast<int>(_width))
			fillBox(i, y1, i, y2, cr, cg, cb);
		cr = stepDown(cr, sr);
		cg = stepDown(cg, sg);
		cb = stepDown(cb, sb);
	}
}

// The same ramps as gradientHBox, turned to rows: up to four above the box and three below it. x1
// and x2 go on unclamped, since fillBox clamps them the same way.
template <typename Pixel_T>
void ImageData<Pixel_T>::gradientVBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b)
{
	if (_width == 0 || _height == 0 || _data == nullptr)
		return;

	const Box box = clampBox(_width, _height, x1, y1, x2, y2);
	if (box.bottom - box.top < 4)
	{
		fillBox(box.left, box.top, box.right, box.bottom, r, g, b);
		return;
	}

	const int sr = r / 6, sg = g / 6, sb = b / 6;
	uint8_t cr = static_cast<uint8_t>(sr), cg = static_cast<uint8_t>(sg), cb = static_cast<uint8_t>(sb);

	for (int j = box.top - 4; j <= box.top + 1; ++j)
	{
		if (j >= 0)
			fillBox(x1, j, x2, j, cr, cg, cb);
		cr = stepUp(cr, sr);
		cg = stepUp(cg, sg);
		cb = stepUp(cb, sb);
	}

	fillBox(box.left, box.top + 2, box.right, box.bottom - 2, r, g, b);

	for (int i = box.bottom - 1; i <= box.bottom + 3; ++i)
	{
		if (i < static_cast<int>(_height))
			fillBox(x1, i, x2, i, cr, cg, cb);
		cr = stepDown(cr, sr);
		cg = stepDown(cg, sg);
		cb = stepDown(cb, sb);
	}
}

// Tells the pool the size of the buffer really held, which after a shrinking resize can exceed
// what the picture needs.
template <typename Pixel_T>
bool ImageData<Pixel_T>::setBufferCacheSize() const
{
	if (!_buffer)
		return false;
	return FrameBufferPool::instance().setFrameSize(_buffer->size());
}

template <typename Pixel_T>
std::string ImageData<Pixel_T>::cleanupBufferCache()
{
	return FrameBufferPool::instance().cleanup();
}

// The member definitions are in this source file, so another pixel type needs its own
// instantiation here, and one for Image below.
template class ImageData<ColorRgb>;

// -------------------------------------------------------------------- Image

namespace {

uint32_t nonNegative(int value)
{
	return value > 0 ? static_cast<uint32_t>(value) : 0u;
}

} // namespace

template <typename Pixel_T>
Image<Pixel_T>::Image()
	: Image(1, 1)
{
}

// A negative size counts as 0, which gives an empty picture that the drawing methods leave alone.
template <typename Pixel_T>
Image<Pixel_T>::Image(int width, int height)
	: _d(std::make_shared<ImageData<Pixel_T>>(nonNegative(width), nonNegative(height)))
{
}

template <typename Pixel_T>
Image<Pixel_T>::Image(std::shared_ptr<ImageData<Pixel_T>> data, int originFormat)
	: _d(std::move(data))
	, _originFormat(originFormat)
{
}

template <typename Pixel_T>
void Image<Pixel_T>::resize(int width, int height)
{
	if (_d)
		_d->resize(nonNegative(width), nonNegative(height));
}

template <typename Pixel_T>
void Image<Pixel_T>::clear()
{
	if (_d && _d->rawData() != nullptr)
		std::memset(_d->rawData(), 0, static_cast<size_t>(size()));
}

template <typename Pixel_T>
void Image<Pixel_T>::fillBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b)
{
	if (_d)
		_d->fillBox(x1, y1, x2, y2, r, g, b);
}

template <typename Pixel_T>
void Image<Pixel_T>::gradientHBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b)
{
	if (_d)
		_d->gradientHBox(x1, y1, x2, y2, r, g, b);
}

template <typename Pixel_T>
void Image<Pixel_T>::gradientVBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b)
{
	if (_d)
		_d->gradientVBox(x1, y1, x2, y2, r, g, b);
}

// Adds up the three channel differences and compares the sum, not each channel: (10, 20, 30)
// against (12, 20, 25) is 7 apart. x and y must lie inside the picture.
template <typename Pixel_T>
bool Image<Pixel_T>::checkSignal(int x, int y, uint8_t r, uint8_t g, uint8_t b, int tolerance) const
{
	if (!_d || _d->rawData() == nullptr)
		return false;
	const uint8_t* pixel = _d->rawData() + (static_cast<size_t>(x) + static_cast<size_t>(y) * _d->width()) * sizeof(Pixel_T);
	const int distance = std::abs(pixel[0] - r) + std::abs(pixel[1] - g) + std::abs(pixel[2] - b);
	return distance <= tolerance;
}

// Copies the source in with its left edge at column x. Target rows below the shorter of the two
// heights stay as they were.
template <typename Pixel_T>
void Image<Pixel_T>::insertHorizontal(int x, const Image& source)
{
	if (!_d || !source._d || _d->rawData() == nullptr || source._d->rawData() == nullptr)
		return;

	const int64_t targetWidth = _d->width();
	const int64_t sourceWidth = source._d->width();
	if (x >= targetWidth)
		return;

	// With a negative x the source's columns left of column 0 are cut off,
	// just as the columns beyond the right edge are.
	const int64_t firstTarget = std::max<int64_t>(x, 0);
	// With x = -3, a source 10 wide and a target 20 wide, copying starts at source column 3 and
	// target column 0 and takes 7 columns.
	const int64_t firstSource = firstTarget - x;
	if (firstSource >= sourceWidth)
		return;

	const int64_t columns = std::min(sourceWidth - firstSource, targetWidth - firstTarget);
	const uint32_t rows = std::min(_d->height(), source._d->height());
	const size_t pixelBytes = sizeof(Pixel_T);
	const size_t bytes = static_cast<size_t>(columns) * pixelBytes;

	for (uint32_t row = 0; row < rows; ++row)
	{
		uint8_t* target = _d->rawData() + (static_cast<size_t>(row) * targetWidth + firstTarget) * pixelBytes;
		const uint8_t* from = source._d->rawData() + (static_cast<size_t>(row) * sourceWidth + firstSource) * pixelBytes;
		// memmove: a picture may be joined with itself.
		std::memmove(target, from, bytes);
	}
}

// The result has a buffer of its own, so drawing into it leaves this picture unchanged. A handle
// without data gives another one without data.
template <typename Pixel_T>
Image<Pixel_T> Image<Pixel_T>::clone() const
{
	if (!_d)
		return Image(nullptr, _originFormat);

	Image copy(std::make_shared<ImageData<Pixel_T>>(_d->width(), _d->height()), _originFormat);
	if (size() > 0 && copy._d->rawData() != nullptr && _d->rawData() != nullptr)
		std::memcpy(copy._d->rawData(), _d->rawData(), static_cast<size_t>(size()));
	return copy;
}

template <typename Pixel_T>
bool Image<Pixel_T>::setBufferCacheSize() const
{
	return _d ? _d->setBufferCacheSize() : false;
}

template <typename Pixel_T>
std::string Image<Pixel_T>::cleanupBufferCache()
{
	return ImageData<Pixel_T>::cleanupBufferCache();
}

template class Image<ColorRgb>;
