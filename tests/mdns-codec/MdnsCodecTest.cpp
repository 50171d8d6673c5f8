// The mDNS message layer on buffers: names written with and without
// compression and read back, hostile names that must read as empty, the walk
// through questions and record sections, and the three messages the engine
// builds, checked field by field. Sending goes to a fake platform.

#include "MdnsTestMessages.h"

#include <bonjour/MdnsCodec.h>

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <cstring>
#include <memory>
#include <vector>

using namespace mdnstest;

namespace {

// Takes what the codec sends; the socket's own address is set by the test.
class FakePlatform : public MdnsPlatform
{
public:
	// One datagram as it was handed to sendTo; the defaults mark a record that was never filled.
	struct Sent
	{
		int socket = -1;
		QByteArray data;
		MdnsAddress to;
	};

	// The address socketAddress reports. Tests change its family and port, because the codec picks
	// the multicast group and the question's class by them.
	MdnsAddress own = MdnsAddress::any(MdnsAddress::Ipv4, MDNS_PORT);
	// Set to false, it makes socketAddress report failure, although the address is still filled
	// in.
	bool ownReadable = true;
	std::vector<Sent> sent;

	int openIpv4Socket(const MdnsAddress*) override { return -1; }
	int openIpv6Socket(const MdnsAddress*) override { return -1; }
	void closeSocket(int) override {}
	bool socketAddress(int, MdnsAddress& address) override
	{
		address = own;
		return ownReadable;
	}
	bool sendTo(int socket, const void* data, size_t size, const MdnsAddress& to) override
	{
		// The bytes are copied here, so a kept datagram stays as it was sent when the test builds
		// the next message in the same buffer.
		sent.push_back({ socket, QByteArray(static_cast<const char*>(data), static_cast<qsizetype>(size)), to });
		return true;
	}
	long receiveFrom(int, void*, size_t, MdnsAddress&) override { return 0; }
	int waitReadable(const int*, bool*, size_t, int) override { return -1; }
	bool interfaceAddresses(std::vector<InterfaceAddress>&) override { return false; }
	QByteArray hostName() override { return QByteArrayLiteral("fake"); }
};

// Returns the offset behind the written name, or MDNS_INVALID_POS. The whole vector counts as
// capacity, so a test sets the room by the vector's size.
size_t writeName(std::vector<uint8_t>& buffer, size_t offset, const char* name, MdnsNameTable* table)
{
	return mdnsWriteName(buffer.data(), buffer.size(), offset, name, std::strlen(name), table);
}

// The range is half open: the byte at `to` is not included. `to` must be a checked position of a
// successful write, not below `from`.
QByteArray bytesOf(const std::vector<uint8_t>& buffer, size_t from, size_t to)
{
	return QByteArray(reinterpret_cast<const char*>(buffer.data() + from), static_cast<qsizetype>(to - from));
}

// The records the engine announces its web interface with.
struct Announcement
{
	// The records form a chain: the PTR names the instance, SRV and TXT belong to that instance,
	// and the SRV target owns the two addresses. Names are taken over from one record to the next,
	// so they match to the byte and can be compressed. The texts are string literals, which
	// outlive any copy of a record.
	MdnsRecord ptr;
	MdnsRecord srv;
	MdnsRecord a;
	MdnsRecord aaaa;
	MdnsRecord txt;

	Announcement()
	{
		ptr.name = text("_orvexium-http._tcp.local.");
		ptr.type = MdnsRecordType::PTR;
		ptr.ptrName = text("Host:8090._orvexium-http._tcp.local.");
		srv.name = ptr.ptrName;
		srv.type = MdnsRecordType::SRV;
		srv.srvPort = 8090;
		srv.srvTarget = text("Host.local.");
		a.name = srv.srvTarget;
		a.type = MdnsRecordType::A;
		a.address = MdnsAddress::ipv4(192, 168, 1, 20);
		const uint8_t v6[16] = { 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20 };
		aaaa.name = srv.srvTarget;
		aaaa.type = MdnsRecordType::AAAA;
		aaaa.address = MdnsAddress::ipv6(v6);
		txt.name = ptr.ptrName;
		txt.type = MdnsRecordType::TXT;
		txt.txtKey = text("version");
		txt.txtValue = text("21.0.0.0");
	}

