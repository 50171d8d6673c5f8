// The frames the flatbuffers and protobuf servers read count against one
// budget per server: a crowd that holds frames it never finishes takes no
// more memory than the budgets allow, a client of another address is served
// beside it, and the memory is given back once the crowd goes. A frame that
// trickles in is closed once its time is up. Raw clients on loopback, from
// several local addresses.

#include "FlatTestSupport.h"

#include <flatbuffers/server/FlatBuffersServerConnection.h>
#include <flatbuffers/server/FrameReader.h>
#include <proto-nano-server/ProtoServer.h>
#include <utils/ClientSlots.h>

#include <common/HeapPeak.h>
#include <common/LoopbackCrowd.h>
#include <common/ProtoPicture.h>
#include <common/ServerEnd.h>
#include <common/SlowReaderSocket.h>
#include <utils/SocketState.h>
#include <json-utils/LogCapture.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace flattest;

namespace {

// One frame's header: its length, big-endian.
QByteArray header(uint32_t length)
{
	QByteArray bytes;
	bytes.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
	return bytes;
}

// A client of 127.0.0.`fromLast` that sends the header of a frame and all
// but the last `heldBack` bytes of it, without blocking, and then waits.
class PartialFrameSender
{
public:
	PartialFrameSender(quint16 port, int fromLast, uint32_t length, uint32_t heldBack)
		: _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
		, _header(header(length))
		, _toSend(4 + qint64(length) - heldBack)
	{
		sockaddr_in local{};
		local.sin_family = AF_INET;
		local.sin_addr.s_addr = htonl(testsupport::loopbackHost(fromLast));
		sockaddr_in server{};
		server.sin_family = AF_INET;
		server.sin_port = htons(port);
		server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		_open = _fd >= 0 && ::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0
			&& (::connect(_fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 || errno == EINPROGRESS);
	}
	~PartialFrameSender() { ::close(_fd); }

	PartialFrameSender(const PartialFrameSender&) = delete;
	PartialFrameSender& operator=(const PartialFrameSender&) = delete;

	// Sends what the connection takes now; true once all is sent or the
	// server has closed the connection.
	bool pump()
	{
		static const QByteArray zeros(1024 * 1024, '\0');
		while (_open && _sent < _toSend)
		{
			const bool inHeader = _sent < 4;
			const char* data = inHeader ? _header.constData() + _sent : zeros.constData();
			const qint64 size = inHeader ? 4 - _sent : std::min<qint64>(zeros.size(), _toSend - _sent);
			const ssize_t written = ::send(_fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
			if (written < 0)
			{
				if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOTCONN)
					return false;
				_open = false;
				break;
			}
			_sent += written;
		}
		return true;
	}

	// The server has closed the connection.
	bool closed()
	{
		if (!_open)
			return true;
		char byte = 0;
		const ssize_t got = ::recv(_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
		if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN))
			_open = false;
		return !_open;
	}

	void close()
	{
		::close(_fd);
		_fd = -1;
		_open = false;
	}

private:
	int _fd;
	QByteArray _header;
	qint64 _toSend;
	qint64 _sent = 0;
	bool _open = false;
};

using testsupport::protoPicture;

class ImageServersCrowdTest : public FlatServerTest
{
protected:
	ProtoServer& startProtoServer()
	{
		_protoPort = freePort();
		_proto = std::make_unique<ProtoServer>(_netOrigin,
			QJsonDocument(QJsonObject{ { "enable", true }, { "port", _protoPort }, { "timeout", 60 } }));
		QObject::connect(_proto.get(), &ProtoServer::SignalImportFromProto, _server.get(),
			&FlatBuffersServer::SignalImportFromProto);
		_proto->initServer();
		EXPECT_EQ(_proto->serverPort(), _protoPort);
		return *_proto;
	}

	void TearDown() override
	{
		_proto.reset();
		FlatServerTest::TearDown();
	}

	quint16 _protoPort = 0;
	std::unique_ptr<ProtoServer> _proto;
};

} // namespace

