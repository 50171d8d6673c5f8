#pragma once

// Shared pieces of the decoder tests: the LUT every test looks colours up in,
// a collector of log lines, and synthetic frames of every capture format.

#include <gtest/gtest.h>

#include <utils/ColorRgb.h>
#include <utils/FrameDecoder.h>
#include <utils/Image.h>
#include <utils/Logger.h>
#include <utils/VideoPixelFormat.h>

#include <QObject>
#include <QStringList>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace decodertest {

// The LUT entry the tests expect for (c0, c1, c2): the identity with the third
// channel inverted, so that a skipped lookup or swapped channels show.
inline ColorRgb lutColor(int c0, int c1, int c2)
{
	return ColorRgb(uint8_t(c0), uint8_t(c1), uint8_t(255 - c2));
}

// Built once per test program (48 MiB) and shared by every test.
class LutFixture : public ::testing::Test
{
public:
	static const uint8_t* lut()
	{
		static const std::unique_ptr<uint8_t[]> table = [] {
			std::unique_ptr<uint8_t[]> t(new uint8_t[FrameDecoder::LUT_BUFFER_SIZE]());
			uint8_t* p = t.get();
			for (uint32_t index = 0; index < (1u << 24); ++index, p += 3)
			{
				p[0] = uint8_t(index);
				p[1] = uint8_t(index >> 8);
				p[2] = uint8_t(255 - (index >> 16));
			}
			return t;
		}();
		return table.get();
	}

	static void SetUpTestSuite() { lut(); }
};

// Collects the text of every record a logger emits, from any thread.
class LogSpy
{
public:
	explicit LogSpy(const QString& loggerName)
	{
		Logger* log = Logger::getInstance(loggerName);
		_connection = QObject::connect(log, &Logger::newLogMessage, log,
			[this](const Logger::T_LOG_MESSAGE& message) {
				std::lock_guard<std::mutex> lock(_mutex);
				_lines << message.message;
			},
			Qt::DirectConnection);
	}
	~LogSpy() { QObject::disconnect(_connection); }

	QStringList lines() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _lines;
	}

	bool contains(const QString& text) const
	{
		for (const QString& line : lines())
			if (line.contains(text))
				return true;
		return false;
	}

private:
	mutable std::mutex _mutex;
	QStringList _lines;
	QMetaObject::Connection _connection;
};

// The picture behind every synthetic frame: luma and full-resolution colour
// channels as functions of the position, chroma from its own sample grid.
inline uint8_t lumaAt(int x, int y) { return uint8_t(37 * x + 11 * y + 5); }
inline uint8_t chromaUAt(int cx, int cy) { return uint8_t(60 + 13 * cx + 29 * cy); }
inline uint8_t chromaVAt(int cx, int cy) { return uint8_t(250 - 17 * cx - 7 * cy); }
inline uint8_t redAt(int x, int y) { return uint8_t(3 * x + 41 * y + 7); }
inline uint8_t greenAt(int x, int y) { return uint8_t(200 - 9 * x + 5 * y); }
inline uint8_t blueAt(int x, int y) { return uint8_t(17 * x * y + 90); }

inline bool isVertical420(VideoPixelFormat f) { return f == i420 || f == nv12 || f == p010; }

// The pixel the decoder should produce for picture position (x, y).
inline ColorRgb expectedPixel(VideoPixelFormat format, int x, int y, bool withLut)
{
	if (format == rgb24 || format == xrgb)
	{
		const ColorRgb rgb(redAt(x, y), greenAt(x, y), blueAt(x, y));
		return withLut ? lutColor(rgb.red, rgb.green, rgb.blue) : rgb;
	}
	const int cy = isVertical420(format) ? y / 2 : y;
	return lutColor(lumaAt(x, y), chromaUAt(x / 2, cy), chromaVAt(x / 2, cy));
}

struct Frame
{
	std::vector<uint8_t> bytes;
	int width = 0;
	int height = 0;
	int stride = 0;
};

