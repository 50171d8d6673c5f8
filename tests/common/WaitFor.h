#pragma once

// Runs the calling thread's events until a condition holds or the time is up.
// The waits are generous: the sanitizer build on a shared machine is slow.

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QObject>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>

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

// Waits until everything queued for the receiver's thread before this call
// has run: a marker call queued behind it proves it, where a pause of fixed
// length would only make it likely. Queued calls of one thread run in the
// order they were posted.
inline bool runQueuedCalls(QObject* receiver, int timeoutMs = kWaitMs)
{
	// Shared: the marker may still run after a wait that timed out.
	auto reached = std::make_shared<std::atomic<bool>>(false);
	QMetaObject::invokeMethod(receiver, [reached]() { reached->store(true); }, Qt::QueuedConnection);
	return waitFor([&reached]() { return reached->load(); }, timeoutMs);
}

} // namespace testsupport
