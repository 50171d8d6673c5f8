#pragma once

// The exported functions of the pixmill image library: colour names, JPEG
// and PNG encoding, image decoding and SVG rendering.
//
// pixmill carries its own copy of the image types and of the frame-buffer
// pool: an image made here takes its pixels from pixmill's pool and gives
// them back there when its last handle goes, wherever that happens. Byte
// vectors filled here belong to the caller. No function keeps state between
// calls or logs; all may run on several threads at once.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(PIXMILL_BUILD)
#define PIXMILL_EXPORT __attribute__((visibility("default")))
#else
#define PIXMILL_EXPORT
#endif

namespace pixmill {

// Limits on what load2image decodes: the encoded bytes, each side and the
// pixel count (7680 x 4320). Larger input gives the 1x1 image without being
// decoded.
inline constexpr size_t MAX_INPUT_BYTES = 64u * 1024u * 1024u;
inline constexpr unsigned MAX_IMAGE_SIDE = 16384;
inline constexpr uint64_t MAX_IMAGE_PIXELS = 7680ull * 4320ull;

// "white", "red", "green", "blue", "yellow", "magenta" or "cyan" (exactly,
// case matters); any other name gives white.
PIXMILL_EXPORT ColorRgb colorRgbfromString(const std::string& colorName);

// Replaces out with a JPEG of the image (quality 75, fast DCT, 4:4:4). With
// scaleDown only every second row is encoded (full width, half the height,
// 4:2:2). out is empty when the encoder fails.
PIXMILL_EXPORT void encodeJpeg(std::vector<uint8_t>& out, Image<ColorRgb>& image, bool scaleDown);

// Decodes a JPEG, PNG, BMP or GIF file (the first frame) to RGB, 16-bit
// images reduced to 8 bits. Failure, including other formats and input over
// the limits above, gives the default 1x1 image (its pixel black).
PIXMILL_EXPORT Image<ColorRgb> load2image(const std::string& path);
PIXMILL_EXPORT Image<ColorRgb> load2image(const uint8_t* data, size_t size);

// Writes the image as an RGB PNG file, replacing `path` only when the whole
// file was written; false on any failure.
PIXMILL_EXPORT bool savePng(const std::string& path, const Image<ColorRgb>& image);

// Renders SVG text to an RGBA PNG (straight alpha, transparent background) of
// width x height. A width or height of 0 follows the document's aspect ratio
// (rounded up); both 0 use the document's own size. out is left unchanged when
// the text does not parse, nothing renders or encoding fails. Rendering needs
// a QGuiApplication (text in SVG needs the font database); without one out is
// left unchanged.
PIXMILL_EXPORT void svg2png(const std::string& svg, int width, int height, std::vector<uint8_t>& out);

} // namespace pixmill