	// Puts the PTR record in the answer section and the other four in the additional section, in
	// the order of the array. That order is what the tests later expect from the walk.
	QByteArray build(uint16_t rclass, uint32_t ttl) const
	{
		const MdnsRecord extras[] = { srv, a, aaaa, txt };
		std::vector<uint8_t> buffer(2048);
		const size_t size = mdnsBuildResponse(buffer.data(), buffer.size(), ptr, nullptr, 0, extras, 4, rclass, ttl);
		return bytesOf(buffer, 0, size);
	}
};

// The header is six big-endian 16-bit fields: 0 is the id, 1 the flags, 2 to 5 the counts of
// questions, answers, authority and additional records. The message must hold at least 12 bytes.
// Without the casts to uint8_t a byte from 0x80 up could be sign-extended where char is signed and
// spoil the high byte.
uint16_t headerField(const QByteArray& message, int index)
{
	return static_cast<uint16_t>((static_cast<uint8_t>(message[index * 2]) << 8) | static_cast<uint8_t>(message[index * 2 + 1]));
}

} // namespace

// ---- names

TEST(MdnsNames, CompressionPointsAtTheLabelWhereTheSameNameEnds)
{
	// Filled with 0xEE rather than zero, so that a closing zero byte the codec forgot to write
	// cannot pass unnoticed.
	std::vector<uint8_t> buffer(512, 0xEE);
	MdnsNameTable table;
	// Starts at 12, where the first name of a real message stands behind the header. Pointers
	// count from the start of the message, not from the first name.
	const size_t first = writeName(buffer, 12, "_orvexium-http._tcp.local.", &table);
	// Each label costs its length byte plus its text, and the name one closing zero: 12 + 15 + 5 +
	// 6 + 1 = 39. The trailing dot adds no label.
	ASSERT_EQ(first, 12u + 1 + 14 + 1 + 4 + 1 + 5 + 1);

	// Written without the trailing dot, yet it is the same name as the tail of the first. The
	// label "_tcp" begins at 12 + 15 = 27, which is 0x1b; with the two top bits set for a pointer
	// that gives c0 1b.
	const size_t second = writeName(buffer, first, "_tcp.local", &table);
	ASSERT_EQ(second, first + 2) << "one pointer, nothing else";
	// the "_tcp" label of the first name sits behind "_orvexium-http"
	EXPECT_EQ(bytesOf(buffer, first, second), QByteArray::fromHex("c01b"));

	const QByteArray message = bytesOf(buffer, 0, second);
	// Reading starts at the pointer. The offset must end 2 bytes further, behind the pointer, and
	// not behind the labels it leads to.
	size_t offset = first;
	EXPECT_EQ(readName(message, offset), "_tcp.local.");
	EXPECT_EQ(offset, second);

	// "_tcp" alone ends where the first name goes on: no pointer to it
	const size_t third = writeName(buffer, second, "_tcp", &table);
	// A pointer stands for the rest of a name up to its zero byte, so one to "_tcp" would read as
	// "_tcp.local.". The explicit length 6 keeps the zero byte in the comparison.
	EXPECT_EQ(bytesOf(buffer, second, third), QByteArray("\x04_tcp\x00", 6));
	// nor "local.example" to "local", whose name ends earlier
	const size_t fourth = writeName(buffer, third, "local.example", &table);
	// The literal is split behind \x07 because the "e" of "example" is a hex digit and would be
	// taken into the escape. The length is 1 + 5 + 1 + 7 + 1 = 15.
	EXPECT_EQ(bytesOf(buffer, third, fourth), QByteArray("\x05local\x07" "example\x00", 15));

	// without a table nothing is compressed
	const size_t plain = writeName(buffer, fourth, "_tcp.local", nullptr);
	EXPECT_EQ(bytesOf(buffer, fourth, plain), QByteArray("\x04_tcp\x05local\x00", 12));
}

