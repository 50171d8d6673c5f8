// The flatbuffers image server with real clients on loopback TCP and on the
// local socket: registration, colours, pictures, framing, size errors,
// idle clients, origins, settings changes and the client limit.

#include "FlatTestSupport.h"

#include <flatbuffers/server/FlatBuffersServerConnection.h>

#include <common/TestClock.h>
#include <json-utils/LogCapture.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstring>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace flattest;

namespace {

class FlatBuffersServerTest : public FlatServerTest
{
};

const ColorRgb kRed(255, 0, 0);

} // namespace

TEST_F(FlatBuffersServerTest, RegistrationDecidesThePriorityAndOrigin)
{
	startServer();
	HubRecorder hub;
	auto c = client();

	// out of range: refused, the reply still names it, priority stays 140
	c->send(registerRequest(49, "Kodi"));
	const auto refused = c->nextReply();
	ASSERT_TRUE(refused);
	EXPECT_EQ(refused->registered, 49);
	EXPECT_FALSE(refused->error);
	c->send(colorRequest(1, 2, 3));
	ASSERT_TRUE(c->nextReply());
	ASSERT_EQ(hub.colors.size(), 1u);
	EXPECT_EQ(hub.colors[0].priority, 140);
	EXPECT_EQ(hub.colors[0].description, "Forwarder@127.0.0.1") << "an unregistered client's colour";
	EXPECT_EQ(hub.colors[0].origin, orvexium::Components::FLATBUFSERVER);
	EXPECT_EQ(hub.colors[0].colors, std::vector<ColorRgb>{ ColorRgb(1, 2, 3) });
	EXPECT_EQ(hub.colors[0].timeout, -1);

	c->send(registerRequest(150, "Kodi"));
	const auto accepted = c->nextReply();
	ASSERT_TRUE(accepted);
	EXPECT_EQ(accepted->registered, 150);
	c->send(rgbRequest(64, 36, kRed));
	const auto pictureReply = c->nextReply();
	ASSERT_TRUE(pictureReply);
	EXPECT_EQ(pictureReply->registered, 150);

	ASSERT_EQ(hub.pictures.size(), 1u);
	const HubRecorder::Picture& picture = hub.pictures[0];
	EXPECT_EQ(picture.priority, 150);
	EXPECT_EQ(picture.description, "Kodi@127.0.0.1");
	EXPECT_EQ(picture.origin, orvexium::Components::FLATBUFSERVER);
	EXPECT_EQ(picture.timeout, -1);
	ASSERT_EQ(picture.image.width(), 64u);
	ASSERT_EQ(picture.image.height(), 36u);
	EXPECT_EQ(picture.image(63, 35), kRed);
	// the move to 150 clears what the client showed at 140; a colour is
	// handed on without a clear (the instance puts it in place)
	EXPECT_EQ(hub.events, (QStringList{ "color 140", "clear 140", "image 150" }));
}

TEST_F(FlatBuffersServerTest, BadPicturesAreAnsweredWithTheReasonAndTheClientStays)
{
	startServer();
	HubRecorder hub;
	auto c = client();

	struct Case
	{
		const char* name;
		QByteArray request;
		const char* error;
	};
	const Case cases[] = {
		{ "0 x 0 without data", rgbRequest(0, 0, kRed),
			"The RGB image data size does not match the width and height or it's empty. Image size: 0 (0 x 0)" },
		{ "no sizes, 3 bytes", rgbRequest(-1, -1, kRed, 3),
			"The RGB image data size does not match the width and height or it's empty. Image size: 3 (-1 x -1)" },
		{ "one byte short", rgbRequest(4, 4, kRed, 47),
			"The RGB image data size does not match the width and height or it's empty. Image size: 47 (4 x 4)" },
		{ "negative sizes whose product fits", rgbRequest(-4, -4, kRed, 48),
			"The RGB image data size does not match the width and height or it's empty. Image size: 48 (-4 x -4)" },
		{ "width x height overflowing 32 bits", rgbRequest(65536, 65536, kRed, 0),
			"The RGB image data size does not match the width and height or it's empty. Image size: 0 (65536 x 65536)" },
	};
	for (const Case& c2 : cases)
	{
		SCOPED_TRACE(c2.name);
		c->send(c2.request);
		const auto reply = c->nextReply();
		ASSERT_TRUE(reply);
		EXPECT_EQ(reply->error, QString::fromLatin1(c2.error));
		EXPECT_EQ(reply->registered, -1) << "a refused picture is not acknowledged";
	}
	EXPECT_TRUE(hub.pictures.empty());

	// garbage is answered with the parse error, and the client goes on
	const uint8_t junk[16] = { 1, 2, 3 };
	c->send(FlatClient::frame(junk, sizeof(junk)));
	const auto error = c->nextReply();
	ASSERT_TRUE(error);
	EXPECT_EQ(error->error, "Unable to parse message");
	c->send(rgbRequest(2, 2, kRed));
	const auto taken = c->nextReply();
	ASSERT_TRUE(taken);
	EXPECT_FALSE(taken->error);
	EXPECT_EQ(taken->registered, 140);
	EXPECT_EQ(hub.pictures.size(), 1u);
}

