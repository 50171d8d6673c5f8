// The fade family: its timing, its phases and how it ends.

#include "EffectsTestSupport.h"

#include <effects/Animation_Fade.h>

#include <map>

using namespace effects_test;

namespace {

struct Frame
{
	ColorRgb color;
	int latch;

	bool operator==(const Frame& other) const { return color == other.color && latch == other.latch; }
};

std::ostream& operator<<(std::ostream& os, const Frame& frame)
{
	return os << frame.color << "@" << frame.latch;
}

// The colour (LED 0) and requested latch time of each tick; stops early
// when the fade no longer supplies colours.
std::vector<Frame> run(Driver& driver, int ticks)
{
	std::vector<Frame> frames;
	for (int i = 0; i < ticks && driver.tick(); ++i)
		frames.push_back({ driver.leds[0], driver.animation->getLatchTime() });
	return frames;
}

uint8_t channel(const ColorRgb& color, int index)
{
	return index == 0 ? color.red : index == 1 ? color.green : color.blue;
}

// The most frequent (change of one channel, latch) of the frames that move
// the channel in one direction, leaving out the jumps of the hold phases
// (whose latch is the 12 ms tick); {0, 0} when none moves that way.
std::pair<int, int> typicalStep(const std::vector<Frame>& frames, int index, bool upwards)
{
	std::map<std::pair<int, int>, int> counts;
	for (size_t i = 1; i < frames.size(); ++i)
	{
		const int change = channel(frames[i].color, index) - channel(frames[i - 1].color, index);
		if (change == 0 || (change > 0) != upwards || frames[i].latch == 12)
			continue;
		++counts[{ std::abs(change), frames[i].latch }];
	}
	std::pair<int, int> typical{ 0, 0 };
	int best = 0;
	for (const auto& [step, count] : counts)
		if (count > best)
			typical = step, best = count;
	return typical;
}

} // namespace

// Steps per tick and latch times of the fades, in the channel that moves
// one table entry per unit (the channel with the largest difference).
TEST(Fade, FadeSpeedsOfTheSixMembers)
{
	struct Row
	{
		const char* name;
		int channel;
		bool endIsBrighter;
		std::pair<int, int> fadeIn;
		std::pair<int, int> fadeOut;
	};
	const Row rows[] = {
		{ "Breath", 0, true, { 2, 29 }, { 3, 19 } },
		{ "Cinema brighten lights", 0, true, { 1, 49 }, { 0, 0 } },
		{ "Cinema dim lights", 0, true, { 0, 0 }, { 1, 49 } },
		{ "Notify blue", 2, true, { 13, 23 }, { 26, 24 } },
		{ "Strobe red", 0, false, { 25, 23 }, { 25, 23 } },
		{ "Strobe white", 0, true, { 16, 23 }, { 0, 0 } },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		Driver driver(row.name, 4);
		const std::vector<Frame> frames = run(driver, 800);
		EXPECT_EQ(typicalStep(frames, row.channel, row.endIsBrighter), row.fadeIn);
		EXPECT_EQ(typicalStep(frames, row.channel, !row.endIsBrighter), row.fadeOut);
	}
}

// Two cycles of "Strobe red": down to black in 23 ms ticks (the first
// colour twice), black for 11 ticks of 12 ms, back up (black twice), red for
// 11 ticks of 12 ms and the cycle's end tick, which keeps the colour.
TEST(Fade, StrobeRedRepeatsItsCycle)
{
	std::vector<Frame> cycle;
	auto add = [&](int red, int latch, int times = 1) {
		for (int i = 0; i < times; ++i)
			cycle.push_back({ ColorRgb(static_cast<uint8_t>(red), 0, 0), latch });
	};
	add(255, 23, 2);
	for (int k = 1; k <= 10; ++k)
		add(255 - 25 * k, 23);
	add(0, 12, 11);
	add(0, 23, 2);
	for (int k = 1; k <= 10; ++k)
		add(25 * k, 23);
	add(255, 12, 11);
	add(255, 12);

	std::vector<Frame> expected = cycle;
	expected.insert(expected.end(), cycle.begin(), cycle.end());

	Driver driver("Strobe red", 3);
	EXPECT_EQ(run(driver, static_cast<int>(expected.size())), expected);
	// Every LED gets the colour.
	EXPECT_EQ(driver.leds, std::vector<ColorRgb>(3, ColorRgb(255, 0, 0)));
}

