// The music animations on an 80 × 45 picture, fed from a prepared sound
// analysis record through the real poll.

#include "EffectsTestSupport.h"

#include <effects/Animation4Music_Bars.h>
#include <effects/Animation4Music_Pulse.h>
#include <effects/Animation4Music_TestEq.h>
#include <effects/Animation4Music_WavesPulse.h>

using namespace effects_test;

namespace {

// A music animation, set up as the runtime does and polling `sound`.
template <typename Animation>
std::unique_ptr<Animation> hookedUp(SoundSource& sound)
{
	auto animation = std::make_unique<Animation>();
	Painter painter(12, 10);
	animation->init(painter, 10);
	sound.connect(*animation);
	return animation;
}

Image<ColorRgb> picture()
{
	// Not black, so that what is not drawn shows up.
	Image<ColorRgb> image(80, 45);
	image.fillBox(0, 0, 79, 44, 1, 1, 1);
	return image;
}

} // namespace

// The level moves in halves: the result frame at (previous + level) / 2, the
// next at the level; the third, with the in-between steps used up, gives a
// negative level and no frame. In-between frames come only while the
// requested colour (fast) still moves.
TEST(MusicPulse, WhiteFillsThePictureAtTheLevel)
{
	SoundSource sound;
	sound.prepare(200);
	auto pulse = hookedUp<Animation4Music_PulseWhite>(sound);
	EXPECT_EQ(pulse->getLatchTime(), 17);

	Image<ColorRgb> image = picture();
	ASSERT_TRUE(pulse->getImage(image));
	EXPECT_TRUE(allPixels(image, ColorRgb(200, 200, 200)));
	EXPECT_FALSE(pulse->getImage(image)) << "the fast colour has no step left";

	sound.prepare(100);
	sound.result.previousLevel = 50;
	sound.result.targetColors.fastSteps = 3;
	ASSERT_TRUE(pulse->getImage(image));
	EXPECT_TRUE(allPixels(image, ColorRgb(75, 75, 75)));
	ASSERT_TRUE(pulse->getImage(image));
	EXPECT_TRUE(allPixels(image, ColorRgb(100, 100, 100)));

	image = picture();
	EXPECT_FALSE(pulse->getImage(image)) << "negative level: no frame";
	EXPECT_FALSE(pulse->getImage(image)) << "nothing new";
	EXPECT_TRUE(allPixels(image, ColorRgb(1, 1, 1)));
}

TEST(MusicPulse, NoFrameWithoutAPollFunction)
{
	Animation4Music_PulseRed pulse;
	Image<ColorRgb> image = picture();
	EXPECT_FALSE(pulse.getImage(image));
	EXPECT_TRUE(pulse.isSoundEffect());
	EXPECT_TRUE(pulse.hasOwnImage());
	EXPECT_FALSE(pulse.play(*std::make_unique<Painter>(2, 2)));
	std::vector<ColorRgb> leds(3);
	EXPECT_FALSE(pulse.hasLedData(leds));
}

// At level 255 the side bars span every row (columns 0-3 and 76-79) and the
// top and bottom bars every column (rows 0-3 and 41-44), softened at their
// ends; the rest is black.
TEST(MusicQuatro, BlueBarsAtFullAndZeroLevel)
{
	SoundSource sound;
	sound.prepare(255);
	auto quatro = hookedUp<Animation4Music_QuatroBlue>(sound);

	Image<ColorRgb> image = picture();
	ASSERT_TRUE(quatro->getImage(image));
	for (unsigned y = 0; y < 45; ++y)
	{
		for (unsigned x = 0; x < 80; ++x)
		{
			const ColorRgb& pixel = image(x, y);
			ASSERT_EQ(pixel.red | pixel.green, 0) << x << "," << y;
			const bool side = x <= 3 || x >= 76;
			const bool edge = y <= 3 || y >= 41;
			if (!side && !edge)
			{
				ASSERT_EQ(pixel, ColorRgb::BLACK) << x << "," << y;
			}
		}
	}
	for (unsigned y = 4; y <= 40; ++y)
	{
		EXPECT_EQ(image(0, y), ColorRgb(0, 0, 255)) << "row " << y;
		EXPECT_EQ(image(79, y), ColorRgb(0, 0, 255)) << "row " << y;
	}
	for (unsigned x = 2; x <= 77; ++x)
	{
		EXPECT_EQ(image(x, 0), ColorRgb(0, 0, 255)) << "column " << x;
		EXPECT_EQ(image(x, 44), ColorRgb(0, 0, 255)) << "column " << x;
	}
	EXPECT_EQ(image(0, 0), ColorRgb(0, 0, 210)) << "softened end";

	// Level 0: top = bottom and left = right, no bar at all.
	sound.prepare(0);
	image = picture();
	ASSERT_TRUE(quatro->getImage(image));
	EXPECT_TRUE(allPixels(image, ColorRgb::BLACK));
}

// A dark wandering colour is raised to value 32 with its hue and saturation.
TEST(MusicStereo, MultiColourBarsAreAtLeastValue32)
{
	SoundSource sound;
	sound.prepare(255, ColorRgb(10, 5, 0));
	auto stereo = hookedUp<Animation4Music_StereoMulti>(sound);

	Image<ColorRgb> image = picture();
	ASSERT_TRUE(stereo->getImage(image));
	EXPECT_EQ(image(0, 22), ColorRgb(32, 16, 0));
	EXPECT_EQ(image(79, 22), ColorRgb(32, 16, 0));
	EXPECT_EQ(image(40, 1), ColorRgb::BLACK) << "no top bar";
	EXPECT_EQ(image(40, 22), ColorRgb::BLACK);

	// Without valid data the frame is not produced.
	sound.prepare(255, ColorRgb(10, 5, 0));
	sound.result.validData = false;
	EXPECT_FALSE(stereo->getImage(image));
}

