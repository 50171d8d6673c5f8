#pragma once

// Turns raw capture buffers into Image<ColorRgb> frames.
//
// Every YUV-to-RGB conversion is one lookup in a 3D LUT table: 256 × 256 × 256
// entries of 3 bytes (R, G, B); the entry for (c0, c1, c2) lies at byte
// (c0 + 256 × c1 + 65536 × c2) × 3, with (Y, U, V) for YUV input and (R, G, B)
// for RGB input. A table is passed as a pointer to a buffer of
// LUT_BUFFER_SIZE bytes: the decoders fetch entries with 4-byte reads and
// store pixels with 4-byte writes (the image buffers have spare bytes).
//
// The functions are reentrant; they report failures in the log ("FrameDecoder")
// and leave the output image as it was.

#include <utils/ColorRgb.h>
#include <utils/Image.h>
#include <utils/VideoPixelFormat.h>

#include <QString>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

class AutomaticToneMapping;

class FrameDecoder
{
public:
	static constexpr size_t LUT_TABLE_SIZE = 256u * 256u * 256u * 3u;
	static constexpr size_t LUT_BUFFER_SIZE = LUT_TABLE_SIZE + 64u;

	// Passed as a source size when the caller has checked the buffer itself.
	static constexpr size_t SIZE_UNCHECKED = SIZE_MAX;

	// The row count of a frame whose copy has ended (see copyForDecoding).
	static constexpr int ALL_ROWS = INT_MAX;

	// Full-resolution decode with cropping. Left and right crops are rounded
	// down to even numbers. `secondPlane` is the chroma plane of nv12 and p010
	// (null: it follows the luma plane). `sourceSize` is the number of bytes
	// at `source` and `secondPlaneSize` those at `secondPlane`; a frame shorter
	// than its format needs is refused. `toneMapping` selects the P010 tone curves.
	// `rowsReady`, when given, counts the rows of `source` that a concurrent
	// copyForDecoding has filled: each row is read once it is there.
	static void processImage(int cropLeft, int cropRight, int cropTop, int cropBottom,
		const uint8_t* source, const uint8_t* secondPlane, int width, int height, int lineLength,
		VideoPixelFormat pixelFormat, const uint8_t* lutBuffer, Image<ColorRgb>& outputImage, bool toneMapping,
		size_t sourceSize = SIZE_UNCHECKED, size_t secondPlaneSize = SIZE_UNCHECKED,
		const std::atomic<int>* rowsReady = nullptr);

	// Decoding a frame while it is copied in. The formats whose full-size
	// decode reads one buffer top-down (yuyv, uyvy, nv12, p010) are copied in
	// bands of rows, each luma row with the chroma row it needs, so a decode
	// can follow right behind the copy instead of waiting for all of it.
	static bool decodesWhileCopied(VideoPixelFormat pixelFormat);
	// Copies the `size` bytes of a frame of `height` rows of `lineLength`
	// bytes from `source` to `target`, in bands for the formats above and
	// whole for any other, and counts the complete rows in `rowsReady`
	// (release order, each rise notified); it ends at ALL_ROWS once every
	// byte is copied.
	static void copyForDecoding(uint8_t* target, const uint8_t* source, size_t size, VideoPixelFormat pixelFormat,
		int height, int lineLength, std::atomic<int>& rowsReady);
	// Waits until `rowsReady` counts more than `row` rows; whoever raises the
	// count notifies its waiters.
	static void awaitRow(const std::atomic<int>& rowsReady, int row);

	// Half width and half height, each output pixel taken from the top-left
	// pixel of its 2 × 2 block; no crop. For yuyv, nv12 and p010 the frame is
	// also measured for the automatic tone mapping when one is given.
	static void processQImage(const uint8_t* source, const uint8_t* secondPlane, int width, int height, int lineLength,
		VideoPixelFormat pixelFormat, const uint8_t* lutBuffer, Image<ColorRgb>& outputImage, bool toneMapping,
		AutomaticToneMapping* automaticToneMapping,
		size_t sourceSize = SIZE_UNCHECKED, size_t secondPlaneSize = SIZE_UNCHECKED);

	// Tone-maps packed RGB pixels in place: mode 0 does nothing, 2 treats only
	// the border (the left and right tenth of the middle half of the rows and
	// every pixel of the other rows), any other mode the whole picture.
	static void applyLUT(uint8_t* rgb, unsigned width, unsigned height, const uint8_t* lutBuffer, int mode);

	// A BGRA frame (desktop duplication) from (startX, startY) on, every
	// `step`-th pixel in both directions; rows beyond the source repeat its
	// last row. `lineLength` 0 means sourceWidth × 4.
	static void processBgraImage(Image<ColorRgb>& outputImage, int targetWidth, int targetHeight, int startX, int startY,
		const uint8_t* source, int sourceWidth, int sourceHeight, int step, const uint8_t* lutBuffer, int lineLength = 0);

	// Bytes a frame of that format and geometry occupies, second plane
	// included; 0 for a geometry the decoder refuses. For mjpeg this is the
	// planar 4:2:2 form the JPEG decoder produces.
	static size_t frameSize(VideoPixelFormat pixelFormat, int width, int height, int lineLength);

	// The P010 tone curves, built once per process.
	static void initP010Tables();
	static double inverseP010LuminanceCurve(double x);
	static double inverseP010ChromaCurve(double x);
};

// Decodes MJPEG frames through TurboJPEG. Owns one decompressor and a scratch
// buffer that is kept between frames, so one object belongs to one thread.
class JpegFrameDecoder
{
public:
	JpegFrameDecoder();
	~JpegFrameDecoder();

	JpegFrameDecoder(const JpegFrameDecoder&) = delete;
	JpegFrameDecoder& operator=(const JpegFrameDecoder&) = delete;

	// Decodes one JPEG frame (its size and subsampling come from its header).
	// Quarter frame: the library decodes at half scale. Tone mapping: the
	// library delivers YUV and every pixel goes through the LUT (4:2:2 and
	// 4:2:0 only); otherwise the library converts to RGB. Returns an empty text
	// on success, else the error; a frame refused before decoding leaves the
	// image as it was, one that fails while decoding may leave it resized and
	// partly written (the caller drops it).
	QString decode(const uint8_t* data, size_t size, int cropLeft, int cropRight, int cropTop, int cropBottom,
		bool quarterFrame, bool toneMapping, const uint8_t* lutBuffer, Image<ColorRgb>& outputImage);

	// JPEG frames whose width or height exceeds this are refused.
	static constexpr int MAX_DIMENSION = 8192;

private:
	void* _handle = nullptr;
	std::vector<uint8_t> _scratch;
};
