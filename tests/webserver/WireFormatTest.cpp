// The pure parts of the web server pinned by tables: WebSocket frame headers
// both ways and the frames the protocol refuses, unmasking at any offset, the
// handshake's accept value, close payloads; cross-site and local-name
// judgements of request headers; the indented reply text of JSON-RPC.

#include <webserver/WebOrigin.h>
#include <webserver/WebSocketFrames.h>
#include <json-utils/MessageText.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace WebSocketFrames;

TEST(WebSocketWireFormat, ServerFrameHeaders)
{
	struct Row
	{
		uint8_t opcode;
		uint64_t length;
		bool fin;
		QByteArray bytes;
	};
	const Row rows[] = {
		{ Text, 0, true, QByteArray::fromHex("8100") },
		{ Text, 125, true, QByteArray::fromHex("817d") },
		{ Binary, 126, false, QByteArray::fromHex("027e007e") },
		{ Continuation, 65535, true, QByteArray::fromHex("807effff") },
		{ Continuation, 65536, false, QByteArray::fromHex("007f0000000000010000") },
		{ Close, 2, true, QByteArray::fromHex("8802") },
		{ Pong, 3, true, QByteArray::fromHex("8a03") },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.length);
		EXPECT_EQ(makeFrameHeader(row.opcode, row.length, row.fin).toHex(), row.bytes.toHex());
		// and read back the same
		FrameHeader header;
		ASSERT_TRUE(readFrameHeader(row.bytes.constData(), row.bytes.size(), header));
		EXPECT_EQ(header.fin, row.fin);
		EXPECT_EQ(header.opcode, row.opcode);
		EXPECT_FALSE(header.masked);
		EXPECT_EQ(header.payloadLength, row.length);
		EXPECT_EQ(header.size, row.bytes.size());
	}
}

// A header is only taken when all its bytes are there; reserved bits are ignored.
TEST(WebSocketWireFormat, ClientHeadersArriveInPieces)
{
	// fin, RSV1 set, text; masked, 64-bit length 2^40; mask 01 02 03 04
	const QByteArray bytes = QByteArray::fromHex("c1ff0000010000000000" "01020304");
	for (qsizetype cut = 0; cut < bytes.size(); ++cut)
	{
		FrameHeader header;
		EXPECT_FALSE(readFrameHeader(bytes.constData(), cut, header)) << cut;
	}
	FrameHeader header;
	ASSERT_TRUE(readFrameHeader(bytes.constData(), bytes.size(), header));
	EXPECT_TRUE(header.fin);
	EXPECT_EQ(header.opcode, Text);
	EXPECT_TRUE(header.masked);
	EXPECT_EQ(header.payloadLength, uint64_t(1) << 40);
	EXPECT_EQ(header.mask, (std::array<uint8_t, 4>{ 1, 2, 3, 4 }));
	EXPECT_EQ(header.size, 14);
}

// Unmasking in one piece and in pieces at any offset gives the same bytes,
// across the vector width and its remainder.
TEST(WebSocketWireFormat, UnmaskAtAnyOffset)
{
	const std::array<uint8_t, 4> mask{ 0xA1, 0x5B, 0x00, 0xFF };
	QByteArray plain(301, Qt::Uninitialized);
	for (qsizetype i = 0; i < plain.size(); ++i)
		plain[i] = static_cast<char>(i * 7 + 3);
	QByteArray masked(plain);
	for (qsizetype i = 0; i < masked.size(); ++i)
		masked[i] = static_cast<char>(masked[i] ^ mask[static_cast<size_t>(i % 4)]);

	QByteArray whole(plain.size(), '\0');
	unmaskCopy(whole.data(), masked.constData(), masked.size(), mask);
	EXPECT_EQ(whole, plain);

	for (qsizetype split : { 1, 3, 16, 17, 150 })
	{
		QByteArray pieces(plain.size(), '\0');
		unmaskCopy(pieces.data(), masked.constData(), split, mask, 0);
		unmaskCopy(pieces.data() + split, masked.constData() + split, masked.size() - split, mask,
			static_cast<uint64_t>(split));
		EXPECT_EQ(pieces, plain) << split;
	}
}

TEST(WebSocketWireFormat, HandshakeAndClose)
{
	// the example of RFC 6455, and a handshake without a key: the GUID alone
	EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
	EXPECT_EQ(acceptKey(QByteArray()), QByteArray("Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="));

	EXPECT_EQ(closePayload(1000, QByteArray()).toHex(), QByteArray("03e8"));
	EXPECT_EQ(closePayload(1008, "bad"), QByteArray::fromHex("03f0") + "bad");
	for (uint8_t opcode = 0; opcode < 16; ++opcode)
		EXPECT_EQ(isReserved(opcode), opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10)
			<< int(opcode);
}

