#include <led-drivers/net/DriverNetUdpH801.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/NetFrames.h>
#include <utils/Logger.h>

#include <QJsonArray>

DriverNetUdpH801::DriverNetUdpH801(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

LedDevice* DriverNetUdpH801::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetUdpH801(deviceConfig);
}

bool DriverNetUdpH801::init(const QJsonObject& deviceConfig)
{
	_port = H801_DEFAULT_PORT;
	_defaultHost = QStringLiteral("255.255.255.255");
	if (!ProviderUdp::init(deviceConfig))
		return false;

	// An identifier that is not hexadecimal text counts as 0.
	_lightIds.clear();
	for (const QJsonValue& id : deviceConfig["lightIds"].toArray())
		_lightIds.push_back(netframes::h801LightId(id.toString()));

	_message = netframes::h801Message(_lightIds);
	Debug(_log, "H801 using %s:%d", QSTRING_CSTR(_address.toString()), _port);
	return true;
}

int DriverNetUdpH801::write(const std::vector<ColorRgb>& ledValues)
{
	// Without a first LED there is no colour to show.
	if (ledValues.empty() || _message.isEmpty())
		return 0;

	netframes::h801SetColor(_message, ledValues.front());
	return writeBytes(_message);
}

static const bool isDriverNetUdpH801Registered =
	orvexium::leds::REGISTER_LED_DEVICE("udph801", "leds_group_2_network", DriverNetUdpH801::construct);