TEST(MdnsNames, NamesThatCannotBeWrittenFailTheWrite)
{
	std::vector<uint8_t> buffer(512);
	// 63 is 0x3F, the largest length that leaves the two top bits of the length byte clear; those
	// bits mark a pointer.
	const QByteArray label63(63, 'x');
	const QByteArray label64(64, 'x');

	EXPECT_EQ(writeName(buffer, 0, (label63 + ".local").constData(), nullptr), 1u + 63 + 1 + 5 + 1);
	EXPECT_EQ(writeName(buffer, 0, (label64 + ".local").constData(), nullptr), MDNS_INVALID_POS)
		<< "a label over 63 bytes has no length byte";
	EXPECT_EQ(writeName(buffer, 0, "a..local", nullptr), MDNS_INVALID_POS) << "an empty label would end the name";
	// One trailing dot is allowed, as in "local."; the second leaves an empty label between the
	// dots.
	EXPECT_EQ(writeName(buffer, 0, "a.local..", nullptr), MDNS_INVALID_POS);
	// the root name is the zero byte alone
	EXPECT_EQ(writeName(buffer, 0, ".", nullptr), 1u);
	EXPECT_EQ(buffer[0], 0);

	// "local" needs 6 bytes with a byte to spare, then its zero byte
	std::vector<uint8_t> small(7);
	// The capacity may be used to the last byte: 1 for the length, 5 for the text, 1 for the
	// closing zero.
	EXPECT_EQ(writeName(small, 0, "local", nullptr), 7u);
	// Six bytes take the label but not the zero byte behind it, so the write must fail instead of
	// leaving a name without an end.
	std::vector<uint8_t> tooSmall(6);
	EXPECT_EQ(writeName(tooSmall, 0, "local", nullptr), MDNS_INVALID_POS);
}

TEST(MdnsNames, HostileNamesReadAsEmptyAndLeaveTheOffset)
{
	// The trailing dot makes this string both the input and the expected result: Dns::labels skips
	// the empty part behind it, and the reader ends a name with a dot.
	QByteArray sixtyFive;
	for (int i = 0; i < 65; ++i)
		sixtyFive += "a.";
	// a chain of n pointers, each to the one before, the first to "x"
	const auto chain = [](int jumps) {
		// The name "x" takes bytes 12 to 14, so the first pointer lands at 15 and points to 12,
		// the second at 17 and points to 15, and so on. The returned offset is that of the last
		// pointer; reading from there takes exactly `jumps` jumps.
		Dns dns;
		dns.header(0, 0, 0, 0, 0, 0).name("x");
		int previous = 12;
		for (int i = 0; i < jumps; ++i)
		{
			const int here = dns.size();
			dns.pointer(previous);
			previous = here;
		}
		return std::make_pair(dns.bytes(), previous);
	};

	// An empty `expected` means that the name must be refused; a readable name in this table is
	// never empty.
	struct Case
	{
		const char* what;
		QByteArray message;
		size_t offset;
		QByteArray expected;
	};
	const auto [chain16, start16] = chain(16);
	const auto [chain17, start17] = chain(17);
	// The cases come in pairs around the limits: 65 labels and 16 jumps still read, one more of
	// either does not. The self-pointer sits at offset 2, behind two filler bytes, and points to
	// 2, so only a limit on jumps or a check of the target can end it.
	const std::vector<Case> cases = {
		{ "65 labels", Dns().name(sixtyFive).bytes(), 0, sixtyFive },
		{ "66 labels", Dns().name(sixtyFive + "b").bytes(), 0, "" },
		{ "a pointer to itself", Dns().u16(0).pointer(2).bytes(), 2, "" },
		{ "16 jumps", chain16, static_cast<size_t>(start16), "x." },
		{ "17 jumps", chain17, static_cast<size_t>(start17), "" },
		{ "a pointer out of the message", Dns().labels("a").pointer(200).bytes(), 0, "" },
		{ "a label past the end", Dns().u8(10).raw("abc").bytes(), 0, "" },
		{ "a pointer cut in half", Dns().labels("a").u8(0xC0).bytes(), 0, "" },
		{ "no end", Dns().labels("a.b").bytes(), 0, "" },
		{ "reserved label type 0x40", Dns().u8(0x41).raw("a").u8(0).bytes(), 0, "" },
		{ "reserved label type 0x80", Dns().u8(0x81).raw("a").u8(0).bytes(), 0, "" },
	};
	for (const Case& c : cases)
	{
		// Each call gets its own copy of the offset, since the codec moves it on success.
		size_t offset = c.offset;
		EXPECT_EQ(readName(c.message, offset), c.expected) << c.what;
		if (c.expected.isEmpty())
		{
			EXPECT_EQ(offset, c.offset) << c.what;
		}
		size_t skip = c.offset;
		// Skipping must accept exactly the names that reading accepts. Otherwise a walk could pass
		// on an entry whose name then reads as empty.
		EXPECT_EQ(mdnsSkipName(c.message.constData(), static_cast<size_t>(c.message.size()), &skip),
			!c.expected.isEmpty())
			<< c.what;
	}
}

