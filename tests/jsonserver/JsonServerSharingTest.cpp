// Clients of the JSON TCP server share it: connections that never sent a
// request wait apart and take no place; when all places are taken, the one
// furthest from an answered request of the address holding the most gives
// its place to a newcomer of an address holding fewer (a client with a
// request in progress never does), and clients that flood requests without
// reading the replies cost the others nothing: a client that reads is
// answered all along. Real clients on loopback, from several local
// addresses.

#include "JsonServerFixture.h"

#include <common/LoopbackCrowd.h>
#include <common/SlowReaderSocket.h>
#include <utils/SocketState.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace jsontest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

bool answers(LineClient& client, const QByteArray& command, int tan, int timeoutMs = kWaitMs)
{
	client.send("{\"command\":\"" + command + "\",\"tan\":" + QByteArray::number(tan) + "}\n");
	const std::optional<QJsonObject> reply = client.reply(timeoutMs);
	return reply.has_value() && reply->value("command").toString() == QString::fromUtf8(command)
		&& reply->value("tan").toInt() == tan && reply->value("success").toBool();
}

QHostAddress loopback(int last)
{
	return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// Sends a request again and again without reading a reply, from a socket
// whose receive buffer is as small as the kernel allows.
class Flooder
{
public:
	Flooder(quint16 port, int fromLast)
		: _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
	{
		// as small a receive buffer as the kernel allows; connected without
		// blocking, with the main thread's events running: the server's new
		// API object calls into it
		const int smallest = 1;
		::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
		sockaddr_in local{};
		local.sin_family = AF_INET;
		local.sin_addr.s_addr = htonl((127u << 24) | static_cast<quint32>(fromLast));
		sockaddr_in server{};
		server.sin_family = AF_INET;
		server.sin_port = htons(port);
		server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (_fd < 0 || ::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
			return;
		if (::connect(_fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 && errno != EINPROGRESS)
			return;
		_open = waitFor([this]() {
			pollfd poller{ _fd, POLLOUT, 0 };
			return ::poll(&poller, 1, 0) > 0;
		});
		int error = 0;
		socklen_t length = sizeof(error);
		_open = _open && ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
	}
	~Flooder() { ::close(_fd); }

	Flooder(const Flooder&) = delete;
	Flooder& operator=(const Flooder&) = delete;

	// As many requests as the connection takes now; false once it is closed.
	bool flood()
	{
		static const QByteArray requests = []() {
			QByteArray bytes;
			for (int i = 0; i < 64; ++i)
				bytes += "{\"command\":\"config\",\"subcommand\":\"getschema\"}\n";
			return bytes;
		}();
		_open = _open && testsupport::sendRepeating(_fd, requests, _offset);
		return _open;
	}

	bool isOpen() const { return _open; }

private:
	int _fd;
	bool _open = false;
	qsizetype _offset = 0;
};

class JsonServerSharingTest : public ::testing::Test
{
protected:
	JsonServerSharingTest()
		: server(freePort())
	{
	}

	ServerInThread server;
};

} // namespace

// 256 connections from 8 addresses: those of one address sent a request,
// the others never did. Those that never spoke wait in the room apart from
// the places and take none: a client of a ninth address is served at once,
// those that spoke keep their places, and those that waited are served once
// they speak.
TEST_F(JsonServerSharingTest, ConnectionsThatNeverSpokeTakeNoPlace)
{
	std::vector<std::unique_ptr<LineClient>> clients;
	for (int i = 0; i < 256; ++i)
	{
		clients.push_back(std::make_unique<LineClient>());
		ASSERT_TRUE(clients.back()->connectTo(server.port(), loopback(1 + i / 32))) << i;
		if (i < 32)
		{
			ASSERT_TRUE(answers(*clients.back(), "help", i)) << i;
		}
	}
	const auto open = [&](size_t from, size_t to) {
		return std::count_if(clients.begin() + static_cast<qsizetype>(from), clients.begin() + static_cast<qsizetype>(to),
			[](const std::unique_ptr<LineClient>& client) { return client->socket().state() == QAbstractSocket::ConnectedState; });
	};
	ASSERT_TRUE(waitFor([&]() {
		qsizetype served = 0;
		qsizetype waiting = 0;
		server.withClientSlots([&](ClientSlots& clientSlots) {
			served = clientSlots.count();
			waiting = clientSlots.waitingCount();
		});
		return served == 32 && waiting == 224;
	}));

	LineClient newcomer;
	ASSERT_TRUE(newcomer.connectTo(server.port(), loopback(9)));
	EXPECT_TRUE(answers(newcomer, "sysinfo", 1000));
	EXPECT_EQ(open(0, 32), 32);
	EXPECT_EQ(open(32, 256), 224);
	for (int i = 0; i < 32; i += 7)
		EXPECT_TRUE(answers(*clients[static_cast<size_t>(i)], "help", 2000 + i)) << i;
	// one that waited silent is served once it speaks
	EXPECT_TRUE(answers(*clients[255], "help", 3000));
}

// 256 clients of 8 addresses each sent one "sysinfo" and stay (as home
// automation does): a ninth address is served anyway, the idle ones giving
// way, while one client of each address that keeps asking is never closed
// and has every request answered.
TEST_F(JsonServerSharingTest, ClientsThatSpokeOnceDoNotLockOutANinthAddress)
{
	std::vector<std::unique_ptr<LineClient>> clients;
	for (int i = 0; i < 256; ++i)
	{
		clients.push_back(std::make_unique<LineClient>());
		ASSERT_TRUE(clients.back()->connectTo(server.port(), loopback(1 + i % 8))) << i;
		ASSERT_TRUE(answers(*clients.back(), "sysinfo", i)) << i;
	}

	// the first client of each address keeps one request in flight all along
	struct Busy
	{
		LineClient* client;
		int sent = 0;
		int answered = 0;
	};
	std::vector<Busy> busy;
	for (size_t i = 0; i < 8; ++i)
		busy.push_back(Busy{ clients[i].get() });
	bool inOrder = true;
	const auto keepAsking = [&]() {
		for (Busy& b : busy)
		{
			if (b.sent > b.answered && b.client->socket().canReadLine())
			{
				const std::optional<QJsonObject> reply = b.client->reply(0);
				inOrder = inOrder && reply.has_value() && reply->value("tan").toInt() == b.answered
					&& reply->value("success").toBool();
				++b.answered;
			}
			if (b.sent == b.answered && b.client->socket().state() == QAbstractSocket::ConnectedState)
			{
				b.client->send("{\"command\":\"help\",\"tan\":" + QByteArray::number(b.sent) + "}\n");
				++b.sent;
			}
		}
	};

	// They keep asking before the first newcomer comes: until their first
	// answer they are the clients of their address furthest from an
	// answered request (they were answered first), and a request not read
	// by the server yet keeps no place.
	ASSERT_TRUE(waitFor([&]() {
		keepAsking();
		return std::all_of(busy.begin(), busy.end(), [](const Busy& b) { return b.answered > 0; });
	}));

	std::vector<std::unique_ptr<LineClient>> newcomers;
	for (int n = 0; n < 16; ++n)
	{
		std::unique_ptr<LineClient> client;
		ASSERT_TRUE(waitFor([&]() {
			keepAsking();
			client = std::make_unique<LineClient>();
			if (!client->connectTo(server.port(), loopback(9)))
				return false;
			client->send("{\"command\":\"sysinfo\",\"tan\":" + QByteArray::number(5000 + n) + "}\n");
			return waitFor([&]() {
				keepAsking();
				return client->socket().canReadLine() || client->socket().state() != QAbstractSocket::ConnectedState;
			}) && client->socket().canReadLine();
		})) << "newcomer " << n;
		const std::optional<QJsonObject> reply = client->reply(0);
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->value("tan").toInt(), 5000 + n);
		newcomers.push_back(std::move(client));
	}

	EXPECT_TRUE(inOrder);
	for (const Busy& b : busy)
	{
		EXPECT_EQ(b.client->socket().state(), QAbstractSocket::ConnectedState);
		EXPECT_GT(b.answered, 0);
	}
	// the sixteen that gave way were idle ones
	EXPECT_TRUE(waitFor([&]() {
		keepAsking();
		return std::count_if(clients.begin(), clients.end(), [](const std::unique_ptr<LineClient>& client) {
			return client->socket().state() == QAbstractSocket::ConnectedState;
		}) == 256 - 16;
	}));
	for (const auto& client : newcomers)
		EXPECT_TRUE(answers(*client, "help", 7000));
}

// 120 clients from 4 addresses ask for the schema without pause and never
// read; a client of a fifth address is answered all along, and the flooders
// are held back (not read) rather than served.
TEST_F(JsonServerSharingTest, ClientsThatDoNotReadCostTheOthersNothing)
{
	// each floods from the start, and so holds a place
	std::vector<std::unique_ptr<Flooder>> flooders;
	for (int i = 0; i < 120; ++i)
	{
		flooders.push_back(std::make_unique<Flooder>(server.port(), 2 + i % 4));
		ASSERT_TRUE(flooders.back()->isOpen()) << i;
		ASSERT_TRUE(flooders.back()->flood()) << i;
		ASSERT_TRUE(waitFor([&]() {
			qsizetype served = 0;
			server.withClientSlots([&served](ClientSlots& clientSlots) { served = clientSlots.count(); });
			return served == i + 1;
		})) << i;
	}
	const auto flood = [&]() {
		int open = 0;
		for (auto& flooder : flooders)
			open += flooder->flood() ? 1 : 0;
		return open;
	};

	LineClient reader;
	ASSERT_TRUE(reader.connectTo(server.port(), loopback(6)));
	for (int round = 0; round < 20; ++round)
	{
		flood();
		reader.send("{\"command\":\"sysinfo\",\"tan\":" + QByteArray::number(round) + "}\n");
		std::optional<QJsonObject> reply;
		ASSERT_TRUE(waitFor([&]() {
			flood();
			if (!reader.socket().canReadLine())
				return false;
			reply = reader.reply(0);
			return true;
		}, 3 * kWaitMs)) << "round " << round;
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->value("command").toString(), "sysinfo");
		EXPECT_EQ(reply->value("tan").toInt(), round);
		EXPECT_TRUE(reply->value("success").toBool());
	}
	// held back, not closed: what waits for them stays within what all
	// clients may leave unsent together
	EXPECT_EQ(flood(), 120);
}