// 256 clients of each server, 32 from each of 8 addresses, each send all but
// 10 bytes of a 10,000,000-byte frame and wait: the servers hold no more
// than their budgets (the rest are refused and closed, the addresses holding
// the most giving way first), a client of a ninth address is served by each,
// and the memory is back once the crowd has gone.
TEST_F(ImageServersCrowdTest, UnfinishedFramesOfACrowdStayWithinTheBudget)
{
	startServer(QJsonObject{ { "timeout", 60 } });
	startProtoServer();
	HubRecorder hub;
	const int64_t before = testsupport::heapInUse();
	testsupport::HeapPeak peak;

	std::vector<std::unique_ptr<PartialFrameSender>> crowd;
	for (int i = 0; i < 512; ++i)
	{
		const quint16 port = i % 2 == 0 ? _port : _protoPort;
		crowd.push_back(std::make_unique<PartialFrameSender>(port, 1 + (i / 2) % 8, 10'000'000, 10));
	}
	ASSERT_TRUE(waitFor([&]() {
		bool all = true;
		for (auto& sender : crowd)
			all = (sender->pump() || sender->closed()) && all;
		return all;
	}, 6 * testsupport::kWaitMs));

	// each server holds at most its budget's worth of frames
	const auto holding = [&](int server) {
		int open = 0;
		for (size_t i = size_t(server); i < crowd.size(); i += 2)
			open += crowd[i]->closed() ? 0 : 1;
		return open;
	};
	EXPECT_LE(holding(0), FrameReader::BUDGET_BYTES / 10'000'000);
	EXPECT_LE(holding(1), FrameReader::BUDGET_BYTES / 10'000'000);
	EXPECT_GT(holding(0), 0);
	EXPECT_GT(holding(1), 0);

	// a ninth address is served by both, with pictures that need room
	FlatClient flat;
	ASSERT_TRUE(flat.connectTcp(_port, QHostAddress("127.0.0.9")));
	flat.send(rgbRequest(640, 480, ColorRgb(1, 2, 3)));
	const std::optional<Reply> flatReply = flat.nextReply();
	ASSERT_TRUE(flatReply.has_value());
	EXPECT_FALSE(flatReply->error.has_value());

	QTcpSocket proto;
	ASSERT_TRUE(proto.bind(QHostAddress("127.0.0.9"), 0));
	proto.connectToHost(QHostAddress::LocalHost, _protoPort);
	proto.write(protoPicture(640, 480));
	QByteArray protoReply;
	ASSERT_TRUE(waitFor([&]() {
		protoReply += proto.readAll();
		return protoReply.size() >= 4 + 4 || proto.state() == QAbstractSocket::UnconnectedState;
	}));
	// type 1, success true
	EXPECT_TRUE(protoReply.mid(4).startsWith(QByteArray("\x08\x01\x10\x01", 4))) << protoReply.toHex().toStdString();
	EXPECT_TRUE(waitFor([&]() { return hub.pictures.size() == 2; }));

	EXPECT_LT(peak.growth(), 400 * 1000 * 1000);

	for (auto& sender : crowd)
		sender->close();
	flat.tcp().abort();
	proto.abort();
	ASSERT_TRUE(waitFor([&]() { return _server->connectionCount() == 0 && _proto->connectionCount() == 0; }));
	EXPECT_TRUE(testsupport::runQueuedCalls(_server.get()));
	EXPECT_LT(testsupport::heapInUse() - before, 16 * 1024 * 1024) << "the memory of the frames is given back";
}

