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
	// 2, 3, ..., 255, 1, 2, ...: never 0, which tells a receiver that the
	// frames are not numbered
	_sequence = static_cast<uint8_t>(nextFrameNumber() % 255 + 1);

	// Never read past the frame, whatever the configured LED count.
	const size_t ledCount = std::min(ledValues.size(), static_cast<size_t>(std::max(0, _ledCount)));
	const size_t byteCount = ledCount * 3;
	if (byteCount == 0)
		return 0;

	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ledValues.data());
	const int padding = _channelsPerFixture - 3;
	int universe = _universe;
	int channel = 0;

	// A universe is sent once it is full (512 channels), after the last LED,
	// or, with splitting disabled, at an LED boundary when the next LED would
	// not fit whole.
	auto closesAfterLed = [this](int channelAfterLed, bool lastLed) {
		return lastLed || channelAfterLed >= DMX_MAX_CHANNELS ||
			   (_disableSplitting && channelAfterLed + _channelsPerFixture > DMX_MAX_CHANNELS);
	};

	for (size_t led = 0; led < ledCount; ++led)
	{
		const uint8_t* rgb = bytes + 3 * led;
		const bool lastLed = (led == ledCount - 1);

		if (channel + 3 <= DMX_MAX_CHANNELS)
		{
			// The LED's three channels fit into this universe.
			uint8_t* out = _packet.data() + ARTNET_HEADER_SIZE + channel;
			out[0] = rgb[0];
			out[1] = rgb[1];
			out[2] = rgb[2];
			channel += 3 + padding;
			if (closesAfterLed(channel, lastLed))
			{
				sendPacket(universe++, channel);
				channel = 0;
			}
			continue;
		}

		// The universe ends inside this LED: its channels are split over two universes.
		for (int k = 0; k < 3; ++k)
		{
			_packet[static_cast<size_t>(ARTNET_HEADER_SIZE + channel)] = rgb[k];
			++channel;
			if (k == 2)
				channel += padding;
			if ((k == 2 && closesAfterLed(channel, lastLed)) || channel >= DMX_MAX_CHANNELS)
			{
				sendPacket(universe++, channel);
				channel = 0;
			}
		}
	}
	return 0;
}

static const bool isDriverNetUdpArtNetRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("udpartnet", "leds_group_2_network", DriverNetUdpArtNet::construct);
