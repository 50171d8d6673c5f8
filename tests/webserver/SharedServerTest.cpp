// Clients of the embedded HTTP server share it: the request bodies being read
// by all of them have one bound, clients that only hold their connections
// give them up to newcomers, and WebSocket clients that flood requests
// without reading the replies cost the others nothing. Real clients on
// loopback, from several local addresses.

#include "WebTestSupport.h"

#include <utils/BodyBudget.h>
#include <utils/ClientSlots.h>
#include <utils/SocketState.h>
#include <webserver/QtHttpClientWrapper.h>
#include <webserver/QtHttpServer.h>
#include <common/HeapPeak.h>
#include <common/LoopbackCrowd.h>
#include <common/PartialBodySender.h>
#include <common/SlowReaderSocket.h>
#include <common/TestTlsPair.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

const QByteArray kHeartBeat = "GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

QHostAddress loopback(int last)
{
	return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

QByteArray post(const QByteArray& body)
{
	return "POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
		+ QByteArray::number(body.size()) + "\r\n\r\n" + body;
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
	limits.webSocketFrameMs = 600000;
	return limits;
}

using Senders = std::vector<std::unique_ptr<testsupport::PartialBodySender>>;

// Until each sender has sent all it has, or was closed.
bool sendAll(Senders& senders)
{
	return waitFor([&]() {
		bool done = true;
		for (auto& sender : senders)
			done = sender->pump() && done;
		return done;
	}, 120000);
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

	// The size of the largest reply a flooder can be sent: the schema.
	qsizetype schemaReply()
	{
		WsClient probe;
		const std::optional<HttpReply> upgraded = probe.open(server.port(), QByteArray(), loopback(7));
		if (!upgraded.has_value())
			return 0;
		probe.sendText(R"({"command":"config","subcommand":"getschema"})");
		const std::optional<QByteArray> text = probe.message();
		return text.has_value() ? text->size() : 0;
	}

	// What the server holds reserved for the bodies and messages being read.
	qint64 bodiesHeld()
	{
		qint64 held = 0;
		server.forEach<QtHttpServer>([&held](QtHttpServer* http) { held += http->bodyBudget()->held(); });
		return held;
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
	Senders senders;
	for (int i = 0; i < 256; ++i)
		senders.push_back(std::make_unique<testsupport::PartialBodySender>(server.port(), 1 + i % 8, kBody, kBody - 100));
	ASSERT_TRUE(sendAll(senders));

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

	// the budget is whole again: bodies that fill it, read at once from six
	// addresses, are all taken
	EXPECT_EQ(bodiesHeld(), 0);
	std::vector<std::unique_ptr<RawClient>> filling;
	const QByteArray body = R"({"command":"help","tan":8,"pad":")" + QByteArray(kBody - 64, 'f') + "\"}";
	for (int i = 0; i < 6; ++i)
	{
		filling.push_back(std::make_unique<RawClient>());
		ASSERT_TRUE(filling.back()->connectTo(server.port(), loopback(21 + i)));
		filling.back()->send(post(body).chopped(100));
	}
	ASSERT_TRUE(waitFor([&]() { return bodiesHeld() == 6 * body.size(); })) << bodiesHeld();
	for (auto& client : filling)
	{
		client->send(post(body).right(100));
		const std::optional<HttpReply> filled = client->reply();
		ASSERT_TRUE(filled.has_value());
		EXPECT_EQ(filled->status, 200);
	}
	EXPECT_EQ(bodiesHeld(), 0);
}

// The 32 connections of one address, each idle after one request: a
// newcomer of that address is served at once, in the place of the longest
// idle one, and so is a WebSocket of that address with its first message
// (its upgrade is answered from the room).
TEST_F(SharedServerTest, IdleKeepAliveConnectionsGiveWay)
{
	std::vector<std::unique_ptr<RawClient>> idle;
	for (int i = 0; i < 32; ++i)
	{
		idle.push_back(std::make_unique<RawClient>());
		ASSERT_TRUE(idle.back()->connectTo(server.port(), loopback(1))) << i;
		ASSERT_TRUE(alive(*idle.back())) << i;
	}

	// (once the last of them has been idle a second: one that just spoke is busy)
	std::unique_ptr<RawClient> newcomer;
	EXPECT_TRUE(waitFor([&]() {
		newcomer = std::make_unique<RawClient>();
		return newcomer->connectTo(server.port(), loopback(1)) && alive(*newcomer, 2000);
	}));
	EXPECT_TRUE(idle.front()->waitClosed()) << "the longest idle gave way";
	EXPECT_TRUE(idle.front()->buffer().isEmpty());

	WsClient socket;
	const std::optional<HttpReply> upgraded = socket.open(server.port(), QByteArray(), loopback(1));
	ASSERT_TRUE(upgraded.has_value());
	EXPECT_EQ(upgraded->status, 101);
	EXPECT_EQ(idle[1]->socket().state(), QAbstractSocket::ConnectedState);
	socket.sendText(R"({"command":"sysinfo","tan":1})");
	EXPECT_TRUE(idle[1]->waitClosed());

	for (size_t i = 2; i < idle.size(); ++i)
		EXPECT_EQ(idle[i]->socket().state(), QAbstractSocket::ConnectedState) << i;
}

// 256 WebSockets from 8 addresses that never send a message and do not
// answer the server's ping: their upgrade alone finished no request, and
// they wait in the room, taking no place. A client of a ninth address is
// served beside them, none of them closed for it.
TEST_F(SharedServerTest, SilentWebSocketsTakeNoPlace)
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
	EXPECT_EQ(connections(), 257);
	for (auto& client : silent)
		EXPECT_EQ(client->socket().state(), QAbstractSocket::ConnectedState);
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
// flooders are held back (not read), not closed. What the server takes on
// for each of them (its own buffer and the kernel's) stays within the read
// backlog, the replies of one turn and the small kernel send buffer, however
// long they flood: their requests wait in the kernel.
TEST_F(SharedServerTest, WebSocketsThatDoNotReadCostTheOthersNothing)
{
	const qsizetype schema = schemaReply();
	ASSERT_GT(schema, 0);
	const HttpLimits limits = patientLimits();
	// a turn brings one reply past the bound of a turn at most
	const qint64 bound = limits.readBacklog + limits.replyBytesPerTurn + schema + 16 + 2 * limits.kernelSendBuffer
		+ 64 * 1024;
	// the most the server took on for one client
	const auto mostTakenOn = [&]() {
		qint64 most = 0;
		server.forEach<QTcpSocket>([&most](QTcpSocket* socket) {
			most = std::max(most, socket->bytesToWrite() + SocketState::unsentBytes(socket->socketDescriptor()));
		});
		return most;
	};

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
		EXPECT_LE(mostTakenOn(), bound) << "round " << round << ", a reply of the schema has " << schema << " bytes";
	}
	EXPECT_EQ(flood(), 40);
}

