#include <utils/UptimeClock.h>

#include <atomic>
#include <chrono>
#include <limits>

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

// The time a test set, or kNoTestTime. Read with one relaxed load on every
// call: the value is a plain number that orders nothing else.
constexpr int64_t kNoTestTime = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> s_testTime{ kNoTestTime };
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t toMilliseconds(std::chrono::nanoseconds elapsed)
{
	return elapsed.count() / 1000000; // integer division truncates toward zero
}

} // namespace

namespace UptimeClock {

int64_t now()
{
	const int64_t testTime = s_testTime.load(std::memory_order_relaxed);
	if (testTime != kNoTestTime) [[unlikely]]
		return testTime;
	return toMilliseconds(std::chrono::steady_clock::now() - stamps().start);
}

int64_t nowHighResolution()
{
	const int64_t testTime = s_testTime.load(std::memory_order_relaxed);
	if (testTime != kNoTestTime) [[unlikely]]
		return testTime;
	return toMilliseconds(HighResolutionClock::now() - stamps().startHighResolution);
}

bool isHighResolutionSteady()
{
	return HighResolutionClock::is_steady;
}

void setTestTime(int64_t milliseconds)
{
	s_testTime.store(milliseconds, std::memory_order_relaxed);
}

void clearTestTime()
{
	s_testTime.store(kNoTestTime, std::memory_order_relaxed);
}

} // namespace UptimeClock
