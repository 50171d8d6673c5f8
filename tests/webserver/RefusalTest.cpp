// A refused request or message is answered once and its connection ends:
// nothing the client sent behind it is read or answered, over plain HTTP and
// over TLS with the server's own pair, where writing the refusal may find
// more of the client's bytes already waiting to be decrypted. Each case runs
// on a connection of its own; the server then still serves others (the
// sanitizer build ends the program on any use of a freed socket).

#include "WebTestSupport.h"

#include <common/SlowReaderSocket.h>
#include <common/TestTlsPair.h>

#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace webtest;
using namespace WebSocketFrames;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

const QByteArray kHeartBeat = "GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const QByteArray kHelp = R"({"command":"help","tan":5})";

// Room for one body being read at a time, so that a second one is refused.
constexpr qint64 kBodyRoom = 1024 * 1024;

HttpLimits refusalLimits()
{
	HttpLimits limits;
	limits.maxBodyTotal = kBodyRoom;
	limits.closeGraceMs = 2000;
	return limits;
}

QByteArray post(qint64 declared, qint64 sent)
{
	return "POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
		+ QByteArray::number(declared) + "\r\n\r\n" + QByteArray(sent, ' ');
}

// The plain and the TLS server, the TLS one with the pair it takes as its own.
class RefusalTest : public ::testing::TestWithParam<bool>
{
protected:
	RefusalTest()
		: pairPlaced(!GetParam() || testsupport::placeTestTlsPair(data.path()))
		, server(GetParam(), webConfig(freePort(), freePort()), data.path(), refusalLimits())
	{
	}

	bool tls() const { return GetParam(); }

	quint16 port() { return server.port(); }

	// Connected, and for TLS encrypted, with the server's own certificate.
	void connect(RawClient& client)
	{
		ASSERT_TRUE(pairPlaced);
		ASSERT_TRUE(client.connectTo(port()));
	}

	void expectServed()
	{
		RawClient other(tls());
		connect(other);
		other.send(kHeartBeat);
		const std::optional<HttpReply> reply = other.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->body, "alive");
	}

	QTemporaryDir data;
	bool pairPlaced;
	WebServerInThread server;
};

} // namespace

// Each row sends its request and whatever follows it in one write: exactly
// one reply with the status, then the end of the connection with nothing
// after the reply.
TEST_P(RefusalTest, OneReplyThenTheClose)
{
	// what follows a refused request head, parsed as a request it would get
	// answers of its own
	const QByteArray behind = QByteArray(200 * 1024 - 2 * kHeartBeat.size(), ' ') + kHeartBeat + kHeartBeat;
	struct Row
	{
		const char* what;
		QByteArray request;
		int status;
	};
	const Row rows[] = {
		{ "a body declared above the bound, 200 KB of it sent", post(20 * 1024 * 1024, 0) + behind, 413 },
		{ "a request line of 70 KB", "GET /" + QByteArray(70 * 1000, 'a') + " HTTP/1.1\r\n\r\n" + behind, 414 },
		{ "a header line of 9 KB", "GET / HTTP/1.1\r\nX-Long: " + QByteArray(9 * 1024, 'b') + "\r\n\r\n" + behind, 431 },
		{ "a bad header line", "GET / HTTP/1.1\r\nnocolon\r\n\r\n" + behind, 400 },
		{ "a body that does not fit beside another being read", post(kBodyRoom / 2, 0) + behind, 503 },
	};
	// the body being read that the last row does not fit beside
	RawClient holder(tls());
	connect(holder);
	holder.send(post(kBodyRoom * 3 / 4, 1));

	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		RawClient client(tls());
		connect(client);
		client.send(row.request);
		const std::optional<HttpReply> reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->status, row.status);
		EXPECT_EQ(reply->headers.value("connection"), "close");
		EXPECT_TRUE(client.waitClosed());
		EXPECT_TRUE(client.buffer().isEmpty()) << "after the refusal: " << client.buffer().left(200).toStdString();
	}
	expectServed();
}

// A WebSocket closed for a frame it may not send, with more frames already
// sent behind it: one close frame, and none of the messages behind it
// answered.
TEST_P(RefusalTest, OneCloseFrameThenTheEnd)
{
	QByteArray behind;
	for (int i = 0; i < 50; ++i)
		behind += WsClient::frame(Text, kHelp);
	behind += WsClient::frame(Binary, QByteArray(300 * 1024, 'x'));
	struct Row
	{
		const char* what;
		QByteArray frames;
		int code;
	};
	const Row rows[] = {
		{ "a frame announcing 11 MiB", QByteArray::fromHex("82ff0000000000b00000") + "mask" + behind, MessageTooBig },
		{ "a reserved opcode", WsClient::frame(3, "x") + behind, ProtocolError },
		{ "an unmasked text frame", WsClient::frame(Text, kHelp, true, false) + behind, PolicyViolation },
		{ "a text frame inside a fragmented message", WsClient::frame(Text, "{", false) + behind, PolicyViolation },
		{ "a close from the client", WsClient::frame(Close, QByteArray::fromHex("03e8")) + behind, Normal },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		WsClient client(tls());
		ASSERT_TRUE(pairPlaced);
		const std::optional<HttpReply> upgraded = client.open(port());
		ASSERT_TRUE(upgraded.has_value());
		ASSERT_EQ(upgraded->status, 101);
		client.send(row.frames);
		const std::optional<WsFrame> frame = client.next();
		ASSERT_TRUE(frame.has_value());
		EXPECT_EQ(frame->opcode, Close);
		EXPECT_EQ(frame->closeCode(), row.code);
		EXPECT_TRUE(client.waitClosed());
		EXPECT_TRUE(client.buffer().isEmpty()) << "after the close frame: " << client.buffer().left(200).toHex().toStdString();
	}
	expectServed();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RefusalTest, ::testing::Values(false, true),
	[](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// Every slot held by refused clients that neither take their last reply nor
// end their side: a newcomer of another address is served long before those
// closing connections would be cut.
TEST(RefusedCrowdTest, ClientsThatNeitherReadNorEndGiveWay)
{
	HttpLimits limits;
	limits.maxClients = 8;
	limits.maxClientsPerPeer = 4;
	limits.closeGraceMs = 600000;
	QTemporaryDir data;
	WebServerInThread server(false, webConfig(freePort(), freePort()), data.path(), limits);

	const QByteArray longLine = "GET /" + QByteArray(70000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
	std::vector<int> crowd;
	for (int i = 0; i < limits.maxClients; ++i)
	{
		const int fd = testsupport::connectFrom(server.port(), testsupport::loopbackHost(1 + i % 2), true);
		ASSERT_GE(fd, 0) << i;
		ASSERT_EQ(::send(fd, longLine.constData(), static_cast<size_t>(longLine.size()), MSG_NOSIGNAL), longLine.size());
		crowd.push_back(fd);
	}
	// each has its refusal waiting unread
	ASSERT_TRUE(waitFor([&]() {
		char byte = 0;
		for (int fd : crowd)
		{
			if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1)
				return false;
		}
		return true;
	}));

	EXPECT_TRUE(waitFor([&]() {
		RawClient newcomer;
		if (!newcomer.connectTo(server.port(), QHostAddress(QStringLiteral("127.0.0.3"))))
			return false;
		newcomer.send(kHeartBeat);
		const std::optional<HttpReply> reply = newcomer.reply(500);
		return reply.has_value() && reply->body == "alive";
	}));
	for (int fd : crowd)
		::close(fd);
}