// 256 clients of 8 addresses each send the start of a request and then a
// blank every 3 s, never a whole line: an unfinished line is no request in
// progress, and a client of a ninth address is served within seconds, and
// so is each later one (the earlier stay).
TEST_F(JsonServerSharingTest, ClientsTricklingALineDoNotLockOutANinthAddress)
{
	std::vector<std::unique_ptr<LineClient>> crowd;
	for (int i = 0; i < 256; ++i)
	{
		crowd.push_back(std::make_unique<LineClient>());
		ASSERT_TRUE(crowd.back()->connectTo(server.port(), loopback(1 + i % 8))) << i;
		crowd.back()->send(R"({"command":"sysinfo",)");
	}
	QElapsedTimer sinceTrickled;
	sinceTrickled.start();
	const auto trickle = [&]() {
		if (sinceTrickled.elapsed() < 3000)
			return;
		sinceTrickled.restart();
		for (auto& client : crowd)
			if (client->socket().state() == QAbstractSocket::ConnectedState)
				client->send(" ");
	};

	std::vector<std::unique_ptr<LineClient>> newcomers;
	for (int attempt = 0; attempt < 3; ++attempt)
	{
		SCOPED_TRACE(attempt);
		EXPECT_TRUE(waitFor([&]() {
			trickle();
			auto client = std::make_unique<LineClient>();
			if (!client->connectTo(server.port(), loopback(9)) || !answers(*client, "sysinfo", 100 + attempt, 2000))
				return false;
			newcomers.push_back(std::move(client));
			return true;
		}, 30000));
	}
}

