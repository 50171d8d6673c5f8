#pragma once

// E1.31 (sACN) driver ("udpe131"): the frame's RGB bytes cut into DMX
// universes of 512 channels, one data packet per universe, from the
// configured first universe on.

#include <led-drivers/net/NetFrames.h>
#include <led-drivers/net/ProviderUdp.h>

#include <QUuid>

class DriverNetUdpE131 : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int E131_DEFAULT_PORT = 5568;

	explicit DriverNetUdpE131(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;

private:
	netframes::E131Packet _packet{};
	uint16_t _universe = 1;
	QString _sourceName;
	QUuid _cid;
};
