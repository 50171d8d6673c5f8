#pragma once

// What a grabber found out about one capture device: the modes it offers,
// its hardware picture controls and its inputs. The concrete grabber fills
// one entry per device into the grabber base's device map; the base reads
// them for the web interface's device list and for the control defaults.

#include <utils/VideoPixelFormat.h>

#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

// One mode of a capture device.
struct CaptureMode
{
	int width = 0;
	int height = 0;
	// Whole frames per second (numerator / denominator, truncated).
	int fps = 0;
	int numerator = 0;
	int denominator = 1;
	VideoPixelFormat pixelFormat = NO_CHANGE;
	// The device's own code of the format (a V4L2 four-character code here).
	uint32_t fourcc = 0;
};

// One hardware picture control (brightness, contrast, saturation, hue).
struct DeviceControl
{
	bool enabled = false;
	int minimum = 0;
	int maximum = 0;
	int defaultValue = 0;
};

struct CaptureDevice
{
	// The text the device is opened by (its device path on this platform).
	QString symbolicLink;
	// In the order the device reports them.
	QList<CaptureMode> modes;
	DeviceControl brightness;
	DeviceControl contrast;
	DeviceControl saturation;
	DeviceControl hue;
	// Input name -> input index; empty when the device has no inputs to choose.
	QMap<QString, int> inputs;
};