TEST(Fade, CinemaFadesRunOnceAndKeepTheirLastColour)
{
	const ColorRgb dim(136, 97, 7);
	const ColorRgb bright(238, 173, 47);

	Driver brighten("Cinema brighten lights", 2);
	std::vector<Frame> frames = run(brighten, 300);
	ASSERT_EQ(frames.size(), 300u);
	EXPECT_EQ(frames[0], (Frame{ dim, 49 }));
	EXPECT_EQ(frames[1], (Frame{ dim, 49 }));
	EXPECT_EQ(frames[103], (Frame{ bright, 49 })) << "104 fade frames";
	EXPECT_NE(frames[102].color, bright);
	for (size_t i = 104; i < frames.size(); ++i)
		ASSERT_EQ(frames[i], (Frame{ bright, 100 })) << i;

	Driver dimming("Cinema dim lights", 2);
	frames = run(dimming, 300);
	ASSERT_EQ(frames.size(), 300u);
	EXPECT_EQ(frames[0], (Frame{ bright, 49 }));
	EXPECT_EQ(frames[1], (Frame{ bright, 49 }));
	EXPECT_EQ(frames[103], (Frame{ dim, 49 }));
	for (size_t i = 104; i < frames.size(); ++i)
		ASSERT_EQ(frames[i], (Frame{ dim, 100 })) << i;
}

// Three cycles, five more ticks of 100 ms, then no LED colours any more:
// the runtime sends the canvas, which the fade never drew on.
TEST(Fade, NotifyBlueStopsSupplyingColoursAfterThreeCycles)
{
	const ColorRgb full(0, 0, 255);
	Driver driver("Notify blue", 5);
	const std::vector<Frame> frames = run(driver, 1000);
	ASSERT_LT(frames.size(), 1000u);

	int holds = 0;
	for (size_t i = 0; i < frames.size(); ++i)
		if (frames[i].color == full && (i == 0 || frames[i - 1].color != full))
			++holds;
	EXPECT_EQ(holds, 3);

	ASSERT_GT(frames.size(), 6u);
	for (size_t i = frames.size() - 5; i < frames.size(); ++i)
		EXPECT_EQ(frames[i], (Frame{ ColorRgb(0, 0, 50), 100 })) << i;
	EXPECT_EQ(frames[frames.size() - 6], (Frame{ ColorRgb(0, 0, 50), 12 }));

	const std::vector<ColorRgb> last = driver.leds;
	for (int i = 0; i < 10; ++i)
		EXPECT_FALSE(driver.tick());
	EXPECT_EQ(driver.leds, last) << "the list is left as it is";
	EXPECT_TRUE(allPixels(driver.painter.image(), ColorRgb::BLACK));
}

// Start and end colour alike: one step, a table of two equal colours.
TEST(Fade, EqualColoursFadeInOneStep)
{
	Driver driver(std::make_unique<Animation_Fade>(Animation_Fade::Settings{ .colorStart = { 10, 20, 30 },
					  .colorEnd = { 10, 20, 30 }, .fadeInTime = 300, .colorEndTime = 0, .fadeOutTime = 300,
					  .colorStartTime = 0, .repeat = 1 }),
		2);
	const std::vector<Frame> frames = run(driver, 9);
	const Frame slow{ ColorRgb(10, 20, 30), 300 };
	const Frame done{ ColorRgb(10, 20, 30), 100 };
	EXPECT_EQ(frames, (std::vector<Frame>{ slow, slow, slow, slow, slow, slow, done, done, done }));
}

// A 50 ms hold at the 12 ms tick lasts 5 ticks (0 .. 48 ms elapsed).
TEST(Fade, ShortHoldLastsFiveTicks)
{
	Driver driver("Breath", 1);
	const std::vector<Frame> frames = run(driver, 200);
	int held = 0;
	for (const Frame& frame : frames)
		if (frame == Frame{ ColorRgb(255, 255, 255), 12 })
			++held;
	EXPECT_EQ(held, 5);
}

TEST(Fade, FillsWhateverListItGets)
{
	Driver empty("Breath", 0);
	EXPECT_TRUE(empty.tick());
	EXPECT_TRUE(empty.leds.empty());

	Driver one("Strobe white", 1);
	EXPECT_TRUE(one.tick());
	EXPECT_EQ(one.leds, std::vector<ColorRgb>{ ColorRgb::BLACK });
}
