#pragma once

// Milliseconds since program start on the monotonic clock: the time base of
// time-outs, statistics and smoothing, unaffected by changes of the wall clock.

#include <cstdint>

namespace UptimeClock {

// Milliseconds since start (truncated).
int64_t now();

// The same from the high-resolution monotonic clock's own start stamp.
int64_t nowHighResolution();

// True: the high-resolution clock never goes backwards.
bool isHighResolutionSteady();

// For tests only: while a test time is set, now() and nowHighResolution()
// both return it instead of reading the clock, so a test steps time rather
// than waiting for it. clearTestTime() returns to the real clock. Tests use
// testsupport::TestClock (tests/common/TestClock.h), which clears it again.
void setTestTime(int64_t milliseconds);
void clearTestTime();

} // namespace UptimeClock
