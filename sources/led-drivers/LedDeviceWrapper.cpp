#include <led-drivers/LedDeviceWrapper.h>

#include <base/OrvexiumInstance.h>
#include <base/SettingsCheck.h>
#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>

#include <QMetaObject>
#include <QThread>

#include <utility>

void LedDeviceWrapper::DeviceDeleter::operator()(LedDevice* device) const
{
	if (device == nullptr)
		return;

	// Posted before the deletion, so the driver switches off and closes first.
	QMetaObject::invokeMethod(device, "stop", Qt::QueuedConnection);
	SmartPointer::deleteObjectInThread("LedDevice", device->thread(), device);
}

LedDeviceWrapper::LedDeviceWrapper(OrvexiumInstance* ownerInstance)
	: QObject(ownerInstance)
	, _ownerInstance(ownerInstance)
{
	_ownerInstance->setNewComponentState(orvexium::Components::LEDDEVICE, false);
}

LedDeviceWrapper::~LedDeviceWrapper()
{
	_ledDevice.reset();
}

namespace {

// An instance's LED device thread: its waits end when the program's end
// begins, those of switching off at the end switch, so that the end waits
// for no device longer than it gives them to go dark.
class DeviceThread : public QThread
{
protected:
	void run() override
	{
		const JobStop::Scope scope(LedDevice::endBegun());
		exec();
	}
};

// The same driver on the same target, whatever the number of LEDs, their
// colour order and the refresh time.
bool sameTarget(QJsonObject a, QJsonObject b)
{
	for (const char* key : { "currentLedCount", "hardwareLedCount", "smoothingRefreshTime", "colorOrder", "refreshTime" })
	{
		a.remove(key);
		b.remove(key);
	}
	return a == b;
}

} // namespace

