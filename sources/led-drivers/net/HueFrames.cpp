/*
 * Builds HueStream packets, version 1 for lights and version 2 for the channels of a group. Both
 * builders first size the buffer, then write the shared header and append one record per entry
 * through a moving pointer, so the size functions must agree with the bytes written here.
 */
#include <led-drivers/net/HueFrames.h>

#include <cstring>

namespace hueframes {

namespace {

uint8_t* header(uint8_t* out, uint8_t major, uint8_t sequence)
{
	static constexpr char PROTOCOL[] = "HueStream";
	std::memcpy(out, PROTOCOL, 9);
	out[9] = major;
	out[10] = 0;
	out[11] = sequence;
	out[12] = 0;
	out[13] = 0;
	out[14] = 1;
	out[15] = 0;
	return out + HEADER_SIZE;
}

// Writes the high byte first, 0x1234 as 0x12 0x34, and returns the position behind it for the next
// field.
uint8_t* put16(uint8_t* out, uint16_t value)
{
	out[0] = static_cast<uint8_t>(value >> 8);
	out[1] = static_cast<uint8_t>(value & 0xFF);
	return out + 2;
}

} // namespace

void v1Packet(std::vector<uint8_t>& out, const std::vector<PhilipsHueLight>& lights)
{
	out.resize(v1PacketSize(lights.size()));
	uint8_t* p = header(out.data(), 1, 1);
	for (const PhilipsHueLight& light : lights)
	{
		*p++ = 0;
		p = put16(p, static_cast<uint16_t>(light.id));
		p = put16(p, scaled(light.color.x));
		p = put16(p, scaled(light.color.y));
		p = put16(p, scaled(light.color.bri));
	}
}

void v2Packet(std::vector<uint8_t>& out, const QByteArray& groupId, uint8_t sequence,
	const std::vector<PhilipsHueLight>& channels)
{
	const size_t idSize = static_cast<size_t>(groupId.size());
	out.resize(v2PacketSize(idSize, channels.size()));
	uint8_t* p = header(out.data(), 2, sequence);
	if (idSize > 0)
		std::memcpy(p, groupId.constData(), idSize);
	p += idSize;
	// A record here takes 7 bytes, against 9 in version 1.
	for (const PhilipsHueLight& channel : channels)
	{
		*p++ = static_cast<uint8_t>(channel.id & 0xFF);
		p = put16(p, scaled(channel.color.x));
		p = put16(p, scaled(channel.color.y));
		p = put16(p, scaled(channel.color.bri));
	}
}

} // namespace hueframes
