/*
 * Runs tables of colours through the ColorUtils conversions between RGB and HSV or HSL and
 * compares the results with fixed values. Two wrappers turn the output references of the
 * conversions to RGB into one tuple, so a case is a single comparison; the reverse tests call
 * ColorUtils directly. In the table tests the outputs start at values no case expects, so an
 * output left unwritten fails. The last test chains both HSV directions over the hue circle.
 */
#include <gtest/gtest.h>

#include <utils/ColorUtils.h>

#include <tuple>

// Expected values follow the fixed arithmetic of each conversion: truncation
// where the conversion truncates, halves away from zero where it rounds, and
// the single-precision results where those decide (e.g. hue 359 vs 360).

namespace {

using Rgb = std::tuple<int, int, int>;

// The arguments are narrowed to the conversion's own types, so a case has to keep hue within 16
// bits and the other two within a byte.
Rgb hsv2rgb(int hue, int saturation, int value)
{
	uint8_t r = 1, g = 1, b = 1;
	ColorUtils::hsv2rgb(uint16_t(hue), uint8_t(saturation), uint8_t(value), r, g, b);
	return { r, g, b };
}

Rgb hsl2rgb(int hue, float saturation, float luminance)
{
	uint8_t r = 1, g = 1, b = 1;
	ColorUtils::hsl2rgb(uint16_t(hue), saturation, luminance, r, g, b);
	return { r, g, b };
}

} // namespace

TEST(ColorUtilsTest, Hsv2Rgb)
{
	struct Case
	{
		int hue, saturation, value;
		Rgb expected;
	};
	// The lowest channel is value * (1 - saturation / 255). For { 210, 100, 50 } that is 50 * (1 -
	// 100 / 255) = 30.4, so red is 30. Hue 210 lies halfway between 180 and 240, which takes off
	// half as much: green is 40.2, stored as 40, and blue keeps the value 50.
	const Case cases[] = {
		{ 0, 255, 255, { 255, 0, 0 } },
		{ 120, 255, 255, { 0, 255, 0 } },
		{ 300, 255, 255, { 255, 0, 255 } },
		{ 360, 255, 255, { 255, 0, 0 } }, // 360 is 0
		{ 720, 255, 255, { 255, 0, 0 } },
		{ 400, 255, 255, { 255, 170, 0 } }, // wrapped to 40
		{ 30, 255, 255, { 255, 128, 0 } },	// 127.5 rounds away from zero
		{ 0, 128, 255, { 255, 127, 127 } },
		{ 210, 100, 50, { 30, 40, 50 } },
		{ 90, 200, 100, { 61, 100, 22 } },
		{ 0, 0, 200, { 200, 200, 200 } }, // no saturation: the value everywhere
		{ 123, 0, 0, { 0, 0, 0 } },
	};
	for (const Case& c : cases)
		EXPECT_EQ(hsv2rgb(c.hue, c.saturation, c.value), c.expected)
			<< "hsv " << c.hue << "," << c.saturation << "," << c.value;
}

TEST(ColorUtilsTest, Hsl2RgbTruncates)
{
	struct Case
	{
		int hue;
		float saturation, luminance;
		Rgb expected;
	};
	// For { 200, 0.5, 0.25 } the channels reach 0.125 to either side of the luminance: red is
	// 0.125 * 255 = 31.9 and blue 0.375 * 255 = 95.6. They are cut to 31 and 95, where rounding
	// would give 32 and 96.
	const Case cases[] = {
		{ 0, 0.0f, 0.5f, { 127, 127, 127 } }, // 127.5 truncated, not 128
		{ 0, 0.0f, 1.0f, { 255, 255, 255 } },
		{ 0, 0.0f, 0.0f, { 0, 0, 0 } },
		{ 0, 1.0f, 0.5f, { 255, 0, 0 } },
		{ 120, 1.0f, 0.5f, { 0, 255, 0 } },
		{ 240, 1.0f, 0.5f, { 0, 0, 255 } },
		{ 60, 1.0f, 0.5f, { 255, 255, 0 } },
		{ 30, 1.0f, 0.5f, { 255, 127, 0 } },
		{ 359, 1.0f, 0.5f, { 255, 0, 4 } },
		{ 200, 0.5f, 0.25f, { 31, 74, 95 } },
		{ 300, 0.75f, 0.8f, { 242, 165, 242 } },
		{ 180, 0.3f, 0.6f, { 122, 183, 183 } },
		// Out of range luminance ends at the byte's limits instead of wrapping.
		{ 0, 0.0f, 1.5f, { 255, 255, 255 } },
		{ 0, 0.0f, -0.5f, { 0, 0, 0 } },
	};
	for (const Case& c : cases)
		EXPECT_EQ(hsl2rgb(c.hue, c.saturation, c.luminance), c.expected)
			<< "hsl " << c.hue << "," << c.saturation << "," << c.luminance;
}

