// What every server holds to alike (JSON, flatbuffers, protobuf, and the
// web server where it says so): a client that gives way to a newcomer
// counts among the closing ones until its socket is gone, and past the
// closing bound of one address the one closing longest is cut at once, so
// that a server holds no more sockets of one address than its places and
// that bound, also when the peers never end their side of the connections
// that gave way; a request that finds no place is answered with the reason,
// never cut without a word; a burst of connects waits in the kernel's listen
// queue while the server is busy, and silent connections wait there until
// they speak. Raw clients on loopback that never close.

#include "JsonServerFixture.h"

#include <flatbuffers/server/FlatBuffersParser.h>
#include <flatbuffers/server/FlatBuffersServer.h>
#include <proto-nano-server/ProtoServer.h>
#include <utils/GlobalSignals.h>
#include <webserver/QtHttpReply.h>
#include <webserver/QtHttpRequest.h>
#include <webserver/QtHttpServer.h>

#include <common/LoopbackCrowd.h>
#include <common/ProtoPicture.h>
#include <common/ServerEnd.h>
#include <common/SlowReaderSocket.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace jsontest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

enum class Kind
{
	Json,
	FlatBuffers,
	Proto,
	Http
};

struct ServerRow
{
	const char* name;
	Kind kind;
};

void PrintTo(const ServerRow& row, std::ostream* out)
{
	*out << row.name;
}

const ServerRow kServers[] = {
	{ "Json", Kind::Json },
	{ "FlatBuffers", Kind::FlatBuffers },
	{ "Proto", Kind::Proto },
};

const ServerRow kAllServers[] = {
	{ "Json", Kind::Json },
	{ "FlatBuffers", Kind::FlatBuffers },
	{ "Proto", Kind::Proto },
	{ "Http", Kind::Http },
};

const QByteArray kHeartBeat = "GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The one address of the crowd and its newcomers.
constexpr int kAddress = 2;
// A server of 8 slots, all of them for one address: a quarter of them, 2, may
// be closing for that address.
constexpr int kSlots = 8;
constexpr int kClosingOfOneAddress = kSlots / 4;

// The server's sockets of connections from 127.0.0.`from`, found among the
// test program's descriptors (the servers run in this process); a socket
// with a duplicate descriptor counts once.
int serverSocketsFrom(quint16 serverPort, int from)
{
	QSet<ino_t> sockets;
	for (const auto& [fd, inode] : testsupport::ownSockets())
	{
		const std::optional<testsupport::SocketEnd> local = testsupport::endOf(fd, false);
		const std::optional<testsupport::SocketEnd> peer = testsupport::endOf(fd, true);
		if (local && peer && local->port == serverPort && peer->address == testsupport::loopbackHost(from))
			sockets.insert(inode);
	}
	return static_cast<int>(sockets.size());
}

