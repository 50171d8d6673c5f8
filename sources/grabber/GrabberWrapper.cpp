/*
 * Puts one Grabber behind component requests, JSON settings and delayed pausing. Requests from the
 * hub edit the list of running instances, and checkListeners starts or stops the grabber to suit
 * that list. LED on and off events keep a second list, and a timer later compares the two to pause
 * or resume the capture. Settings are unpacked here and passed on as setter calls, between
 * blocking the grabber and restarting it. A grabber has to be attached first: without one, start
 * returns false and settings updates are dropped. The lists have no lock, so their handlers must
 * run in the wrapper's own thread.
 */
#include <grabber/GrabberWrapper.h>

#include <grabber/Grabber.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PerformanceReport.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaType>
#include <QTimer>

#include <exception>

namespace {

// Numbers the pause decisions of the process, so that only the newest one
// takes effect. Touched only in the video grabber's thread.
int s_pauseEventNumber = 0;

const char* enabledText(bool enabled)
{
	return enabled ? "enabled" : "disabled";
}

void reportPerformanceState(bool running)
{
	emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(running, orvexium::VIDEO_GRABBER, -1, QString());
}

} // namespace

GrabberWrapper::GrabberWrapper()
	: GrabberWrapper(QStringLiteral("GrabberWrapper"))
{
}

GrabberWrapper::GrabberWrapper(const QString& name)
	: QObject(nullptr)
	, _name(name)
	, _log(Logger::getInstance(name, Logger::INFO))
{
	Debug(_log, "Starting the grabber wrapper");

	// Queued connections copy their arguments through the meta-type system, so the image type must
	// be registered before a frame can cross threads.
	qRegisterMetaType<Image<ColorRgb>>("Image<ColorRgb>");

	GlobalSignals* hub = GlobalSignals::getInstance();
	connect(this, &GrabberWrapper::SignalNewVideoImage, hub, &GlobalSignals::SignalNewVideoImage);
	connect(hub, &GlobalSignals::SignalRequestComponent, this, &GrabberWrapper::signalRequestSourceHandler);
	// This signal and the next loop back to the wrapper itself. With the default connection type,
	// an emission from another thread is queued, so the handlers run in the wrapper's thread and
	// can touch its lists and timers.
	connect(this, &GrabberWrapper::SignalCecKeyPressed, this, &GrabberWrapper::signalCecKeyPressedHandler);
	connect(this, &GrabberWrapper::SignalInstancePauseChanged, this, &GrabberWrapper::signalInstancePauseChangedHandler);
}

GrabberWrapper::~GrabberWrapper()
{
	Debug(_log, "Closing grabber: %s", QSTRING_CSTR(_name));
	// The wrapper owns the attached grabber. Deleting it also cancels a pending revive timer,
	// which uses the grabber as its context.
	delete _grabber;
	_grabber = nullptr;
}

// Takes ownership of the grabber. The component state and calibration signals are chained signal
// to signal, so the wrapper emits them again as its own; only capture errors end in a handler
// here.
void GrabberWrapper::attachGrabber(Grabber* grabber)
{
	_grabber = grabber;
	connect(grabber, &Grabber::SignalCapturingException, this, &GrabberWrapper::capturingExceptionHandler);
	connect(grabber, &Grabber::SignalSetNewComponentStateToAllInstances, this,
		&GrabberWrapper::SignalSetNewComponentStateToAllInstances);
	connect(grabber, &Grabber::SignalSaveCalibration, this, &GrabberWrapper::SignalSaveCalibration);
}

// The delays are read when a timer is armed, so a timer already running keeps its old delay.
void GrabberWrapper::setDelays(int ledsOffPauseMs, int ledsOnResumeMs, int reviveMs)
{
	_ledsOffPauseMs = ledsOffPauseMs;
	_ledsOnResumeMs = ledsOnResumeMs;
	_reviveMs = reviveMs;
}

void GrabberWrapper::capturingExceptionHandler(const char* err)
{
	// A null text is replaced by an empty one, because passing null to %s is undefined.
	Error(_log, "Grabber signals error (%s)", err != nullptr ? err : "");
}

