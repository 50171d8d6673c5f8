#pragma once

// Runs the calling thread's events until a condition holds or the time is up.
// The waits are generous: the sanitizer build on a shared machine is slow.

#include <QDeadlineTimer>
#include <QTest>

#include <functional>

namespace testsupport {

constexpr int kWaitMs = 20000;

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs)
{
	QDeadlineTimer deadline(timeoutMs);
	while (!condition())
	{
		if (deadline.hasExpired())
			return condition();
		QTest::qWait(2);
	}
	return true;
}

} // namespace testsupport
