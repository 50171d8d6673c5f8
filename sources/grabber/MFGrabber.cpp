// The USB video grabber: construction, the device list, the choice of device
// and mode, and the opening of the device.

#include <grabber/MFGrabber.h>

#include <utils/FrameDecoder.h>
#include <utils/Logger.h>

#include <QCoreApplication>

#include <climits>

namespace {

// A device known to deliver broken frames in this one mode.
const QString BLACKLISTED_USB_ID = QStringLiteral("534d:2109");

const char* const ASTERISKS =
	"*************************************************************************************************";

// The shortest line the decoder can take for a format (mjpeg: not compared).
int minimumLineLength(VideoPixelFormat format, int width)
{
	// A line of 1920 pixels needs 3840 bytes for yuyv and p010, 5760 for rgb24 and 7680 for xrgb.
	// For i420 and nv12 it is 1920, because only the luma plane is counted, at one byte per pixel.
	switch (format)
	{
		case yuyv:
		case p010:
			return width * 2;
		case rgb24:
			return width * 3;
		case xrgb:
			return width * 4;
		case i420:
		case nv12:
			return width;
		default:
			return 0;
	}
}

// One row of the control table in init_device. The texts are used as format strings: setText must
// take the value and then a word for its origin, failText the value alone.
struct ControlSetting
{
	V4L2Capture::Control control;
	const DeviceControl* device;
	int configured;
	const char* setText;
	const char* failText;
};

} // namespace

MFGrabber::MFGrabber(const QString& device, const QString& configurationPath)
	: MFGrabber(device, configurationPath, 0)
{
}

MFGrabber::MFGrabber(const QString& device, const QString& configurationPath, int workerCount)
	: Grabber(configurationPath, QStringLiteral("MEDIA_FOUNDATION:") + device.left(14))
	, _workerManager(workerCount)
	, _capture(_log)
{
	// Fills the device list at once and logs each mode, so devices can be listed before init()
	// runs. init() enumerates again, silently, to notice devices that came or went.
	enumerateMFdevices(false);
}

MFGrabber::~MFGrabber()
{
	if (_initialized)
	{
		LogWithContext(_log, Logger::DEBUG, "MFGrabber::uninit", "Uninit grabber: %s", QSTRING_CSTR(_deviceName));
		stop();
	}
	// Runs even if the grabber was not initialized, since stop() is called only for an initialized
	// one.
	closeDevice();
}

VideoPixelFormat MFGrabber::identifyFormat(uint32_t fourcc, QString& text)
{
	return V4L2Capture::identifyFormat(fourcc, text);
}

// Rebuilds _deviceProperties from nothing, so pointers or references into the old entries are
// invalid afterwards. The silent flag mutes only the lines for single modes.
void MFGrabber::enumerateMFdevices(bool silent)
{
	Info(_log, "Starting to enumerate video capture devices");
	_deviceProperties.clear();

	const QList<V4L2Capture::Node> nodes = _capture.enumerate();
	Debug(_log, "Detected %u devices", static_cast<unsigned>(nodes.size()));

	for (const V4L2Capture::Node& node : nodes)
	{
		Info(_log, "Found capture device: %s", QSTRING_CSTR(node.name));

		CaptureDevice device;
		device.symbolicLink = node.path;
		device.brightness = node.device.brightness;
		device.contrast = node.device.contrast;
		device.saturation = node.device.saturation;
		device.hue = node.device.hue;

		const std::pair<const char*, const DeviceControl*> controls[] = {
			{ "brightness", &device.brightness },
			{ "contrast", &device.contrast },
			{ "saturation", &device.saturation },
			{ "hue", &device.hue },
		};
		for (const auto& [name, control] : controls)
		{
			if (control->enabled)
				Debug(_log, "Device has '%s' control => min: %i, max: %i, default: %i", name, control->minimum,
					control->maximum, control->defaultValue);
		}

		const bool blacklistedDevice = node.usbId.compare(BLACKLISTED_USB_ID, Qt::CaseInsensitive) == 0;
		for (const CaptureMode& mode : node.device.modes)
		{
			// Modes without a supported format are dropped. A device that loses all its modes
			// still gets an entry with an empty list, and choosing it makes init() fail for lack
			// of settings.
			QString text;
			const VideoPixelFormat format = identifyFormat(mode.fourcc, text);
			if (text.contains(QLatin1String("unsupported")))
				continue;

			const QByteArray name = node.name.toUtf8();
			const QByteArray formatText = text.toUtf8();
			const QByteArray formatName = pixelFormatToString(format).toUtf8();
			if (blacklistedDevice && mode.width == 1920 && mode.height == 1080 && mode.fps == 60)
			{
				if (!silent)
					Warning(_log, "BLACKLIST %s %d x %d @ %d fps %s (%s)", name.constData(), mode.width, mode.height, mode.fps,
						formatText.constData(), formatName.constData());
				continue;
			}

			device.modes.append(mode);
			if (!silent)
				Info(_log, "%s %d x %d @ %d fps %s (%s)", name.constData(), mode.width, mode.height, mode.fps,
					formatText.constData(), formatName.constData());
		}

		// A later device of the same name replaces the earlier one.
		_deviceProperties.insert(node.name, device);
	}
}

