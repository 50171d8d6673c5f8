#include <led-drivers/LedDeviceWrapper.h>

#include <base/OrvexiumInstance.h>
#include <json-utils/JsonUtils.h>
#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <utils/FileUtils.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>

#include <QDir>
#include <QMetaObject>
#include <QThread>

#include <stdexcept>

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

// The same driver on the same target, whatever the number of LEDs.
bool sameTarget(QJsonObject a, QJsonObject b)
{
	for (const char* key : { "currentLedCount", "hardwareLedCount", "smoothingRefreshTime" })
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
		QMetaObject::invokeMethod(_ledDevice.get(), &LedDevice::handOver, Qt::QueuedConnection);
	_ledDevice.reset();
	_switchedOff = disableOnStartup;
	_config = config;

	QThread* thread = new QThread();
	thread->setObjectName("LedDeviceThread");

	_ledDevice.reset(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
	_ledDevice->setInstanceIndex(_ownerInstance->getInstanceIndex());
	_ledDevice->moveToThread(thread);

	if (!disableOnStartup)
		connect(thread, &QThread::started, _ledDevice.get(), &LedDevice::start);
	connect(thread, &QThread::finished, _ledDevice.get(), &LedDevice::stop);
	connect(_ownerInstance, &OrvexiumInstance::SignalSmoothingRestarted, _ledDevice.get(),
		&LedDevice::smoothingRestarted, Qt::QueuedConnection);
	connect(_ledDevice.get(), &LedDevice::SignalEnableStateChanged, this, &LedDeviceWrapper::handleInternalEnableState,
		Qt::QueuedConnection);

	thread->start();
}

bool LedDeviceWrapper::enabled() const
{
	return _enabled;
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

void LedDeviceWrapper::handleInternalEnableState(bool newState)
{
	if (!_ledDevice)
		return;
	// A replaced driver says it went off after its successor came on: the
	// successor's wiring and state stay.
	if (sender() != nullptr && sender() != _ledDevice.get())
		return;

	if (newState)
	{
		connect(_ledDevice.get(), &LedDevice::SignalSmoothingClockTick, _ownerInstance,
			&OrvexiumInstance::SignalSmoothingClockTick,
			static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
		connect(_ownerInstance, &OrvexiumInstance::SignalUpdateLeds, _ledDevice.get(), &LedDevice::updateLeds,
			Qt::UniqueConnection);

		_ownerInstance->setNewComponentState(orvexium::Components::LEDDEVICE, true);
		_enabled = true;
		_ownerInstance->update();
	}
	else
	{
		disconnect(_ledDevice.get(), &LedDevice::SignalSmoothingClockTick, _ownerInstance,
			&OrvexiumInstance::SignalSmoothingClockTick);
		disconnect(_ownerInstance, &OrvexiumInstance::SignalUpdateLeds, _ledDevice.get(), &LedDevice::updateLeds);

		_ownerInstance->setNewComponentState(orvexium::Components::LEDDEVICE, false);
		_enabled = false;
	}
}

int LedDeviceWrapper::hasLedClock()
{
	if (!_ledDevice)
		return 0;

	if (_ledDevice->thread() == QThread::currentThread())
		return _ledDevice->hasLedClock();

	int value = 0;
	QMetaObject::invokeMethod(_ledDevice.get(), "hasLedClock", Qt::BlockingQueuedConnection, Q_RETURN_ARG(int, value));
	return value;
}

QString LedDeviceWrapper::identifyLed(const QJsonObject& params)
{
	if (!_ledDevice)
		return QStringLiteral("There is no LED device");

	QString error;
	QMetaObject::invokeMethod(_ledDevice.get(), "blinking",
		(_ledDevice->thread() == QThread::currentThread()) ? Qt::DirectConnection : Qt::BlockingQueuedConnection,
		Q_RETURN_ARG(QString, error), Q_ARG(QJsonObject, params));
	return error;
}

QJsonObject LedDeviceWrapper::getLedDeviceSchemas()
{
	Q_INIT_RESOURCE(schemas);

	Logger* log = Logger::getInstance("LedDevice");
	const QString schemaDir = QStringLiteral(":/leddevices/");
	const QStringList entries = QDir(schemaDir).entryList();

	QJsonObject result;
	for (const QString& entry : entries)
	{
		QString key = entry;
		key.remove("schema-");

		QString text;
		if (!FileUtils::readFile(schemaDir + entry, text, log))
			throw std::runtime_error("ERROR: Schema not found: " + entry.toStdString());

		QJsonObject schema;
		if (!JsonUtils::parseObject(schemaDir + entry, text, schema, log))
			throw std::runtime_error("ERROR: JSON schema wrong of file: " + entry.toStdString());

		schema["title"] = QStringLiteral("edt_dev_spec_header_title");
		result[key] = schema;
	}
	return result;
}
