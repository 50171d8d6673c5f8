/*
 * Builds the raw bytes of three LED network formats, E1.31, H801 and WLED realtime, without
 * sending anything. For E1.31 a packet is prepared once with its constant fields, then filled
 * again for each universe and sequence number. An H801 message is built once for its light ids and
 * recoloured in place. For WLED the datagram count is asked first, then each datagram is written
 * by index into a buffer the caller provides.
 */
#include <led-drivers/net/NetFrames.h>

#include <algorithm>
#include <cstring>

namespace netframes {

namespace {

// "ASC-E1.17" followed by three zero bytes.
constexpr uint8_t ACN_PACKET_IDENTIFIER[12] = { 'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0 };

// Upper four bits of each length field; the length takes the lower twelve. A length of 622 (0x26E)
// is sent as 0x726E.
constexpr uint16_t FLAGS = 0x7000;
constexpr uint32_t VECTOR_ROOT_E131_DATA = 0x00000004;
constexpr uint32_t VECTOR_E131_DATA_PACKET = 0x00000002;
constexpr uint8_t VECTOR_DMP_SET_PROPERTY = 0x02;
constexpr uint8_t DMP_ADDRESS_AND_DATA_TYPE = 0xA1;
constexpr uint8_t DEFAULT_PRIORITY = 100;

// Offsets of the fields written per packet.
constexpr size_t ROOT_LENGTH = 16;
constexpr size_t FRAMING_LENGTH = 38;
constexpr size_t SEQUENCE = 111;
constexpr size_t UNIVERSE = 113;
constexpr size_t DMP_LENGTH = 115;
constexpr size_t PROPERTY_VALUE_COUNT = 123;

// Writes the high byte first, as E1.31 expects, whatever the byte order of the host.
void put16(uint8_t* at, uint16_t value)
{
	at[0] = static_cast<uint8_t>(value >> 8);
	at[1] = static_cast<uint8_t>(value & 0xFF);
}

void put32(uint8_t* at, uint32_t value)
{
	at[0] = static_cast<uint8_t>(value >> 24);
	at[1] = static_cast<uint8_t>((value >> 16) & 0xFF);
	at[2] = static_cast<uint8_t>((value >> 8) & 0xFF);
	at[3] = static_cast<uint8_t>(value & 0xFF);
}

bool isUtf8Continuation(char byte)
{
	return (static_cast<uint8_t>(byte) & 0xC0) == 0x80;
}

} // namespace

// ---------------------------------------------------------------- E1.31

QByteArray e131SourceName(const QString& name)
{
	// With room for 63 bytes, a two-byte character at offsets 62 and 63 is dropped whole and 62
	// bytes remain. The cut test assumes the local encoding is UTF-8.
	QByteArray bytes = name.toLocal8Bit();
	constexpr qsizetype maxBytes = E131_SOURCE_NAME_SIZE - 1;
	if (bytes.size() > maxBytes)
	{
		// Cut before the character that would be split: a continuation byte
		// at the cut means the character began earlier.
		qsizetype cut = maxBytes;
		while (cut > 0 && isUtf8Continuation(bytes.at(cut)))
			--cut;
		bytes.truncate(cut);
	}
	return bytes;
}

// Must run before e131Fill, which writes just the lengths, sequence, universe, value count and
// channel data. It clears the whole packet, so running it again wipes the data too.
void e131Prepare(E131Packet& packet, const QUuid& cid, const QByteArray& sourceName)
{
	uint8_t* p = packet.data();
	std::memset(p, 0, E131_PACKET_SIZE);

	put16(p + 0, 0x0010); // preamble size
	put16(p + 2, 0x0000); // post-amble size
	std::memcpy(p + 4, ACN_PACKET_IDENTIFIER, sizeof(ACN_PACKET_IDENTIFIER));
	put32(p + 18, VECTOR_ROOT_E131_DATA);
	const QByteArray cidBytes = cid.toRfc4122();
	std::memcpy(p + 22, cidBytes.constData(), 16);

	put32(p + 40, VECTOR_E131_DATA_PACKET);
	// Stopping one byte short of the field keeps a zero from the memset as terminator, even for a
	// name that was not shortened beforehand.
	const size_t nameLength = std::min<size_t>(static_cast<size_t>(sourceName.size()), E131_SOURCE_NAME_SIZE - 1);
	std::memcpy(p + 44, sourceName.constData(), nameLength);
	p[108] = DEFAULT_PRIORITY;
	// 109..110 synchronisation address, 112 options: 0

	p[117] = VECTOR_DMP_SET_PROPERTY;
	p[118] = DMP_ADDRESS_AND_DATA_TYPE;
	put16(p + 119, 0x0000); // first property address
	put16(p + 121, 0x0001); // address increment
	p[125] = 0x00; // DMX start code
}

// Rounds up, so with 512 channels per packet 513 bytes need two packets, and zero bytes need none.
size_t e131PacketCount(size_t byteCount)
{
	return (byteCount + E131_DMX_CHANNELS - 1) / E131_DMX_CHANNELS;
}

size_t e131Fill(E131Packet& packet, uint8_t sequence, uint16_t universe, const uint8_t* data, int channels)
{
	const int a = std::clamp(channels, 0, E131_DMX_CHANNELS);
	uint8_t* p = packet.data();

	// Each length runs from its own field to the end of the packet. Channel data starts at 126,
	// which gives 126 - 16 = 110, 126 - 38 = 88 and 126 - 115 = 11 on top of the channels.
	put16(p + ROOT_LENGTH, static_cast<uint16_t>(FLAGS | (a + 110)));
	put16(p + FRAMING_LENGTH, static_cast<uint16_t>(FLAGS | (a + 88)));
	p[SEQUENCE] = sequence;
	put16(p + UNIVERSE, universe);
	put16(p + DMP_LENGTH, static_cast<uint16_t>(FLAGS | (a + 11)));
	// The start code at offset 125 counts as a value, hence one more than the channels.
	put16(p + PROPERTY_VALUE_COUNT, static_cast<uint16_t>(a + 1));
	if (a > 0)
		std::memcpy(p + E131_HEADER_SIZE, data, static_cast<size_t>(a));
	return static_cast<size_t>(E131_HEADER_SIZE + a);
}

// ---------------------------------------------------------------- H801

namespace {

constexpr int H801_PREFIX_SIZE = 2;
constexpr int H801_COLOR_BLOCK_SIZE = 5;
constexpr int H801_ID_SIZE = 3;
constexpr int H801_SUFFIX_SIZE = 1;

} // namespace

// Colour bytes stay zero until h801SetColor fills them. Only the low 24 bits of an id are sent,
// lowest byte first: 0x123456 becomes 56 34 12.
QByteArray h801Message(const std::vector<uint32_t>& lightIds)
{
	const qsizetype count = static_cast<qsizetype>(lightIds.size());
	QByteArray message(H801_PREFIX_SIZE + H801_COLOR_BLOCK_SIZE + H801_ID_SIZE * count + H801_SUFFIX_SIZE, '\0');
	message[0] = static_cast<char>(0xFB);
	message[1] = static_cast<char>(0xEB);
	for (qsizetype i = 0; i < count; ++i)
	{
		const uint32_t id = lightIds[static_cast<size_t>(i)];
		const qsizetype at = H801_PREFIX_SIZE + H801_COLOR_BLOCK_SIZE + H801_ID_SIZE * i;
		message[at] = static_cast<char>(id & 0xFF);
		message[at + 1] = static_cast<char>((id >> 8) & 0xFF);
		message[at + 2] = static_cast<char>((id >> 16) & 0xFF);
	}
	return message;
}

// Reads hexadecimal text. Unreadable text gives 0, which callers cannot tell from a real id of 0.
uint32_t h801LightId(const QString& text)
{
	bool ok = false;
	const uint value = text.toUInt(&ok, 16);
	return ok ? value : 0;
}

void h801SetColor(QByteArray& message, const ColorRgb& color)
{
	// A message too short to hold the three colour bytes is left unchanged.
	if (message.size() < H801_PREFIX_SIZE + 3)
		return;
	message[2] = static_cast<char>(color.red);
	message[3] = static_cast<char>(color.green);
	message[4] = static_cast<char>(color.blue);
}

// ---------------------------------------------------------------- WLED realtime

size_t wledHeaderSize(size_t ledCount)
{
	return ledCount <= WLED_DRGB_MAX_LEDS ? 2 : 4;
}

size_t wledDatagramCount(size_t ledCount)
{
	if (ledCount == 0)
		return 0;
	if (ledCount <= WLED_DRGB_MAX_LEDS)
		return 1;
	// The start index is 16 bits wide: LEDs past the last chunk it can
	// address are left out rather than sent to a wrapped index.
	constexpr size_t maxChunks = 0xFFFF / (WLED_DNRGB_MAX_BYTES / 3) + 1;
	// With 489 LEDs per chunk the limit is 65535 / 489 + 1 = 135 chunks, the last starting at LED
	// 65526. Below it the division rounds up: 1000 LEDs take three datagrams of 489, 489 and 22.
	return std::min(maxChunks, (3 * ledCount + WLED_DNRGB_MAX_BYTES - 1) / WLED_DNRGB_MAX_BYTES);
}

// Returns the number of bytes written; out must have room for the header and the colours of one
// datagram.
size_t wledDatagram(uint8_t* out, const std::vector<ColorRgb>& leds, size_t k)
{
	// Reading the vector as bytes relies on ColorRgb being exactly three bytes without padding.
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(leds.data());
	const size_t byteCount = 3 * leds.size();

	// The short form carries all LEDs at once and has no start index, so k is ignored here.
	if (leds.size() <= WLED_DRGB_MAX_LEDS)
	{
		out[0] = WLED_PROTOCOL_DRGB;
		out[1] = WLED_REALTIME_TIMEOUT;
		if (byteCount > 0)
			std::memcpy(out + 2, bytes, byteCount);
		return 2 + byteCount;
	}

	// Each chunk holds 489 whole LEDs, so it starts on an LED boundary.
	const size_t offset = k * WLED_DNRGB_MAX_BYTES;
	// An index past the last chunk writes nothing and returns 0.
	if (offset >= byteCount)
		return 0;
	const size_t count = std::min(byteCount - offset, WLED_DNRGB_MAX_BYTES);
	const size_t startIndex = offset / 3;
	out[0] = WLED_PROTOCOL_DNRGB;
	out[1] = WLED_REALTIME_TIMEOUT;
	out[2] = static_cast<uint8_t>((startIndex >> 8) & 0xFF);
	out[3] = static_cast<uint8_t>(startIndex & 0xFF);
	std::memcpy(out + 4, bytes + offset, count);
	return 4 + count;
}

} // namespace netframes
