/*
 * Builds the byte frames of the serial LED protocols in buffers the caller owns. A create function
 * sizes the buffer and writes the fixed bytes, and the matching fill function then puts in the
 * colours for each refresh and returns the number of bytes to send, or 0 if the buffer is too
 * small. Nothing is kept between calls, so create has to run first and again when the layout
 * changes. Some fill functions derive the LED count from the buffer size alone. The block copies
 * rely on ColorRgb being exactly three bytes in the order red, green, blue.
 */
#include <led-drivers/serial/SerialFrames.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace serialframes {

namespace {

// Copies the RGB bytes of at most maxLeds colours to dest and clears the rest
// of an area of maxLeds LEDs, so a frame with fewer colours than the layout
// never leaves the bytes of an earlier frame behind.
void copyRgb(uint8_t* dest, const std::vector<ColorRgb>& leds, size_t maxLeds)
{
	const size_t count = std::min(leds.size(), maxLeds);
	// An empty vector may return a null pointer from data(), which memcpy must not receive even
	// for zero bytes.
	if (count > 0)
		std::memcpy(dest, leds.data(), count * sizeof(ColorRgb));
	if (count < maxLeds)
		std::memset(dest + count * sizeof(ColorRgb), 0, (maxLeds - count) * sizeof(ColorRgb));
}

} // namespace

// ---------------------------------------------------------------- Adalight

uint8_t adalightWhiteLimit(double percent)
{
	if (!(percent > 0.0)) // also catches NaN
		return 0;
	// For example 50 gives 127.5 and is rounded to 128.
	const double value = std::round(percent * 255.0 / 100.0); // half away from zero
	// Large values are capped before the cast, because converting a double outside the range of
	// uint8_t is undefined.
	return value >= 255.0 ? 255 : uint8_t(value);
}

// Writes the header and sizes the buffer for one of three layouts: plain, EZU or LightBerry
// APA102. The mode is also an output, since a LightBerry request that loses to EZU is cleared in
// it.
void adalightCreateHeader(Buffer& buffer, int ledCount, AdalightMode& mode)
{
	const int n = std::max(ledCount, 0);
	unsigned countField;

	if (mode.lightBerryApa102 && !mode.ezu)
	{
		// The end frame has one byte per 16 LEDs, rounded up, and at least four: 64 LEDs need 4
		// bytes, 100 LEDs need 7.
		const size_t endFrame = size_t(std::max(4, (n + 15) / 16));
		buffer.assign(ADALIGHT_HEADER_SIZE + 4 + 4 * size_t(n) + endFrame, 0);
		// Offset 10 skips the header and the four zero bytes of the APA102 start frame. 0xFF opens
		// each LED's group with full brightness; adalightFill leaves that byte alone.
		for (int i = 0; i < n; ++i)
			buffer[10 + 4 * size_t(i)] = 0xFF;
		countField = unsigned(n);
		buffer[0] = 'A';
		buffer[1] = 'd';
		buffer[2] = 'a';
	}
	else
	{
		mode.lightBerryApa102 = false;
		// This layout carries the number of LEDs minus one, while the LightBerry layout above
		// carries the number itself.
		countField = unsigned(n - 1);
		// The extra 8 bytes for EZU leave room for four calibration bytes and three check bytes;
		// adalightFill returns the length really used.
		buffer.assign(ADALIGHT_HEADER_SIZE + 3 * size_t(n) + (mode.ezu ? 8 : 0), 0);
		buffer[0] = mode.ezu ? 'E' : 'A';
		buffer[1] = mode.ezu ? 'z' : 'd';
		buffer[2] = mode.ezu ? (mode.whiteChannelCalibration ? 'U' : 'u') : 'a';
	}

	buffer[3] = uint8_t((countField >> 8) & 0xFF);
	buffer[4] = uint8_t(countField & 0xFF);
	// For 100 LEDs in the plain layout the count field is 99, so the bytes are 0x00, 0x63 and the
	// check 0x00 ^ 0x63 ^ 0x55 = 0x36.
	buffer[5] = uint8_t(buffer[3] ^ buffer[4] ^ 0x55);
}

