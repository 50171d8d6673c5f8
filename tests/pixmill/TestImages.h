#pragma once

// Pictures and encoded files made by the tests themselves.

#include <utils/Image.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <cstdint>
#include <string>
#include <vector>

namespace testimages {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(const QByteArray& data)
{
	return Bytes(data.begin(), data.end());
}

// A smooth picture: red grows to the right, green downwards, blue constant.
inline Image<ColorRgb> gradient(int width, int height)
{
	Image<ColorRgb> image(width, height);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			image(x, y) = ColorRgb(uint8_t(x * 255 / std::max(1, width - 1)), uint8_t(y * 255 / std::max(1, height - 1)), 96);
	return image;
}

// The same picture as a QImage, for Qt's own encoders.
inline QImage toQImage(const Image<ColorRgb>& image)
{
	QImage copy(int(image.width()), int(image.height()), QImage::Format_RGB888);
	for (unsigned y = 0; y < image.height(); ++y)
		std::memcpy(copy.scanLine(int(y)), image.rawData() + y * image.width() * 3, image.width() * 3);
	return copy;
}

inline Bytes encodeWithQt(const QImage& image, const char* format, bool progressive = false)
{
	QByteArray data;
	QBuffer buffer(&data);
	buffer.open(QIODevice::WriteOnly);
	QImageWriter writer(&buffer, format);
	writer.setProgressiveScanWrite(progressive);
	writer.setQuality(90);
	writer.write(image);
	return toBytes(data);
}

inline uint32_t crc32(const uint8_t* data, size_t size)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < size; ++i)
	{
		crc ^= data[i];
		for (int bit = 0; bit < 8; ++bit)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
	}
	return ~crc;
}

inline void appendBe32(Bytes& out, uint32_t value)
{
	out.push_back(uint8_t(value >> 24));
	out.push_back(uint8_t(value >> 16));
	out.push_back(uint8_t(value >> 8));
	out.push_back(uint8_t(value));
}

inline void appendChunk(Bytes& out, const char* type, const Bytes& body)
{
	appendBe32(out, uint32_t(body.size()));
	const size_t start = out.size();
	out.insert(out.end(), type, type + 4);
	out.insert(out.end(), body.begin(), body.end());
	appendBe32(out, crc32(out.data() + start, out.size() - start));
}

// A PNG assembled by hand from filtered scanlines (each row: filter byte,
// then the samples), so that its compressed data can say anything.
inline Bytes handmadePng(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType, const Bytes& scanlines)
{
	Bytes png{ 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
	Bytes header;
	appendBe32(header, width);
	appendBe32(header, height);
	header.insert(header.end(), { depth, colorType, 0, 0, 0 });
	appendChunk(png, "IHDR", header);

	// qCompress gives a zlib stream behind a 4-byte length.
	const QByteArray zlib = qCompress(reinterpret_cast<const uchar*>(scanlines.data()), qsizetype(scanlines.size()), 9);
	appendChunk(png, "IDAT", Bytes(zlib.begin() + 4, zlib.end()));
	appendChunk(png, "IEND", {});
	return png;
}

struct PngHeader
{
	uint32_t width = 0;
	uint32_t height = 0;
	int depth = 0;
	int colorType = -1;
};

inline PngHeader pngHeader(const Bytes& png)
{
	PngHeader header;
	if (png.size() < 33 || png[1] != 'P' || std::string(png.begin() + 12, png.begin() + 16) != "IHDR")
		return header;
	auto be32 = [&png](size_t at) { return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) | (uint32_t(png[at + 2]) << 8) | png[at + 3]; };
	header.width = be32(16);
	header.height = be32(20);
	header.depth = png[24];
	header.colorType = png[25];
	return header;
}

} // namespace testimages
