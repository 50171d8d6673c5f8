// The registry of the built-in effects: its order and smoothing values, the
// factories, and the independence of the copies the engines keep.

#include "EffectsTestSupport.h"

#include <effects/EffectFactory.h>

#include <set>

using namespace effects_test;

namespace {

// Expected smoothing values of one effect. The first test compares its four members one by one
// with the smoothing fields of an EffectDefinition.
struct Smoothing
{
	bool directMode;
	bool customSettings;
	int time;
	int frequency;
};

// No direct mode and no settings of its own, so time and frequency stay 0.
constexpr Smoothing DEFAULT{ false, false, 0, 0 };
// Direct mode with time and frequency 0. Every "Music:" row expects this one, and no other row
// does.
constexpr Smoothing PASS_THROUGH{ true, true, 0, 0 };
// Custom settings without direct mode, so time and frequency carry real values. Only "Candle"
// expects this pair.
constexpr Smoothing SMOOTHED_500_20{ false, true, 500, 20 };
constexpr Smoothing SMOOTHED_200_25{ false, true, 200, 25 };

// One expected registry entry. Its position in the table counts as much as its contents.
struct Row
{
	const char* name;
	Smoothing smoothing;
};

// Compared with the registry by position, so a new effect needs its row at the same place as in
// the list. The order is not alphabetical throughout: "Rainbow swirl fast" comes after "Strobe
// white" and has other smoothing than "Rainbow swirl". The copy test also relies on "Waves with
// Color" being last.
const Row EXPECTED[] = {
	{ "Music: fullscreen pulse (BLUE)", PASS_THROUGH },
	{ "Music: fullscreen pulse (GREEN)", PASS_THROUGH },
	{ "Music: fullscreen pulse (MULTI COLOR)", PASS_THROUGH },
	{ "Music: fullscreen pulse (MULTI COLOR FAST)", PASS_THROUGH },
	{ "Music: fullscreen pulse (MULTI COLOR SLOW)", PASS_THROUGH },
	{ "Music: fullscreen pulse (RED)", PASS_THROUGH },
	{ "Music: fullscreen pulse (WHITE)", PASS_THROUGH },
	{ "Music: fullscreen pulse (YELLOW)", PASS_THROUGH },
	{ "Music: quatro for LED strip (BLUE)", PASS_THROUGH },
	{ "Music: quatro for LED strip (GREEN)", PASS_THROUGH },
	{ "Music: quatro for LED strip (MULTI COLOR)", PASS_THROUGH },
	{ "Music: quatro for LED strip (MULTI COLOR FAST)", PASS_THROUGH },
	{ "Music: quatro for LED strip (MULTI COLOR SLOW)", PASS_THROUGH },
	{ "Music: quatro for LED strip (RED)", PASS_THROUGH },
	{ "Music: quatro for LED strip (WHITE)", PASS_THROUGH },
	{ "Music: quatro for LED strip (YELLOW)", PASS_THROUGH },
	{ "Music: stereo for LED strip (BLUE)", PASS_THROUGH },
	{ "Music: stereo for LED strip (GREEN)", PASS_THROUGH },
	{ "Music: stereo for LED strip (MULTI COLOR)", PASS_THROUGH },
	{ "Music: stereo for LED strip (MULTI COLOR FAST)", PASS_THROUGH },
	{ "Music: stereo for LED strip (MULTI COLOR SLOW)", PASS_THROUGH },
	{ "Music: stereo for LED strip (RED)", PASS_THROUGH },
	{ "Music: stereo for LED strip (WHITE)", PASS_THROUGH },
	{ "Music: stereo for LED strip (YELLOW)", PASS_THROUGH },
	{ "Music: equalizer test (turn on video preview)", PASS_THROUGH },
	{ "Music: pulse waves for LED strip (MULTI COLOR)", PASS_THROUGH },
	{ "Music: pulse waves for LED strip (MULTI COLOR FAST)", PASS_THROUGH },
	{ "Music: pulse waves for LED strip (MULTI COLOR SLOW)", PASS_THROUGH },
	{ "Atomic swirl", DEFAULT },
	{ "Blue mood blobs", DEFAULT },
	{ "Breath", DEFAULT },
	{ "Candle", SMOOTHED_500_20 },
	{ "Cinema brighten lights", DEFAULT },
	{ "Cinema dim lights", DEFAULT },
	{ "Cold mood blobs", DEFAULT },
	{ "Double swirl", DEFAULT },
	{ "Full color mood blobs", DEFAULT },
	{ "Green mood blobs", DEFAULT },
	{ "Knight rider", DEFAULT },
	{ "Notify blue", DEFAULT },
	{ "Plasma", DEFAULT },
	{ "Police Lights Single", DEFAULT },
	{ "Police Lights Solid", DEFAULT },
	{ "Rainbow swirl", SMOOTHED_200_25 },
	{ "Rainbow waves", DEFAULT },
	{ "Red mood blobs", DEFAULT },
	{ "Sea waves", SMOOTHED_200_25 },
	{ "Sparks", DEFAULT },
	{ "Strobe red", DEFAULT },
	{ "Strobe white", DEFAULT },
	{ "Rainbow swirl fast", DEFAULT },
	{ "System Shutdown", DEFAULT },
	{ "Warm mood blobs", SMOOTHED_200_25 },
	{ "Waves with Color", DEFAULT },
};

} // namespace

