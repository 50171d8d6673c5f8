// The instance object: construction, the start sequence and its wiring,
// settings changes, component and LED-device switching, and the release of
// the components. The input slots and the frame chain are in
// OrvexiumInstanceInput.cpp, the status report in OrvexiumInstanceStatus.cpp.

#include <base/OrvexiumInstance.h>

#include <base/ComponentController.h>
#include <base/ImageToLedManager.h>
#include <base/InstanceConfig.h>
#include <base/Muxer.h>
#include <base/RawUdpServer.h>
#include <base/Smoothing.h>
#include <base/SystemControl.h>
#include <base/VideoControl.h>
#include <db/DBManager.h>
#include <effects/EffectEngine.h>
#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceWrapper.h>
#include <led-strip/LedCalibration.h>
#include <utils/PerformanceReport.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PeerLogGate.h>
#include <utils/UptimeClock.h>

#include <QJsonArray>
#include <QMetaObject>

#include <algorithm>


using namespace orvexium;

// Builds, rewires and tears down one LED instance. start() creates the components in the order
// they need each other. Later settings changes come in through handleSettingsUpdate(), which
// replaces the calibration, the layout, the LED device or an effect; layout and device changes
// meet in one queued device rebuild. Changes of the visible priority, relayed from the muxer,
// refresh the frame and switch the LED device on or off. The layout, the last colours and the LED
// counts are shared by these paths and must be kept in step. Until start() has run there are no
// components.
std::atomic<bool> OrvexiumInstance::_signalTerminate{ false };
// Counts objects from construction to the end of destruction, whether or not start() ran.
std::atomic<int> OrvexiumInstance::_totalRunningCount{ 0 };

namespace {

// The boot effect starts only while its settings arrive this soon after construction.
constexpr int64_t BOOT_EFFECT_WINDOW_MS = 5000;
constexpr int BOOT_EFFECT_DEFAULT_DURATION_MS = 3000;
// One place above the muxer's permanent black input at 255, so inputs with a lower number cover
// the background.
constexpr int BACKGROUND_PRIORITY = 254;
// The smallest number that names a single place: clear() takes a negative priority as "all
// inputs".
constexpr int BOOT_PRIORITY = 0;

// Colours and effects are shown as they are; the backlight lifts the dark
// parts of pictures only.
bool backlightFor(Components shown)
{
	return shown != COLOR && shown != EFFECT;
}

} // namespace

// Creates no components, that is left to start(). The boot effect window counts from here:
// constructed at uptime 20000, the instance accepts foreground settings handled at 24999 but not
// at 25000. The zero statistics token makes countFrame() open a new window at the first frame.
OrvexiumInstance::OrvexiumInstance(quint8 instance, bool disableOnStartup, const QString& name)
	: _instIndex(instance)
	, _bootEffectDeadline(UptimeClock::now() + BOOT_EFFECT_WINDOW_MS)
	, _log(Logger::getInstance(QString("ORVEXIUM%1").arg(instance)))
	, _hwLedCount(0)
	, _discrepancyLog(new PeerLogGate(_log, this, 10))
	, _name(name.isEmpty() ? QString("INSTANCE%1").arg(instance) : name)
	, _disableOnStartup(disableOnStartup)
	, _computeStatsToken(0)
	, _computeStatsStart(0)
	, _computeStatsFrames(0)
{
	++_totalRunningCount;
}

