#include <base/OrvexiumInstance.h>

#include <led-drivers/LedDevice.h>

namespace {
std::atomic<bool> s_instanceTerminate{ false };
}

OrvexiumInstance::OrvexiumInstance(quint8 instance, bool disableOnStartup, const QString& name)
	: _instIndex(instance)
	, _disableOnStartup(disableOnStartup)
	, _name(name.isEmpty() ? QString("INSTANCE%1").arg(instance) : name)
{
}

OrvexiumInstance::~OrvexiumInstance() = default;

QJsonDocument OrvexiumInstance::getSetting(settings::type type) const
{
	return _settings.value(type);
}

void OrvexiumInstance::setSetting(settings::type type, const QString& config)
{
	const QJsonDocument document = QJsonDocument::fromJson(config.toUtf8());
	_settings[type] = document;
	emit SignalInstanceSettingsChanged(type, document);
}

void OrvexiumInstance::setNewComponentState(orvexium::Components /*component*/, bool /*state*/)
{
	// The component controller that records these states is not attached yet.
}

void OrvexiumInstance::update()
{
	// The frame path that resends the current colours is not attached yet.
}

void OrvexiumInstance::signalTerminateTriggered()
{
	s_instanceTerminate.store(true);
	LedDevice::signalTerminateTriggered();
}

bool OrvexiumInstance::isTerminated()
{
	return s_instanceTerminate.load();
}