// Clients that send their frames slowly, enough to keep their connections
// from the idle time-out, on both servers: one below the pace of every
// request being read (10 bytes a second) is closed once a window of it
// passed, one that keeps the pace but is too slow for its frame's whole
// time (20 KB a second for 300 KB) once that time is up.
TEST_F(ImageServersCrowdTest, AFrameThatTricklesInIsClosedInTime)
{
	startServer(QJsonObject{ { "timeout", 60 } });
	startProtoServer();
	LogCapture flatLog(QStringLiteral("FLATBUFSERVER"));
	LogCapture protoLog(QStringLiteral("PROTOSERVER"));

	// (each from an address of its own: the lines are limited per address)
	struct Slow
	{
		int from;
		uint32_t length;
		int bytesEvery100Ms;
		QString line;
	};
	const Slow kinds[] = {
		{ 1, 1000, 1, QStringLiteral("WARNING Client 127.0.0.1:%1 sent its frame of 1000 bytes at less than 1024 bytes a second over 10000 ms, connection closed") },
		{ 2, 300000, 2000, QStringLiteral("WARNING Client 127.0.0.2:%1 did not send its frame of 300000 bytes within ")
							   + QString::number(FrameReader::frameTimeMs(300000)) + QStringLiteral(" ms, connection closed") },
	};
	struct Client
	{
		QTcpSocket socket;
		const Slow* kind = nullptr;
		LogCapture* log = nullptr;
		quint16 port = 0;
	};
	std::vector<std::unique_ptr<Client>> clients;
	for (const Slow& kind : kinds)
		for (const auto& [serverPort, log] : { std::pair{ _port, &flatLog }, std::pair{ _protoPort, &protoLog } })
		{
			clients.push_back(std::make_unique<Client>());
			clients.back()->kind = &kind;
			clients.back()->log = log;
			clients.back()->socket.bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(kind.from)), 0);
			clients.back()->socket.connectToHost(QHostAddress::LocalHost, serverPort);
		}
	ASSERT_TRUE(waitFor([&]() {
		return std::all_of(clients.begin(), clients.end(),
			[](const auto& client) { return client->socket.state() == QAbstractSocket::ConnectedState; });
	}));
	for (auto& client : clients)
	{
		client->port = client->socket.localPort();
		client->socket.write(header(client->kind->length));
	}

	QElapsedTimer sinceBytes;
	sinceBytes.start();
	ASSERT_TRUE(waitFor([&]() {
		if (sinceBytes.elapsed() >= 100)
		{
			for (auto& client : clients)
				if (client->socket.state() == QAbstractSocket::ConnectedState)
					client->socket.write(QByteArray(client->kind->bytesEvery100Ms, 'x'));
			sinceBytes.restart();
		}
		return std::all_of(clients.begin(), clients.end(),
			[](const auto& client) { return client->socket.state() == QAbstractSocket::UnconnectedState; });
	}, 3 * FrameReader::frameTimeMs(300000)));

	for (const auto& client : clients)
		EXPECT_TRUE(client->log->lines().contains(client->kind->line.arg(client->port)))
			<< client->log->lines().join('\n').toStdString();
}

namespace {

using testsupport::CrowdKind;
using testsupport::FloodKind;
using testsupport::HomeCrowdRow;

// A crowd that keeps every slot of the flatbuffers or the protobuf server
// busy in its own way.
struct ImageCrowdRow
{
	const char* name;
	bool proto;
	CrowdKind kind;
	std::optional<FloodKind> flood;
};

// A picture of 2 x 2 for the protobuf server.
const QByteArray kProtoPicture = protoPicture(2, 2);

// (the row's name where a failure names the row)
void PrintTo(const ImageCrowdRow& row, std::ostream* out)
{
	*out << row.name;
}

const ImageCrowdRow kImageCrowds[] = {
	{ "AFrameTrickledAByteEvery800ms", false, CrowdKind::every(800, "x").after(header(1000)), std::nullopt },
	{ "AProtoFrameTrickledAByteEvery800ms", true, CrowdKind::every(800, "x").after(header(1000)), std::nullopt },
	{ "AColourEvery900ms", false, CrowdKind::every(900, colorRequest(1, 2, 3)), std::nullopt },
	{ "AProtoPictureEvery900ms", true, CrowdKind::every(900, kProtoPicture), std::nullopt },
	{ "NewSilentConnections100ASecond", false, CrowdKind(), FloodKind{ 100, 6000 } },
	{ "NewSilentProtoConnections100ASecond", true, CrowdKind(), FloodKind{ 100, 6000 } },
};

// Both servers, their slots bounded to `places` (`perAddress` of them for one
// address); the tests of a row crowd the protobuf server or the flatbuffers
// one (Row::proto) from `addresses` addresses.
template <typename Row>
class CrowdedImageServersTest : public ImageServersCrowdTest, public ::testing::WithParamInterface<Row>
{
protected:
	CrowdedImageServersTest(qsizetype places, qsizetype perAddress, int addresses)
		: _places(places)
		, _perAddress(perAddress)
		, _addresses(addresses)
	{
	}