// A full server of two places, both held by clients of one address between
// requests. Each sends its next
// request while the server is held up, and a client of another address
// connects meanwhile, 20 times over: a client whose whole line has arrived
// keeps its place and is answered, and one that gives way once it was
// answered is closed after its reply, not reset: every request is answered.
TEST_F(JsonServerSharingTest, AClientWhoseRequestHasArrivedIsAnswered)
{
	server.withClientSlots([](ClientSlots& clientSlots) { clientSlots.setBounds(2, 2); });
	std::unique_ptr<LineClient> clients[2];
	const auto connect = [&](std::unique_ptr<LineClient>& client) {
		client = std::make_unique<LineClient>();
		return client->connectTo(server.port(), loopback(2)) && answers(*client, "sysinfo", 1);
	};
	for (auto& client : clients)
		ASSERT_TRUE(connect(client));

	int gaveWay = 0;
	for (int round = 0; round < 20; ++round)
	{
		SCOPED_TRACE(round);
		const auto release = std::make_shared<std::atomic<bool>>(false);
		ASSERT_TRUE(server.holdUp(release));
		const int tan = 100 + round;
		for (auto& client : clients)
			client->send("{\"command\":\"sysinfo\",\"tan\":" + QByteArray::number(tan) + "}\n");
		LineClient newcomer;
		const bool connected = newcomer.connectTo(server.port(), loopback(3));
		*release = true;
		ASSERT_TRUE(connected);
		for (auto& client : clients)
		{
			const std::optional<QJsonObject> reply = client->reply();
			ASSERT_TRUE(reply.has_value()) << client->socket().errorString().toStdString();
			EXPECT_EQ(reply->value("tan").toInt(), tan);
		}
		// The newcomer was let in (one of the two gave way, after its reply:
		// it ends cleanly, not with a reset), or refused.
		newcomer.send("{\"command\":\"sysinfo\",\"tan\":1}\n");
		ASSERT_TRUE(waitFor([&]() {
			return newcomer.socket().canReadLine() || newcomer.socket().state() != QAbstractSocket::ConnectedState;
		}));
		const auto open = [](const std::unique_ptr<LineClient>& client) {
			return client->socket().state() == QAbstractSocket::ConnectedState;
		};
		if (newcomer.socket().canReadLine())
		{
			ASSERT_TRUE(waitFor([&]() { return !open(clients[0]) || !open(clients[1]); }));
			++gaveWay;
		}
		newcomer.socket().abort();
		for (auto& client : clients)
		{
			if (open(client))
				continue;
			EXPECT_EQ(client->socket().error(), QAbstractSocket::RemoteHostClosedError);
			// a new one takes its place once the newcomer has gone
			ASSERT_TRUE(waitFor([&]() { return connect(client); }));
		}
	}
	// (which of the two ways it went depends on what the server saw first)
	RecordProperty("gaveWay", gaveWay);
}