// Computes a plain sum, a sum of the running sums and a sum of each byte XORed with its position,
// all modulo 255. The second and third make the order of bytes count. For the bytes 1 and 2 the
// result is 3, 4, 4.
void ezuCheckBytes(const uint8_t* data, size_t size, uint8_t out[3])
{
	// The sums are taken modulo 255 once per block instead of once per byte:
	// within a block of 4096 bytes the running sums stay far below 2^32
	// (255 * 4096 * 4097 / 2 plus the carried remainders).
	constexpr size_t BLOCK = 4096;
	uint32_t s1 = 0, s2 = 0, s3 = 0;
	size_t i = 0;
	while (i < size)
	{
		const size_t end = std::min(size, i + BLOCK);
		for (; i < end; ++i)
		{
			const uint32_t byte = data[i];
			s1 += byte;
			s2 += s1;
			// The position counts through the whole data and does not restart with a block, so the
			// block size has no effect on the result.
			s3 += byte ^ (i & 0xFF);
		}
		s1 %= 255;
		s2 %= 255;
		s3 %= 255;
	}
	out[0] = uint8_t(s1);
	out[1] = uint8_t(s2);
	// The third check byte is never sent as 0x41; 0xAA takes its place.
	out[2] = (s3 == 0x41) ? 0xAA : uint8_t(s3);
}

size_t adalightFill(Buffer& buffer, const std::vector<ColorRgb>& leds, const AdalightMode& mode)
{
	const size_t m = leds.size();

	if (mode.lightBerryApa102 && !mode.ezu)
	{
		if (buffer.size() < ADALIGHT_HEADER_SIZE + 4 + 4 * m)
			return 0;
		uint8_t* group = buffer.data() + 10;
		for (const ColorRgb& color : leds)
		{
			group[1] = color.red;
			group[2] = color.green;
			group[3] = color.blue;
			group += 4;
		}
		// The whole buffer is sent, because the end frame lies behind the last LED.
		return buffer.size();
	}

	const size_t rgbSize = 3 * m;
	if (buffer.size() < ADALIGHT_HEADER_SIZE + rgbSize + (mode.ezu ? 8 : 0))
		return 0;

	uint8_t* out = buffer.data() + ADALIGHT_HEADER_SIZE;
	if (m > 0)
		std::memcpy(out, leds.data(), rgbSize);
	size_t end = ADALIGHT_HEADER_SIZE + rgbSize;

	if (mode.ezu)
	{
		if (mode.whiteChannelCalibration)
		{
			buffer[end++] = mode.whiteChannelLimit;
			buffer[end++] = mode.whiteChannelRed;
			buffer[end++] = mode.whiteChannelGreen;
			buffer[end++] = mode.whiteChannelBlue;
		}
		// The calibration bytes are part of the checked data, so they have to be in place before
		// this call.
		ezuCheckBytes(out, end - ADALIGHT_HEADER_SIZE, buffer.data() + end);
		end += 3;
	}
	// With EZU but no calibration this is less than the buffer size, and the spare bytes at the
	// end are not sent.
	return end;
}

// ---------------------------------------------------------------- AtmoLight

void atmoCreateFrame(Buffer& buffer)
{
	buffer.assign(ATMO_FRAME_SIZE, 0);
	buffer[0] = 0xFF;
	buffer[1] = 0x00;
	buffer[2] = 0x00;
	buffer[3] = 0x0F;
}

size_t atmoFill(Buffer& buffer, const std::vector<ColorRgb>& leds)
{
	if (buffer.size() < ATMO_FRAME_SIZE)
		return 0;
	copyRgb(buffer.data() + 4, leds, ATMO_LED_COUNT);
	return ATMO_FRAME_SIZE;
}

// ---------------------------------------------------------------- DMX512

