#include <led-drivers/LedDevice.h>

#include <utils/PerformanceReport.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <cmath>
#include <utility>

namespace {

// Process-wide: set once when the program begins to shut down.
std::atomic<bool> s_terminate{ false };
// When the end switch is raised (steady clock, ns); 0 before the end.
std::atomic<int64_t> s_endSwitchAt{ 0 };

// Calls on the instances' devices at the program's end, queued to each
// device's thread. Never freed: a device may go after everything else.
class EndNotice : public QObject
{
	Q_OBJECT

public:
	static EndNotice& get()
	{
		static EndNotice* instance = new EndNotice;
		return *instance;
	}

	void add(LedDevice* device, std::function<void()> call)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		if (_sent)
		{
			QMetaObject::invokeMethod(device, std::move(call), Qt::QueuedConnection);
			return;
		}
		// the connection goes with the device
		QObject::connect(this, &EndNotice::SignalEnding, device, std::move(call), Qt::QueuedConnection);
	}

	void send()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_sent = true;
		emit SignalEnding();
	}

signals:
	void SignalEnding();

private:
	std::mutex _mutex;
	bool _sent = false;
};

// Raises `flag` `ms` from now, whatever the program does meanwhile.
void raiseLater(const JobStop::Flag& flag, int ms)
{
	try
	{
		std::thread([flag, ms]() {
			std::this_thread::sleep_for(std::chrono::milliseconds(ms));
			flag->store(true, std::memory_order_release);
		}).detach();
	}
	catch (const std::system_error&)
	{
		flag->store(true, std::memory_order_release);
	}
}

// At the end, lamps not put back are tried again this long after a failed attempt.
constexpr int END_PUT_BACK_PAUSE_MS = 250;

constexpr int64_t BLINK_RED_END_MS = 1500;
constexpr int64_t BLINK_GREEN_END_MS = 3000;
constexpr int64_t BLINK_END_MS = 4500;

constexpr int64_t STATS_REPORT_MIN_MS = 59000;
constexpr int64_t STATS_REPORT_MAX_MS = 65000;

bool isSecretKey(const QString& key, bool isHue)
{
	static const QStringList secrets{ "psk", "psk_identity", "clientkey", "token", "longLivedAccessToken", "password" };
	return secrets.contains(key) || (isHue && key == QLatin1String("username"));
}

QJsonValue maskValue(const QJsonValue& value, bool isHue);

QJsonObject maskObject(const QJsonObject& object, bool isHue)
{
	QJsonObject result;
	for (auto it = object.begin(); it != object.end(); ++it)
	{
		const QJsonValue value = it.value();
		const bool empty = value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty());
		if (isSecretKey(it.key(), isHue) && !empty)
			result.insert(it.key(), QStringLiteral("***"));
		else
			result.insert(it.key(), maskValue(value, isHue));
	}
	return result;
}

QJsonValue maskValue(const QJsonValue& value, bool isHue)
{
	if (value.isObject())
		return maskObject(value.toObject(), isHue);
	if (value.isArray())
	{
		QJsonArray array;
		for (const QJsonValue& item : value.toArray())
			array.append(maskValue(item, isHue));
		return array;
	}
	return value;
}

} // namespace

LedDevice::LedDevice(const QJsonObject& deviceConfig, QObject* parent)
	: QObject(parent)
	, _activeDeviceType(deviceConfig["type"].toString("UNSPECIFIED").toLower())
	, _devConfig(deviceConfig)
	, _log(Logger::getInstance("LEDDEVICE_" + deviceConfig["type"].toString("unknown").toUpper(), Logger::INFO))
{
	std::shared_ptr<DiscoveryWrapper> discoveryWrapper;
	emit GlobalSignals::getInstance()->SignalGetDiscoveryWrapper(discoveryWrapper);
	_discoveryWrapper = discoveryWrapper;

	connect(this, &LedDevice::SignalManualUpdate, this, &LedDevice::rewriteLEDs, Qt::QueuedConnection);
}

LedDevice::~LedDevice()
{
	stopRefreshTimer();
	stopRetryTimer();
	endBlink();
}