// The one place of the server is held by a client that reads slowly: its
// last reply, a large one, waits in the kernel's queues when a client of
// another address comes. It gives way between requests, but cleanly, also
// when it sends its next request just then (which is dropped): it reads the
// whole reply and then the end of the stream, no reset that would throw away
// what the kernel still held for it.
TEST_F(JsonServerSharingTest, AClientThatGivesWayGetsItsLastReply)
{
	server.withClientSlots([](ClientSlots& clientSlots) { clientSlots.setBounds(1, 1); });
	const QByteArray request = "{\"command\":\"config\",\"subcommand\":\"getschema\",\"tan\":7}\n";
	qsizetype replyBytes = 0;
	{
		LineClient measure;
		ASSERT_TRUE(measure.connectTo(server.port()));
		measure.send(request);
		ASSERT_TRUE(waitFor([&]() { return measure.socket().canReadLine(); }));
		replyBytes = measure.socket().readLine().size();
		measure.socket().disconnectFromHost();
		ASSERT_TRUE(measure.waitClosed());
		ASSERT_TRUE(waitFor([&]() {
			bool free = false;
			server.withClientSlots([&free](ClientSlots& clientSlots) { free = clientSlots.count() == 0; });
			return free;
		}));
	}
	// far more than the client's receive buffer holds
	ASSERT_GT(replyBytes, 16 * 1024);

	const int fd = testsupport::connectWithSmallestReceiveBuffer(server.port(), testsupport::loopbackHost(2));
	ASSERT_GE(fd, 0);
	const std::optional<ServerEnd> end = serverEndOf(server.port(), testsupport::localPortOf(fd));
	ASSERT_TRUE(end.has_value());
	ASSERT_EQ(::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL), request.size());
	// the whole reply has left the server for the kernel's queues
	ASSERT_TRUE(waitFor([&]() {
		return SocketState::unsentBytes(end->descriptor()) + SocketState::unreadBytes(fd) >= replyBytes;
	}));

	LineClient newcomer;
	ASSERT_TRUE(newcomer.connectTo(server.port(), loopback(3)));
	EXPECT_TRUE(answers(newcomer, "sysinfo", 8));
	ASSERT_EQ(::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL), request.size());

	QByteArray received;
	bool ended = false;
	bool reset = false;
	::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
	EXPECT_TRUE(waitFor([&]() {
		char buffer[16384];
		const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
		if (got > 0)
			received.append(buffer, got);
		ended = got == 0;
		reset = got < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
		return ended || reset;
	}));
	::close(fd);
	EXPECT_TRUE(ended && !reset);
	EXPECT_EQ(received.size(), replyBytes);
	EXPECT_TRUE(received.endsWith("\n"));
}

namespace {

using testsupport::CrowdKind;
using testsupport::FloodKind;
using testsupport::HomeCrowdRow;

// A crowd that keeps every slot of the server busy in its own way.
struct JsonCrowdRow
{
	const char* name;
	CrowdKind kind;
	std::optional<FloodKind> flood;
};

// (the row's name where a failure names the row)
void PrintTo(const JsonCrowdRow& row, std::ostream* out)
{
	*out << row.name;
}

const JsonCrowdRow kJsonCrowds[] = {
	{ "ALineNeverEndedABlankEvery800ms", CrowdKind::every(800, " ").after(R"({"command":"sysinfo",)"), std::nullopt },
	{ "AWholeRequestEvery900ms", CrowdKind::every(900, "{\"command\":\"sysinfo\",\"tan\":1}\n"), std::nullopt },
	{ "NewSilentConnections100ASecond", CrowdKind(), FloodKind{ 100, 6000 } },
};

// A server of few places for a crowd of `addresses` to fill.
template <typename Row>
class CrowdedServerTest : public ::testing::TestWithParam<Row>
{
protected:
	CrowdedServerTest(qsizetype places, qsizetype perAddress, int addresses)
		: server(freePort())
		, _addresses(addresses)
	{
		server.withClientSlots([=](ClientSlots& clientSlots) { clientSlots.setBounds(places, perAddress); });
	}

	bool full()
	{
		bool taken = false;
		server.withClientSlots([&](ClientSlots& clientSlots) { taken = testsupport::crowded(clientSlots, _addresses); });
		return taken;
	}

	ServerInThread server;
	int _addresses;
};

class JsonServerCrowdTest : public CrowdedServerTest<JsonCrowdRow>
{
protected:
	JsonServerCrowdTest()
		: CrowdedServerTest(testsupport::kCrowdSlots, testsupport::kCrowdPerAddress,
			  static_cast<int>(testsupport::kCrowdAddresses.size()))
	{
	}
};

} // namespace

// 8 addresses hold every slot, by bytes that complete no request, by whole
// requests less than a second apart, or by new connections faster than the
// slots free: a client of a ninth address is let in and served at once,
// each time, and a client of a tenth that asks every 3 s is never closed.
TEST_P(JsonServerCrowdTest, ANinthAddressIsServedBesideAFullServer)
{
	const JsonCrowdRow& row = GetParam();
	testsupport::LoopbackCrowd steady(server.port(), false, { testsupport::kSteadyAddress }, 1,
		CrowdKind::every(3000, "{\"command\":\"sysinfo\",\"tan\":2}\n").steady());
	ASSERT_TRUE(waitFor([&]() { return steady.answered() >= 1; }));
	const auto crowd = testsupport::startCrowd(server.port(), false, row.kind, row.flood);

	int tan = 100;
	testsupport::expectANinthAddressServed(*crowd, steady, [this]() { return full(); }, [&]() {
		LineClient newcomer;
		if (!newcomer.connectTo(server.port(), loopback(testsupport::kNewcomerAddress)))
			return QStringLiteral("not connected: %1").arg(newcomer.socket().errorString());
		newcomer.send("{\"command\":\"sysinfo\",\"tan\":" + QByteArray::number(++tan) + "}\n");
		waitFor([&]() {
			return newcomer.socket().canReadLine() || newcomer.socket().state() != QAbstractSocket::ConnectedState;
		});
		const std::optional<QJsonObject> reply = newcomer.reply(0);
		if (!reply.has_value())
			return QStringLiteral("no answer: %1").arg(newcomer.socket().errorString());
		return reply->value("tan").toInt() == tan && reply->value("success").toBool()
			? QString()
			: QString::fromUtf8(QJsonDocument(*reply).toJson(QJsonDocument::Compact));
	});
}