// An initialized grabber counts as started and is not started a second time, so repeated calls do
// no harm.
bool GrabberWrapper::start()
{
	if (_grabber == nullptr)
		return false;
	if (_grabber->isInitialized())
		return true;
	return _grabber->start();
}

void GrabberWrapper::stop()
{
	if (_grabber == nullptr)
		return;

	// The stopped state is reported even if the grabber was not initialized, so listeners hear of
	// it in either case.
	reportPerformanceState(false);
	if (_grabber->isInitialized())
		_grabber->stop();
}

void GrabberWrapper::revive()
{
	if (_grabber == nullptr || !_autoResume)
		return;

	// In the grabber's context: a timer still pending when the grabber goes is dropped.
	Grabber* grabber = _grabber;
	// The lambda keeps its own copy of the pointer instead of reading the member when it fires, so
	// it calls the same object that serves as the timer's context.
	QTimer::singleShot(_reviveMs, grabber, [grabber]() { grabber->revive(); });
}

// Extends the grabber's own description with the wrapper's name and the state of the LUT file.
// Without a grabber the object is empty, so callers can't count on any key being present.
QJsonObject GrabberWrapper::getJsonInfo()
{
	if (_grabber == nullptr)
		return QJsonObject();

	QJsonObject info = _grabber->getJsonInfo();
	info[QStringLiteral("active")] = _name;
	info[QStringLiteral("available")] = QJsonArray{ QStringLiteral("Video capturing (MF)") };

	// This looks in the configuration directory alone, so lut_for_hdr_exists tells nothing about a
	// table kept elsewhere. The modification date, in milliseconds since the epoch, is added only
	// when the file exists.
	const QString lutPath = QDir::cleanPath(_grabber->getConfigurationPath() + QStringLiteral("/lut_lin_tables.3d"));
	const QFileInfo lutFile(lutPath);
	info[QStringLiteral("lut_for_hdr_path")] = lutPath;
	info[QStringLiteral("lut_for_hdr_exists")] = lutFile.exists() ? 1 : 0;
	if (lutFile.exists())
		info[QStringLiteral("lut_for_hdr_modified_date")] = QJsonValue(lutFile.lastModified().toMSecsSinceEpoch());
	return info;
}

QJsonDocument GrabberWrapper::startCalibration()
{
	return (_grabber != nullptr) ? _grabber->startCalibration() : QJsonDocument();
}

QJsonDocument GrabberWrapper::stopCalibration()
{
	return (_grabber != nullptr) ? _grabber->stopCalibration() : QJsonDocument();
}

QJsonDocument GrabberWrapper::getCalibrationInfo()
{
	return (_grabber != nullptr) ? _grabber->getCalibrationInfo() : QJsonDocument();
}

// The sign of instanceIndex selects the meaning. For HDR, an index of 0 or more is a query
// answered with the current state, and a negative one switches tone mapping globally. For the
// video grabber, an index of 0 or more adds or removes that instance, and a negative one leaves
// the lists alone but still makes checkListeners run.
void GrabberWrapper::signalRequestSourceHandler(orvexium::Components component, int instanceIndex, bool listen)
{
	if (component == orvexium::HDR)
	{
		if (_grabber == nullptr)
			return;
		if (instanceIndex >= 0)
		{
			// An instance asks for the global HDR state.
			emit SignalSetNewComponentStateToAllInstances(orvexium::HDR, _grabber->getHdrToneMappingEnabled() != 0);
		}
		else
		{
			_grabber->setHdrToneMappingEnabled(listen ? 1 : 0);
			// The automatic tone mapping keeps its own state, so each place here that changes the
			// mode has to tell it too, or the two would disagree.
			_grabber->getAutomaticToneMapping()->setToneMapping(listen);
		}
	}
	else if (component == orvexium::VIDEOGRABBER)
	{
		if (instanceIndex >= 0)
		{
			if (listen)
			{
				// Each instance may be listed only once, since pauseDecision compares list sizes.
				// A newly listed instance counts as having its LEDs on until an event says
				// otherwise.
				if (!_runningInstances.contains(instanceIndex))
				{
					_runningInstances.append(instanceIndex);
					_ledsOffInstances.removeAll(instanceIndex);
				}
			}
			else
			{
				_runningInstances.removeAll(instanceIndex);
				// The instance must leave both lists. A leftover entry here would make the count
				// of dark instances too high and could pause the grabber while another instance is
				// still lit.
				_ledsOffInstances.removeAll(instanceIndex);
			}
		}
		checkListeners();
	}
}

