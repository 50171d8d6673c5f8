// Byte layouts of the serial LED protocols, checked byte for byte.

#include <led-drivers/serial/SerialFrames.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace serialframes;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives consecutive byte values, so a swapped channel or a shifted LED shows up in the comparison.
// Values wrap at 256: with seed 0, LED 84 is 253, 254, 255 and LED 85 starts again at 0.
std::vector<ColorRgb> pattern(int count, uint8_t seed = 0)
{
	std::vector<ColorRgb> leds;
	for (int i = 0; i < count; ++i)
		leds.emplace_back(uint8_t(seed + 3 * i + 1), uint8_t(seed + 3 * i + 2), uint8_t(seed + 3 * i + 3));
	return leds;
}

// Fixes the channel order at red, green, blue. Protocols with another order or with extra bytes
// per LED build their expected bytes in their own test.
Bytes rgbBytes(const std::vector<ColorRgb>& leds)
{
	Bytes out;
	for (const ColorRgb& c : leds)
	{
		out.push_back(c.red);
		out.push_back(c.green);
		out.push_back(c.blue);
	}
	return out;
}

// The firmware's check bytes written out with plain modulo arithmetic.
Bytes referenceEzuCheck(const Bytes& data)
{
	// s2 adds up the running values of s1, which makes it depend on byte order: 1, 2 gives s1 3
	// and s2 4, while 2, 1 gives s1 3 and s2 5.
	unsigned s1 = 0, s2 = 0, s3 = 0;
	for (size_t i = 0; i < data.size(); ++i)
	{
		s1 = (s1 + data[i]) % 255;
		s2 = (s2 + s1) % 255;
		// The position key has eight bits, so byte 256 is keyed with 0 again.
		s3 = (s3 + (data[i] ^ (i % 256))) % 255;
	}
	return { uint8_t(s1), uint8_t(s2), uint8_t(s3 == 0x41 ? 0xAA : s3) };
}

// Takes the returned size, not the buffer's, because a buffer can be longer than the frame in it.
// The size must not exceed the buffer, which is why callers assert it first.
Bytes sent(const Buffer& buffer, size_t size)
{
	return Bytes(buffer.begin(), buffer.begin() + long(size));
}

} // namespace

// The header carries the LED count minus one, high byte first, then both bytes XORed with 0x55.
// For 300 LEDs the field is 299 = 0x012B, and 0x01 ^ 0x2B ^ 0x55 = 0x7F.
TEST(SerialFramesAdalight, PlainHeaderAndFrameForSeveralCounts)
{
	struct Case
	{
		int leds;
		uint8_t hi, lo, check;
	};
	const Case cases[] = {
		{ 1, 0x00, 0x00, 0x55 },
		{ 100, 0x00, 0x63, 0x36 },
		{ 256, 0x00, 0xFF, 0xAA },
		{ 300, 0x01, 0x2B, 0x7F },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.leds);
		AdalightMode mode;
		Buffer buffer;
		adalightCreateHeader(buffer, c.leds, mode);
		const auto leds = pattern(c.leds);
		const size_t size = adalightFill(buffer, leds, mode);
		ASSERT_EQ(size, size_t(6 + 3 * c.leds));

		Bytes expected = { 'A', 'd', 'a', c.hi, c.lo, c.check };
		const Bytes rgb = rgbBytes(leds);
		expected.insert(expected.end(), rgb.begin(), rgb.end());
		EXPECT_EQ(sent(buffer, size), expected);
	}
}

