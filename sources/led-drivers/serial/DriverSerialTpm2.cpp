/*
 * Sends colours as TPM2 frames through ProviderSerial. init creates the frame with its size field
 * and end byte, and write replaces the colours between them.
 */
#include <led-drivers/serial/DriverSerialTpm2.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/SerialFrames.h>
#include <utils/Logger.h>

DriverSerialTpm2::DriverSerialTpm2(const QJsonObject& deviceConfig)
	: ProviderSerial(deviceConfig)
{
}

LedDevice* DriverSerialTpm2::construct(const QJsonObject& deviceConfig)
{
	return new DriverSerialTpm2(deviceConfig);
}

bool DriverSerialTpm2::init(const QJsonObject& deviceConfig)
{
	if (!ProviderSerial::init(deviceConfig))
		return false;
	serialframes::tpm2CreateFrame(_ledBuffer, _ledCount);
	return true;
}

int DriverSerialTpm2::write(const std::vector<ColorRgb>& ledValues)
{
	// The frame length stays as init made it: missing colours go out as black and surplus ones are
	// left out.
	const size_t size = serialframes::tpm2Fill(_ledBuffer, ledValues);
	if (size == 0)
		return 0;
	return writeBytes(qint64(size), _ledBuffer.data());
}

static const bool isDriverSerialTpm2Registered =
	orvexium::leds::REGISTER_LED_DEVICE("tpm2", "leds_group_3_serial", DriverSerialTpm2::construct);