TEST(MdnsNames, ReadingFollowsPointersAndStopsAtTheRoom)
{
	Dns dns;
	dns.header(0, 0, 0, 0, 0, 0).name("host.local");
	// "host.local" takes 12 bytes from offset 12, so the second name starts at 24. It ends at 30,
	// behind its pointer, which is also the end of the message.
	const int second = dns.size();
	dns.labels("web").pointer(12);
	const QByteArray message = dns.bytes();

	size_t offset = static_cast<size_t>(second);
	EXPECT_EQ(readName(message, offset), "web.host.local.");
	EXPECT_EQ(offset, static_cast<size_t>(message.size())) << "past the first pointer";

	// a label is cut at the room left; no dot once the room is used up
	offset = 12;
	// "host." uses 5 of the 6 bytes, which leaves room for one letter of "local" and none for a
	// dot. Cutting is not a failure: the text read so far is returned.
	EXPECT_EQ(readName(message, offset, 6), "host.l");
	offset = 12;
	EXPECT_EQ(readName(message, offset, 5), "host.");
}

// ---- reading a datagram

TEST(MdnsWalk, AQuestionOfAnotherClassEndsTheQuestionsButNotTheAnswers)
{
	Dns dns;
	// Flags 0 make this a query that also carries an answer; its record must be passed on all the
	// same.
	dns.header(7, 0, 1, 1, 0, 0);
	dns.name("printer.local").u16(A).u16(3);
	dns.name("host.local").record(A, 1, 120, QByteArray::fromHex("0a000001"));

	// For the answer to be found at its right place, the walk has to get past the name, type and
	// class of the question it does not pass on.
	const std::vector<Entry> entries = walk(dns.bytes());
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].entry, MdnsEntryType::Answer);
	EXPECT_EQ(entries[0].name, "host.local.");
	EXPECT_EQ(entries[0].ttl, 120u);
	EXPECT_EQ(entries[0].data, QByteArray::fromHex("0a000001"));
}

TEST(MdnsWalk, ACutAuthorityRecordLeavesTheAnswersAlone)
{
	Dns dns;
	// The counts announce two answers, one authority and one additional record. The two answers
	// are complete and must be passed on before the cut record is met.
	dns.header(0, 0x8400, 0, 2, 1, 1);
	dns.name("a.local").record(A, 1, 60, QByteArray::fromHex("0a000001"));
	dns.name("b.local").record(A, 1, 60, QByteArray::fromHex("0a000002"));
	// the authority record claims 40 bytes of data; the message ends before them
	dns.name("c.local").u16(A).u16(1).u32(60).u16(40).raw("abcd");

	const std::vector<Entry> entries = walk(dns.bytes());
	ASSERT_EQ(entries.size(), 2u);
	EXPECT_EQ(entries[0].name, "a.local.");
	EXPECT_EQ(entries[1].name, "b.local.");

	// and a section with a record that is not passed on ends the walk: no additional records
	Dns skipped;
	skipped.header(0, 0x8400, 0, 1, 0, 1);
	// The record claims 400 bytes of data and the message ends right there, so the only answer is
	// dropped as well.
	skipped.name("a.local").u16(A).u16(1).u32(60).u16(400);
	EXPECT_TRUE(walk(skipped.bytes()).empty());
}

TEST(MdnsWalk, TheEnumerationQuestionCountsOnlyInAQuery)
{
	// The second spelling differs only in case, since DNS names compare without regard to it.
	for (const char* name : { "_services._dns-sd._udp.local", "_Services._DNS-SD._udp.LOCAL" })
	{
		// 0x8400 has the response bit 0x8000 set; 0 is a plain query.
		for (const int flags : { 0x8400, 0 })
		{
			Dns dns;
			dns.header(3, flags, 1, 0, 0, 0).name(name).u16(PTR).u16(1);
			const std::vector<Entry> entries = walk(dns.bytes());
			ASSERT_EQ(entries.size(), flags == 0 ? 1u : 0u) << name << " flags " << flags;
			if (flags == 0)
			{
				EXPECT_EQ(entries[0].entry, MdnsEntryType::Question);
				EXPECT_EQ(entries[0].queryId, 3);
				EXPECT_EQ(entries[0].rtype, PTR);
				// A question has no TTL on the wire, so the callback gets 0.
				EXPECT_EQ(entries[0].ttl, 0u);
			}
		}
	}

	// other questions of a response still count, with the class as sent
	Dns other;
	// The top bit of a question's class asks for a unicast reply. The walk must accept class 1
	// with that bit and pass it on unstripped, so that the receiver can see the wish.
	other.header(0, 0x8400, 1, 0, 0, 0).name("host.local").u16(A).u16(0x8001);
	const std::vector<Entry> entries = walk(other.bytes());
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].rclass, 0x8001);
}

