/*
 * Wraps a new MFGrabber, naming the wrapper after the device's first 14 characters.
 */
#include <grabber/MFWrapper.h>

#include <grabber/MFGrabber.h>

MFWrapper::MFWrapper(const QString& device, const QString& configurationPath)
	: GrabberWrapper(QStringLiteral("Media Foundation:") + device.left(14))
{
	attachGrabber(new MFGrabber(device, configurationPath));
}