TEST(SerialFramesAdalight, EzuWithAndWithoutWhiteCalibration)
{
	// one LED by hand: s1 1,3,6  s2 1,4,10  s3 1^0, 2^1, 3^2 = 1+3+1
	{
		AdalightMode mode;
		mode.ezu = true;
		Buffer buffer;
		adalightCreateHeader(buffer, 1, mode);
		const size_t size = adalightFill(buffer, { ColorRgb(1, 2, 3) }, mode);
		EXPECT_EQ(sent(buffer, size), (Bytes{ 'E', 'z', 'u', 0x00, 0x00, 0x55, 1, 2, 3, 6, 10, 5 }));
	}

	for (bool white : { false, true })
	{
		for (int count : { 1, 100, 97 })
		{
			SCOPED_TRACE(testing::Message() << "white " << white << " leds " << count);
			AdalightMode mode;
			mode.ezu = true;
			mode.lightBerryApa102 = true; // Ezu wins and clears it
			mode.whiteChannelCalibration = white;
			mode.whiteChannelLimit = adalightWhiteLimit(50.0);
			mode.whiteChannelRed = 10;
			mode.whiteChannelGreen = 20;
			mode.whiteChannelBlue = 30;
			Buffer buffer;
			adalightCreateHeader(buffer, count, mode);
			EXPECT_FALSE(mode.lightBerryApa102);
			// Eight bytes are reserved after the colours whether or not white calibration is on.
			// The frame uses three or seven of them: 100 LEDs with calibration send 313 bytes from
			// a buffer of 314.
			EXPECT_EQ(buffer.size(), size_t(6 + 3 * count + 8));

			const auto leds = pattern(count, 7);
			const size_t size = adalightFill(buffer, leds, mode);
			ASSERT_EQ(size, size_t(6 + 3 * count + (white ? 4 : 0) + 3));

			const unsigned field = unsigned(count - 1);
			// The capital U in the third byte is the only header difference that announces the
			// four calibration bytes.
			Bytes expected = { 'E', 'z', uint8_t(white ? 'U' : 'u'), uint8_t(field >> 8), uint8_t(field & 0xFF),
				uint8_t((field >> 8) ^ (field & 0xFF) ^ 0x55) };
			Bytes payload = rgbBytes(leds);
			// The calibration bytes, limit first and then red, green, blue, join the payload
			// before the check bytes are worked out, so they are covered too. The six header bytes
			// are not.
			if (white)
				payload.insert(payload.end(), { 128, 10, 20, 30 });
			const Bytes check = referenceEzuCheck(payload);
			expected.insert(expected.end(), payload.begin(), payload.end());
			expected.insert(expected.end(), check.begin(), check.end());
			EXPECT_EQ(sent(buffer, size), expected);
		}
	}
}

TEST(SerialFramesAdalight, EzuThirdCheckByteOf0x41GoesOutAs0xAA)
{
	// find a one-LED frame whose position-keyed sum is 0x41
	bool found = false;
	for (int r = 0; r < 256 && !found; ++r)
	{
		const Bytes payload = { uint8_t(r), 0, 0 };
		// The two zero channels still add their positions 1 and 2, so the sum is r + 3. The loop
		// therefore stops at r = 62, where 62 + 3 = 65 = 0x41.
		const unsigned s3 = (unsigned(r) + (0 ^ 1) + (0 ^ 2)) % 255;
		if (s3 != 0x41)
			continue;
		found = true;
		AdalightMode mode;
		mode.ezu = true;
		Buffer buffer;
		adalightCreateHeader(buffer, 1, mode);
		const size_t size = adalightFill(buffer, { ColorRgb(uint8_t(r), 0, 0) }, mode);
		ASSERT_EQ(size, 12u);
		// Six header bytes and three colour bytes put the check bytes at 9, 10 and 11, the third
		// one last.
		EXPECT_EQ(buffer[11], 0xAA);
		EXPECT_EQ(sent(buffer, size), (Bytes{ 'E', 'z', 'u', 0, 0, 0x55, uint8_t(r), 0, 0,
										  referenceEzuCheck(payload)[0], referenceEzuCheck(payload)[1], 0xAA }));
	}
	// Without this the test would pass without checking anything if no red value gave the sum.
	EXPECT_TRUE(found);

	// the position wraps after 255: over 300 bytes the sum still matches the reference
	Bytes data(300);
	for (size_t i = 0; i < data.size(); ++i)
		data[i] = uint8_t(i * 7 + 3);
	uint8_t out[3];
	ezuCheckBytes(data.data(), data.size(), out);
	EXPECT_EQ((Bytes{ out[0], out[1], out[2] }), referenceEzuCheck(data));
}

