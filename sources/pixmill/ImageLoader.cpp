#include <pixmill/pixmill.h>

#include "InputScreening.h"

#include <stb/stb_image.h>

#include <cstdio>
#include <cstring>

namespace pixmill {

namespace {

// The answer to anything that cannot be decoded: the default 1x1 picture,
// with a defined (black) pixel.
Image<ColorRgb> failure()
{
	Image<ColorRgb> image;
	image.clear();
	return image;
}

bool withinLimits(int width, int height)
{
	return width > 0 && height > 0 && unsigned(width) <= MAX_IMAGE_SIDE && unsigned(height) <= MAX_IMAGE_SIDE &&
		uint64_t(width) * uint64_t(height) <= MAX_IMAGE_PIXELS;
}

} // namespace

Image<ColorRgb> load2image(const uint8_t* data, size_t size)
{
	// Everything about the input is checked before the decoder allocates for
	// it: size, format, the dimensions from the header, and for PNG and JPEG
	// the work their data would cause.
	if (data == nullptr || size == 0 || size > MAX_INPUT_BYTES || !detail::hasAcceptedSignature(data, size))
		return failure();

	const int length = static_cast<int>(size);
	int width = 0, height = 0, components = 0;
	if (stbi_info_from_memory(data, length, &width, &height, &components) == 0 || !withinLimits(width, height))
		return failure();

	if (!detail::pngDataWithinBounds(data, size) || !detail::jpegScanCountWithinLimit(data, size))
		return failure();

	stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &components, 3);
	if (pixels == nullptr)
		return failure();

	if (!withinLimits(width, height))
	{
		stbi_image_free(pixels);
		return failure();
	}

	Image<ColorRgb> image(width, height);
	if (image.rawData() == nullptr)
	{
		stbi_image_free(pixels);
		return failure();
	}
	std::memcpy(image.rawData(), pixels, static_cast<size_t>(image.size()));
	stbi_image_free(pixels);
	return image;
}

Image<ColorRgb> load2image(const std::string& path)
{
	std::FILE* file = std::fopen(path.c_str(), "rb");
	if (file == nullptr)
		return failure();

	// Reading stops as soon as the file is known to exceed the limit.
	std::vector<uint8_t> bytes;
	uint8_t block[64 * 1024];
	bool failed = false;
	for (;;)
	{
		const size_t got = std::fread(block, 1, sizeof(block), file);
		bytes.insert(bytes.end(), block, block + got);
		if (bytes.size() > MAX_INPUT_BYTES)
		{
			failed = true;
			break;
		}
		if (got < sizeof(block))
		{
			failed = std::ferror(file) != 0;
			break;
		}
	}
	std::fclose(file);

	if (failed)
		return failure();
	return load2image(bytes.data(), bytes.size());
}

} // namespace pixmill