TEST(MdnsWalk, NeverReadsOutsideTheDatagram)
{
	// Every prefix of a real response and of a message full of pointers, and
	// random and mutated datagrams, each in a heap block of exactly its size:
	// the sanitizer stops the test at the first byte read beyond it.
	Dns pointers;
	// The name "a.b.c" stands at 12, so 14 is its label "b" and the first answer is called
	// "x.b.c". That answer starts at 29, and the second one points there, which makes a chain of
	// two pointers.
	pointers.header(1, 0, 2, 2, 0, 1).name("a.b.c").u16(A).u16(1);
	pointers.pointer(12).u16(PTR).u16(0x8001);
	pointers.labels("x").pointer(14).record(PTR, 1, 5, QByteArray::fromHex("c00c"));
	pointers.pointer(29).record(SRV, 1, 5, QByteArray::fromHex("000000001f90c00c"));
	// size() is taken before the pointer is appended, so this name points to itself and must not
	// trap the walk.
	pointers.pointer(pointers.size()).record(A, 1, 5, QByteArray::fromHex("01020304"));
	const std::vector<QByteArray> seeds = { Announcement().build(0x8001, 60), pointers.bytes() };

	// A fixed seed gives the same datagrams on each run, so a failure can be repeated.
	QRandomGenerator random(28);
	std::vector<QByteArray> datagrams;
	for (const QByteArray& seed : seeds)
	{
		// The upper bound is included, so the undamaged message is walked too.
		for (int length = 0; length <= seed.size(); ++length)
			datagrams.push_back(seed.left(length));
		for (int i = 0; i < 500; ++i)
		{
			QByteArray mutated = seed;
			for (int flips = 0; flips < 4; ++flips)
				mutated[random.bounded(static_cast<int>(mutated.size()))] = static_cast<char>(random.bounded(256));
			// The bound of bounded() is exclusive; the + 1 lets a mutated message also keep its
			// full length.
			datagrams.push_back(mutated.left(random.bounded(static_cast<int>(mutated.size()) + 1)));
		}
	}
	for (int i = 0; i < 1000; ++i)
	{
		QByteArray noise(random.bounded(2049), Qt::Uninitialized);
		for (char& byte : noise)
			byte = static_cast<char>(random.bounded(256));
		datagrams.push_back(noise);
	}

	size_t walked = 0;
	for (const QByteArray& datagram : datagrams)
	{
		const size_t size = static_cast<size_t>(datagram.size());
		// A QByteArray keeps a zero byte behind its data, so reading one byte too far in it would
		// go unnoticed. The copy in a block of its own has no such byte.
		std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
		std::memcpy(exact.get(), datagram.constData(), size);
		std::vector<Entry> entries;
		// The collector reads each name back, so mdnsReadName runs on the same damaged bytes as
		// the walk.
		walked += mdnsWalk(exact.get(), size, -1, MdnsAddress(), &collect, &entries);
		for (const Entry& entry : entries)
			ASSERT_LE(entry.recordOffset + static_cast<size_t>(entry.data.size()), size);
	}
	// the seeds' whole prefixes hold entries: the walk did read
	EXPECT_GT(walked, 0u);
}

// ---- building

