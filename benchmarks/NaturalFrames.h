#pragma once

// Natural-looking captured frames for the benchmarks: a picture of gradients,
// shapes and a little noise, packed in each capture format's memory layout or
// compressed as a JPEG the way capture devices send MJPEG, and the smooth
// YUV-to-RGB table the decoder looks colours up in.

#include <utils/FrameDecoder.h>
#include <utils/VideoPixelFormat.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace benchframes {

// ------------------------------------------------------------------ the LUT

// YUV (BT.709, limited range) to RGB for every (Y, U, V): a smooth table like
// the one the program makes when no calibrated LUT exists.
inline const uint8_t* smoothLut()
{
	static const std::unique_ptr<uint8_t[]> table = [] {
		std::unique_ptr<uint8_t[]> t(new uint8_t[FrameDecoder::LUT_BUFFER_SIZE]());
		auto clamp = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
		uint8_t* p = t.get();
		for (int v = 0; v < 256; ++v)
			for (int u = 0; u < 256; ++u)
			{
				const int rv = 1836 * (v - 128);
				const int gu = -218 * (u - 128) - 546 * (v - 128);
				const int bu = 2163 * (u - 128);
				for (int y = 0; y < 256; ++y, p += 3)
				{
					const int yy = 1192 * (y - 16) + 512;
					p[0] = clamp((yy + rv) >> 10);
					p[1] = clamp((yy + gu) >> 10);
					p[2] = clamp((yy + bu) >> 10);
				}
			}
		return t;
	}();
	return table.get();
}

// -------------------------------------------------------------- the picture

struct Rgb
{
	uint8_t r, g, b;
};

// Gradients, a few solid and soft shapes and ±4 of noise.
inline std::vector<Rgb> naturalPicture(int width, int height)
{
	std::vector<Rgb> picture(size_t(width) * height);
	uint32_t seed = 12345;
	auto noise = [&seed] {
		seed = seed * 1664525u + 1013904223u;
		return int(seed >> 29) - 4;
	};
	const int cx = width * 2 / 3, cy = height / 3, radius = height / 4;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			int r = x * 200 / width + 20;
			int g = y * 180 / height + 30;
			int b = 160 - (x + y) * 120 / (width + height);

			const int dx = x - cx, dy = y - cy;
			const int d2 = dx * dx + dy * dy;
			if (d2 < radius * radius)
			{
				// A bright disc fading to its edge.
				const int fade = 255 - d2 * 200 / (radius * radius);
				r = std::max(r, fade);
				g = std::max(g, fade * 4 / 5);
				b = b / 2;
			}
			if (x > width / 10 && x < width / 3 && y > height / 2 && y < height * 9 / 10)
			{
				r = 40;
				g = 90;
				b = 200;
			}
			if (y > height * 3 / 4 && x > width / 2 && (x / 40 + y / 40) % 2 == 0)
			{
				r = 230;
				g = 230;
				b = 220;
			}
			auto c = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
			picture[size_t(y) * width + x] = Rgb{ c(r + noise()), c(g + noise()), c(b + noise()) };
		}
	return picture;
}

struct Yuv
{
	uint8_t y, u, v;
};

inline Yuv toYuv(const Rgb& p)
{
	const int y = 16 + ((47 * p.r + 157 * p.g + 16 * p.b + 128) >> 8);
	const int u = 128 + ((-26 * p.r - 87 * p.g + 112 * p.b + 128) >> 8);
	const int v = 128 + ((112 * p.r - 102 * p.g - 10 * p.b + 128) >> 8);
	return Yuv{ uint8_t(std::clamp(y, 0, 255)), uint8_t(std::clamp(u, 0, 255)), uint8_t(std::clamp(v, 0, 255)) };
}

struct Frame
{
	std::vector<uint8_t> bytes;
	int lineLength = 0;
};

