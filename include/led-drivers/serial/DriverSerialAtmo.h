#pragma once

// AtmoLight: four header bytes and the colours of exactly five LEDs.

#include <led-drivers/serial/ProviderSerial.h>

class DriverSerialAtmo : public ProviderSerial
{
	Q_OBJECT

public:
	explicit DriverSerialAtmo(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
};