TEST(MdnsResponse, AnAnnouncementCarriesItsClassesAndTtls)
{
	const QByteArray message = Announcement().build(0x8001, 60);
	// With all names written out the message would take 12 + 74 + 65 + 26 + 38 + 64 = 279 bytes,
	// so the limit of 220 can only be met with pointers.
	EXPECT_LE(message.size(), 220) << "names compressed";
	EXPECT_EQ(headerField(message, 0), 0);
	// The response bit 0x8000 and the authoritative bit 0x0400.
	EXPECT_EQ(headerField(message, 1), 0x8400);
	EXPECT_EQ(headerField(message, 2), 0);
	EXPECT_EQ(headerField(message, 3), 1);
	EXPECT_EQ(headerField(message, 4), 0);
	EXPECT_EQ(headerField(message, 5), 4);

	const std::vector<Entry> entries = walk(message);
	ASSERT_EQ(entries.size(), 5u);
	// the shared PTR record never carries the cache-flush bit, the others do
	struct Expected
	{
		MdnsEntryType entry;
		int rtype;
		int rclass;
		QByteArray name;
	};
	const Expected expected[] = {
		{ MdnsEntryType::Answer, PTR, 1, "_orvexium-http._tcp.local." },
		{ MdnsEntryType::Additional, SRV, 0x8001, "Host:8090._orvexium-http._tcp.local." },
		{ MdnsEntryType::Additional, A, 0x8001, "Host.local." },
		{ MdnsEntryType::Additional, AAAA, 0x8001, "Host.local." },
		{ MdnsEntryType::Additional, TXT, 0x8001, "Host:8090._orvexium-http._tcp.local." },
	};
	for (size_t i = 0; i < entries.size(); ++i)
	{
		EXPECT_EQ(entries[i].entry, expected[i].entry) << i;
		EXPECT_EQ(entries[i].rtype, expected[i].rtype) << i;
		EXPECT_EQ(entries[i].rclass, expected[i].rclass) << i;
		EXPECT_EQ(entries[i].ttl, 60u) << i;
		EXPECT_EQ(entries[i].name, expected[i].name) << i;
	}

	// The PTR data is itself a compressed name. It has to be read from the whole message, because
	// its pointers count from the message start and lead nowhere in the cut-out data.
	size_t offset = entries[0].recordOffset;
	EXPECT_EQ(readName(message, offset), "Host:8090._orvexium-http._tcp.local.");
	// Priority 0, weight 0 and the port: 8090 is 0x1f9a. The target name follows these 6 bytes.
	EXPECT_EQ(entries[1].data.left(6), QByteArray::fromHex("000000001f9a"));
	offset = entries[1].recordOffset + 6;
	EXPECT_EQ(readName(message, offset), "Host.local.");
	EXPECT_EQ(entries[2].data, QByteArray::fromHex("c0a80114"));
	EXPECT_EQ(entries[3].data, QByteArray::fromHex("fd000000000000000000000000000020"));
	EXPECT_EQ(entries[4].data, QByteArray("\x10version=21.0.0.0"));

	// the goodbye: the same records with TTL 0 and class 1
	for (const Entry& entry : walk(Announcement().build(1, 0)))
	{
		EXPECT_EQ(entry.ttl, 0u);
		EXPECT_EQ(entry.rclass, 1);
	}
}

TEST(MdnsResponse, TextRecordsOfASectionBecomeOne)
{
	Announcement records;
	MdnsRecord second = records.txt;
	second.txtKey = text("path");
	second.txtValue = text("/");
	// The SRV record stands between the two TXT records on purpose: they must be joined even when
	// they are not neighbours, and the joined record comes after the others.
	const MdnsRecord extras[] = { records.txt, records.srv, second };
	std::vector<uint8_t> buffer(1024);
	const size_t size = mdnsBuildResponse(buffer.data(), buffer.size(), records.ptr, nullptr, 0, extras, 3, 0x8001, 60);
	const QByteArray message = bytesOf(buffer, 0, size);

	EXPECT_EQ(headerField(message, 5), 2) << "the two TXT records count once";
	const std::vector<Entry> entries = walk(message);
	ASSERT_EQ(entries.size(), 3u);
	EXPECT_EQ(entries[1].rtype, SRV);
	EXPECT_EQ(entries[2].rtype, TXT);
	// Each key and value keeps its own length byte, 16 and 6, one behind the other in the data of
	// a single record.
	EXPECT_EQ(entries[2].data, QByteArray("\x10version=21.0.0.0\x06path=/"));
}

TEST(MdnsResponse, ClassAndTtlRules)
{
	Announcement records;
	struct Case
	{
		MdnsRecord record;
		uint16_t ownClass;
		uint32_t ownTtl;
		uint16_t callClass;
		uint32_t callTtl;
		int expectedClass;
		uint32_t expectedTtl;
	};
	// An own class or TTL of 0 means that the record sets none and the value of the call applies.
	// In the 0x80ff row, masking with 0x8001 leaves 0x8001; a PTR record loses the top bit too,
	// wherever it came from.
	const std::vector<Case> cases = {
		{ records.ptr, 0, 0, 0x8001, 60, 1, 60 },
		{ records.srv, 0, 0, 0x8001, 60, 0x8001, 60 },
		{ records.srv, 0, 0, 1, 60, 1, 60 },
		// the record's own values win, but a goodbye's TTL 0 wins over them
		{ records.a, 0x8001, 120, 1, 60, 0x8001, 120 },
		{ records.a, 0x8001, 120, 1, 0, 0x8001, 0 },
		// only the top and the lowest bit of a class survive
		{ records.a, 0x80ff, 0, 1, 60, 0x8001, 60 },
		{ records.ptr, 0x8001, 0, 1, 60, 1, 60 },
	};
	for (const Case& c : cases)
	{
		MdnsRecord record = c.record;
		record.rclass = c.ownClass;
		record.ttl = c.ownTtl;
		std::vector<uint8_t> buffer(512);
		const size_t size =
			mdnsBuildResponse(buffer.data(), buffer.size(), record, nullptr, 0, nullptr, 0, c.callClass, c.callTtl);
		const std::vector<Entry> entries = walk(bytesOf(buffer, 0, size));
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].rclass, c.expectedClass) << "type " << static_cast<int>(record.type);
		EXPECT_EQ(entries[0].ttl, c.expectedTtl) << "type " << static_cast<int>(record.type);
	}
}

