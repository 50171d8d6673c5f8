/*
 * Sends colours as SEDU frames through ProviderSerial. init picks the smallest frame class that
 * holds all colour bytes and creates the buffer for it, and write refills that buffer and sends it
 * whole. construct is registered under the name sedu during static initialisation.
 */
#include <led-drivers/serial/DriverSerialSedu.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/SerialFrames.h>
#include <utils/Logger.h>

DriverSerialSedu::DriverSerialSedu(const QJsonObject& deviceConfig)
	: ProviderSerial(deviceConfig)
{
}

LedDevice* DriverSerialSedu::construct(const QJsonObject& deviceConfig)
{
	return new DriverSerialSedu(deviceConfig);
}

bool DriverSerialSedu::init(const QJsonObject& deviceConfig)
{
	if (!ProviderSerial::init(deviceConfig))
		return false;

	serialframes::SeduClass sizeClass{};
	if (!serialframes::seduClassFor(_ledCount, sizeClass))
	{
		// With an empty buffer seduFill returns 0, so a later write sends nothing, not even a
		// frame from an earlier init.
		_ledBuffer.clear();
		setInError(QStringLiteral("More rgb-channels required then available"));
		return false;
	}
	serialframes::seduCreateFrame(_ledBuffer, sizeClass);
	return true;
}

int DriverSerialSedu::write(const std::vector<ColorRgb>& ledValues)
{
	const size_t size = serialframes::seduFill(_ledBuffer, ledValues);
	if (size == 0)
		return 0;
	return writeBytes(qint64(size), _ledBuffer.data());
}

static const bool isDriverSerialSeduRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("sedu", "leds_group_3_serial", DriverSerialSedu::construct);