INSTANTIATE_TEST_SUITE_P(Crowds, JsonServerCrowdTest, ::testing::ValuesIn(kJsonCrowds),
	[](const ::testing::TestParamInfo<JsonCrowdRow>& info) { return std::string(info.param.name); });

namespace {

const HomeCrowdRow kHomeCrowds[] = {
	{ "SilentConnectionsResetAfter1800msAndReopened", CrowdKind().living(1800), std::nullopt },
	{ "ALineNeverEndedABlankEvery800ms", CrowdKind::every(800, " ").after(R"({"command":"sysinfo",)"), std::nullopt },
	{ "NewSilentConnections100ASecond", CrowdKind(), FloodKind{ 100, 2500 } },
};

class JsonServerHomeTest : public CrowdedServerTest<HomeCrowdRow>
{
protected:
	JsonServerHomeTest()
		: CrowdedServerTest(testsupport::kFewPlaces, testsupport::kFewPerAddress,
			  static_cast<int>(testsupport::kManyAddresses.size()))
	{
	}
};

} // namespace

// More addresses than places each hold a connection that finishes nothing
// (silent and reopened, a line never ended, new ones faster than they are
// read): a client of 127.0.0.1 showing a colour every 40 ms is never closed
// for them, and every one of its requests is answered.
TEST_P(JsonServerHomeTest, AWorkingClientKeepsItsPlace)
{
	testsupport::LoopbackCrowd home(server.port(), false, { 1 }, 1,
		CrowdKind::every(40,
			R"({"command":"color","color":[0,0,255],"priority":50,"duration":3000,"origin":"home","tan":1})" "\n")
			.counting(testsupport::takeLines));
	ASSERT_TRUE(waitFor([&]() { return home.replied() >= 1; }));
	const auto crowd = testsupport::startManyAddresses(server.port(), GetParam().kind, GetParam().flood);
	testsupport::expectTheHomeClientServed(home, *crowd, [this]() { return full(); });
}

INSTANTIATE_TEST_SUITE_P(Crowds, JsonServerHomeTest, ::testing::ValuesIn(kHomeCrowds),
	[](const ::testing::TestParamInfo<HomeCrowdRow>& info) { return std::string(info.param.name); });

namespace {

// How a newcomer of 127.0.0.1 comes beside a flood of new connections from
// many addresses, faster than the room turns over.
struct FloodNewcomerRow
{
	const char* name;
	// its address holds a client that works (asks every 3 s)
	bool working;
	// it opened a silent connection of its own before (as a browser's preconnect does)
	bool preconnect;
	// what each connection of the flood sends once connected (nothing: it is silent)
	QByteArray floodSends;
	// its first request is large and sent slowly (about 3 s), while the
	// flood turns a smaller room over every half second
	bool slowLargeRequest;
};

void PrintTo(const FloodNewcomerRow& row, std::ostream* out)
{
	*out << row.name;
}

const FloodNewcomerRow kFloodNewcomers[] = {
	{ "BesideAWorkingClientOfItsAddress", true, false, {}, false },
	{ "AfterASilentConnectionOfItsAddress", false, true, {}, false },
	{ "ALargeLineSentSlowlyBesideACrowdSendingPartOfALine", false, false, R"({"command":"sysinfo","tan":)", true },
};

class JsonServerFloodTest : public CrowdedServerTest<FloodNewcomerRow>
{
protected:
	JsonServerFloodTest()
		: CrowdedServerTest(GetParam().slowLargeRequest ? testsupport::kFewPlaces : testsupport::kCrowdSlots,
			  testsupport::kCrowdPerAddress, static_cast<int>(testsupport::kManyAddresses.size()))
	{
	}
};

// A picture line of about 400 KB.
QByteArray largeImageLine(int tan)
{
	const QByteArray pixels(100 * 1000 * 3, '\x40');
	return R"({"command":"image","imagewidth":100,"imageheight":1000,"imagedata":")" + pixels.toBase64()
		+ R"(","format":"rgb","priority":60,"duration":2000,"origin":"slow link","tan":)" + QByteArray::number(tan) + "}\n";
}

} // namespace

