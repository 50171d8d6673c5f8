// Clients of the embedded HTTP server share it: the request bodies being read
// by all of them have one bound, clients that only hold their connections
// give them up to newcomers, and WebSocket clients that flood requests
// without reading the replies cost the others nothing. Real clients on
// loopback, from several local addresses.

#include "WebTestSupport.h"

#include <utils/BodyBudget.h>
#include <webserver/QtHttpClientWrapper.h>
#include <common/HeapPeak.h>
#include <common/PartialBodySender.h>
#include <common/SlowReaderSocket.h>

#include <cerrno>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

const QByteArray kHeartBeat = "GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

QHostAddress loopback(int last)
{
	return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

bool alive(RawClient& client, int timeoutMs = kWaitMs)
{
	client.send(kHeartBeat);
	const std::optional<HttpReply> reply = client.reply(timeoutMs);
	return reply.has_value() && reply->status == 200 && reply->body == "alive";
}

// Silent connections and bodies are kept long enough for a test to fill the
// server; WebSockets are pinged soon, and not closed for their silence.
HttpLimits patientLimits()
{
	HttpLimits limits;
	limits.requestHeadMs = 600000;
	limits.bodySilenceMs = 600000;
	limits.keepAliveIdleMs = 600000;
	limits.webSocketPingMs = 200;
	limits.webSocketIdleMs = 600000;
	return limits;
}

class SharedServerTest : public ::testing::Test
{
protected:
	SharedServerTest()
		: server(false, webConfig(freePort(), freePort()), data.path(), patientLimits())
	{
	}

	int connections()
	{
		int count = 0;
		server.forEach<QtHttpClientWrapper>([&count](QtHttpClientWrapper*) { ++count; });
		return count;
	}

	QTemporaryDir data;
	WebServerInThread server;
};

} // namespace

// The budget alone: who is closed when a body would pass it, and who is refused.
TEST(BodyBudget, TheGreediestPeerGoesFirst)
{
	const QHostAddress a("127.0.0.1");
	const QHostAddress b("127.0.0.2");
	const QHostAddress c("::ffff:127.0.0.3");
	struct Connection
	{
		std::unique_ptr<BodyBudget::Account> account;
		bool closed = false;
	};
	struct Case
	{
		const char* name;
		// address and held bytes of the connections there
		std::vector<std::pair<QHostAddress, qint64>> present;
		QHostAddress asking;
		qint64 bytes;
		bool granted;
		QList<int> closed;
	};
	const std::vector<Case> cases{
		{ "fits", { { a, 30 }, { b, 30 } }, c, 40, true, {} },
		{ "the greediest other peer's largest goes", { { a, 20 }, { a, 40 }, { b, 10 } }, c, 50, true, { 1 } },
		{ "until it fits", { { a, 25 }, { a, 25 }, { a, 25 }, { b, 20 } }, c, 40, true, { 0, 1 } },
		{ "no one closed when it cannot fit", { { a, 30 }, { a, 30 }, { b, 35 } }, c, 50, false, {} },
		{ "the asking peer is the greediest", { { a, 60 }, { b, 10 } }, a, 40, false, {} },
		{ "as greedy as another: the asking one is refused", { { a, 50 }, { b, 30 } }, b, 30, false, {} },
	};
	for (const Case& testCase : cases)
	{
		SCOPED_TRACE(testCase.name);
		BodyBudget budget(100);
		std::vector<Connection> connections(testCase.present.size() + 1);
		for (size_t i = 0; i < connections.size(); ++i)
		{
			const QHostAddress peer = i < testCase.present.size() ? testCase.present[i].first : testCase.asking;
			Connection* connection = &connections[i];
			connection->account = std::make_unique<BodyBudget::Account>(&budget, peer, peer.toString(),
				[connection]() { connection->closed = true; });
			if (i < testCase.present.size())
			{
				ASSERT_TRUE(connection->account->reserve(testCase.present[i].second));
			}
		}
		EXPECT_EQ(connections.back().account->reserve(testCase.bytes), testCase.granted);
		QList<int> closed;
		for (size_t i = 0; i < connections.size(); ++i)
			if (connections[i].closed)
				closed.append(static_cast<int>(i));
		EXPECT_EQ(closed, testCase.closed);
		EXPECT_LE(budget.held(), budget.limit());

		// what is given back makes room, and leaves with its account
		connections.front().account->release(connections.front().account->held());
		connections.front().account.reset();
		EXPECT_EQ(budget.held(), [&]() {
			qint64 sum = 0;
			for (const Connection& connection : connections)
				if (connection.account && !connection.closed)
					sum += connection.account->held();
			return sum;
		}());
	}
}

