/*
 * Answers the drivers' discovery questions from one preset record list and counts the calls. While
 * a RegistryInstalled lives, the hub hands out its registry and the resolver turns it into a
 * QObject; the destructor undoes both, so later tests see neither.
 */
#include "DiscoveryRegistryStandIn.h"

#include <led-drivers/DiscoveryQuery.h>
#include <utils/GlobalSignals.h>

QList<DiscoveryRecord> DiscoveryWrapper::getWLED()
{
	++calls;
	return records;
}

QList<DiscoveryRecord> DiscoveryWrapper::getHomeAssistant()
{
	++calls;
	return records;
}

namespace nettest {

RegistryInstalled::RegistryInstalled(std::shared_ptr<DiscoveryWrapper> registry)
{
	_connection = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalGetDiscoveryWrapper,
		[registry](std::shared_ptr<DiscoveryWrapper>& answer) { answer = registry; });
	orvexium::leds::setDiscoveryObjectResolver([](DiscoveryWrapper* wrapper) -> QObject* { return wrapper; });
}

RegistryInstalled::~RegistryInstalled()
{
	orvexium::leds::setDiscoveryObjectResolver(nullptr);
	QObject::disconnect(_connection);
}

} // namespace nettest
