#pragma once

// The flatbuffers image protocol as pure functions: the client messages
// (colour, picture, clear, registration) and the server's replies, encoded
// with the caller's builder and decoded after the library's verifier has
// accepted the buffer. No I/O and no logging here.
//
// On the wire each message is a 4-byte big-endian length and a finished
// flatbuffer without identifier or size prefix: a Request from the client,
// a Reply from the server.

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace FlatBuffersParser {

// What decodeClientMessage found.
enum DecodeResult : int
{
	COLOR_COMMAND = 1,
	IMAGE_COMMAND = 2,
	CLEAR_COMMAND = 3,
	REGISTER_COMMAND = 4,
	DECODE_ERROR = 5
};

// The picture formats of FlatbuffersTransientImage::format.
enum ImageFormat : int
{
	RGB_IMAGE = 1,
	NV12_IMAGE = 2
};

// A decoded picture that points into the buffer it came from: valid only
// while that buffer is unchanged. Absent data leaves a plane's pointer null
// and its size 0. The caller hands in a zero-initialised record.
struct FlatbuffersTransientImage
{
	struct Plane
	{
		const uint8_t* data;
		int size;
		int stride;
	};

	int format;
	Plane firstPlane;
	Plane secondPlane;
	int width;
	int height;
	// Bytes of both planes together.
	int size;
};

using Builder = flatbuffers::FlatBufferBuilder;

// The initial size of each end's builder; its memory is kept between messages.
constexpr size_t BUILDER_INITIAL_SIZE = 1024;

// Decodes one client message and builds its reply in `builder` (cleared
// first). On entry `priority` is the connection's priority. The result tells
// which outputs are set: COLOR_COMMAND rgb and duration, IMAGE_COMMAND image
// and duration, CLEAR_COMMAND priority (the one to clear), REGISTER_COMMAND
// priority and origin; DECODE_ERROR none. `reply` and `replySize` always
// describe the reply, valid until the builder is cleared.
// The buffer must start at a 4-byte boundary (the receive buffers do); a
// misaligned one is refused as unparseable.
int decodeClientMessage(Builder& builder, const uint8_t* data, size_t size, int& priority, std::string& origin,
	int& duration, FlatbuffersTransientImage& image, uint8_t rgb[3], uint8_t*& reply, size_t& replySize);

// The client's requests; each clears the builder, finishes the message and
// points `buffer` at it. A duration of -1 and a priority of 0 are not written.
void encodeColorCommand(Builder& builder, uint8_t red, uint8_t green, uint8_t blue, int duration, uint8_t*& buffer,
	size_t& size);
void encodeImageCommand(Builder& builder, const uint8_t* rgbData, size_t dataSize, int width, int height,
	uint8_t*& buffer, size_t& size);
void encodeRegisterCommand(Builder& builder, int priority, const char* origin, uint8_t*& buffer, size_t& size);

// A Reply without any field.
void encodeEmptyReply(Builder& builder, uint8_t*& buffer, size_t& size);

// A Reply that carries only the error text (a request the server refused).
void encodeErrorReply(Builder& builder, const char* error, uint8_t*& buffer, size_t& size);

// The client's side of a reply. A reply that verifies answers the last
// message (awaitingReply becomes false); one with an error returns false,
// keeps `registered` and, when `serverError` is given, puts the server's
// text there; otherwise `registered` tells whether the server acknowledged
// `priority`. False, with nothing changed, for a buffer that does not verify.
bool decodeReply(const uint8_t* data, size_t size, bool& awaitingReply, bool& registered, int priority,
	std::string* serverError = nullptr);

} // namespace FlatBuffersParser