// WebSockets that ask for the schema without pause and never read are served
// a bounded share of each turn of the network thread, until they are held
// back: what their requests bring between two turns (counted by a call that
// queues itself again each turn, as the clients' own continuations are
// queued) is one reply past the bytes a turn may bring at most, not the
// replies of every request the turn could read.
TEST_F(SharedServerTest, WebSocketFloodersGetABoundedShareOfEachTurn)
{
	const qsizetype schema = schemaReply();
	ASSERT_GT(schema, 0);
	const HttpLimits limits = patientLimits();

	std::vector<std::unique_ptr<SchemaFlooder>> flooders;
	for (int i = 0; i < 8; ++i)
	{
		flooders.push_back(std::make_unique<SchemaFlooder>(server.port(), 2 + i % 2));
		ASSERT_TRUE(flooders.back()->isOpen()) << i;
	}
	const auto flood = [&]() {
		for (auto& flooder : flooders)
			flooder->flood();
	};

	// counted in the server's thread: the bytes handed to the kernel and
	// those still in the socket, for each flooder (those of 127.0.0.2 and 3)
	struct Share
	{
		QPointer<QTcpSocket> socket;
		qint64 written = 0;
		qint64 last = 0;
	};
	std::vector<Share> shares;
	std::vector<QMetaObject::Connection> counting;
	qint64 most = 0;
	std::atomic<int> turns = 0;
	std::atomic<bool> heldBack = false;
	flood();
	server.forEach<QTcpSocket>([&](QTcpSocket* socket) {
		const QHostAddress peer = socket->peerAddress();
		const auto from = [&peer](int last) { return peer.isEqual(loopback(last), QHostAddress::ConvertV4MappedToIPv4); };
		if (socket->state() != QAbstractSocket::ConnectedState || !(from(2) || from(3)))
			return;
		const size_t index = shares.size();
		shares.push_back({ socket });
		counting.push_back(QObject::connect(socket, &QTcpSocket::bytesWritten,
			[&shares, index](qint64 bytes) { shares[index].written += bytes; }));
	});
	ASSERT_EQ(shares.size(), flooders.size());
	// the first call only takes the count from which the turns are measured;
	// once stopped, a call still queued touches nothing of this test
	const auto stopped = std::make_shared<bool>(false);
	std::function<void()> turn = [&, stopped]() {
		if (*stopped)
			return;
		bool all = true;
		for (Share& share : shares)
		{
			if (share.socket == nullptr)
				continue;
			const qint64 produced = share.written + share.socket->bytesToWrite();
			if (turns > 0)
				most = std::max(most, produced - share.last);
			share.last = produced;
			all = all && share.socket->bytesToWrite() > limits.readBacklog;
		}
		++turns;
		if (all)
			heldBack = true;
		else
			QMetaObject::invokeMethod(server.server(), turn, Qt::QueuedConnection);
	};
	QMetaObject::invokeMethod(server.server(), turn, Qt::QueuedConnection);
	const bool done = waitFor([&]() {
		flood();
		return heldBack.load();
	});
	runIn(server.server(), [&]() {
		*stopped = true;
		for (const QMetaObject::Connection& connection : counting)
			QObject::disconnect(connection);
	});
	ASSERT_TRUE(done) << turns << " turns";
	EXPECT_LE(most, limits.replyBytesPerTurn + schema + 16)
		<< "a reply of the schema has " << schema << " bytes, " << turns << " turns";
	// the flooders were served over several turns, each time up to the bound
	EXPECT_GT(turns.load(), 2);
	EXPECT_GE(most, std::min<qint64>(schema, limits.replyBytesPerTurn));
}

// A WebSocket and an HTTP keep-alive connection each send 60 requests for
// the schema at once and read their replies, beside WebSockets that flood
// without reading: each turn handles only a part of their requests, they are
// held back and resumed many times, and every request is answered, in order.
TEST_F(SharedServerTest, ClientsThatReadGetEveryAnswerBesideFlooders)
{
	std::vector<std::unique_ptr<SchemaFlooder>> flooders;
	for (int i = 0; i < 8; ++i)
	{
		flooders.push_back(std::make_unique<SchemaFlooder>(server.port(), 2 + i % 2));
		ASSERT_TRUE(flooders.back()->isOpen()) << i;
		flooders.back()->flood();
	}
	constexpr int kRequests = 60;
	const auto schemaRequest = [](int tan) {
		return QStringLiteral(R"({"command":"config","subcommand":"getschema","tan":%1})").arg(tan).toUtf8();
	};

	WsClient ws;
	ASSERT_TRUE(ws.open(server.port(), QByteArray(), loopback(4)).has_value());
	RawClient http;
	ASSERT_TRUE(http.connectTo(server.port(), loopback(5)));
	QByteArray wsRequests;
	QByteArray httpRequests;
	for (int tan = 0; tan < kRequests; ++tan)
	{
		wsRequests += WsClient::frame(WebSocketFrames::Text, schemaRequest(tan));
		httpRequests += "GET /json-rpc?request=" + QUrl::toPercentEncoding(QString::fromUtf8(schemaRequest(tan)))
			+ " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
	}
	ws.send(wsRequests);
	http.send(httpRequests);

	for (int tan = 0; tan < kRequests; ++tan)
	{
		for (auto& flooder : flooders)
			flooder->flood();
		const std::optional<QByteArray> message = ws.message();
		ASSERT_TRUE(message.has_value()) << "WebSocket, request " << tan;
		const QJsonObject overWs = parse(*message);
		EXPECT_EQ(overWs.value("tan").toInt(-1), tan);
		EXPECT_TRUE(overWs.value("success").toBool()) << tan;

		const std::optional<HttpReply> reply = http.reply();
		ASSERT_TRUE(reply.has_value()) << "HTTP, request " << tan;
		EXPECT_EQ(reply->status, 200);
		const QJsonObject overHttp = parse(reply->body);
		EXPECT_EQ(overHttp.value("tan").toInt(-1), tan);
		EXPECT_TRUE(overHttp.value("success").toBool()) << tan;
	}
}

namespace {

// A raw non-blocking WebSocket from 127.0.0.`fromLast` that sends one text
// frame of `payload` bytes without fin (masked with the key 0, so that the
// payload is sent as it is) from one shared buffer, and waits: a message
// begun and never finished.
std::unique_ptr<testsupport::PartialBodySender> partialMessage(quint16 port, int fromLast, qint64 payload)
{
	QByteArray head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
					  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
		+ QByteArray::fromHex("01ff");
	for (int shift = 56; shift >= 0; shift -= 8)
		head.append(static_cast<char>((static_cast<quint64>(payload) >> shift) & 0xFF));
	head.append(QByteArray(4, '\0'));
	return std::make_unique<testsupport::PartialBodySender>(port, fromLast, std::move(head), payload);
}

} // namespace

