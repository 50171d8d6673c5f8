/*
 * Keeps the settings shared by the grabbers and decides when a change restarts the capture. A
 * setter whose value needs a restart stores it and ends in restartOrDelay(), which either calls
 * uninit() and start() at once or notes the restart in _restartNeeded. setBlocked() and
 * unblockAndRestart() enclose a reload of the configuration, so that several changes cost one
 * restart. The rest answers queries, copies in a LUT that arrives by signal, and describes the
 * devices as JSON.
 */
#include <grabber/Grabber.h>

#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PerformanceReport.h>

#include <QJsonArray>

#include <algorithm>
#include <cstring>

namespace {

// Indexed by the enum value, so the order must follow VideoPixelFormat from yuyv to p010. A new
// format needs its name here at the same position.
const char* const PIXEL_FORMAT_NAMES[] = { "yuyv", "uyvy", "rgb24", "xrgb", "i420", "nv12", "mjpeg", "p010" };

const char* const RESTART_TEXT = "Restarting video grabber";

const char* enabledText(bool enabled)
{
	return enabled ? "enabled" : "disabled";
}

} // namespace

// The range check keeps NO_CHANGE and other values outside the table from being used as an index.
QString pixelFormatToString(VideoPixelFormat format)
{
	if (format >= yuyv && format <= p010)
		return QString::fromLatin1(PIXEL_FORMAT_NAMES[format]);
	return QStringLiteral("NO_CHANGE");
}

// Every mode except 0 and 2 reads as "Fullscreen".
const char* toneMappingModeText(int mode)
{
	switch (mode)
	{
		case 0:
			return "Disabled";
		case 2:
			return "Border mode";
		default:
			return "Fullscreen";
	}
}

// The reverse of pixelFormatToString(), without regard to case: "NV12" and "nv12" give the same
// format. Empty or unknown text gives NO_CHANGE.
VideoPixelFormat pixelFormatFromString(const QString& name)
{
	const QString lower = name.toLower();
	for (int format = yuyv; format <= p010; ++format)
		if (lower == QLatin1String(PIXEL_FORMAT_NAMES[format]))
			return static_cast<VideoPixelFormat>(format);
	return NO_CHANGE;
}

// With a blocking queued connection the signal must come from a thread other than the grabber's,
// as Qt would deadlock on a sender in the same thread. The grabber's thread also needs a running
// event loop, or the sender waits on.
Grabber::Grabber(const QString& configurationPath, const QString& grabberName)
	: _configurationPath(configurationPath)
	, _log(Logger::getInstance(grabberName.toUpper(), Logger::INFO))
{
	// The sender of a new LUT waits until this grabber has copied it.
	_lutConnection = connect(GlobalSignals::getInstance(), &GlobalSignals::SignalSetLut, this,
		&Grabber::signalSetLutHandler, Qt::BlockingQueuedConnection);
}

// QObject's own destructor would cut the connection only after _lut and the other members are
// gone.
Grabber::~Grabber()
{
	disconnect(_lutConnection);
}

// ---------------------------------------------------------------------------
// Virtual operations and queries

int Grabber::getHdrToneMappingEnabled()
{
	return _hdrToneMappingEnabled;
}

int Grabber::getFpsSoftwareDecimation()
{
	return _fpsSoftwareDecimation;
}

void Grabber::setFpsSoftwareDecimation(int decimation)
{
	// Every n-th frame is processed: there is no 0th or negative frame.
	_fpsSoftwareDecimation = std::max(1, decimation);
	Debug(_log, "setFpsSoftwareDecimation to: %i", _fpsSoftwareDecimation);
}

int Grabber::getActualFps()
{
	return _actualFPS;
}

// Before initialization the mode map is empty, so the signature is then a single space and not an
// empty string.
QString Grabber::getSignature()
{
	const QMap<int, QString> mode = getVideoCurrentMode();
	return QStringLiteral("%1 %2").arg(mode.value(0), mode.value(1));
}

bool Grabber::isInitialized() const
{
	return _initialized;
}

QString Grabber::getConfigurationPath() const
{
	return _configurationPath;
}