// The picture in each capture format's memory layout (chroma from the left,
// and for 4:2:0 the upper, pixel of each block).
inline Frame packFrame(VideoPixelFormat format, const std::vector<Rgb>& picture, int width, int height)
{
	Frame f;
	auto at = [&](int x, int y) { return toYuv(picture[size_t(y) * width + x]); };
	const size_t plane = size_t(width) * height;
	switch (format)
	{
		case yuyv:
		case uyvy:
			f.lineLength = width * 2;
			f.bytes.resize(plane * 2);
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; x += 2)
				{
					const Yuv a = at(x, y), b = at(x + 1, y);
					uint8_t* g = &f.bytes[size_t(y) * f.lineLength + size_t(x) * 2];
					if (format == yuyv)
					{
						g[0] = a.y; g[1] = a.u; g[2] = b.y; g[3] = a.v;
					}
					else
					{
						g[0] = a.u; g[1] = a.y; g[2] = a.v; g[3] = b.y;
					}
				}
			break;
		case i420:
		case nv12:
		case mjpeg:
		{
			f.lineLength = width;
			const bool planar422 = format == mjpeg;
			f.bytes.resize(planar422 ? plane * 2 : plane * 3 / 2);
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					const Yuv p = at(x, y);
					f.bytes[size_t(y) * width + x] = p.y;
					if (x % 2 == 0 && (planar422 || y % 2 == 0))
					{
						const size_t cx = size_t(x) / 2;
						const size_t cy = planar422 ? size_t(y) : size_t(y) / 2;
						if (format == nv12)
						{
							f.bytes[plane + cy * width + 2 * cx] = p.u;
							f.bytes[plane + cy * width + 2 * cx + 1] = p.v;
						}
						else
						{
							const size_t vPlane = planar422 ? plane * 3 / 2 : plane * 5 / 4;
							f.bytes[plane + cy * (width / 2) + cx] = p.u;
							f.bytes[vPlane + cy * (width / 2) + cx] = p.v;
						}
					}
				}
			break;
		}
		case p010:
		{
			f.lineLength = width * 2;
			f.bytes.resize(plane * 3);
			auto put = [&](size_t offset, uint8_t value) {
				const uint16_t sample = uint16_t((value << 8) | (value >> 2 << 6 & 0xC0));
				std::memcpy(&f.bytes[offset], &sample, 2);
			};
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					const Yuv p = at(x, y);
					put(size_t(y) * f.lineLength + size_t(x) * 2, p.y);
					if (x % 2 == 0 && y % 2 == 0)
					{
						const size_t uv = plane * 2 + size_t(y / 2) * f.lineLength + size_t(x) * 2;
						put(uv, p.u);
						put(uv + 2, p.v);
					}
				}
			break;
		}
		case rgb24:
		case xrgb:
		{
			const int bpp = format == rgb24 ? 3 : 4;
			f.lineLength = width * bpp;
			f.bytes.resize(plane * bpp);
			for (int s = 0; s < height; ++s)
				for (int x = 0; x < width; ++x)
				{
					const Rgb& p = picture[size_t(height - 1 - s) * width + x];
					uint8_t* d = &f.bytes[size_t(s) * f.lineLength + size_t(x) * bpp];
					d[0] = p.b;
					d[1] = p.g;
					d[2] = p.r;
					if (bpp == 4)
						d[3] = 255;
				}
			break;
		}
		default:
			break;
	}
	return f;
}

// The picture as a JPEG with that chroma subsampling (TJSAMP_*).
inline std::vector<uint8_t> jpegOf(const std::vector<Rgb>& picture, int width, int height, int subsampling)
{
	tjhandle handle = tjInitCompress();
	unsigned char* jpeg = nullptr;
	unsigned long size = 0;
	tjCompress2(handle, reinterpret_cast<const unsigned char*>(picture.data()), width, 0, height, TJPF_RGB, &jpeg, &size,
		subsampling, 90, 0);
	std::vector<uint8_t> bytes(jpeg, jpeg + size);
	tjFree(jpeg);
	tjDestroy(handle);
	return bytes;
}

} // namespace benchframes