// Cuts the signals first and releases the components after that, in a fixed order, so that
// requests from the hub no longer reach an object that is half taken down.
OrvexiumInstance::~OrvexiumInstance()
{
	Info(_log, "Stopping and releasing components of a Orvexium instance...");

	// Ends the hub's calls into this object (clear, global colour, global image); the next
	// statement cuts the signals this object emits. As the muxer's signals are relayed through
	// those, clearing the muxer below no longer runs update() or switches the LED device.
	GlobalSignals::getInstance()->disconnect(this);
	disconnect(this, nullptr, nullptr, nullptr);

	// There is no muxer when start() never ran or was skipped because of termination.
	if (_muxer != nullptr)
	{
		_muxer->clearAll(true);
		if (_effectEngine != nullptr)
			_effectEngine->allChannelsCleared();
	}

	// Resetting an empty pointer does nothing, so an instance that was never started passes
	// through all nine steps as well.
	Info(_log, "[ 1/9] Releasing Orvexium%i->UdpServer...", _instIndex);
	_rawUdpServer.reset();
	Info(_log, "[ 2/9] Releasing Orvexium%i->VideoControl...", _instIndex);
	_videoControl.reset();
	Info(_log, "[ 3/9] Releasing Orvexium%i->SystemControl...", _instIndex);
	_systemControl.reset();
	Info(_log, "[ 4/9] Releasing Orvexium%i->EffectEngine...", _instIndex);
	_effectEngine.reset();
	Info(_log, "[ 5/9] Releasing Orvexium%i->ColorCalibration...", _instIndex);
	_ledCalibration.reset();
	Info(_log, "[ 6/9] Releasing Orvexium%i->InstanceConfiguration...", _instIndex);
	_instanceConfig.reset();
	Info(_log, "[ 7/9] Releasing Orvexium%i->LED driver wrapper...", _instIndex);
	_ledDeviceWrapper.reset();
	Info(_log, "[ 8/9] Releasing Orvexium%i->ComponentController...", _instIndex);
	_componentController.reset();
	Info(_log, "[ 9/9] Releasing Orvexium%i->Muxer...", _instIndex);
	_muxer.reset();

	// Uses the result of the decrement instead of reading the counter again, so instances released
	// at the same time in different threads each log their own number.
	const int left = --_totalRunningCount;
	Warning(_log, "The instance has been released succesfully [left: %i]", left);
	// Smoothing, the image-to-LED mapping and the layout go with the members.
}

// The flag is shared by all instances: once set, start() is skipped, update() sends nothing and a
// queued device rebuild is dropped.
void OrvexiumInstance::signalTerminateTriggered()
{
	_signalTerminate.exchange(true);
	LedDevice::signalTerminateTriggered();
}

bool OrvexiumInstance::isTerminated()
{
	return _signalTerminate.load();
}

int OrvexiumInstance::getTotalRunningCount()
{
	return _totalRunningCount.load();
}

// Must be set before start(), which hands it to the UDP server.
void OrvexiumInstance::setNetOrigin(std::shared_ptr<NetOrigin> netOrigin)
{
	_netOrigin = std::move(netOrigin);
}

// Gives the larger of the configured and the layout count; a missing hardwareLedCount counts as 1.
// With 100 LEDs in the layout, a configured 60 gives 100 and a configured 150 gives 150, where
// updateResult() fills the last 50 with black.
int OrvexiumInstance::ledCountForDevice(const QJsonObject& deviceConfig) const
{
	return std::max(deviceConfig["hardwareLedCount"].toInt(1), _ledLayout.ledCount());
}

int OrvexiumInstance::smoothingInterval() const
{
	return (_smoothing != nullptr) ? _smoothing->getSuggestedInterval() : 0;
}