// All peaks at 255: eight full-height bars at x = 0, 10, ... 70, each 11
// columns wide so the next band's bar covers the shared column; the last is
// clipped at column 79.
TEST(MusicTestEq, EightFullBarsInTheBandColours)
{
	SoundSource sound;
	sound.prepare(0);
	std::fill(std::begin(sound.result.peakLevel), std::end(sound.result.peakLevel), uint8_t(255));
	auto equalizer = hookedUp<Animation4Music_TestEq>(sound);

	Image<ColorRgb> image = picture();
	ASSERT_TRUE(equalizer->getImage(image));
	for (unsigned y = 0; y < 45; ++y)
		for (unsigned x = 0; x < 80; ++x)
			ASSERT_EQ(image(x, y), sound.result.bandColor[x / 10]) << x << "," << y;

	// A band at peak 0 keeps only the bottom row.
	sound.prepare(0);
	sound.result.peakLevel[3] = 0;
	ASSERT_TRUE(equalizer->getImage(image));
	EXPECT_EQ(image(35, 43), ColorRgb::BLACK);
	EXPECT_EQ(image(35, 44), sound.result.bandColor[3]);
}

// Right after the start the history holds four black colours and the new
// one: only the middle bands show colour, the next ones partly.
TEST(MusicWavesPulse, FirstFrameColoursTheMiddleOfEachEdge)
{
	SoundSource sound;
	const ColorRgb color(200, 100, 0);
	sound.prepare(255, color);
	auto waves = hookedUp<Animation4Music_WavesPulse>(sound);

	Image<ColorRgb> image = picture();
	ASSERT_TRUE(waves->getImage(image));
	EXPECT_EQ(image(0, 22), color);
	EXPECT_EQ(image(79, 22), color);
	EXPECT_EQ(image(1, 19), ColorRgb(84, 42, 0)) << "42 % of the newest colour";
	EXPECT_EQ(image(1, 10), ColorRgb::BLACK);
	EXPECT_EQ(image(39, 1), color);
	EXPECT_EQ(image(39, 43), color);
	EXPECT_EQ(image(36, 1), ColorRgb(138, 69, 0)) << "69 % of the newest colour";
	EXPECT_EQ(image(5, 1), ColorRgb::BLACK);
	EXPECT_EQ(image(40, 22), ColorRgb::BLACK);
}

// Every registered music effect draws its own variant: fixed colours at the
// level (pulse) or at full brightness (bars), or the wandering colour it
// asks for; quatro has top and bottom bars, stereo none.
TEST(MusicVariants, EveryRegisteredMusicEffectDrawsItsVariant)
{
	const ColorRgb multi(0, 150, 150);
	const ColorRgb fast(150, 0, 150);
	const ColorRgb slow(150, 150, 0);
	auto variantColor = [&](const std::string& name, int level) {
		const std::string variant = name.substr(name.rfind('(') + 1);
		const uint8_t l = static_cast<uint8_t>(level);
		if (variant == "BLUE)")
			return ColorRgb(0, 0, l);
		if (variant == "GREEN)")
			return ColorRgb(0, l, 0);
		if (variant == "RED)")
			return ColorRgb(l, 0, 0);
		if (variant == "WHITE)")
			return ColorRgb(l, l, l);
		if (variant == "YELLOW)")
			return ColorRgb(l, l, 0);
		if (variant == "MULTI COLOR FAST)")
			return fast;
		if (variant == "MULTI COLOR SLOW)")
			return slow;
		return multi;
	};

	int checked = 0;
	for (const EffectDefinition& definition : EffectFactory::getAvailableEffects())
	{
		const std::string& name = definition.name;
		if (name.rfind("Music:", 0) != 0)
			continue;
		SCOPED_TRACE(name);
		SoundSource sound;
		sound.prepare(200, multi, fast, slow);
		std::fill(std::begin(sound.result.peakLevel), std::end(sound.result.peakLevel), uint8_t(255));

		std::unique_ptr<AnimationBase> animation = definition.factory();
		Painter painter(12, 10);
		animation->init(painter, 10);
		EXPECT_EQ(animation->getLatchTime(), 17);
		sound.connect(dynamic_cast<AnimationBaseMusic&>(*animation));

		Image<ColorRgb> image = picture();
		ASSERT_TRUE(animation->getImage(image));
		++checked;
		if (name.find("fullscreen pulse") != std::string::npos)
		{
			EXPECT_TRUE(allPixels(image, variantColor(name, 200)));
		}
		else if (name.find("quatro") != std::string::npos || name.find("stereo") != std::string::npos)
		{
			const ColorRgb bar = variantColor(name, 255);
			EXPECT_EQ(image(0, 22), bar);
			EXPECT_EQ(image(40, 1), name.find("quatro") != std::string::npos ? bar : ColorRgb::BLACK);
		}
		else if (name.find("pulse waves") != std::string::npos)
		{
			EXPECT_EQ(image(0, 22), variantColor(name, 255));
		}
		else
		{
			EXPECT_EQ(image(0, 44), sound.result.bandColor[0]);
		}
	}
	EXPECT_EQ(checked, 28);
}