// 256 WebSockets from 8 addresses each send all of a 10 MiB text frame
// without fin and wait: the messages held together stay within the server's
// budget (the others are closed with 1013), a client of a ninth address is
// served meanwhile, and the memory is given back once they have gone.
TEST_F(SharedServerTest, UnfinishedMessagesFromManyPeers)
{
	constexpr qint64 kFrame = 10 * 1024 * 1024 - 4096;
	const int64_t before = testsupport::heapInUse();
	testsupport::HeapPeak peak;
	Senders senders;
	for (int i = 0; i < 256; ++i)
		senders.push_back(partialMessage(server.port(), 1 + i % 8, kFrame));
	ASSERT_TRUE(sendAll(senders));

	WsClient other;
	const std::optional<HttpReply> upgraded = other.open(server.port(), QByteArray(), loopback(9));
	ASSERT_TRUE(upgraded.has_value());
	ASSERT_EQ(upgraded->status, 101);
	other.sendText(R"({"command":"help","tan":7})");
	const std::optional<QByteArray> reply = other.message();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(*reply).value("tan").toInt(), 7);
	EXPECT_LE(bodiesHeld(), HttpLimits().maxBodyTotal);

	EXPECT_LT(peak.growth(), int64_t(400) << 20);

	senders.clear();
	EXPECT_TRUE(waitFor([&]() { return connections() <= 1; }));
	EXPECT_EQ(bodiesHeld(), 0);
	EXPECT_TRUE(waitFor([&]() { return testsupport::heapInUse() - before < (int64_t(64) << 20); }))
		<< (testsupport::heapInUse() - before) / (1024 * 1024) << " MiB more than before";
}

// 30 connections from 30 addresses each have a POST of 2.1 MiB answered and
// stay, idle or upgraded to a silent WebSocket: what they held goes with the
// answers, and a request of 3 MB from another address is served.
TEST_F(SharedServerTest, BodiesGoWithTheirAnswers)
{
	const QByteArray body = R"({"command":"help","tan":3,"pad":")" + QByteArray(2100 * 1024, 'p') + "\"}";
	std::vector<std::unique_ptr<RawClient>> clients;
	for (int i = 0; i < 30; ++i)
	{
		clients.push_back(std::make_unique<RawClient>());
		RawClient& client = *clients.back();
		ASSERT_TRUE(client.connectTo(server.port(), loopback(11 + i)));
		client.send(post(body));
		const std::optional<HttpReply> reply = client.reply();
		ASSERT_TRUE(reply.has_value()) << i;
		ASSERT_EQ(reply->status, 200) << i;
		if (i % 2 == 0)
			continue;
		client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
					"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
		const std::optional<HttpReply> upgraded = client.reply();
		ASSERT_TRUE(upgraded.has_value()) << i;
		ASSERT_EQ(upgraded->status, 101) << i;
	}
	EXPECT_EQ(bodiesHeld(), 0);

	RawClient other;
	ASSERT_TRUE(other.connectTo(server.port(), loopback(41)));
	other.send(post(R"({"command":"help","tan":9,"pad":")" + QByteArray(3000 * 1000, 'q') + "\"}"));
	const std::optional<HttpReply> reply = other.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 200);
	for (auto& client : clients)
		EXPECT_EQ(client->socket().state(), QAbstractSocket::ConnectedState);
}

namespace {

// A keep-alive HTTP connection on a raw socket, which tells a clean end of
// the connection (the server ended its side) from a reset.
class KeepAliveClient
{
public:
	enum class Outcome
	{
		Pending,
		Answered,
		Ended,
		Reset
	};

	KeepAliveClient(quint16 port, int fromLast)
		: _fd(testsupport::connectFrom(port, testsupport::loopbackHost(fromLast), false))
	{
		if (_fd >= 0)
			::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
	}
	~KeepAliveClient() { close(); }

	KeepAliveClient(const KeepAliveClient&) = delete;
	KeepAliveClient& operator=(const KeepAliveClient&) = delete;

	bool isOpen() const { return _fd >= 0; }

	void send(const QByteArray& request)
	{
		_outcome = Outcome::Pending;
		if (_fd < 0 || ::send(_fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) != request.size())
			_outcome = errno == ECONNRESET || errno == EPIPE ? Outcome::Reset : Outcome::Ended;
	}

	// What became of the last request so far.
	Outcome outcome()
	{
		char buffer[4096];
		while (_outcome == Outcome::Pending)
		{
			const ssize_t got = ::recv(_fd, buffer, sizeof(buffer), 0);
			if (got > 0)
			{
				_in.append(buffer, got);
				const qsizetype end = _in.indexOf("\r\n\r\n");
				const qsizetype at = _in.indexOf("Content-Length: ");
				if (end < 0 || at < 0)
					continue;
				const qsizetype length = _in.mid(at + 16, _in.indexOf('\r', at) - at - 16).toLongLong();
				if (_in.size() >= end + 4 + length)
				{
					_in.remove(0, end + 4 + length);
					_outcome = Outcome::Answered;
				}
				continue;
			}
			if (got == 0)
				_outcome = _in.isEmpty() ? Outcome::Ended : Outcome::Reset;
			else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
				_outcome = Outcome::Reset;
			break;
		}
		return _outcome;
	}

	void close()
	{
		if (_fd >= 0)
			::close(_fd);
		_fd = -1;
	}

private:
	int _fd;
	Outcome _outcome = Outcome::Pending;
	QByteArray _in;
};

} // namespace

// The 32 keep-alive connections of one address each send a request the
// moment a 33rd connects, 20 times over. A connection whose request has
// arrived keeps its place and is answered, and so is one answered a moment
// ago while its address holds no more than its share: every one of the 32
// requests is answered each time (the newcomer waits for its turn), and no
// connection of the 32 is ended.
TEST_F(SharedServerTest, GivingWayLosesNoRequest)
{
	std::vector<std::unique_ptr<KeepAliveClient>> clients;
	for (int i = 0; i < 32; ++i)
	{
		clients.push_back(std::make_unique<KeepAliveClient>(server.port(), 1));
		ASSERT_TRUE(clients.back()->isOpen());
		clients.back()->send(kHeartBeat);
		ASSERT_TRUE(waitFor([&]() { return clients.back()->outcome() != KeepAliveClient::Outcome::Pending; }));
		ASSERT_EQ(clients.back()->outcome(), KeepAliveClient::Outcome::Answered) << i;
	}

	for (int round = 0; round < 20; ++round)
	{
		SCOPED_TRACE(round);
		KeepAliveClient newcomer(server.port(), 1);
		ASSERT_TRUE(newcomer.isOpen());
		for (auto& client : clients)
			client->send(kHeartBeat);
		ASSERT_TRUE(waitFor([&]() {
			return std::all_of(clients.begin(), clients.end(),
				[](auto& client) { return client->outcome() != KeepAliveClient::Outcome::Pending; });
		}));
		int answered = 0;
		for (auto& client : clients)
			answered += client->outcome() == KeepAliveClient::Outcome::Answered ? 1 : 0;
		EXPECT_EQ(answered, 32);
		newcomer.close();
		ASSERT_TRUE(waitFor([&]() { return connections() == 32; })) << connections() << " connections";
	}
}