// Key 0 of the mode map is the entry getVideoCurrentModeResolution returns; it goes second in the
// signal. Without a grabber the map is empty, and both strings are empty as well.
void GrabberWrapper::emitStreamChanged()
{
	QMap<int, QString> mode;
	if (_grabber != nullptr)
		mode = _grabber->getVideoCurrentMode();
	emit SignalVideoStreamChanged(mode.value(1), mode.value(0));
}

// Brings the grabber in line with _runningInstances: stopped when the list is empty, running
// otherwise. It keeps no state of its own, so it can be called again at any time, and
// pauseDecision uses this by emptying the list for a moment.
void GrabberWrapper::checkListeners()
{
	if (_runningInstances.isEmpty())
	{
		reportPerformanceState(false);
		if (_grabber != nullptr && _grabber->isInitialized())
			_grabber->stop();
		emit SignalVideoStreamChanged(QString(), QString());
		reportPerformanceState(false);
		return;
	}

	bool running = false;
	// start() is reached only when the grabber isn't initialized. If it fails, the stream change
	// is still sent and the state is reported as not running.
	if (_grabber != nullptr)
		running = _grabber->isInitialized() || _grabber->start();
	emitStreamChanged();
	reportPerformanceState(running);
}

// Records the LED state of one instance and arms a delayed decision. An event that repeats the
// known state returns early, so it neither takes a new number nor postpones the decision already
// pending.
void GrabberWrapper::signalInstancePauseChangedHandler(int instance, bool isEnabled)
{
	if (!_pausingModeEnabled)
		return;

	int delay = 0;
	if (!isEnabled)
	{
		if (_ledsOffInstances.contains(instance))
			return;
		_ledsOffInstances.append(instance);
		delay = _ledsOffPauseMs;
	}
	else
	{
		if (!_ledsOffInstances.contains(instance))
			return;
		_ledsOffInstances.removeAll(instance);
		delay = _ledsOnResumeMs;
	}

	// The newest event wins, whichever instance it came from. If LEDs go off as event 5 and come
	// back as event 6 before the timer of 5 fires, decision 5 finds the counter at 6 and returns,
	// so a short blackout doesn't pause the capture. No information is lost, because decision 6
	// looks at the complete lists.
	const int eventNumber = ++s_pauseEventNumber;
	QTimer::singleShot(delay, Qt::PreciseTimer, this, [this, eventNumber]() { pauseDecision(eventNumber); });
}

void GrabberWrapper::pauseDecision(int eventNumber)
{
	// A newer event superseded this one.
	if (eventNumber != s_pauseEventNumber)
		return;

	// Counted by list sizes, not by matching indexes.
	const qsizetype listening = _runningInstances.size();
	const qsizetype ledsOff = _ledsOffInstances.size();
	// Pausing needs every listener dark: with two running instances, one dark gives 1 against 2
	// and nothing happens, while two dark pause the grabber. _isPaused keeps either transition
	// from being made twice in a row.
	if (ledsOff == listening && listening != 0 && !_isPaused)
	{
		Warning(_log, "LEDs are off and you have enabled the pausing feature for the USB grabber. Pausing the video grabber now.");
		// checkListeners stops the grabber only for an empty list, so the list is emptied for the
		// call and put back afterwards. Without the copy, the resume branch would have no
		// listeners left and couldn't start the grabber again.
		const QList<int> listeners = _runningInstances;
		_runningInstances.clear();
		checkListeners();
		_runningInstances = listeners;
		_isPaused = true;
	}
	else if (ledsOff < listening && listening != 0 && _isPaused)
	{
		Warning(_log, "LEDs are on. Resuming the video grabber now.");
		checkListeners();
		_isPaused = false;
	}
}