	void SetUp() override
	{
		ImageServersCrowdTest::SetUp();
		startServer(QJsonObject{ { "timeout", 60 } });
		startProtoServer();
		for (QObject* server : { static_cast<QObject*>(_server.get()), static_cast<QObject*>(_proto.get()) })
			server->findChild<ClientSlots*>()->setBounds(_places, _perAddress);
	}

	bool proto() const { return this->GetParam().proto; }
	quint16 crowdedPort() const { return proto() ? _protoPort : _port; }

	bool full() const
	{
		QObject* server = proto() ? static_cast<QObject*>(_proto.get()) : static_cast<QObject*>(_server.get());
		return testsupport::crowded(*server->findChild<ClientSlots*>(), _addresses);
	}

	// One request of a client of `from` on a connection of its own (sent
	// slowly, when asked, as over a slow link), answered with success (not
	// refused): nothing, else what went wrong.
	QString answered(int from, const QByteArray& request, bool slowly = false) const
	{
		const QHostAddress address(QStringLiteral("127.0.0.%1").arg(from));
		if (!proto())
		{
			FlatClient client;
			if (!client.connectTcp(_port, address))
				return QStringLiteral("not connected: %1").arg(client.tcp().errorString());
			if (!slowly)
				client.send(request);
			else if (!testsupport::sendSlowly(client.tcp(), request))
				return QStringLiteral("cut as it sent: %1").arg(client.tcp().errorString());
			const std::optional<Reply> reply = client.nextReply();
			if (!reply.has_value())
				return QStringLiteral("no answer: %1").arg(client.tcp().errorString());
			return reply->error.value_or(QString());
		}
		QTcpSocket client;
		if (!client.bind(address, 0))
			return QStringLiteral("not bound");
		client.connectToHost(QHostAddress::LocalHost, _protoPort);
		if (!slowly)
			client.write(request);
		else if (!waitFor([&]() { return client.state() == QAbstractSocket::ConnectedState; })
			|| !testsupport::sendSlowly(client, request))
			return QStringLiteral("cut as it sent: %1").arg(client.errorString());
		QByteArray reply;
		waitFor([&]() {
			reply += client.readAll();
			return reply.size() >= 4 + 4 || client.state() == QAbstractSocket::UnconnectedState;
		});
		// type 1, success true
		return reply.mid(4).startsWith(QByteArray("\x08\x01\x10\x01", 4))
			? QString()
			: QStringLiteral("answered %1: %2").arg(QString::fromLatin1(reply.toHex()), client.errorString());
	}

	qsizetype _places;
	qsizetype _perAddress;
	int _addresses;
};

class ImageServerCrowdTest : public CrowdedImageServersTest<ImageCrowdRow>
{
protected:
	ImageServerCrowdTest()
		: CrowdedImageServersTest(testsupport::kCrowdSlots, testsupport::kCrowdPerAddress,
			  static_cast<int>(testsupport::kCrowdAddresses.size()))
	{
	}
};

} // namespace

// 8 addresses hold every slot, by part of a frame trickled, by whole
// requests less than a second apart, or by new connections faster than the
// slots free: a client of a ninth address is let in and served at once,
// each time, and a client of a tenth that sends every 3 s is never closed.
TEST_P(ImageServerCrowdTest, ANinthAddressIsServedBesideAFullServer)
{
	const ImageCrowdRow& row = GetParam();
	testsupport::LoopbackCrowd steady(crowdedPort(), false, { testsupport::kSteadyAddress }, 1,
		CrowdKind::every(3000, row.proto ? kProtoPicture : colorRequest(7, 8, 9)).steady());
	ASSERT_TRUE(waitFor([&]() { return steady.answered() >= 1; }));
	const auto crowd = testsupport::startCrowd(crowdedPort(), false, row.kind, row.flood);

	testsupport::expectANinthAddressServed(*crowd, steady, [this]() { return full(); }, [this]() {
		return answered(testsupport::kNewcomerAddress, proto() ? kProtoPicture : colorRequest(4, 5, 6));
	});
}

