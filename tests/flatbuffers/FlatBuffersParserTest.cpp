// The flatbuffers codec against buffers built slot by slot (field k at
// vtable offset 4 + 2k, so the wire layout is checked independently of the
// schema the codec was generated from), and its encoders read back by hand.

#include <flatbuffers/server/FlatBuffersParser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace FlatBuffersParser;
using flatbuffers::Offset;
using flatbuffers::voffset_t;

// A vtable starts with two 16-bit numbers, its own size and the size of the table, so field 0 is
// at 4, field 1 at 6 and field 2 at 8.
constexpr voffset_t slot(int k)
{
	return voffset_t(4 + 2 * k);
}

// A byte copy at a 4-byte boundary, as the receive buffers are.
class Aligned
{
public:
	// The 32-bit words provide the alignment. The size is rounded up and one word is added, so 11
	// bytes take 4 words and 0 bytes still take one, which keeps data() from being null.
	Aligned(const uint8_t* data, size_t size)
		: _words((size + 3) / 4 + 1)
		, _size(size)
	{
		// An empty vector may hand over a null pointer, which memcpy must not get even for zero
		// bytes.
		if (size > 0)
			std::memcpy(_words.data(), data, size);
	}
	explicit Aligned(const Builder& builder)
		: Aligned(builder.GetBufferPointer(), builder.GetSize())
	{
	}
	uint8_t* data() { return reinterpret_cast<uint8_t*>(_words.data()); }
	// The byte count as given, not the rounded storage, so the decoder is told the true end of a
	// cut message.
	size_t size() const { return _size; }

private:
	std::vector<uint32_t> _words;
	size_t _size;
};

// Reads a finished buffer by its layout: the root offset, each table's
// vtable (field k's offset at vtable + 4 + 2k, 0 when absent).
class TableView
{
public:
	// The first four bytes of a finished buffer hold the position of the root table, counted from
	// the start of the buffer.
	static TableView root(const uint8_t* buffer) { return TableView(buffer, read<uint32_t>(buffer, 0)); }

	bool has(int k) const { return fieldOffset(k) != 0; }
	// Call has() first where the field may be absent. Its offset is then 0, and this would read
	// the table's own first four bytes, the link to its vtable, as the value.
	int32_t intField(int k) const { return read<int32_t>(_buffer, _table + fieldOffset(k)); }
	uint8_t byteField(int k) const { return _buffer[_table + fieldOffset(k)]; }
	TableView table(int k) const
	{
		// References count from the place where they are stored, not from the start of the buffer:
		// a field at 20 that holds 12 leads to a table at 32.
		const uint32_t at = _table + fieldOffset(k);
		return TableView(_buffer, at + read<uint32_t>(_buffer, at));
	}
	std::string bytes(int k) const
	{
		const uint32_t at = _table + fieldOffset(k);
		const uint32_t vector = at + read<uint32_t>(_buffer, at);
		// Strings and byte vectors share this layout: a 32-bit length, then the data. The zero
		// that ends a string is not part of the length.
		const uint32_t length = read<uint32_t>(_buffer, vector);
		return std::string(reinterpret_cast<const char*>(_buffer + vector + 4), length);
	}
	// In bytes, not fields: 4 means that the table has no field at all.
	int vtableSize() const { return read<uint16_t>(_buffer, vtable()); }

private:
	TableView(const uint8_t* buffer, uint32_t table)
		: _buffer(buffer)
		, _table(table)
	{
	}
	template <typename T>
	static T read(const uint8_t* buffer, uint32_t at)
	{
		T value;
		// A copy instead of a pointer cast, so the read needs no alignment and breaks no aliasing
		// rule.
		std::memcpy(&value, buffer + at, sizeof(T));
		return value;
	}
	// The link is signed and is subtracted from the table's position. The vtable can lie before or
	// after its table, hence the 64-bit step for negative values.
	uint32_t vtable() const { return uint32_t(int64_t(_table) - read<int32_t>(_buffer, _table)); }
	uint16_t fieldOffset(int k) const
	{
		const uint32_t vt = vtable();
		const uint16_t size = read<uint16_t>(_buffer, vt);
		// Trailing absent fields are cut off the vtable, so a field past its end counts as absent.
		// With size 8, field 1 at 6 is looked up and field 2 at 8 gives 0.
		return (4 + 2 * k < size) ? read<uint16_t>(_buffer, vt + 4 + 2 * k) : 0;
	}