// A key acts only if it changes the mode, so a repeated key press is ignored. The start key turns
// any mode other than 1 into 1. If both codes are set to the same key, it toggles: mode 0 takes
// the first branch, mode 1 the second.
void GrabberWrapper::signalCecKeyPressedHandler(int key)
{
	if (_grabber == nullptr)
		return;

	const int mode = _grabber->getHdrToneMappingEnabled();
	if (key == _cecHdrStart && mode != 1)
	{
		_grabber->setHdrToneMappingEnabled(1);
		_grabber->getAutomaticToneMapping()->setToneMapping(true);
	}
	else if (key == _cecHdrStop && mode != 0)
	{
		_grabber->setHdrToneMappingEnabled(0);
		_grabber->getAutomaticToneMapping()->setToneMapping(false);
	}
}

int GrabberWrapper::getHdrToneMappingEnabled()
{
	return (_grabber != nullptr) ? _grabber->getHdrToneMappingEnabled() : 0;
}

// This setter and the plain forwarding ones after it store nothing in the wrapper. A value passed
// while no grabber is attached is lost and must be sent again later.
void GrabberWrapper::setSignalThreshold(double redSignalThreshold, double greenSignalThreshold, double blueSignalThreshold, int noSignalCounterThreshold)
{
	if (_grabber != nullptr)
		_grabber->setSignalThreshold(redSignalThreshold, greenSignalThreshold, blueSignalThreshold, noSignalCounterThreshold);
}

void GrabberWrapper::setCropping(unsigned cropLeft, unsigned cropRight, unsigned cropTop, unsigned cropBottom)
{
	if (_grabber != nullptr)
		_grabber->setCropping(cropLeft, cropRight, cropTop, cropBottom);
}

void GrabberWrapper::setSignalDetectionOffset(double horizontalMin, double verticalMin, double horizontalMax, double verticalMax)
{
	if (_grabber != nullptr)
		_grabber->setSignalDetectionOffset(horizontalMin, verticalMin, horizontalMax, verticalMax);
}

void GrabberWrapper::setSignalDetectionEnable(bool enable)
{
	if (_grabber != nullptr)
		_grabber->setSignalDetectionEnable(enable);
}

void GrabberWrapper::setDeviceVideoStandard(const QString& device)
{
	if (_grabber != nullptr)
		_grabber->setDeviceVideoStandard(device);
}

void GrabberWrapper::setFpsSoftwareDecimation(int decimation)
{
	if (_grabber != nullptr)
		_grabber->setFpsSoftwareDecimation(decimation);
}

void GrabberWrapper::setEncoding(QString enc)
{
	if (_grabber != nullptr)
		_grabber->setEncoding(enc);
}

void GrabberWrapper::setBrightnessContrastSaturationHue(int brightness, int contrast, int saturation, int hue)
{
	if (_grabber != nullptr)
		_grabber->setBrightnessContrastSaturationHue(brightness, contrast, saturation, hue);
}

void GrabberWrapper::setQFrameDecimation(int setQframe)
{
	if (_grabber != nullptr)
		_grabber->setQFrameDecimation(setQframe);
}

// The grabber has to be initialized as well as attached; otherwise the result is an empty string.
QString GrabberWrapper::getVideoCurrentModeResolution()
{
	if (_grabber == nullptr || !_grabber->isInitialized())
		return QString();
	return _grabber->getVideoCurrentMode().value(0);
}