// 256 connections from 8 addresses each send all but 100 bytes of a declared
// 10 MiB body and wait: the bodies held together stay within the server's
// budget (the others are refused with 503, or closed for a newcomer of a
// peer that holds less), a client of a ninth address is served meanwhile,
// and the memory is given back once they have gone.
TEST_F(SharedServerTest, PartialBodiesFromManyPeers)
{
	constexpr qint64 kBody = 10 * 1024 * 1024;
	const int64_t before = testsupport::heapInUse();
	testsupport::HeapPeak peak;
	std::vector<std::unique_ptr<testsupport::PartialBodySender>> senders;
	for (int i = 0; i < 256; ++i)
		senders.push_back(std::make_unique<testsupport::PartialBodySender>(server.port(), 1 + i % 8, kBody, kBody - 100));
	ASSERT_TRUE(waitFor([&]() {
		bool done = true;
		for (auto& sender : senders)
			done = sender->pump() && done;
		return done;
	}, 120000));

	// (the refused ones had a 503, unless the server's reset overtook it)
	int refused = 0;
	for (auto& sender : senders)
		refused += sender->refused() ? 1 : 0;

	RawClient other;
	ASSERT_TRUE(other.connectTo(server.port(), loopback(9)));
	other.send("POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
			   "{\"command\":\"help\",\"tan\":7}\r\n");
	const std::optional<HttpReply> reply = other.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 200);
	EXPECT_EQ(parse(reply->body).value("tan").toInt(), 7);

	EXPECT_LT(peak.growth(), int64_t(400) << 20) << refused << " refused with 503";

	senders.clear();
	EXPECT_TRUE(waitFor([&]() { return connections() <= 1; }));
	EXPECT_TRUE(waitFor([&]() { return testsupport::heapInUse() - before < (int64_t(64) << 20); }))
		<< (testsupport::heapInUse() - before) / (1024 * 1024) << " MiB more than before";
}

// The 32 connections of one address, each idle after one request: a
// newcomer of that address is served at once, in the place of the longest
// idle one, and so is a WebSocket of that address.
TEST_F(SharedServerTest, IdleKeepAliveConnectionsGiveWay)
{
	std::vector<std::unique_ptr<RawClient>> idle;
	for (int i = 0; i < 32; ++i)
	{
		idle.push_back(std::make_unique<RawClient>());
		ASSERT_TRUE(idle.back()->connectTo(server.port(), loopback(1))) << i;
		ASSERT_TRUE(alive(*idle.back())) << i;
	}

	RawClient newcomer;
	ASSERT_TRUE(newcomer.connectTo(server.port(), loopback(1)));
	EXPECT_TRUE(alive(newcomer));
	EXPECT_TRUE(idle.front()->waitClosed()) << "the longest idle gave way";
	EXPECT_TRUE(idle.front()->buffer().isEmpty());

	WsClient socket;
	const std::optional<HttpReply> upgraded = socket.open(server.port(), QByteArray(), loopback(1));
	ASSERT_TRUE(upgraded.has_value());
	EXPECT_EQ(upgraded->status, 101);
	EXPECT_TRUE(idle[1]->waitClosed());

	for (size_t i = 2; i < idle.size(); ++i)
		EXPECT_EQ(idle[i]->socket().state(), QAbstractSocket::ConnectedState) << i;
}