namespace {

// Short times for what a connection may take, but a long one for a first
// request: the silent ones have to give way, not time out.
HttpLimits brisk()
{
	HttpLimits limits = patientLimits();
	limits.bodySilenceMs = 500;
	limits.keepAliveIdleMs = 500;
	limits.closeGraceMs = 500;
	return limits;
}

class BriskServerTest : public SharedServerTest
{
protected:
	BriskServerTest() { server.forEach<QtHttpServer>([](QtHttpServer* http) { http->setLimits(brisk()); }); }
};

} // namespace

// All 256 connections taken, 32 from each of 8 addresses, by clients that do
// little: connections that never send a request, bodies that trickle below
// the floor, clients that never read their replies. A client of a ninth
// address is served within seconds in each case: the silent ones give way,
// the others are ended by their time limits.
TEST_F(BriskServerTest, CrowdsThatDoLittleLockNobodyOut)
{
	enum class Kind
	{
		Silent,
		Trickling,
		NotReading
	};
	const struct
	{
		const char* what;
		Kind kind;
	} rows[] = { { "never a request", Kind::Silent }, { "bodies that trickle", Kind::Trickling },
		{ "replies never read", Kind::NotReading } };
	const QByteArray schema = post(R"({"command":"config","subcommand":"getschema","tan":1})");
	for (const auto& row : rows)
	{
		SCOPED_TRACE(row.what);
		std::vector<int> crowd;
		for (int i = 0; i < 256; ++i)
		{
			const int fd = testsupport::connectFrom(server.port(), testsupport::loopbackHost(1 + i % 8), row.kind == Kind::NotReading);
			ASSERT_GE(fd, 0) << i;
			::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
			const QByteArray first = row.kind == Kind::Trickling ? post(QByteArray(1000, ' ')).chopped(999)
				: row.kind == Kind::NotReading                      ? schema
																	: QByteArray();
			if (!first.isEmpty())
				::send(fd, first.constData(), static_cast<size_t>(first.size()), MSG_NOSIGNAL);
			crowd.push_back(fd);
		}
		// (the others may be ended by their time limits meanwhile)
		if (row.kind == Kind::Silent)
		{
			ASSERT_TRUE(waitFor([&]() { return connections() == 256; })) << connections();
		}

		bool served = false;
		ASSERT_TRUE(waitFor([&]() {
			if (row.kind == Kind::Trickling)
			{
				for (int fd : crowd)
					::send(fd, " ", 1, MSG_NOSIGNAL);
			}
			RawClient newcomer;
			served = newcomer.connectTo(server.port(), loopback(9)) && alive(newcomer, 500);
			return served;
		}));
		for (int fd : crowd)
			::close(fd);
		ASSERT_TRUE(waitFor([&]() { return connections() == 0; })) << connections();
	}
}

namespace {

// The frames a WebSocket client has been sent until now, the close frame's code among them (0: none).
int closeCodeOf(WsClient& client)
{
	while (std::optional<WsFrame> frame = client.next(0))
	{
		if (frame->opcode == WebSocketFrames::Close)
			return frame->closeCode();
	}
	return 0;
}

} // namespace

// 256 WebSockets of 8 addresses, silent or asking for "sysinfo" every 3 s,
// plain and over TLS: a newcomer of a ninth address is served within
// seconds, and so is each later one (the earlier stay). Silent ones wait in
// the room and take no place; of those that ask, which hold every place,
// the longest idle WebSocket of an address holding the most is closed with
// 1001 for each.
TEST(UpgradedCrowdTest, ANinthAddressIsServedBesideAFullServerOfWebSockets)
{
	const struct
	{
		const char* what;
		bool tls;
		bool asking;
	} rows[] = { { "silent", false, false }, { "silent, over TLS", true, false }, { "asking every 3 s", false, true } };
	for (const auto& row : rows)
	{
		SCOPED_TRACE(row.what);
		QTemporaryDir data;
		if (row.tls)
		{
			ASSERT_TRUE(testsupport::placeTestTlsPair(data.path()));
		}
		WebServerInThread server(row.tls, webConfig(freePort(), freePort()), data.path(), patientLimits());
		const quint16 port = server.port();
		std::vector<std::unique_ptr<WsClient>> crowd;
		for (int i = 0; i < 256; ++i)
		{
			crowd.push_back(std::make_unique<WsClient>(row.tls));
			const std::optional<HttpReply> reply = crowd.back()->open(port, QByteArray(), loopback(1 + i / 32));
			ASSERT_TRUE(reply.has_value()) << i;
			ASSERT_EQ(reply->status, 101) << i;
			if (!row.asking)
				continue;
			// its first message takes it to a place
			crowd.back()->sendText(R"({"command":"sysinfo"})");
			std::optional<WsFrame> answer = crowd.back()->next();
			while (answer.has_value() && answer->opcode != WebSocketFrames::Text)
				answer = crowd.back()->next();
			ASSERT_TRUE(answer.has_value()) << i;
		}
		QElapsedTimer sinceAsked;
		sinceAsked.start();
		const auto keepAsking = [&]() {
			if (!row.asking || sinceAsked.elapsed() < 3000)
				return;
			sinceAsked.restart();
			for (auto& client : crowd)
				if (client->socket().state() == QAbstractSocket::ConnectedState)
					client->sendText(R"({"command":"sysinfo"})");
		};

		std::vector<std::unique_ptr<RawClient>> newcomers;
		for (int attempt = 0; attempt < 3; ++attempt)
		{
			SCOPED_TRACE(attempt);
			ASSERT_TRUE(waitFor([&]() {
				keepAsking();
				auto newcomer = std::make_unique<RawClient>(row.tls);
				if (!newcomer->connectTo(port, loopback(9)) || !alive(*newcomer, 2000))
					return false;
				newcomers.push_back(std::move(newcomer));
				return true;
			}, 30000));
		}
		int goingAway = 0;
		if (row.asking)
		{
			EXPECT_TRUE(waitFor([&]() {
				for (auto& client : crowd)
					goingAway += closeCodeOf(*client) == WebSocketFrames::GoingAway ? 1 : 0;
				return goingAway >= 3;
			})) << goingAway;
		}
		else
		{
			for (auto& client : crowd)
				EXPECT_EQ(client->socket().state(), QAbstractSocket::ConnectedState);
		}
	}
}