void LedDevice::setInstanceIndex(int instanceIndex)
{
	_instanceIndex = instanceIndex;
	_log = Logger::getInstance(QString("LEDDEVICE%1_%2").arg(instanceIndex).arg(_activeDeviceType.toUpper()),
		Logger::INFO);
}

void LedDevice::signalTerminateTriggered()
{
	// known before the terminate flag is seen
	int64_t notYet = 0;
	const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(END_SWITCH_OFF_MS);
	s_endSwitchAt.compare_exchange_strong(
		notYet, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
	if (s_terminate.exchange(true))
		return;
	// What the devices' threads wait for now ends at once; switching off
	// binds the end switch instead, which comes later.
	endBegun()->store(true, std::memory_order_release);
	raiseLater(endSwitch(), END_SWITCH_OFF_MS);
	EndNotice::get().send();
}

JobStop::Flag LedDevice::endBegun()
{
	static const JobStop::Flag flag = std::make_shared<std::atomic<bool>>(false);
	return flag;
}

JobStop::Flag LedDevice::endSwitch()
{
	static const JobStop::Flag flag = std::make_shared<std::atomic<bool>>(false);
	return flag;
}

QDeadlineTimer LedDevice::endSwitchDeadline()
{
	const int64_t at = s_endSwitchAt.load();
	if (at == 0)
		return QDeadlineTimer(QDeadlineTimer::Forever);
	return QDeadlineTimer(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)), Qt::PreciseTimer);
}

void LedDevice::switchOffAtEnd(LedDevice* device)
{
	EndNotice::get().add(device, [device]() { device->endOutput(); });
}

void LedDevice::endOutput()
{
	// Shutting down: the LEDs go dark and the device closes without telling anyone.
	stopRetryTimer();
	switchOffDevice(false);
}

bool LedDevice::isTerminated()
{
	return s_terminate.load();
}

bool LedDevice::isEnding() const
{
	return isTerminated() || _switchedOff;
}

QJsonObject LedDevice::maskedConfig(const QJsonObject& deviceConfig)
{
	const bool isHue = deviceConfig["type"].toString().toLower() == QLatin1String("philipshue");
	return maskObject(deviceConfig, isHue);
}

// ---- discovery and identification -------------------------------------------------------------

QJsonObject LedDevice::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert("ledDeviceType", _activeDeviceType);
	devicesDiscovered.insert("devices", QJsonArray());
	Debug(_log, "devicesDiscovered: [%s]",
		QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}

QString LedDevice::discoverFirst()
{
	const QString deviceDiscovered;
	Debug(_log, "deviceDiscovered: [%s]", QSTRING_CSTR(deviceDiscovered));
	return deviceDiscovered;
}

QJsonObject LedDevice::getProperties(const QJsonObject& params)
{
	Debug(_log, "params: [%s]", QJsonDocument(params).toJson(QJsonDocument::Compact).constData());
	QJsonObject properties;
	properties.insert("properties", QJsonObject());
	Debug(_log, "properties: [%s]", QJsonDocument(properties).toJson(QJsonDocument::Compact).constData());
	return properties;
}

void LedDevice::identify(const QJsonObject& /*params*/)
{
}

QString LedDevice::blinking(QJsonObject params)
{
	if (!params.contains("blinkIndex") || params["blinkIndex"].toInt(-1) == -1)
	{
		identify(params);
		return QString();
	}
	return blinkLed(params);
}

QString LedDevice::blinkLed(const QJsonObject& params)
{
	const int index = params["blinkIndex"].toInt(-1);
	if (index < 0)
		return QStringLiteral("No LED to blink");

	bool switchedOn = false;
	if (!_isEnabled && !isTerminated())
	{
		// a failed switch-on leaves no retry behind that was not there before
		const bool wasRetrying = _retryTimer != nullptr;
		if (_offByRequest)
		{
			// on for the blink alone: the instance's frames stay away and the
			// LED switch stays off
			if (!_isDeviceInitialised && init(_devConfig))
				_isDeviceInitialised = true;
			if (_isDeviceInitialised)
				enableDevice(false);
			switchedOn = _isEnabled;
		}
		else
		{
			enable();
		}
		if (!_isEnabled && !wasRetrying)
			stopRetryTimer();
	}
	if (!_isEnabled || !_isOn || !_isDeviceReady || _isDeviceInError || isTerminated())
		return QStringLiteral("The LED device is not ready: the LED cannot blink");
	if (index >= _ledCount)
	{
		if (switchedOn)
			switchOffDevice(false);
		return QStringLiteral("LED %1 is not one of the %2 LEDs of the device").arg(index).arg(_ledCount);
	}

	// a second blink over one that switched the device on ends the same way
	_blinkSwitchedOn = switchedOn || (_blinkSwitchedOn && _blinkIndex >= 0);
	_blinkIndex = index;
	_blinkTime = UptimeClock::now();
	_newFrame2Send.store(true);
	rewriteLEDs();
	scheduleBlinkStep();
	return QString();
}

