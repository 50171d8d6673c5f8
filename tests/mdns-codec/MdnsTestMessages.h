#pragma once

// Hand-made DNS messages for the codec's tests, and a collector of the entries
// a walk passes on.

#include <bonjour/MdnsCodec.h>

#include <QByteArray>
#include <QList>

#include <vector>

namespace mdnstest {

// Record types as the wire carries them.
constexpr int A = 1;
constexpr int PTR = 12;
constexpr int TXT = 16;
constexpr int AAAA = 28;
constexpr int SRV = 33;
constexpr int ANY = 255;

// Appends big-endian fields and names (each label behind its length byte).
class Dns
{
public:
	Dns& u8(int value)
	{
		_bytes.append(static_cast<char>(value & 0xFF));
		return *this;
	}
	Dns& u16(int value) { return u8(value >> 8).u8(value); }
	Dns& u32(uint32_t value) { return u16(static_cast<int>(value >> 16)).u16(static_cast<int>(value & 0xFFFF)); }
	Dns& raw(const QByteArray& bytes)
	{
		_bytes.append(bytes);
		return *this;
	}
	// "a.b.c" as labels and the closing zero byte.
	Dns& name(const QByteArray& dotted)
	{
		labels(dotted);
		return u8(0);
	}
	// The labels only, for a name that ends in a pointer.
	Dns& labels(const QByteArray& dotted)
	{
		for (const QByteArray& label : dotted.split('.'))
			if (!label.isEmpty())
				u8(static_cast<int>(label.size())).raw(label);
		return *this;
	}
	Dns& pointer(int offset) { return u8(0xC0 | (offset >> 8)).u8(offset); }
	Dns& header(int id, int flags, int questions, int answers, int authority, int additional)
	{
		return u16(id).u16(flags).u16(questions).u16(answers).u16(authority).u16(additional);
	}
	// type, class, TTL and data of a record whose name was just written
	Dns& record(int type, int rclass, uint32_t ttl, const QByteArray& data)
	{
		return u16(type).u16(rclass).u32(ttl).u16(static_cast<int>(data.size())).raw(data);
	}
	int size() const { return static_cast<int>(_bytes.size()); }
	const QByteArray& bytes() const { return _bytes; }

private:
	QByteArray _bytes;
};

// A response as a peer announces its service: its SRV record as answer and,
// when an address is given, the target's A record as additional record.
inline QByteArray peerAnnouncement(const QByteArray& instance, const QByteArray& target, int port, uint32_t ttl,
	const QByteArray& address = QByteArray())
{
	Dns dns;
	dns.header(0, 0x8400, 0, 1, 0, address.isEmpty() ? 0 : 1);
	const QByteArray srvData = Dns().u16(0).u16(0).u16(port).name(target).bytes();
	dns.name(instance).record(SRV, 0x8001, ttl, srvData);
	if (!address.isEmpty())
		dns.name(target).record(A, 0x8001, ttl, address);
	return dns.bytes();
}

struct Entry
{
	MdnsEntryType entry = MdnsEntryType::Question;
	uint16_t queryId = 0;
	uint16_t rtype = 0;
	uint16_t rclass = 0;
	uint32_t ttl = 0;
	QByteArray name;
	QByteArray data;
	size_t recordOffset = 0;
};

// Collects every entry with its name read back and its data bytes.
inline int collect(int /*socket*/, const MdnsAddress& /*from*/, MdnsEntryType entry, uint16_t queryId, uint16_t rtype,
	uint16_t rclass, uint32_t ttl, const void* message, size_t size, size_t nameOffset, size_t /*nameLength*/,
	size_t recordOffset, size_t recordLength, void* context)
{
	auto* entries = static_cast<std::vector<Entry>*>(context);
	char buffer[256];
	size_t offset = nameOffset;
	const MdnsString name = mdnsReadName(message, size, &offset, buffer, sizeof(buffer));
	Entry item;
	item.entry = entry;
	item.queryId = queryId;
	item.rtype = rtype;
	item.rclass = rclass;
	item.ttl = ttl;
	item.name = QByteArray(name.str, static_cast<qsizetype>(name.length));
	if (entry != MdnsEntryType::Question)
		item.data = QByteArray(static_cast<const char*>(message) + recordOffset, static_cast<qsizetype>(recordLength));
	item.recordOffset = recordOffset;
	entries->push_back(item);
	return 0;
}

inline std::vector<Entry> walk(const QByteArray& message)
{
	std::vector<Entry> entries;
	mdnsWalk(message.constData(), static_cast<size_t>(message.size()), -1, MdnsAddress(), &collect, &entries);
	return entries;
}

// A name read from a message at an offset; `offset` moves as the codec moves it.
inline QByteArray readName(const QByteArray& message, size_t& offset, size_t capacity = 256)
{
	std::vector<char> buffer(capacity + 1);
	const MdnsString name =
		mdnsReadName(message.constData(), static_cast<size_t>(message.size()), &offset, buffer.data(), capacity);
	return QByteArray(name.str, static_cast<qsizetype>(name.length));
}

inline MdnsString text(const char* value)
{
	return MdnsString{ value, std::char_traits<char>::length(value) };
}

} // namespace mdnstest