// New connections from many addresses, each held 2 s by its client, keep
// every spot of the room taken and turn it over: a newcomer of 127.0.0.1
// that speaks at once is answered every time, also when its address holds a
// working client, or opened a silent connection a moment before. Beside a
// flood whose connections each send part of a line and then nothing, a
// newcomer whose first line is large and comes slowly, over several turns
// of the room, is answered as well: its bytes keep coming, so it is never
// the connection quiet longest.
TEST_P(JsonServerFloodTest, ANewcomerThatSpeaksAtOnceIsAnswered)
{
	const FloodNewcomerRow& row = GetParam();
	std::optional<testsupport::LoopbackCrowd> working;
	if (row.working)
	{
		working.emplace(server.port(), false, QList<int>{ 1 }, 1,
			CrowdKind::every(3000, "{\"command\":\"sysinfo\",\"tan\":2}\n").steady());
		ASSERT_TRUE(waitFor([&]() { return working->answered() >= 1; }));
	}
	const auto flood = testsupport::startManyAddresses(server.port(), CrowdKind(),
		FloodKind{ row.slowLargeRequest ? 50 : 100, 2000, row.floodSends });
	ASSERT_TRUE(waitFor([this]() { return full(); }));

	for (int round = 0; round < (row.slowLargeRequest ? 3 : 10); ++round)
	{
		SCOPED_TRACE(round);
		LineClient preconnect;
		if (row.preconnect)
		{
			ASSERT_TRUE(preconnect.connectTo(server.port(), loopback(1)));
			ASSERT_TRUE(waitFor([&]() {
				qsizetype waiting = 0;
				server.withClientSlots([&waiting](ClientSlots& clientSlots) { waiting = clientSlots.waitingOf(loopback(1)); });
				return waiting >= 1;
			}));
		}
		LineClient newcomer;
		ASSERT_TRUE(newcomer.connectTo(server.port(), loopback(1)));
		if (!row.slowLargeRequest)
		{
			EXPECT_TRUE(answers(newcomer, "sysinfo", 100 + round)) << newcomer.socket().errorString().toStdString();
			continue;
		}
		EXPECT_TRUE(testsupport::sendSlowly(newcomer.socket(), largeImageLine(100 + round)))
			<< "cut as it sent: " << newcomer.socket().errorString().toStdString();
		const std::optional<QJsonObject> reply = newcomer.reply();
		ASSERT_TRUE(reply.has_value()) << newcomer.socket().errorString().toStdString();
		EXPECT_EQ(reply->value("tan").toInt(), 100 + round);
		EXPECT_TRUE(reply->value("success").toBool()) << QJsonDocument(*reply).toJson().toStdString();
	}
	if (working.has_value())
	{
		EXPECT_EQ(working->endedByServer(), 0);
	}
	EXPECT_GT(flood->endedByServer(), 0) << "the flood turned the room over";
}

INSTANTIATE_TEST_SUITE_P(Crowds, JsonServerFloodTest, ::testing::ValuesIn(kFloodNewcomers),
	[](const ::testing::TestParamInfo<FloodNewcomerRow>& info) { return std::string(info.param.name); });

namespace {

// A server of kCrowdSlots places held by a crowd of 8 addresses whose
// clients ask every 0.9 s and read their replies.
class JsonServerWorkingCrowdTest : public JsonServerSharingTest
{
protected:
	JsonServerWorkingCrowdTest()
	{
		server.withClientSlots([](ClientSlots& clientSlots) {
			clientSlots.setBounds(testsupport::kCrowdSlots, testsupport::kCrowdPerAddress);
		});
	}

	bool full()
	{
		bool taken = false;
		server.withClientSlots([&taken](ClientSlots& clientSlots) { taken = clientSlots.count() >= clientSlots.maxClients(); });
		return taken;
	}
};

} // namespace

// Every place taken by 8 addresses whose clients ask every 0.9 s and read:
// two newcomers of fresh addresses whose requests come 2 ms apart are both
// answered, 20 times over (a newcomer whose request has arrived is never
// closed for another).
TEST_F(JsonServerWorkingCrowdTest, TwoNewcomersAMomentApartAreBothAnswered)
{
	const auto crowd = testsupport::startCrowd(server.port(), false,
		CrowdKind::every(900, "{\"command\":\"sysinfo\",\"tan\":1}\n"), std::nullopt);
	ASSERT_TRUE(waitFor([this]() { return full(); }));

	for (int round = 0; round < 20; ++round)
	{
		SCOPED_TRACE(round);
		LineClient first;
		LineClient second;
		ASSERT_TRUE(first.connectTo(server.port(), loopback(testsupport::kNewcomerAddress)));
		ASSERT_TRUE(second.connectTo(server.port(), loopback(testsupport::kSteadyAddress)));
		first.send("{\"command\":\"sysinfo\",\"tan\":1}\n");
		QElapsedTimer apart;
		apart.start();
		waitFor([&]() { return apart.elapsed() >= 2; });
		second.send("{\"command\":\"sysinfo\",\"tan\":2}\n");
		const std::optional<QJsonObject> a = first.reply();
		const std::optional<QJsonObject> b = second.reply();
		ASSERT_TRUE(a.has_value()) << first.socket().errorString().toStdString();
		ASSERT_TRUE(b.has_value()) << second.socket().errorString().toStdString();
		EXPECT_EQ(a->value("tan").toInt(), 1);
		EXPECT_EQ(b->value("tan").toInt(), 2);
	}
}

