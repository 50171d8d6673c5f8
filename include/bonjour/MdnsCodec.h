#pragma once

// The DNS message layer of the mDNS engine (RFC 1035 messages with the
// conventions of RFC 6762): reads one datagram and walks its questions and
// records through a callback, reads and writes names with compression, and
// builds the three messages the engine sends: multicast responses, unicast
// answers and queries. Free functions without state and without allocation:
// messages are built in and read from the caller's buffers. Every read stays
// inside the received length. The sockets are reached through MdnsPlatform.
//
// The build... functions only fill a buffer (tests read it); the send...
// functions build and send.

#include <bonjour/MdnsPlatform.h>

#include <QString>

#include <cstddef>
#include <cstdint>

constexpr uint16_t MDNS_PORT = 5353;
constexpr uint16_t MDNS_CLASS_IN = 1;
// In a record: cache flush; in a question: a unicast answer is wanted.
constexpr uint16_t MDNS_CLASS_TOP_BIT = 0x8000;
constexpr uint16_t MDNS_CLASS_ANY = 255;
// A response with an authoritative answer.
constexpr uint16_t MDNS_FLAGS_RESPONSE = 0x8400;
// What mdnsWriteName returns when the name does not fit or cannot be written.
constexpr size_t MDNS_INVALID_POS = SIZE_MAX;
// The longest label a name can have.
constexpr size_t MDNS_MAX_LABEL_LENGTH = 63;

enum class MdnsRecordType : uint16_t
{
	A = 1,
	PTR = 12,
	TXT = 16,
	AAAA = 28,
	SRV = 33,
	ANY = 255
};

// The section an entry of a message comes from.
enum class MdnsEntryType : int
{
	Question = 0,
	Answer = 1,
	Authority = 2,
	Additional = 3
};

// A text and its length; it needs no terminator.
struct MdnsString
{
	const char* str = nullptr;
	size_t length = 0;
};

// One record to send. Which data counts depends on the type.
struct MdnsRecord
{
	// A trailing "." is allowed and ignored.
	MdnsString name;
	MdnsRecordType type = MdnsRecordType::A;
	// PTR
	MdnsString ptrName;
	// SRV
	uint16_t srvPriority = 0;
	uint16_t srvWeight = 0;
	uint16_t srvPort = 0;
	MdnsString srvTarget;
	// A (only its 4 address bytes are sent) and AAAA (its 16 bytes)
	MdnsAddress address;
	// TXT: one "key=value" string
	MdnsString txtKey;
	MdnsString txtValue;
	// 0: the class given to the sending call applies
	uint16_t rclass = 0;
	// 0: the TTL given to the sending call applies
	uint32_t ttl = 0;
};

// The compression state of one message being built: the offsets of the last
// 16 labels written; the 17th overwrites the oldest.
struct MdnsNameTable
{
	static constexpr size_t CAPACITY = 16;
	size_t offsets[CAPACITY] = {};
	size_t count = 0;
	size_t next = 0;
};

// Called for every question and record read. For a question the TTL is 0 and
// the name's offset and length are given both as name and as data. A
// non-zero return stops the walk.
using MdnsRecordCallback = int (*)(int socket, const MdnsAddress& from, MdnsEntryType entry, uint16_t queryId,
	uint16_t rtype, uint16_t rclass, uint32_t ttl, const void* message, size_t size, size_t nameOffset,
	size_t nameLength, size_t recordOffset, size_t recordLength, void* context);

// ---- names

// Writes `name` at `offset`, compressed through `table` when one is given:
// the position after the name, or MDNS_INVALID_POS when it does not fit, has
// an empty label inside or a label longer than 63 bytes.
size_t mdnsWriteName(void* message, size_t capacity, size_t offset, const char* name, size_t length,
	MdnsNameTable* table);

// The length of the longest start of the UTF-8 text that has at most
// `maxBytes` bytes and does not end inside a character: how much of a label
// of one's own (a host name of any length) fits a label.
size_t mdnsFitLabel(const char* text, size_t length, size_t maxBytes);

