/*
 * Turns bytes into WebSocket frame headers and back, keeping no state between calls. For input, a
 * header is parsed, then judged by protocolError before its payload is buffered, and the payload
 * is unmasked while it is copied. For output, headers are built without a mask, and the handshake
 * key and close payload are formed here too.
 */
#include <webserver/WebSocketFrames.h>

#include <QCryptographicHash>

#include <cstring>

namespace WebSocketFrames {

namespace {

const QByteArray GUID = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

// Sixteen bytes at a time where the compiler offers vectors; the mask is
// rotated so that it lines up with the payload's first byte.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

} // namespace

// False means that more bytes are needed, not that the frame is bad. The header may be partly
// filled by then, so the caller keeps its position and parses again from the first byte.
bool readFrameHeader(const char* data, qsizetype size, FrameHeader& header)
{
	if (size < 2)
		return false;

	const auto* bytes = reinterpret_cast<const uint8_t*>(data);
	header.fin = (bytes[0] & 0x80) != 0;
	header.rsv = (bytes[0] >> 4) & 0x07;
	header.opcode = bytes[0] & 0x0F;
	header.masked = (bytes[1] & 0x80) != 0;
	const uint8_t shortLength = bytes[1] & 0x7F;

	int offset = 2;
	if (shortLength == 126)
	{
		if (size < offset + 2)
			return false;
		header.payloadLength = (uint64_t(bytes[2]) << 8) | bytes[3];
		offset += 2;
	}
	else if (shortLength == 127)
	{
		if (size < offset + 8)
			return false;
		uint64_t length = 0;
		// Most significant byte first. The result is not bounded here: the caller must check it
		// against its limit before narrowing it to a signed size.
		for (int i = 0; i < 8; ++i)
			length = (length << 8) | bytes[2 + i];
		header.payloadLength = length;
		offset += 8;
	}
	else
	{
		header.payloadLength = shortLength;
	}

	if (header.masked)
	{
		if (size < offset + 4)
			return false;
		for (int i = 0; i < 4; ++i)
			header.mask[static_cast<size_t>(i)] = bytes[offset + i];
		offset += 4;
	}
	else
	{
		header.mask = {};
	}
	// Where the payload starts: a masked frame with a 16-bit length gives 2 + 2 + 4 = 8.
	header.size = offset;
	return true;
}

QByteArray makeFrameHeader(uint8_t opcode, uint64_t payloadLength, bool fin)
{
	QByteArray header;
	header.reserve(10);
	header.append(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
	if (payloadLength <= 125)
	{
		header.append(static_cast<char>(payloadLength));
	}
	else if (payloadLength <= 0xFFFF)
	{
		// A length of 300 becomes 126, 0x01, 0x2C.
		header.append(static_cast<char>(126));
		header.append(static_cast<char>((payloadLength >> 8) & 0xFF));
		header.append(static_cast<char>(payloadLength & 0xFF));
	}
	else
	{
		header.append(static_cast<char>(127));
		for (int shift = 56; shift >= 0; shift -= 8)
			header.append(static_cast<char>((payloadLength >> shift) & 0xFF));
	}
	return header;
}

void unmaskCopy(char* target, const char* source, qsizetype size, const std::array<uint8_t, 4>& mask, uint64_t offset)
{
	uint8_t rotated[4];
	// With an offset of 5, the first byte is paired with mask[1].
	for (size_t i = 0; i < 4; ++i)
		rotated[i] = mask[(i + offset) % 4];

	Bytes16 mask16;
	for (int i = 0; i < 16; ++i)
		mask16[i] = rotated[i % 4];

	qsizetype i = 0;
	for (; i + 16 <= size; i += 16)
	{
		Bytes16 chunk;
		// Copied through memcpy, as neither pointer has to be aligned.
		std::memcpy(&chunk, source + i, sizeof(chunk));
		chunk ^= mask16;
		std::memcpy(target + i, &chunk, sizeof(chunk));
	}
	// The tail starts at a multiple of 16, so i % 4 stays in step with the mask.
	for (; i < size; ++i)
		target[i] = static_cast<char>(static_cast<uint8_t>(source[i]) ^ rotated[i % 4]);
}

QByteArray acceptKey(const QByteArray& key)
{
	// The raw 20-byte digest is encoded, not its hex text.
	return QCryptographicHash::hash(key + GUID, QCryptographicHash::Sha1).toBase64();
}

QByteArray closePayload(uint16_t code, const QByteArray& reason)
{
	QByteArray payload;
	payload.reserve(2 + reason.size());
	// Code 1000 is sent as 0x03, 0xE8.
	payload.append(static_cast<char>((code >> 8) & 0xFF));
	payload.append(static_cast<char>(code & 0xFF));
	payload.append(reason);
	return payload;
}

bool isReserved(uint8_t opcode)
{
	return (opcode >= 3 && opcode <= 7) || opcode >= 11;
}

QByteArray protocolError(const FrameHeader& header)
{
	// The handshake reply accepts no extension, so these bits have no agreed meaning.
	if (header.rsv != 0)
		return QByteArrayLiteral("protocol error: reserved bits set");
	if (isReserved(header.opcode))
		return QByteArrayLiteral("protocol error: reserved opcode ") + QByteArray::number(header.opcode);
	if (isControl(header.opcode) && !header.fin)
		return QByteArrayLiteral("protocol error: fragmented control frame");
	if (isControl(header.opcode) && header.payloadLength > MAX_CONTROL_PAYLOAD)
		return QByteArrayLiteral("protocol error: control frame longer than 125 bytes");
	return QByteArray();
}

} // namespace WebSocketFrames
