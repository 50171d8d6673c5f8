/*
 * Turns each list of LED colours into a serial frame with an Adalight or EZU header and sends it
 * through ProviderSerial. init reads the mode options into _mode, CreateHeader then sizes
 * _ledBuffer and writes the header, and write refreshes the payload behind it. _ledCount, _mode
 * and _ledBuffer have to agree, so a different number of colours makes write rebuild the header
 * before filling. construct is registered under the name adalight during static initialisation.
 */
#include <led-drivers/serial/DriverSerialAdalight.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/SerialFrames.h>
#include <utils/Logger.h>

#include <algorithm>
#include <cmath>

DriverSerialAdalight::DriverSerialAdalight(const QJsonObject& deviceConfig)
	: ProviderSerial(deviceConfig)
{
}

LedDevice* DriverSerialAdalight::construct(const QJsonObject& deviceConfig)
{
	return new DriverSerialAdalight(deviceConfig);
}

bool DriverSerialAdalight::init(const QJsonObject& deviceConfig)
{
	if (!ProviderSerial::init(deviceConfig))
		return false;

	auto channel = [&deviceConfig](const char* key) {
		// Clamping comes before the cast, so 300 becomes 255 and -5 becomes 0 instead of wrapping;
		// a missing or non-numeric value gives 255.
		return uint8_t(std::clamp(deviceConfig[key].toInt(255), 0, 255));
	};

	_mode.lightBerryApa102 = deviceConfig["lightberry_apa102_mode"].toBool(false);
	_mode.ezu = deviceConfig["ezu_mode"].toBool(false);
	_mode.whiteChannelCalibration = deviceConfig["white_channel_calibration"].toBool(false);
	_mode.whiteChannelLimit = serialframes::adalightWhiteLimit(deviceConfig["white_channel_limit"].toDouble(1.0));
	_mode.whiteChannelRed = channel("white_channel_red");
	_mode.whiteChannelGreen = channel("white_channel_green");
	_mode.whiteChannelBlue = channel("white_channel_blue");

	// All of _mode has to be set by now: it decides the buffer size and header letters, and the
	// call may switch lightBerryApa102 off again when ezu is set too.
	CreateHeader();

	if (_mode.whiteChannelCalibration && _mode.ezu)
	{
		Debug(_log, "White channel limit: %i, red: %i, green: %i, blue: %i", _mode.whiteChannelLimit,
			_mode.whiteChannelRed, _mode.whiteChannelGreen, _mode.whiteChannelBlue);
	}
	return true;
}

void DriverSerialAdalight::CreateHeader()
{
	serialframes::adalightCreateHeader(_ledBuffer, _ledCount, _mode);

	if (_mode.lightBerryApa102)
		Debug(_log, "Adalight driver with activated LightBerry APA102 mode");
	else if (_mode.ezu)
		Debug(_log, "Adalight driver with activated high speeed & data integration check EZU protocol");

	Debug(_log, "Adalight header for %d leds: %c%c%c 0x%02x 0x%02x 0x%02x", _ledCount, _ledBuffer[0], _ledBuffer[1],
		_ledBuffer[2], _ledBuffer[3], _ledBuffer[4], _ledBuffer[5]);
}

int DriverSerialAdalight::write(const std::vector<ColorRgb>& ledValues)
{
	const int count = int(ledValues.size());
	if (count != _ledCount)
	{
		Warning(_log, "Adalight led count has changed (old: %d, new: %d). Rebuilding header.", _ledCount, count);
		// The count has to change first, because CreateHeader sizes the buffer from _ledCount.
		setLedCount(count);
		CreateHeader();
	}

	const size_t size = serialframes::adalightFill(_ledBuffer, ledValues, _mode);
	if (size == 0)
	{
		Warning(_log, "Adalight buffer's size has changed. Skipping refresh.");
		// Returning 0 skips this one frame without reporting a device error.
		return 0;
	}
	return writeBytes(qint64(size), _ledBuffer.data());
}

static const bool isDriverSerialAdalightRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("adalight", "leds_group_3_serial", DriverSerialAdalight::construct);
