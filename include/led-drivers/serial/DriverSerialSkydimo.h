#pragma once

// Skydimo: the "Ada" header with an 8-bit LED count, then every colour.

#include <led-drivers/serial/ProviderSerial.h>
#include <led-drivers/serial/SerialFrames.h>

class DriverSerialSkydimo : public ProviderSerial
{
	Q_OBJECT

public:
	explicit DriverSerialSkydimo(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;

	// Sizes the buffer and writes the header for the current LED count.
	void CreateHeader();

private:
	uint16_t _headerSize = serialframes::SKYDIMO_HEADER_SIZE;
};