// A frame of the picture in the format's memory layout; every byte between
// rows and planes holds 0xEE. `stride` must be even for i420 and mjpeg.
inline Frame makeFrame(VideoPixelFormat format, int width, int height, int stride)
{
	Frame f{ {}, width, height, stride };
	const size_t plane = size_t(height) * size_t(stride);
	const int pairs = (width + 1) / 2;

	auto put16 = [&](size_t at, uint16_t value) {
		f.bytes[at] = uint8_t(value);
		f.bytes[at + 1] = uint8_t(value >> 8);
	};
	// P010 keeps 10 bits at the top; the low bits carry noise the decoder must drop.
	auto p010Sample = [](uint8_t value) { return uint16_t((value << 8) | 0xC0); };

	switch (format)
	{
		case yuyv:
		case uyvy:
			f.bytes.assign(plane, 0xEE);
			for (int y = 0; y < height; ++y)
				for (int k = 0; k < pairs; ++k)
				{
					uint8_t* g = &f.bytes[size_t(y) * stride + size_t(k) * 4];
					const uint8_t y0 = lumaAt(2 * k, y), y1 = lumaAt(2 * k + 1, y);
					const uint8_t u = chromaUAt(k, y), v = chromaVAt(k, y);
					if (format == yuyv)
					{
						g[0] = y0; g[1] = u; g[2] = y1; g[3] = v;
					}
					else
					{
						g[0] = u; g[1] = y0; g[2] = v; g[3] = y1;
					}
				}
			break;

		case i420:
		case mjpeg:
		{
			const bool is420 = format == i420;
			const size_t chromaStride = size_t(stride) / 2;
			const int chromaRows = is420 ? (height + 1) / 2 : height;
			const size_t uOffset = plane;
			const size_t vOffset = is420 ? (plane * 5) / 4 : (plane * 3) / 2;
			f.bytes.assign(vOffset + size_t(chromaRows) * chromaStride, 0xEE);
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					f.bytes[size_t(y) * stride + x] = lumaAt(x, y);
			for (int cy = 0; cy < chromaRows; ++cy)
				for (int cx = 0; cx < pairs; ++cx)
				{
					f.bytes[uOffset + cy * chromaStride + cx] = chromaUAt(cx, cy);
					f.bytes[vOffset + cy * chromaStride + cx] = chromaVAt(cx, cy);
				}
			break;
		}

		case nv12:
		case p010:
		{
			const bool wide = format == p010;
			const int chromaRows = (height + 1) / 2;
			f.bytes.assign(plane + size_t(chromaRows) * stride, 0xEE);
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					if (wide)
						put16(size_t(y) * stride + size_t(x) * 2, p010Sample(lumaAt(x, y)));
					else
						f.bytes[size_t(y) * stride + x] = lumaAt(x, y);
				}
			for (int cy = 0; cy < chromaRows; ++cy)
				for (int cx = 0; cx < pairs; ++cx)
				{
					const size_t at = plane + size_t(cy) * stride + size_t(cx) * (wide ? 4 : 2);
					if (wide)
					{
						put16(at, p010Sample(chromaUAt(cx, cy)));
						put16(at + 2, p010Sample(chromaVAt(cx, cy)));
					}
					else
					{
						f.bytes[at] = chromaUAt(cx, cy);
						f.bytes[at + 1] = chromaVAt(cx, cy);
					}
				}
			break;
		}

		case rgb24:
		case xrgb:
		{
			// Rows bottom-up: source row s holds picture row height − 1 − s.
			const int bytesPerPixel = format == rgb24 ? 3 : 4;
			f.bytes.assign(plane, 0xEE);
			for (int s = 0; s < height; ++s)
				for (int x = 0; x < width; ++x)
				{
					const int y = height - 1 - s;
					uint8_t* p = &f.bytes[size_t(s) * stride + size_t(x) * bytesPerPixel];
					p[0] = blueAt(x, y);
					p[1] = greenAt(x, y);
					p[2] = redAt(x, y);
					if (bytesPerPixel == 4)
						p[3] = 0x5A;
				}
			break;
		}

		default:
			break;
	}
	return f;
}

// Bytes per row of pixels in the format (the smallest valid stride).
inline int rowBytes(VideoPixelFormat format, int width)
{
	switch (format)
	{
		case yuyv:
		case uyvy:
			return ((width + 1) / 2) * 4;
		case rgb24:
			return width * 3;
		case xrgb:
			return width * 4;
		case p010:
			return width * 2;
		default:
			return width;
	}
}

inline Image<ColorRgb> markedImage()
{
	Image<ColorRgb> image(3, 2);
	image.clear();
	image(1, 1) = ColorRgb(1, 2, 3);
	return image;
}

inline bool isMarkedImage(const Image<ColorRgb>& image)
{
	return image.width() == 3 && image.height() == 2 && image(1, 1) == ColorRgb(1, 2, 3) && image(0, 0) == ColorRgb::BLACK;
}

} // namespace decodertest
