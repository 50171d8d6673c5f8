/*
 * Sends colours as fixed-size Atmo frames through ProviderSerial. init accepts exactly
 * ATMO_LED_COUNT LEDs and lays out the frame once; write then replaces the colour bytes only.
 * construct is registered under the name atmo during static initialisation.
 */
#include <led-drivers/serial/DriverSerialAtmo.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/SerialFrames.h>
#include <utils/Logger.h>

DriverSerialAtmo::DriverSerialAtmo(const QJsonObject& deviceConfig)
	: ProviderSerial(deviceConfig)
{
}

LedDevice* DriverSerialAtmo::construct(const QJsonObject& deviceConfig)
{
	return new DriverSerialAtmo(deviceConfig);
}

bool DriverSerialAtmo::init(const QJsonObject& deviceConfig)
{
	if (!ProviderSerial::init(deviceConfig))
		return false;

	// The frame has no field that follows the configured count, so any other number is refused
	// here instead of being cut or padded later.
	if (_ledCount != serialframes::ATMO_LED_COUNT)
	{
		setInError(QString("%1 channels configured. This should always be 5!").arg(_ledCount));
		return false;
	}
	serialframes::atmoCreateFrame(_ledBuffer);
	return true;
}

int DriverSerialAtmo::write(const std::vector<ColorRgb>& ledValues)
{
	const size_t size = serialframes::atmoFill(_ledBuffer, ledValues);
	if (size == 0)
		return 0;
	return writeBytes(qint64(size), _ledBuffer.data());
}

static const bool isDriverSerialAtmoRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("atmo", "leds_group_3_serial", DriverSerialAtmo::construct);