void LedDeviceWrapper::createLedDevice(QJsonObject config, int smoothingInterval, bool disableOnStartup)
{
	config["smoothingRefreshTime"] = smoothingInterval;

	// Only resized: the new driver takes over the LEDs it drives, and the old
	// one's black frame would reach LEDs past the new count (channels that may
	// now belong to other fixtures).
	if (_ledDevice && sameTarget(_config, config))
		_ledDevice->handOver();
	// The new driver numbers its frames on from the old one's: a receiver
	// takes a number it has seen for a repeated or stale frame.
	LedDevice::FrameCount frames = _ledDevice ? _ledDevice->frameCount() : nullptr;
	_ledDevice.reset();
	// The new driver gets frames once it reports itself enabled; the LED
	// switch stays as it is until then.
	_enabled = false;
	_holding = false;
	_switchedOff = disableOnStartup;
	_config = config;
	const quint64 generation = ++_generation;

	QThread* thread = new DeviceThread();
	thread->setObjectName("LedDeviceThread");

	_ledDevice.reset(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
	_ledDevice->setInstanceIndex(_ownerInstance->getInstanceIndex());
	// At the program's end it goes dark at once, beside the other instances' devices.
	LedDevice::switchOffAtEnd(_ledDevice.get());
	_ledDevice->continueFrameCount(std::move(frames));
	_ledDevice->moveToThread(thread);

	// The start runs in the thread's loop, under its stop flag (the started
	// signal comes before the loop, outside it). It is posted before the
	// thread runs, so it comes before anything the instance sends the device
	// (a switch-on sent before the start would be lost).
	if (!disableOnStartup)
		QMetaObject::invokeMethod(_ledDevice.get(), &LedDevice::start, Qt::QueuedConnection);
	connect(thread, &QThread::finished, _ledDevice.get(), &LedDevice::stop);
	connect(_ownerInstance, &OrvexiumInstance::SignalSmoothingRestarted, _ledDevice.get(),
		&LedDevice::smoothingRestarted, Qt::QueuedConnection);
	// A replaced driver's last report (its "off" while it stops) arrives
	// after the new driver exists, possibly once the old one is deleted.
	connect(
		_ledDevice.get(), &LedDevice::SignalEnableStateChanged, this,
		[this, generation](bool newState) {
			if (generation == _generation)
				handleInternalEnableState(newState);
		},
		Qt::QueuedConnection);

	thread->start();
}

bool LedDeviceWrapper::enabled() const
{
	return _enabled;
}

void LedDeviceWrapper::holdOutput()
{
	if (_holding || !_ledDevice)
		return;
	_holding = true;
	// at once, also for what the driver's thread is about to write
	_ledDevice->holdFrames(true);
	unwire();
}

void LedDeviceWrapper::resumeOutput()
{
	if (!_holding || !_ledDevice)
		return;
	_holding = false;
	_ledDevice->holdFrames(false);
	if (_enabled)
		wire();
}

void LedDeviceWrapper::handleComponentState(orvexium::Components component, bool state)
{
	if (!_ledDevice)
		return;

	if (component == orvexium::Components::LEDDEVICE)
	{
		_switchedOff = !state;
		QMetaObject::invokeMethod(_ledDevice.get(), state ? "enable" : "disable", Qt::QueuedConnection);
	}
	else if (component == orvexium::Components::ALL)
	{
		// Switching the whole instance off pauses the retry timer; on resumes it.
		QMetaObject::invokeMethod(_ledDevice.get(), "pauseRetryTimer", Qt::QueuedConnection, Q_ARG(bool, !state));
	}
}

void LedDeviceWrapper::wire()
{
	connect(_ledDevice.get(), &LedDevice::SignalSmoothingClockTick, _ownerInstance,
		&OrvexiumInstance::SignalSmoothingClockTick,
		static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
	connect(_ownerInstance, &OrvexiumInstance::SignalUpdateLeds, _ledDevice.get(), &LedDevice::updateLeds,
		Qt::UniqueConnection);
}

void LedDeviceWrapper::unwire()
{
	disconnect(_ledDevice.get(), &LedDevice::SignalSmoothingClockTick, _ownerInstance,
		&OrvexiumInstance::SignalSmoothingClockTick);
	disconnect(_ownerInstance, &OrvexiumInstance::SignalUpdateLeds, _ledDevice.get(), &LedDevice::updateLeds);
}

void LedDeviceWrapper::handleInternalEnableState(bool newState)
{
	if (!_ledDevice)
		return;

	if (newState)
	{
		if (!_holding)
			wire();
		_ownerInstance->setNewComponentState(orvexium::Components::LEDDEVICE, true);
		_enabled = true;
		// the driver starts with the frame of now
		_ownerInstance->update();
	}
	else
	{
		unwire();
		_ownerInstance->setNewComponentState(orvexium::Components::LEDDEVICE, false);
		_enabled = false;
	}
}

void LedDeviceWrapper::hasLedClock(std::function<void(int)> answer)
{
	if (!_ledDevice)
	{
		answer(0);
		return;
	}
	LedDevice* device = _ledDevice.get();
	QMetaObject::invokeMethod(device, [device, answer]() { answer(device->hasLedClock()); }, Qt::QueuedConnection);
}

void LedDeviceWrapper::identifyLed(const QJsonObject& params, std::function<void(const QString&)> answer)
{
	if (!_ledDevice)
	{
		answer(QStringLiteral("There is no LED device"));
		return;
	}
	LedDevice* device = _ledDevice.get();
	QMetaObject::invokeMethod(device, [device, params, answer]() { answer(device->blinking(params)); },
		Qt::QueuedConnection);
}

QJsonObject LedDeviceWrapper::getLedDeviceSchemas()
{
	QJsonObject result = SettingsCheck::driverSchemas();
	for (auto it = result.begin(); it != result.end(); ++it)
	{
		QJsonObject schema = it.value().toObject();
		schema[QStringLiteral("title")] = QStringLiteral("edt_dev_spec_header_title");
		it.value() = schema;
	}
	return result;
}