INSTANTIATE_TEST_SUITE_P(Crowds, ImageServerCrowdTest, ::testing::ValuesIn(kImageCrowds),
	[](const ::testing::TestParamInfo<ImageCrowdRow>& info) { return std::string(info.param.name); });

// The one place of each image server is held by a client that sent hundreds
// of frames at once and reads slowly: when a client of another address
// comes, the last of its replies still wait in the kernel's queues. It gives
// way between frames, cleanly, also when it sends its next frame just then
// (which is dropped): it reads every reply and then the end of the stream,
// no reset that would throw away what the kernel still held for it.
TEST_F(ImageServersCrowdTest, AClientThatGivesWayGetsItsLastReplies)
{
	startServer(QJsonObject{ { "timeout", 60 } });
	startProtoServer();
	const struct
	{
		const char* what;
		QObject* server;
		quint16 port;
		QByteArray frame;
	} rows[] = { { "flatbuffers", _server.get(), _port, colorRequest(1, 2, 3) },
		{ "protobuf", _proto.get(), _protoPort, protoPicture(2, 2) } };
	constexpr int kFrames = 300;
	for (const auto& row : rows)
	{
		SCOPED_TRACE(row.what);
		ClientSlots* clientSlots = row.server->findChild<ClientSlots*>();
		clientSlots->setBounds(1, 1);

		const int fd = testsupport::connectWithSmallestReceiveBuffer(row.port, testsupport::loopbackHost(2));
		ASSERT_GE(fd, 0);
		// it speaks at once, as a client does (the server takes a connection
		// once its first bytes have come); the size of one reply
		ASSERT_EQ(::send(fd, row.frame.constData(), static_cast<size_t>(row.frame.size()), MSG_NOSIGNAL), row.frame.size());
		const std::optional<testsupport::ServerEnd> serverEnd = testsupport::serverEndOf(row.port, testsupport::localPortOf(fd));
		ASSERT_TRUE(serverEnd.has_value());
		ASSERT_TRUE(waitFor([&]() { return SocketState::unreadBytes(fd) > 0; }));
		const qint64 replyBytes = SocketState::unreadBytes(fd);
		::recv(fd, QByteArray(replyBytes, '\0').data(), static_cast<size_t>(replyBytes), 0);

		QByteArray frames;
		for (int i = 0; i < kFrames; ++i)
			frames += row.frame;
		ASSERT_EQ(::send(fd, frames.constData(), static_cast<size_t>(frames.size()), MSG_NOSIGNAL), frames.size());
		// every reply has left the server for the kernel's queues, and not all
		// of them fit into the client's
		ASSERT_TRUE(waitFor([&]() {
			return SocketState::unsentBytes(serverEnd->descriptor()) + SocketState::unreadBytes(fd) >= kFrames * replyBytes;
		}));
		ASSERT_GT(SocketState::unsentBytes(serverEnd->descriptor()), 0);

		QTcpSocket newcomer;
		ASSERT_TRUE(newcomer.bind(QHostAddress("127.0.0.3"), 0));
		newcomer.connectToHost(QHostAddress::LocalHost, row.port);
		newcomer.write(row.frame);
		QByteArray answer;
		ASSERT_TRUE(waitFor([&]() {
			answer += newcomer.readAll();
			return testsupport::takeLengthFrames(answer) == 1 || newcomer.state() == QAbstractSocket::UnconnectedState;
		}));
		ASSERT_EQ(newcomer.state(), QAbstractSocket::ConnectedState) << "the newcomer was refused";
		::send(fd, row.frame.constData(), static_cast<size_t>(row.frame.size()), MSG_NOSIGNAL);

		QByteArray received;
		int replies = 0;
		// its end of the stream (1) or a reset (-1)
		int end = 0;
		::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
		EXPECT_TRUE(waitFor([&]() {
			char buffer[4096];
			const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
			if (got > 0)
				received.append(buffer, got);
			else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
				end = got == 0 ? 1 : -1;
			replies += testsupport::takeLengthFrames(received);
			return end != 0;
		}));
		::close(fd);
		EXPECT_EQ(end, 1) << "reset";
		EXPECT_EQ(replies, kFrames);
		newcomer.abort();
	}
}