// A colour request of the flatbuffers server, framed.
QByteArray flatColorRequest()
{
	FlatBuffersParser::Builder builder;
	uint8_t* data = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeColorCommand(builder, 1, 2, 3, -1, data, size);
	const auto length = static_cast<uint32_t>(size);
	QByteArray frame;
	frame.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
	return frame + QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// One of the servers, with 8 places, all of them for one address.
class ClosingBoundTest : public ::testing::TestWithParam<ServerRow>
{
protected:
	void SetUp() override
	{
		GlobalSignals::registerMetaTypes();
		_port = freePort();
		const auto bound = [](ClientSlots& clientSlots) { clientSlots.setBounds(kSlots, kSlots); };
		_netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
		switch (GetParam().kind)
		{
			case Kind::Json:
				_json = std::make_unique<ServerInThread>(_port);
				_json->withClientSlots(bound);
				_request = "{\"command\":\"help\",\"tan\":1}\n";
				return;
			case Kind::FlatBuffers:
				_flat = std::make_unique<FlatBuffersServer>(_netOrigin,
					QJsonDocument(QJsonObject{ { "enable", true }, { "port", _port }, { "timeout", 60 } }),
					_userData.path());
				_flat->initServer();
				bound(*_flat->findChild<ClientSlots*>());
				_request = flatColorRequest();
				return;
			case Kind::Proto:
				_proto = std::make_unique<ProtoServer>(_netOrigin,
					QJsonDocument(QJsonObject{ { "enable", true }, { "port", _port }, { "timeout", 60 } }));
				_proto->initServer();
				bound(*_proto->findChild<ClientSlots*>());
				_request = testsupport::protoPicture(2, 2);
				return;
			case Kind::Http:
				_http = std::make_unique<QtHttpServer>(_netOrigin);
				QObject::connect(_http.get(), &QtHttpServer::started, [this](quint16 port) { _port = port; });
				QObject::connect(_http.get(), &QtHttpServer::requestNeedsReply, [](QtHttpRequest*, QtHttpReply* reply) {
					reply->appendRawData("alive");
				});
				_http->start(_port);
				bound(*_http->findChild<ClientSlots*>());
				_request = kHeartBeat;
				return;
		}
	}

	void TearDown() override
	{
		for (int fd : _peers)
			::close(fd);
		_json.reset();
		_flat.reset();
		_proto.reset();
		_http.reset();
	}

	QObject* serverInThisThread() const
	{
		return _flat != nullptr ? static_cast<QObject*>(_flat.get())
			: _proto != nullptr ? static_cast<QObject*>(_proto.get())
								: static_cast<QObject*>(_http.get());
	}

	// The clients served and those closing, as the server's slots count them.
	std::pair<qsizetype, qsizetype> counts()
	{
		std::pair<qsizetype, qsizetype> result;
		const auto read = [&result](ClientSlots& clientSlots) {
			result = { clientSlots.count(), clientSlots.closingCount() };
		};
		if (_json != nullptr)
			_json->withClientSlots(read);
		else
			read(*serverInThisThread()->findChild<ClientSlots*>());
		return result;
	}

	// A connection from 127.0.0.`from` that the test never closes; -1 when none was made.
	int connectPeer(int from = kAddress)
	{
		const int fd = testsupport::connectFrom(_port, testsupport::loopbackHost(from), false);
		if (fd >= 0)
			_peers.push_back(fd);
		return fd;
	}

	// Sends the row's request on `fd` and waits for its answer; false when
	// the connection ended first. The answer in `reply`.
	bool asks(int fd, QByteArray* reply = nullptr)
	{
		if (::send(fd, _request.constData(), static_cast<size_t>(_request.size()), MSG_NOSIGNAL) != _request.size())
			return false;
		QByteArray received;
		testsupport::receiveOn(fd, received, [this](const QByteArray& bytes) { return answered(bytes); });
		if (reply != nullptr)
			*reply = received;
		return answered(received);
	}

	// The whole answer to the row's request has arrived (a line, a frame of
	// a 4-byte length, or an HTTP reply with its body).
	bool answered(const QByteArray& bytes) const
	{
		switch (GetParam().kind)
		{
			case Kind::Json:
				return bytes.contains('\n');
			case Kind::Http:
			{
				const qsizetype end = bytes.indexOf("\r\n\r\n");
				const qsizetype length = bytes.indexOf("Content-Length: ");
				return end >= 0 && length >= 0 && length < end
					&& bytes.size() >= end + 4 + bytes.mid(length + 16, bytes.indexOf("\r\n", length) - length - 16).toLongLong();
			}
			default:
			{
				QByteArray frames = bytes;
				return testsupport::takeLengthFrames(frames) > 0;
			}
		}
	}

	quint16 _port = 0;
	QByteArray _request;
	std::shared_ptr<NetOrigin> _netOrigin;
	QTemporaryDir _userData;
	std::unique_ptr<ServerInThread> _json;
	std::unique_ptr<FlatBuffersServer> _flat;
	std::unique_ptr<ProtoServer> _proto;
	std::unique_ptr<QtHttpServer> _http;
	std::vector<int> _peers;
};

} // namespace

