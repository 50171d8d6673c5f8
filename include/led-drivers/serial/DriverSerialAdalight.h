#pragma once

// Adalight: the "Ada" header, the LightBerry APA102 layout, or the Ezu mode with
// check bytes (and optional white calibration) for the OrvexSerial firmware.

#include <led-drivers/serial/ProviderSerial.h>
#include <led-drivers/serial/SerialFrames.h>

class DriverSerialAdalight : public ProviderSerial
{
	Q_OBJECT

public:
	explicit DriverSerialAdalight(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;

	// Sizes the buffer and writes the header for the current LED count.
	void CreateHeader();

private:
	uint16_t _headerSize = serialframes::ADALIGHT_HEADER_SIZE;
	serialframes::AdalightMode _mode;
};
