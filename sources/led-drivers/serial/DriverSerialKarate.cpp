/*
 * Sends colours as Karatelight frames through ProviderSerial. init admits 8 or 16 LEDs and writes
 * the fixed header, and write refills the colours and the check byte for each frame. construct is
 * registered under the name karate during static initialisation.
 */
#include <led-drivers/serial/DriverSerialKarate.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/SerialFrames.h>
#include <utils/Logger.h>

DriverSerialKarate::DriverSerialKarate(const QJsonObject& deviceConfig)
	: ProviderSerial(deviceConfig)
{
}

LedDevice* DriverSerialKarate::construct(const QJsonObject& deviceConfig)
{
	return new DriverSerialKarate(deviceConfig);
}

bool DriverSerialKarate::init(const QJsonObject& deviceConfig)
{
	if (!ProviderSerial::init(deviceConfig))
		return false;

	if (!serialframes::karateLedCountValid(_ledCount))
	{
		setInError(QString("%1 channels configured. This should always be 8 or 16!").arg(_ledCount));
		return false;
	}
	serialframes::karateCreateFrame(_ledBuffer, _ledCount);
	// The third byte still shows 0x00 here, since the check byte depends on the colours and is set
	// by karateFill.
	Debug(_log, "Karatelight header for %d leds: 0x%02x 0x%02x 0x%02x 0x%02x", _ledCount, _ledBuffer[0],
		_ledBuffer[1], _ledBuffer[2], _ledBuffer[3]);
	return true;
}

int DriverSerialKarate::write(const std::vector<ColorRgb>& ledValues)
{
	// karateFill takes the LED count from the buffer size, so a shorter list is padded with black
	// and a longer one cut.
	const size_t size = serialframes::karateFill(_ledBuffer, ledValues);
	if (size == 0)
		return 0;
	return writeBytes(qint64(size), _ledBuffer.data());
}

static const bool isDriverSerialKarateRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("karate", "leds_group_3_serial", DriverSerialKarate::construct);