void GrabberWrapper::setCecStartStop(int cecHdrStart, int cecHdrStop)
{
	_cecHdrStart = cecHdrStart;
	_cecHdrStop = cecHdrStop;
	Debug(_log, "CEC keycode. Start: %i, stop: %i", _cecHdrStart, _cecHdrStop);
	// CEC is requested if at least one code is positive. With both at 0, the same signal carries
	// false and withdraws the request.
	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::CEC, -1, cecHdrStart > 0 || cecHdrStop > 0);
}

// ---------------------------------------------------------------------------
// Settings

void GrabberWrapper::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (_grabber == nullptr)
		return;

	const QJsonObject object = config.object();
	switch (type)
	{
		case settings::videoDetection:
			applyDetectionSettings(object);
			break;
		case settings::videoGrabber:
			applyVideoGrabberSettings(object);
			break;
		case settings::automaticToneMapping:
			applyToneMappingSettings(object);
			break;
		default:
			break;
	}
}

// Turns the stored calibration into point lists and hands them to the grabber. Damaged points are
// logged and left out one by one, so the lists may arrive shorter than stored, or empty.
void GrabberWrapper::applyDetectionSettings(const QJsonObject& config)
{
	const QString signature = config[QStringLiteral("signature")].toString();
	const int quality = config[QStringLiteral("quality")].toInt(0);
	const int width = config[QStringLiteral("width")].toInt(0);
	const int height = config[QStringLiteral("height")].toInt(0);

	auto readPoints = [&](const QString& key) {
		QList<DetectionAutomatic::SignalPoint> points;
		for (const QJsonValue& element : config[key].toArray())
		{
			const QJsonObject item = element.toObject();
			// A missing coordinate becomes -1 and fails the range check below. A missing width or
			// height is 0, which no coordinate can be below, so then all points are rejected.
			const int x = item[QStringLiteral("x")].toInt(-1);
			const int y = item[QStringLiteral("y")].toInt(-1);
			const QJsonArray color = item[QStringLiteral("color")].toArray();
			bool valid = x >= 0 && y >= 0 && x < width && y < height && item[QStringLiteral("color")].isArray() && color.size() == 3;
			// Testing valid in the loop condition ends the loop at the first bad channel, and
			// keeps color from being indexed at all when it doesn't have three entries.
			for (int channel = 0; valid && channel < 3; ++channel)
			{
				const int value = color[channel].toInt(0);
				valid = value >= 0 && value <= 255;
			}
			if (!valid)
			{
				Warning(_log, "Calibration data are damaged");
				continue;
			}

			DetectionAutomatic::SignalPoint point;
			point.x = x;
			point.y = y;
			point.red = color[0].toInt(0);
			point.green = color[1].toInt(0);
			point.blue = color[2].toInt(0);
			points.append(point);
		}
		return points;
	};

	const QList<DetectionAutomatic::SignalPoint> sdr = readPoints(QStringLiteral("calibration_sdr"));
	const QList<DetectionAutomatic::SignalPoint> hdr = readPoints(QStringLiteral("calibration_hdr"));
	_grabber->loadCalibration(signature, quality, width, height, sdr, hdr);
}