bool dmxLayoutFor(const QString& dmxType, int ledCount, DmxLayout& layout)
{
	// The comparison is case-sensitive, so "Raw" is not accepted. On failure the layout is left
	// untouched.
	if (dmxType == QLatin1String("raw"))
	{
		layout.deviceType = 0;
		layout.slotsPerLed = 3;
	}
	else if (dmxType == QLatin1String("McCrypt"))
	{
		layout.deviceType = 1;
		layout.slotsPerLed = 4;
	}
	else
		return false;

	layout.start = 1;
	// A DMX512 packet has 512 slots behind the start code: that is room for 170 LEDs with three
	// slots or 128 with four. Further LEDs are left out.
	layout.ledCount = std::min(std::max(ledCount, 0), 512 / layout.slotsPerLed);
	// The extra one is the start code, so 128 LEDs with four slots make 513 bytes.
	layout.channelCount = layout.slotsPerLed * layout.ledCount + 1;
	return true;
}

void dmxCreateFrame(Buffer& buffer, const DmxLayout& layout)
{
	// byte 0 is the DMX start code 0
	buffer.assign(size_t(std::max(layout.channelCount, 1)), 0);
}

size_t dmxFill(Buffer& buffer, const std::vector<ColorRgb>& leds, const DmxLayout& layout)
{
	const size_t channels = size_t(std::max(layout.channelCount, 1));
	if (buffer.size() < channels)
		return 0;

	const size_t dmxLeds = size_t(std::max(layout.ledCount, 0));
	if (layout.deviceType == 0)
	{
		copyRgb(buffer.data() + 1, leds, dmxLeds);
	}
	else
	{
		const size_t count = std::min(leds.size(), dmxLeds);
		uint8_t* slot = buffer.data() + 1;
		// The loop covers the whole layout, so LEDs without a colour go out as a default ColorRgb,
		// with the fourth slot still at 0xFF.
		for (size_t j = 0; j < dmxLeds; ++j, slot += 4)
		{
			const ColorRgb color = (j < count) ? leds[j] : ColorRgb();
			slot[0] = color.red;
			slot[1] = color.green;
			slot[2] = color.blue;
			slot[3] = 0xFF;
		}
	}
	return channels;
}

// ---------------------------------------------------------------- Karatelight

bool karateLedCountValid(int ledCount)
{
	return ledCount == 8 || ledCount == 16;
}

void karateCreateFrame(Buffer& buffer, int ledCount)
{
	const int n = std::max(ledCount, 0);
	buffer.assign(3 * size_t(n) + 4, 0);
	buffer[0] = 0xAA;
	buffer[1] = 0x12;
	buffer[2] = 0x00;
	// The accepted counts 8 and 16 give 24 and 48, which fit this single byte.
	buffer[3] = uint8_t(3 * n);
}

size_t karateFill(Buffer& buffer, const std::vector<ColorRgb>& leds)
{
	if (buffer.size() < 4)
		return 0;
	// The LED count comes from the buffer: 52 bytes mean (52 - 4) / 3 = 16 LEDs.
	const size_t ledCount = (buffer.size() - 4) / 3;
	const size_t count = std::min(leds.size(), ledCount);
	uint8_t* out = buffer.data() + 4;
	for (size_t j = 0; j < ledCount; ++j, out += 3)
	{
		const ColorRgb color = (j < count) ? leds[j] : ColorRgb();
		// The bytes go out as green, blue, red, so the colours cannot be copied as one block.
		out[0] = color.green;
		out[1] = color.blue;
		out[2] = color.red;
	}

	// The check byte is the XOR of all other bytes, so index 2 is skipped and the colours must be
	// in place first. Eight black LEDs give 0xAA ^ 0x12 ^ 0x18 = 0xA0.
	uint8_t check = uint8_t(buffer[0] ^ buffer[1]);
	for (size_t i = 3; i < buffer.size(); ++i)
		check ^= buffer[i];
	buffer[2] = check;
	return buffer.size();
}

// ---------------------------------------------------------------- SEDU

