#pragma once

// Byte layouts of the UDP LED protocols E1.31 (sACN), H801 and WLED realtime
// (DRGB, DNRGB). Pure functions without socket and logging: the drivers fill
// a buffer they keep from frame to frame and hand it to the UDP transport, and
// every layout can be checked byte for byte.

#include <utils/ColorRgb.h>

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace netframes {

// ---------------------------------------------------------------- E1.31

constexpr int E131_HEADER_SIZE = 126;
constexpr int E131_DMX_CHANNELS = 512;
constexpr int E131_PACKET_SIZE = E131_HEADER_SIZE + E131_DMX_CHANNELS;
// The source name field, its terminating zero included.
constexpr int E131_SOURCE_NAME_SIZE = 64;

// One packet buffer. The channel data starts on a 64-byte boundary, which
// keeps the copy of the frame's bytes, the only per-packet work of note, fast.
class E131Packet
{
public:
	uint8_t* data() { return _storage.data() + LEAD; }
	const uint8_t* data() const { return _storage.data() + LEAD; }

private:
	static constexpr size_t LEAD = 128 - E131_HEADER_SIZE;
	alignas(64) std::array<uint8_t, LEAD + E131_PACKET_SIZE> _storage{};
};

// The source name as it goes into the packet: the local 8-bit text, cut to
// at most 63 bytes without splitting a multi-byte character.
QByteArray e131SourceName(const QString& name);

// Clears the packet and writes the fields every packet of one source shares
// (identifiers, CID, source name, priority). sourceName comes from e131SourceName.
void e131Prepare(E131Packet& packet, const QUuid& cid, const QByteArray& sourceName);

// Number of packets for byteCount channel bytes (512 per universe).
size_t e131PacketCount(size_t byteCount);

// Completes a prepared packet with `channels` (1..512) channel bytes from
// data: the three layer lengths, the sequence number, the universe and the
// channels. Returns the datagram size, 126 + channels. Bytes past the
// channels keep whatever they held; they are not part of the datagram.
size_t e131Fill(E131Packet& packet, uint8_t sequence, uint16_t universe, const uint8_t* data, int channels);

// ---------------------------------------------------------------- H801

// The H801 message for these controller identifiers: FB EB, a colour block
// of five bytes (all 0), each identifier as three bytes least significant
// first, and a final 0. 3n + 8 bytes.
QByteArray h801Message(const std::vector<uint32_t>& lightIds);

// An identifier written as hexadecimal text ("0a0b0c"); anything else is 0.
uint32_t h801LightId(const QString& text);

// Puts the colour into bytes 2..4 of a message from h801Message.
void h801SetColor(QByteArray& message, const ColorRgb& color);

// ---------------------------------------------------------------- WLED realtime

// Up to this many LEDs a frame is one DRGB datagram; above, DNRGB chunks.
constexpr size_t WLED_DRGB_MAX_LEDS = 490;
// Colour bytes of one DNRGB datagram: 489 whole LEDs.
constexpr size_t WLED_DNRGB_MAX_BYTES = 1467;
// The largest datagram either protocol produces (490 LEDs of DRGB).
constexpr size_t WLED_MAX_DATAGRAM = 2 + 3 * WLED_DRGB_MAX_LEDS;

constexpr uint8_t WLED_PROTOCOL_DRGB = 0x02;
constexpr uint8_t WLED_PROTOCOL_DNRGB = 0x04;
// Seconds the controller stays in realtime mode after the last datagram.
constexpr uint8_t WLED_REALTIME_TIMEOUT = 0xFF;

// Bytes before the colours: 2 (DRGB) or 4 (DNRGB).
size_t wledHeaderSize(size_t ledCount);

// Number of datagrams a frame of ledCount LEDs takes (0 for no LEDs).
size_t wledDatagramCount(size_t ledCount);

// Builds datagram k (0-based, below wledDatagramCount) of the frame into out,
// which holds at least WLED_MAX_DATAGRAM bytes. Returns its size.
size_t wledDatagram(uint8_t* out, const std::vector<ColorRgb>& leds, size_t k);

} // namespace netframes
