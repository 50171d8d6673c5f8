#pragma once

// TPM2: one data frame (0xC9 0xDA, 16-bit length, colours, 0x36) per LED frame.

#include <led-drivers/serial/ProviderSerial.h>

class DriverSerialTpm2 : public ProviderSerial
{
	Q_OBJECT

public:
	explicit DriverSerialTpm2(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
};
