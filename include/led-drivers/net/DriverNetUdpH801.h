#pragma once

// H801 driver ("udph801"): Wi-Fi controllers that show one colour. Every
// frame is one datagram (normally broadcast) with the first LED's colour and
// the identifiers of the controllers that are to take it.

#include <led-drivers/net/ProviderUdp.h>

#include <QByteArray>

#include <vector>

class DriverNetUdpH801 : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int H801_DEFAULT_PORT = 30977;

	explicit DriverNetUdpH801(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;

private:
	std::vector<uint32_t> _lightIds;
	// Built by init; each frame only changes its colour bytes.
	QByteArray _message;
};
