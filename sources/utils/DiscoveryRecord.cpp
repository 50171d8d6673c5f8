/*
 * Gives discovered services their display name and mDNS type, and ages a record by halving its
 * keep-alive counter.
 */
#include <utils/DiscoveryRecord.h>

namespace {

const QString UNKNOWN_SERVICE = QStringLiteral("SERVICE_UNKNOWN");

} // namespace

QString DiscoveryRecord::getName() const
{
	return getServiceName(type);
}

QString DiscoveryRecord::getServiceName(Service type)
{
	switch (type)
	{
	case Service::Orvexium:
		return QStringLiteral("Orvexium");
	case Service::WLED:
		return QStringLiteral("WLED");
	case Service::HueBridge:
		return QStringLiteral("Hue bridge");
	case Service::HomeAssistant:
		return QStringLiteral("Home Assistant");
	case Service::PicoRp2040:
		return QStringLiteral("Pico/RP2040");
	case Service::Esp32S2:
		return QStringLiteral("ESP32-S2");
	case Service::EspBoard:
		return QStringLiteral("ESP board");
	default:
		return UNKNOWN_SERVICE;
	}
}

QString DiscoveryRecord::getMdnsServiceType(Service type)
{
	switch (type)
	{
	case Service::Orvexium:
		return QStringLiteral("_orvexium-http._tcp");
	case Service::WLED:
		return QStringLiteral("_wled._tcp");
	case Service::HueBridge:
		return QStringLiteral("_hue._tcp");
	case Service::HomeAssistant:
		return QStringLiteral("_home-assistant._tcp");
	// The board types have a display name but no mDNS type, so they end here as well.
	default:
		return UNKNOWN_SERVICE;
	}
}

// Each call changes the record, so the calling rate sets its lifetime. From a keepAlive of 8, the
// boards are stale on the second call (4, 2), WLED on the fourth (4, 2, 1, 0), and the others on
// the third.
bool DiscoveryRecord::isStale()
{
	keepAlive >>= 1;

	switch (type)
	{
	case Service::WLED:
		// (a keep-alive that came in negative expires as well)
		return keepAlive <= 0;
	case Service::PicoRp2040:
	case Service::Esp32S2:
	case Service::EspBoard:
		return keepAlive <= 2;
	default:
		return keepAlive <= 1;
	}
}