// Key 0 holds the picture format, such as "1920x1080x60 XRGB", and key 1 the device name. The map
// is empty until the grabber is initialized, so callers read it with value(), which then gives an
// empty text.
QMap<int, QString> Grabber::getVideoCurrentMode() const
{
	QMap<int, QString> mode;
	if (!_initialized)
		return mode;

	mode[0] = QStringLiteral("%1x%2x%3 %4")
				  .arg(_actualWidth)
				  .arg(_actualHeight)
				  .arg(_actualFPS)
				  .arg(pixelFormatToString(_actualVideoFormat).toUpper());
	mode[1] = _actualDeviceName;
	return mode;
}

QStringList Grabber::getVideoDevices() const
{
	return _deviceProperties.keys();
}

// Both sides are divided by the same number, which keeps the proportions up to rounding. Only the
// requested width counts, and a width of 0 leaves the size as it is.
int Grabber::getTargetSystemFrameDimension(int actualWidth, int actualHeight, int& targetSizeX, int& targetSizeY) const
{
	// The smallest d with actualWidth / d not above the requested width.
	int divisor = 1;
	// The + 1 inside makes an exact fit work: 1024 for a width of 512 gives 1024 / 513 + 1 = 2 and
	// so 512, where 1024 / 512 + 1 would give 3. For 1920 it gives 3 + 1 = 4 and a width of 480.
	if (_width > 0 && actualWidth > _width)
		divisor = actualWidth / (_width + 1) + 1;

	targetSizeX = actualWidth / divisor;
	targetSizeY = actualHeight / divisor;
	return divisor;
}

// The object stays a member of the grabber, so the pointer is valid only as long as the grabber
// lives.
AutomaticToneMapping* Grabber::getAutomaticToneMapping()
{
	return &_automaticToneMapping;
}

// ---------------------------------------------------------------------------
// Setters and the restart policy

void Grabber::restartOrDelay(bool restartNow, const char* context, const char* restartText, const char* delayText)
{
	// An immediate restart runs inside the setter's call, so the new value must be stored before
	// this point. A delayed one is only a note, and of the methods here only unblockAndRestart()
	// acts on it.
	if (restartNow)
	{
		LogWithContext(_log, Logger::DEBUG, context, "%s", restartText);
		uninit();
		start();
	}
	else
	{
		LogWithContext(_log, Logger::INFO, context, "%s", delayText);
		_restartNeeded = true;
	}
}

// Rule R1: restart at once only if the grabber is initialized and no reload of the configuration
// is under way.
void Grabber::applyR1(const char* context, const char* delayText)
{
	restartOrDelay(_initialized && !_blocked, context, RESTART_TEXT, delayText);
}

// Checked only when both width and height are set. At least one column and one row must remain:
// with a width of 100, left 60 and right 40 are refused, left 60 and right 39 pass. A refusal
// keeps all four old values.
void Grabber::setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom)
{
	// Summed in 64 bits: two large values must not wrap into a small one.
	if (_width > 0 && _height > 0
		&& (uint64_t(cropLeft) + cropRight >= uint64_t(_width) || uint64_t(cropTop) + cropBottom >= uint64_t(_height)))
	{
		Error(_log, "Rejecting invalid crop values: left: %d, right: %d, top: %d, bottom: %d, higher than height/width %d/%d",
			int(cropLeft), int(cropRight), int(cropTop), int(cropBottom), _height, _width);
		return;
	}

	_cropLeft = static_cast<int>(cropLeft);
	_cropRight = static_cast<int>(cropRight);
	_cropTop = static_cast<int>(cropTop);
	_cropBottom = static_cast<int>(cropBottom);

	Info(_log, "Cropping image: width=%d height=%d; crop: left=%d right=%d top=%d bottom=%d ", _width, _height, _cropLeft,
		_cropRight, _cropTop, _cropBottom);
}

// Returns whether the value changed, not whether a restart succeeded. The rate isn't checked here;
// DxGrabber::start() raises values below 1 to 1 when it computes the timer interval.
bool Grabber::setFramerate(int fps)
{
	const int previous = _fps;
	_fps = fps;
	if (previous == fps)
		return false;

	applyR1("Grabber::setFramerate", "Delayed restart of the grabber due to change of the framerate");
	return true;
}