// Every place taken by 8 addresses whose clients pipeline requests without
// pause and never read: their replies wait, so none is between requests. A
// newcomer of a ninth address is not refused: its request waits for a
// place, and takes the one of a client that has taken none of its replies
// for the time that makes it one that no longer reads (shortened here).
TEST_F(JsonServerWorkingCrowdTest, PipeliningClientsThatNeverReadGiveWayOnceTheyTakeNothing)
{
	server.withClientSlots([](ClientSlots& clientSlots) {
		ClientSlots::Timing timing;
		timing.notReadingMs = 1500;
		clientSlots.setTiming(timing);
	});
	std::vector<std::unique_ptr<Flooder>> crowd;
	for (int i = 0; i < testsupport::kCrowdSlots; ++i)
	{
		crowd.push_back(std::make_unique<Flooder>(server.port(), 1 + i % 8));
		ASSERT_TRUE(crowd.back()->isOpen()) << i;
		ASSERT_TRUE(crowd.back()->flood()) << i;
	}
	const auto flood = [&]() {
		int open = 0;
		for (auto& flooder : crowd)
			open += flooder->flood() ? 1 : 0;
		return open;
	};
	// (each is answered until its replies pile up: hundreds of schemas are
	// made before the last of them has its place)
	ASSERT_TRUE(waitFor([&]() {
		flood();
		return full();
	}, 3 * kWaitMs));

	LineClient newcomer;
	ASSERT_TRUE(newcomer.connectTo(server.port(), loopback(testsupport::kNewcomerAddress)));
	newcomer.send("{\"command\":\"sysinfo\",\"tan\":9}\n");
	std::optional<QJsonObject> reply;
	ASSERT_TRUE(waitFor([&]() {
		flood();
		if (!newcomer.socket().canReadLine())
			return newcomer.socket().state() != QAbstractSocket::ConnectedState;
		reply = newcomer.reply(0);
		return true;
	})) << "the newcomer waited";
	ASSERT_TRUE(reply.has_value()) << "refused: " << newcomer.socket().errorString().toStdString();
	EXPECT_EQ(reply->value("tan").toInt(), 9);
	// one that no longer read gave way: the newcomer holds a place of the full server
	qsizetype held = 0;
	server.withClientSlots([&held](ClientSlots& clientSlots) { held = clientSlots.countOf(loopback(testsupport::kNewcomerAddress)); });
	EXPECT_EQ(held, 1);
}

namespace {

// Sends `line` from 127.0.0.`from` and ends the client's side of the
// connection at once, as `printf ... | nc -q2` does; the descriptor, -1 when
// no connection was made.
int sendAndEndItsSide(quint16 port, int from, const QByteArray& line)
{
	const int fd = testsupport::connectFrom(port, testsupport::loopbackHost(from), false);
	if (fd < 0)
		return -1;
	if (::send(fd, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL) != line.size()
		|| ::shutdown(fd, SHUT_WR) != 0)
	{
		::close(fd);
		return -1;
	}
	return fd;
}

// What `fd` received until the server ended the connection; nothing when it
// did not end it (or reset it).
std::optional<QByteArray> receivedUntilTheEnd(int fd)
{
	QByteArray received;
	if (testsupport::receiveOn(fd, received, nullptr) != testsupport::PeerEnd::Ended)
		return std::nullopt;
	return received;
}

// The descriptors the server (in this program) holds of the connection
// whose client has the port `clientPort`.
int serverDescriptorsOf(quint16 serverPort, quint16 clientPort)
{
	int descriptors = 0;
	for (const auto& [fd, inode] : testsupport::ownSockets())
	{
		const std::optional<testsupport::SocketEnd> local = testsupport::endOf(fd, false);
		const std::optional<testsupport::SocketEnd> peer = testsupport::endOf(fd, true);
		descriptors += local && peer && local->port == serverPort && peer->port == clientPort ? 1 : 0;
	}
	return descriptors;
}

// A server of `places` places, every one held by a client of 127.0.0.2 (or
// the first by one of 127.0.0.`firstFrom`) that floods requests and takes
// none of its replies, and so keeps its place.
class JsonServerHeldPlacesTest : public JsonServerSharingTest
{
protected:
	void holdEveryPlace(int places, int firstFrom = 2)
	{
		server.withClientSlots([places](ClientSlots& clientSlots) {
			clientSlots.setBounds(places, places);
			ClientSlots::Timing timing;
			timing.notReadingMs = 600000;
			clientSlots.setTiming(timing);
		});
		for (int i = 0; i < places; ++i)
		{
			holders.push_back(std::make_unique<Flooder>(server.port(), i == 0 ? firstFrom : 2));
			ASSERT_TRUE(holders.back()->isOpen() && holders.back()->flood()) << i;
			ASSERT_TRUE(waitFor([&]() { return counted().served == i + 1; })) << i;
		}
	}

	struct Counts
	{
		qsizetype served = 0;
		qsizetype waitingForPlace = 0;
		bool roomFull = false;
	};
	Counts counted()
	{
		Counts counts;
		server.withClientSlots([&counts](ClientSlots& clientSlots) {
			counts = { clientSlots.count(), clientSlots.waitingForPlaceCount(), clientSlots.roomFull() };
		});
		return counts;
	}

	std::vector<std::unique_ptr<Flooder>> holders;
};

} // namespace

