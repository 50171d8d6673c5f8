/*
 * Connects a desktop grabber to the program through the global signals: component requests start
 * and stop it, and its images go out under the wrapper's name. A process-wide list of listeners
 * decides whether it should run. Settings are applied as one batch, between blocking the grabber
 * and restarting it. A null grabber is tolerated, except in applySettings(), which relies on its
 * caller to have checked.
 */
#include <grabber/SystemWrapper.h>

#include <grabber/Grabber.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QJsonArray>

#include <exception>

namespace {

// The instances (and -1 for a global request) that want desktop frames, one
// list for the process. Touched only in the desktop grabber's thread.
QList<int> s_listeningInstances;

} // namespace

SystemWrapper::SystemWrapper(const QString& name, Grabber* grabber)
	: QObject(nullptr)
	, _grabber(grabber)
	, _name(name)
	, _log(Logger::getInstance(name, Logger::INFO))
{
	GlobalSignals* hub = GlobalSignals::getInstance();
	connect(this, &SystemWrapper::SignalSystemImage, hub, &GlobalSignals::SignalNewSystemImage);
	connect(hub, &GlobalSignals::SignalRequestComponent, this, &SystemWrapper::signalRequestSourceHandler);
}

SystemWrapper::~SystemWrapper()
{
	Debug(_log, "Closing grabber: %s", QSTRING_CSTR(_name));
}

bool SystemWrapper::isActivated(bool /*forced*/)
{
	return true;
}

QString SystemWrapper::getGrabberType()
{
	return QStringLiteral("DirectX11");
}

void SystemWrapper::stateChanged(bool /*state*/)
{
}

QJsonObject SystemWrapper::getJsonInfo()
{
	QJsonObject info;
	info[QStringLiteral("device")] = getGrabberType();
	// Without a grabber the list of modes is empty, but the key is still present.
	info[QStringLiteral("modes")] = QJsonArray::fromStringList((_grabber != nullptr) ? _grabber->getVideoDevices() : QStringList());
	return info;
}

void SystemWrapper::newCapturedFrameHandler(const Image<ColorRgb>& image)
{
	emit SignalSystemImage(_name, image);
}

void SystemWrapper::capturingExceptionHandler(const char* err)
{
	Error(_log, "Grabber signals error (%s)", err != nullptr ? err : "");
}

bool SystemWrapper::start()
{
	return (_grabber != nullptr) && _grabber->start();
}

void SystemWrapper::stop()
{
	if (_grabber != nullptr)
		_grabber->stop();
}

void SystemWrapper::signalRequestSourceHandler(orvexium::Components component, int instanceIndex, bool listen)
{
	if (component != orvexium::SYSTEMGRABBER)
		return;

	if (listen)
	{
		// One entry per instance, however often it asks, so that a single withdrawal is enough to
		// remove it.
		if (!s_listeningInstances.contains(instanceIndex))
			s_listeningInstances.append(instanceIndex);
	}
	else
	{
		// Withdrawing an instance that is not listed changes nothing.
		s_listeningInstances.removeOne(instanceIndex);
	}

	if (_grabber == nullptr)
		return;
	// With instances 0 and 1 listed, a withdrawal by 0 leaves 1 and start() is called again; only
	// the withdrawal by 1 empties the list and stops the grabber. start() must therefore accept
	// repeated calls.
	if (s_listeningInstances.isEmpty())
		_grabber->stop();
	else
		_grabber->start();
}

void SystemWrapper::setSignalThreshold(double redSignalThreshold, double greenSignalThreshold, double blueSignalThreshold, int noSignalCounterThreshold)
{
	if (_grabber != nullptr)
		_grabber->setSignalThreshold(redSignalThreshold, greenSignalThreshold, blueSignalThreshold, noSignalCounterThreshold);
}

void SystemWrapper::setSignalDetectionOffset(double horizontalMin, double verticalMin, double horizontalMax, double verticalMax)
{
	if (_grabber != nullptr)
		_grabber->setSignalDetectionOffset(horizontalMin, verticalMin, horizontalMax, verticalMax);
}

void SystemWrapper::setSignalDetectionEnable(bool enable)
{
	if (_grabber != nullptr)
		_grabber->setSignalDetectionEnable(enable);
}

void SystemWrapper::setDeviceVideoStandard(const QString& device)
{
	if (_grabber != nullptr)
		_grabber->setDeviceVideoStandard(device);
}

void SystemWrapper::setHdrToneMappingEnabled(int mode)
{
	if (_grabber != nullptr)
		_grabber->setHdrToneMappingEnabled(mode);
}

void SystemWrapper::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::systemGrabber || _grabber == nullptr)
		return;
	applySettings(config.object());
}

void SystemWrapper::applySettings(const QJsonObject& config)
{
	// The fallback also applies when the key exists but its value is no whole number; likewise a
	// switch that is no boolean reads as false.
	auto integer = [&config](const char* key, int missing) { return config[QLatin1String(key)].toInt(missing); };
	auto boolean = [&config](const char* key) { return config[QLatin1String(key)].toBool(false); };

	// From here on every path must reach unblockAndRestart() below, which is why exceptions from
	// the setters are caught.
	_grabber->setBlocked();
	try
	{
		_grabber->setCropping(static_cast<unsigned>(integer("cropLeft", 0)), static_cast<unsigned>(integer("cropRight", 0)),
			static_cast<unsigned>(integer("cropTop", 0)), static_cast<unsigned>(integer("cropBottom", 0)));

		// The maximum output width, kept as both requested sizes.
		const int maximumWidth = integer("videoMode", 512);
		// With the default of 512, both width and height are requested as 512.
		_grabber->trySetWidthHeight(maximumWidth, maximumWidth);

		_grabber->setFramerate(integer("fps", 10));
		_grabber->setHdrToneMappingEnabled(boolean("hdrToneMapping") ? 1 : 0);
		_grabber->setSignalDetectionEnable(boolean("signalDetection"));
		_grabber->enableHardwareAcceleration(boolean("hardware"));
		_grabber->setMonitorNits(integer("monitor_nits", 200));
		_grabber->setReorderDisplays(integer("reorder_displays", 0));
		_grabber->applySignalDetectionSettings(config);
		_grabber->setDeviceVideoStandard(config[QStringLiteral("device")].toString(QStringLiteral("auto")));
	}
	catch (const std::exception& e)
	{
		// The setters that ran before the exception keep their effect and the later ones are
		// skipped; the grabber is still unblocked.
		Error(_log, "Could not apply the systemGrabber settings: %s", e.what());
	}

	// The first call passes false and later ones true, because the flag is set only afterwards.
	_grabber->unblockAndRestart(_configuredOnce);
	_configuredOnce = true;
}
