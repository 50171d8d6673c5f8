#pragma once

// PNG encoding to memory through stb_image_write.

#include <cstdint>
#include <vector>

namespace pixmill::detail {

// Encodes width x height pixels of `components` bytes each (rows `stride`
// bytes apart) as a PNG into `png`; false (png empty) when encoding fails.
bool encodePng(const uint8_t* pixels, int width, int height, int components, int stride, std::vector<uint8_t>& png);

} // namespace pixmill::detail
