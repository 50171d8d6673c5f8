#pragma once

// Conversions of single colours between RGB bytes and the HSL and HSV models.
// The arithmetic (precision, truncation, rounding) is fixed, because LED
// colours and API values derived from these must come out identical on every
// run: hue in degrees (0..359, rgb2hsv may give 360), HSL saturation and
// luminance as floats 0..1, HSV saturation and value as bytes (255 = 1.0).

#include <cstdint>

namespace ColorUtils {

void hsl2rgb(uint16_t hue, float saturation, float luminance, uint8_t& red, uint8_t& green, uint8_t& blue);
void hsv2rgb(uint16_t hue, uint8_t saturation, uint8_t value, uint8_t& red, uint8_t& green, uint8_t& blue);
void rgb2hsl(uint8_t red, uint8_t green, uint8_t blue, uint16_t& hue, float& saturation, float& luminance);
void rgb2hsv(uint8_t red, uint8_t green, uint8_t blue, uint16_t& hue, uint8_t& saturation, uint8_t& value);

} // namespace ColorUtils