// One address holds every place with clients that asked once and then
// neither read nor end; newcomers of fresh addresses come one after
// another, each asking once. Each makes a client of the address give way
// cleanly, and its peer never ends its side: once more than the closing
// bound of the address are closing, the one closing longest is cut at once.
// So when a newcomer has its answer, the server holds no more sockets of the
// address than its places and that bound, long before a clean end would
// give up on its peer.
TEST_P(ClosingBoundTest, ClientsClosingBeyondTheBoundOfAnAddressAreCutAtOnce)
{
	for (int i = 0; i < kSlots; ++i)
	{
		const int fd = connectPeer();
		ASSERT_GE(fd, 0) << i;
		ASSERT_TRUE(asks(fd)) << i;
	}
	ASSERT_EQ(counts().first, kSlots);

	constexpr int kNewcomers = kSlots / 2;
	for (int newcomer = 1; newcomer <= kNewcomers; ++newcomer)
	{
		const int fd = connectPeer(20 + newcomer);
		ASSERT_GE(fd, 0) << newcomer;
		ASSERT_TRUE(asks(fd)) << "newcomer " << newcomer << " was refused";

		// (the places' own, at least, are found)
		const int sockets = serverSocketsFrom(_port, kAddress);
		EXPECT_GE(sockets, kSlots - newcomer) << "newcomer " << newcomer;
		EXPECT_LE(sockets, kSlots - newcomer + kClosingOfOneAddress) << "newcomer " << newcomer;
	}
	// all but the last ones closing were cut
	const auto [served, closing] = counts();
	EXPECT_EQ(served, kSlots);
	EXPECT_LE(closing, kClosingOfOneAddress);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClosingBoundTest, ::testing::ValuesIn(kServers),
	[](const ::testing::TestParamInfo<ServerRow>& info) { return std::string(info.param.name); });