void LedDevice::scheduleBlinkStep()
{
	if (_blinkIndex < 0)
		return;
	if (_blinkTimer == nullptr)
	{
		_blinkTimer = new QTimer(this);
		_blinkTimer->setSingleShot(true);
		_blinkTimer->setTimerType(Qt::PreciseTimer);
		connect(_blinkTimer, &QTimer::timeout, this, &LedDevice::blinkStep);
	}

	const int64_t elapsed = std::max<int64_t>(0, UptimeClock::now() - _blinkTime);
	const int64_t next = (elapsed < BLINK_RED_END_MS)	  ? BLINK_RED_END_MS
						 : (elapsed < BLINK_GREEN_END_MS) ? BLINK_GREEN_END_MS
														  : BLINK_END_MS + 1;
	_blinkTimer->start(static_cast<int>(std::max<int64_t>(1, next - elapsed)));
}

void LedDevice::blinkStep()
{
	if (_blinkIndex < 0)
		return;
	if (!_isEnabled || !_isOn || !_isDeviceReady || _isDeviceInError)
	{
		endBlink();
		return;
	}

	// the next colour, or the frame of before once the time is over (black
	// for a device on for the blink alone)
	_newFrame2Send.store(true);
	rewriteLEDs();
	if (_blinkIndex >= 0)
	{
		scheduleBlinkStep();
		return;
	}

	if (_blinkSwitchedOn)
		switchOffDevice(false);
}

void LedDevice::endBlink()
{
	_blinkIndex = -1;
	_blinkSwitchedOn = false;
	if (_blinkTimer != nullptr)
		_blinkTimer->stop();
}

// ---- lifecycle ---------------------------------------------------------------------------------

void LedDevice::start()
{
	Info(_log, "Start LedDevice '%s'.", QSTRING_CSTR(_activeDeviceType));
	// meant to run from now on, also when the first attempt fails
	_offByRequest = false;
	_switchedOff = false;

	if (_isDeviceInitialised)
		close();
	_isDeviceInitialised = false;

	if (!init(_devConfig))
		return;

	_isDeviceInitialised = true;
	if (!isTerminated())
		enable();
}

void LedDevice::stop()
{
	Debug(_log, "Stop device");
	stopRefreshTimer();
	stopRetryTimer();
	disable();
	Info(_log, " Stopped LedDevice '%s'", QSTRING_CSTR(_activeDeviceType));
}

void LedDevice::enable()
{
	if (isTerminated())
		return;

	_offByRequest = false;
	_switchedOff = false;
	_retryPausedInterval_ms = -1;
	stopRetryTimer();

	if (std::exchange(_blinkSwitchedOn, false) && _isEnabled)
	{
		// on for a blink until now: it stays on after it, and says so
		Debug(_log, "Enable the device");
		emit SignalEnableStateChanged(true);
		return;
	}

	if (!_isDeviceInitialised && init(_devConfig))
	{
		Debug(_log, "First enable the device");
		_isDeviceInitialised = true;
	}

	if (_isDeviceInitialised)
	{
		Debug(_log, "Enable the device");
		enableDevice(true);
	}
	else
	{
		Error(_log, "Could not initialize the device before enabling");
	}
}

void LedDevice::enableDevice(bool emitSignal)
{
	if (_isEnabled)
		return;

	_isDeviceInError = false;
	if (!_isDeviceReady)
		open();

	if (_isDeviceReady && switchOn())
	{
		_isDeviceReady = true;
		_isEnabled = true;
		stopRetryTimer();
		if (emitSignal)
			emit SignalEnableStateChanged(true);
	}

	if (_isRefreshEnabled.load())
		startRefreshTimer();
}

