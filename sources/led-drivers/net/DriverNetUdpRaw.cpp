#include <led-drivers/net/DriverNetUdpRaw.h>

#include <led-drivers/LedDeviceManufactory.h>

DriverNetUdpRaw::DriverNetUdpRaw(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

LedDevice* DriverNetUdpRaw::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetUdpRaw(deviceConfig);
}

bool DriverNetUdpRaw::init(const QJsonObject& deviceConfig)
{
	_port = RAW_DEFAULT_PORT;
	return ProviderUdp::init(deviceConfig);
}

int DriverNetUdpRaw::write(const std::vector<ColorRgb>& ledValues)
{
	// The receiver takes as many LEDs as the frame brings.
	if (static_cast<int>(ledValues.size()) != _ledCount)
		setLedCount(static_cast<int>(ledValues.size()));

	// An empty datagram carries no colour.
	if (_ledRGBCount == 0)
		return 0;
	return writeBytes(static_cast<unsigned int>(_ledRGBCount), reinterpret_cast<const uint8_t*>(ledValues.data()));
}

static const bool isDriverNetUdpRawRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("udpraw", "leds_group_2_network", DriverNetUdpRaw::construct);