// The percentage is scaled to 255 and limited to the byte range: 1 % is 2.55 and gives 3, 50 % is
// 127.5 and gives 128, while 250 % and -5 % end at 255 and 0.
TEST(SerialFramesAdalight, WhiteLimitFromPercent)
{
	const struct
	{
		double percent;
		uint8_t value;
	} cases[] = { { 0.0, 0 }, { 1.0, 3 }, { 50.0, 128 }, { 0.2, 1 }, { 100.0, 255 }, { 250.0, 255 }, { -5.0, 0 } };
	for (const auto& c : cases)
		EXPECT_EQ(adalightWhiteLimit(c.percent), c.value) << c.percent;
}

// Here the header holds the LED count itself, not the count minus one. Four zero bytes follow it,
// then four bytes per LED starting with 0xFF, then a zeroed end frame.
TEST(SerialFramesAdalight, LightBerryLayout)
{
	for (int count : { 1, 16, 33, 100 })
	{
		SCOPED_TRACE(count);
		AdalightMode mode;
		mode.lightBerryApa102 = true;
		Buffer buffer;
		adalightCreateHeader(buffer, count, mode);
		EXPECT_TRUE(mode.lightBerryApa102);
		// One end byte for every 16 LEDs, rounded up, but at least four: 33 LEDs would need 3 and
		// get 4, 100 LEDs get 7.
		const size_t endFrame = size_t(std::max(4, (count + 15) / 16));
		ASSERT_EQ(buffer.size(), 6 + 4 + 4 * size_t(count) + endFrame);

		const auto leds = pattern(count, 40);
		const size_t size = adalightFill(buffer, leds, mode);
		ASSERT_EQ(size, buffer.size());

		Bytes expected = { 'A', 'd', 'a', uint8_t(count >> 8), uint8_t(count & 0xFF),
			uint8_t((count >> 8) ^ (count & 0xFF) ^ 0x55), 0, 0, 0, 0 };
		for (const ColorRgb& c : leds)
			expected.insert(expected.end(), { 0xFF, c.red, c.green, c.blue });
		expected.insert(expected.end(), endFrame, 0);
		EXPECT_EQ(sent(buffer, size), expected);
	}
}

TEST(SerialFramesAdalight, LightBerryEndFrameIsClearedWhenTheCountShrinks)
{
	AdalightMode mode;
	mode.lightBerryApa102 = true;
	Buffer buffer;
	adalightCreateHeader(buffer, 20, mode);
	adalightFill(buffer, std::vector<ColorRgb>(20, ColorRgb(0xEE, 0xDD, 0xCC)), mode);

	// The buffer is reused on purpose. With 18 LEDs the end frame covers bytes 82 to 85, where the
	// 19th LED of the longer frame stood, so merely shortening the buffer would leave its colours
	// there.
	adalightCreateHeader(buffer, 18, mode);
	const size_t size = adalightFill(buffer, std::vector<ColorRgb>(18, ColorRgb(1, 2, 3)), mode);
	ASSERT_EQ(size, 6 + 4 + 4 * 18 + 4u);
	for (size_t i = 6 + 4 + 4 * 18; i < size; ++i)
		EXPECT_EQ(buffer[i], 0) << "end frame byte " << i;
}

TEST(SerialFramesAdalight, ShortBufferSkipsTheFrame)
{
	AdalightMode mode;
	Buffer buffer;
	adalightCreateHeader(buffer, 10, mode);
	EXPECT_EQ(adalightFill(buffer, pattern(11), mode), 0u);

	mode.ezu = true;
	// The Ezu buffer for 10 LEDs has 44 bytes and a frame of 11 would take only 42, yet it must be
	// refused: the spare bytes at the end are not room for another LED.
	adalightCreateHeader(buffer, 10, mode);
	EXPECT_EQ(adalightFill(buffer, pattern(11), mode), 0u);
	// A refused frame leaves the buffer usable for the right count, without a new header.
	EXPECT_EQ(adalightFill(buffer, pattern(10), mode), size_t(6 + 30 + 3));
}