void LedDevice::disable()
{
	Debug(_log, "Disable the device");
	_offByRequest = true;
	_switchedOff = true;
	// a device switched off while it failed is not brought back by its retries
	stopRetryTimer();
	switchOffDevice(!_blinkSwitchedOn);
}

void LedDevice::switchOffDevice(bool announce)
{
	endBlink();
	// Lamps the program changed are put back whatever the device was doing:
	// switching on, off after a failure, waiting to retry.
	const bool wasEnabled = _isEnabled;
	if (!wasEnabled && !hasLampsToPutBack())
		return;

	// At the end, switching off has the end switch's time, in whichever
	// thread and from whichever call it comes (also from the thread's
	// finish, after its loop and the loop's stop flag are gone).
	std::optional<JobStop::Scope> endTime;
	if (isTerminated())
		endTime.emplace(endSwitch(), endSwitchDeadline());

	_isEnabled = false;
	if (_isRefreshEnabled.load())
		stopRefreshTimer();
	_goingDark = true;
	switchOff();
	_goingDark = false;
	close();
	if (announce && wasEnabled)
		emit SignalEnableStateChanged(false);
}

void LedDevice::handOver()
{
	_handedOver.store(true);
}

void LedDevice::holdFrames(bool hold)
{
	_framesHeld.store(hold);
}

void LedDevice::continueFrameCount(FrameCount frames)
{
	if (frames != nullptr)
		_frameCount = std::move(frames);
}

quint64 LedDevice::nextFrameNumber()
{
	return _frameCount->fetch_add(1) + 1;
}

bool LedDevice::switchOn()
{
	Debug(_log, "Switch on");
	if (_isOn)
		return true;
	if (!_isDeviceInitialised || isTerminated())
		return false;

	storeState();
	if (!powerOn())
		return false;
	_isOn = true;
	return true;
}

bool LedDevice::switchOff()
{
	Debug(_log, "Switch off");
	const bool putBack = hasLampsToPutBack();
	if (!_isOn && !putBack)
		return true;
	if (!_isDeviceInitialised)
		return false;

	_isOn = false;
	// A device that puts its lamps back does so whether it is ready or not,
	// and also when handed over: the device after it reads them anew.
	if (putBack)
		putLampsBack();
	else if (!_isRestoreOrigState && _isDeviceReady && !_handedOver.load())
		powerOff();
	return true;
}

bool LedDevice::noteLampChange(int lamp)
{
	if (isTerminated() && !_goingDark)
		return false;
	if (_isRestoreOrigState)
		_lamps.change(lamp);
	return true;
}

bool LedDevice::noteLampsChange()
{
	if (isTerminated() && !_goingDark)
		return false;
	if (_isRestoreOrigState)
		_lamps.changeAll();
	return true;
}

bool LedDevice::hasLampsToPutBack() const
{
	return _isRestoreOrigState && _lamps.anyChanged();
}

int LedDevice::putBackReplyMs()
{
	return isTerminated() ? JobStop::remaining(-1) : -1;
}

void LedDevice::putLampsBack()
{
	if (!hasLampsToPutBack())
		return;
	restoreState();
	// At the program's end no later switch-off comes: lamps not put back (a
	// call not answered in time) are tried again while the end's time lasts.
	while (isTerminated() && hasLampsToPutBack() && JobStop::sleep(END_PUT_BACK_PAUSE_MS))
		restoreState();
}

void LedDevice::setInError(const QString& errorMsg)
{
	if (isTerminated() && _isEnabled)
	{
		// The program ends: what failed was most likely cut by the end, and
		// the device switches off next whatever failed, with its black frame
		// or its lamps put back.
		Debug(_log, "Device '%s' failed while the program ends: '%s'", QSTRING_CSTR(_activeDeviceType),
			QSTRING_CSTR(errorMsg));
		return;
	}

	_isOn = false;
	_isDeviceReady = false;
	_isEnabled = false;
	_isDeviceInError = true;
	stopRefreshTimer();

	Error(_log, "Device '%s' is disabled due to an error: '%s'", QSTRING_CSTR(_activeDeviceType),
		QSTRING_CSTR(errorMsg));
	emit SignalEnableStateChanged(false);
}

