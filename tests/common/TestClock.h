#pragma once

// Holds UptimeClock (now and nowHighResolution) still for one test, which then
// steps it: time rules are checked at the exact millisecond instead of by
// waiting for real time to pass. Qt timers still run on real time; code they
// drive reads the time set here. One per test at a time; the real clock
// returns when it goes.

#include <utils/UptimeClock.h>

#include <cstdint>

namespace testsupport {

class TestClock
{
public:
	// Starts at the real clock's present reading, so times stored before the
	// test do not lie in the future.
	TestClock()
		: TestClock(UptimeClock::now())
	{
	}

	explicit TestClock(int64_t startMs)
		: _now(startMs)
	{
		UptimeClock::setTestTime(_now);
	}

	~TestClock() { UptimeClock::clearTestTime(); }

	TestClock(const TestClock&) = delete;
	TestClock& operator=(const TestClock&) = delete;

	int64_t now() const { return _now; }

	void set(int64_t ms)
	{
		_now = ms;
		UptimeClock::setTestTime(_now);
	}

	void advance(int64_t ms) { set(_now + ms); }

private:
	int64_t _now;
};

} // namespace testsupport