// Chooses a device, then one of its modes, and opens it. A named device that is absent falls back
// to automatic choice, and a wish no mode fulfils falls back to the best guess, so it fails only
// with no device, no usable mode or an error on opening.
bool MFGrabber::init()
{
	if (_initialized)
		return true;

	bool automatic = _deviceName.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0;
	enumerateMFdevices(true);

	QString chosen;
	if (!automatic)
	{
		if (_deviceProperties.contains(_deviceName))
		{
			chosen = _deviceName;
		}
		else
		{
			Debug(_log, "Device %s is not available. Changing to auto.", QSTRING_CSTR(_deviceName));
			automatic = true;
		}
	}
	if (automatic)
	{
		Debug(_log, "Forcing auto discovery device");
		if (!_deviceProperties.isEmpty())
		{
			chosen = _deviceProperties.firstKey();
			// Storing the name makes the choice stick: the next init() looks for this device by
			// name and returns to automatic choice only if it is gone.
			_deviceName = chosen;
			Debug(_log, "Auto discovery set to %s", QSTRING_CSTR(chosen));
		}
	}

	if (chosen.isEmpty() || !_deviceProperties.contains(chosen))
	{
		Error(_log, "Could not find any capture device");
		return false;
	}

	Debug(_log, "Searching for %s %d x %d @ %d fps (%s)", QSTRING_CSTR(chosen), _width, _height, _fps,
		QSTRING_CSTR(pixelFormatToString(_enc)));

	const QList<CaptureMode>& modes = _deviceProperties[chosen].modes;
	const CaptureMode* exact = nullptr;
	const CaptureMode* best = nullptr;
	int bestWidth = INT_MAX;
	int bestFps = INT_MAX;
	for (const CaptureMode& mode : modes)
	{
		// The first mode is taken as it is; later ones replace it if at least 640 wide and no
		// wider than the best so far. Above 800 pixels the lower rate wins, down to 10 fps; at 800
		// or less the higher one does. From 1920 at 60, 1920 at 30, 1280 at 60 and 1280 at 30 fps,
		// in that order, the guess ends at 1280 at 30.
		const bool wideEnough = mode.width >= 640 && mode.width <= bestWidth;
		const bool betterLarge = mode.width > 800 && mode.fps >= 10 && mode.fps <= bestFps;
		const bool betterSmall = mode.width <= 800 && mode.fps > bestFps;
		if (best == nullptr || (wideEnough && (betterLarge || betterSmall)))
		{
			best = &mode;
			bestWidth = mode.width;
			bestFps = mode.fps;
		}

		// Size and rate count only when set, and criterion records that one was. With NO_CHANGE
		// and neither set, nothing matches and the best guess decides. A chosen encoding is enough
		// on its own.
		bool criterion = false;
		bool matches = true;
		if (_width != 0 && _height != 0)
		{
			criterion = true;
			matches = matches && mode.width == _width && mode.height == _height;
		}
		if (_fps != 0)
		{
			criterion = true;
			matches = matches && mode.fps == _fps;
		}
		if (_enc == NO_CHANGE)
			matches = matches && criterion;
		else
			matches = matches && mode.pixelFormat == _enc;
		// Very high rates only when asked for.
		if (mode.fps > 60 && _fps == 0)
			matches = false;

		if (matches)
		{
			exact = &mode;
			break;
		}
	}

	const CaptureMode* selected = exact;
	if (selected == nullptr && best != nullptr)
	{
		if (automatic)
			Warning(_log, "Forcing best guess");
		else
			Warning(_log, "Selected resolution not found in supported modes. Forcing best guess");
		selected = best;
	}
	if (selected == nullptr)
	{
		Error(_log, "Could not find any capture device settings");
		return false;
	}

	// The selection points into _deviceProperties, so a copy is taken that no longer depends on
	// that list.
	const CaptureMode mode = *selected;
	Info(_log, "%s", ASTERISKS);
	Info(_log, "Starting MF grabber. Selected: '%s' %d x %d @ %d fps %s", QSTRING_CSTR(chosen), mode.width, mode.height,
		mode.fps, QSTRING_CSTR(pixelFormatToString(mode.pixelFormat)));
	Info(_log, "%s", ASTERISKS);

	if (init_device(chosen, mode))
		_initialized = true;
	return _initialized;
}