// ---- driver operations with a base behaviour ---------------------------------------------------

bool LedDevice::init(const QJsonObject& deviceConfig)
{
	Debug(_log, "deviceConfig: [%s]",
		QJsonDocument(maskedConfig(_devConfig)).toJson(QJsonDocument::Compact).constData());

	_userRefreshTime_ms = deviceConfig["refreshTime"].toInt(0);
	_forcedRefreshTime_ms = deviceConfig["forcedRefreshTime"].toInt(0);
	_smoothingRefreshTime_ms = deviceConfig["smoothingRefreshTime"].toInt(0);
	setLedCount(deviceConfig["currentLedCount"].toInt(1));

	setRefreshTime(deviceConfig["refreshTime"].toInt(_refreshTimerInterval_ms));
	return true;
}

int LedDevice::open()
{
	_isDeviceReady = true;
	return 0;
}

int LedDevice::close()
{
	_isDeviceReady = false;
	return 0;
}

int LedDevice::writeBlack(int numberOfWrites)
{
	Debug(_log, "Set LED strip to black/power off");
	_lastLedValues.assign(static_cast<size_t>(_ledCount), ColorRgb::BLACK);

	int result = -1;
	for (int i = 0; i < numberOfWrites; ++i)
		result = write(_lastLedValues);
	return result;
}

bool LedDevice::powerOn()
{
	Debug(_log, "Power On");
	return true;
}

bool LedDevice::powerOff()
{
	Debug(_log, "Power Off");
	return writeBlack(2) >= 0;
}

bool LedDevice::storeState()
{
	return true;
}

bool LedDevice::restoreState()
{
	return true;
}

// ---- small getters -----------------------------------------------------------------------------

int LedDevice::getRefreshTime() const
{
	return _refreshTimerInterval_ms;
}

int LedDevice::getLedCount() const
{
	return _ledCount;
}

QString LedDevice::getActiveDeviceType() const
{
	return _activeDeviceType;
}

bool LedDevice::componentState() const
{
	return _isEnabled;
}

int LedDevice::hasLedClock()
{
	return _forcedRefreshTime_ms > 0 ? _forcedRefreshTime_ms : 0;
}

void LedDevice::setLedCount(int ledCount)
{
	// A negative count from a broken configuration means no LEDs, not a huge buffer.
	_ledCount = std::max(0, ledCount);
	_ledRGBCount = _ledCount * 3;
	_ledRGBWCount = _ledCount * 4;
}

// ---- refresh timer -----------------------------------------------------------------------------

void LedDevice::setRefreshTime(int userInterval_ms)
{
	int interval = 0;
	if (_forcedRefreshTime_ms > 0)
	{
		interval = _forcedRefreshTime_ms;
		if (userInterval_ms > 0)
			Warning(_log, "Ignoring user LED refresh rate. Forcing device specific refresh rate = %.2f Hz",
				1000.0 / _forcedRefreshTime_ms);
	}
	else if (_smoothingRefreshTime_ms > 0)
	{
		interval = _smoothingRefreshTime_ms;
		if (userInterval_ms > 0)
			Warning(_log, "Ignoring user LED refresh rate. Forcing smoothing refresh rate = %.2f Hz",
				1000.0 / _smoothingRefreshTime_ms);
	}
	else
	{
		interval = userInterval_ms;
	}

	_refreshTimerInterval_ms = std::max(0, interval);
	if (_refreshTimerInterval_ms > 0)
	{
		_isRefreshEnabled.store(true);
		Debug(_log, "Refresh rate = %.2f Hz", 1000.0 / _refreshTimerInterval_ms);
		startRefreshTimer();
	}
	else
	{
		_isRefreshEnabled.store(false);
		stopRefreshTimer();
	}
	Debug(_log, "Refresh interval updated to %dms", _refreshTimerInterval_ms);
}

