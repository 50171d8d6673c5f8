/*
 * Reads and builds mDNS messages in the DNS wire format and moves them through an MdnsPlatform. On
 * the way in, mdnsReceive hands a datagram to mdnsWalk, which calls back for the questions and
 * records it can read, with offsets into the message that mdnsReadName turns into text. On the way
 * out, a builder fills the caller's buffer through a MessageWriter, whose failure sticks until the
 * end, and returns 0 if anything did not fit; the send functions turn that into -1. A name table
 * lives for one message and is shared by its sections, so later names can point back at earlier
 * ones.
 */
#include <bonjour/MdnsCodec.h>

#include <algorithm>
#include <cstring>

namespace {

// Six 16-bit fields: id, flags and the four entry counts.
constexpr size_t HEADER_SIZE = 12;
// A pointer chain longer than this is a loop.
constexpr int MAX_JUMPS = 16;
// More labels than this do not fit a DNS name.
constexpr int MAX_LABELS = 65;
constexpr size_t MAX_LABEL_LENGTH = MDNS_MAX_LABEL_LENGTH;
// The largest offset a compression pointer holds (14 bits).
constexpr size_t MAX_POINTER_OFFSET = 0x3FFF;
// The two minimum capacities are only an early refusal; the writer still checks the room for each
// write.
constexpr size_t MIN_RESPONSE_CAPACITY = 48;
constexpr size_t MIN_QUERY_CAPACITY = 18;
// Type (2), class (2), TTL (4) and data length (2), which follow the name of a record.
constexpr size_t RECORD_FIXED_SIZE = 10;
// Serves twice: as the class of a question that asks for a unicast answer, and as the mask of the
// bits responseClass keeps.
constexpr uint16_t UNICAST_CLASS = MDNS_CLASS_TOP_BIT | MDNS_CLASS_IN;
// In seconds, as DNS counts TTLs.
constexpr uint32_t UNICAST_TTL = 10;

// The DNS-SD service enumeration name, label by label.
constexpr const char* ENUMERATION_LABELS[] = { "_services", "_dns-sd", "_udp", "local" };
// Must equal the number of labels above, because readQuestionName uses it as the array bound.
constexpr size_t ENUMERATION_LABEL_COUNT = 4;

const uint8_t IPV4_GROUP[4] = { 224, 0, 0, 251 };
const uint8_t IPV6_GROUP[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb };

// Network byte order: 0x14 0xE9 gives 5353. The caller must have checked that the two bytes exist.
uint16_t readU16(const uint8_t* at)
{
	return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

uint32_t readU32(const uint8_t* at)
{
	// The casts come before the shifts, since a byte of 0x80 or more shifted by 24 would overflow
	// a signed int.
	return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16)
		   | (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

// Walks the name at `offset` of a message of `size` bytes, calling
// onLabel(bytes, length) for each label until it returns false. On success
// `offset` is moved past the name in the message (past its zero byte, or past
// the first pointer met). False when the name cannot be read; then `offset`
// stays. A label callback that stops the walk also makes it fail.
template<typename OnLabel>
bool walkName(const uint8_t* message, size_t size, size_t& offset, OnLabel onLabel)
{
	size_t current = offset;
	// SIZE_MAX means that no pointer has been followed yet.
	size_t end = SIZE_MAX;
	int jumps = 0;
	int labels = 0;
	for (;;)
	{
		if (current >= size)
			return false;
		const uint8_t length = message[current];
		if (length == 0)
			break;
		if (length < 0x40)
		{
			// `current` is below `size` here, so the subtraction cannot wrap. With size 20 and
			// current 15, four bytes remain and a label of length 5 is refused.
			if (++labels > MAX_LABELS || length > size - current - 1)
				return false;
			if (!onLabel(message + current + 1, static_cast<size_t>(length)))
				return false;
			current += 1 + static_cast<size_t>(length);
			continue;
		}
		// 0x40 to 0xBF: reserved label types, not readable
		if (length < 0xC0 || current + 1 >= size)
			return false;
		// The low six bits of the first byte and the whole second byte form the offset: 0xC0 0x0C
		// leads to 12, the first byte behind the header.
		const size_t target = (static_cast<size_t>(length & 0x3F) << 8) | message[current + 1];
		// Only the first pointer fixes where the name ends in the message; whatever is read after
		// it lies elsewhere.
		if (end == SIZE_MAX)
			end = current + 2;
		// Bounds the walk: a pointer that leads to itself fails at the seventeenth jump.
		if (++jumps > MAX_JUMPS || target >= size)
			return false;
		current = target;
	}
	// Without a pointer, `current` stands on the zero byte. "local" at 12 has its length byte at
	// 12, text at 13 to 17 and zero at 18, so the offset becomes 19.
	offset = end != SIZE_MAX ? end : current + 1;
	return true;
}

// The lengths are compared first, so the label needs no terminating zero.
bool equalNoCase(const uint8_t* bytes, size_t length, const char* text)
{
	if (std::strlen(text) != length)
		return false;
	for (size_t i = 0; i < length; ++i)
	{
		// Folds only ASCII letters, whatever the locale; the bytes of UTF-8 characters must match
		// exactly.
		const auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
		if (lower(bytes[i]) != lower(static_cast<unsigned char>(text[i])))
			return false;
	}
	return true;
}

// Walks a question's name; `isEnumeration` tells whether it is the DNS-SD
// service enumeration name (in any letter case).
bool readQuestionName(const uint8_t* message, size_t size, size_t& offset, bool& isEnumeration)
{
	size_t index = 0;
	bool same = true;
	// The callback goes on after a mismatch, because the walk has to reach the end of the name for
	// `offset` to move past it.
	const bool readable = walkName(message, size, offset, [&](const uint8_t* label, size_t length) {
		if (same && (index >= ENUMERATION_LABEL_COUNT || !equalNoCase(label, length, ENUMERATION_LABELS[index])))
			same = false;
		++index;
		return true;
	});
	// The count must match as well: "_services._dns-sd._udp" agrees label by label but stops at
	// three.
	isEnumeration = readable && same && index == ENUMERATION_LABEL_COUNT;
	return readable;
}

// Whether the name already in the message at `at` is exactly the dotted text
// (case-sensitive), its end included. Only the `written` bytes are read.
bool nameAtMatches(const uint8_t* message, size_t written, size_t at, const char* text, size_t length)
{
	// `position` is the start of the text not yet matched. For "a.local" the label "a" moves it to
	// 2 and "local" moves it to 7, the length, which makes a match.
	size_t position = 0;
	bool matching = true;
	size_t offset = at;
	const bool readable = walkName(message, written, offset, [&](const uint8_t* label, size_t labelLength) {
		const char* dot = static_cast<const char*>(std::memchr(text + position, '.', length - position));
		const size_t expected = (dot != nullptr ? static_cast<size_t>(dot - text) : length) - position;
		if (position >= length || expected != labelLength || std::memcmp(text + position, label, labelLength) != 0)
		{
			matching = false;
			return false;
		}
		position += labelLength + (dot != nullptr ? 1 : 0);
		return true;
	});
	// Text left over means that the name in the message is only a beginning of the wanted one,
	// such as "a" against "a.local".
	return readable && matching && position >= length;
}

// Appends to a message being built; the first write that does not fit marks
// the whole message as failed and every later one does nothing.
class MessageWriter
{
public:
	// The buffer is borrowed from the caller and must outlive the writer.
	MessageWriter(void* buffer, size_t capacity)
		: _out(static_cast<uint8_t*>(buffer))
		, _capacity(capacity)
	{
	}

	bool ok() const { return _ok; }
	size_t position() const { return _position; }
	void fail() { _ok = false; }

	void u16(uint16_t value)
	{
		if (!room(2))
			return;
		_out[_position++] = static_cast<uint8_t>(value >> 8);
		_out[_position++] = static_cast<uint8_t>(value);
	}

	void u32(uint32_t value)
	{
		u16(static_cast<uint16_t>(value >> 16));
		u16(static_cast<uint16_t>(value));
	}

	void bytes(const void* data, size_t length)
	{
		if (!room(length))
			return;
		// An empty text may come with a null pointer, which memcpy must not be given even for zero
		// bytes.
		if (length > 0)
			std::memcpy(_out + _position, data, length);
		_position += length;
	}

	// mdnsWriteName does its own bounds checks, so room() is not asked here; its result becomes
	// the new position.
	void name(const MdnsString& text, MdnsNameTable* table)
	{
		if (!_ok)
			return;
		const size_t end = mdnsWriteName(_out, _capacity, _position, text.str, text.length, table);
		if (end == MDNS_INVALID_POS)
			_ok = false;
		else
			_position = end;
	}

	// Writes the data length of a record whose data began at `dataStart`.
	void patchLength(size_t lengthAt, size_t dataStart)
	{
		// After a failure the two length bytes may not have been written at all, so nothing is
		// patched.
		if (!_ok)
			return;
		const size_t length = _position - dataStart;
		if (length > 0xFFFF)
		{
			_ok = false;
			return;
		}
		_out[lengthAt] = static_cast<uint8_t>(length >> 8);
		_out[lengthAt + 1] = static_cast<uint8_t>(length);
	}

private:
	bool room(size_t length)
	{
		// `_position` does not exceed `_capacity`, so the difference cannot wrap.
		if (!_ok || length > _capacity - _position)
			_ok = false;
		return _ok;
	}

	uint8_t* _out;
	size_t _capacity;
	size_t _position = 0;
	bool _ok = true;
};

// The counts go out before the records, so they have to agree with what the section writers add
// later; sectionCount follows the same rule for TXT.
void writeHeader(MessageWriter& writer, uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers,
	uint16_t authority, uint16_t additional)
{
	writer.u16(id);
	writer.u16(flags);
	writer.u16(questions);
	writer.u16(answers);
	writer.u16(authority);
	writer.u16(additional);
}

// One TXT string "key=value" behind its length byte.
void writeTxtString(MessageWriter& writer, const MdnsRecord& record)
{
	// The extra byte is the "=", which is written even when the value is empty.
	const size_t length = record.txtKey.length + record.txtValue.length + 1;
	if (length > 255)
	{
		// one string holds at most 255 bytes: a longer one fails the message
		writer.fail();
		return;
	}
	const uint8_t lengthByte = static_cast<uint8_t>(length);
	writer.bytes(&lengthByte, 1);
	writer.bytes(record.txtKey.str, record.txtKey.length);
	writer.bytes("=", 1);
	writer.bytes(record.txtValue.str, record.txtValue.length);
}

void writeRecordData(MessageWriter& writer, const MdnsRecord& record, MdnsNameTable* table)
{
	// Names inside the data use the same table as record names, so a PTR or SRV target may shrink
	// to a pointer.
	switch (record.type)
	{
	case MdnsRecordType::A:
		writer.bytes(record.address.bytes, 4);
		break;
	case MdnsRecordType::AAAA:
		writer.bytes(record.address.bytes, 16);
		break;
	case MdnsRecordType::PTR:
		writer.name(record.ptrName, table);
		break;
	case MdnsRecordType::SRV:
		writer.u16(record.srvPriority);
		writer.u16(record.srvWeight);
		writer.u16(record.srvPort);
		writer.name(record.srvTarget, table);
		break;
	case MdnsRecordType::TXT:
		writeTxtString(writer, record);
		break;
	default:
		// any other type goes out without data
		break;
	}
}

// Name, type, class, TTL and the data of one record.
void writeRecord(MessageWriter& writer, const MdnsRecord& record, uint16_t rclass, uint32_t ttl, MdnsNameTable* table)
{
	writer.name(record.name, table);
	writer.u16(static_cast<uint16_t>(record.type));
	writer.u16(rclass);
	writer.u32(ttl);
	const size_t lengthAt = writer.position();
	// A placeholder: the data length is known only after writing, because compression changes the
	// size of the names.
	writer.u16(0);
	const size_t dataStart = writer.position();
	writeRecordData(writer, record, table);
	writer.patchLength(lengthAt, dataStart);
}

// One TXT record that holds the strings of every TXT record of the list,
// named after the first.
void writeMergedTxt(MessageWriter& writer, const MdnsRecord* records, size_t count, uint16_t rclass, uint32_t ttl,
	MdnsNameTable* table)
{
	// Without a TXT record nothing is written, which matches a sectionCount that adds nothing for
	// TXT.
	const MdnsRecord* first = nullptr;
	for (size_t i = 0; i < count && first == nullptr; ++i)
		if (records[i].type == MdnsRecordType::TXT)
			first = &records[i];
	if (first == nullptr)
		return;

	writer.name(first->name, table);
	writer.u16(static_cast<uint16_t>(MdnsRecordType::TXT));
	writer.u16(rclass);
	writer.u32(ttl);
	const size_t lengthAt = writer.position();
	writer.u16(0);
	const size_t dataStart = writer.position();
	for (size_t i = 0; i < count; ++i)
		if (records[i].type == MdnsRecordType::TXT)
			writeTxtString(writer, records[i]);
	writer.patchLength(lengthAt, dataStart);
}

// The records of a section as counted in the header: the TXT records count once.
uint16_t sectionCount(const MdnsRecord* records, size_t count)
{
	// PTR, TXT, TXT and SRV count as 3, since the two TXT records leave as one.
	size_t result = 0;
	bool txt = false;
	for (size_t i = 0; i < count; ++i)
	{
		if (records[i].type == MdnsRecordType::TXT)
			txt = true;
		else
			++result;
	}
	return static_cast<uint16_t>(std::min<size_t>(result + (txt ? 1 : 0), 0xFFFF));
}

const MdnsRecord* firstTxt(const MdnsRecord* records, size_t count)
{
	for (size_t i = 0; i < count; ++i)
		if (records[i].type == MdnsRecordType::TXT)
			return &records[i];
	return nullptr;
}

// The class of a multicast record: its own or the call's, only the top and
// the lowest bit kept, and never the cache-flush bit on a shared PTR record.
uint16_t responseClass(const MdnsRecord& record, uint16_t rclass)
{
	// A class of 0 in the record means that it has none of its own.
	uint16_t result = record.rclass != 0 ? record.rclass : rclass;
	result &= UNICAST_CLASS;
	if (record.type == MdnsRecordType::PTR)
		result &= static_cast<uint16_t>(~MDNS_CLASS_TOP_BIT);
	return result;
}

uint32_t responseTtl(const MdnsRecord& record, uint32_t ttl)
{
	// A TTL of 0 from the call wins over the record's own, so a goodbye takes effect for all
	// records: own 120 with call 0 gives 0, while own 0 with call 60 gives 60.
	return (record.ttl != 0 && ttl != 0) ? record.ttl : ttl;
}

// The merged TXT record goes last, wherever its parts stood in the list, with class and TTL taken
// from the first of them.
void writeResponseSection(MessageWriter& writer, const MdnsRecord* records, size_t count, uint16_t rclass, uint32_t ttl,
	MdnsNameTable* table)
{
	for (size_t i = 0; i < count; ++i)
		if (records[i].type != MdnsRecordType::TXT)
			writeRecord(writer, records[i], responseClass(records[i], rclass), responseTtl(records[i], ttl), table);
	if (const MdnsRecord* txt = firstTxt(records, count))
		writeMergedTxt(writer, records, count, responseClass(*txt, rclass), responseTtl(*txt, ttl), table);
}

// A record's own class is not used here: the records go out as plain IN, without the top bit.
void writeUnicastSection(MessageWriter& writer, const MdnsRecord* records, size_t count, MdnsNameTable* table)
{
	for (size_t i = 0; i < count; ++i)
		if (records[i].type != MdnsRecordType::TXT)
			writeRecord(writer, records[i], MDNS_CLASS_IN, records[i].ttl != 0 ? records[i].ttl : UNICAST_TTL, table);
	writeMergedTxt(writer, records, count, MDNS_CLASS_IN, UNICAST_TTL, table);
}

} // namespace

// ---- names

size_t mdnsFitLabel(const char* text, size_t length, size_t maxBytes)
{
	// When the text is longer than the limit, text[maxBytes] still lies inside it and can be
	// tested below.
	if (length <= maxBytes)
		return length;
	// step back over continuation bytes (10xxxxxx) to the start of the character cut
	size_t fit = maxBytes;
	// For "abc" followed by a two-byte character and a limit of 4, text[4] is a continuation byte,
	// so the cut moves back to 3 and leaves "abc".
	while (fit > 0 && (static_cast<uint8_t>(text[fit]) & 0xC0) == 0x80)
		--fit;
	return fit;
}

// Writes label by label and, given a table, first looks at each label for an earlier name equal to
// the whole rest; a match ends the name with a pointer. Returns the position behind the name or
// MDNS_INVALID_POS, in which case bytes from `offset` on may already have changed. A null or empty
// name becomes a single zero byte.
size_t mdnsWriteName(void* message, size_t capacity, size_t offset, const char* name, size_t length,
	MdnsNameTable* table)
{
	auto* out = static_cast<uint8_t*>(message);
	if (name == nullptr)
		length = 0;
	if (length > 0 && name[length - 1] == '.')
		--length;

	size_t position = offset;
	size_t start = 0;
	while (start < length)
	{
		if (table != nullptr)
		{
			const char* rest = name + start;
			const size_t restLength = length - start;
			for (size_t i = 0; i < table->count; ++i)
			{
				const size_t at = table->offsets[i];
				// A name still being written cannot match itself: its zero byte is missing, so the
				// walk runs into `position` and fails.
				if (at > MAX_POINTER_OFFSET || !nameAtMatches(out, position, at, rest, restLength))
					continue;
				if (position > capacity || capacity - position < 2)
					return MDNS_INVALID_POS;
				// The two top bits mark a pointer and the rest is the offset: 300 (0x012C) becomes
				// 0xC1 0x2C.
				out[position] = static_cast<uint8_t>(0xC0 | (at >> 8));
				out[position + 1] = static_cast<uint8_t>(at & 0xFF);
				return position + 2;
			}
		}

		const char* dot = static_cast<const char*>(std::memchr(name + start, '.', length - start));
		const size_t labelEnd = dot != nullptr ? static_cast<size_t>(dot - name) : length;
		const size_t labelLength = labelEnd - start;
		// an empty label would end the name early; a longer one has no length byte
		if (labelLength == 0 || labelLength > MAX_LABEL_LENGTH)
			return MDNS_INVALID_POS;
		// the label and its length byte, with a byte to spare
		if (position > capacity || capacity - position < labelLength + 2)
			return MDNS_INVALID_POS;
		out[position] = static_cast<uint8_t>(labelLength);
		std::memcpy(out + position + 1, name + start, labelLength);
		if (table != nullptr)
		{
			// Each label start is remembered, so a later name can share any tail of this one. The
			// table is a ring: once full, the oldest offset is overwritten, which costs only
			// compression.
			table->offsets[table->next] = position;
			table->next = (table->next + 1) % MdnsNameTable::CAPACITY;
			table->count = std::min(table->count + 1, MdnsNameTable::CAPACITY);
		}
		position += labelLength + 1;
		// Without a further dot this goes one past `length`, which ends the loop.
		start = labelEnd + 1;
		// "a.." after the trailing dot went: an empty last label
		if (dot != nullptr && start == length)
			return MDNS_INVALID_POS;
	}

	// After a label the spare byte asked for above is still free, so this test matters for a name
	// without labels.
	if (position >= capacity)
		return MDNS_INVALID_POS;
	out[position++] = 0;
	return position;
}

// The text gets a dot after each label, the last included, and no terminating zero, so "a.local"
// reads as "a.local." with length 8. Text beyond `capacity` is cut, yet the offset still moves
// past the whole name. An unreadable name gives length 0 and leaves the offset alone.
MdnsString mdnsReadName(const void* message, size_t size, size_t* offset, char* buffer, size_t capacity)
{
	MdnsString result{ buffer, 0 };
	if (offset == nullptr)
		return result;
	size_t written = 0;
	size_t position = *offset;
	const bool readable = walkName(static_cast<const uint8_t*>(message), size, position,
		[&](const uint8_t* label, size_t length) {
			// Without a buffer the name is only skipped, and the length stays 0.
			if (buffer == nullptr)
				return true;
			const size_t copied = std::min(length, capacity - written);
			std::memcpy(buffer + written, label, copied);
			written += copied;
			if (written < capacity)
				buffer[written++] = '.';
			return true;
		});
	if (!readable)
		return result;
	*offset = position;
	result.length = written;
	return result;
}

bool mdnsSkipName(const void* message, size_t size, size_t* offset)
{
	if (offset == nullptr)
		return false;
	return walkName(static_cast<const uint8_t*>(message), size, *offset, [](const uint8_t*, size_t) { return true; });
}

// ---- reading

size_t mdnsWalk(const void* message, size_t size, int socket, const MdnsAddress& from, MdnsRecordCallback callback,
	void* context)
{
	// Returns how many entries were given to the callback. A nonzero return from the callback
	// stops the walk at once, with that entry counted.
	const auto* bytes = static_cast<const uint8_t*>(message);
	if (bytes == nullptr || size < HEADER_SIZE || callback == nullptr)
		return 0;

	const uint16_t queryId = readU16(bytes);
	const uint16_t flags = readU16(bytes + 2);
	const uint16_t questions = readU16(bytes + 4);
	const uint16_t sections[3] = { readU16(bytes + 6), readU16(bytes + 8), readU16(bytes + 10) };

	size_t offset = HEADER_SIZE;
	size_t passed = 0;
	for (uint16_t i = 0; i < questions; ++i)
	{
		const size_t nameOffset = offset;
		bool isEnumeration = false;
		if (!readQuestionName(bytes, size, offset, isEnumeration))
			break;
		// The bytes the name takes in the message, not the length of its text: a name that is only
		// a pointer takes 2.
		const size_t nameLength = offset - nameOffset;
		// A successful walk leaves `offset` at or below `size`, so the subtraction cannot wrap.
		if (size - offset < 4)
			break;
		const uint16_t rtype = readU16(bytes + offset);
		const uint16_t rclass = readU16(bytes + offset + 2);
		offset += 4;
		// The top bit of a question's class asks for a unicast answer. It is masked only for this
		// check; the callback gets the class with it.
		const uint16_t plainClass = rclass & static_cast<uint16_t>(~MDNS_CLASS_TOP_BIT);
		if (plainClass != MDNS_CLASS_IN && plainClass != MDNS_CLASS_ANY)
			break;
		// the enumeration question of a response is not a question to us
		if (isEnumeration && flags != 0)
			continue;
		++passed;
		// A question has no TTL and no data, so the callback gets 0 and the place of the name a
		// second time.
		if (callback(socket, from, MdnsEntryType::Question, queryId, rtype, rclass, 0, message, size, nameOffset,
				nameLength, nameOffset, nameLength, context)
			!= 0)
			return passed;
	}

	const MdnsEntryType entries[3] = { MdnsEntryType::Answer, MdnsEntryType::Authority, MdnsEntryType::Additional };
	for (int section = 0; section < 3; ++section)
	{
		uint16_t sectionPassed = 0;
		for (uint16_t i = 0; i < sections[section]; ++i)
		{
			const size_t nameOffset = offset;
			if (!mdnsSkipName(message, size, &offset))
				break;
			const size_t nameLength = offset - nameOffset;
			if (size - offset < RECORD_FIXED_SIZE)
				break;
			const uint16_t rtype = readU16(bytes + offset);
			const uint16_t rclass = readU16(bytes + offset + 2);
			const uint32_t ttl = readU32(bytes + offset + 4);
			const size_t length = readU16(bytes + offset + 8);
			offset += RECORD_FIXED_SIZE;
			// A record whose data would run past the message is not given to the callback.
			if (length <= size - offset)
			{
				++passed;
				++sectionPassed;
				if (callback(socket, from, entries[section], queryId, rtype, rclass, ttl, message, size, nameOffset,
						nameLength, offset, length, context)
					!= 0)
					return passed;
			}
			// If the data ran past the end, `offset` is now beyond `size`, so reading the next
			// name fails and ends the section.
			offset += length;
		}
		// After an incomplete section the start of the next one is unknown, so the walk ends.
		if (sectionPassed != sections[section])
			break;
	}
	return passed;
}

// A failed receive and an empty datagram both give 0. The callback sees the message in `buffer`
// itself, so what it wants to keep must be copied before the buffer is reused.
size_t mdnsReceive(MdnsPlatform& platform, int socket, void* buffer, size_t capacity, MdnsRecordCallback callback,
	void* context)
{
	MdnsAddress from;
	const long received = platform.receiveFrom(socket, buffer, capacity, from);
	if (received <= 0)
		return 0;
	return mdnsWalk(buffer, static_cast<size_t>(received), socket, from, callback, context);
}

// ---- building

size_t mdnsBuildResponse(void* buffer, size_t capacity, const MdnsRecord& answer, const MdnsRecord* authority,
	size_t authorityCount, const MdnsRecord* additional, size_t additionalCount, uint16_t rclass, uint32_t ttl)
{
	if (buffer == nullptr || capacity < MIN_RESPONSE_CAPACITY)
		return 0;
	MessageWriter writer(buffer, capacity);
	// One table for all sections, so authority and additional records can point at names written
	// in the answer.
	MdnsNameTable table;
	writeHeader(writer, 0, MDNS_FLAGS_RESPONSE, 0, 1, sectionCount(authority, authorityCount),
		sectionCount(additional, additionalCount));
	// The writing order answer, authority, additional must stay the order of the header counts,
	// because a reader tells the sections apart only by counting.
	writeRecord(writer, answer, responseClass(answer, rclass), responseTtl(answer, ttl), &table);
	writeResponseSection(writer, authority, authorityCount, rclass, ttl, &table);
	writeResponseSection(writer, additional, additionalCount, rclass, ttl, &table);
	return writer.ok() ? writer.position() : 0;
}

size_t mdnsBuildUnicastAnswer(void* buffer, size_t capacity, uint16_t queryId, MdnsRecordType questionType,
	const char* name, size_t nameLength, const MdnsRecord& answer, const MdnsRecord* authority, size_t authorityCount,
	const MdnsRecord* additional, size_t additionalCount)
{
	if (buffer == nullptr || capacity < MIN_RESPONSE_CAPACITY)
		return 0;
	MessageWriter writer(buffer, capacity);
	MdnsNameTable table;
	// Unlike the multicast response, this one carries the asker's id and repeats the question, by
	// which a plain DNS resolver matches an answer to its query.
	writeHeader(writer, queryId, MDNS_FLAGS_RESPONSE, 1, 1, sectionCount(authority, authorityCount),
		sectionCount(additional, additionalCount));
	writer.name(MdnsString{ name, nameLength }, &table);
	writer.u16(static_cast<uint16_t>(questionType));
	writer.u16(UNICAST_CLASS);
	writeRecord(writer, answer, MDNS_CLASS_IN, UNICAST_TTL, &table);
	writeUnicastSection(writer, authority, authorityCount, &table);
	writeUnicastSection(writer, additional, additionalCount, &table);
	return writer.ok() ? writer.position() : 0;
}

size_t mdnsBuildQuery(void* buffer, size_t capacity, const char* name, size_t length, MdnsRecordType type,
	uint16_t rclass)
{
	if (buffer == nullptr || capacity < MIN_QUERY_CAPACITY)
		return 0;
	MessageWriter writer(buffer, capacity);
	writeHeader(writer, 0, 0, 1, 0, 0, 0);
	// No table is needed, as a single name has no earlier one to point to.
	writer.name(MdnsString{ name, length }, nullptr);
	writer.u16(static_cast<uint16_t>(type));
	writer.u16(rclass);
	return writer.ok() ? writer.position() : 0;
}

// ---- sockets

int mdnsOpenIpv4Socket(MdnsPlatform& platform, const MdnsAddress* bindAddress)
{
	return platform.openIpv4Socket(bindAddress);
}

int mdnsOpenIpv6Socket(MdnsPlatform& platform, const MdnsAddress* bindAddress)
{
	return platform.openIpv6Socket(bindAddress);
}

// The socket's own address family picks the group, so an IPv6 socket sends to the IPv6 group.
// Returns 0 when sent, and -1 when the address cannot be read or the sending fails.
int mdnsSendMulticast(MdnsPlatform& platform, int socket, const void* data, size_t size)
{
	MdnsAddress own;
	if (!platform.socketAddress(socket, own))
		return -1;
	const MdnsAddress group =
		own.family == MdnsAddress::Ipv6 ? MdnsAddress::ipv6(IPV6_GROUP, MDNS_PORT)
										: MdnsAddress::ipv4(IPV4_GROUP[0], IPV4_GROUP[1], IPV4_GROUP[2], IPV4_GROUP[3], MDNS_PORT);
	return platform.sendTo(socket, data, size, group) ? 0 : -1;
}

// `buffer` is only working space for the message. A message that does not fit and a failed send
// both give -1.
int mdnsSendResponse(MdnsPlatform& platform, int socket, void* buffer, size_t capacity, const MdnsRecord& answer,
	const MdnsRecord* authority, size_t authorityCount, const MdnsRecord* additional, size_t additionalCount,
	uint16_t rclass, uint32_t ttl)
{
	const size_t length =
		mdnsBuildResponse(buffer, capacity, answer, authority, authorityCount, additional, additionalCount, rclass, ttl);
	if (length == 0)
		return -1;
	return mdnsSendMulticast(platform, socket, buffer, length);
}

int mdnsSendUnicastAnswer(MdnsPlatform& platform, int socket, const MdnsAddress& to, void* buffer, size_t capacity,
	uint16_t queryId, MdnsRecordType questionType, const char* name, size_t nameLength, const MdnsRecord& answer,
	const MdnsRecord* authority, size_t authorityCount, const MdnsRecord* additional, size_t additionalCount)
{
	const size_t length = mdnsBuildUnicastAnswer(buffer, capacity, queryId, questionType, name, nameLength, answer,
		authority, authorityCount, additional, additionalCount);
	if (length == 0)
		return -1;
	// Goes straight to the asker, not to the multicast group.
	return platform.sendTo(socket, buffer, length, to) ? 0 : -1;
}

int mdnsSendQuery(MdnsPlatform& platform, int socket, void* buffer, size_t capacity, const char* name, size_t length,
	MdnsRecordType type)
{
	MdnsAddress own;
	// from port 5353 the answers come by multicast; from any other a unicast answer is asked for
	const bool onMdnsPort = platform.socketAddress(socket, own) && own.port == MDNS_PORT;
	const uint16_t rclass = onMdnsPort ? MDNS_CLASS_IN : UNICAST_CLASS;
	const size_t size = mdnsBuildQuery(buffer, capacity, name, length, type, rclass);
	if (size == 0)
		return -1;
	return mdnsSendMulticast(platform, socket, buffer, size);
}

// Gives an empty string for any family but IPv4, and leaves the port out when it is 0.
QString mdnsAddressToText(const MdnsAddress& address)
{
	if (address.family != MdnsAddress::Ipv4)
		return QString();
	const QString host = QStringLiteral("%1.%2.%3.%4")
							 .arg(address.bytes[0])
							 .arg(address.bytes[1])
							 .arg(address.bytes[2])
							 .arg(address.bytes[3]);
	return address.port != 0 ? QStringLiteral("%1:%2").arg(host).arg(address.port) : host;
}
