#include <led-drivers/net/DriverNetUdpArtNet.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <utils/Logger.h>

#include <algorithm>
#include <cstring>

namespace {

// Each LED takes its three colour channels at least; anything below would move
// the channel index backwards, out of the packet.
constexpr int MIN_CHANNELS_PER_FIXTURE = 3;

} // namespace

DriverNetUdpArtNet::DriverNetUdpArtNet(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

LedDevice* DriverNetUdpArtNet::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetUdpArtNet(deviceConfig);
}

bool DriverNetUdpArtNet::init(const QJsonObject& deviceConfig)
{
	_port = ARTNET_DEFAULT_PORT;
	if (!ProviderUdp::init(deviceConfig))
		return false;

	_universe = deviceConfig["universe"].toInt(1);

	const int channelsPerFixture = deviceConfig["channelsPerFixture"].toInt(3);
	_channelsPerFixture = std::clamp(channelsPerFixture, MIN_CHANNELS_PER_FIXTURE, DMX_MAX_CHANNELS);
	if (_channelsPerFixture != channelsPerFixture)
		Warning(_log, "channelsPerFixture %d is outside %d..%d, using %d", channelsPerFixture,
			MIN_CHANNELS_PER_FIXTURE, DMX_MAX_CHANNELS, _channelsPerFixture);

	_disableSplitting = deviceConfig["disableSplitting"].toBool(false);
	return true;
}

void DriverNetUdpArtNet::sendPacket(int universe, int channels)
{
	// Length: the channels of this universe, rounded up to an even count.
	int length = std::min(channels, DMX_MAX_CHANNELS);
	length += length % 2;

	static constexpr uint8_t ID[8] = { 'A', 'r', 't', '-', 'N', 'e', 't', 0 };
	std::memcpy(_packet.data(), ID, sizeof(ID));
	_packet[8] = 0x00; // OpDmx 0x5000, low byte first
	_packet[9] = 0x50;
	_packet[10] = 0x00; // protocol version 14, high byte first
	_packet[11] = 0x0E;
	_packet[12] = _sequence;
	_packet[13] = 0x00; // physical port
	_packet[14] = static_cast<uint8_t>(universe & 0xFF); // SubUni
	_packet[15] = static_cast<uint8_t>((universe >> 8) & 0x7F); // Net
	_packet[16] = static_cast<uint8_t>(length >> 8);
	_packet[17] = static_cast<uint8_t>(length & 0xFF);

	writeBytes(static_cast<unsigned int>(ARTNET_HEADER_SIZE + length), _packet.data());

	// Only the channels just sent can be non-zero: clearing them restores an empty packet.
	std::memset(_packet.data() + ARTNET_HEADER_SIZE, 0, static_cast<size_t>(length));
}

int DriverNetUdpArtNet::write(const std::vector<ColorRgb>& ledValues)
{
	_sequence = static_cast<uint8_t>(_sequence + 1);
	if (_sequence == 0)
		_sequence = 1;

	// Never read past the frame, whatever the configured LED count.
	const size_t ledCount = std::min(ledValues.size(), static_cast<size_t>(std::max(0, _ledCount)));
	const size_t byteCount = ledCount * 3;
	if (byteCount == 0)
		return 0;

	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ledValues.data());
	int universe = _universe;
	int channel = 0;
	const int padding = _channelsPerFixture - 3;

	for (size_t i = 0; i < byteCount; ++i)
	{
		_packet[static_cast<size_t>(ARTNET_HEADER_SIZE + channel)] = bytes[i];
		++channel;

		const bool ledComplete = (i % 3 == 2);
		if (ledComplete)
			channel += padding;

		// With splitting disabled a universe closes at an LED boundary when the
		// next LED would not fit whole.
		const bool isLast = (i == byteCount - 1);
		if (isLast || channel >= DMX_MAX_CHANNELS ||
			(_disableSplitting && ledComplete && channel + _channelsPerFixture > DMX_MAX_CHANNELS))
		{
			sendPacket(universe, channel);
			++universe;
			channel = 0;
		}
	}
	return 0;
}

static const bool isDriverNetUdpArtNetRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("udpartnet", "leds_group_2_network", DriverNetUdpArtNet::construct);