// What a client can make the server log at will: at most a few lines a minute
// for each peer (others keep theirs), then one count of the rest; its
// registered name is kept short and without control characters.
TEST_F(FlatBuffersServerTest, LinesAPeerCausesAreFewAndCarryNoRawBytes)
{
	testsupport::TestClock clock;
	startServer();
	HubRecorder hub;
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	const QString parseError = QStringLiteral("ERROR An flatbuffers error has occured");
	const uint8_t junk[16] = { 1, 2, 3 };

	auto noisy = client();
	for (int i = 0; i < 12; ++i)
	{
		noisy->send(FlatClient::frame(junk, sizeof(junk)));
		ASSERT_TRUE(noisy->nextReply());
	}
	EXPECT_EQ(log.lines().count(parseError), 5) << log.lines().join('\n').toStdString();

	// another peer is not held back by the first
	FlatClient other;
	ASSERT_TRUE(other.connectTcp(_port, QHostAddress(QStringLiteral("127.0.0.2"))));
	other.send(FlatClient::frame(junk, sizeof(junk)));
	ASSERT_TRUE(other.nextReply());
	EXPECT_EQ(log.lines().count(parseError), 6);

	// a minute later: the count of what was held back, then lines again;
	// a reconnect does not start the peer afresh
	clock.advance(60000);
	noisy = client();
	noisy->send(FlatClient::frame(junk, sizeof(junk)));
	ASSERT_TRUE(noisy->nextReply());
	EXPECT_EQ(log.lines().count("WARNING Client @127.0.0.1: 7 more in the last minute"), 1)
		<< log.lines().join('\n').toStdString();
	EXPECT_EQ(log.lines().count(parseError), 7);

	// the name of a registration: kept as text without control characters,
	// cut short; the line that shows it holds no raw line break
	log.clear();
	const std::string name = "gr\xc3\xbcn\nFAKE LINE " + std::string(200, 'x');
	noisy->send(registerRequest(150, name.c_str()));
	ASSERT_TRUE(noisy->nextReply());
	noisy->send(rgbRequest(2, 2, kRed));
	ASSERT_TRUE(noisy->nextReply());
	ASSERT_EQ(hub.pictures.size(), 1u);
	const QString description = hub.pictures[0].description;
	EXPECT_TRUE(description.startsWith(QStringLiteral("gr\u00fcnFAKE LINE xxx"))) << description.toStdString();
	EXPECT_TRUE(description.endsWith("x@127.0.0.1")) << description.toStdString();
	EXPECT_EQ(description.chopped(QStringLiteral("@127.0.0.1").size()).toUtf8().size(),
		FlatBuffersServerConnection::MAX_ORIGIN_BYTES);
	for (const QString& line : log.lines())
		EXPECT_FALSE(line.contains('\n')) << line.toStdString();
}

