#pragma once

// The desktop grabber wrapper: the SystemWrapper that holds the desktop
// grabber. Made by the daemon in the desktop grabber's thread and kept only
// when a display is named (isActivated): one that does not answer yet is
// captured once its server is up, without a restart of the daemon.

#include <grabber/DxGrabber.h>
#include <grabber/SystemWrapper.h>

#include <memory>

class ScreenCaptureBackend;

class DxWrapper : public SystemWrapper
{
	Q_OBJECT

public:
	// Captures through the X server that DISPLAY names.
	DxWrapper(const QString& device, const QString& configurationPath);
	// Captures through the given backend.
	DxWrapper(const QString& device, const QString& configurationPath, std::unique_ptr<ScreenCaptureBackend> backend);
	~DxWrapper() override;

	// True when a display is named, whether it answers yet or not.
	bool isActivated(bool forced) override;

private:
	DxGrabber _grabber;
};