namespace {

// A newcomer of 127.0.0.1 whose first frame is large and sent slowly (about
// 3 s) beside a flood of connections from many addresses that each send a
// frame's header and part of its frame and then nothing, turning a small
// room over every half second.
struct ImageFloodRow
{
	const char* name;
	bool proto;
};

void PrintTo(const ImageFloodRow& row, std::ostream* out)
{
	*out << row.name;
}

const ImageFloodRow kImageFloods[] = {
	{ "AFrameSentSlowlyBesideACrowdSendingPartOfAFrame", false },
	{ "AProtoFrameSentSlowlyBesideACrowdSendingPartOfAFrame", true },
};

class ImageServerFloodTest : public CrowdedImageServersTest<ImageFloodRow>
{
protected:
	ImageServerFloodTest()
		: CrowdedImageServersTest(testsupport::kFewPlaces, testsupport::kFewPerAddress,
			  static_cast<int>(testsupport::kManyAddresses.size()))
	{
	}
};

} // namespace

// The frame keeps coming over several turns of the room, so it is never the
// connection quiet longest: it is answered with success, each time.
TEST_P(ImageServerFloodTest, ALargeFrameSentSlowlyIsAnswered)
{
	const auto flood = testsupport::startManyAddresses(crowdedPort(), CrowdKind(),
		FloodKind{ 50, 2000, header(256) + QByteArray(10, 'x') });
	ASSERT_TRUE(waitFor([this]() { return full(); }));

	for (int round = 0; round < 3; ++round)
	{
		EXPECT_EQ(answered(1, proto() ? protoPicture(400, 400) : rgbRequest(400, 400, ColorRgb(1, 2, 3)), true).toStdString(), "")
			<< "round " << round;
	}
	EXPECT_GT(flood->endedByServer(), 0) << "the flood turned the room over";
}

INSTANTIATE_TEST_SUITE_P(Crowds, ImageServerFloodTest, ::testing::ValuesIn(kImageFloods),
	[](const ::testing::TestParamInfo<ImageFloodRow>& info) { return std::string(info.param.name); });

namespace {

const HomeCrowdRow kHomeCrowds[] = {
	{ "SilentConnectionsResetAfter1800msAndReopened", CrowdKind().living(1800), std::nullopt },
	{ "AFrameTrickledAByteEvery800ms", CrowdKind::every(800, "x").after(header(1000)), std::nullopt },
	{ "NewSilentConnections100ASecond", CrowdKind(), FloodKind{ 100, 2500 } },
};

class FlatServerHomeTest : public ImageServersCrowdTest, public ::testing::WithParamInterface<HomeCrowdRow>
{
protected:
	void SetUp() override
	{
		ImageServersCrowdTest::SetUp();
		startServer(QJsonObject{ { "timeout", 60 } });
		_server->findChild<ClientSlots*>()->setBounds(testsupport::kFewPlaces, testsupport::kFewPerAddress);
	}

	bool full() const
	{
		return testsupport::crowded(*_server->findChild<ClientSlots*>(), static_cast<int>(testsupport::kManyAddresses.size()));
	}
};

} // namespace

// More addresses than places each hold a connection that finishes nothing
// (silent and reopened, a frame never finished, new ones faster than they
// are read): a picture stream of 127.0.0.1 at 30 frames a second is never
// closed for them, and every one of its frames is answered.
TEST_P(FlatServerHomeTest, AStreamKeepsItsPlace)
{
	testsupport::LoopbackCrowd home(_port, false, { 1 }, 1,
		CrowdKind::every(33, rgbRequest(32, 18, ColorRgb(0, 0, 255))).counting(testsupport::takeLengthFrames));
	ASSERT_TRUE(waitFor([&]() { return home.replied() >= 1; }));
	const auto crowd = testsupport::startManyAddresses(_port, GetParam().kind, GetParam().flood);
	testsupport::expectTheHomeClientServed(home, *crowd, [this]() { return full(); });
}

INSTANTIATE_TEST_SUITE_P(Crowds, FlatServerHomeTest, ::testing::ValuesIn(kHomeCrowds),
	[](const ::testing::TestParamInfo<HomeCrowdRow>& info) { return std::string(info.param.name); });
