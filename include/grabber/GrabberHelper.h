#pragma once

// Holder of one grabber wrapper (video or desktop) on the grabber's own
// thread. The daemon creates the helper, moves it into a new thread and
// builds the wrapper there when the thread starts (SignalCreateGrabber),
// with a hand-shake on the semaphore: one release when the creation has
// begun, one when the wrapper is built and configured. Other parts reach the
// wrapper through the helper, which they obtain from
// GlobalSignals::SignalGetVideoGrabber or SignalGetSystemGrabber. A helper
// may hold no wrapper (desktop capture not available).

#include <QObject>
#include <QPointer>
#include <QSemaphore>

class GrabberWrapper;
class SystemWrapper;

class GrabberHelper : public QObject
{
	Q_OBJECT

public:
	explicit GrabberHelper(QObject* parent = nullptr);
	// Deletes the stored wrapper, if any.
	~GrabberHelper() override;

	// Takes ownership of the wrapper. Written once, in the helper's thread,
	// before the semaphore's second release.
	void setGrabber(QObject* wrapper);

	// The stored wrapper as a video grabber wrapper; null when there is none
	// or it is of another class.
	GrabberWrapper* grabberWrapper();
	// The same for a desktop grabber wrapper.
	SystemWrapper* systemWrapper();

	// The creation hand-shake; no permits at construction.
	QSemaphore& semaphore() { return _semaphore; }

signals:
	// Emitted when the helper's thread starts; the creation function runs on it.
	void SignalCreateGrabber();

private:
	QPointer<QObject> _grabberWrapper;
	QSemaphore _semaphore{ 0 };
};