// Applies the whole configuration as one batch. Missing keys take the defaults given in each call,
// so leaving a key out resets that value instead of keeping the previous one.
void GrabberWrapper::applyVideoGrabberSettings(const QJsonObject& config)
{
	auto integer = [&config](const char* key, int missing) { return config[QLatin1String(key)].toInt(missing); };
	auto boolean = [&config](const char* key) { return config[QLatin1String(key)].toBool(false); };
	auto text = [&config](const char* key, const char* missing) {
		return config[QLatin1String(key)].toString(QLatin1String(missing));
	};

	// Blocking has to come before the first setter, and the matching unblockAndRestart stands
	// after the catch, so it is also reached when a setter throws a standard exception. The
	// settings after the throwing one are then not applied.
	_grabber->setBlocked();
	try
	{
		const bool autoResume = boolean("autoResume");
		if (autoResume != _autoResume)
		{
			_autoResume = autoResume;
			Debug(_log, "Auto resume is: %s", enabledText(autoResume));
		}

		const bool pausing = boolean("led_off_pause");
		if (pausing != _pausingModeEnabled)
		{
			_pausingModeEnabled = pausing;
			Debug(_log, "Pausing mode is: %s", enabledText(pausing));
		}

		_grabber->setCropping(static_cast<unsigned>(integer("cropLeft", 0)), static_cast<unsigned>(integer("cropRight", 0)),
			static_cast<unsigned>(integer("cropTop", 0)), static_cast<unsigned>(integer("cropBottom", 0)));

		_grabber->setInput(integer("input", -1));

		setCecStartStop(integer("cecHdrStart", 0), integer("cecHdrStop", 0));

		// "<width>x<height>"; anything else ("auto") asks for the automatic size.
		const QStringList size = text("videoMode", "0x0").toLower().split(QLatin1Char('x'), Qt::SkipEmptyParts);
		// Both parts must parse as decimal numbers. "1920x1080" splits into 1920 and 1080, "auto"
		// gives a single part, and "1920xfoo" fails on the second, so the last two pass 0 and 0.
		bool widthOk = false;
		bool heightOk = false;
		const int width = (size.size() == 2) ? size[0].toInt(&widthOk, 10) : 0;
		const int height = (size.size() == 2) ? size[1].toInt(&heightOk, 10) : 0;
		if (widthOk && heightOk)
			_grabber->trySetWidthHeight(width, height);
		else
			_grabber->trySetWidthHeight(0, 0);

		_grabber->setFramerate(integer("fps", 0));

		_grabber->setBrightnessContrastSaturationHue(integer("hardware_brightness", 0), integer("hardware_contrast", 0),
			integer("hardware_saturation", 0), integer("hardware_hue", 0));

		// The switch overrides the mode: with hdrToneMapping off the result is 0 whatever mode is
		// stored, and with it on but no mode given the result is 1.
		const int toneMapping = boolean("hdrToneMapping") ? integer("hdrToneMappingMode", 1) : 0;
		_grabber->setHdrToneMappingEnabled(toneMapping);
		_grabber->getAutomaticToneMapping()->setToneMapping(toneMapping != 0);

		_grabber->setFpsSoftwareDecimation(integer("fpsSoftwareDecimation", 1));

		_grabber->setSignalDetectionEnable(boolean("signalDetection"));
		_grabber->applySignalDetectionSettings(config);

		_grabber->setAutoSignalDetectionEnable(boolean("autoSignalDetection"));
		_grabber->setAutoSignalParams(boolean("saveResources"), integer("errorTolerance", 9), integer("modelTolerance", 90),
			integer("sleepTime", 1000), integer("wakeTime", 0));

		_grabber->setDeviceVideoStandard(text("device", "auto"));
		_grabber->setEncoding(text("videoEncoding", "NO_CHANGE"));
		_grabber->setQFrameDecimation(boolean("qFrame") ? 1 : 0);
	}
	catch (const std::exception& e)
	{
		Error(_log, "Could not apply the videoGrabber settings: %s", e.what());
	}

	// The flag is still false for the first configuration and true for later ones, so it may only
	// be set after this call.
	_grabber->unblockAndRestart(_configuredOnce);
	_configuredOnce = true;
	emitStreamChanged();
}

void GrabberWrapper::applyToneMappingSettings(const QJsonObject& config)
{
	// The thresholds are held as bytes, so the settings need to lie between 0 and 255.
	ToneMappingThresholds thresholds;
	thresholds.y = static_cast<uint8_t>(config[QStringLiteral("tone_mapping_y_threshold")].toInt(155));
	thresholds.u = static_cast<uint8_t>(config[QStringLiteral("tone_mapping_u_threshold")].toInt(175));
	thresholds.v = static_cast<uint8_t>(config[QStringLiteral("tone_mapping_v_threshold")].toInt(160));

	_grabber->setAutomaticToneMappingConfig(config[QStringLiteral("enable")].toBool(false), thresholds,
		config[QStringLiteral("time_to_tone_mapping")].toInt(30), config[QStringLiteral("time_to_disable_tone_mapping")].toInt(500));
}
