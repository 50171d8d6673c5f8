// Mood blobs and police lights: patterns that travel along the LED list.

#include "EffectsTestSupport.h"

#include <effects/Animation_MoodBlobs.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace effects_test;

namespace {

// Opens the base hue (in turns) of a mood-blobs member to the test.
template <typename Member>
class BaseHueProbe : public Member
{
public:
	using Member::baseHue;
};

template <typename Member>
double baseHueOf(const Driver& driver)
{
	return static_cast<const BaseHueProbe<Member>&>(*driver.animation).baseHue();
}

// Mood blobs drifting one degree per tick between two bounds.
class RangeBlobs : public Animation_MoodBlobs
{
public:
	RangeBlobs(double left, double right)
		: Animation_MoodBlobs({ .baseColorChange = true, .baseColorRangeLeft = left, .baseColorRangeRight = right,
			.baseColorChangeRate = 0.1 })
	{
	}

	using Animation_MoodBlobs::baseHue;
};

// The base hue in degrees after each tick.
template <typename Member>
std::vector<double> baseHueTrack(int ticks)
{
	Driver driver(std::make_unique<BaseHueProbe<Member>>(), 20);
	std::vector<double> track;
	for (int i = 0; i < ticks; ++i)
	{
		driver.tick();
		track.push_back(baseHueOf<Member>(driver) * 360);
	}
	return track;
}

// A change of the base hue, in degrees, with a wrap of a whole turn taken out.
double degreesBetween(double before, double after)
{
	double change = after - before;
	while (change > 180)
		change -= 360;
	while (change < -180)
		change += 360;
	return change;
}

} // namespace

// On the first tick (blob phase 0) the blobs peak on LEDs 1, 5, 9, 13 and 17,
// which show their table colour: the member's hue swung by 60 degrees times
// the sine of the LED's place on the strip.
TEST(MoodBlobs, FirstFrameShowsTheHueTableUnderFiveBlobs)
{
	struct Row
	{
		const char* name;
		int hues[5];
	};
	const Row rows[] = {
		{ "Blue mood blobs", { 258, 300, 258, 191, 191 } },
		{ "Green mood blobs", { 138, 180, 138, 71, 71 } },
		// Below 0 degrees the hue wraps round.
		{ "Red mood blobs", { 18, 60, 18, 312, 312 } },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		Driver driver(row.name, 20);
		ASSERT_TRUE(driver.tick());
		EXPECT_EQ(driver.animation->getLatchTime(), 100);
		for (int led = 0; led < 20; ++led)
		{
			const ColorRgb expected = led % 4 == 1 ? hsv(row.hues[led / 4], 255, 255) : ColorRgb::BLACK;
			EXPECT_EQ(driver.leds[static_cast<size_t>(led)], expected) << "LED " << led;
		}
	}
}

TEST(MoodBlobs, FewerThanTwoLedsAreLeftAlone)
{
	Driver driver("Blue mood blobs", 1);
	driver.leds[0] = ColorRgb(1, 2, 3);
	EXPECT_TRUE(driver.tick());
	EXPECT_EQ(driver.leds[0], ColorRgb(1, 2, 3));

	// Then a longer strip: the set-up runs on its first tick.
	driver.setLedCount(8);
	EXPECT_TRUE(driver.tick());
	EXPECT_NE(driver.leds, std::vector<ColorRgb>(8, ColorRgb::BLACK));
}

// "Full color mood blobs" starts on a random whole degree and drifts one
// degree every second tick: a full turn in 720 ticks (72 s).
TEST(MoodBlobs, FullColourDriftsRoundTheCircle)
{
	std::srand(3);
	const std::vector<double> track = baseHueTrack<Animation_FullColorMoodBlobs>(722);
	EXPECT_NEAR(track[0], std::round(track[0]), 1e-6) << "a whole degree";

	int steps = 0;
	for (size_t i = 1; i < track.size(); ++i)
	{
		const double change = degreesBetween(track[i - 1], track[i]);
		if (change == 0)
			continue;
		EXPECT_NEAR(change, 1.0, 1e-6) << "tick " << i + 1;
		EXPECT_EQ((i + 1) % 2, 1u) << "steps on every second tick, tick " << i + 1;
		++steps;
	}
	EXPECT_EQ(steps, 360);
	EXPECT_NEAR(degreesBetween(track[0], track[720]), 0.0, 1e-6);
}

