#pragma once

// DMX512: the start code and one slot per colour byte (raw) or four slots per
// LED (McCrypt), at most 512 slots, with a break before every frame.

#include <led-drivers/serial/ProviderSerial.h>
#include <led-drivers/serial/SerialFrames.h>

class DriverSerialDMX : public ProviderSerial
{
	Q_OBJECT

public:
	explicit DriverSerialDMX(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;

private:
	QString _dmxTypeString;
	serialframes::DmxLayout _layout;
};
