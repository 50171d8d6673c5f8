#pragma once

// Karatelight: four header bytes with an XOR check byte, then the colours of
// 8 or 16 LEDs in green, blue, red order.

#include <led-drivers/serial/ProviderSerial.h>

class DriverSerialKarate : public ProviderSerial
{
	Q_OBJECT

public:
	explicit DriverSerialKarate(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
};
