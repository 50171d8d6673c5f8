#pragma once

// Datagrams of the Philips Hue Entertainment stream, as pure functions
// without socket and logging: the driver keeps one buffer from frame to frame
// and hands it to the DTLS transport.
//
// Both versions start with a 16-byte header: "HueStream", the major and minor
// version, a sequence number, two reserved bytes, the colour space (1: xy and
// brightness) and a reserved byte. Version 1 follows it with 9 bytes per
// light (type 0, the light id, x, y, bri, each 16 bits big-endian); version 2
// with the entertainment configuration's id and 7 bytes per channel (the
// channel id, x, y, bri).

#include <led-drivers/net/PhilipsHueLight.h>

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hueframes {

constexpr size_t HEADER_SIZE = 16;
constexpr size_t V1_LIGHT_SIZE = 9;
constexpr size_t V2_CHANNEL_SIZE = 7;

constexpr size_t v1PacketSize(size_t lights)
{
	return HEADER_SIZE + V1_LIGHT_SIZE * lights;
}

constexpr size_t v2PacketSize(size_t groupIdSize, size_t channels)
{
	return HEADER_SIZE + groupIdSize + V2_CHANNEL_SIZE * channels;
}

// A colour component 0..1 as sent: times 65535, truncated (values outside
// 0..1 are taken as 0 and 1).
inline uint16_t scaled(double value)
{
	const double product = value * 65535.0;
	if (!(product > 0.0))
		return 0;
	if (product >= 65535.0)
		return 65535;
	return static_cast<uint16_t>(product);
}

// The version-1 datagram of the lights' last colours (sequence number 1).
void v1Packet(std::vector<uint8_t>& out, const std::vector<PhilipsHueLight>& lights);

// The version-2 datagram for the entertainment configuration `groupId`
// (its Latin-1 bytes) with the channels' last colours.
void v2Packet(std::vector<uint8_t>& out, const QByteArray& groupId, uint8_t sequence,
	const std::vector<PhilipsHueLight>& channels);

} // namespace hueframes
