#pragma once

// The pixel storage of one picture: width × height pixels, row after row from
// the top, 3 bytes per pixel, rows without gaps. The buffer comes from the
// process-wide FrameBufferPool and is width × height × 3 + 16 bytes long; the
// 16 spare bytes let decoders store a pixel with one 4-byte write. Pixels are
// not initialised.

#include <utils/ColorRgb.h>
#include <utils/FrameBufferPool.h>
#include <utils/MemoryBuffer.h>

#include <cstdint>
#include <memory>
#include <string>

template <typename Pixel_T>
class ImageData
{
	static_assert(sizeof(Pixel_T) == 3, "pixels are 3 bytes");

public:
	// Bytes behind the last pixel of every buffer.
	static constexpr size_t SPARE_BYTES = 16;

	ImageData(uint32_t width, uint32_t height);
	~ImageData();

	ImageData(const ImageData&) = delete;
	ImageData& operator=(const ImageData&) = delete;

	uint32_t width() const { return _width; }
	uint32_t height() const { return _height; }
	uint8_t* rawData() { return _data; }
	const uint8_t* rawData() const { return _data; }

	// Size in bytes of the held buffer (0 when none).
	size_t bufferSize() const { return _buffer ? _buffer->size() : 0; }

	// Replaces the buffer by one for width × height pixels.
	void allocate(uint32_t width, uint32_t height);

	// Stores the new size; takes a new buffer only when the pixel count grows.
	// Content is not preserved when the buffer changes.
	void resize(uint32_t width, uint32_t height);

	// Drawing. Coordinates are taken as unsigned 16-bit numbers and clamped to
	// the last column and row, so a negative coordinate ends at the far edge.
	void fillBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b);
	void gradientHBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b);
	void gradientVBox(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b);

	// Makes the pool cache buffers of this picture's buffer size.
	bool setBufferCacheSize() const;
	static std::string cleanupBufferCache();

	static size_t bufferBytes(uint32_t width, uint32_t height)
	{
		return static_cast<size_t>(static_cast<uint64_t>(width) * height * sizeof(Pixel_T) + SPARE_BYTES);
	}

private:
	uint32_t _width;
	uint32_t _height;
	FrameBufferPool::Buffer _buffer;
	uint8_t* _data = nullptr;
};

extern template class ImageData<ColorRgb>;