// A negative input is ignored, so the last chosen one stays in force.
bool Grabber::setInput(int input)
{
	if (input < 0 || input == _input)
		return false;

	_input = input;
	applyR1("Grabber::setInput", "Delayed restart of the grabber due to change of selected input");
	return true;
}

// False means that nothing was changed, be it for a negative size, the size already set or a clash
// with the cropping.
bool Grabber::trySetWidthHeight(int width, int height)
{
	if (width < 0 || height < 0 || (width == _width && height == _height))
		return false;

	// The counterpart of the check in setCropping(), needed because either value can be set first.
	// A 0 for width or height skips it, as there is then no fixed size to compare with.
	if (width != 0 && height != 0
		&& (int64_t(_cropLeft) + _cropRight >= width || int64_t(_cropTop) + _cropBottom >= height))
	{
		Error(_log, "Rejecting invalid width/height values as it collides with image cropping: width: %d, height: %d",
			width, height);
		return false;
	}

	Debug(_log, "Set new width: %d, height: %d for capture", width, height);
	setWidthHeight(width, height);
	return true;
}

// Stores without any check; trySetWidthHeight() does the checking before it calls this.
void Grabber::setWidthHeight(int width, int height)
{
	_width = width;
	_height = height;
	Debug(_log, "setWidthHeight preparing to restarting video grabber %i", int(_initialized));
	applyR1("Grabber::setWidthHeight", "Delayed restart of the grabber due to change of the capturing resolution");
}

void Grabber::setDeviceVideoStandard(const QString& device)
{
	if (device == _deviceName)
		return;

	Debug(_log, "setDeviceVideoStandard preparing to restart video grabber. Old: '%s' new: '%s'",
		QSTRING_CSTR(_deviceName), QSTRING_CSTR(device));

	// Rule R2: the first device name (from nothing) never restarts at once.
	const bool restartNow = !_deviceName.isEmpty() && !_blocked;
	// Stored only now, because the decision above needs the old name. Unlike rule R1 that decision
	// ignores _initialized, so a grabber still waiting for a missing device tries the new one at
	// once.
	_deviceName = device;
	restartOrDelay(restartNow, "Grabber::setDeviceVideoStandard", "Restarting video grabber for new device",
		"Delayed restart of the grabber due to change of selected device");
}

// The parsed formats are compared, not the texts, so a different spelling of the same format
// causes no restart. Unknown text turns into NO_CHANGE, which counts as a change if a format was
// set before.
void Grabber::setEncoding(const QString& enc)
{
	const VideoPixelFormat previous = _enc;
	_enc = pixelFormatFromString(enc);

	Debug(_log, "Force encoding to: %s (old: %s)", QSTRING_CSTR(pixelFormatToString(_enc)),
		QSTRING_CSTR(pixelFormatToString(previous)));

	if (_enc != previous)
		applyR1("Grabber::setEncoding", "Delayed restart of the grabber due to change of the video encoding format");
}

// The four values are handled as one set: a change in any of them stores all four and leads to at
// most one restart.
void Grabber::setBrightnessContrastSaturationHue(int brightness, int contrast, int saturation, int hue)
{
	if (brightness == _brightness && contrast == _contrast && saturation == _saturation && hue == _hue)
	{
		Debug(_log, "setBrightnessContrastSaturationHue nothing changed");
		return;
	}

	// A control the user sets back to 0 returns to the device's default.
	if (_initialized && _deviceProperties.contains(_actualDeviceName))
	{
		// The test with contains() comes first because operator[] on the map would insert an entry
		// for an unknown name.
		const CaptureDevice& device = _deviceProperties[_actualDeviceName];
		// Alters the caller's local value, which is stored further down. With 40 stored, a new 0
		// and a default of 128 the result is 128; a 0 that was already stored stays 0, and so does
		// the 0 of a control the device doesn't offer.
		auto toDefault = [this](int& value, int stored, const DeviceControl& control, const char* name) {
			if (value != stored && value == 0 && control.enabled)
			{
				value = control.defaultValue;
				Debug(_log, "Reset %s to default: %i (user value: 0)", name, value);
			}
		};
		toDefault(brightness, _brightness, device.brightness, "brightness");
		toDefault(contrast, _contrast, device.contrast, "contrast");
		toDefault(saturation, _saturation, device.saturation, "saturation");
		toDefault(hue, _hue, device.hue, "hue");
	}

	_brightness = brightness;
	_contrast = contrast;
	_saturation = saturation;
	_hue = hue;

	Debug(_log, "Set brightness to %i, contrast to %i, saturation to %i, hue to %i", _brightness, _contrast, _saturation, _hue);
	applyR1("Grabber::setBrightnessContrastSaturationHue",
		"Delayed restart of the grabber due to change of the Brightness/Contrast/Saturation/Hue");
}