// Every slot held by WebSockets of two addresses that send pings without
// pause and never read, plain and over TLS: their pongs wait unsent (the
// server stops reading them once enough waits), which answers no request,
// and a newcomer of a third address is served, one of them giving way long
// before it would count as not reading.
TEST(UpgradedCrowdTest, PongsWaitingUnsentKeepNoPlace)
{
	for (const bool tls : { false, true })
	{
		SCOPED_TRACE(tls ? "over TLS" : "plain");
		QTemporaryDir data;
		if (tls)
		{
			ASSERT_TRUE(testsupport::placeTestTlsPair(data.path()));
		}
		HttpLimits limits = patientLimits();
		limits.maxClients = 8;
		limits.maxClientsPerPeer = 4;
		WebServerInThread server(tls, webConfig(freePort(), freePort()), data.path(), limits);
		server.forEach<ClientSlots>([](ClientSlots* clientSlots) {
			ClientSlots::Timing timing;
			timing.notReadingMs = 600000;
			clientSlots->setTiming(timing);
		});
		const quint16 port = server.port();
		std::vector<std::unique_ptr<WsClient>> crowd;
		for (int i = 0; i < limits.maxClients; ++i)
		{
			crowd.push_back(std::make_unique<WsClient>(tls));
			const std::optional<HttpReply> reply = crowd.back()->open(port, QByteArray(), loopback(1 + i % 2));
			ASSERT_TRUE(reply.has_value()) << i;
			ASSERT_EQ(reply->status, 101) << i;
			// what the server sends stays in the kernel's buffers
			crowd.back()->socket().setReadBufferSize(1);
		}
		QByteArray pings;
		for (int i = 0; i < 64; ++i)
			pings += WsClient::frame(WebSocketFrames::Ping, QByteArray(125, 'p'));
		std::vector<qint64> pushed(crowd.size(), 0);
		// what waits in the client, encrypted or not
		const auto waiting = [](QTcpSocket& socket) {
			const auto* ssl = qobject_cast<QSslSocket*>(&socket);
			return socket.bytesToWrite() + (ssl != nullptr ? ssl->encryptedBytesToWrite() : 0);
		};
		const auto push = [&]() {
			for (size_t i = 0; i < crowd.size(); ++i)
			{
				QTcpSocket& socket = crowd[i]->socket();
				if (socket.state() == QAbstractSocket::ConnectedState && waiting(socket) < 64 * 1024)
				{
					socket.write(pings);
					pushed[i] += pings.size();
				}
			}
		};
		// each has sent far more pings than the buffers between it and the
		// server hold of its pongs, and the server holds the rest of them
		ASSERT_TRUE(waitFor([&]() {
			push();
			return std::all_of(crowd.begin(), crowd.end(), [&](const std::unique_ptr<WsClient>& client) {
				return waiting(client->socket()) >= 64 * 1024;
			}) && *std::min_element(pushed.begin(), pushed.end()) >= 512 * 1024;
		}, 60000));

		EXPECT_TRUE(waitFor([&]() {
			push();
			RawClient newcomer(tls);
			if (!newcomer.connectTo(port, loopback(3)))
				return false;
			newcomer.send(kHeartBeat);
			const std::optional<HttpReply> reply = newcomer.reply(500);
			return reply.has_value() && reply->body == "alive";
		}));
	}
}

// The server kept full by 256 keep-alive connections of 8 addresses, each
// opened again at once when the server closes it, with a request: a
// newcomer of a ninth address that sends its request 20 ms after it
// connected is served within seconds, every time (it is not closed for the
// crowd before it could speak).
TEST_F(SharedServerTest, ANewcomerHasTimeToSpeakBesideAReopeningCrowd)
{
	struct Member
	{
		int fd = -1;
		int from = 0;
	};
	std::vector<Member> crowd(256);
	const auto open = [&](Member& member) {
		member.fd = testsupport::connectFrom(server.port(), testsupport::loopbackHost(member.from), false);
		if (member.fd < 0)
			return;
		::fcntl(member.fd, F_SETFL, ::fcntl(member.fd, F_GETFL) | O_NONBLOCK);
		::send(member.fd, kHeartBeat.constData(), static_cast<size_t>(kHeartBeat.size()), MSG_NOSIGNAL);
	};
	// reopens those the server closed, and reads what the others were sent
	const auto keepCrowd = [&]() {
		for (Member& member : crowd)
		{
			char buffer[4096];
			const ssize_t got = member.fd < 0 ? 0 : ::recv(member.fd, buffer, sizeof(buffer), 0);
			if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
				continue;
			if (member.fd >= 0)
				::close(member.fd);
			open(member);
		}
	};
	for (size_t i = 0; i < crowd.size(); ++i)
	{
		crowd[i].from = 1 + static_cast<int>(i % 8);
		open(crowd[i]);
		ASSERT_GE(crowd[i].fd, 0) << i;
	}
	ASSERT_TRUE(waitFor([&]() {
		keepCrowd();
		return connections() >= 256;
	})) << connections();

	// (each within seconds: a crowd that has just spoken is busy for a moment,
	// and a newcomer may be refused at once; one that got in is never closed
	// for the crowd, cleanly as one that gives way is, before it spoke)
	int closedBeforeItSpoke = 0;
	const auto servedAfterSpeakingLate = [&]() {
		RawClient newcomer;
		if (!newcomer.connectTo(server.port(), loopback(9)))
			return false;
		QElapsedTimer connected;
		connected.start();
		waitFor([&]() {
			keepCrowd();
			return connected.elapsed() >= 20;
		});
		newcomer.send(kHeartBeat);
		std::optional<HttpReply> reply;
		waitFor([&]() {
			keepCrowd();
			newcomer.pump();
			reply = newcomer.reply(0);
			return reply.has_value() || newcomer.socket().state() != QAbstractSocket::ConnectedState;
		});
		closedBeforeItSpoke += !reply.has_value() && newcomer.socket().error() == QAbstractSocket::RemoteHostClosedError;
		return reply.has_value() && reply->status == 200;
	};
	for (int attempt = 0; attempt < 10; ++attempt)
	{
		SCOPED_TRACE(attempt);
		EXPECT_TRUE(waitFor(servedAfterSpeakingLate, 30000));
	}
	EXPECT_EQ(closedBeforeItSpoke, 0);
	for (Member& member : crowd)
		::close(member.fd);
}