// The frame always has 19 bytes: four of header, the last being 0x0F for the 15 colour bytes, and
// five LEDs. With two LEDs, bytes 10 to 18 must be zeroed, or the previous frame would show.
TEST(SerialFramesOthers, AtmoLight)
{
	Buffer buffer;
	atmoCreateFrame(buffer);
	const auto leds = pattern(5);
	const size_t size = atmoFill(buffer, leds);
	Bytes expected = { 0xFF, 0x00, 0x00, 0x0F };
	const Bytes rgb = rgbBytes(leds);
	expected.insert(expected.end(), rgb.begin(), rgb.end());
	EXPECT_EQ(sent(buffer, size), expected);

	// a short frame leaves no stale colours behind
	const size_t shortSize = atmoFill(buffer, pattern(2));
	ASSERT_EQ(shortSize, 19u);
	for (size_t i = 4 + 6; i < 19; ++i)
		EXPECT_EQ(buffer[i], 0);
}

TEST(SerialFramesOthers, DmxRawAndMcCrypt)
{
	DmxLayout layout;
	// Type names are matched with their exact case, so only "raw" and "McCrypt" are accepted
	// below.
	EXPECT_FALSE(dmxLayoutFor("invalid", 10, layout));
	EXPECT_FALSE(dmxLayoutFor("mccrypt", 10, layout));
	EXPECT_FALSE(dmxLayoutFor("RAW", 10, layout));

	struct Case
	{
		const char* type;
		int leds;
		int dmxLeds;
		size_t frame;
	};
	// A frame is one start byte plus at most 512 channels, and only whole LEDs are sent. Raw uses
	// three channels each, so 170 LEDs make 511 bytes; McCrypt uses four, so 128 LEDs make 513.
	const Case cases[] = {
		{ "raw", 10, 10, 31 },
		{ "raw", 200, 170, 511 },
		{ "McCrypt", 10, 10, 41 },
		{ "McCrypt", 200, 128, 513 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.type << " " << c.leds);
		ASSERT_TRUE(dmxLayoutFor(c.type, c.leds, layout));
		EXPECT_EQ(layout.ledCount, c.dmxLeds);
		EXPECT_EQ(size_t(layout.channelCount), c.frame);
		Buffer buffer;
		dmxCreateFrame(buffer, layout);
		// The pattern keeps all the LEDs, also those beyond the layout's count, so the fill itself
		// has to stop at the limit.
		const auto leds = pattern(c.leds);
		const size_t size = dmxFill(buffer, leds, layout);
		ASSERT_EQ(size, c.frame);

		Bytes expected = { 0x00 };
		for (int j = 0; j < c.dmxLeds; ++j)
		{
			expected.insert(expected.end(), { leds[size_t(j)].red, leds[size_t(j)].green, leds[size_t(j)].blue });
			// Device type 1 is the McCrypt layout, whose fourth channel is 0xFF for each LED.
			if (layout.deviceType == 1)
				expected.push_back(0xFF);
		}
		EXPECT_EQ(sent(buffer, size), expected);
	}
}

TEST(SerialFramesOthers, KaratelightChecksumAndOrder)
{
	EXPECT_TRUE(karateLedCountValid(8));
	EXPECT_TRUE(karateLedCountValid(16));
	EXPECT_FALSE(karateLedCountValid(9));
	EXPECT_FALSE(karateLedCountValid(0));

	for (int count : { 8, 16 })
	{
		SCOPED_TRACE(count);
		Buffer buffer;
		karateCreateFrame(buffer, count);
		const auto leds = pattern(count, 90);
		const size_t size = karateFill(buffer, leds);
		ASSERT_EQ(size, size_t(3 * count + 4));

		// The third byte is a placeholder for the checksum, and the fourth is the number of colour
		// bytes: 24 for 8 LEDs, 48 for 16.
		Bytes expected = { 0xAA, 0x12, 0x00, uint8_t(3 * count) };
		for (const ColorRgb& c : leds)
			expected.insert(expected.end(), { c.green, c.blue, c.red });
		uint8_t check = 0;
		// The checksum XORs the header and the colours but leaves out its own place at index 2.
		for (size_t i = 0; i < expected.size(); ++i)
			if (i != 2)
				check ^= expected[i];
		expected[2] = check;
		EXPECT_EQ(sent(buffer, size), expected);
	}
}

