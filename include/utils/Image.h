#pragma once

// A picture handle. Copies share one ImageData (the pixels) and copy the
// origin format; there is no copy-on-write, so a write through one handle is
// seen through every copy. The pixels go back to the frame-buffer pool when
// the last handle goes. A moved-from handle holds no pixels: its width and
// height are 0 and its drawing operations do nothing.
//
// Pixel (x, y) lies at byte (y × width + x) × 3 of rawData().

#include <utils/ColorRgb.h>
#include <utils/ImageData.h>
#include <utils/VideoPixelFormat.h>

#include <QMetaType>

#include <cstdint>
#include <memory>
#include <string>

template <typename Pixel_T>
class Image
{
public:
	// A 1 × 1 picture.
	Image();
	// A picture of that size (a negative size counts as 0); pixels undefined.
	Image(int width, int height);

	Image(const Image&) = default;
	Image(Image&&) noexcept = default;
	Image& operator=(const Image&) = default;
	Image& operator=(Image&&) noexcept = default;
	~Image() = default;

	unsigned width() const { return _d ? _d->width() : 0; }
	unsigned height() const { return _d ? _d->height() : 0; }

	// Bytes of pixels (width × height × 3), without the spare bytes.
	uint64_t size() const { return static_cast<uint64_t>(width()) * height() * sizeof(Pixel_T); }

	uint8_t* rawData() { return _d ? _d->rawData() : nullptr; }
	const uint8_t* rawData() const { return _d ? _d->rawData() : nullptr; }

	// The pixel at (x, y), without any bounds test.
	Pixel_T& operator()(unsigned x, unsigned y)
	{
		return *reinterpret_cast<Pixel_T*>(_d->rawData() + (y * _d->width() + x) * static_cast<unsigned>(sizeof(Pixel_T)));
	}
	const Pixel_T& operator()(unsigned x, unsigned y) const
	{
		return *reinterpret_cast<const Pixel_T*>(_d->rawData() + (y * _d->width() + x) * static_cast<unsigned>(sizeof(Pixel_T)));
	}

	// New size; a new buffer only when the pixel count grows. The content is
	// neither kept in order nor cleared. A negative size counts as 0.
	void resize(int width, int height);

	// Sets every pixel byte to 0.
	void clear();

	// Drawing, see ImageData: each coordinate is taken as an unsigned 16-bit
	// number and clamped to the last column or row.
	void fillBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b);
	void gradientHBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b);
	void gradientVBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b);

	// True when |R − r| + |G − g| + |B − b| ≤ tolerance for the pixel at (x, y).
	bool checkSignal(int x, int y, uint8_t r, uint8_t g, uint8_t b, int tolerance) const;

	// Copies `source` into this picture with its left edge at column x, over
	// the rows both pictures have. Columns that fall outside this picture, on
	// the right or (for a negative x) on the left, are cut off.
	void insertHorizontal(int x, const Image& source);

	// A deep copy: new pixels of the same size with the same content and origin format.
	Image clone() const;

	void setOriginFormat(int format) { _originFormat = format; }
	void setOriginFormat(VideoPixelFormat format) { _originFormat = format; }
	VideoPixelFormat getOriginFormat() const { return static_cast<VideoPixelFormat>(_originFormat); }

	// Makes the frame-buffer pool cache buffers of this picture's buffer size.
	bool setBufferCacheSize() const;

	// One statistics period of the frame-buffer pool; its report or "".
	static std::string cleanupBufferCache();

private:
	Image(std::shared_ptr<ImageData<Pixel_T>> data, int originFormat);

	std::shared_ptr<ImageData<Pixel_T>> _d;
	int _originFormat = NO_CHANGE;
};

extern template class Image<ColorRgb>;

Q_DECLARE_METATYPE(Image<ColorRgb>)