	// Not owned: the buffer must outlive the view and every view made from it by table().
	const uint8_t* _buffer;
	uint32_t _table;
};

// Request { command_type (slot 0), command (slot 1) } around an inner table.
Offset<void> request(Builder& b, int type, Offset<void> command)
{
	// Tables cannot be nested while they are being built, so the command arrives here as a
	// finished offset. A null one leaves slot 1 out.
	const auto start = b.StartTable();
	if (!command.IsNull())
		b.AddOffset(slot(1), command);
	// A value equal to the default is not stored, so type 0 yields a request without its type
	// field.
	b.AddElement<uint8_t>(slot(0), uint8_t(type), 0);
	return Offset<void>(b.EndTable(start));
}

using TableFill = std::function<void(Builder&)>;

// The callback runs inside an open table and may only add fields. Strings, vectors and inner
// tables must be created before the call.
Offset<void> table(Builder& b, const TableFill& fill)
{
	const auto start = b.StartTable();
	fill(b);
	return Offset<void>(b.EndTable(start));
}

struct Decoded
{
	int result = 0;
	int priority = 0;
	std::string origin;
	int duration = 0;
	// The planes point into the copy made by decode(), which is gone once that returns. Compare
	// the pointers with null and use the sizes, but do not read through them.
	FlatbuffersTransientImage image{};
	uint8_t rgb[3] = { 0, 0, 0 };
	std::optional<std::string> error;
	bool hasRegistered = false;
	// Stays -1 when the reply has no such field; hasRegistered tells that apart from a -1 that was
	// sent.
	int registered = -1;
	// The size of the reply's vtable in bytes, so 4 stands for an empty reply.
	int replyFields = 0;
};

Decoded decode(const uint8_t* data, size_t size, int priority = 140)
{
	Aligned copy(data, size);
	Builder builder(BUILDER_INITIAL_SIZE);
	Decoded d;
	// Goes in as the priority of the connection and may come out changed, by a clear or a
	// registration.
	d.priority = priority;
	// A mark no test expects back, so a decoder that forgot to set the duration would be noticed
	// where -1 is expected.
	d.duration = 12345;
	uint8_t* reply = nullptr;
	size_t replySize = 0;
	d.result = decodeClientMessage(builder, copy.data(), copy.size(), d.priority, d.origin, d.duration, d.image, d.rgb,
		reply, replySize);
	// Refused messages are answered too, so a reply must exist whatever the result is.
	EXPECT_NE(reply, nullptr);
	if (reply != nullptr)
	{
		const TableView view = TableView::root(reply);
		if (view.has(0))
			d.error = view.bytes(0);
		d.hasRegistered = view.has(2);
		d.registered = d.hasRegistered ? view.intField(2) : -1;
		d.replyFields = view.vtableSize();
		EXPECT_FALSE(view.has(1)) << "the reserved field is never written";
	}
	return d;
}

// Finishes the builder with this root and decodes the bytes, so the builder cannot take further
// tables afterwards.
Decoded decode(Builder& b, Offset<void> root, int priority = 140)
{
	b.Finish(root);
	return decode(b.GetBufferPointer(), b.GetSize(), priority);
}


const char* const kUnparseable = "Unable to parse message";

// Tables of the protocol, by field id.
Offset<void> colorCommand(Builder& b, std::optional<int> rgb, std::optional<int> duration)
{
	return table(b, [&](Builder& t) {
		if (rgb)
			t.AddElement<int32_t>(slot(0), *rgb, 0x7fffffff);
		if (duration)
			t.AddElement<int32_t>(slot(1), *duration, 0x7fffffff);
	});
}

Offset<void> rawImage(Builder& b, const std::vector<uint8_t>* data, std::optional<int> width, std::optional<int> height)
{
	// Created before the table is opened, since a vector cannot be written inside one. Null data
	// leaves the field out, which is not the same as an empty vector.
	const auto vector = data != nullptr ? Offset<void>(b.CreateVector(*data).o) : Offset<void>();
	return table(b, [&](Builder& t) {
		if (!vector.IsNull())
			t.AddOffset(slot(0), vector);
		if (width)
			t.AddElement<int32_t>(slot(1), *width, 0x7fffffff);
		if (height)
			t.AddElement<int32_t>(slot(2), *height, 0x7fffffff);
	});
}