TEST(ColorUtilsTest, Rgb2Hsl)
{
	struct Case
	{
		int r, g, b;
		int hue;
		float saturation, luminance;
	};
	// For { 200, 80, 81 } luminance is 280 / 510 = 0.549. Above one half, saturation divides by
	// what is left to white: 120 / (510 - 280) = 0.5217. Hue is 60 * (80 - 81) / 120 = -0.5, which
	// a full turn brings to 359.5.
	const Case cases[] = {
		{ 255, 0, 0, 0, 1.0f, 0.5f }, // 360 wrapped to 0
		{ 0, 0, 255, 240, 1.0f, 0.5f },
		{ 0, 255, 0, 120, 1.0f, 0.5f },
		{ 255, 255, 0, 60, 1.0f, 0.5f }, // red and green both maximal: the red formula
		{ 255, 128, 0, 30, 1.0f, 0.5f },
		{ 128, 0, 255, 270, 1.0f, 0.5f },
		{ 64, 128, 192, 210, 0.503937f, 0.501961f },
		{ 10, 200, 30, 126, 0.904762f, 0.411765f },
		{ 200, 80, 81, 359, 0.521739f, 0.549020f }, // 359.5 truncated
		{ 1, 2, 3, 210, 0.5f, 0.007843f },
		{ 250, 250, 251, 240, 0.111111f, 0.982353f },
	};
	for (const Case& c : cases)
	{
		uint16_t hue = 999;
		float saturation = -1.0f, luminance = -1.0f;
		ColorUtils::rgb2hsl(uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), hue, saturation, luminance);
		SCOPED_TRACE(testing::Message() << "rgb " << c.r << "," << c.g << "," << c.b);
		EXPECT_EQ(hue, c.hue);
		// The table gives six decimals, so the comparison needs a tolerance wider than that
		// rounding.
		EXPECT_NEAR(saturation, c.saturation, 1e-5);
		EXPECT_NEAR(luminance, c.luminance, 1e-5);
	}

	// Every grey: hue 0, saturation 0, luminance byte / 255.
	for (int v = 0; v < 256; ++v)
	{
		uint16_t hue = 999;
		float saturation = -1.0f, luminance = -1.0f;
		ColorUtils::rgb2hsl(uint8_t(v), uint8_t(v), uint8_t(v), hue, saturation, luminance);
		// An assertion ends the test at the first wrong grey instead of reporting up to 256 of
		// them.
		ASSERT_EQ(hue, 0) << v;
		ASSERT_EQ(saturation, 0.0f) << v;
		ASSERT_FLOAT_EQ(luminance, v / 255.0f) << v;
	}
}

TEST(ColorUtilsTest, Rgb2Hsv)
{
	struct Case
	{
		int r, g, b;
		int hue, saturation, value;
	};
	// Saturation is relative to the largest channel: { 200, 80, 81 } gives 120 / 200 * 255 = 153.
	// Black has no largest channel to divide by and is expected to give 0 for all three.
	const Case cases[] = {
		{ 255, 0, 255, 300, 255, 255 },
		{ 0, 0, 0, 0, 0, 0 },
		{ 255, 0, 1, 360, 255, 255 },	 // 359.76 rounds to 360, not 0
		{ 200, 80, 81, 360, 153, 200 }, // exactly 359.5
		{ 255, 255, 0, 60, 255, 255 },	 // red and green both maximal: the red formula
		{ 0, 255, 255, 180, 255, 255 },
		{ 1, 0, 0, 0, 255, 1 },
		{ 128, 128, 128, 0, 0, 128 },
		{ 64, 128, 192, 210, 170, 192 },
		{ 10, 200, 30, 126, 242, 200 },
		{ 2, 1, 1, 0, 128, 2 }, // saturation 127.5 rounds away from zero
	};
	for (const Case& c : cases)
	{
		uint16_t hue = 999;
		uint8_t saturation = 99, value = 99;
		ColorUtils::rgb2hsv(uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), hue, saturation, value);
		EXPECT_EQ(std::make_tuple(int(hue), int(saturation), int(value)), std::make_tuple(c.hue, c.saturation, c.value))
			<< "rgb " << c.r << "," << c.g << "," << c.b;
	}
}

TEST(ColorUtilsTest, FullySaturatedHuesSurviveTheRoundTrip)
{
	// One degree moves a channel by 255 / 60 = 4.25, so rounding to a byte costs at most about
	// 0.12 degrees and the hue rounds back exactly: hue 1 gives green 4, and 60 * 4 / 255 = 0.94
	// returns to 1. The loop stops before 360, which has the same colour as 0.
	for (int hue = 0; hue < 360; ++hue)
	{
		uint8_t r, g, b;
		ColorUtils::hsv2rgb(uint16_t(hue), 255, 255, r, g, b);
		uint16_t back;
		uint8_t saturation, value;
		ColorUtils::rgb2hsv(r, g, b, back, saturation, value);
		ASSERT_EQ(back, hue);
		ASSERT_EQ(saturation, 255);
		ASSERT_EQ(value, 255);
	}
}