// Each component is created after what it takes: the configuration before the layout, the layout
// before the muxer, image mapping and calibration, and smoothing before the LED device, which is
// given its interval. Keep this order when adding a component.
void OrvexiumInstance::start()
{
	if (isTerminated())
	{
		Warning(_log, "Signal terminate detected. Skipping start of the instance");
		return;
	}

	Info(_log, "Starting the instance");

	_instanceConfig = std::make_unique<InstanceConfig>(false, _instIndex, this);

	_componentController = std::make_unique<ComponentController>(this, _disableOnStartup);
	connect(_componentController.get(), &ComponentController::SignalComponentStateChanged, this,
		&OrvexiumInstance::SignalComponentStateChanged);

	const QJsonArray ledsConfig = getSetting(settings::leds).array();
	const QJsonObject deviceConfig = getSetting(settings::device).object();
	// The colour order is stored in the device section but kept in the layout, so a change of
	// either section leads to a new layout.
	_ledLayout = createLedLayout(ledsConfig, colorOrderFromJson(deviceConfig));

	_muxer = std::make_unique<Muxer>(_instIndex, _ledLayout.ledCount(), this);
	// The muxer's signals are passed on as signals of this object, and the handlers connected
	// further down listen to those, not to the muxer.
	connect(_muxer.get(), &Muxer::SignalPrioritiesChanged, this, &OrvexiumInstance::SignalPrioritiesChanged);
	connect(_muxer.get(), &Muxer::SignalVisiblePriorityChanged, this, &OrvexiumInstance::SignalVisiblePriorityChanged);
	connect(_muxer.get(), &Muxer::SignalVisibleComponentChanged, this,
		&OrvexiumInstance::SignalVisibleComponentChanged);

	_imageProcessor = std::make_unique<ImageToLedManager>(_ledLayout, this);

	_ledCalibration = std::make_unique<LedCalibration>(_instIndex, _ledLayout.ledCount(),
		getSetting(settings::color).object());

	_ledGridSize = getLedLayoutGridSize(ledsConfig);
	// setInputLeds() takes a list of colours only when its size equals this one, so the buffer
	// needs the layout's size before the first input arrives.
	_currentLedColors.assign(static_cast<size_t>(_ledLayout.ledCount()), ColorRgb::BLACK);

	Info(_log, "Led strip RGB order is: %s", QSTRING_CSTR(colorOrderToString(_ledLayout.colorOrder)));

	// Within one thread Qt calls slots in the order they were connected. With this relay ahead of
	// handleSettingsUpdate(), smoothing and other listeners of the instance's signal get a changed
	// section before the instance acts on it.
	connect(_instanceConfig.get(), &InstanceConfig::SignalInstanceSettingsChanged, this,
		&OrvexiumInstance::SignalInstanceSettingsChanged);

	if (!_ledCalibration->verifyAdjustments())
		Warning(_log, "At least one led has no color calibration, please add all leds from your led layout to an 'LED index' field!");

	_hwLedCount = ledCountForDevice(deviceConfig);

	// Connected before the LED device handler, so within one thread the frame of the new input is
	// worked out before the device is switched on or off.
	connect(this, &OrvexiumInstance::SignalVisiblePriorityChanged, this, &OrvexiumInstance::update);
	connect(this, &OrvexiumInstance::SignalVisiblePriorityChanged, this,
		&OrvexiumInstance::handlePriorityChangedLedDevice);
	connect(this, &OrvexiumInstance::SignalVisibleComponentChanged, this,
		&OrvexiumInstance::handleVisibleComponentChanged);
	connect(_instanceConfig.get(), &InstanceConfig::SignalInstanceSettingsChanged, this,
		&OrvexiumInstance::handleSettingsUpdate);

	// The count is added to a copy; _deviceConfig keeps the section as stored, so that the count
	// can be worked out again when the layout changes.
	QJsonObject device = deviceConfig;
	device["currentLedCount"] = _hwLedCount;
	_deviceConfig = deviceConfig;
	// The count the device was created with. _hwLedCount, to which frames are padded, follows a
	// settings change at once, while this one changes only with a rebuild.
	_deviceLedCount = _hwLedCount;

	_smoothing = std::make_unique<Smoothing>(getSetting(settings::smoothing), this, _instIndex);
	connect(this, &OrvexiumInstance::SignalInstanceSettingsChanged, _smoothing.get(), &Smoothing::handleSettingsUpdate);
	// The tick is passed on in the thread that emits it, without waiting for an event loop.
	connect(this, &OrvexiumInstance::SignalSmoothingClockTick, _smoothing.get(), &Smoothing::SignalMasterClockTick,
		Qt::DirectConnection);

	_ledDeviceWrapper = std::make_unique<LedDeviceWrapper>(this);
	connect(this, &OrvexiumInstance::SignalRequestComponent, _ledDeviceWrapper.get(),
		&LedDeviceWrapper::handleComponentState);
	// The last argument is the one rebuildLedDevice() uses to keep a device off that was switched
	// off.
	_ledDeviceWrapper->createLedDevice(device, smoothingInterval(), _disableOnStartup);

	_effectEngine = std::make_unique<EffectEngine>(this);
	connect(this, &OrvexiumInstance::SignalVisiblePriorityChanged, _effectEngine.get(),
		&EffectEngine::visiblePriorityChanged);

	_videoControl = std::make_unique<VideoControl>(this);
	_systemControl = std::make_unique<SystemControl>(this);

	// Global requests are let in only now because clear() and setColor() use the muxer and the
	// effect engine without checking for them.
	GlobalSignals* hub = GlobalSignals::getInstance();
	connect(hub, &GlobalSignals::SignalClearGlobalInput, this, &OrvexiumInstance::clear);
	connect(hub, &GlobalSignals::SignalSetGlobalColor, this, &OrvexiumInstance::signalSetGlobalColorHandler);
	connect(hub, &GlobalSignals::SignalSetGlobalImage, this, &OrvexiumInstance::signalSetGlobalImageHandler);

	if (!isTerminated())
		update();

	_rawUdpServer = std::make_unique<RawUdpServer>(getSetting(settings::rawUdpServer), this, _netOrigin);
	connect(this, &OrvexiumInstance::SignalInstanceSettingsChanged, _rawUdpServer.get(),
		&RawUdpServer::handleSettingsUpdate);

	// Queued, so the background starts from the event loop after start() has returned and
	// everything is connected. The call goes by name: handleSettingsUpdate must stay known to Qt's
	// meta-object system and both argument types registered. The boot effect is not posted here
	// but in setNewComponentState().
	QMetaObject::invokeMethod(this, "handleSettingsUpdate", Qt::QueuedConnection,
		Q_ARG(settings::type, settings::backgroundEffect),
		Q_ARG(QJsonDocument, getSetting(settings::backgroundEffect)));

	emit GlobalSignals::getInstance()->SignalRequestComponent(HDR, _instIndex, true);

	emit SignalInstanceJustStarted();

	if (_disableOnStartup)
	{
		// The background queued above arrives after this. handlePriorityChangedLedDevice() then
		// finds ALL disabled and does not ask for the LED device.
		_componentController->setNewComponentState(ALL, false);
		Warning(_log, "The user has disabled LEDs auto-start in the configuration (interface: 'General' tab)");
	}

	Info(_log, "The instance is running");
}