TEST(SerialFramesOthers, SeduSizeClasses)
{
	struct Case
	{
		int leds;
		bool fits;
		uint8_t mode;
		int capacity;
	};
	// The smallest class that holds three bytes per LED is chosen: 85 LEDs need 255 and fit 256,
	// 86 need 258 and move up to 512. 1025 LEDs need 3075, more than the largest class of 3072.
	const Case cases[] = {
		{ 1, true, 0xA1, 256 },     { 85, true, 0xA1, 256 },     { 86, true, 0xA2, 512 },
		{ 170, true, 0xA2, 512 },   { 171, true, 0xB0, 768 },    { 300, true, 0xB1, 1536 },
		{ 1024, true, 0xB2, 3072 }, { 1025, false, 0, 0 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.leds);
		SeduClass sizeClass{};
		ASSERT_EQ(seduClassFor(c.leds, sizeClass), c.fits);
		if (!c.fits)
			continue;
		EXPECT_EQ(sizeClass.modeByte, c.mode);
		Buffer buffer;
		seduCreateFrame(buffer, sizeClass);
		const auto leds = pattern(c.leds);
		const size_t size = seduFill(buffer, leds);
		ASSERT_EQ(size, size_t(c.capacity + 3));

		Bytes expected = { 'Z', c.mode };
		const Bytes rgb = rgbBytes(leds);
		expected.insert(expected.end(), rgb.begin(), rgb.end());
		// Unused capacity is padded with zeros, so the end byte 0xA5 has a fixed place in each
		// class, whatever the LED count.
		expected.resize(size_t(c.capacity) + 2, 0);
		expected.push_back(0xA5);
		EXPECT_EQ(sent(buffer, size), expected);
	}

	// a frame with more colours than the class holds never writes past it
	SeduClass small{};
	ASSERT_TRUE(seduClassFor(10, small));
	Buffer buffer;
	seduCreateFrame(buffer, small);
	// Surplus colours are cut off here, unlike Adalight and Skydimo, which refuse the frame and
	// return 0. The end byte must survive the cut.
	EXPECT_EQ(seduFill(buffer, pattern(200)), 259u);
	EXPECT_EQ(buffer.size(), 259u);
	EXPECT_EQ(buffer.back(), 0xA5);
}

// The count has a single byte and stops at 255. For 300 LEDs the header says 255, but all 906
// bytes are still sent.
TEST(SerialFramesOthers, SkydimoCountByteAndFrame)
{
	for (int count : { 1, 10, 255, 300 })
	{
		SCOPED_TRACE(count);
		Buffer buffer;
		skydimoCreateHeader(buffer, count);
		const auto leds = pattern(count);
		const size_t size = skydimoFill(buffer, leds);
		ASSERT_EQ(size, size_t(6 + 3 * count));
		Bytes expected = { 'A', 'd', 'a', 0, 0, uint8_t(std::min(count, 255)) };
		const Bytes rgb = rgbBytes(leds);
		expected.insert(expected.end(), rgb.begin(), rgb.end());
		EXPECT_EQ(sent(buffer, size), expected);
	}
	Buffer buffer;
	skydimoCreateHeader(buffer, 10);
	EXPECT_EQ(skydimoFill(buffer, pattern(11)), 0u);
}

// The size field counts colour bytes, not LEDs, high byte first: 100 LEDs give 300 = 0x012C. The
// frame adds five bytes, four in front and the closing 0x36.
TEST(SerialFramesOthers, Tpm2)
{
	for (int count : { 1, 10, 100 })
	{
		SCOPED_TRACE(count);
		Buffer buffer;
		tpm2CreateFrame(buffer, count);
		const auto leds = pattern(count);
		const size_t size = tpm2Fill(buffer, leds);
		ASSERT_EQ(size, size_t(3 * count + 5));
		Bytes expected = { 0xC9, 0xDA, uint8_t((3 * count) >> 8), uint8_t((3 * count) & 0xFF) };
		const Bytes rgb = rgbBytes(leds);
		expected.insert(expected.end(), rgb.begin(), rgb.end());
		expected.push_back(0x36);
		EXPECT_EQ(sent(buffer, size), expected);
	}
}