// 48 clients of 8 addresses each send a 9,000,000-byte body at once: those
// the server cannot read within its budget, refused at once or closed to
// make room for another address's body, each get their answer (503) before
// the close, as those that were read get theirs.
TEST_F(SharedServerTest, EveryLargeBodyOfACrowdGetsAStatusLine)
{
	constexpr int kClients = 48;
	constexpr qsizetype kBody = 9'000'000;
	const quint16 port = server.port();
	std::atomic<int> done{ 0 };
	std::vector<QByteArray> statusLines(kClients);
	std::vector<std::thread> clients;
	for (int i = 0; i < kClients; ++i)
	{
		clients.emplace_back([&, i]() {
			const int fd = testsupport::connectFrom(port, testsupport::loopbackHost(1 + i % 8), false);
			if (fd >= 0)
			{
				const QByteArray head = "POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
										"Content-Length: " + QByteArray::number(kBody) + "\r\n\r\n";
				const QByteArray chunk(64 * 1024, ' ');
				bool open = ::send(fd, head.constData(), static_cast<size_t>(head.size()), MSG_NOSIGNAL) == head.size();
				for (qsizetype sent = 0; open && sent < kBody;)
				{
					const ssize_t written = ::send(fd, chunk.constData(),
						static_cast<size_t>(std::min<qsizetype>(chunk.size(), kBody - sent)), MSG_NOSIGNAL);
					open = written > 0;
					sent += std::max<ssize_t>(written, 0);
				}
				// the answer, also after the server stopped taking the body
				timeval patience{ 120, 0 };
				::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
				QByteArray reply;
				char c = 0;
				while (!reply.endsWith("\r\n") && ::recv(fd, &c, 1, 0) == 1)
					reply += c;
				statusLines[static_cast<size_t>(i)] = reply;
				::close(fd);
			}
			++done;
		});
	}
	// the main thread's events run meanwhile: the API objects call into it
	EXPECT_TRUE(waitFor([&]() { return done == kClients; }, 300000));
	for (std::thread& client : clients)
		client.join();
	int refused = 0;
	for (int i = 0; i < kClients; ++i)
	{
		const QByteArray& line = statusLines[static_cast<size_t>(i)];
		EXPECT_TRUE(line.startsWith("HTTP/1.1 ")) << i << ": " << line.toStdString();
		refused += line.startsWith("HTTP/1.1 503") ? 1 : 0;
	}
	EXPECT_GT(refused, 0) << "the budget was never full";
}

// A keep-alive client pipelines 30 schema requests (about 160 KB each) and
// reads at 300 KB/s: the server holds its requests back while their replies
// wait, and the time for a request does not run meanwhile: all 30 are
// answered, in order.
TEST_F(SharedServerTest, APipeliningClientThatReadsSlowlyGetsEveryAnswer)
{
	const int fd = testsupport::connectFrom(server.port(), testsupport::loopbackHost(1), false);
	ASSERT_GE(fd, 0);
	const int receiveBuffer = 32 * 1024;
	::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
	QByteArray requests;
	for (int tan = 1; tan <= 30; ++tan)
	{
		const QByteArray query = QUrl::toPercentEncoding(
			QStringLiteral(R"({"command":"config","subcommand":"getschema","tan":%1})").arg(tan).toUtf8());
		requests += "GET /json-rpc?request=" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
	}
	ASSERT_EQ(::send(fd, requests.constData(), static_cast<size_t>(requests.size()), MSG_NOSIGNAL), requests.size());

	// 3,000 bytes every 10 ms
	QByteArray stream;
	QList<int> tans;
	bool closed = false;
	QElapsedTimer reading;
	reading.start();
	qint64 taken = 0;
	waitFor([&]() {
		const qint64 allowed = reading.elapsed() * 300 - taken;
		if (allowed > 0)
		{
			QByteArray chunk(static_cast<qsizetype>(std::min<qint64>(allowed, 64 * 1024)), Qt::Uninitialized);
			const ssize_t got = ::recv(fd, chunk.data(), static_cast<size_t>(chunk.size()), 0);
			closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
			if (got > 0)
			{
				taken += got;
				stream += chunk.left(got);
			}
		}
		// the whole replies so far
		while (true)
		{
			const qsizetype headEnd = stream.indexOf("\r\n\r\n");
			if (headEnd < 0)
				break;
			const QByteArray head = stream.left(headEnd);
			const qsizetype at = head.toLower().indexOf("content-length:");
			const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
			if (stream.size() < headEnd + 4 + length)
				break;
			const QJsonObject body = QJsonDocument::fromJson(stream.mid(headEnd + 4, length)).object();
			tans.append(head.startsWith("HTTP/1.1 200") ? body.value("tan").toInt() : -1);
			stream.remove(0, headEnd + 4 + length);
		}
		return closed || tans.size() >= 30;
	}, 180000);
	::close(fd);
	QList<int> expected;
	for (int tan = 1; tan <= 30; ++tan)
		expected.append(tan);
	EXPECT_EQ(tans, expected) << (closed ? "closed by the server" : "");
}

namespace {

using testsupport::CrowdKind;
using testsupport::FloodKind;
using testsupport::HomeCrowdRow;

const QByteArray kUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
							"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
const QByteArray kSysinfoFrame = WsClient::frame(WebSocketFrames::Text, R"({"command":"sysinfo","tan":1})");

// A crowd that keeps every slot of the server busy in its own way, over
// plain HTTP or TLS; the steady client of the row asks over a WebSocket or
// a keep-alive connection.
struct WebCrowdRow
{
	const char* name;
	bool tls;
	CrowdKind kind;
	std::optional<FloodKind> flood;
	bool webSocket;
	// a request head has this long (a trickled one is refused and opened again)
	int requestHeadMs;
};

const CrowdKind kPings = CrowdKind::every(800, WsClient::frame(WebSocketFrames::Ping, "p")).after(kUpgrade, "\r\n\r\n");
const int kHeadMs = HttpLimits().requestHeadMs;

// (the row's name where a failure names the row)
void PrintTo(const WebCrowdRow& row, std::ostream* out)
{
	*out << row.name;
}

const WebCrowdRow kWebCrowds[] = {
	{ "AHeadTrickledAByteEvery800ms", false, CrowdKind::every(800, kHeartBeat).trickled(), std::nullopt, false, 2000 },
	{ "APingEvery800ms", false, kPings, std::nullopt, true, kHeadMs },
	{ "APingEvery800msOverTls", true, kPings, std::nullopt, true, kHeadMs },
	{ "AHeartBeatEvery900ms", false, CrowdKind::every(900, kHeartBeat), std::nullopt, false, kHeadMs },
	{ "AMessageEvery900msOverTls", true, CrowdKind::every(900, kSysinfoFrame).after(kUpgrade, "\r\n\r\n"), std::nullopt,
		true, kHeadMs },
	{ "NewSilentConnections100ASecond", false, CrowdKind(), FloodKind{ 100, 6000 }, false, kHeadMs },
	{ "NewSilentConnections100ASecondOverTls", true, CrowdKind(), FloodKind{ 100, 6000 }, false, kHeadMs },
};

class WebServerCrowdTest : public ::testing::TestWithParam<WebCrowdRow>
{
protected:
	static HttpLimits crowdLimits(const WebCrowdRow& row)
	{
		HttpLimits limits;
		limits.maxClients = testsupport::kCrowdSlots;
		limits.maxClientsPerPeer = testsupport::kCrowdPerAddress;
		limits.requestHeadMs = row.requestHeadMs;
		return limits;
	}

	WebServerCrowdTest()
		: pairPlaced(!GetParam().tls || testsupport::placeTestTlsPair(data.path()))
		, server(GetParam().tls, webConfig(freePort(), freePort()), data.path(), crowdLimits(GetParam()))
	{
	}

	bool full()
	{
		bool taken = false;
		server.forEach<ClientSlots>([&taken](ClientSlots* clientSlots) {
			taken = taken || testsupport::crowded(*clientSlots, static_cast<int>(testsupport::kCrowdAddresses.size()));
		});
		return taken;
	}

	QTemporaryDir data;
	bool pairPlaced;
	WebServerInThread server;
};

} // namespace