// Opens the device, sets its controls, then negotiates format, interval and streaming. The members
// describing the current mode are written only after all that has succeeded, so a failure leaves
// them untouched.
bool MFGrabber::init_device(const QString& deviceName, const CaptureMode& mode)
{
	const CaptureDevice device = _deviceProperties.value(deviceName);
	QString text;
	identifyFormat(mode.fourcc, text);
	Info(_log, "Init %s, %d x %d @ %d fps (%s) => %s", QSTRING_CSTR(deviceName), mode.width, mode.height, mode.fps,
		QSTRING_CSTR(text), QSTRING_CSTR(device.symbolicLink));

	if (!_capture.open(device.symbolicLink))
	{
		Error(_log, "Could not open device (%s)", QSTRING_CSTR(_capture.errorText()));
		return false;
	}
	Info(_log, "Device opened successfully");

	const ControlSetting controls[] = {
		{ V4L2Capture::Control::Brightness, &device.brightness, _brightness, "Brightness set to: %i (%s)",
			"Could not set brightness to: %i" },
		{ V4L2Capture::Control::Contrast, &device.contrast, _contrast, "Contrast set to: %i (%s)",
			"Could not set contrast to: %i" },
		{ V4L2Capture::Control::Saturation, &device.saturation, _saturation, "Saturation set to: %i (%s)",
			"Could not set saturation to: %i" },
		{ V4L2Capture::Control::Hue, &device.hue, _hue, "Hue set to: %i (%s)", "Could not set hue to: %i" },
	};
	for (const ControlSetting& setting : controls)
	{
		if (!setting.device->enabled)
			continue;
		// 0 stands for the device's own default.
		const int value = (setting.configured != 0) ? setting.configured : setting.device->defaultValue;
		// A refused control is logged and the opening goes on. A configured value equal to the
		// device's default is logged as "default" too.
		if (_capture.setControl(setting.control, value))
			Info(_log, setting.setText, value, (value == setting.device->defaultValue) ? "default" : "user");
		else
			Error(_log, setting.failText, value);
	}

	const VideoPixelFormat format = mode.pixelFormat;
	int lineLength = minimumLineLength(format, mode.width);
	int frameByteSize = 0;
	bool configured = _capture.setFormat(mode.fourcc, mode.width, mode.height, lineLength, lineLength);
	if (configured)
	{
		if (format == mjpeg)
		{
			// Compressed frames have no line length and no fixed size.
			lineLength = mode.width * 3;
		}
		else
		{
			// A size of 0, or one above the buffer limit, is stored as 0, which marks it as
			// unusable for the check after streaming starts.
			const size_t expected = FrameDecoder::frameSize(format, mode.width, mode.height, lineLength);
			frameByteSize = (expected > 0 && expected <= V4L2Capture::MAX_BUFFER_BYTES) ? static_cast<int>(expected) : 0;
		}
	}
	// The chain stops at the first failing step. The size passed is at least 1, even for
	// compressed frames or an unusable size.
	configured = configured && _capture.setFrameInterval(mode.denominator, mode.numerator)
		&& _capture.startStreaming(format == mjpeg ? 1 : static_cast<size_t>(std::max(frameByteSize, 1)));
	if (configured && format != mjpeg && frameByteSize == 0)
		configured = false;
	if (!configured)
	{
		// The error text is fetched before the capture is closed. It can be empty when only the
		// frame size check failed, and then a message is built from the mode.
		QString error = _capture.errorText();
		if (error.isEmpty())
			error = QStringLiteral("no frame size for %1x%2 %3").arg(mode.width).arg(mode.height).arg(text);
		Error(_log, "Could not stream set params (%s)", QSTRING_CSTR(error));
		_capture.close();
		return false;
	}

	_actualVideoFormat = format;
	_actualWidth = mode.width;
	_actualHeight = mode.height;
	_actualFPS = mode.fps;
	_actualDeviceName = deviceName;
	Info(_log, "******************** SUCCESFULLY SET CAPTURE PARAMETERS: %i %i %s ********************", mode.width,
		mode.height, QSTRING_CSTR(pixelFormatToString(format)));

	loadLutFile(lutFamily(format), false);
	_lineLength = lineLength;
	_frameByteSize = frameByteSize;
	_cropRejectedFor.clear();
	refreshFrameSettings();
	return true;
}

void MFGrabber::loadLutFile(VideoPixelFormat pixelFormat, bool silent)
{
	// applicationDirPath needs an application object, so without one the directory stays empty.
	// The configuration directory comes first in the list of paths.
	const QString programDirectory = (QCoreApplication::instance() != nullptr) ? QCoreApplication::applicationDirPath() : QString();
	LutLoader::loadLutFile(silent ? nullptr : _log, pixelFormat,
		{ _configurationPath + QStringLiteral("/lut_lin_tables.3d"), programDirectory + QStringLiteral("/lut_lin_tables.3d") });
}

// Reduces the formats to two groups, represented by yuyv and rgb24. mjpeg belongs to the yuyv
// group, and a format not named here falls into the rgb24 group.
VideoPixelFormat MFGrabber::lutFamily(VideoPixelFormat format)
{
	switch (format)
	{
		case yuyv:
		case i420:
		case nv12:
		case mjpeg:
		case p010:
			return yuyv;
		default:
			return rgb24;
	}
}