TEST(EffectRegistry, ListsEveryEffectInOrderWithItsSmoothing)
{
	const std::list<EffectDefinition>& effects = EffectFactory::getAvailableEffects();
	// Has to stop the test on a mismatch: the loop below indexes EXPECTED without a bounds check,
	// and a longer registry would read past its end.
	ASSERT_EQ(effects.size(), std::size(EXPECTED));

	size_t i = 0;
	for (const EffectDefinition& definition : effects)
	{
		const Row& row = EXPECTED[i++];
		// Adds the expected name to each failure message, since the checks below would otherwise
		// not tell which row failed.
		SCOPED_TRACE(row.name);
		EXPECT_EQ(definition.name, row.name);
		EXPECT_EQ(definition.smoothingDirectMode, row.smoothing.directMode);
		EXPECT_EQ(definition.smoothingCustomSettings, row.smoothing.customSettings);
		EXPECT_EQ(definition.smoothingTime, row.smoothing.time);
		EXPECT_EQ(definition.smoothingFrequency, row.smoothing.frequency);
		// Has no column in the table because each entry must start with 0. The copy test below
		// relies on this when it writes 7 into one copy.
		EXPECT_EQ(definition.smoothingConfig, 0);
		EXPECT_TRUE(definition.factory);
	}
}

TEST(EffectRegistry, NamesAreUniqueAndCaseSensitive)
{
	std::set<std::string> names;
	// insert() returns false in `second` when the name is already in the set, so a duplicate fails
	// here and is printed.
	for (const EffectDefinition& definition : EffectFactory::getAvailableEffects())
		EXPECT_TRUE(names.insert(definition.name).second) << definition.name;

	EXPECT_EQ(names.count("Rainbow swirl"), 1u);
	EXPECT_EQ(names.count("rainbow swirl"), 0u);
	// The lookup by name must be as strict as the set: a name that differs only in case finds no
	// effect and gives a null pointer.
	EXPECT_EQ(makeEffect("rainbow swirl"), nullptr);
}

// The runtime hooks the sound analysis up to exactly the animations that
// call themselves sound effects; those must be music animations, and their
// names are the ones with the "Music:" prefix.
TEST(EffectRegistry, EveryFactoryCallMakesANewAnimationOfTheRightKind)
{
	for (const EffectDefinition& definition : EffectFactory::getAvailableEffects())
	{
		SCOPED_TRACE(definition.name);
		const std::unique_ptr<AnimationBase> first = definition.factory();
		const std::unique_ptr<AnimationBase> second = definition.factory();
		// Both pointers are dereferenced or compared below, so a null one ends the test here.
		ASSERT_NE(first, nullptr);
		ASSERT_NE(second, nullptr);
		// Both animations are still alive, so different addresses prove two objects. Had the first
		// been destroyed before the second was made, its address could have been reused.
		EXPECT_NE(first.get(), second.get());

		// With a start position of 0, rfind can match only at the beginning, which makes this a
		// prefix test. "Music: quatro..." gives 0, and a name without the prefix gives npos.
		const bool music = definition.name.rfind("Music:", 0) == 0;
		EXPECT_EQ(first->isSoundEffect(), music);
		// The cast gives null for an animation not derived from AnimationBaseMusic, so flag, class
		// and name prefix must all agree.
		EXPECT_EQ(dynamic_cast<AnimationBaseMusic*>(first.get()) != nullptr, music);
		EXPECT_EQ(first->hasOwnImage(), music);
	}

	// Two animations of one effect keep their own state.
	Driver one("Rainbow waves", 3);
	Driver other("Rainbow waves", 3);
	for (int i = 0; i < 5; ++i)
		one.tick();
	// The first tick draws hue 0 and each later one adds 1, so five ticks leave `one` at hue 4.
	// This single tick comes after them: with a shared counter `other` would show hue 5 instead of
	// 0.
	other.tick();
	EXPECT_EQ(other.leds[0], hsv(0, 255, 255));
	EXPECT_EQ(one.leds[0], hsv(4, 255, 255));
}

TEST(EffectRegistry, CopiesAreIndependentOfTheRegistryAndOfEachOther)
{
	// Both lists are held by value, and only `first` is changed below.
	std::list<EffectDefinition> first = EffectFactory::getAvailableEffects();
	const std::list<EffectDefinition> second = EffectFactory::getAvailableEffects();

	// One number at the front and one string at the back are changed, so both kinds of field are
	// checked for sharing.
	first.front().smoothingConfig = 7;
	first.back().name = "Renamed";

	EXPECT_EQ(second.front().smoothingConfig, 0);
	EXPECT_EQ(second.back().name, "Waves with Color");
	// Asks the registry again, to show that the changes to `first` did not reach the source of
	// later copies either.
	EXPECT_EQ(EffectFactory::getAvailableEffects().front().smoothingConfig, 0);
	EXPECT_EQ(EffectFactory::getAvailableEffects().back().name, "Waves with Color");

	// A copied factory still makes animations.
	EXPECT_NE(first.back().factory(), nullptr);
}
