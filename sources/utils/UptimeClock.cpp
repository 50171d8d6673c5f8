#include <utils/UptimeClock.h>

#include <chrono>

namespace {

// Both clocks are steady_clock: std::chrono::high_resolution_clock may be the
// wall clock, which can jump.
using HighResolutionClock = std::chrono::steady_clock;
static_assert(HighResolutionClock::is_steady);

struct StartStamps
{
	std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
	HighResolutionClock::time_point startHighResolution = HighResolutionClock::now();
};

// Taken on first use, which the initialiser below makes happen while the
// program is loaded; code running in other static initialisers gets the
// same stamps whatever the order of initialisation.
const StartStamps& stamps()
{
	static const StartStamps s;
	return s;
}

[[maybe_unused]] const StartStamps& s_takeStampsAtLoad = stamps();

int64_t toMilliseconds(std::chrono::nanoseconds elapsed)
{
	return elapsed.count() / 1000000; // integer division truncates toward zero
}

} // namespace

namespace UptimeClock {

int64_t now()
{
	return toMilliseconds(std::chrono::steady_clock::now() - stamps().start);
}

int64_t nowHighResolution()
{
	return toMilliseconds(HighResolutionClock::now() - stamps().startHighResolution);
}

bool isHighResolutionSteady()
{
	return HighResolutionClock::is_steady;
}

} // namespace UptimeClock