// 256 WebSockets from 8 addresses that never send a message and do not
// answer the server's ping hold every slot: a client of a ninth address is
// served in the place of one of them.
TEST_F(SharedServerTest, SilentWebSocketsGiveWay)
{
	std::vector<std::unique_ptr<WsClient>> silent;
	for (int i = 0; i < 256; ++i)
	{
		silent.push_back(std::make_unique<WsClient>());
		const std::optional<HttpReply> reply = silent.back()->open(server.port(), QByteArray(), loopback(1 + i / 32));
		ASSERT_TRUE(reply.has_value()) << i;
		ASSERT_EQ(reply->status, 101) << i;
	}
	// pinged, and the ping left unanswered
	for (auto& client : silent)
	{
		const std::optional<WsFrame> ping = client->next();
		ASSERT_TRUE(ping.has_value());
		EXPECT_EQ(ping->opcode, WebSocketFrames::Ping);
	}

	RawClient newcomer;
	ASSERT_TRUE(newcomer.connectTo(server.port(), loopback(9)));
	EXPECT_TRUE(alive(newcomer));
	EXPECT_EQ(connections(), 256);
}

namespace {

// A WebSocket client that asks for the schema without pause and never reads,
// on a socket whose receive buffer is as small as the kernel allows.
class SchemaFlooder
{
public:
	SchemaFlooder(quint16 port, int fromLast)
		: _fd(testsupport::connectWithSmallestReceiveBuffer(port, testsupport::loopbackHost(fromLast)))
	{
		if (_fd < 0)
			return;
		const QByteArray upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
								   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
		if (::send(_fd, upgrade.constData(), static_cast<size_t>(upgrade.size()), MSG_NOSIGNAL) != upgrade.size())
			return;
		// the whole 101 reply before the first request, with the main
		// thread's events running: the new API object calls into it
		QByteArray reply;
		waitFor([&]() {
			char c = 0;
			while (!reply.endsWith("\r\n\r\n") && ::recv(_fd, &c, 1, MSG_DONTWAIT) == 1)
				reply += c;
			return reply.endsWith("\r\n\r\n");
		});
		_open = reply.startsWith("HTTP/1.1 101") && ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK) == 0;
		const QByteArray request = WsClient::frame(WebSocketFrames::Text, R"({"command":"config","subcommand":"getschema"})");
		for (int i = 0; i < 64; ++i)
			_requests += request;
	}
	~SchemaFlooder() { ::close(_fd); }

	SchemaFlooder(const SchemaFlooder&) = delete;
	SchemaFlooder& operator=(const SchemaFlooder&) = delete;

	bool flood()
	{
		_open = _open && testsupport::sendRepeating(_fd, _requests, _offset);
		return _open;
	}

	bool isOpen() const { return _open; }

private:
	int _fd;
	bool _open = false;
	QByteArray _requests;
	qsizetype _offset = 0;
};

} // namespace

// 40 WebSockets from 4 addresses ask for the schema without pause and never
// read: a WebSocket of a fifth address is answered all along, and the
// flooders are held back (not read), not closed.
TEST_F(SharedServerTest, WebSocketsThatDoNotReadCostTheOthersNothing)
{
	std::vector<std::unique_ptr<SchemaFlooder>> flooders;
	for (int i = 0; i < 40; ++i)
	{
		flooders.push_back(std::make_unique<SchemaFlooder>(server.port(), 2 + i % 4));
		ASSERT_TRUE(flooders.back()->isOpen()) << i;
	}
	const auto flood = [&]() {
		int open = 0;
		for (auto& flooder : flooders)
			open += flooder->flood() ? 1 : 0;
		return open;
	};

	WsClient reader;
	const std::optional<HttpReply> upgraded = reader.open(server.port(), QByteArray(), loopback(6));
	ASSERT_TRUE(upgraded.has_value());
	ASSERT_EQ(upgraded->status, 101);
	for (int round = 0; round < 10; ++round)
	{
		flood();
		reader.sendText("{\"command\":\"sysinfo\",\"tan\":" + QByteArray::number(round) + "}");
		std::optional<QByteArray> text;
		ASSERT_TRUE(waitFor([&]() {
			flood();
			// pings of the server are answered by the reader's next message
			text = reader.message(10);
			return text.has_value();
		})) << "round " << round;
		const QJsonObject reply = parse(*text);
		EXPECT_EQ(reply.value("command").toString(), "sysinfo");
		EXPECT_EQ(reply.value("tan").toInt(), round);
	}
	EXPECT_EQ(flood(), 40);
}