TEST_F(FlatBuffersServerTest, FramesAreCutFromTheStreamWhateverTheWrites)
{
	startServer();
	HubRecorder hub;
	auto c = client();
	c->tcp().setSocketOption(QAbstractSocket::LowDelayOption, 1);

	// two messages in one write: both decoded and answered, in order
	c->send(registerRequest(150, "two") + colorRequest(9, 9, 9));
	const auto first = c->nextReply();
	const auto second = c->nextReply();
	ASSERT_TRUE(first && second);
	EXPECT_EQ(first->registered, 150);
	EXPECT_EQ(second->registered, -1) << "a colour is answered with an empty reply";
	ASSERT_EQ(hub.colors.size(), 1u);
	EXPECT_EQ(hub.colors[0].priority, 150);

	// a message written one byte at a time
	const QByteArray picture = rgbRequest(8, 4, ColorRgb(1, 2, 3));
	for (char byte : picture)
	{
		c->sendRaw(QByteArray(1, byte));
		QCoreApplication::processEvents();
	}
	ASSERT_TRUE(c->nextReply());
	ASSERT_EQ(hub.pictures.size(), 1u);
	EXPECT_EQ(hub.pictures[0].image(7, 3), ColorRgb(1, 2, 3));
}

TEST_F(FlatBuffersServerTest, FrameLengthBounds)
{
	startServer();
	HubRecorder hub;
	LogCapture log(QStringLiteral("FLATBUFSERVER"));

	// the largest frame is taken and decoded (and refused as unparseable)
	{
		auto c = client();
		QByteArray frame = QByteArray::fromHex("00989680");
		frame.append(QByteArray(int(FlatBuffersServerConnection::MAX_FRAME_SIZE), '\x01'));
		c->send(frame);
		const auto reply = c->nextReply();
		ASSERT_TRUE(reply);
		EXPECT_EQ(reply->error, "Unable to parse message");
	}

	struct Case
	{
		const char* header;
		const char* text;
	};
	const Case cases[] = {
		{ "00989681", "ERROR The frame is too large (> 10000000) or too small (0), has 10000001 byte" },
		{ "00000000", "ERROR The frame is too large (> 10000000) or too small (0), has 0 byte" },
	};
	for (const Case& c2 : cases)
	{
		SCOPED_TRACE(c2.header);
		hub.events.clear();
		log.clear();
		auto c = client();
		c->send(QByteArray::fromHex(c2.header));
		EXPECT_TRUE(c->waitClosed());
		EXPECT_TRUE(log.lines().contains(c2.text)) << log.lines().join('\n').toStdString();
		EXPECT_TRUE(waitFor([&] { return hub.events.contains("clear 140"); }));
	}
}

TEST_F(FlatBuffersServerTest, IdleClientsAreClosedOnlyOnceTheyHaveSentData)
{
	startServer(QJsonObject{ { "timeout", 1 } });
	HubRecorder hub;
	LogCapture log(QStringLiteral("FLATBUFSERVER"));

	// connects and says nothing: its timer has not started
	auto silent = client();

	// a colour of 300 ms keeps its client for exactly that long
	auto colour = client();
	colour->send(registerRequest(160, "lamp") + colorRequest(1, 1, 1, 300));
	ASSERT_TRUE(colour->nextReply());
	EXPECT_TRUE(colour->waitClosed());
	EXPECT_TRUE(log.lines().contains("WARNING Timeout (300) has been reached. Disconnecting"))
		<< log.lines().join('\n').toStdString();
	EXPECT_TRUE(waitFor([&] { return hub.events.endsWith("clear 160"); }));

	// the colour's time ends when the client moves to another priority
	log.clear();
	auto moved = client();
	moved->send(registerRequest(160, "lamp") + colorRequest(1, 1, 1, 300) + registerRequest(161, "lamp"));
	for (int i = 0; i < 3; ++i)
		ASSERT_TRUE(moved->nextReply());
	EXPECT_TRUE(moved->waitClosed());
	EXPECT_EQ(log.lines().filter("Timeout"), QStringList{ "WARNING Timeout (1000) has been reached. Disconnecting" });

	// a picture client is closed after the configured time-out
	auto picture = client();
	picture->send(rgbRequest(2, 2, kRed));
	ASSERT_TRUE(picture->nextReply());
	EXPECT_TRUE(picture->waitClosed());
	EXPECT_TRUE(log.lines().contains("WARNING Timeout (1000) has been reached. Disconnecting"));

	// well past the time-out, the silent client is still served
	ASSERT_TRUE(silent->connected());
	silent->send(colorRequest(2, 2, 2));
	EXPECT_TRUE(silent->nextReply());
}

