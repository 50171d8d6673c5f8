#pragma once

// Holder of one grabber wrapper (video or desktop) on the grabber's own
// thread. Other parts reach the wrapper through it after obtaining the holder
// from GlobalSignals::SignalGetVideoGrabber or SignalGetSystemGrabber.

#include <QObject>
#include <QPointer>

class GrabberWrapper;

class GrabberHelper : public QObject
{
	Q_OBJECT

public:
	explicit GrabberHelper(QObject* parent = nullptr);
	// Deletes the stored wrapper, if any.
	~GrabberHelper() override;

	// Takes ownership of the wrapper.
	void setGrabber(QObject* wrapper);

	// The stored wrapper as a video grabber wrapper; null when there is none
	// or it is of another class.
	GrabberWrapper* grabberWrapper();

private:
	QPointer<QObject> _grabberWrapper;
};