// Handles only the sections the instance itself depends on. Smoothing and the UDP server get
// theirs through SignalInstanceSettingsChanged.
void OrvexiumInstance::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	switch (type)
	{
	case settings::color:
		replaceCalibration(config.object());
		emit SignalImageToLedsMappingChanged(_imageProcessor->getLedMappingType());
		break;
	case settings::leds:
		handleLedsSettings(config.array());
		break;
	case settings::device:
		handleDeviceSettings(config.object());
		break;
	case settings::backgroundEffect:
	case settings::foregroundEffect:
		handleEffectSettings(type, config);
		break;
	default:
		break;
	}
}

// The calibration is sized by the current layout, so a new layout must be in place before this is
// called.
void OrvexiumInstance::replaceCalibration(const QJsonObject& colorConfig)
{
	_ledCalibration = std::make_unique<LedCalibration>(_instIndex, _ledLayout.ledCount(), colorConfig);
	// The new profiles treat the shown input as the old ones did.
	_ledCalibration->setBacklightEnabled(backlightFor(getCurrentPriorityActiveComponent()));
	if (!_ledCalibration->verifyAdjustments())
		Warning(_log, "At least one led has no color calibration, please add all leds from your led layout to an 'LED index' field!");
}

// The new layout goes first, because the mapping, the colour buffer, the LED count and the
// calibration are all derived from it. The closing update() sends the refitted colours.
void OrvexiumInstance::handleLedsSettings(const QJsonArray& ledsConfig)
{
	const QJsonObject deviceConfig = getSetting(settings::device).object();
	_ledLayout = createLedLayout(ledsConfig, colorOrderFromJson(deviceConfig));
	_imageProcessor->setLedLayout(_ledLayout);
	_ledGridSize = getLedLayoutGridSize(ledsConfig);
	fitColorsToLayout();
	// Example for the check below: a device made for 100 LEDs with no configured count is replaced
	// when the layout grows to 120, while with hardwareLedCount 150 both layouts give 150 and the
	// device stays.
	_hwLedCount = ledCountForDevice(deviceConfig);
	replaceCalibration(getSetting(settings::color).object());
	// The device never writes more LEDs than the layout gives, nor fewer.
	if (ledCountForDevice(_deviceConfig) != _deviceLedCount)
		scheduleLedDeviceRebuild(false);
	update();
}

// Maps the shown picture again, so that a still picture survives a layout change. Without one, a
// changed count, such as 100 to 120, gives 120 black entries, and an equal count keeps the old
// colours. A static colour is filled in again by the update() that follows in
// handleLedsSettings().
void OrvexiumInstance::fitColorsToLayout()
{
	const auto count = static_cast<size_t>(_ledLayout.ledCount());
	// The stored picture is used only while its input is still the visible one; otherwise it would
	// bring back a source that has been covered.
	if (_shownImage.has_value() && _shownImagePriority == _muxer->getCurrentPriority())
	{
		std::vector<ColorRgb> colors;
		_imageProcessor->map(colors, *_shownImage);
		if (colors.size() == count)
		{
			_currentLedColors = std::move(colors);
			return;
		}
	}
	if (_currentLedColors.size() != count)
		_currentLedColors.assign(count, ColorRgb::BLACK);
}