TEST(MdnsResponse, AResponseThatDoesNotFitIsNotSent)
{
	Announcement records;
	FakePlatform platform;
	const MdnsRecord extras[] = { records.srv, records.a, records.aaaa, records.txt };
	std::vector<uint8_t> buffer(2048);

	// The header takes 12 bytes, the PTR name 27 and the fixed fields 10, together 49, so 47 bytes
	// end inside the first record.
	EXPECT_EQ(mdnsSendResponse(platform, 3, buffer.data(), 47, records.ptr, nullptr, 0, nullptr, 0, 1, 60), -1);
	EXPECT_EQ(mdnsSendResponse(platform, 3, buffer.data(), 120, records.ptr, nullptr, 0, extras, 4, 1, 60), -1);
	MdnsRecord longText = records.txt;
	// With "version=" in front the string is 258 bytes long, too much for its single length byte,
	// though the buffer has plenty of room. `value` must live until the send, as the record only
	// gets its pointer.
	const QByteArray value(250, 'v');
	longText.txtValue = MdnsString{ value.constData(), static_cast<size_t>(value.size()) };
	EXPECT_EQ(mdnsSendResponse(platform, 3, buffer.data(), buffer.size(), records.ptr, nullptr, 0, &longText, 1, 1, 60),
		-1)
		<< "a TXT string holds at most 255 bytes";
	EXPECT_TRUE(platform.sent.empty());

	ASSERT_EQ(mdnsSendResponse(platform, 3, buffer.data(), buffer.size(), records.ptr, nullptr, 0, extras, 4, 1, 60), 0);
	ASSERT_EQ(platform.sent.size(), 1u);
	EXPECT_EQ(platform.sent[0].to, MdnsAddress::ipv4(224, 0, 0, 251, 5353));
	// The bytes sent are exactly those the build function makes with the same class and TTL.
	EXPECT_EQ(platform.sent[0].data, Announcement().build(1, 60));

	// an IPv6 socket sends to ff02::fb; a socket whose address cannot be read sends nothing
	platform.own = MdnsAddress::any(MdnsAddress::Ipv6, 5353);
	ASSERT_EQ(mdnsSendResponse(platform, 4, buffer.data(), buffer.size(), records.ptr, nullptr, 0, nullptr, 0, 1, 60), 0);
	const uint8_t group[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb };
	EXPECT_EQ(platform.sent[1].to, MdnsAddress::ipv6(group, 5353));
	platform.ownReadable = false;
	// Without the socket's own address its family is unknown, and with it the group to send to.
	// The count below stays at the two earlier sends.
	EXPECT_EQ(mdnsSendResponse(platform, 4, buffer.data(), buffer.size(), records.ptr, nullptr, 0, nullptr, 0, 1, 60), -1);
	EXPECT_EQ(platform.sent.size(), 2u);
}

