/*
 * Sends colours as DMX512 packets through ProviderSerial. init turns the configured type and LED
 * count into _layout and creates the matching buffer, and write fills that buffer, signals a break
 * and sends it. _layout and _ledBuffer belong together: a new layout needs a new frame.
 */
#include <led-drivers/serial/DriverSerialDMX.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/SerialFrames.h>
#include <utils/Logger.h>

#include <QSerialPort>

DriverSerialDMX::DriverSerialDMX(const QJsonObject& deviceConfig)
	: ProviderSerial(deviceConfig)
{
}

LedDevice* DriverSerialDMX::construct(const QJsonObject& deviceConfig)
{
	return new DriverSerialDMX(deviceConfig);
}

bool DriverSerialDMX::init(const QJsonObject& deviceConfig)
{
	if (!ProviderSerial::init(deviceConfig))
		return false;

	// A missing type becomes "invalid", which no layout matches, so it ends in the error below.
	_dmxTypeString = deviceConfig["dmxtype"].toString("invalid");
	serialframes::DmxLayout layout;
	if (!serialframes::dmxLayoutFor(_dmxTypeString, _ledCount, layout))
	{
		setInError(QString("unknown dmx device type: %1").arg(_dmxTypeString));
		return false;
	}
	_layout = layout;
	Debug(_log, "_dmxTypeString \"%s\", _dmxDeviceType %d", QSTRING_CSTR(_dmxTypeString), _layout.deviceType);

	// DMX512 uses two stop bits per slot. ProviderSerial::init has created the port but not opened
	// it, and QSerialPort applies the setting on opening.
	_serialPort->setStopBits(QSerialPort::TwoStop);

	Debug(_log, "_dmxStart %d, _dmxSlotsPerLed %d", _layout.start, _layout.slotsPerLed);
	Debug(_log, "_ledCount %d, _dmxLedCount %d, _dmxChannelCount %d", _ledCount, _layout.ledCount,
		_layout.channelCount);

	serialframes::dmxCreateFrame(_ledBuffer, _layout);
	return true;
}

int DriverSerialDMX::write(const std::vector<ColorRgb>& ledValues)
{
	const size_t size = serialframes::dmxFill(_ledBuffer, ledValues, _layout);
	if (size == 0)
		return 0;
	// A DMX512 receiver takes the break as the start of a packet, so it has to come directly
	// before the start code.
	sendBreak();
	return writeBytes(qint64(size), _ledBuffer.data());
}

static const bool isDriverSerialDMXRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("dmx", "leds_group_3_serial", DriverSerialDMX::construct);