// Leads to a new device even when the LED count stays the same, since other settings of the
// section may have changed.
void OrvexiumInstance::handleDeviceSettings(const QJsonObject& deviceConfig)
{
	_hwLedCount = ledCountForDevice(deviceConfig);

	const ColorOrder order = colorOrderFromJson(deviceConfig);
	if (order != _ledLayout.colorOrder)
	{
		Info(_log, "New RGB order is: %s", QSTRING_CSTR(deviceConfig["colorOrder"].toString("rgb")));
		_ledLayout = createLedLayout(getSetting(settings::leds).array(), order);
		_imageProcessor->setLedLayout(_ledLayout);
	}

	_deviceConfig = deviceConfig;
	scheduleLedDeviceRebuild(true);
	update();
}

// Gathers several changes into one rebuild. The changed mark is sticky: a device section (true)
// followed by a layout section (false) leaves it true, and only rebuildLedDevice() clears it.
void OrvexiumInstance::scheduleLedDeviceRebuild(bool configChanged)
{
	_deviceConfigChanged = _deviceConfigChanged || configChanged;
	if (_deviceRebuildQueued)
		return;
	// The sections of one save arrive one by one, directly, and each runs
	// the frame chain: the device they replace writes nothing from the first
	// of them on (a frame of the old count would reach LEDs past the new
	// one), and the new device is made after the last.
	if (_ledDeviceWrapper != nullptr)
		_ledDeviceWrapper->holdOutput();
	_deviceRebuildQueued = true;
	QMetaObject::invokeMethod(this, &OrvexiumInstance::rebuildLedDevice, Qt::QueuedConnection);
}

// Either lets the present device go on or creates a new one. The queued mark is cleared first, so
// a change arriving from here on can queue another rebuild.
void OrvexiumInstance::rebuildLedDevice()
{
	_deviceRebuildQueued = false;
	if (_ledDeviceWrapper == nullptr || isTerminated())
		return;

	// Counted only now, from the final layout: 100 LEDs changed to 120 and back to 100 before this
	// runs give 100 again.
	const int count = ledCountForDevice(_deviceConfig);
	if (!_deviceConfigChanged && count == _deviceLedCount)
	{
		// back to the count the device has: it goes on
		_ledDeviceWrapper->resumeOutput();
		// The colours may have changed during the hold, when the device wrote nothing, so the
		// current ones are sent again.
		update();
		return;
	}
	// A new device starts; one only resized stays off when it was switched off.
	const bool waitForComponent = !_deviceConfigChanged && _ledDeviceWrapper->switchedOff();
	// Cleared only after waitForComponent has been worked out from it.
	_deviceConfigChanged = false;

	_hwLedCount = count;
	_deviceLedCount = count;
	QJsonObject device = _deviceConfig;
	device["currentLedCount"] = count;
	_ledDeviceWrapper->createLedDevice(device, smoothingInterval(), waitForComponent);
	update();
}

void OrvexiumInstance::handleEffectSettings(settings::type type, const QJsonDocument& config)
{
	const bool background = (type == settings::backgroundEffect);

	if (!background)
	{
		// The boot effect runs at most once, and only soon after construction.
		const int64_t now = UptimeClock::now();
		if (now >= _bootEffectDeadline)
			return;
		// Moving the deadline to the present makes each later call fail the check above. The one
		// attempt is used up even when the boot effect turns out to be disabled.
		_bootEffectDeadline = now;
	}

	// A new background takes the old one's place at once (the old effect
	// ends), so the LEDs never show what lies below it in between; one that
	// is switched off, or cannot be shown, leaves the place empty.
	if (!showEffectSettings(background, config.object()) && background)
		clear(BACKGROUND_PRIORITY, false);
}

