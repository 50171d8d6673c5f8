/*
 * Feeds captured desktop frames into an instance as one prioritised input and marks it inactive
 * when the frames stop. Settings changes and component requests both end in setSysCaptureEnable,
 * which registers or clears the input and connects or disconnects the frame signal. Frames then
 * reach handleSysImage, which forwards them and marks the source alive for the watchdog timer.
 * Registering and clearing must use the same priority.
 */
#include <base/SystemControl.h>

#include <base/OrvexiumInstance.h>
#include <utils/GlobalSignals.h>

#include <QJsonObject>
#include <QMetaObject>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kInactiveWatchdogMs = 800;
constexpr int kDefaultPriority = 245;
// The priorities the settings allow for a capture input.
constexpr int kMinPriority = 100;
constexpr int kMaxPriority = 253;

} // namespace

SystemControl::SystemControl(OrvexiumInstance* instance)
	: QObject(instance)
	, _instance(instance)
	, _instanceIndex(instance->getInstanceIndex())
	, _sysInactiveTimer(new QTimer(this))
{
	_sysInactiveTimer->setInterval(kInactiveWatchdogMs);
	_sysInactiveTimer->setSingleShot(false);

	connect(_instance, &OrvexiumInstance::SignalInstanceSettingsChanged, this, &SystemControl::handleSettingsUpdate);
	connect(_instance, &OrvexiumInstance::SignalRequestComponent, this, &SystemControl::handleCompStateChangeRequest);
	connect(_sysInactiveTimer, &QTimer::timeout, this, &SystemControl::setSysInactive);

	const QJsonDocument section = _instance->getSetting(settings::systemControl);
	// Queued, so the stored settings are applied from the event loop, after the constructor has
	// returned; the lambda holds its own copy of the section.
	QMetaObject::invokeMethod(
		this, [this, section]() { handleSettingsUpdate(settings::systemControl, section); }, Qt::QueuedConnection);
}

SystemControl::~SystemControl()
{
	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::SYSTEMGRABBER, _instanceIndex, false);
	std::printf("SystemControl exits now\n");
	std::fflush(stdout);
}

void SystemControl::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::systemControl)
		return;

	const QJsonObject obj = config.object();
	// A missing value gives 245, while 50 becomes 100 and 300 becomes 253, so the later cast to
	// quint8 loses nothing.
	const int priority = qBound(kMinPriority, obj[QStringLiteral("systemInstancePriority")].toInt(kDefaultPriority),
		kMaxPriority);
	if (_sysCaptPrio != priority)
	{
		// Clears the input under the old priority; after the assignment, clear() would be called
		// with the new number and miss it.
		setSysCaptureEnable(false);
		_sysCaptPrio = static_cast<quint8>(priority);
	}

	setSysCaptureEnable(obj[QStringLiteral("systemInstanceEnable")].toBool(false));
	_isCEC = obj[QStringLiteral("cecControl")].toBool(false);

	// The receiver tells the desktop input from the video input by the index.
	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::CEC, -2 - _instanceIndex, _isCEC);
}

void SystemControl::handleCompStateChangeRequest(orvexium::Components component, bool enable)
{
	if (component == orvexium::SYSTEMGRABBER)
		setSysCaptureEnable(enable);
}

void SystemControl::setSysCaptureEnable(bool enable)
{
	if (_sysCaptEnabled == enable)
		return;

	GlobalSignals* hub = GlobalSignals::getInstance();
	if (enable)
	{
		_instance->registerInput(_sysCaptPrio, orvexium::SYSTEMGRABBER, QStringLiteral("System"), _sysCaptName);
		// Automatic: the frames arrive queued in the instance thread.
		connect(hub, &GlobalSignals::SignalNewSystemImage, this, &SystemControl::handleSysImage, Qt::UniqueConnection);
	}
	else
	{
		disconnect(hub, &GlobalSignals::SignalNewSystemImage, this, &SystemControl::handleSysImage);
		_instance->clear(_sysCaptPrio, false);
		_sysInactiveTimer->stop();
	}

	// Stored before the two notices below, so a request that comes straight back with the same
	// value returns at the top.
	_sysCaptEnabled = enable;
	_instance->setNewComponentState(orvexium::SYSTEMGRABBER, enable);
	emit hub->SignalRequestComponent(orvexium::SYSTEMGRABBER, _instanceIndex, enable);
}

void SystemControl::handleSysImage(const QString& name, const Image<ColorRgb>& image)
{
	// Frames queued before the disconnect can still be delivered after it.
	if (!_sysCaptEnabled)
		return;

	if (_sysCaptName != name)
	{
		_sysCaptName = name;
		_instance->registerInput(_sysCaptPrio, orvexium::SYSTEMGRABBER, QStringLiteral("System"), _sysCaptName);
	}

	_alive = true;

	if (!_sysInactiveTimer->isActive())
		_sysInactiveTimer->start();

	_instance->setInputImage(_sysCaptPrio, image, -1, true);
}

// Needs two ticks to declare silence: the first after the last frame clears _alive, the next finds
// it still false. With ticks of 800 ms that is 800 to 1600 ms after the last frame.
void SystemControl::setSysInactive()
{
	if (!_alive)
		_instance->setInputInactive(_sysCaptPrio);

	_alive = false;
}