void LedDevice::startRefreshTimer()
{
	if (!_isDeviceReady || !_isEnabled || _refreshTimerInterval_ms <= 0)
	{
		if (_refreshTimerInterval_ms > 0)
			Debug(_log, "Device is not ready to start a timer");
		return;
	}

	if (_refreshTimer == nullptr)
	{
		_refreshTimer = new QTimer(this);
		_refreshTimer->setTimerType(Qt::PreciseTimer);
		_refreshTimer->setInterval(_refreshTimerInterval_ms);
		if (_smoothingRefreshTime_ms > 0)
			connect(_refreshTimer, &QTimer::timeout, this, &LedDevice::SignalSmoothingClockTick,
				Qt::UniqueConnection);
		else
			connect(_refreshTimer, &QTimer::timeout, this, &LedDevice::rewriteLEDs, Qt::UniqueConnection);
	}
	else
	{
		_refreshTimer->setInterval(_refreshTimerInterval_ms);
	}

	Debug(_log, "Starting timer with interval = %ims", _refreshTimer->interval());
	_refreshTimer->start();
}

void LedDevice::releaseTimer(QTimer*& timer)
{
	// The timer may be the sender of the slot that stops it (a refresh tick under
	// the terminate flag, a successful retry), so it is deleted later, never here.
	timer->stop();
	timer->disconnect();
	timer->deleteLater();
	timer = nullptr;
}

void LedDevice::stopRefreshTimer()
{
	if (_refreshTimer != nullptr)
	{
		Debug(_log, "Stopping refresh timer");
		releaseTimer(_refreshTimer);
	}
}

void LedDevice::smoothingRestarted(int newSmoothingInterval)
{
	if (newSmoothingInterval == _smoothingRefreshTime_ms)
		return;

	_smoothingRefreshTime_ms = newSmoothingInterval;
	stopRefreshTimer();
	setRefreshTime(_userRefreshTime_ms);
	Debug(_log, "LED refresh interval adjustment caused by smoothing configuration change to %dms (proposed: %dms)",
		_refreshTimerInterval_ms, newSmoothingInterval);
}

// ---- retry timer -------------------------------------------------------------------------------

void LedDevice::setupRetry(int interval_ms)
{
	if (_retryTimer != nullptr || _maxRetry <= 0 || isEnding())
		return;

	_currentRetry = _maxRetry;
	_retryTimer = new QTimer(this);
	connect(_retryTimer, &QTimer::timeout, this, &LedDevice::onRetryTimeout);
	_retryTimer->start(std::max(0, interval_ms));
}

void LedDevice::onRetryTimeout()
{
	if (_currentRetry <= 0 || isEnding())
	{
		Error(_log, "The LED device is not ready... give up.");
		stopRetryTimer();
		return;
	}

	Warning(_log, "The LED device is not ready... trying to reconnect (try %i/%i).", _maxRetry - _currentRetry + 1,
		_maxRetry);
	_currentRetry--;

	// A device whose settings could not be applied yet (a host name that did
	// not resolve) is initialised again before it is opened.
	if (!_isDeviceInitialised && init(_devConfig))
		_isDeviceInitialised = true;
	if (_isDeviceInitialised)
		enableDevice(true);
}

void LedDevice::stopRetryTimer()
{
	if (_retryTimer != nullptr)
	{
		Debug(_log, "Stopping retry timer");
		releaseTimer(_retryTimer);
	}
}

void LedDevice::pauseRetryTimer(bool mode)
{
	if (mode)
	{
		if (_retryPausedInterval_ms < 0)
		{
			_retryPausedInterval_ms =
				(_retryTimer != nullptr && _retryTimer->isActive()) ? _retryTimer->interval() : 0;
			Debug(_log, "Saving retryTimer (interval: %i)", _retryPausedInterval_ms);
		}
		stopRetryTimer();
		return;
	}

	if (_retryPausedInterval_ms < 0)
		return;

	Debug(_log, "Restoring retryTimer (interval: %i)", _retryPausedInterval_ms);
	if (_retryPausedInterval_ms > 0 && !_isOn && _retryTimer == nullptr && _maxRetry > 0)
		setupRetry(_retryPausedInterval_ms);
	_retryPausedInterval_ms = -1;
}

// ---- frames ------------------------------------------------------------------------------------

void LedDevice::resetStats(int64_t now)
{
	_computeStats.token = PerformanceReport::currentToken();
	_computeStats.startTime = now;
	_computeStats.frames = 0;
	_computeStats.incomingFrames = 1;
	_computeStats.droppedFrames = 0;
}

