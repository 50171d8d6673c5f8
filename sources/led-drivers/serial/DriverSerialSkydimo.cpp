/*
 * Sends colours as Skydimo frames through ProviderSerial. init and CreateHeader set up _ledBuffer
 * for _ledCount LEDs, and write copies the colours in behind the header. When the number of
 * colours differs from _ledCount, write adopts the new count and rebuilds the header before it
 * fills the frame.
 */
#include <led-drivers/serial/DriverSerialSkydimo.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/SerialFrames.h>
#include <utils/Logger.h>

DriverSerialSkydimo::DriverSerialSkydimo(const QJsonObject& deviceConfig)
	: ProviderSerial(deviceConfig)
{
}

LedDevice* DriverSerialSkydimo::construct(const QJsonObject& deviceConfig)
{
	return new DriverSerialSkydimo(deviceConfig);
}

bool DriverSerialSkydimo::init(const QJsonObject& deviceConfig)
{
	if (!ProviderSerial::init(deviceConfig))
		return false;
	CreateHeader();
	return true;
}

void DriverSerialSkydimo::CreateHeader()
{
	serialframes::skydimoCreateHeader(_ledBuffer, _ledCount);
	Debug(_log, "Skydimo header for %d leds: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x", _ledCount, _ledBuffer[0],
		_ledBuffer[1], _ledBuffer[2], _ledBuffer[3], _ledBuffer[4], _ledBuffer[5]);
}

int DriverSerialSkydimo::write(const std::vector<ColorRgb>& ledValues)
{
	const int count = int(ledValues.size());
	if (count != _ledCount)
	{
		Warning(_log, "Skydimo led count has changed (old: %d, new: %d). Rebuilding header.", _ledCount, count);
		// CreateHeader reads _ledCount for both the buffer size and the count byte, so the new
		// count has to be set first.
		setLedCount(count);
		CreateHeader();
	}

	const size_t size = serialframes::skydimoFill(_ledBuffer, ledValues);
	if (size == 0)
	{
		Warning(_log, "Skydimo buffer's size has changed. Skipping refresh.");
		// The frame is dropped with 0, which does not count as a write error.
		return 0;
	}
	return writeBytes(qint64(size), _ledBuffer.data());
}

static const bool isDriverSerialSkydimoRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("skydimo", "leds_group_3_serial", DriverSerialSkydimo::construct);
