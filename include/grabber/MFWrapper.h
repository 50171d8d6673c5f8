#pragma once

// The video grabber wrapper with the USB capture grabber inside. The daemon
// creates it on the video grabber's thread.

#include <grabber/GrabberWrapper.h>

#include <QString>

class MFWrapper : public GrabberWrapper
{
	Q_OBJECT

public:
	// "device": the configured device name ("auto" or a device's name);
	// configurationPath: the user data directory.
	MFWrapper(const QString& device, const QString& configurationPath);
};
