#pragma once

// Checks on encoded image bytes from outside, made before the decoder sees
// them, so that damaged or hostile files cost bounded memory and time.

#include <cstddef>
#include <cstdint>

namespace pixmill::detail {

// True for a PNG, JPEG, GIF or BMP signature. The decoder's other formats
// are refused: their loaders are rarely needed and less robust (a truncated
// Radiance HDR file makes it loop forever).
bool hasAcceptedSignature(const uint8_t* data, size_t size);

// For a PNG: false when its compressed pixel data inflates to more than the
// header's width and height need (a decompression bomb) or does not inflate.
// Any other input passes.
bool pngDataWithinBounds(const uint8_t* data, size_t size);

// For a JPEG: false when it holds more than MAX_JPEG_SCANS scans; each scan
// of a progressive JPEG costs a pass over the whole picture. Any other input
// passes.
inline constexpr int MAX_JPEG_SCANS = 500;
bool jpegScanCountWithinLimit(const uint8_t* data, size_t size);

} // namespace pixmill::detail
