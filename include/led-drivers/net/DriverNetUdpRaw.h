#pragma once

// Raw UDP driver ("udpraw"): each frame's RGB bytes as one datagram, no header.

#include <led-drivers/net/ProviderUdp.h>

class DriverNetUdpRaw : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int RAW_DEFAULT_PORT = 5568;

	explicit DriverNetUdpRaw(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;
};