// A plain switch despite the number: every value other than 0 turns it on. No restart is
// requested.
void Grabber::setQFrameDecimation(int setQframe)
{
	_qframe = (setQframe != 0);
	Info(_log, "%s", QSTRING_CSTR(QStringLiteral("setQFrameDecimation is now: %1").arg(QLatin1String(enabledText(_qframe)))));
}

// Needs no restart: the multi-monitor capture, for one, reads the flag for each picture it puts
// together.
void Grabber::setSignalDetectionEnable(bool enable)
{
	if (_signalDetectionEnabled == enable)
		return;

	_signalDetectionEnabled = enable;
	Info(_log, "Signal detection is now %s", enabledText(enable));
}

void Grabber::setAutoSignalDetectionEnable(bool enable)
{
	if (_signalAutoDetectionEnabled == enable)
		return;

	_signalAutoDetectionEnabled = enable;
	Info(_log, "Automatic signal detection is now %s", enabledText(enable));
}

// A restart is needed because DxGrabber chooses the size of its capture areas from this flag while
// it sets them up.
void Grabber::enableHardwareAcceleration(bool hardware)
{
	if (_hardware == hardware)
		return;

	_hardware = hardware;
	Debug(_log, "Set hardware acceleration to %s", enabledText(hardware));
	applyR1("Grabber::enableHardwareAcceleration", "Delayed restart of the grabber due to change of the hardware acceleration");
}

// DxGrabber hands the value to each DisplayHandle when it creates it, so existing handles would
// keep the old one.
void Grabber::setMonitorNits(int nits)
{
	if (_targetMonitorNits == nits)
		return;

	_targetMonitorNits = nits;
	Debug(_log, "Set nits to %i", nits);
	applyR1("Grabber::setMonitorNits", "Delayed restart of the grabber due to change of monitor nits value");
}

// DxGrabber takes the number as a count of permutation steps. With two monitors 0 keeps the order,
// 1 swaps them, and 2 or more come back to the first order.
void Grabber::setReorderDisplays(int order)
{
	if (_reorderDisplays == order)
		return;

	_reorderDisplays = order;
	Debug(_log, "Set re-order display permutation to %i", order);
	applyR1("Grabber::setReorderDisplays", "Delayed restart of the grabber due to change of monitor display-order value");
}

// The configuration is applied in any case; the checks only log. They look at the current _qframe
// and _enc, so these should be set before this call for the messages to fit.
void Grabber::setAutomaticToneMappingConfig(bool enabled, const ToneMappingThresholds& thresholds, int timeInSec, int timeToDisableInMSec)
{
	_automaticToneMapping.setConfig(enabled, thresholds, timeInSec, timeToDisableInMSec);

	if (enabled && !_qframe)
		Error(_log, "Automatic tone mapping requires 'Quarter of frame' mode enabled");
	if (enabled && _enc != yuyv && _enc != nv12 && _enc != p010)
		Warning(_log, "Automatic tone mapping requires YUYV/NV12/P010 video format");
}

// Also forgets a restart noted earlier, so unblockAndRestart() acts only on changes made after
// this call.
void Grabber::setBlocked()
{
	Info(_log, "Restarting video grabber is now blocked due to reloading of the configuration");
	_blocked = true;
	_restartNeeded = false;
}

// _blocked stays set until the restart is done, so a setter called meanwhile doesn't start a
// second one. Both flags are cleared at the end in any case, which means that a noted restart is
// dropped if restartAllowed is false.
void Grabber::unblockAndRestart(bool restartAllowed)
{
	if (_restartNeeded && restartAllowed)
	{
		Debug(_log, "Planned restart of video grabber after reloading of the configuration");
		uninit();
		start();
		emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(true, orvexium::VIDEO_GRABBER, -1, QString());
	}

	_blocked = false;
	_restartNeeded = false;
}

