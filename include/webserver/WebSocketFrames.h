#pragma once

// The WebSocket wire format (RFC 6455) as pure functions without I/O:
// frame headers both ways, unmasking, the accept value of the opening
// handshake and the payload of a close frame.

#include <QByteArray>

#include <array>
#include <cstdint>

namespace WebSocketFrames {

enum Opcode : uint8_t
{
	Continuation = 0,
	Text = 1,
	Binary = 2,
	Close = 8,
	Ping = 9,
	Pong = 10
};

// Close status codes the server sends.
enum CloseCode : uint16_t
{
	Normal = 1000,
	// the server ends the connection to make room for another client
	GoingAway = 1001,
	ProtocolError = 1002,
	PolicyViolation = 1008,
	MessageTooBig = 1009,
	// the server cannot take the message now (all it may hold is taken)
	TryAgainLater = 1013
};

// Longest payload of a control frame (close, ping, pong).
constexpr uint64_t MAX_CONTROL_PAYLOAD = 125;

struct FrameHeader
{
	bool fin = false;
	// the three reserved bits (RSV1 to RSV3), as bits 2 to 0
	uint8_t rsv = 0;
	uint8_t opcode = 0;
	bool masked = false;
	uint64_t payloadLength = 0;
	std::array<uint8_t, 4> mask{};
	// bytes of the header itself
	int size = 0;
};

// Reads the header at the start of data. False when not all of its bytes are
// there yet.
bool readFrameHeader(const char* data, qsizetype size, FrameHeader& header);

// Why a client frame with this header breaks the protocol, as the reason of
// the close (1002) that answers it: reserved bits set (no extension is
// agreed on), a reserved opcode, or a control frame that is fragmented or
// longer than MAX_CONTROL_PAYLOAD. Empty for a frame the protocol allows.
QByteArray protocolError(const FrameHeader& header);

// A server frame header (never masked): fin and opcode, then the length in
// 1, 3 or 9 bytes.
QByteArray makeFrameHeader(uint8_t opcode, uint64_t payloadLength, bool fin);

// Copies size bytes from source to target XORed with the mask; `offset` is
// the position of source's first byte within the frame's payload.
void unmaskCopy(char* target, const char* source, qsizetype size, const std::array<uint8_t, 4>& mask,
	uint64_t offset = 0);

// Base64 of the SHA-1 of the key followed by the protocol's fixed GUID.
QByteArray acceptKey(const QByteArray& key);

// The status code big-endian followed by the reason.
QByteArray closePayload(uint16_t code, const QByteArray& reason);

// True for the opcodes the protocol does not define (3 to 7, 11 to 15).
bool isReserved(uint8_t opcode);

// True for close, ping and pong (and the reserved 11 to 15).
inline bool isControl(uint8_t opcode)
{
	return (opcode & 0x08) != 0;
}

} // namespace WebSocketFrames