// Every place is held (7 by 127.0.0.2, one by 127.0.0.1), and the room is
// full of whole requests waiting for a place: three of 127.0.0.1 and one of
// 127.0.0.3. A fresh address gets a spot before a request of an address
// that holds places: the last request of 127.0.0.1 is answered with the
// reason and its connection ends, and the fresh address's request waits in
// its turn. Once two places free, the requests of the addresses holding
// none are answered first; no request is cut without an answer.
TEST_F(JsonServerHeldPlacesTest, ARoomFullOfRequestsGivesAFreshAddressASpot)
{
	holdEveryPlace(8, 1);
	std::vector<std::unique_ptr<LineClient>> waiting;
	for (int i = 0; i < 4; ++i)
	{
		waiting.push_back(std::make_unique<LineClient>());
		ASSERT_TRUE(waiting.back()->connectTo(server.port(), loopback(i < 3 ? 1 : 3)));
		waiting.back()->send("{\"command\":\"sysinfo\",\"tan\":" + QByteArray::number(10 + i) + "}\n");
		ASSERT_TRUE(waitFor([&]() { return counted().waitingForPlace == i + 1; })) << i;
	}
	ASSERT_TRUE(counted().roomFull);

	LineClient fresh;
	ASSERT_TRUE(fresh.connectTo(server.port(), loopback(4)));
	const std::optional<QJsonObject> refused = waiting[2]->reply();
	ASSERT_TRUE(refused.has_value()) << "cut without an answer: " << waiting[2]->socket().errorString().toStdString();
	EXPECT_FALSE(refused->value("success").toBool());
	EXPECT_EQ(refused->value("error").toString(), "8 clients are connected, no more are allowed; the connection is closed");
	EXPECT_TRUE(waiting[2]->waitClosed());
	fresh.send("{\"command\":\"sysinfo\",\"tan\":20}\n");
	ASSERT_TRUE(waitFor([&]() { return counted().waitingForPlace == 4; })) << "the fresh address's request waits";

	holders.pop_back();
	holders.pop_back();
	for (LineClient* client : { &fresh, waiting[3].get() })
	{
		const std::optional<QJsonObject> reply = client->reply();
		ASSERT_TRUE(reply.has_value()) << client->socket().errorString().toStdString();
		EXPECT_TRUE(reply->value("success").toBool());
		EXPECT_EQ(reply->value("tan").toInt(), client == &fresh ? 20 : 13);
	}
	// those of 127.0.0.1 are answered as well once places free, seated or
	// refused (with more addresses holding places its share shrinks)
	holders.pop_back();
	holders.pop_back();
	for (int i = 0; i < 2; ++i)
	{
		EXPECT_TRUE(waiting[static_cast<size_t>(i)]->reply().has_value())
			<< i << ": " << waiting[static_cast<size_t>(i)]->socket().errorString().toStdString();
	}
}

// Every place is held by clients that take none of their replies. A client
// sends its first line and ends its side at once, and the line waits for a
// place: it is answered through the half of the connection that is left
// once a place frees. One whose line waits in vain is answered with the
// reason. Both then see the end of the stream.
TEST_F(JsonServerHeldPlacesTest, AFirstLineThatWaitsIsAnsweredAfterTheClientEndedItsSide)
{
	holdEveryPlace(2);
	const auto waitsWithItsSideEnded = [&](int fd) {
		return waitFor([&]() {
			return counted().waitingForPlace == 1
				&& serverDescriptorsOf(server.port(), testsupport::localPortOf(fd)) == 1;
		});
	};

	const int answered = sendAndEndItsSide(server.port(), 3, "{\"command\":\"sysinfo\",\"tan\":7}\n");
	ASSERT_GE(answered, 0);
	// the server has read its end: the socket's own descriptor is gone, the
	// duplicate kept for the answer is left
	ASSERT_TRUE(waitsWithItsSideEnded(answered));
	holders.pop_back();
	const std::optional<QByteArray> reply = receivedUntilTheEnd(answered);
	::close(answered);
	ASSERT_TRUE(reply.has_value()) << "reset";
	EXPECT_TRUE(reply->startsWith(R"({"success":true,"command":"sysinfo","tan":7,)")) << reply->toStdString();

	// a place held again, and a line that waits in vain
	holders.push_back(std::make_unique<Flooder>(server.port(), 2));
	ASSERT_TRUE(holders.back()->isOpen() && holders.back()->flood());
	ASSERT_TRUE(waitFor([&]() { return counted().served == 2; }));
	server.withClientSlots([](ClientSlots& clientSlots) {
		ClientSlots::Timing timing = clientSlots.timing();
		timing.placeWaitMs = 500;
		clientSlots.setTiming(timing);
	});
	const int refused = sendAndEndItsSide(server.port(), 4, "{\"command\":\"sysinfo\",\"tan\":8}\n");
	ASSERT_GE(refused, 0);
	ASSERT_TRUE(waitsWithItsSideEnded(refused));
	const std::optional<QByteArray> refusal = receivedUntilTheEnd(refused);
	::close(refused);
	ASSERT_TRUE(refusal.has_value()) << "reset";
	EXPECT_EQ(*refusal,
		R"({"success":false,"error":"2 clients are connected, no more are allowed; the connection is closed","command":"","tan":0})" "\n");
}