// ---------------------------------------------------------------------------
// Other slots

void Grabber::revive()
{
	// With automatic detection enabled its verdict alone counts, and the manual one is asked only
	// otherwise. If both are off, the request always goes on to the restart.
	bool lostByDetection = false;
	if (_signalAutoDetectionEnabled)
		lostByDetection = DetectionAutomatic::isSignalLost();
	else if (_signalDetectionEnabled)
		lostByDetection = DetectionManual::isSignalLost();

	if (lostByDetection)
	{
		Warning(_log, "The video control requested for the grabber restart due to signal lost, but it's caused by signal "
					  "detection. No restart.");
		return;
	}

	// Doesn't wait: a caller that finds the semaphore taken leaves the work to the one holding it.
	if (_semaphore.tryAcquire())
	{
		Warning(_log, "The video control requested for the grabber restart due to signal lost");
		// Lighter than uninit(): in DxGrabber _initialized survives stop(), so start() finds
		// init() already done and just runs the timer again.
		stop();
		start();
		_semaphore.release();
	}
	else
	{
		Warning(_log, "The video control requested for the grabber restart due to signal lost, but other instance already "
					  "handled it");
	}
}

// Copies into the existing table, which is never enlarged here: a null or a larger buffer is
// refused. A smaller one replaces only the beginning, and the bytes behind it stay. The blocking
// connection keeps the sender waiting, so its buffer isn't released by the sender during the copy.
void Grabber::signalSetLutHandler(MemoryBuffer<uint8_t>* lut)
{
	if (lut != nullptr && _lut.size() >= lut->size())
	{
		if (lut->size() > 0)
		{
			// Decoders read the table without a lock: none may run during the copy.
			pauseDecoding();
			std::memcpy(_lut.data(), lut->data(), lut->size());
			// Must follow each pauseDecoding(), so no early return may be put between the two.
			resumeDecoding();
		}
		Info(_log, "The byte array loaded into LUT");
	}
	else
	{
		Error(_log, "Could not set LUT: current size = %i, incoming size = %i", static_cast<int>(_lut.size()),
			(lut != nullptr) ? static_cast<int>(lut->size()) : 0);
	}
}

// ---------------------------------------------------------------------------
// The device description for the web interface

