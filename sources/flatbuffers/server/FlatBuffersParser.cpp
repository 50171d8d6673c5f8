/*
 * Turns client commands and server replies into flatbuffers bytes and back. Decoding verifies the
 * whole buffer before a field is read; decodeClientMessage then fills the caller's outputs and
 * leaves the reply to send in the builder, while decodeReply reads such a reply on the client
 * side. Encoders clear the builder first and hand out pointers into its memory, so a result lasts
 * only until the builder is next cleared, reused or destroyed. No length header is written;
 * framing is left to the caller.
 */
#include <flatbuffers/server/FlatBuffersParser.h>

#include <image_stream_generated.h>

#include <cstdint>

namespace FlatBuffersParser {

namespace fb = orvexium::flatbuf;

namespace {

// The verifier's own defaults are the protocol's limits: 64 nested tables,
// 1000000 tables, aligned fields, a buffer of at least 12 bytes and below
// 2 GiB. A buffer at an odd address would be read with misaligned loads.
bool verifiable(const uint8_t* data, size_t size)
{
	return data != nullptr && size < FLATBUFFERS_MAX_BUFFER_SIZE
		&& (reinterpret_cast<uintptr_t>(data) % alignof(flatbuffers::uoffset_t)) == 0;
}

// Generated accessors follow offsets without bounds checks, so the verifier has to pass over the
// buffer before the root is handed out. The null argument means that no file identifier is
// demanded.
template <typename Root>
const Root* verifiedRoot(const uint8_t* data, size_t size)
{
	if (!verifiable(data, size))
		return nullptr;
	flatbuffers::Verifier verifier(data, size);
	if (!verifier.VerifyBuffer<Root>(nullptr))
		return nullptr;
	return flatbuffers::GetRoot<Root>(data);
}

void finished(Builder& builder, uint8_t*& buffer, size_t& size)
{
	buffer = builder.GetBufferPointer();
	size = builder.GetSize();
}

void registeredReply(Builder& builder, int registered, uint8_t*& reply, size_t& replySize)
{
	builder.Clear();
	fb::ReplyBuilder table(builder);
	table.add_registered(registered);
	builder.Finish(table.Finish());
	finished(builder, reply, replySize);
}

void finishRequest(Builder& builder, fb::Command type, flatbuffers::Offset<void> command, uint8_t*& buffer,
	size_t& size)
{
	builder.Finish(fb::CreateRequest(builder, type, command));
	finished(builder, buffer, size);
}

// An absent vector becomes size 0 with a null pointer. The cast holds because the verified buffer
// is below 2 GiB.
int vectorSize(const flatbuffers::Vector<uint8_t>* vector)
{
	return vector != nullptr ? static_cast<int>(vector->size()) : 0;
}

const uint8_t* vectorData(const flatbuffers::Vector<uint8_t>* vector)
{
	return vector != nullptr ? vector->data() : nullptr;
}

} // namespace

// The image planes point into data without a copy, so data must outlive image. priority is read as
// well as written: a picture is acknowledged with the value the caller passed in.
int decodeClientMessage(Builder& builder, const uint8_t* data, size_t size, int& priority, std::string& origin,
	int& duration, FlatbuffersTransientImage& image, uint8_t rgb[3], uint8_t*& reply, size_t& replySize)
{
	const fb::Request* request = verifiedRoot<fb::Request>(data, size);
	if (request == nullptr)
	{
		encodeErrorReply(builder, "Unable to parse message", reply, replySize);
		return DECODE_ERROR;
	}

	switch (request->command_type())
	{
		case fb::Command::ColorCommand:
		{
			const fb::ColorCommand* color = request->command_as_ColorCommand();
			const int32_t value = color->rgb();
			// Red sits in bits 16 to 23, green in 8 to 15, blue in 0 to 7: 16744448 is 0xFF8000
			// and gives 255, 128, 0. The masks drop the top byte.
			rgb[0] = static_cast<uint8_t>((value >> 16) & 0xFF);
			rgb[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
			rgb[2] = static_cast<uint8_t>(value & 0xFF);
			duration = color->duration();
			encodeEmptyReply(builder, reply, replySize);
			return COLOR_COMMAND;
		}

		case fb::Command::ImageCommand:
		{
			const fb::ImageCommand* command = request->command_as_ImageCommand();
			duration = command->duration();
			if (const fb::RawImage* raw = command->data_as_RawImage(); raw != nullptr)
			{
				// A raw picture sets neither a stride nor the second plane; those keep the
				// caller's values.
				image.format = RGB_IMAGE;
				image.firstPlane.data = vectorData(raw->data());
				image.firstPlane.size = vectorSize(raw->data());
				image.width = raw->width();
				image.height = raw->height();
				image.size = image.firstPlane.size;
			}
			else if (const fb::NV12Image* nv12 = command->data_as_NV12Image(); nv12 != nullptr)
			{
				image.format = NV12_IMAGE;
				image.firstPlane.data = vectorData(nv12->data_y());
				image.firstPlane.size = vectorSize(nv12->data_y());
				image.firstPlane.stride = nv12->stride_y();
				image.secondPlane.data = vectorData(nv12->data_uv());
				image.secondPlane.size = vectorSize(nv12->data_uv());
				image.secondPlane.stride = nv12->stride_uv();
				image.width = nv12->width();
				image.height = nv12->height();
				// both vectors lie in one buffer below 2 GiB, so the sum fits
				image.size = image.firstPlane.size + image.secondPlane.size;
			}
			else
			{
				encodeErrorReply(builder, "Do not have frame data", reply, replySize);
				return DECODE_ERROR;
			}
			registeredReply(builder, priority, reply, replySize);
			return IMAGE_COMMAND;
		}

		case fb::Command::ClearCommand:
			priority = request->command_as_ClearCommand()->priority();
			encodeEmptyReply(builder, reply, replySize);
			return CLEAR_COMMAND;

		case fb::Command::RegisterCommand:
		{
			const fb::RegisterCommand* command = request->command_as_RegisterCommand();
			priority = command->priority();
			origin = command->origin()->str();
			registeredReply(builder, priority, reply, replySize);
			return REGISTER_COMMAND;
		}

		default:
			encodeErrorReply(builder, "Received invalid packet", reply, replySize);
			return DECODE_ERROR;
	}
}

void encodeColorCommand(Builder& builder, uint8_t red, uint8_t green, uint8_t blue, int duration, uint8_t*& buffer,
	size_t& size)
{
	builder.Clear();
	const int32_t rgb = (int32_t(red) << 16) | (int32_t(green) << 8) | int32_t(blue);
	const auto color = fb::CreateColorCommand(builder, rgb, duration);
	finishRequest(builder, fb::Command::ColorCommand, color.Union(), buffer, size);
}

void encodeImageCommand(Builder& builder, const uint8_t* rgbData, size_t dataSize, int width, int height,
	uint8_t*& buffer, size_t& size)
{
	builder.Clear();
	// Copies the pixels into the builder, so rgbData is no longer needed afterwards. Flatbuffers
	// wants children finished before the table that refers to them, hence vector, picture,
	// command, request.
	const auto data = builder.CreateVector(rgbData, dataSize);
	const auto raw = fb::CreateRawImage(builder, data, width, height);
	const auto image = fb::CreateImageCommand(builder, fb::ImageType::RawImage, raw.Union());
	finishRequest(builder, fb::Command::ImageCommand, image.Union(), buffer, size);
}

void encodeRegisterCommand(Builder& builder, int priority, const char* origin, uint8_t*& buffer, size_t& size)
{
	builder.Clear();
	const auto name = builder.CreateString(origin != nullptr ? origin : "");
	const auto registration = fb::CreateRegisterCommand(builder, name, priority);
	finishRequest(builder, fb::Command::RegisterCommand, registration.Union(), buffer, size);
}

void encodeEmptyReply(Builder& builder, uint8_t*& buffer, size_t& size)
{
	builder.Clear();
	fb::ReplyBuilder table(builder);
	builder.Finish(table.Finish());
	finished(builder, buffer, size);
}

void encodeErrorReply(Builder& builder, const char* error, uint8_t*& buffer, size_t& size)
{
	builder.Clear();
	// The string must be complete before ReplyBuilder opens its table, as the two cannot nest. A
	// null error still yields a present, empty text, so decodeReply reports failure.
	const auto text = builder.CreateString(error != nullptr ? error : "");
	fb::ReplyBuilder table(builder);
	table.add_error(text);
	builder.Finish(table.Finish());
	finished(builder, buffer, size);
}

bool decodeReply(const uint8_t* data, size_t size, bool& awaitingReply, bool& registered, int priority,
	std::string* serverError)
{
	const fb::Reply* reply = verifiedRoot<fb::Reply>(data, size);
	if (reply == nullptr)
		return false;

	// Cleared before the error check, so a false result with awaitingReply untouched means
	// unreadable bytes, and one with it cleared means a refusal.
	awaitingReply = false;
	if (reply->error() != nullptr)
	{
		if (serverError != nullptr)
			serverError->assign(reply->error()->c_str(), reply->error()->size());
		return false;
	}

	const int acknowledged = reply->registered();
	// Rewritten by each reply without an error: with priority 100, an answer of 100 sets it and 50
	// resets it. -1 never counts, even for priority -1.
	registered = acknowledged != -1 && acknowledged == priority;
	return true;
}

} // namespace FlatBuffersParser
