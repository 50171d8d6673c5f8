// On every server of whole requests (JSON, flatbuffers, protobuf) a client
// that gives way to a newcomer counts among the closing ones until its
// socket is gone, and past the closing bound of one address the one closing
// longest is cut at once: a server holds no more sockets of one address than
// its places and that bound, also when the peers never end their side of
// the connections that gave way. Raw clients on loopback that never close.

#include "JsonServerFixture.h"

#include <flatbuffers/server/FlatBuffersParser.h>
#include <flatbuffers/server/FlatBuffersServer.h>
#include <proto-nano-server/ProtoServer.h>
#include <utils/GlobalSignals.h>

#include <common/LoopbackCrowd.h>
#include <common/ProtoPicture.h>
#include <common/ServerEnd.h>
#include <common/SlowReaderSocket.h>

#include <QSet>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace jsontest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

enum class Kind
{
	Json,
	FlatBuffers,
	Proto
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

// One of the three servers, with 8 places, all of them for one address.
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
		}
	}

	void TearDown() override
	{
		for (int fd : _peers)
			::close(fd);
		_json.reset();
		_flat.reset();
		_proto.reset();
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
			read(*(_flat != nullptr ? static_cast<QObject*>(_flat.get()) : _proto.get())->findChild<ClientSlots*>());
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
	// the connection ended first.
	bool asks(int fd)
	{
		if (::send(fd, _request.constData(), static_cast<size_t>(_request.size()), MSG_NOSIGNAL) != _request.size())
			return false;
		QByteArray reply;
		bool ended = false;
		const bool done = waitFor([&]() {
			char buffer[4096];
			const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
			if (got > 0)
				reply.append(buffer, got);
			ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
			return answered(reply) || ended;
		});
		return done && !ended;
	}

	// The whole answer to the row's request has arrived (a line, or a frame
	// of a 4-byte length).
	bool answered(const QByteArray& bytes) const
	{
		if (GetParam().kind == Kind::Json)
			return bytes.contains('\n');
		QByteArray frames = bytes;
		return testsupport::takeLengthFrames(frames) > 0;
	}

	quint16 _port = 0;
	QByteArray _request;
	std::shared_ptr<NetOrigin> _netOrigin;
	QTemporaryDir _userData;
	std::unique_ptr<ServerInThread> _json;
	std::unique_ptr<FlatBuffersServer> _flat;
	std::unique_ptr<ProtoServer> _proto;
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