TEST(MdnsUnicastAnswer, EchoesTheQuestionAndAnswersWithTtl10)
{
	Announcement records;
	MdnsRecord srv = records.srv;
	// An own TTL must survive in a unicast answer; records that set none get 10.
	srv.ttl = 4500;
	const MdnsRecord extras[] = { srv, records.a, records.txt };
	FakePlatform platform;
	// The asker's port is not 5353, so the reply has to go back to this very address and port
	// instead of to the group.
	const MdnsAddress asker = MdnsAddress::ipv4(10, 200, 0, 2, 49152);
	std::vector<uint8_t> buffer(1024);
	const char* question = "_orvexium-http._tcp.local.";
	ASSERT_EQ(mdnsSendUnicastAnswer(platform, 5, asker, buffer.data(), buffer.size(), 0x1234, MdnsRecordType::PTR,
				  question, std::strlen(question), records.ptr, nullptr, 0, extras, 3),
		0);
	ASSERT_EQ(platform.sent.size(), 1u);
	EXPECT_EQ(platform.sent[0].to, asker);
	EXPECT_EQ(platform.sent[0].socket, 5);

	const QByteArray message = platform.sent[0].data;
	// The asker matches the reply to its question by this id, whereas multicast responses carry 0.
	EXPECT_EQ(headerField(message, 0), 0x1234);
	EXPECT_EQ(headerField(message, 1), 0x8400);
	EXPECT_EQ(headerField(message, 2), 1);
	EXPECT_EQ(headerField(message, 3), 1);
	EXPECT_EQ(headerField(message, 5), 3);

	// the walk of a response passes the echoed question too
	const std::vector<Entry> entries = walk(message);
	ASSERT_EQ(entries.size(), 5u);
	EXPECT_EQ(entries[0].entry, MdnsEntryType::Question);
	EXPECT_EQ(entries[0].name, "_orvexium-http._tcp.local.");
	EXPECT_EQ(entries[0].rtype, PTR);
	EXPECT_EQ(entries[0].rclass, 0x8001);
	// The first value is for the PTR answer, the rest follow the order of `extras`. Entry 0 is the
	// echoed question, hence the index i - 1.
	const uint32_t ttls[] = { 10, 4500, 10, 10 };
	for (size_t i = 1; i < entries.size(); ++i)
	{
		EXPECT_EQ(entries[i].rclass, 1) << i;
		EXPECT_EQ(entries[i].ttl, ttls[i - 1]) << i;
	}

	// The header and the question take 12 + 27 + 4 = 43 bytes and fit into 47; the answer behind
	// them does not, and the result is 0 rather than a message with the question alone.
	EXPECT_EQ(mdnsBuildUnicastAnswer(buffer.data(), 47, 1, MdnsRecordType::PTR, question, std::strlen(question),
				  records.ptr, nullptr, 0, nullptr, 0),
		0u);
}

TEST(MdnsQuery, AskedFromPort5353TheAnswersComeByMulticast)
{
	struct Case
	{
		uint16_t ownPort;
		int expectedClass;
	};
	// From any other port the question's class carries the top bit, 0x8001, to ask for a unicast
	// reply.
	for (const Case c : { Case{ 5353, 1 }, Case{ 49152, 0x8001 } })
	{
		FakePlatform platform;
		platform.own = MdnsAddress::any(MdnsAddress::Ipv4, c.ownPort);
		std::vector<uint8_t> buffer(2048);
		// 16 is the length of the name without a terminator: 5 + 1 + 4 + 1 + 5.
		ASSERT_EQ(mdnsSendQuery(platform, 6, buffer.data(), buffer.size(), "_wled._tcp.local", 16, MdnsRecordType::PTR), 0);
		ASSERT_EQ(platform.sent.size(), 1u);
		EXPECT_EQ(platform.sent[0].to, MdnsAddress::ipv4(224, 0, 0, 251, 5353));
		const QByteArray expected =
			Dns().header(0, 0, 1, 0, 0, 0).name("_wled._tcp.local").u16(PTR).u16(c.expectedClass).bytes();
		EXPECT_EQ(platform.sent[0].data, expected) << "from port " << c.ownPort;
	}

	FakePlatform platform;
	// The header and the name "a" take 12 + 3 = 15 bytes, and type and class need 4 more, so 17
	// bytes are 2 short.
	std::vector<uint8_t> buffer(17);
	EXPECT_EQ(mdnsSendQuery(platform, 6, buffer.data(), buffer.size(), "a", 1, MdnsRecordType::PTR), -1);
	EXPECT_TRUE(platform.sent.empty());
}

TEST(MdnsText, AddressToText)
{
	EXPECT_EQ(mdnsAddressToText(MdnsAddress::ipv4(10, 200, 0, 1)), "10.200.0.1");
	// The port appears behind a colon only when one is given.
	EXPECT_EQ(mdnsAddressToText(MdnsAddress::ipv4(192, 168, 1, 255, 80)), "192.168.1.255:80");
	// Only the first byte is given; the language sets the other 15 to zero. An IPv6 address has no
	// text form here and yields an empty string.
	const uint8_t v6[16] = { 0xfd };
	EXPECT_EQ(mdnsAddressToText(MdnsAddress::ipv6(v6)), "");
}
