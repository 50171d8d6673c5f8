#pragma once

// Byte layouts of the serial LED protocols. Each protocol sizes its frame
// buffer once (header and fixed bytes) and then only copies the colours of a
// frame into it and computes its check bytes; the drivers hand the result to
// the serial port. Pure functions, no port and no logging, so every layout can
// be checked byte for byte.

#include <utils/ColorRgb.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace serialframes {

using Buffer = std::vector<uint8_t>;

// ---------------------------------------------------------------- Adalight

struct AdalightMode
{
	bool lightBerryApa102 = false;
	bool ezu = false;
	bool whiteChannelCalibration = false;
	uint8_t whiteChannelLimit = 255;
	uint8_t whiteChannelRed = 255;
	uint8_t whiteChannelGreen = 255;
	uint8_t whiteChannelBlue = 255;
};

constexpr int ADALIGHT_HEADER_SIZE = 6;

// "white_channel_limit" (percent) to the byte the firmware expects:
// value * 255 / 100 rounded half away from zero, kept within 0..255.
uint8_t adalightWhiteLimit(double percent);

// Sizes the buffer for ledCount LEDs and writes the header. The Ezu mode wins
// over the LightBerry layout (whose flag is then cleared in mode). The whole
// buffer is cleared first, so no bytes of an earlier, longer layout survive in
// the LightBerry start and end frames.
void adalightCreateHeader(Buffer& buffer, int ledCount, AdalightMode& mode);

// Copies the colours (and in Ezu mode the calibration and check bytes) into a
// buffer laid out by adalightCreateHeader for leds.size() LEDs. Returns the
// number of bytes to send, 0 when the buffer is too short for the frame.
size_t adalightFill(Buffer& buffer, const std::vector<ColorRgb>& leds, const AdalightMode& mode);

// The three Ezu check bytes over data[0..size): Fletcher's two sums modulo 255
// and a position-keyed sum; an s3 of 0x41 is replaced by 0xAA.
void ezuCheckBytes(const uint8_t* data, size_t size, uint8_t out[3]);

// ---------------------------------------------------------------- AtmoLight

constexpr int ATMO_LED_COUNT = 5;
constexpr size_t ATMO_FRAME_SIZE = 4 + 3 * ATMO_LED_COUNT;

void atmoCreateFrame(Buffer& buffer);
size_t atmoFill(Buffer& buffer, const std::vector<ColorRgb>& leds);

// ---------------------------------------------------------------- DMX512

struct DmxLayout
{
	int deviceType = 0; // 0 raw, 1 McCrypt
	int start = 1;
	int slotsPerLed = 3;
	int ledCount = 0;
	int channelCount = 0;
};

// The layout for a "dmxtype" ("raw" or "McCrypt", exact case) and a LED
// count; false for an unknown type.
bool dmxLayoutFor(const QString& dmxType, int ledCount, DmxLayout& layout);
void dmxCreateFrame(Buffer& buffer, const DmxLayout& layout);
size_t dmxFill(Buffer& buffer, const std::vector<ColorRgb>& leds, const DmxLayout& layout);

// ---------------------------------------------------------------- Karatelight

bool karateLedCountValid(int ledCount);
void karateCreateFrame(Buffer& buffer, int ledCount);
size_t karateFill(Buffer& buffer, const std::vector<ColorRgb>& leds);

// ---------------------------------------------------------------- SEDU

struct SeduClass
{
	uint8_t modeByte;
	int capacity;
};

// The first size class whose channel capacity holds 3 * ledCount bytes;
// false when none does.
bool seduClassFor(int ledCount, SeduClass& sizeClass);
void seduCreateFrame(Buffer& buffer, const SeduClass& sizeClass);
size_t seduFill(Buffer& buffer, const std::vector<ColorRgb>& leds);

// ---------------------------------------------------------------- Skydimo

constexpr int SKYDIMO_HEADER_SIZE = 6;

void skydimoCreateHeader(Buffer& buffer, int ledCount);
// Returns the bytes to send, 0 when the buffer is too short for the frame.
size_t skydimoFill(Buffer& buffer, const std::vector<ColorRgb>& leds);

// ---------------------------------------------------------------- TPM2

void tpm2CreateFrame(Buffer& buffer, int ledCount);
size_t tpm2Fill(Buffer& buffer, const std::vector<ColorRgb>& leds);

} // namespace serialframes