TEST_F(FlatBuffersServerTest, ClearsDoNotMoveTheClientsPriority)
{
	startServer();
	HubRecorder hub;
	auto c = client();

	c->send(registerRequest(150, "app"));
	ASSERT_TRUE(c->nextReply());
	c->send(clearRequest(0));
	ASSERT_TRUE(c->nextReply());
	c->send(clearRequest(-1));
	ASSERT_TRUE(c->nextReply());
	c->send(rgbRequest(2, 2, kRed));
	const auto reply = c->nextReply();
	ASSERT_TRUE(reply);
	EXPECT_EQ(reply->registered, 150);
	ASSERT_EQ(hub.pictures.size(), 1u);
	EXPECT_EQ(hub.pictures[0].priority, 150);
	EXPECT_EQ(hub.events, (QStringList{ "clear 0", "clear -1", "image 150" }));

	// leaving clears the registered priority
	c->tcp().disconnectFromHost();
	EXPECT_TRUE(waitFor([&] { return hub.events.endsWith("clear 150"); }));
}

TEST_F(FlatBuffersServerTest, OriginRuleAppliesToTcpOnly)
{
	startServer();
	HubRecorder hub;

	// 127.0.1.5 is outside 127.0.0.1's /24 and not whitelisted
	FlatClient outsider;
	ASSERT_TRUE(outsider.connectTcp(_port, QHostAddress("127.0.1.5")));
	EXPECT_TRUE(outsider.waitClosed());

	FlatClient local;
	ASSERT_TRUE(local.connectLocal());
	local.send(registerRequest(170, "desk") + colorRequest(4, 5, 6));
	ASSERT_TRUE(local.nextReply());
	ASSERT_TRUE(local.nextReply());
	ASSERT_EQ(hub.colors.size(), 1u);
	EXPECT_EQ(hub.colors[0].priority, 170);
	EXPECT_EQ(hub.colors[0].description, "desk@LocalSocket");
	EXPECT_EQ(_server->connectionCount(), 1);
}

TEST_F(FlatBuffersServerTest, LocalSocketIsOwnerOnlyAndALeftoverFileIsReplaced)
{
	const QString path = testsupport::useOwnTempDir() + "/" + FlatBuffersServer::LOCAL_SOCKET_NAME;
	{
		// the socket file of a process that ended without closing its server
		const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
		ASSERT_GE(fd, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		const QByteArray native = QFile::encodeName(path);
		std::strncpy(address.sun_path, native.constData(), sizeof(address.sun_path) - 1);
		ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
		::close(fd);
		ASSERT_TRUE(QFileInfo::exists(path));
	}

	startServer();
	EXPECT_TRUE(_server->isLocalServerListening());
	EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
		QFile::Permissions());

	// a live server is never taken over
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	FlatBuffersServer second(_netOrigin, serverConfig(freePort()), _userData.path());
	second.initServer();
	EXPECT_FALSE(second.isLocalServerListening());
	EXPECT_TRUE(log.lines().contains("ERROR Could not start local domain socket server 'orvexium-domain'"));
	FlatClient c;
	ASSERT_TRUE(c.connectLocal());
	c.send(colorRequest(1, 1, 1));
	EXPECT_TRUE(c.nextReply());
	EXPECT_EQ(_server->connectionCount(), 1);
}

TEST_F(FlatBuffersServerTest, PortChangeClosesClientsAndListensAgain)
{
	FlatBuffersServer& server = startServer();
	HubRecorder hub;
	auto a = client();
	FlatClient b;
	ASSERT_TRUE(b.connectLocal());
	ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 2; }));

	const quint16 newPort = freePort();
	server.handleSettingsUpdate(settings::type::flatbufServer, serverConfig(newPort));
	EXPECT_TRUE(a->waitClosed());
	EXPECT_TRUE(b.waitClosed());
	EXPECT_EQ(server.serverPort(), newPort);
	EXPECT_EQ(server.connectionCount(), 0);

	FlatClient again;
	ASSERT_TRUE(again.connectTcp(newPort));
	again.send(colorRequest(1, 2, 3));
	EXPECT_TRUE(again.nextReply());

	// disabled: nothing listens, a client of the local socket cannot connect
	server.handleSettingsUpdate(settings::type::flatbufServer, serverConfig(newPort, { { "enable", false } }));
	EXPECT_TRUE(again.waitClosed());
	EXPECT_EQ(server.serverPort(), 0);
	EXPECT_FALSE(server.isLocalServerListening());
}