// 8 addresses hold every slot, by bytes that complete no request (a head
// trickled, WebSocket pings), by whole requests less than a second apart, or
// by new connections faster than the slots free: a client of a ninth
// address is let in and served at once, each time, and a client of a tenth that
// asks every 3 s is never closed.
TEST_P(WebServerCrowdTest, ANinthAddressIsServedBesideAFullServer)
{
	const WebCrowdRow& row = GetParam();
	ASSERT_TRUE(pairPlaced);
	const quint16 port = server.port();
	const CrowdKind steadyKind = row.webSocket ? CrowdKind::every(3000, kSysinfoFrame).after(kUpgrade, "\r\n\r\n").steady()
											   : CrowdKind::every(3000, kHeartBeat).steady();
	testsupport::LoopbackCrowd steady(port, row.tls, { testsupport::kSteadyAddress }, 1, steadyKind);
	ASSERT_TRUE(waitFor([&]() { return steady.answered() >= 1; }));
	const auto crowd = testsupport::startCrowd(port, row.tls, row.kind, row.flood);

	testsupport::expectANinthAddressServed(*crowd, steady, [this]() { return full(); }, [&]() {
		RawClient newcomer(row.tls);
		if (!newcomer.connectTo(port, loopback(testsupport::kNewcomerAddress)))
			return QStringLiteral("not connected: %1").arg(newcomer.socket().errorString());
		newcomer.send(kHeartBeat);
		std::optional<HttpReply> reply;
		waitFor([&]() {
			reply = newcomer.reply(0);
			return reply.has_value() || newcomer.socket().state() != QAbstractSocket::ConnectedState;
		});
		reply = reply.has_value() ? reply : newcomer.reply(0);
		if (!reply.has_value())
			return QStringLiteral("no answer: %1").arg(newcomer.socket().errorString());
		return reply->status == 200 && reply->body == "alive" ? QString() : QString::fromUtf8(reply->statusLine);
	});
}

INSTANTIATE_TEST_SUITE_P(Crowds, WebServerCrowdTest, ::testing::ValuesIn(kWebCrowds),
	[](const ::testing::TestParamInfo<WebCrowdRow>& info) { return std::string(info.param.name); });

namespace {

// The text messages at the front of what a WebSocket client was sent, taken off.
int takeTextMessages(QByteArray& bytes)
{
	int messages = 0;
	WebSocketFrames::FrameHeader header;
	while (WebSocketFrames::readFrameHeader(bytes.constData(), bytes.size(), header)
		&& static_cast<uint64_t>(bytes.size() - header.size) >= header.payloadLength)
	{
		messages += header.fin && !WebSocketFrames::isControl(header.opcode) ? 1 : 0;
		bytes.remove(0, header.size + static_cast<qsizetype>(header.payloadLength));
	}
	return messages;
}

const HomeCrowdRow kHomeCrowds[] = {
	{ "SilentConnectionsResetAfter1800msAndReopened", CrowdKind().living(1800), std::nullopt },
	{ "WebSocketsPingingEvery900ms", [] {
		 CrowdKind kind = CrowdKind::every(900, WsClient::frame(WebSocketFrames::Ping, "p")).after(kUpgrade, "\r\n\r\n");
		 kind.reopenMs = 50;
		 return kind;
	 }(),
		std::nullopt },
	{ "NewSilentConnections100ASecond", CrowdKind(), FloodKind{ 100, 2500 } },
};

class WebServerHomeTest : public ::testing::TestWithParam<HomeCrowdRow>
{
protected:
	static HttpLimits fewPlaces()
	{
		HttpLimits limits;
		limits.maxClients = testsupport::kFewPlaces;
		limits.maxClientsPerPeer = testsupport::kFewPerAddress;
		return limits;
	}

	// the daemon's own time to speak
	WebServerHomeTest()
		: server(false, webConfig(freePort(), freePort()), data.path(), fewPlaces())
	{
	}

	bool full()
	{
		bool taken = false;
		server.forEach<ClientSlots>([&taken](ClientSlots* clientSlots) {
			taken = taken || testsupport::crowded(*clientSlots, static_cast<int>(testsupport::kManyAddresses.size()));
		});
		return taken;
	}

	QTemporaryDir data;
	WebServerInThread server;
};

} // namespace

// More addresses than places each hold a connection that finishes nothing
// (silent and reopened, a WebSocket that only pings, new ones faster than
// they are read): a WebSocket of 127.0.0.1 asking every 200 ms is never
// closed for them, and every one of its requests is answered.
TEST_P(WebServerHomeTest, AWorkingWebSocketKeepsItsPlace)
{
	const quint16 port = server.port();
	testsupport::LoopbackCrowd home(port, false, { 1 }, 1,
		CrowdKind::every(200, kSysinfoFrame).after(kUpgrade, "\r\n\r\n").counting(takeTextMessages));
	ASSERT_TRUE(waitFor([&]() { return home.replied() >= 1; }));
	const auto crowd = testsupport::startManyAddresses(port, GetParam().kind, GetParam().flood);
	testsupport::expectTheHomeClientServed(home, *crowd, [this]() { return full(); });
}

INSTANTIATE_TEST_SUITE_P(Crowds, WebServerHomeTest, ::testing::ValuesIn(kHomeCrowds),
	[](const ::testing::TestParamInfo<HomeCrowdRow>& info) { return std::string(info.param.name); });

namespace {

// How a newcomer of 127.0.0.1 comes beside a flood of new connections from
// many addresses, faster than the room turns over.
struct FloodNewcomerRow
{
	const char* name;
	bool tls;
	// its address holds a keep-alive connection that works (a heartbeat every 3 s)
	bool working;
	// it opened a silent connection of its own before (as a browser's preconnect does)
	bool preconnect;
	// its last connection, closed by the client a moment before
	bool closedBefore;
	// what each connection of the flood sends once connected (nothing: it is silent)
	QByteArray floodSends;
	// its first request is a large POST sent slowly (about 3 s), while the
	// flood turns a smaller room over every half second
	bool slowLargeRequest;
};

void PrintTo(const FloodNewcomerRow& row, std::ostream* out)
{
	*out << row.name;
}

const FloodNewcomerRow kFloodNewcomers[] = {
	{ "BesideAWorkingConnectionOfItsAddress", false, true, false, false, {}, false },
	{ "AfterASilentConnectionOfItsAddress", false, false, true, false, {}, false },
	{ "OverTlsAfterItClosedItsConnection", true, false, false, true, {}, false },
	{ "ALargePostSentSlowlyBesideACrowdSendingPartOfAHead", false, false, false, false,
		"GET /orvexium_heart_beat HTTP/1.1\r\nHost: x\r\n", true },
	{ "OverTlsALargePostSentSlowlyBesideACrowdSendingOneByte", true, false, false, false, "\x16", true },
};

// (a room of 48 beyond the places, which the flood turns over about every
// second: a TLS handshake on a loaded machine fits in; for a slow request a
// room of 16 beyond 16 places, turned over every half second)
class WebServerFloodTest : public ::testing::TestWithParam<FloodNewcomerRow>
{
protected:
	static HttpLimits crowdPlaces(const FloodNewcomerRow& row)
	{
		HttpLimits limits;
		limits.maxClients = row.slowLargeRequest ? testsupport::kFewPlaces : testsupport::kCrowdSlots;
		limits.maxClientsPerPeer = testsupport::kCrowdPerAddress;
		return limits;
	}