// Returns true only when something was shown; the caller clears the background's place on false. A
// missing "enable" counts as on and a missing "type" as an animation.
bool OrvexiumInstance::showEffectSettings(bool background, const QJsonObject& settings)
{
	const int priority = background ? BACKGROUND_PRIORITY : BOOT_PRIORITY;
	const char* label = background ? "Background effect" : "Boot effect";

	if (!settings["enable"].toBool(true))
		return false;

	const QString effectType = settings["type"].toString("effect");
	const QString effectName = settings["effect"].toString("Rainbow swirl fast");
	const QJsonArray color = settings["color"].toArray();

	// Stands for no time limit: the background stays until it is replaced or cleared.
	int duration = -1;
	if (!background)
	{
		// A missing value gives 3000, and so do 0 and -1 through the check below, since a boot
		// effect without an end would cover all other inputs for good. A value of 1 is kept.
		duration = settings["duration_ms"].toInt(BOOT_EFFECT_DEFAULT_DURATION_MS);
		if (duration < 1)
		{
			duration = BOOT_EFFECT_DEFAULT_DURATION_MS;
			Warning(_log, "Boot effect duration 'infinity' is forbidden, set to default value %d ms", duration);
		}
	}

	if (effectType.contains("color"))
	{
		if (color.size() < 3)
			return false;

		// Limits each channel to a byte before the cast, which would otherwise wrap: 300 gives
		// 255, -5 gives 0, and an entry that is no number gives 0.
		const auto channel = [&color](int i) { return static_cast<uint8_t>(std::clamp(color[i].toInt(), 0, 255)); };
		const ColorRgb rgb{ channel(0), channel(1), channel(2) };
		// The true ends an effect still running at this priority, so a background changed from
		// animation to colour is not painted over.
		setColor(priority, { rgb }, duration, QStringLiteral("System"), true);
		Info(_log, "%s: color set to [%d, %d, %d]", label, rgb.red, rgb.green, rgb.blue);
		return true;
	}

	const int result = setEffect(effectName, priority, duration, QStringLiteral("System"));
	Info(_log, "%s: animation set to '%s' [%s]", label, QSTRING_CSTR(effectName), result == 0 ? "started" : "failed");
	return result == 0;
}

// Does nothing before start(). Beyond passing the state to the controller, only a change of
// LEDDEVICE has further effects here.
void OrvexiumInstance::setNewComponentState(Components component, bool state)
{
	if (_componentController == nullptr || _muxer == nullptr)
		return;

	_componentController->setNewComponentState(component, state);

	if (component != LEDDEVICE)
		return;

	if (state)
	{
		// Switching the LED device on is what triggers the boot effect. Later switches post the
		// settings too, but handleEffectSettings() drops them once the window has closed or the
		// attempt was made.
		QMetaObject::invokeMethod(this, "handleSettingsUpdate", Qt::QueuedConnection,
			Q_ARG(settings::type, settings::foregroundEffect),
			Q_ARG(QJsonDocument, getSetting(settings::foregroundEffect)));
	}

	emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(state, LED, _instIndex, QString());
	// Despite the signal's name, true means that the LED device is on.
	emit SignalInstancePauseChanged(_instIndex, state);
}

// Acts only on steps to and from the permanent black input: 255 to 254 switches the LED device on,
// 254 to 100 changes nothing, 100 to 255 switches it off.
void OrvexiumInstance::handlePriorityChangedLedDevice(quint8 priority)
{
	if (isTerminated())
		return;

	const int previousPriority = _muxer->getPreviousPriority();
	Info(_log, "New priority[%d], previous [%d]", priority, previousPriority);

	if (priority == Muxer::LOWEST_PRIORITY)
	{
		Warning(_log, "No source left -> switch LED-Device off");
		emit SignalRequestComponent(LEDDEVICE, false);
		emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(false, INSTANCE, _instIndex, QString());
	}
	else if (previousPriority == Muxer::LOWEST_PRIORITY)
	{
		Info(_log, "New source available -> switch LED-Device on");
		// While all components are disabled, a new source neither wakes the device nor reports the
		// instance as running.
		if (_componentController->isComponentEnabled(ALL) == 0)
		{
			Warning(_log, "Components are disabled: ignoring switching LED-Device on");
			return;
		}
		emit SignalRequestComponent(LEDDEVICE, true);
		emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(true, INSTANCE, _instIndex, _name);
	}
}

void OrvexiumInstance::handleVisibleComponentChanged(Components comp)
{
	_imageProcessor->setBlackbarDetectDisable(comp == EFFECT);
	_ledCalibration->setBacklightEnabled(backlightFor(comp));
}

unsigned OrvexiumInstance::updateSmoothingConfig(unsigned id, int settlingTime_ms, double ledUpdateFrequency_hz,
	bool pause)
{
	return _smoothing->UpdateConfig(id, settlingTime_ms, ledUpdateFrequency_hz, pause);
}