// "Cold mood blobs" drifts one degree every 20 ticks (2 s) between 160 and
// 320 degrees and turns at each bound. "Warm mood blobs" has a range that
// wraps through 0 degrees (333 to 151): it turns at 151 and then, because
// the bounds are compared with the raw base hue, keeps falling for ever.
TEST(MoodBlobs, DriftTurnsAtTheBoundsOfItsRange)
{
	const std::vector<double> cold = baseHueTrack<Animation_ColdMoodBlobs>(20 * 420);
	EXPECT_NEAR(cold[0], 240, 1e-6);

	std::vector<double> turns;
	double direction = 0;
	for (size_t i = 1; i < cold.size(); ++i)
	{
		const double change = degreesBetween(cold[i - 1], cold[i]);
		if (change == 0)
			continue;
		EXPECT_NEAR(std::fabs(change), 1.0, 1e-6);
		EXPECT_EQ((i + 1) % 20, 1u) << "tick " << i + 1;
		if (direction != 0 && (change > 0) != (direction > 0))
			turns.push_back(cold[i - 1]);
		direction = change;
	}
	ASSERT_EQ(turns.size(), 3u);
	EXPECT_NEAR(turns[0], 320, 1.0);
	EXPECT_NEAR(turns[1], 160, 1.0);
	EXPECT_NEAR(turns[2], 320, 1.0);

	const std::vector<double> warm = baseHueTrack<Animation_WarmMoodBlobs>(20 * 700);
	int warmTurns = 0;
	double peak = 0;
	direction = 0;
	for (size_t i = 1; i < warm.size(); ++i)
	{
		const double change = degreesBetween(warm[i - 1], warm[i]);
		if (change == 0)
			continue;
		if (direction != 0 && (change > 0) != (direction > 0))
		{
			++warmTurns;
			peak = warm[i - 1];
		}
		direction = change;
	}
	EXPECT_EQ(warmTurns, 1);
	EXPECT_NEAR(peak, 151, 1.0);
	EXPECT_LT(direction, 0) << "still falling";
}

TEST(MoodBlobs, RangeUnderTenDegreesStopsTheDrift)
{
	struct Row
	{
		double left;
		double right;
		bool drifts;
	};
	const Row rows[] = { { 100, 105, false }, { 355, 3, false }, { 100, 115, true }, { 355, 10, true } };
	for (const Row& row : rows)
	{
		SCOPED_TRACE(testing::Message() << row.left << " .. " << row.right);
		Driver driver(std::make_unique<RangeBlobs>(row.left, row.right), 10);
		auto& blobs = static_cast<RangeBlobs&>(*driver.animation);
		driver.tick();
		const double start = blobs.baseHue();
		for (int i = 0; i < 20; ++i)
			driver.tick();
		EXPECT_EQ(blobs.baseHue() != start, row.drifts);
	}
}

namespace {

const ColorRgb RED{ 255, 0, 0 };
const ColorRgb BLUE{ 0, 0, 255 };

// Red on [0, redEnd], blue on [blueFirst, blueLast], black elsewhere,
// rotated towards higher indexes by `shift`.
std::vector<ColorRgb> policePattern(int count, int redEnd, int blueFirst, int blueLast, int shift)
{
	std::vector<ColorRgb> pattern(static_cast<size_t>(count), ColorRgb::BLACK);
	for (int i = 0; i < count; ++i)
	{
		if (i <= redEnd)
			pattern[static_cast<size_t>(i)] = RED;
		else if (i >= blueFirst && i <= blueLast)
			pattern[static_cast<size_t>(i)] = BLUE;
	}
	std::rotate(pattern.rbegin(), pattern.rbegin() + shift % count, pattern.rend());
	return pattern;
}

} // namespace

TEST(PoliceLights, SegmentsRotateSeveralLedsPerTick)
{
	Driver solid("Police Lights Solid", 100);
	ASSERT_TRUE(solid.tick());
	EXPECT_EQ(solid.animation->getLatchTime(), 80);
	EXPECT_EQ(solid.leds, policePattern(100, 50, 51, 99, 16)) << "rotated on the first frame already";
	ASSERT_TRUE(solid.tick());
	EXPECT_EQ(solid.leds, policePattern(100, 50, 51, 99, 32));

	// A new LED count builds the pattern again for 200 LEDs: 32 per 80 ms.
	solid.setLedCount(200);
	ASSERT_TRUE(solid.tick());
	EXPECT_EQ(solid.animation->getLatchTime(), 80);
	EXPECT_EQ(solid.leds, policePattern(200, 100, 101, 199, 32));

	Driver single("Police Lights Single", 100);
	ASSERT_TRUE(single.tick());
	EXPECT_EQ(single.animation->getLatchTime(), 60);
	EXPECT_EQ(single.leds, policePattern(100, 10, 49, 59, 8));
}

TEST(PoliceLights, ShortStrips)
{
	// Half 1, segment 1: red, red, black; two LEDs a tick every 333 ms.
	Driver three("Police Lights Solid", 3);
	ASSERT_TRUE(three.tick());
	EXPECT_EQ(three.animation->getLatchTime(), 333);
	EXPECT_EQ(three.leds, (std::vector<ColorRgb>{ RED, ColorRgb::BLACK, RED }));
	ASSERT_TRUE(three.tick());
	EXPECT_EQ(three.leds, (std::vector<ColorRgb>{ ColorRgb::BLACK, RED, RED }));

	// Two LEDs: both red, and a step of 2 % 2 = 0 leaves them in place.
	Driver two("Police Lights Solid", 2);
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_TRUE(two.tick());
		EXPECT_EQ(two.leds, (std::vector<ColorRgb>{ RED, RED }));
	}
	EXPECT_EQ(two.animation->getLatchTime(), 500);

	Driver one("Police Lights Single", 1);
	one.leds[0] = ColorRgb(1, 2, 3);
	EXPECT_TRUE(one.tick());
	EXPECT_EQ(one.leds[0], ColorRgb(1, 2, 3));
}
