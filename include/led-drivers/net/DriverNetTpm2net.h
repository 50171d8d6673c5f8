#pragma once

// TPM2.net driver ("tpm2net"): each frame as TPM2.net data packets of at
// most "max-packet" payload bytes, numbered from 1.

#include <led-drivers/net/ProviderUdp.h>

#include <vector>

class DriverNetTpm2net : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int TPM2_DEFAULT_PORT = 65506;
	static constexpr int TPM2_HEADER_SIZE = 6;
	// The packet number and the packet total are single bytes.
	static constexpr int TPM2_MAX_PACKETS = 255;

	explicit DriverNetTpm2net(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;

private:
	int _tpm2MaxPacket = 0;
	int _tpm2ByteCount = 0;
	int _tpm2TotalPackets = 0;
	// One packet: header, payload and the end byte; reused from frame to frame.
	std::vector<uint8_t> _packet;
};
