/*
 * Keeps the list of effects that can be started, each with its name, its smoothing request and a
 * factory for its animation. The list is built at the first call of registry, registerEffect
 * appends to it, and getAvailableEffects hands out a reference to it. EffectEngine takes a copy,
 * turns the smoothing request of each entry into a configuration number and looks effects up by
 * name, and Effect calls the factory. No animation exists until then.
 */
#include <effects/EffectFactory.h>

#include <effects/Animation4Music_Bars.h>
#include <effects/Animation4Music_Pulse.h>
#include <effects/Animation4Music_TestEq.h>
#include <effects/Animation4Music_WavesPulse.h>
#include <effects/Animation_CandleLight.h>
#include <effects/Animation_Fade.h>
#include <effects/Animation_KnightRider.h>
#include <effects/Animation_MoodBlobs.h>
#include <effects/Animation_Plasma.h>
#include <effects/Animation_Police.h>
#include <effects/Animation_RainbowWaves.h>
#include <effects/Animation_Sparks.h>
#include <effects/Animation_Swirl.h>
#include <effects/Animation_SystemShutdown.h>
#include <effects/Animation_Waves.h>

#include <mutex>

namespace {

// The smoothing an effect asks for while it is shown.
struct SmoothingRequest
{
	// Reaches the smoothing only together with customSettings.
	bool directMode;
	// When false, EffectEngine ignores the other three fields and gives the effect the shared
	// default configuration, so the zeros in DEFAULT are never applied.
	bool customSettings;
	// The settling time, passed to updateSmoothingConfig ahead of the frequency; swapping the two
	// would compile without complaint, as both are int.
	int time_ms;
	int frequency_hz;
};

// The effects' shared default configuration.
constexpr SmoothingRequest DEFAULT{ false, false, 0, 0 };
// A configuration of its own that hands colours on unsmoothed.
constexpr SmoothingRequest PASS_THROUGH{ true, true, 0, 0 };

// Asks for a configuration of its own: smoothed(200, 25) means 200 ms at 25 Hz. Two effects with
// equal values still get separate configurations, because EffectEngine numbers them per
// definition.
constexpr SmoothingRequest smoothed(int time_ms, int frequency_hz)
{
	return { false, true, time_ms, frequency_hz };
}

// Ties an animation type to its list entry. The type must have a default constructor and convert
// to AnimationBase, which is checked when the template is instantiated, so a wrong type fails at
// compile time.
template <typename Animation>
EffectDefinition definition(const char* name, const SmoothingRequest& smoothing)
{
	// From here on the name means this local object and hides the template.
	EffectDefinition definition;
	definition.name = name;
	definition.smoothingDirectMode = smoothing.directMode;
	definition.smoothingCustomSettings = smoothing.customSettings;
	definition.smoothingTime = smoothing.time_ms;
	definition.smoothingFrequency = smoothing.frequency_hz;
	// Each call makes a new animation, so an effect started twice shares no animation state
	// between its runs. The lambda captures nothing and stays valid when the definition is copied.
	definition.factory = [] { return std::unique_ptr<AnimationBase>(std::make_unique<Animation>()); };
	return definition;
}

// Every built-in effect, in the order the registry lists them. One list
// rather than a registration per file: static initialisers of different
// files run in no defined order.
std::list<EffectDefinition> builtInEffects()
{
	// The names are lookup keys compared exactly, case included, and the first match wins, so a
	// second entry of the same name would never be started. EffectEngine hands out custom
	// configuration numbers in this order, beginning one above the default, so moving or inserting
	// an entry with custom settings shifts the numbers of those after it.
	return {
		definition<Animation4Music_PulseBlue>("Music: fullscreen pulse (BLUE)", PASS_THROUGH),
		definition<Animation4Music_PulseGreen>("Music: fullscreen pulse (GREEN)", PASS_THROUGH),
		definition<Animation4Music_PulseMulti>("Music: fullscreen pulse (MULTI COLOR)", PASS_THROUGH),
		definition<Animation4Music_PulseMultiFast>("Music: fullscreen pulse (MULTI COLOR FAST)", PASS_THROUGH),
		definition<Animation4Music_PulseMultiSlow>("Music: fullscreen pulse (MULTI COLOR SLOW)", PASS_THROUGH),
		definition<Animation4Music_PulseRed>("Music: fullscreen pulse (RED)", PASS_THROUGH),
		definition<Animation4Music_PulseWhite>("Music: fullscreen pulse (WHITE)", PASS_THROUGH),
		definition<Animation4Music_PulseYellow>("Music: fullscreen pulse (YELLOW)", PASS_THROUGH),
		definition<Animation4Music_QuatroBlue>("Music: quatro for LED strip (BLUE)", PASS_THROUGH),
		definition<Animation4Music_QuatroGreen>("Music: quatro for LED strip (GREEN)", PASS_THROUGH),
		definition<Animation4Music_QuatroMulti>("Music: quatro for LED strip (MULTI COLOR)", PASS_THROUGH),
		definition<Animation4Music_QuatroMultiFast>("Music: quatro for LED strip (MULTI COLOR FAST)", PASS_THROUGH),
		definition<Animation4Music_QuatroMultiSlow>("Music: quatro for LED strip (MULTI COLOR SLOW)", PASS_THROUGH),
		definition<Animation4Music_QuatroRed>("Music: quatro for LED strip (RED)", PASS_THROUGH),
		definition<Animation4Music_QuatroWhite>("Music: quatro for LED strip (WHITE)", PASS_THROUGH),
		definition<Animation4Music_QuatroYellow>("Music: quatro for LED strip (YELLOW)", PASS_THROUGH),
		definition<Animation4Music_StereoBlue>("Music: stereo for LED strip (BLUE)", PASS_THROUGH),
		definition<Animation4Music_StereoGreen>("Music: stereo for LED strip (GREEN)", PASS_THROUGH),
		definition<Animation4Music_StereoMulti>("Music: stereo for LED strip (MULTI COLOR)", PASS_THROUGH),
		definition<Animation4Music_StereoMultiFast>("Music: stereo for LED strip (MULTI COLOR FAST)", PASS_THROUGH),
		definition<Animation4Music_StereoMultiSlow>("Music: stereo for LED strip (MULTI COLOR SLOW)", PASS_THROUGH),
		definition<Animation4Music_StereoRed>("Music: stereo for LED strip (RED)", PASS_THROUGH),
		definition<Animation4Music_StereoWhite>("Music: stereo for LED strip (WHITE)", PASS_THROUGH),
		definition<Animation4Music_StereoYellow>("Music: stereo for LED strip (YELLOW)", PASS_THROUGH),
		definition<Animation4Music_TestEq>("Music: equalizer test (turn on video preview)", PASS_THROUGH),
		definition<Animation4Music_WavesPulse>("Music: pulse waves for LED strip (MULTI COLOR)", PASS_THROUGH),
		definition<Animation4Music_WavesPulseFast>("Music: pulse waves for LED strip (MULTI COLOR FAST)", PASS_THROUGH),
		definition<Animation4Music_WavesPulseSlow>("Music: pulse waves for LED strip (MULTI COLOR SLOW)", PASS_THROUGH),
		definition<Animation_AtomicSwirl>("Atomic swirl", DEFAULT),
		definition<Animation_BlueMoodBlobs>("Blue mood blobs", DEFAULT),
		definition<Animation_Breath>("Breath", DEFAULT),
		definition<Animation_Candle>("Candle", smoothed(500, 20)),
		definition<Animation_CinemaBrightenLights>("Cinema brighten lights", DEFAULT),
		definition<Animation_CinemaDimLights>("Cinema dim lights", DEFAULT),
		definition<Animation_ColdMoodBlobs>("Cold mood blobs", DEFAULT),
		definition<Animation_DoubleSwirl>("Double swirl", DEFAULT),
		definition<Animation_FullColorMoodBlobs>("Full color mood blobs", DEFAULT),
		definition<Animation_GreenMoodBlobs>("Green mood blobs", DEFAULT),
		definition<Animation_KnightRider>("Knight rider", DEFAULT),
		definition<Animation_NotifyBlue>("Notify blue", DEFAULT),
		definition<Animation_Plasma>("Plasma", DEFAULT),
		definition<Animation_PoliceLightsSingle>("Police Lights Single", DEFAULT),
		definition<Animation_PoliceLightsSolid>("Police Lights Solid", DEFAULT),
		definition<Animation_RainbowSwirl>("Rainbow swirl", smoothed(200, 25)),
		definition<Animation_RainbowWaves>("Rainbow waves", DEFAULT),
		definition<Animation_RedMoodBlobs>("Red mood blobs", DEFAULT),
		definition<Animation_SeaWaves>("Sea waves", smoothed(200, 25)),
		definition<Animation_Sparks>("Sparks", DEFAULT),
		definition<Animation_StrobeRed>("Strobe red", DEFAULT),
		definition<Animation_StrobeWhite>("Strobe white", DEFAULT),
		definition<Animation_SwirlFast>("Rainbow swirl fast", DEFAULT),
		definition<Animation_SystemShutdown>("System Shutdown", DEFAULT),
		definition<Animation_WarmMoodBlobs>("Warm mood blobs", smoothed(200, 25)),
		definition<Animation_WavesWithColor>("Waves with Color", DEFAULT),
	};
}

// A static inside the function exists from the first call on, so a static initialiser in another
// file can register an effect without finding an unbuilt mutex.
std::mutex& registryMutex()
{
	static std::mutex mutex;
	return mutex;
}

std::list<EffectDefinition>& registry()
{
	// The language runs this initialisation once, even when several threads make the first call
	// together, so building the list needs no lock.
	static std::list<EffectDefinition> effects = builtInEffects();
	return effects;
}

} // namespace

// Appends a copy at the end, after the built-in effects, without a check for duplicate names. The
// lock keeps two registrations apart but does not cover readers. An EffectEngine that already
// exists has its own copy of the list and does not see the addition.
bool EffectFactory::registerEffect(const EffectDefinition& definition)
{
	std::list<EffectDefinition>& effects = registry();
	std::lock_guard<std::mutex> lock(registryMutex());
	effects.push_back(definition);
	return true;
}

// Returns the shared list itself, not a copy. A definition passed in is registered first, so the
// list returned already contains it; calling twice with the same one adds it twice.
const std::list<EffectDefinition>& EffectFactory::getAvailableEffects(const EffectDefinition* definition)
{
	if (definition != nullptr)
		registerEffect(*definition);
	// Nothing registers once the program runs, so readers need no lock.
	return registry();
}