// One address holds at most 32 places while others are still served; all
// addresses together at most 256 (loopback addresses 127.0.0.1-8 are eight
// peers here). A client takes its place with its first frame. A newcomer of
// an address at its bound takes the place of that address's client longest
// since its last frame, and closes nobody of another address. When all are
// taken, the client longest since its last frame of an address above its
// share gives way to a newcomer of another address.
TEST_F(FlatBuffersServerTest, AtMost32ClientsOfOneAddressAnd256InAll)
{
	FlatBuffersServer& server = startServer();
	LogCapture log(QStringLiteral("FLATBUFSERVER"));
	const auto from = [](int n) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(n)); };
	std::vector<std::unique_ptr<FlatClient>> clients;
	const auto connectFrom = [&](int n) {
		auto c = std::make_unique<FlatClient>();
		EXPECT_TRUE(c->connectTcp(_port, from(n)));
		c->send(colorRequest(1, 2, 3));
		EXPECT_TRUE(c->nextReply().has_value());
		clients.push_back(std::move(c));
	};
	for (int i = 0; i < 32; ++i)
		connectFrom(1);

	FlatClient extra;
	ASSERT_TRUE(extra.connectTcp(_port, from(1)));
	extra.send(colorRequest(1, 2, 3));
	EXPECT_TRUE(extra.nextReply().has_value());
	EXPECT_TRUE(clients.front()->waitClosed());
	// the one that gave way ended cleanly: it is counted until the server has
	// its end of the connection too
	EXPECT_TRUE(waitFor([&] { return server.connectionCount() == 32; })) << server.connectionCount();

	// another address is served meanwhile
	FlatClient other;
	ASSERT_TRUE(other.connectTcp(_port, from(2)));
	other.send(colorRequest(1, 2, 3));
	EXPECT_TRUE(other.nextReply());

	// seven more addresses fill the 256
	for (int n = 2; n <= 8; ++n)
		for (int i = n == 2 ? 1 : 0; i < 32; ++i)
			connectFrom(n);
	ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 256; }));

	// the one longest since its frame, of the first address, gives way to a ninth address
	FlatClient ninth;
	ASSERT_TRUE(ninth.connectTcp(_port, from(9)));
	ninth.send(colorRequest(4, 5, 6));
	EXPECT_TRUE(ninth.nextReply().has_value());
	EXPECT_TRUE(clients[1]->waitClosed());
	EXPECT_EQ(other.tcp().state(), QAbstractSocket::ConnectedState);
	EXPECT_TRUE(log.linesStartingWith("WARNING Client").isEmpty()) << log.lines().join('\n').toStdString();

	// one of the first address leaves: the next one of that address is served
	clients[2]->tcp().disconnectFromHost();
	ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 255; }));
	FlatClient next;
	ASSERT_TRUE(next.connectTcp(_port, from(1)));
	next.send(colorRequest(1, 2, 3));
	EXPECT_TRUE(next.nextReply());
}

// 256 flatbuffers clients of 8 addresses connect and never send anything:
// they wait apart from the places, and a client of a ninth address is
// served at once, and so is each later one (the earlier stay).
TEST_F(FlatBuffersServerTest, SilentClientsTakeNoPlace)
{
	FlatBuffersServer& server = startServer();
	std::vector<std::unique_ptr<FlatClient>> crowd;
	for (int i = 0; i < 256; ++i)
	{
		crowd.push_back(std::make_unique<FlatClient>());
		ASSERT_TRUE(crowd.back()->connectTcp(_port, QHostAddress(QStringLiteral("127.0.0.%1").arg(1 + i % 8)))) << i;
	}
	ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 256; })) << server.connectionCount();

	std::vector<std::unique_ptr<FlatClient>> newcomers;
	for (int attempt = 0; attempt < 3; ++attempt)
	{
		SCOPED_TRACE(attempt);
		auto client = std::make_unique<FlatClient>();
		ASSERT_TRUE(client->connectTcp(_port, QHostAddress(QStringLiteral("127.0.0.9"))));
		client->send(colorRequest(1, 2, 3));
		EXPECT_TRUE(client->nextReply().has_value());
		newcomers.push_back(std::move(client));
	}
	EXPECT_EQ(server.connectionCount(), 256 + 3);
}
