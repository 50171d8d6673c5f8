#include "InputScreening.h"

#include <stb/stb_image.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace pixmill::detail {

namespace {

constexpr std::array<uint8_t, 8> PNG_SIGNATURE{ 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };

// Room left for decoders that tolerate a little data past the last row.
constexpr uint64_t INFLATE_SLACK = 64 * 1024;

uint32_t be32(const uint8_t* p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t chunkType(const char (&name)[5])
{
	return be32(reinterpret_cast<const uint8_t*>(name));
}

bool startsWith(const uint8_t* data, size_t size, const void* prefix, size_t length)
{
	return size >= length && std::memcmp(data, prefix, length) == 0;
}

// Bytes of filtered scanlines (one filter byte per row) for the picture,
// over the seven passes when it is interlaced.
uint64_t scanlineBytes(uint64_t width, uint64_t height, uint64_t bitsPerPixel, bool interlaced)
{
	auto passBytes = [bitsPerPixel](uint64_t columns, uint64_t rows) -> uint64_t
	{
		if (columns == 0 || rows == 0)
			return 0;
		return rows * ((columns * bitsPerPixel + 7) / 8 + 1);
	};

	if (!interlaced)
		return passBytes(width, height);

	static constexpr int X_ORIGIN[7] = { 0, 4, 0, 2, 0, 1, 0 };
	static constexpr int Y_ORIGIN[7] = { 0, 0, 4, 0, 2, 0, 1 };
	static constexpr int X_STEP[7] = { 8, 8, 4, 4, 2, 2, 1 };
	static constexpr int Y_STEP[7] = { 8, 8, 8, 4, 4, 2, 2 };

	uint64_t total = 0;
	for (int pass = 0; pass < 7; ++pass)
	{
		const uint64_t columns = width > uint64_t(X_ORIGIN[pass]) ? (width - X_ORIGIN[pass] + X_STEP[pass] - 1) / X_STEP[pass] : 0;
		const uint64_t rows = height > uint64_t(Y_ORIGIN[pass]) ? (height - Y_ORIGIN[pass] + Y_STEP[pass] - 1) / Y_STEP[pass] : 0;
		total += passBytes(columns, rows);
	}
	return total;
}

} // namespace

bool hasAcceptedSignature(const uint8_t* data, size_t size)
{
	static constexpr uint8_t JPEG[] = { 0xFF, 0xD8 };
	return startsWith(data, size, PNG_SIGNATURE.data(), PNG_SIGNATURE.size()) || startsWith(data, size, JPEG, 2) ||
		startsWith(data, size, "GIF87a", 6) || startsWith(data, size, "GIF89a", 6) || startsWith(data, size, "BM", 2);
}

bool pngDataWithinBounds(const uint8_t* data, size_t size)
{
	if (!startsWith(data, size, PNG_SIGNATURE.data(), PNG_SIGNATURE.size()))
		return true;

	// Walks the chunks as the decoder does: the pixel data is every IDAT
	// chunk joined, inflated once IEND is reached. Where the chunk layout is
	// damaged the decoder stops before inflating, so there is nothing to bound.
	uint64_t width = 0, height = 0, bitsPerPixel = 0;
	bool interlaced = false, rawDeflate = false, haveHeader = false;
	std::vector<uint8_t> compressed;

	size_t pos = PNG_SIGNATURE.size();
	while (size - pos >= 8)
	{
		const uint32_t length = be32(data + pos);
		const uint32_t type = be32(data + pos + 4);
		pos += 8;
		if (length > size - pos)
			return true;
		const uint8_t* body = data + pos;

		if (type == chunkType("CgBI"))
		{
			// Apple's variant stores raw deflate data without the zlib header.
			rawDeflate = true;
		}
		else if (type == chunkType("IHDR"))
		{
			if (haveHeader || length != 13)
				return true;
			haveHeader = true;
			width = be32(body);
			height = be32(body + 4);
			const uint64_t depth = body[8];
			const uint8_t colorType = body[9];
			// Samples per pixel: grey, -, RGB, palette index, grey+alpha, -, RGBA.
			static constexpr uint64_t SAMPLES[7] = { 1, 0, 3, 1, 2, 0, 4 };
			if (colorType > 6 || SAMPLES[colorType] == 0 || depth == 0 || depth > 16)
				return true;
			bitsPerPixel = SAMPLES[colorType] * depth;
			interlaced = body[12] != 0;
		}
		else if (type == chunkType("IDAT"))
		{
			compressed.insert(compressed.end(), body, body + length);
		}
		else if (type == chunkType("IEND"))
		{
			if (!haveHeader || compressed.empty() || compressed.size() > INT_MAX)
				return true;

			const uint64_t limit = scanlineBytes(width, height, bitsPerPixel, interlaced) + INFLATE_SLACK;
			if (limit > INT_MAX)
				return false;

			// Inflating into a buffer of the limit fails as soon as the data
			// would run past it.
			std::unique_ptr<char[]> scratch(new (std::nothrow) char[limit]);
			if (!scratch)
				return false;
			const char* input = reinterpret_cast<const char*>(compressed.data());
			const int inflated = rawDeflate
				? stbi_zlib_decode_noheader_buffer(scratch.get(), int(limit), input, int(compressed.size()))
				: stbi_zlib_decode_buffer(scratch.get(), int(limit), input, int(compressed.size()));
			return inflated >= 0;
		}

		// The chunk's data and its CRC.
		if (size - pos - length < 4)
			return true;
		pos += length + 4;
	}
	return true;
}

bool jpegScanCountWithinLimit(const uint8_t* data, size_t size)
{
	if (size < 2 || data[0] != 0xFF || data[1] != 0xD8)
		return true;

	int scans = 0;
	size_t pos = 2;
	while (pos < size)
	{
		if (data[pos] != 0xFF)
			return true; // not a marker: the decoder refuses the file itself
		while (pos < size && data[pos] == 0xFF)
			++pos;
		if (pos >= size)
			break;

		const uint8_t marker = data[pos++];
		if (marker == 0xD9) // end of image
			break;
		if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0x00)
			continue; // markers without a length

		if (size - pos < 2)
			break;
		const size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
		if (length < 2 || length > size - pos)
			break;
		pos += length;

		if (marker == 0xDA) // start of scan, followed by entropy-coded data
		{
			if (++scans > MAX_JPEG_SCANS)
				return false;
			// The data runs to the next marker; 0xFF 0x00 is a stuffed byte
			// and 0xFF 0xD0..0xD7 a restart marker inside the data.
			while (pos + 1 < size)
			{
				const uint8_t next = data[pos + 1];
				if (data[pos] == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7))
					break;
				++pos;
			}
			if (pos + 1 >= size)
				break;
		}
	}
	return true;
}

} // namespace pixmill::detail