// ImageCommand { data_type (slot 0), data (slot 1), duration (slot 2) }
Offset<void> imageCommand(Builder& b, int type, Offset<void> data, std::optional<int> duration = std::nullopt)
{
	return table(b, [&](Builder& t) {
		// Left out for null, which gives the image command without data that has to fail
		// verification.
		if (!data.IsNull())
			t.AddOffset(slot(1), data);
		if (duration)
			t.AddElement<int32_t>(slot(2), *duration, 0x7fffffff);
		t.AddElement<uint8_t>(slot(0), uint8_t(type), 0);
	});
}

} // namespace

TEST(FlatBuffersParser, RefusesBuffersThatDoNotVerify)
{
	struct Case
	{
		const char* name;
		std::function<std::vector<uint8_t>()> make;
	};
	// Returns a copy of the bytes, because the builder that owns the buffer ends with this lambda.
	const auto finished = [](const std::function<Offset<void>(Builder&)>& root) {
		Builder b;
		b.Finish(root(b));
		return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
	};
	// The first four rows have no usable root: offset 12 in 11 bytes, 0, 64 in 16 bytes, and
	// 0xfffffff0, which is -16 when read as signed. The next three are well formed but lack a
	// field the verifier requires.
	const Case cases[] = {
		{ "11 bytes", [] { return std::vector<uint8_t>{ 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }; } },
		{ "root offset 0", [] { return std::vector<uint8_t>(16, 0); } },
		{ "root offset past the end", [] { return std::vector<uint8_t>{ 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }; } },
		{ "negative root offset", [] { return std::vector<uint8_t>{ 0xf0, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0 }; } },
		{ "request without command", [&] { return finished([](Builder& b) { return request(b, 1, Offset<void>()); }); } },
		{ "image without data",
			[&] { return finished([](Builder& b) { return request(b, 2, imageCommand(b, 1, Offset<void>(), 100)); }); } },
		{ "registration without origin", [&] {
			 return finished([](Builder& b) {
				 return request(b, 4, table(b, [](Builder& t) { t.AddElement<int32_t>(slot(1), 150, 0); }));
			 });
		 } },
		{ "colour table cut short", [&] {
			 auto bytes = finished([](Builder& b) { return request(b, 1, colorCommand(b, 0x102030, 100)); });
			 // A builder fills its buffer from the end towards the start, so the colour table,
			 // written first, lies last and is the part that loses 6 bytes.
			 bytes.resize(bytes.size() - 6);
			 return bytes;
		 } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::vector<uint8_t> bytes = c.make();
		const Decoded d = decode(bytes.data(), bytes.size());
		EXPECT_EQ(d.result, DECODE_ERROR);
		// An unset error compares unequal to text, so this also checks that the reply carries one.
		EXPECT_EQ(d.error, kUnparseable);
		EXPECT_FALSE(d.hasRegistered);
		EXPECT_EQ(d.priority, 140);
	}
}

TEST(FlatBuffersParser, RefusesABufferAtAMisalignedAddress)
{
	Builder b;
	b.Finish(request(b, 1, colorCommand(b, 0x102030, 100)));
	// Two spare words leave room for the shift by one byte, whatever remainder the division drops.
	std::vector<uint32_t> storage(b.GetSize() / 4 + 2);
	// One byte past a word boundary is certain to be misaligned. The message itself is valid, so
	// only its address can be the reason for the refusal.
	uint8_t* odd = reinterpret_cast<uint8_t*>(storage.data()) + 1;
	std::memcpy(odd, b.GetBufferPointer(), b.GetSize());

	// Calls the decoder directly, because decode() would first copy the message to an aligned
	// buffer.
	Builder replyBuilder;
	int priority = 140;
	std::string origin;
	int duration = 0;
	FlatbuffersTransientImage image{};
	uint8_t rgb[3] = {};
	uint8_t* reply = nullptr;
	size_t replySize = 0;
	EXPECT_EQ(decodeClientMessage(replyBuilder, odd, b.GetSize(), priority, origin, duration, image, rgb, reply, replySize),
		DECODE_ERROR);
	EXPECT_EQ(TableView::root(reply).bytes(0), kUnparseable);
}

TEST(FlatBuffersParser, CommandsThatVerifyButCannotBeServed)
{
	struct Case
	{
		const char* name;
		std::function<Offset<void>(Builder&)> root;
		const char* error;
	};
	// The verifier lets unknown union types through, so the decoder has to refuse them itself. The
	// texts differ from the one for unparseable messages, which shows that these got past
	// verification.
	const Case cases[] = {
		{ "command type 7 with a table", [](Builder& b) { return request(b, 7, colorCommand(b, 1, 1)); },
			"Received invalid packet" },
		{ "command type 0", [](Builder& b) { return request(b, 0, colorCommand(b, 1, 1)); }, "Received invalid packet" },
		{ "image type 3", [](Builder& b) { return request(b, 2, imageCommand(b, 3, colorCommand(b, 1, 1))); },
			"Do not have frame data" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Builder b;
		const Decoded d = decode(b, c.root(b));
		EXPECT_EQ(d.result, DECODE_ERROR);
		EXPECT_EQ(d.error, c.error);
		EXPECT_FALSE(d.hasRegistered);
	}
}

TEST(FlatBuffersParser, ColoursTakeTheirDefaults)
{
	struct Case
	{
		std::optional<int> rgb;
		std::optional<int> duration;
		uint8_t r, g, bl;
		int expectedDuration;
	};
	// No colour means white and no duration means -1, while an explicit 0 stays 0. 0x102030 splits
	// into 16, 32 and 48, and the top byte of 0x7f000001 is ignored, which leaves 0, 0, 1.
	const Case cases[] = {
		{ std::nullopt, std::nullopt, 255, 255, 255, -1 },
		{ 0x102030, 3000, 16, 32, 48, 3000 },
		{ 0x7f000001, 0, 0, 0, 1, 0 },
	};
	for (const Case& c : cases)
	{
		Builder b;
		const Decoded d = decode(b, request(b, 1, colorCommand(b, c.rgb, c.duration)));
		EXPECT_EQ(d.result, COLOR_COMMAND);
		// Compared as int, so that a failure prints numbers instead of characters.
		EXPECT_EQ((std::vector<int>{ d.rgb[0], d.rgb[1], d.rgb[2] }), (std::vector<int>{ c.r, c.g, c.bl }));
		EXPECT_EQ(d.duration, c.expectedDuration);
		EXPECT_FALSE(d.error);
		EXPECT_FALSE(d.hasRegistered) << "a colour is answered with an empty reply";
	}
}

TEST(FlatBuffersParser, PicturesPointIntoTheBufferWithTheirDefaults)
{
	// RGB without sizes: -1 x -1; without data: size 0 (refused later, not here)
	const std::vector<uint8_t> pixels{ 1, 2, 3, 4, 5, 6 };
	{
		Builder b;
		const Decoded d = decode(b, request(b, 2, imageCommand(b, 1, rawImage(b, &pixels, std::nullopt, std::nullopt))), 160);
		ASSERT_EQ(d.result, IMAGE_COMMAND);
		EXPECT_EQ(d.image.format, RGB_IMAGE);
		EXPECT_EQ(d.image.width, -1);
		EXPECT_EQ(d.image.height, -1);
		EXPECT_EQ(d.image.size, 6);
		EXPECT_EQ(d.image.firstPlane.size, 6);
		EXPECT_EQ(d.image.secondPlane.data, nullptr);
		EXPECT_EQ(d.duration, -1);
		EXPECT_EQ(d.registered, 160) << "the reply acknowledges the connection's priority";
	}
	{
		Builder b;
		// Here the image table exists and only its pixels are missing. That passes verification,
		// unlike an image command with no table at all.
		const Decoded d = decode(b, request(b, 2, imageCommand(b, 1, rawImage(b, nullptr, 2, 1), 500)));
		ASSERT_EQ(d.result, IMAGE_COMMAND);
		EXPECT_EQ(d.image.firstPlane.data, nullptr);
		EXPECT_EQ(d.image.size, 0);
		EXPECT_EQ(d.image.width, 2);
		EXPECT_EQ(d.duration, 500);
	}
	{
		// NV12 without sizes and strides: 0; both planes with their lengths
		Builder b;
		const auto y = b.CreateVector(std::vector<uint8_t>(8, 16));
		const auto uv = b.CreateVector(std::vector<uint8_t>(4, 128));
		const auto nv12 = table(b, [&](Builder& t) {
			t.AddOffset(slot(0), y);
			t.AddOffset(slot(1), uv);
			// Only the stride of the first plane is given; width, height and the second stride are
			// left out and must read as 0, not as the -1 of RGB sizes.
			t.AddElement<int32_t>(slot(4), 4, 0);
		});
		const Decoded d = decode(b, request(b, 2, imageCommand(b, 2, nv12)));
		ASSERT_EQ(d.result, IMAGE_COMMAND);
		EXPECT_EQ(d.image.format, NV12_IMAGE);
		EXPECT_EQ(d.image.width, 0);
		EXPECT_EQ(d.image.height, 0);
		EXPECT_EQ(d.image.firstPlane.size, 8);
		EXPECT_EQ(d.image.firstPlane.stride, 4);
		EXPECT_EQ(d.image.secondPlane.size, 4);
		EXPECT_EQ(d.image.secondPlane.stride, 0);
		// The sum of both planes, 8 + 4.
		EXPECT_EQ(d.image.size, 12);
		ASSERT_NE(d.image.secondPlane.data, nullptr);
	}
}

TEST(FlatBuffersParser, ClearAndRegistrationCarryTheirPriority)
{
	{
		Builder b;
		// The 150 of the connection goes in, so the 0 checked below must have been set by the
		// decoder.
		const Decoded d = decode(b, request(b, 3, table(b, [](Builder&) {})), 150);
		EXPECT_EQ(d.result, CLEAR_COMMAND);
		EXPECT_EQ(d.priority, 0) << "a clear without priority clears 0";
		EXPECT_EQ(d.replyFields, 4) << "an empty reply";
	}
	{
		Builder b;
		// The string has to be finished before table() opens the registration.
		const auto name = b.CreateString("Kodi");
		const Decoded d = decode(b, request(b, 4, table(b, [&](Builder& t) {
			t.AddOffset(slot(0), name);
			t.AddElement<int32_t>(slot(1), 300, 0);
		})));
		EXPECT_EQ(d.result, REGISTER_COMMAND);
		EXPECT_EQ(d.priority, 300);
		EXPECT_EQ(d.origin, "Kodi");
		EXPECT_EQ(d.registered, 300) << "the requested priority is acknowledged even out of range";
	}
}

TEST(FlatBuffersParser, EncodersWriteOnlyWhatDiffersFromTheDefaults)
{
	Builder b(BUILDER_INITIAL_SIZE);
	uint8_t* data = nullptr;
	size_t size = 0;

	// The same builder goes through every encoder in turn, so each message is read or copied
	// before the next call.
	encodeColorCommand(b, 1, 2, 3, -1, data, size);
	{
		Aligned copy(data, size);
		const TableView root = TableView::root(copy.data());
		EXPECT_EQ(root.byteField(0), 1);
		const TableView color = root.table(1);
		// Red takes the highest of the three bytes, then green, then blue.
		EXPECT_EQ(color.intField(0), 0x010203);
		EXPECT_FALSE(color.has(1)) << "duration -1 is not written";
	}
	encodeColorCommand(b, 255, 0, 0, 700, data, size);
	// The temporary copy lives until the end of the whole expression, long enough for the views
	// chained onto it.
	EXPECT_EQ(TableView::root(Aligned(data, size).data()).table(1).intField(1), 700);

	encodeRegisterCommand(b, 0, "app", data, size);
	{
		Aligned copy(data, size);
		const TableView root = TableView::root(copy.data());
		EXPECT_EQ(root.byteField(0), 4);
		EXPECT_EQ(root.table(1).bytes(0), "app");
		EXPECT_FALSE(root.table(1).has(1)) << "priority 0 is not written";
	}
	encodeRegisterCommand(b, 150, "app", data, size);
	EXPECT_EQ(TableView::root(Aligned(data, size).data()).table(1).intField(1), 150);

	const std::vector<uint8_t> pixels{ 9, 8, 7, 6, 5, 4 };
	encodeImageCommand(b, pixels.data(), pixels.size(), 2, 1, data, size);
	{
		Aligned copy(data, size);
		const TableView root = TableView::root(copy.data());
		EXPECT_EQ(root.byteField(0), 2);
		const TableView command = root.table(1);
		EXPECT_EQ(command.byteField(0), 1);
		EXPECT_FALSE(command.has(2)) << "duration -1 is not written";
		const TableView raw = command.table(1);
		// None of the six bytes is zero, so the string built from the literal has all of them.
		EXPECT_EQ(raw.bytes(0), std::string("\x09\x08\x07\x06\x05\x04"));
		EXPECT_EQ(raw.intField(1), 2);
		EXPECT_EQ(raw.intField(2), 1);
	}

	encodeEmptyReply(b, data, size);
	EXPECT_EQ(TableView::root(Aligned(data, size).data()).vtableSize(), 4);

	// what the client encodes, the server decodes
	encodeImageCommand(b, pixels.data(), pixels.size(), 2, 1, data, size);
	const Decoded d = decode(data, size);
	EXPECT_EQ(d.result, IMAGE_COMMAND);
	EXPECT_EQ(d.image.size, 6);
	EXPECT_EQ(d.image.width, 2);
	EXPECT_EQ(d.image.height, 1);
}

TEST(FlatBuffersParser, DecodeReplyOnTheClient)
{
	struct Case
	{
		const char* name;
		std::function<Offset<void>(Builder&)> reply;
		bool result;
		bool registered;
	};
	const Case cases[] = {
		{ "registered at our priority", [](Builder& b) {
			 return table(b, [](Builder& t) { t.AddElement<int32_t>(slot(2), 150, -1); }); }, true, true },
		{ "registered at another priority", [](Builder& b) {
			 return table(b, [](Builder& t) { t.AddElement<int32_t>(slot(2), 151, -1); }); }, true, false },
		{ "registered -1", [](Builder& b) {
			 // The default passed here is 0, not -1 as above, because a value equal to the default
			 // would not be written at all.
			 return table(b, [](Builder& t) { t.AddElement<int32_t>(slot(2), -1, 0); }); }, true, false },
		{ "empty reply", [](Builder& b) { return table(b, [](Builder&) {}); }, true, false },
		{ "error", [](Builder& b) {
			 const auto text = b.CreateString("Unable to parse message");
			 return table(b, [&](Builder& t) { t.AddOffset(slot(0), text); }); }, false, true },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Builder b;
		b.Finish(c.reply(b));
		Aligned copy(b);
		// Both flags start as true, so a reply that clears one is seen, and so is an error that
		// must leave the registration alone.
		bool awaiting = true;
		bool registered = true;
		EXPECT_EQ(decodeReply(copy.data(), copy.size(), awaiting, registered, 150), c.result);
		EXPECT_FALSE(awaiting) << "any verified reply answers the last message";
		EXPECT_EQ(registered, c.registered) << "an error keeps the registration";
	}

	// Root offset 200 in a buffer of 12 bytes. Such a reply fails verification and must change
	// neither flag, so the client goes on waiting.
	const uint8_t garbage[12] = { 200, 0, 0, 0 };
	Aligned copy(garbage, sizeof(garbage));
	bool awaiting = true;
	bool registered = true;
	EXPECT_FALSE(decodeReply(copy.data(), copy.size(), awaiting, registered, 150));
	EXPECT_TRUE(awaiting);
	EXPECT_TRUE(registered);
}

// Cut and damaged messages, and plain noise: every one is decoded or
// refused, and the sanitizers see no read outside the buffer.
TEST(FlatBuffersParser, CutAndRandomBuffersAreDecodedOrRefused)
{
	Builder b;
	const std::vector<uint8_t> pixels(48, 7);
	uint8_t* data = nullptr;
	size_t size = 0;
	encodeImageCommand(b, pixels.data(), pixels.size(), 4, 4, data, size);
	const std::vector<uint8_t> valid(data, data + size);

	// Starts with the empty message and stops one byte short of the full one. The pixels lie at
	// the end, so even a single missing byte must be refused.
	for (size_t cut = 0; cut < valid.size(); ++cut)
	{
		const Decoded d = decode(valid.data(), cut);
		EXPECT_EQ(d.result, DECODE_ERROR) << "cut at " << cut;
	}

	// The fixed seed gives the same messages in each run, so a failing round can be repeated.
	std::mt19937 random(26);
	for (int round = 0; round < 3000; ++round)
	{
		std::vector<uint8_t> bytes;
		// Even rounds damage a valid message in up to four places, which gets deeper into the
		// decoder than the pure noise of the odd rounds.
		if (round % 2 == 0)
		{
			bytes = valid;
			// A new byte may equal the old one, so some of these messages remain valid and no
			// particular result can be demanded.
			for (int flips = 1 + int(random() % 4); flips > 0; --flips)
				bytes[random() % bytes.size()] = uint8_t(random());
		}
		else
		{
			// The length runs from 0 to 199, so empty input is covered too.
			bytes.resize(random() % 200);
			for (uint8_t& byte : bytes)
				byte = uint8_t(random());
		}
		const Decoded d = decode(bytes.data(), bytes.size());
		// Relies on these two being the lowest and the highest of the result codes.
		ASSERT_GE(d.result, COLOR_COMMAND);
		ASSERT_LE(d.result, DECODE_ERROR);
		if (d.result == IMAGE_COMMAND && d.image.firstPlane.data != nullptr)
		{
			// The size is signed, so a damaged length that was taken over unchecked could show up
			// as negative.
			ASSERT_GE(d.image.firstPlane.size, 0);
		}
	}
}