	WebServerFloodTest()
		: pairPlaced(!GetParam().tls || testsupport::placeTestTlsPair(data.path()))
		, server(GetParam().tls, webConfig(freePort(), freePort()), data.path(), crowdPlaces(GetParam()))
	{
	}

	bool full()
	{
		bool taken = false;
		server.forEach<ClientSlots>([&taken](ClientSlots* clientSlots) {
			taken = taken || testsupport::crowded(*clientSlots, static_cast<int>(testsupport::kManyAddresses.size()));
		});
		return taken;
	}

	QTemporaryDir data;
	bool pairPlaced;
	WebServerInThread server;
};

} // namespace

// New connections from many addresses, each held 2 s by its client, keep
// every spot of the room taken and turn it over: a newcomer of 127.0.0.1
// that sends its request at once is answered every time, also when its
// address holds a working connection, opened a silent one a moment before,
// or (over TLS) closed its last one a moment before. Beside a flood whose
// connections each send part of a head, or one byte of a TLS handshake, and
// then nothing, a newcomer whose first request is a large POST sent slowly,
// over several turns of the room, is answered as well: its bytes keep
// coming, so it is never the connection quiet longest.
TEST_P(WebServerFloodTest, ANewcomerThatSpeaksAtOnceIsAnswered)
{
	const FloodNewcomerRow& row = GetParam();
	ASSERT_TRUE(pairPlaced);
	const quint16 port = server.port();
	std::optional<testsupport::LoopbackCrowd> working;
	if (row.working)
	{
		working.emplace(port, false, QList<int>{ 1 }, 1, CrowdKind::every(3000, kHeartBeat).steady());
		ASSERT_TRUE(waitFor([&]() { return working->answered() >= 1; }));
	}
	const auto flood = testsupport::startManyAddresses(port, CrowdKind(),
		FloodKind{ row.slowLargeRequest ? 50 : 100, 2000, row.floodSends });
	ASSERT_TRUE(waitFor([this]() { return full(); }));

	for (int round = 0; round < (row.slowLargeRequest ? 3 : 10); ++round)
	{
		SCOPED_TRACE(round);
		RawClient preconnect(row.tls);
		if (row.preconnect)
		{
			ASSERT_TRUE(preconnect.connectTo(port, loopback(1)));
		}
		if (row.closedBefore)
		{
			RawClient before(row.tls);
			ASSERT_TRUE(before.connectTo(port, loopback(1)));
			EXPECT_TRUE(alive(before));
			before.socket().disconnectFromHost();
		}
		RawClient newcomer(row.tls);
		ASSERT_TRUE(newcomer.connectTo(port, loopback(1)));
		if (!row.slowLargeRequest)
		{
			EXPECT_TRUE(alive(newcomer)) << newcomer.socket().errorString().toStdString();
			continue;
		}
		// a picture of 300 KB
		const QByteArray body = R"({"command":"image","imagewidth":100,"imageheight":1000,"imagedata":")"
			+ QByteArray(100 * 1000 * 3, '\x40').toBase64() + R"(","format":"rgb","priority":60,"duration":2000,"origin":"slow link","tan":)"
			+ QByteArray::number(100 + round) + "}";
		EXPECT_TRUE(testsupport::sendSlowly(newcomer.socket(), post(body)))
			<< "cut as it sent: " << newcomer.socket().errorString().toStdString();
		const std::optional<HttpReply> reply = newcomer.reply();
		ASSERT_TRUE(reply.has_value()) << newcomer.socket().errorString().toStdString();
		EXPECT_EQ(reply->status, 200);
		const QJsonObject answer = QJsonDocument::fromJson(reply->body).object();
		EXPECT_EQ(answer.value("tan").toInt(), 100 + round) << reply->body.toStdString();
		EXPECT_TRUE(answer.value("success").toBool()) << reply->body.toStdString();
	}
	if (working.has_value())
	{
		EXPECT_EQ(working->endedByServer(), 0);
	}
	EXPECT_GT(flood->endedByServer(), 0) << "the flood turned the room over";
}

INSTANTIATE_TEST_SUITE_P(Crowds, WebServerFloodTest, ::testing::ValuesIn(kFloodNewcomers),
	[](const ::testing::TestParamInfo<FloodNewcomerRow>& info) { return std::string(info.param.name); });

// Every place taken by 8 addresses whose keep-alive connections send a
// heartbeat every 0.9 s: an HTTP request of a fresh address and, 2 ms later,
// the first message of a WebSocket of another fresh address are both
// answered, 20 times over (a newcomer whose request has arrived is never
// closed for another).
TEST(WorkingCrowdTest, TwoNewcomersAMomentApartAreBothAnswered)
{
	QTemporaryDir data;
	HttpLimits limits;
	limits.maxClients = testsupport::kCrowdSlots;
	limits.maxClientsPerPeer = testsupport::kCrowdPerAddress;
	WebServerInThread server(false, webConfig(freePort(), freePort()), data.path(), limits);
	const quint16 port = server.port();
	const auto crowd = testsupport::startCrowd(port, false, CrowdKind::every(900, kHeartBeat), std::nullopt);
	ASSERT_TRUE(waitFor([&]() {
		bool taken = false;
		server.forEach<ClientSlots>(
			[&taken](ClientSlots* clientSlots) { taken = taken || clientSlots->count() >= clientSlots->maxClients(); });
		return taken;
	}));

	for (int round = 0; round < 20; ++round)
	{
		SCOPED_TRACE(round);
		RawClient first;
		WsClient second;
		ASSERT_TRUE(first.connectTo(port, loopback(testsupport::kNewcomerAddress)));
		const std::optional<HttpReply> upgraded = second.open(port, QByteArray(), loopback(testsupport::kSteadyAddress));
		ASSERT_TRUE(upgraded.has_value());
		ASSERT_EQ(upgraded->status, 101);
		first.send(kHeartBeat);
		QElapsedTimer apart;
		apart.start();
		waitFor([&]() { return apart.elapsed() >= 2; });
		second.sendText(R"({"command":"sysinfo","tan":2})");
		const std::optional<HttpReply> reply = first.reply();
		ASSERT_TRUE(reply.has_value()) << first.socket().errorString().toStdString();
		EXPECT_EQ(reply->body, "alive");
		std::optional<WsFrame> answer = second.next();
		while (answer.has_value() && answer->opcode != WebSocketFrames::Text)
			answer = second.next();
		ASSERT_TRUE(answer.has_value());
	}
}
