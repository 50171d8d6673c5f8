// The animations that draw on the canvas: swirls, waves, "Knight rider",
// "Plasma" and "System Shutdown".

#include "EffectsTestSupport.h"

#include <effects/Animation_Waves.h>

#include <cmath>
#include <cstring>

using namespace effects_test;

namespace {

bool samePixels(const Image<ColorRgb>& a, const Image<ColorRgb>& b)
{
	return a.width() == b.width() && a.height() == b.height() && std::memcmp(a.rawData(), b.rawData(), a.size()) == 0;
}

// Ticks a canvas animation: it never supplies LED colours.
void tickCanvas(Driver& driver, int ticks = 1)
{
	for (int i = 0; i < ticks; ++i)
		ASSERT_FALSE(driver.tick());
}

// `period` ticks on the picture is the current one again; a tick earlier it
// is not.
void expectRepeatsAfter(Driver& driver, int period)
{
	const Image<ColorRgb> first = driver.painter.image().clone();
	tickCanvas(driver, period - 1);
	EXPECT_FALSE(samePixels(driver.painter.image(), first));
	tickCanvas(driver);
	EXPECT_TRUE(samePixels(driver.painter.image(), first));
}

// The pixel straight above the canvas centre, after each tick of a full turn.
std::vector<ColorRgb> aboveCentre(Driver& driver, int ticks)
{
	std::vector<ColorRgb> column;
	for (int i = 0; i < ticks; ++i)
	{
		driver.tick();
		column.push_back(driver.painter.image()(40, 10));
	}
	return column;
}

// The angle whose gradient position round(angle × 255 / 360) is `position`.
int angleOf(int position)
{
	const int angle = static_cast<int>(std::lround(position * 360.0 / 255));
	EXPECT_EQ(std::lround(angle * 255.0 / 360), position);
	return angle;
}

} // namespace

TEST(Swirl, TurnsOneDegreePerTickAtItsLatchTime)
{
	const std::pair<const char*, int> latches[] = { { "Rainbow swirl", 56 }, { "Rainbow swirl fast", 19 },
		{ "Atomic swirl", 69 }, { "Double swirl", 69 } };
	for (const auto& [name, latch] : latches)
	{
		SCOPED_TRACE(name);
		Driver driver(name);
		EXPECT_EQ(driver.animation->getLatchTime(), latch);
		EXPECT_EQ(driver.painter.width(), 80);
		EXPECT_EQ(driver.painter.height(), 45);

		// A turn takes 361 ticks: the angles 0 and 360 both occur.
		tickCanvas(driver);
		expectRepeatsAfter(driver, 361);
	}
}

// The first frame is drawn at 1 degree: straight up from the centre that is
// position 1, almost pure red; to the right 91 degrees, position 64.
TEST(Swirl, RainbowFirstFrame)
{
	Driver driver("Rainbow swirl");
	tickCanvas(driver);
	const Image<ColorRgb>& image = driver.painter.image();
	for (unsigned y = 0; y <= 22; ++y)
		EXPECT_EQ(image(40, y), ColorRgb(255, 7, 0)) << "row " << y;
	EXPECT_EQ(image(79, 22), ColorRgb(173, 255, 0));
}

// Nine colour entries give ten stops 28 apart, closed by entry 0's black at
// 255: at the angle of each stop the pixel above the centre shows it.
TEST(Swirl, AtomicSwirlStops)
{
	Driver driver("Atomic swirl");
	const std::vector<ColorRgb> column = aboveCentre(driver, 361);
	const ColorRgb yellow(255, 255, 0);
	const ColorRgb stopColors[] = { ColorRgb::BLACK, yellow, ColorRgb::BLACK, ColorRgb::BLACK, yellow,
		ColorRgb::BLACK, ColorRgb::BLACK, yellow, ColorRgb::BLACK };
	for (int k = 1; k < 9; ++k)
		EXPECT_EQ(column[static_cast<size_t>(angleOf(28 * k) - 1)], stopColors[k]) << "stop at " << 28 * k;
	// The last tick is at 360 degrees: position 255, the closing stop.
	EXPECT_EQ(column[359], ColorRgb::BLACK);
	// Half way between two stops.
	EXPECT_EQ(column[static_cast<size_t>(angleOf(14) - 1)], ColorRgb(127, 127, 0));
}