// The first two bytes of a client frame (and a 16-bit length where the second
// announces one): whether the protocol allows it, and the reason otherwise.
TEST(WebSocketWireFormat, FramesTheProtocolRefuses)
{
	struct Row
	{
		QByteArray header;
		QByteArray error;
	};
	const Row rows[] = {
		{ QByteArray::fromHex("8100"), "" },
		{ QByteArray::fromHex("0100"), "" },
		{ QByteArray::fromHex("0000"), "" },
		{ QByteArray::fromHex("827e1000"), "" },
		{ QByteArray::fromHex("897d"), "" },
		{ QByteArray::fromHex("8a7d"), "" },
		{ QByteArray::fromHex("8800"), "" },
		{ QByteArray::fromHex("c100"), "protocol error: reserved bits set" },
		{ QByteArray::fromHex("a100"), "protocol error: reserved bits set" },
		{ QByteArray::fromHex("9100"), "protocol error: reserved bits set" },
		{ QByteArray::fromHex("8300"), "protocol error: reserved opcode 3" },
		{ QByteArray::fromHex("8700"), "protocol error: reserved opcode 7" },
		{ QByteArray::fromHex("8b00"), "protocol error: reserved opcode 11" },
		{ QByteArray::fromHex("8f00"), "protocol error: reserved opcode 15" },
		{ QByteArray::fromHex("0900"), "protocol error: fragmented control frame" },
		{ QByteArray::fromHex("0800"), "protocol error: fragmented control frame" },
		{ QByteArray::fromHex("897e007e"), "protocol error: control frame longer than 125 bytes" },
		{ QByteArray::fromHex("8a7e007e"), "protocol error: control frame longer than 125 bytes" },
		{ QByteArray::fromHex("887e007e"), "protocol error: control frame longer than 125 bytes" },
	};
	for (const Row& row : rows)
	{
		FrameHeader header;
		ASSERT_TRUE(readFrameHeader(row.header.constData(), row.header.size(), header)) << row.header.toHex().constData();
		EXPECT_EQ(protocolError(header), row.error) << row.header.toHex().constData();
	}
}

TEST(WebOrigin, CrossSiteRequests)
{
	struct Row
	{
		const char* origin;    // nullptr: no header
		const char* fetchSite; // nullptr: no header
		const char* host;
		bool secure;
		bool crossSite;
	};
	const Row rows[] = {
		// scripts and tools send neither
		{ nullptr, nullptr, "127.0.0.1:8090", false, false },
		{ "http://127.0.0.1:8090", nullptr, "127.0.0.1:8090", false, false },
		{ "http://LOCALHOST:8090", "same-origin", "localhost:8090", false, false },
		{ "https://myhost:8092", "same-origin", "myhost:8092", true, false },
		{ "http://myhost", "none", "myhost:80", false, false },
		{ "http://[::1]:8090", nullptr, "[::1]:8090", false, false },
		// another host, port or scheme
		{ "http://evil.example:8090", nullptr, "127.0.0.1:8090", false, true },
		{ "http://127.0.0.1:8091", nullptr, "127.0.0.1:8090", false, true },
		{ "https://127.0.0.1:8090", nullptr, "127.0.0.1:8090", false, true },
		{ "http://127.0.0.1:8092", nullptr, "127.0.0.1:8092", true, true },
		{ "null", nullptr, "127.0.0.1:8090", false, true },
		{ "", nullptr, "127.0.0.1:8090", false, true },
		{ "http://127.0.0.1:8090", nullptr, "", false, true },
		// the fetch metadata alone decides as well
		{ nullptr, "cross-site", "127.0.0.1:8090", false, true },
		{ nullptr, "same-site", "127.0.0.1:8090", false, true },
		{ "http://127.0.0.1:8090", "cross-site", "127.0.0.1:8090", false, true },
		{ nullptr, "none", "127.0.0.1:8090", false, false },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(std::string(row.origin ? row.origin : "-") + " / " + (row.fetchSite ? row.fetchSite : "-") + " / "
			+ row.host);
		EXPECT_EQ(WebOrigin::isCrossSite(row.origin != nullptr, row.origin, row.fetchSite != nullptr, row.fetchSite,
					  row.host, row.secure),
			row.crossSite);
	}
}

// Only names of this machine make a request local: a site whose name merely
// resolves to 127.0.0.1 does not.
TEST(WebOrigin, LocalHostNames)
{
	struct Row
	{
		const char* host;
		bool local;
	};
	const Row rows[] = {
		{ "127.0.0.1:8090", true },
		{ "192.168.1.20", true },
		{ "[::1]:8090", true },
		{ "localhost:8090", true },
		{ "LocalHost.", true },
		{ "myhost:8090", true },
		{ "MYHOST.local", true },
		{ "evil.example:8090", false },
		{ "myhost.evil.example", false },
		{ "localhost.evil.example", false },
		{ "::1", false },
		{ "", false },
		{ "127.0.0.1:99999", false },
	};
	for (const Row& row : rows)
		EXPECT_EQ(WebOrigin::isLocalHostName(row.host, "myhost"), row.local) << row.host;
}

// The reply text of JSON-RPC: the envelope's members in their order, then
// the others, indented as Qt indents a document.
TEST(MessageTextIndented, EnvelopeOrderIndented)
{
	const QJsonObject reply{ { "tan", 3 }, { "info", QJsonObject{ { "b", QJsonArray{ 1, "x" } }, { "a", true } } },
		{ "success", true }, { "command", "help" }, { "zz", "last" } };
	EXPECT_EQ(JsonUtils::messageTextIndented(reply),
		QByteArray("{\n"
				   "    \"success\": true,\n"
				   "    \"command\": \"help\",\n"
				   "    \"tan\": 3,\n"
				   "    \"info\": {\n"
				   "        \"a\": true,\n"
				   "        \"b\": [\n"
				   "            1,\n"
				   "            \"x\"\n"
				   "        ]\n"
				   "    },\n"
				   "    \"zz\": \"last\"\n"
				   "}\n"));
	// the same document as Qt reads it
	EXPECT_EQ(QJsonDocument::fromJson(JsonUtils::messageTextIndented(reply)).object(), reply);
	EXPECT_EQ(JsonUtils::messageTextIndented(QJsonObject()), QJsonDocument(QJsonObject()).toJson(QJsonDocument::Indented));
}
