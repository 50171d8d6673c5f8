#include <led-drivers/net/DriverNetTpm2net.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <utils/Logger.h>

#include <algorithm>

namespace {

// The size field would allow 65535 payload bytes, but a UDP datagram carries
// at most 65507: header, payload and end byte have to fit into one.
constexpr int TPM2_MAX_PAYLOAD = 65507 - 7;

constexpr uint8_t TPM2_PACKET_START = 0x9C;
constexpr uint8_t TPM2_DATA_FRAME = 0xDA;
constexpr uint8_t TPM2_PACKET_END = 0x36;

int packetsFor(int byteCount, int maxPacket)
{
	return (byteCount + maxPacket - 1) / maxPacket;
}

} // namespace

DriverNetTpm2net::DriverNetTpm2net(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

LedDevice* DriverNetTpm2net::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetTpm2net(deviceConfig);
}

bool DriverNetTpm2net::init(const QJsonObject& deviceConfig)
{
	_port = TPM2_DEFAULT_PORT;
	if (!ProviderUdp::init(deviceConfig))
		return false;

	_tpm2ByteCount = 3 * _ledCount;

	// A packet carries at least 1 payload byte, and never more than a whole frame.
	const int requested = deviceConfig["max-packet"].toInt(170);
	const int upper = std::max(1, std::min(TPM2_MAX_PAYLOAD, _tpm2ByteCount));
	_tpm2MaxPacket = std::clamp(requested, 1, upper);

	// The packet number is one byte: larger packets rather than a counter that wraps.
	if (packetsFor(_tpm2ByteCount, _tpm2MaxPacket) > TPM2_MAX_PACKETS)
	{
		_tpm2MaxPacket = packetsFor(_tpm2ByteCount, TPM2_MAX_PACKETS);
		Warning(_log, "max-packet %d would need more than %d packets per frame, using %d bytes per packet",
			requested, TPM2_MAX_PACKETS, _tpm2MaxPacket);
	}

	_tpm2TotalPackets = packetsFor(_tpm2ByteCount, _tpm2MaxPacket);
	_packet.assign(static_cast<size_t>(_tpm2MaxPacket + TPM2_HEADER_SIZE + 1), 0);
	return true;
}

int DriverNetTpm2net::write(const std::vector<ColorRgb>& ledValues)
{
	// Never read past the frame, whatever the configured LED count.
	const int byteCount = static_cast<int>(std::min(static_cast<size_t>(_tpm2ByteCount), ledValues.size() * 3));
	if (byteCount == 0 || _tpm2MaxPacket <= 0)
		return 0;

	const int totalPackets = packetsFor(byteCount, _tpm2MaxPacket);
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ledValues.data());
	uint8_t* packet = _packet.data();

	int packetNumber = 1;
	for (int offset = 0; offset < byteCount; offset += _tpm2MaxPacket)
	{
		const int payload = std::min(_tpm2MaxPacket, byteCount - offset);

		packet[0] = TPM2_PACKET_START;
		packet[1] = TPM2_DATA_FRAME;
		packet[2] = static_cast<uint8_t>(payload >> 8);
		packet[3] = static_cast<uint8_t>(payload & 0xFF);
		packet[4] = static_cast<uint8_t>(packetNumber);
		packet[5] = static_cast<uint8_t>(totalPackets);
		std::copy_n(bytes + offset, payload, packet + TPM2_HEADER_SIZE);
		packet[TPM2_HEADER_SIZE + payload] = TPM2_PACKET_END;

		writeBytes(static_cast<unsigned int>(payload + TPM2_HEADER_SIZE + 1), packet);
		++packetNumber;
	}
	return 0;
}

static const bool isDriverNetTpm2netRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("tpm2net", "leds_group_2_network", DriverNetTpm2net::construct);