// Wheel one: red, (20, 0, 255) at 127, red. Wheel two turns the other way
// and is transparent except at its two opaque black stops (93 and 217).
TEST(Swirl, DoubleSwirlBlendsTheSecondWheelOverTheFirst)
{
	Driver driver("Double swirl");
	const std::vector<ColorRgb> column = aboveCentre(driver, 361);

	// Tick 1: wheel one at 1 degree, wheel two at 360 (transparent there).
	EXPECT_EQ(column[0], ColorRgb(253, 0, 2));
	// Tick 179: wheel one at its middle stop, wheel two at 182 degrees
	// (position 129, between two transparent stops).
	EXPECT_EQ(column[178], ColorRgb(20, 0, 255));
	// Tick 230: wheel two at 131 degrees, its opaque black stop at 93.
	EXPECT_EQ(column[229], ColorRgb::BLACK);
}

// "Sea waves": centre (100, -11), radius 133, stops 23 apart from 0. Pixels
// whose distance puts them exactly on a stop show its colour.
TEST(Waves, SeaWavesSetUpAndStops)
{
	Driver driver("Sea waves");
	EXPECT_EQ(driver.animation->getLatchTime(), 117);
	tickCanvas(driver);
	const Image<ColorRgb>& image = driver.painter.image();
	ASSERT_EQ(image.width(), 80u);
	ASSERT_EQ(image.height(), 45u);

	const ColorRgb colors[] = { { 8, 0, 255 }, { 4, 80, 255 }, { 0, 161, 255 }, { 0, 191, 255 }, { 0, 222, 255 },
		{ 0, 188, 255 }, { 0, 153, 255 }, { 19, 76, 255 }, { 38, 0, 255 }, { 19, 100, 255 }, { 0, 199, 255 } };
	int checked = 0;
	for (int y = 0; y < 45; ++y)
	{
		for (int x = 0; x < 80; ++x)
		{
			const double position = std::hypot(100 - x, -11 - y) * 255 / 133;
			const double rounded = std::round(position);
			if (std::fabs(std::fabs(position - rounded) - 0.5) < 0.01)
				continue;
			const int m = static_cast<int>(rounded);
			if (m % 23 != 0 || m / 23 > 10)
				continue;
			EXPECT_EQ(image(static_cast<unsigned>(x), static_cast<unsigned>(y)), colors[m / 23])
				<< x << "," << y << " at " << m;
			++checked;
		}
	}
	EXPECT_GT(checked, 100);

	// The rings move one position per tick: after 256 ticks the picture repeats.
	expectRepeatsAfter(driver, 256);
}

// "Waves with Color": centre (-12, -11), radius 128, stops 42 apart. The
// first frame closes the gradient with red at 0 and, at 255, the stop at
// index 5 after the insertion: blue.
TEST(Waves, WavesWithColorWrapStops)
{
	Driver driver("Waves with Color");
	EXPECT_EQ(driver.animation->getLatchTime(), 176);
	tickCanvas(driver);
	const Image<ColorRgb>& image = driver.painter.image();

	// (0, 0) is at position 32, between red (0) and yellow (42).
	EXPECT_EQ(image(0, 0), ColorRgb(255, 194, 0));
	// The far corner is at position 212, from magenta (210) towards blue.
	EXPECT_EQ(image(79, 44), ColorRgb(243, 0, 255));
	// Position 84 exactly: green.
	bool found = false;
	for (int y = 0; y < 45 && !found; ++y)
		for (int x = 0; x < 80 && !found; ++x)
			if (std::fabs(std::hypot(-12 - x, -11 - y) * 255 / 128 - 84) < 0.2)
			{
				EXPECT_EQ(image(static_cast<unsigned>(x), static_cast<unsigned>(y)), ColorRgb(0, 255, 0));
				found = true;
			}
	EXPECT_TRUE(found);
}

namespace {

class NoColourWaves : public Animation_Waves
{
public:
	NoColourWaves() { _customColors.clear(); }
};

} // namespace

