#pragma once

// Art-Net driver ("udpartnet"): one ArtDmx packet per DMX universe, the LED
// channels packed from the configured first universe on.

#include <led-drivers/net/ProviderUdp.h>

#include <array>

class DriverNetUdpArtNet : public ProviderUdp
{
	Q_OBJECT

public:
	static constexpr int ARTNET_DEFAULT_PORT = 6454;
	static constexpr int DMX_MAX_CHANNELS = 512;
	static constexpr int ARTNET_HEADER_SIZE = 18;

	explicit DriverNetUdpArtNet(const QJsonObject& deviceConfig);

	static LedDevice* construct(const QJsonObject& deviceConfig);

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int write(const std::vector<ColorRgb>& ledValues) override;

private:
	void sendPacket(int universe, int channels);

	// One ArtDmx packet: header and up to 512 channels; channels past the ones
	// in use are always 0.
	std::array<uint8_t, ARTNET_HEADER_SIZE + DMX_MAX_CHANNELS> _packet{};
	// The sequence number of the frame being sent.
	uint8_t _sequence = 1;
	int _channelsPerFixture = 3;
	int _universe = 1;
	bool _disableSplitting = false;
};