bool seduClassFor(int ledCount, SeduClass& sizeClass)
{
	// The classes have to stay in ascending order of capacity, since the first one that fits is
	// taken. 85 LEDs need 255 bytes and get 0xA1, 86 need 258 and get 0xA2, and more than 1024 fit
	// none.
	static constexpr SeduClass classes[] = {
		{ 0xA1, 256 }, { 0xA2, 512 }, { 0xB0, 768 }, { 0xB1, 1536 }, { 0xB2, 3072 }
	};
	const long long channels = 3LL * std::max(ledCount, 0);
	for (const SeduClass& candidate : classes)
	{
		if (candidate.capacity >= channels)
		{
			sizeClass = candidate;
			return true;
		}
	}
	return false;
}

void seduCreateFrame(Buffer& buffer, const SeduClass& sizeClass)
{
	// The three extra bytes are the start byte, the mode byte and the end byte.
	buffer.assign(size_t(sizeClass.capacity) + 3, 0);
	buffer[0] = 'Z';
	buffer[1] = sizeClass.modeByte;
	buffer.back() = 0xA5;
}

size_t seduFill(Buffer& buffer, const std::vector<ColorRgb>& leds)
{
	if (buffer.size() < 3)
		return 0;
	const size_t capacity = buffer.size() - 3;
	// Limiting the copy to the capacity keeps a longer list from overwriting the end byte.
	const size_t bytes = std::min(leds.size() * sizeof(ColorRgb), capacity);
	uint8_t* out = buffer.data() + 2;
	if (bytes > 0)
		std::memcpy(out, leds.data(), bytes);
	if (bytes < capacity)
		std::memset(out + bytes, 0, capacity - bytes);
	return buffer.size();
}

// ---------------------------------------------------------------- Skydimo

void skydimoCreateHeader(Buffer& buffer, int ledCount)
{
	const int n = std::max(ledCount, 0);
	buffer.assign(SKYDIMO_HEADER_SIZE + 3 * size_t(n), 0);
	buffer[0] = 'A';
	buffer[1] = 'd';
	buffer[2] = 'a';
	buffer[3] = 0x00;
	buffer[4] = 0x00;
	// The count has a single byte and stops at 255, while the buffer is sized for all n LEDs.
	buffer[5] = uint8_t(std::min(n, 255));
}

size_t skydimoFill(Buffer& buffer, const std::vector<ColorRgb>& leds)
{
	// The length follows the list passed in, so with fewer colours than the header was made for, a
	// shorter frame is returned.
	const size_t frameSize = SKYDIMO_HEADER_SIZE + 3 * leds.size();
	if (buffer.size() < frameSize)
		return 0;
	if (!leds.empty())
		std::memcpy(buffer.data() + SKYDIMO_HEADER_SIZE, leds.data(), 3 * leds.size());
	return frameSize;
}

// ---------------------------------------------------------------- TPM2

void tpm2CreateFrame(Buffer& buffer, int ledCount)
{
	const size_t rgbSize = 3 * size_t(std::max(ledCount, 0));
	buffer.assign(rgbSize + 5, 0);
	buffer[0] = 0xC9;
	buffer[1] = 0xDA;
	// The size field counts colour bytes, not LEDs, with the high byte first: 100 LEDs give 300,
	// stored as 0x01 0x2C.
	buffer[2] = uint8_t((rgbSize >> 8) & 0xFF);
	buffer[3] = uint8_t(rgbSize & 0xFF);
	buffer.back() = 0x36;
}

size_t tpm2Fill(Buffer& buffer, const std::vector<ColorRgb>& leds)
{
	if (buffer.size() < 5)
		return 0;
	// Five bytes are fixed, four in front and the end byte, so a buffer of 305 bytes holds 100
	// LEDs. copyRgb stays within that area and leaves the end byte intact.
	const size_t ledCount = (buffer.size() - 5) / 3;
	copyRgb(buffer.data() + 4, leds, ledCount);
	return buffer.size();
}

} // namespace serialframes
