// "Candle", "Sparks" and "Rainbow waves" on LED lists, with repeatable
// random draws (srand).

#include "EffectsTestSupport.h"

#include <cstdlib>
#include <map>
#include <set>

using namespace effects_test;

// Covers the smallest lists, with one LED and with none. In both cases a tick must still report
// success.
TEST(SimpleLedAnimations, AStripOfOneLedIsLeftAlone)
{
	for (const char* name : { "Candle", "Sparks" })
	{
		SCOPED_TRACE(name);
		Driver driver(name, 1);
		// A colour that neither effect draws: "Candle" has values from 68 up and "Sparks" only
		// white and black. Any write to the LED would therefore show.
		driver.leds[0] = ColorRgb(1, 2, 3);
		for (int i = 0; i < 20; ++i)
			EXPECT_TRUE(driver.tick());
		EXPECT_EQ(driver.leds, std::vector<ColorRgb>{ ColorRgb(1, 2, 3) });

		Driver none(name, 0);
		EXPECT_TRUE(none.tick());
		EXPECT_TRUE(none.leds.empty());
	}
}

// Hue 28 .. 36 (the base hue 32 ± 4), full saturation, value 68 .. 255 in
// steps of 17; over many draws every hue and value turns up.
TEST(SimpleLedAnimations, CandleFlickersAroundOrange)
{
	// Packs the three channels into one integer, 8 bits each, so different colours get different
	// map keys.
	auto key = [](const ColorRgb& color) { return (color.red << 16) | (color.green << 8) | color.blue; };
	// colour -> (hue, value)
	std::map<int, std::pair<int, int>> allowed;
	// 9 hues times 12 values give 108 pairs, the only colours a candle LED may show.
	for (int hue = 28; hue <= 36; ++hue)
		for (int value = 68; value <= 255; value += 17)
			allowed.emplace(key(hsv(hue, 255, value)), std::make_pair(hue, value));

	// A fixed seed makes the run repeatable. 20 ticks of 100 LEDs give 2000 colours to cover the 9
	// hues and 12 values.
	std::srand(20);
	Driver driver("Candle", 100);
	EXPECT_EQ(driver.animation->getLatchTime(), 200);

	std::set<int> hues, values;
	for (int tick = 0; tick < 20; ++tick)
	{
		ASSERT_TRUE(driver.tick());
		ASSERT_EQ(driver.leds.size(), 100u);
		for (const ColorRgb& led : driver.leds)
		{
			const auto found = allowed.find(key(led));
			ASSERT_NE(found, allowed.end()) << led;
			hues.insert(found->second.first);
			values.insert(found->second.second);
		}
	}
	EXPECT_EQ(hues.size(), 9u);
	// From 68 to 255 in steps of 17: 187 / 17 = 11 steps, so 12 values.
	EXPECT_EQ(values.size(), 12u);
}

TEST(SimpleLedAnimations, SparksAreWhiteFlashesEvery50Ms)
{
	std::srand(7);
	Driver driver("Sparks", 1000);
	EXPECT_EQ(driver.animation->getLatchTime(), 50);

	int sparks = 0;
	for (int tick = 0; tick < 20; ++tick)
	{
		ASSERT_TRUE(driver.tick());
		ASSERT_EQ(driver.leds.size(), 1000u);
		for (const ColorRgb& led : driver.leds)
		{
			ASSERT_TRUE(led == ColorRgb::WHITE || led == ColorRgb::BLACK) << led;
			sparks += led == ColorRgb::WHITE;
		}
	}
	// 5 in 1000 per LED and tick: about 100 of 20 000.
	EXPECT_GT(sparks, 50);
	// The limits are half and double the expected 100. The standard deviation is about 10, so they
	// leave ample room for another random sequence.
	EXPECT_LT(sparks, 200);
}

// Tick k, counted from 0, shows hue k modulo 360. The 361st tick is needed to see the return to
// red.
TEST(SimpleLedAnimations, RainbowWalksTheHueCircleOnceIn360Ticks)
{
	Driver driver("Rainbow waves", 4);
	EXPECT_EQ(driver.animation->getLatchTime(), 100);

	std::vector<ColorRgb> shown;
	for (int tick = 0; tick < 361; ++tick)
	{
		ASSERT_TRUE(driver.tick());
		// All four LEDs share one colour in a tick, so the first can stand for the strip in
		// `shown`.
		EXPECT_EQ(driver.leds, std::vector<ColorRgb>(4, driver.leds[0]));
		shown.push_back(driver.leds[0]);
	}
	EXPECT_EQ(shown[0], ColorRgb(255, 0, 0));
	EXPECT_EQ(shown[120], hsv(120, 255, 255));
	EXPECT_EQ(shown[359], hsv(359, 255, 255));
	// Hue 359 is close to red but must differ from it, which rules out a circle that closes one
	// tick early.
	EXPECT_NE(shown[359], shown[0]);
	EXPECT_EQ(shown[360], ColorRgb(255, 0, 0));

	Driver empty("Rainbow waves", 0);
	EXPECT_TRUE(empty.tick());
	EXPECT_TRUE(empty.leds.empty());
}