// Reads the name at *offset into `buffer` (labels each followed by ".", cut
// at `capacity`) and moves *offset past the name. The name reads as empty,
// and *offset stays, when a pointer leaves the message, a pointer chain has
// more than 16 jumps, a label runs past the end, a length byte has a reserved
// label type (0x40-0xBF) or the name has more than 65 labels.
MdnsString mdnsReadName(const void* message, size_t size, size_t* offset, char* buffer, size_t capacity);

// Moves *offset past the name by the same rules without copying; false when
// the name cannot be read.
bool mdnsSkipName(const void* message, size_t size, size_t* offset);

// ---- reading

// Walks one received datagram: its questions, then its answers, authority
// and additional records (a section only when every entry of the section
// before it was passed on). The number of entries passed to the callback.
size_t mdnsWalk(const void* message, size_t size, int socket, const MdnsAddress& from, MdnsRecordCallback callback,
	void* context);

// Receives one datagram from the socket into the buffer and walks it.
size_t mdnsReceive(MdnsPlatform& platform, int socket, void* buffer, size_t capacity, MdnsRecordCallback callback,
	void* context);

// ---- building and sending

// A multicast response (id 0, flags 0x8400) with one answer and the
// authority and additional records; the TXT records of each list merged into
// one. Its length, 0 when it does not fit (a capacity below 48 never does).
size_t mdnsBuildResponse(void* buffer, size_t capacity, const MdnsRecord& answer, const MdnsRecord* authority,
	size_t authorityCount, const MdnsRecord* additional, size_t additionalCount, uint16_t rclass, uint32_t ttl);

// An answer to one querier: its id, its question echoed with class 0x8001,
// the answer with class 1 and TTL 10. Its length, 0 when it does not fit.
size_t mdnsBuildUnicastAnswer(void* buffer, size_t capacity, uint16_t queryId, MdnsRecordType questionType,
	const char* name, size_t nameLength, const MdnsRecord& answer, const MdnsRecord* authority, size_t authorityCount,
	const MdnsRecord* additional, size_t additionalCount);

// A query with one question, the name written without compression. Its
// length, 0 when it does not fit (a capacity of 17 bytes or less never does).
size_t mdnsBuildQuery(void* buffer, size_t capacity, const char* name, size_t length, MdnsRecordType type,
	uint16_t rclass);

// The mDNS socket of each family (MdnsPlatform::openIpv4Socket / openIpv6Socket).
int mdnsOpenIpv4Socket(MdnsPlatform& platform, const MdnsAddress* bindAddress);
int mdnsOpenIpv6Socket(MdnsPlatform& platform, const MdnsAddress* bindAddress);

// Sends to ff02::fb port 5353 from an IPv6 socket, else to 224.0.0.251 port
// 5353. 0, or -1 when the socket's own address cannot be read or the send fails.
int mdnsSendMulticast(MdnsPlatform& platform, int socket, const void* data, size_t size);

// mdnsBuildResponse, sent by multicast. 0 or -1.
int mdnsSendResponse(MdnsPlatform& platform, int socket, void* buffer, size_t capacity, const MdnsRecord& answer,
	const MdnsRecord* authority, size_t authorityCount, const MdnsRecord* additional, size_t additionalCount,
	uint16_t rclass, uint32_t ttl);

// mdnsBuildUnicastAnswer, sent to `to` from the socket's own port. 0 or -1.
int mdnsSendUnicastAnswer(MdnsPlatform& platform, int socket, const MdnsAddress& to, void* buffer, size_t capacity,
	uint16_t queryId, MdnsRecordType questionType, const char* name, size_t nameLength, const MdnsRecord& answer,
	const MdnsRecord* authority, size_t authorityCount, const MdnsRecord* additional, size_t additionalCount);

// A query sent by multicast: class 1 from a socket on port 5353 (its answers
// come by multicast), else 0x8001 (a unicast answer is wanted). 0 or -1.
int mdnsSendQuery(MdnsPlatform& platform, int socket, void* buffer, size_t capacity, const char* name, size_t length,
	MdnsRecordType type);

// The numeric host of an IPv4 address ("192.168.1.2"), with ":port" when it
// carries a port; empty for any other address.
QString mdnsAddressToText(const MdnsAddress& address);
