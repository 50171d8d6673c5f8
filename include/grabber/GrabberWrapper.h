#pragma once

// The Qt object through which the rest of the system drives the USB video
// grabber. Only the part the instances use is present so far: the restart of
// a stalled capture device, which the video input controls ask for by name.

#include <QObject>

class GrabberWrapper : public QObject
{
	Q_OBJECT

public:
	explicit GrabberWrapper(QObject* parent = nullptr);
	~GrabberWrapper() override;

public slots:
	// Restarts a stalled capture device. Nothing to restart without a grabber.
	// Virtual: the call by name reaches a subclass's own restart (the tests'
	// stand-in counts the requests) through this class's meta-object.
	virtual void revive();
};