namespace {

// The result is ready-made HTML, so the label must be plain text that needs no escaping.
QString controlText(const char* label, const DeviceControl& control)
{
	if (control.enabled)
		return QStringLiteral("%1: <span class='text-info'>%2</span>").arg(QLatin1String(label)).arg(control.defaultValue);
	return QStringLiteral("%1: <span class='text-danger'>NO</span>").arg(QLatin1String(label));
}

// A cheap fingerprint of the loaded table: 384 words spread over the first table.
constexpr size_t CRC_BASE_OFFSET = 50135136;
constexpr size_t CRC_ROW_STEP = 391680;
constexpr size_t CRC_WORD_STEP = 192;
// One past the last byte that lutFastCrc() reads, which is in row 0, word 2. It has to be kept in
// step with the loops there.
constexpr size_t CRC_END = CRC_BASE_OFFSET + 2 * CRC_WORD_STEP + 4;

// Combines the words with XOR, so it tells tables apart cheaply but proves nothing about equality.
// The table must hold at least CRC_END bytes, which the caller checks.
uint32_t lutFastCrc(const uint8_t* lut)
{
	uint32_t value = 0;
	for (size_t j = 0; j < 128; ++j)
	{
		// Walks downwards from the base: row 0 starts at 50135136 and row 127 at 50135136 - 127 *
		// 391680 = 391776. The unsigned offset therefore never falls below 0.
		const size_t offset = CRC_BASE_OFFSET - j * CRC_ROW_STEP;
		for (size_t k = 0; k < 3; ++k)
		{
			const uint8_t* p = lut + offset + k * CRC_WORD_STEP;
			// Put together byte by byte, lowest first, so the value doesn't depend on the
			// machine's byte order and the address needs no alignment.
			value ^= uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
		}
	}
	return value;
}

QJsonObject deviceToJson(const QString& name, const CaptureDevice& device)
{
	QJsonObject entry;
	entry[QStringLiteral("device")] = name;
	entry[QStringLiteral("name")] = device.symbolicLink;

	QJsonArray inputs;
	for (auto input = device.inputs.cbegin(); input != device.inputs.cend(); ++input)
		inputs.append(QJsonObject{ { QStringLiteral("inputName"), input.key() }, { QStringLiteral("inputIndex"), input.value() } });
	entry[QStringLiteral("inputs")] = inputs;

	entry[QStringLiteral("videoControls")] = QJsonObject{
		{ QStringLiteral("BrightnessDef"), controlText("Brightness", device.brightness) },
		{ QStringLiteral("ContrastDef"), controlText("Contrast", device.contrast) },
		{ QStringLiteral("SaturationDef"), controlText("Saturation", device.saturation) },
		{ QStringLiteral("HueDef"), controlText("Hue", device.hue) },
	};

	// Sorted in a copy, as the device is const. The stable sort leaves modes that differ only in
	// frame rate in the order the device lists them.
	QList<CaptureMode> modes = device.modes;
	std::stable_sort(modes.begin(), modes.end(), [](const CaptureMode& a, const CaptureMode& b) {
		if (a.width != b.width)
			return a.width < b.width;
		if (a.height != b.height)
			return a.height < b.height;
		return pixelFormatToString(a.pixelFormat) < pixelFormatToString(b.pixelFormat);
	});

	QJsonArray modeList;
	QList<int> framerates;
	QStringList resolutions;
	QStringList codecs;
	for (const CaptureMode& mode : modes)
	{
		const QString format = pixelFormatToString(mode.pixelFormat);
		modeList.append(QJsonObject{
			{ QStringLiteral("width"), mode.width },
			{ QStringLiteral("height"), mode.height },
			{ QStringLiteral("fps"), mode.fps },
			{ QStringLiteral("pixel_format_id"), static_cast<int>(mode.pixelFormat) },
			{ QStringLiteral("pixel_format_info"), format },
		});
		if (!framerates.contains(mode.fps))
			framerates.append(mode.fps);
		// The list of resolutions isn't sorted later: the modes already come by width and height,
		// while sorting the texts would put "1280x720" before "640x480".
		const QString resolution = QStringLiteral("%1x%2").arg(mode.width).arg(mode.height);
		if (!resolutions.contains(resolution))
			resolutions.append(resolution);
		if (!codecs.contains(format))
			codecs.append(format);
	}
	// Sorted as numbers before they become texts, since as text "100" would come before "30".
	std::sort(framerates.begin(), framerates.end());
	std::sort(codecs.begin(), codecs.end());

	QJsonArray framerateTexts;
	for (int fps : framerates)
		framerateTexts.append(QString::number(fps));

	entry[QStringLiteral("videoModeList")] = modeList;
	entry[QStringLiteral("framerates")] = framerateTexts;
	entry[QStringLiteral("resolutions")] = QJsonArray::fromStringList(resolutions);
	entry[QStringLiteral("videoCodecs")] = QJsonArray::fromStringList(codecs);
	return entry;
}

} // namespace

QJsonObject Grabber::getJsonInfo()
{
	QJsonObject info;

	QJsonArray devices;
	// The names are the map's own keys, so the lookup with operator[] never adds an entry.
	for (const QString& name : getVideoDevices())
		devices.append(deviceToJson(name, _deviceProperties[name]));
	info[QStringLiteral("video_devices")] = devices;

	const QMap<int, QString> mode = getVideoCurrentMode();
	info[QStringLiteral("current")] = QJsonObject{
		{ QStringLiteral("device"), mode.value(1) },
		{ QStringLiteral("videoMode"), mode.value(0) },
	};

	// The field is left out if no table is loaded or if it is too short for the fingerprint's
	// reads.
	if (_lut.data() != nullptr && _lut.size() >= CRC_END)
	{
		const uint32_t crc = lutFastCrc(_lut.data());
		// toUpper() applies to the digits alone, so the prefix keeps its small x, as in
		// "0xAB12CD34".
		info[QStringLiteral("lutFastCRC")] = QStringLiteral("0x") + QStringLiteral("%1").arg(crc, 4, 16, QLatin1Char(' ')).toUpper();
	}

	return info;
}