TEST(Waves, WithoutColoursNothingIsDrawn)
{
	Driver driver(std::make_unique<NoColourWaves>());
	EXPECT_FALSE(driver.animation->play(driver.painter));
	EXPECT_EQ(driver.painter.width(), 80);
	EXPECT_TRUE(allPixels(driver.painter.image(), ColorRgb::BLACK));
}

// Two steps per 80 ms tick, each fading the trail by 0.7.
TEST(KnightRider, FirstFrameShowsTheHeadAndItsTrail)
{
	Driver driver("Knight rider");
	EXPECT_EQ(driver.animation->getLatchTime(), 80);
	tickCanvas(driver);
	const Image<ColorRgb>& image = driver.painter.image();
	ASSERT_EQ(image.width(), 25u);
	ASSERT_EQ(image.height(), 25u);
	for (unsigned x = 0; x < 25; ++x)
	{
		const uint8_t red = x == 0 ? 124 : x == 1 ? 178 : x == 2 ? 255 : 0;
		for (unsigned y = 0; y < 25; ++y)
			ASSERT_EQ(image(x, y), ColorRgb(red, 0, 0)) << x << "," << y;
	}

	// It turns at the right edge: after 12 ticks the head is on column 24,
	// after 13 it runs back (23, then 22).
	tickCanvas(driver, 11);
	EXPECT_EQ(driver.painter.image()(24, 0), ColorRgb(255, 0, 0));
	tickCanvas(driver);
	EXPECT_EQ(driver.painter.image()(22, 0), ColorRgb(255, 0, 0));
	EXPECT_EQ(driver.painter.image()(24, 0), ColorRgb(124, 0, 0));
}

TEST(Plasma, RepeatsEvery360Ticks)
{
	Driver driver("Plasma");
	EXPECT_EQ(driver.animation->getLatchTime(), 100);
	tickCanvas(driver);
	ASSERT_EQ(driver.painter.width(), 80);
	ASSERT_EQ(driver.painter.height(), 45);
	const Image<ColorRgb> first = driver.painter.image().clone();
	tickCanvas(driver);
	EXPECT_FALSE(samePixels(driver.painter.image(), first));

	expectRepeatsAfter(driver, 360);
}

// Black and red in turn (seven frames), the rows from the bottom up (twelve
// frames: the last row three times, as rows 10 and -1 clamp to it), the
// final colour for two frames, then the stop flag.
TEST(SystemShutdown, BlinksFillsAndEndsItsEffect)
{
	Driver driver("System Shutdown");
	EXPECT_EQ(driver.animation->getLatchTime(), 600);
	ASSERT_EQ(driver.painter.width(), 12);
	ASSERT_EQ(driver.painter.height(), 10);
	const ColorRgb red(255, 0, 0);
	const ColorRgb final(255, 174, 11);

	for (int frame = 1; frame <= 7; ++frame)
	{
		ASSERT_FALSE(driver.animation->isStop());
		tickCanvas(driver);
		EXPECT_TRUE(allPixels(driver.painter.image(), frame % 2 == 0 ? red : ColorRgb::BLACK)) << frame;
	}

	const int rows[] = { 9, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9 };
	int lowestRed = 10;
	for (int row : rows)
	{
		ASSERT_FALSE(driver.animation->isStop());
		tickCanvas(driver);
		lowestRed = std::min(lowestRed, row);
		const Image<ColorRgb>& image = driver.painter.image();
		for (unsigned y = 0; y < 10; ++y)
			EXPECT_EQ(image(5, y), static_cast<int>(y) >= lowestRed ? red : ColorRgb::BLACK) << "row " << y;
	}
	EXPECT_TRUE(allPixels(driver.painter.image(), red));

	tickCanvas(driver);
	EXPECT_TRUE(allPixels(driver.painter.image(), final));
	EXPECT_EQ(driver.animation->getLatchTime(), 2000);
	EXPECT_FALSE(driver.animation->isStop());

	tickCanvas(driver);
	EXPECT_TRUE(driver.animation->isStop()) << "set on the 21st tick";
	EXPECT_TRUE(allPixels(driver.painter.image(), final));
}
