/*
 * Encodes pixels as PNG straight into the caller's vector, which stb_image_write fills through a
 * callback.
 */
#include "PngEncoding.h"

#include <stb/stb_image_write.h>

namespace pixmill::detail {

namespace {

void appendBytes(void* context, void* data, int size)
{
	auto* target = static_cast<std::vector<uint8_t>*>(context);
	const auto* bytes = static_cast<const uint8_t*>(data);
	if (size > 0)
		target->insert(target->end(), bytes, bytes + size);
}

} // namespace

bool encodePng(const uint8_t* pixels, int width, int height, int components, int stride, std::vector<uint8_t>& png)
{
	// The callback only appends, so bytes left from an earlier use would end up ahead of the PNG
	// signature.
	png.clear();
	if (pixels == nullptr || width <= 0 || height <= 0)
		return false;

	if (stbi_write_png_to_func(appendBytes, &png, width, height, components, pixels, stride) == 0 || png.empty())
	{
		png.clear();
		return false;
	}
	return true;
}

} // namespace pixmill::detail
