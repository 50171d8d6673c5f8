// Clients of the JSON TCP server share it: a client that never sent a
// request gives its slot to a newcomer when all are taken (one that did keeps
// it), and clients that flood requests without reading the replies cost the
// others nothing: a client that reads is answered all along. Real clients on
// loopback, from several local addresses.

#include "JsonServerFixture.h"

#include <common/SlowReaderSocket.h>

#include <QCoreApplication>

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

// All 256 slots taken from 8 addresses: the clients of one address sent a
// request, the others never did. Once the silent ones have had their time, a
// client of a ninth address is served in the place of a silent one; those
// that sent keep their slots, and while no client is silent long enough a
// newcomer is refused.
TEST_F(JsonServerSharingTest, SilentClientsGiveWayToANewcomer)
{
	server.setSilentGiveWayMs(60'000);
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

	LineClient early;
	ASSERT_TRUE(early.connectTo(server.port(), loopback(9)));
	EXPECT_TRUE(early.waitClosed()) << "no client has been silent for long";

	server.setSilentGiveWayMs(100);
	// once the silent ones have been so for that long
	std::unique_ptr<LineClient> newcomer;
	ASSERT_TRUE(waitFor([&]() {
		newcomer = std::make_unique<LineClient>();
		return newcomer->connectTo(server.port(), loopback(9)) && answers(*newcomer, "sysinfo", 1000, 2000);
	}));
	EXPECT_TRUE(waitFor([&]() { return open(32, 256) == 223; })) << open(32, 256);
	EXPECT_EQ(open(0, 32), 32);
	for (int i = 0; i < 32; i += 7)
		EXPECT_TRUE(answers(*clients[static_cast<size_t>(i)], "help", 2000 + i)) << i;
}

// 120 clients from 4 addresses ask for the schema without pause and never
// read; a client of a fifth address is answered all along, and the flooders
// are held back (not read) rather than served.
TEST_F(JsonServerSharingTest, ClientsThatDoNotReadCostTheOthersNothing)
{
	std::vector<std::unique_ptr<Flooder>> flooders;
	for (int i = 0; i < 120; ++i)
	{
		flooders.push_back(std::make_unique<Flooder>(server.port(), 2 + i % 4));
		ASSERT_TRUE(flooders.back()->isOpen()) << i;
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
