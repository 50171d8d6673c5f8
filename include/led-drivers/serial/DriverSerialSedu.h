#pragma once

// SEDU: 'Z', the size-class byte, a channel area of the class's fixed size
// and 0xA5.

#include <led-drivers/serial/ProviderSerial.h>

class DriverSerialSedu : public ProviderSerial
{
	Q_OBJECT

public:
	explicit DriverSerialSedu(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
};
