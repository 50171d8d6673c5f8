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
	PolicyViolation = 1008,
	MessageTooBig = 1009
};

struct FrameHeader
{
	bool fin = false;
	uint8_t opcode = 0;
	bool masked = false;
	uint64_t payloadLength = 0;
	std::array<uint8_t, 4> mask{};
	// bytes of the header itself
	int size = 0;
};

// Reads the header at the start of data. False when not all of its bytes are
// there yet. The reserved bits are ignored.
bool readFrameHeader(const char* data, qsizetype size, FrameHeader& header);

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

} // namespace WebSocketFrames