QJsonDocument OrvexiumInstance::getSetting(settings::type type) const
{
	// Before start there is no configuration to read.
	return (_instanceConfig != nullptr) ? _instanceConfig->getSetting(type) : QJsonDocument();
}

// May be called before start(), when it fails with a message; the error pointer may be null.
bool OrvexiumInstance::setSetting(settings::type type, const QString& config, QString* error)
{
	if (_instanceConfig == nullptr)
	{
		if (error != nullptr)
			*error = QStringLiteral("the instance has no settings");
		return false;
	}
	return _instanceConfig->saveSetting(type, config, error);
}

// Needs a started instance, as the configuration is created in start(). The same holds for the
// three methods that follow.
bool OrvexiumInstance::saveSettings(const QJsonObject& config, bool correct, QString* error)
{
	return _instanceConfig->saveSettings(config, correct, error);
}

bool OrvexiumInstance::saveSections(const QJsonObject& sent, QString* error)
{
	return _instanceConfig->saveSections(sent, error);
}

// The data is stored as the videoDetection section; the result of saving is not passed on.
void OrvexiumInstance::saveCalibration(const QString& saveData)
{
	_instanceConfig->saveSetting(settings::videoDetection, saveData);
}

void OrvexiumInstance::putJsonConfig(QJsonObject& info) const
{
	info = _instanceConfig->getSettings();
}

// Asked of the database manager as a whole, so the answer is the same for every instance.
bool OrvexiumInstance::getReadOnlyMode() const
{
	return DBManager::isReadOnlyMode();
}

int OrvexiumInstance::isComponentEnabled(Components comp) const
{
	return _componentController->isComponentEnabled(comp);
}

void OrvexiumInstance::turnGrabbers(bool active)
{
	_componentController->turnGrabbers(active);
}

// Without a device wrapper the callback runs during this call with 0, so a caller must be ready
// for an answer before the method returns.
void OrvexiumInstance::hasLedClock(std::function<void(int)> answer)
{
	if (_ledDeviceWrapper == nullptr)
	{
		answer(0);
		return;
	}
	_ledDeviceWrapper->hasLedClock(std::move(answer));
}

void OrvexiumInstance::identifyLed(const QJsonObject& params, std::function<void(const QString&)> answer)
{
	if (_ledDeviceWrapper == nullptr)
	{
		answer(QStringLiteral("There is no LED device"));
		return;
	}
	// The device switches itself on for the blink when it is off, and off
	// again afterwards.
	_ledDeviceWrapper->identifyLed(params, std::move(answer));
}

// Touches only the captures set to follow CEC; the others keep their state. Both can be switched
// by one call.
void OrvexiumInstance::setSignalStateByCEC(bool enable)
{
	if (_systemControl != nullptr && _systemControl->isCEC())
		_systemControl->setSysCaptureEnable(enable);
	if (_videoControl != nullptr && _videoControl->isCEC())
		_videoControl->setUsbCaptureEnable(enable);
}

// An unchanged type ends here, so a listener that sets the announced type again does not start an
// endless round of signals.
void OrvexiumInstance::setLedMappingType(int mappingType)
{
	if (mappingType == _imageProcessor->getLedMappingType())
		return;

	_imageProcessor->setLedMappingType(mappingType);
	emit SignalImageToLedsMappingChanged(mappingType);
}

void OrvexiumInstance::setSmoothing(int time)
{
	_smoothing->UpdateCurrentConfig(time);
}

// Changes the present calibration in place; the next save of the colour section replaces it. The
// signal follows the change, so it carries the new state. The update() can calibrate the same
// colours again because _currentLedColors holds them as they were before calibration, so
// corrections do not add up.
void OrvexiumInstance::updateAdjustments(const QJsonObject& config)
{
	_ledCalibration->updateConfig(config);
	emit SignalAdjustmentUpdated(_ledCalibration->getAdjustmentState());
	update();
}

std::list<EffectDefinition> OrvexiumInstance::getEffects() const
{
	return _effectEngine->getEffects();
}

int OrvexiumInstance::setEffect(const QString& effectName, int priority, int timeout, const QString& origin)
{
	if (_effectEngine == nullptr)
		return 0;
	return _effectEngine->runEffect(effectName, priority, timeout, origin);
}