namespace {

// The servers of the tests below: every one of them.
using EveryServerTest = ClosingBoundTest;

// Waits, without running the event loop of this thread, until every socket
// of `fds` has its connection made; false when one failed or `timeoutMs`
// passed.
bool allConnected(const std::vector<int>& fds, int timeoutMs)
{
	std::vector<bool> done(fds.size(), false);
	const QDeadlineTimer deadline(timeoutMs);
	while (true)
	{
		std::vector<pollfd> waiting;
		std::vector<size_t> which;
		for (size_t i = 0; i < fds.size(); ++i)
			if (!done[i])
			{
				waiting.push_back(pollfd{ fds[i], POLLOUT, 0 });
				which.push_back(i);
			}
		if (waiting.empty())
			return true;
		if (deadline.hasExpired())
			return false;
		::poll(waiting.data(), waiting.size(), 20);
		for (size_t k = 0; k < waiting.size(); ++k)
		{
			if ((waiting[k].revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
				continue;
			int error = 0;
			socklen_t length = sizeof(error);
			if (::getsockopt(fds[which[k]], SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
				return false;
			done[which[k]] = true;
		}
	}
}

} // namespace

// 8 addresses each hold one of the 8 places with a client that asked once;
// a second connection of one of them asks: its address holds its share and
// nobody gives way for it, so its request is refused at once. It is answered
// with the reason (a JSON error line, an error reply, a 503), and the
// connection then ends cleanly, never with a reset before the answer.
TEST_P(EveryServerTest, ARequestThatFindsNoPlaceIsAnswered)
{
	for (int i = 0; i < kSlots; ++i)
	{
		const int fd = connectPeer(21 + i);
		ASSERT_GE(fd, 0) << i;
		ASSERT_TRUE(asks(fd)) << i;
	}
	ASSERT_EQ(counts().first, kSlots);

	const int fd = connectPeer(21);
	ASSERT_GE(fd, 0);
	QByteArray reply;
	ASSERT_TRUE(asks(fd, &reply)) << "cut without an answer: " << reply.toStdString();
	EXPECT_TRUE(reply.contains("8 clients are connected, no more are allowed")) << reply.toStdString();
	if (GetParam().kind == Kind::Json)
	{
		EXPECT_TRUE(reply.startsWith("{\"success\":false,")) << reply.toStdString();
	}
	if (GetParam().kind == Kind::Http)
	{
		EXPECT_TRUE(reply.startsWith("HTTP/1.1 503 ")) << reply.toStdString();
	}
	// then its end, after the answer
	QByteArray rest;
	EXPECT_EQ(testsupport::receiveOn(fd, rest, nullptr), testsupport::PeerEnd::Ended) << "a reset, or no end";
	EXPECT_EQ(counts().first, kSlots) << "nobody gave way for it";
}

// The server is busy (its thread held, or its loop not running) while 120
// clients of as many addresses connect at once: every connection is made,
// waiting in the kernel's listen queue for the server to take it, rather
// than being dropped to be tried again a second later. Once the server
// runs, it takes them and serves.
TEST_P(EveryServerTest, ABurstOfConnectsWaitsInTheKernelsQueue)
{
	// more than the queue of 50 a listener has by default, within the
	// smallest that systems give (128)
	constexpr int kBurst = 120;
	const auto release = std::make_shared<std::atomic<bool>>(false);
	if (_json != nullptr)
	{
		ASSERT_TRUE(_json->holdUp(release));
	}

	std::vector<int> fds;
	for (int i = 0; i < kBurst; ++i)
	{
		const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		ASSERT_GE(fd, 0);
		_peers.push_back(fd);
		sockaddr_in local{};
		local.sin_family = AF_INET;
		local.sin_addr.s_addr = htonl(testsupport::loopbackHost(100 + i));
		ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0) << i;
		sockaddr_in server{};
		server.sin_family = AF_INET;
		server.sin_port = htons(_port);
		server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_TRUE(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 || errno == EINPROGRESS);
		fds.push_back(fd);
	}
	const bool connected = allConnected(fds, kWaitMs);
	*release = true;
	ASSERT_TRUE(connected) << "connects were dropped while the server was busy";

	// the server takes them once it runs (the room keeps the last of them)
	// and serves them
	const int last = fds.back();
	::fcntl(last, F_SETFL, ::fcntl(last, F_GETFL) & ~O_NONBLOCK);
	EXPECT_TRUE(asks(last));
}

// A crowd of silent connections, more than the room holds, then a newcomer
// that speaks: the kernel keeps each silent connection until its first bytes
// come (or for a second), so the server has taken none of the crowd when the
// newcomer is answered, and a crowd connecting faster than the room turns
// over cannot turn out a newcomer slow to speak. A trial that took longer
// than that second proves nothing (the kernel hands the crowd over then) and
// is made again.
TEST_P(EveryServerTest, SilentConnectionsWaitInTheKernelUntilTheySpeak)
{
	const qsizetype room = [this]() {
		qsizetype spots = 0;
		const auto read = [&spots](ClientSlots& clientSlots) {
			spots = clientSlots.maxConnections() - clientSlots.maxClients() - clientSlots.maxClosing();
		};
		if (_json != nullptr)
			_json->withClientSlots(read);
		else
			read(*serverInThisThread()->findChild<ClientSlots*>());
		return spots;
	}();
	bool decided = false;
	for (int trial = 0; trial < 5 && !decided; ++trial)
	{
		QElapsedTimer took;
		took.start();
		const int first = 30 + trial * 40;
		for (int i = 0; i <= room; ++i)
		{
			ASSERT_GE(connectPeer(first + i), 0) << i;
		}
		const int newcomer = connectPeer(first + 39);
		ASSERT_GE(newcomer, 0);
		QByteArray reply;
		ASSERT_TRUE(asks(newcomer, &reply)) << "the newcomer was not answered: " << reply.toStdString();
		int taken = 0;
		for (int i = 0; i <= room; ++i)
			taken += serverSocketsFrom(_port, first + i);
		if (took.elapsed() >= 900)
			continue;
		decided = true;
		EXPECT_EQ(taken, 0) << "the server took silent connections";
	}
	EXPECT_TRUE(decided) << "no trial was done within the second the kernel keeps a silent connection";
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryServerTest, ::testing::ValuesIn(kAllServers),
	[](const ::testing::TestParamInfo<ServerRow>& info) { return std::string(info.param.name); });