void LedDevice::updateLeds(std::vector<ColorRgb> ledValues)
{
	const int64_t now = UptimeClock::now();
	const int64_t elapsed = now - _computeStats.startTime;

	if (_computeStats.token <= 0 || elapsed < 0)
	{
		resetStats(now);
	}
	else
	{
		const int64_t previousToken = _computeStats.token;
		_computeStats.token = PerformanceReport::currentToken();
		if (_computeStats.token == previousToken)
		{
			_computeStats.incomingFrames++;
		}
		else
		{
			if (_isRefreshEnabled.load() && _refreshTimerInterval_ms > 0)
			{
				const double expected = std::trunc(1000.0 / _refreshTimerInterval_ms * 60.0 * elapsed / 60000.0);
				_computeStats.droppedFrames = std::max<int64_t>(
					0, static_cast<int64_t>(expected) - _computeStats.frames - 1);
			}
			if (elapsed >= STATS_REPORT_MIN_MS && elapsed <= STATS_REPORT_MAX_MS)
			{
				const PerformanceReport report(orvexium::PerformanceReportType::LED, _computeStats.token,
					_activeDeviceType + _infoSuffix,
					_computeStats.frames / std::max(1.0, elapsed / 1000.0), _computeStats.frames,
					_computeStats.incomingFrames, _computeStats.droppedFrames, _instanceIndex);
				emit GlobalSignals::getInstance()->SignalPerformanceNewReport(report);
			}
			resetStats(now);
		}
	}

	if (!_isEnabled || !_isOn || !_isDeviceReady || _isDeviceInError)
		return;

	_lastLedValues = std::move(ledValues);

	if (_isRefreshEnabled.load())
	{
		if (QThread::currentThread() == thread())
			rewriteLEDs();
	}
	else
	{
		if (_newFrame2Send.exchange(true))
			_computeStats.droppedFrames++;
		emit SignalManualUpdate();
	}
}

int LedDevice::rewriteLEDs()
{
	if (_framesHeld.load())
		return -1;
	if (!_newFrame2Send.load() && !_isRefreshEnabled.load())
		return -1;
	if (!_isEnabled || !_isOn || !_isDeviceReady || _isDeviceInError)
		return -1;

	_newFrame2Send.store(false);
	_frameBuffer = _lastLedValues;

	const bool terminating = isTerminated();
	if (terminating)
	{
		// A device that puts its lamps back as they were restores them
		// without a black frame first.
		if (_isRestoreOrigState)
			_frameBuffer.clear();
		else
			std::fill(_frameBuffer.begin(), _frameBuffer.end(), ColorRgb::BLACK);
	}
	else if (_blinkIndex >= 0)
	{
		// Over a device that has shown nothing yet, the blink and its end are black frames of the device's size.
		const size_t size = std::max(_frameBuffer.size(), static_cast<size_t>(_ledCount));
		const int64_t now = UptimeClock::now();
		if (now > _blinkTime + BLINK_END_MS || now < _blinkTime || static_cast<size_t>(_blinkIndex) >= size)
		{
			_blinkIndex = -1;
			// a device on for the blink alone shows nothing else: its last
			// frame is from before it was switched off
			if (_frameBuffer.empty() || _blinkSwitchedOn)
				_frameBuffer.assign(size, ColorRgb::BLACK);
		}
		else
		{
			const ColorRgb color = (now < _blinkTime + BLINK_RED_END_MS)	 ? ColorRgb::RED
								   : (now < _blinkTime + BLINK_GREEN_END_MS) ? ColorRgb::GREEN
																			 : ColorRgb::BLUE;
			_frameBuffer.assign(size, ColorRgb::BLACK);
			_frameBuffer[static_cast<size_t>(_blinkIndex)] = color;
		}
	}

	int result = 0;
	{
		// the black frame at the end has the end switch's time
		std::optional<JobStop::Scope> endTime;
		if (terminating)
			endTime.emplace(endSwitch(), endSwitchDeadline());
		_goingDark = terminating;
		if (!_frameBuffer.empty())
			result = write(_frameBuffer);
		_goingDark = false;
	}

	if (terminating && _isEnabled)
		endOutput();

	_computeStats.frames++;
	return result;
}

#include "LedDevice.moc"
