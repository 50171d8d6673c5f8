// The flatbuffers client against a test server on 127.0.0.1 (it decodes with
// the codec and answers after a set delay, or never) and against the real
// server over the local socket: addresses, registration, the one picture in
// flight, the warnings of a slow network, reconnection and the bounds.

#include <flatbuffers/client/FlatBuffersClient.h>
#include <flatbuffers/server/FlatBuffersServer.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include <common/FlatTestServer.h>
#include <common/LogSpy.h>
#include <common/OwnTempDir.h>
#include <common/TestClock.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using testsupport::FlatTestServer;
using testsupport::LogSpy;
using testsupport::TestClock;
using testsupport::waitFor;

namespace {

const ColorRgb kRed(255, 0, 0);
const ColorRgb kGreen(0, 255, 0);
const ColorRgb kBlue(0, 0, 255);

std::unique_ptr<FlatBuffersClient> makeClient(const QString& address)
{
	return std::make_unique<FlatBuffersClient>(nullptr, QStringLiteral("Forwarder"), address, 140, false);
}

Image<ColorRgb> picture(int width, int height, ColorRgb colour)
{
	Image<ColorRgb> image(width, height);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			image(unsigned(x), unsigned(y)) = colour;
	return image;
}

// Offers the picture again and again (each offer is sent or dropped at
// once) until the server has `count` pictures.
bool offerUntil(FlatBuffersClient& client, FlatTestServer& server, const Image<ColorRgb>& image, int count)
{
	return waitFor([&]() {
		if (server.count(FlatTestServer::IMAGE) >= count)
			return true;
		client.sendImage(image);
		return false;
	});
}

// A flatbuffers server gone wrong: on every connection an endless stream of
// malformed replies (a length of 12 and twelve zero bytes, again and again),
// written as fast as the client takes them.
class MalformedReplies
{
public:
	static constexpr qint64 kChunk = 64 * 1024;

	MalformedReplies()
	{
		QByteArray reply = QByteArray::fromHex("0000000c") + QByteArray(12, '\0');
		_chunk = reply.repeated(int(kChunk / reply.size()));
		_server.listen(QHostAddress::LocalHost, 0);
		QObject::connect(&_server, &QTcpServer::newConnection, [this]() {
			while (QTcpSocket* socket = _server.nextPendingConnection())
			{
				QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket]() { feed(socket); });
				QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket]() {
					++_closed;
					socket->deleteLater();
				});
				feed(socket);
			}
		});
	}

	QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
	int closedConnections() const { return _closed; }

private:
	void feed(QTcpSocket* socket)
	{
		if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0)
			socket->write(_chunk);
	}

	QTcpServer _server;
	QByteArray _chunk;
	int _closed = 0;
};

// The index of the n-th (from 1) message of a kind, -1 when there is none.
int indexOf(const std::vector<FlatTestServer::Message>& messages, int kind, int n)
{
	for (size_t i = 0; i < messages.size(); ++i)
		if (messages[i].kind == kind && --n == 0)
			return int(i);
	return -1;
}

class FlatBuffersClientTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		testsupport::useOwnTempDir();
		GlobalSignals::registerMetaTypes();
	}

	LogSpy _log{ { QStringLiteral("FLATBUFCONN") }, Logger::DEBUG };
};

} // namespace

TEST_F(FlatBuffersClientTest, AddressesAndTheirErrors)
{
	struct Case
	{
		const char* address;
		const char* error;
	};
	const Case cases[] = {
		{ "h", "FlatBuffersClient: Unable to parse address (h)" },
		{ "a:b:c", "FlatBuffersClient: Unable to parse address (a:b:c)" },
		{ "::1:19400", "FlatBuffersClient: Unable to parse address (::1:19400)" },
		{ "h:70000", "FlatBuffersClient: Unable to parse the port (70000)" },
		{ "h:12a", "FlatBuffersClient: Unable to parse the port (12a)" },
		{ "h:", "FlatBuffersClient: Unable to parse the port ()" },
	};
	for (const Case& c : cases)
		EXPECT_EQ(makeClient(QString::fromLatin1(c.address))->getErrorText(), QString::fromLatin1(c.error)) << c.address;

	// the local socket, whatever port follows the name
	QLocalServer local;
	ASSERT_TRUE(local.listen(QString::fromLatin1(FlatBuffersClient::LOCAL_SOCKET_NAME)));
	const auto client = makeClient(QStringLiteral("orvexium-domain:19400"));
	EXPECT_TRUE(client->getErrorText().isEmpty());
	ASSERT_TRUE(waitFor([&]() { return local.hasPendingConnections(); }));
	EXPECT_TRUE(_log.contains("Connection using local domain socket. Ignoring port."));
	EXPECT_TRUE(_log.contains("Connecting to Orvexium local domain: orvexium-domain"));
}

TEST_F(FlatBuffersClientTest, RegistersOnConnectingAndBeforeAPictureThatComesFirst)
{
	FlatTestServer server;
	server.setReplyDelay(FlatTestServer::NEVER);
	const auto client = makeClient(server.address());
	ASSERT_TRUE(client->getErrorText().isEmpty());

	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));
	EXPECT_EQ(server.messages()[0].origin, "Forwarder");
	EXPECT_EQ(server.messages()[0].priority, 140);

	// no reply yet: the picture goes behind a new registration, not instead of it
	client->sendImage(picture(4, 2, kRed));
	ASSERT_TRUE(server.waitCount(FlatTestServer::IMAGE, 1));
	const auto& messages = server.messages();
	ASSERT_EQ(messages.size(), 3u);
	EXPECT_EQ(messages[1].kind, FlatTestServer::REGISTER);
	EXPECT_EQ(messages[1].origin, "Forwarder");
	EXPECT_EQ(messages[2].kind, FlatTestServer::IMAGE);
	EXPECT_EQ(messages[2].width, 4);
	EXPECT_EQ(messages[2].height, 2);
	EXPECT_EQ(messages[2].firstPixel, kRed);
	EXPECT_TRUE(_log.contains(QStringLiteral("Connected to Orvexium: 127.0.0.1:%1").arg(server.port())));
}

TEST_F(FlatBuffersClientTest, NeverTwoPicturesUnansweredTheRestDropped)
{
	FlatTestServer server;
	server.setReplyDelay(50);
	const auto client = makeClient(server.address());
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

	// Colours in between: their replies (and those of the registrations
	// before them) answer no picture.
	const int offered = 100;
	for (int i = 0; i < offered; ++i)
	{
		client->sendImage(picture(8, 8, ColorRgb(uint8_t(i), 0, 0)));
		if (i % 3 == 0)
			client->setColorHandler(kBlue, 1000);
		QTest::qWait(10);
	}
	ASSERT_TRUE(server.waitReplied());

	const auto pictures = server.messagesOf(FlatTestServer::IMAGE);
	EXPECT_GE(pictures.size(), 2u);
	EXPECT_LT(pictures.size(), size_t(offered));
	for (const FlatTestServer::Message& message : pictures)
		EXPECT_EQ(message.unansweredPictures, 0) << "picture " << int(message.firstPixel.red);
}

TEST_F(FlatBuffersClientTest, WithoutRepliesOnePicturePerSecondAndACriticalWarningAMinute)
{
	TestClock clock;
	FlatTestServer server;
	server.setReplyDelay(FlatTestServer::NEVER);
	const auto client = makeClient(server.address());
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

	client->sendImage(picture(2, 2, kRed));
	ASSERT_TRUE(server.waitCount(FlatTestServer::IMAGE, 1));

	// 999 ms later the picture is still unanswered: dropped. The colour
	// behind it, never held back, shows that nothing came before it.
	clock.advance(999);
	client->sendImage(picture(2, 2, kGreen));
	client->setColorHandler(kBlue, -1);
	ASSERT_TRUE(server.waitCount(FlatTestServer::COLOR, 1));
	EXPECT_EQ(server.count(FlatTestServer::IMAGE), 1);

	// A picture a second, each worth the warning: the first is written, the
	// rest of the minute counted.
	const QString critical = "Critical low network performance for Flatbuffers stream (frame sent time: 1000ms)";
	for (int second = 1; second <= 3; ++second)
	{
		clock.advance(second == 1 ? 1 : 1000);
		client->sendImage(picture(2, 2, kGreen));
		ASSERT_TRUE(server.waitCount(FlatTestServer::IMAGE, 1 + second));
	}
	EXPECT_EQ(server.messagesOf(FlatTestServer::IMAGE).back().firstPixel, kGreen);
	EXPECT_EQ(_log.lines(Logger::WARNING), QStringList{ critical });

	clock.advance(60'000);
	client->sendImage(picture(2, 2, kRed));
	ASSERT_TRUE(server.waitCount(FlatTestServer::IMAGE, 5));
	EXPECT_EQ(_log.lines(Logger::WARNING).mid(1),
		(QStringList{ QStringLiteral("Slow network to 127.0.0.1:%1: 2 more in the last minute").arg(server.port()),
			"Critical low network performance for Flatbuffers stream (frame sent time: 60000ms)" }));
}

TEST_F(FlatBuffersClientTest, APauseInThePicturesWarnsOnce)
{
	TestClock clock;
	FlatTestServer server;
	const auto client = makeClient(server.address());
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

	const int64_t steps[] = { 0, 40, 2000, 40, 40 };
	int count = 0;
	for (int64_t step : steps)
	{
		clock.advance(step);
		ASSERT_TRUE(offerUntil(*client, server, picture(2, 2, kRed), ++count)) << "after " << step << " ms";
	}

	EXPECT_EQ(_log.count("Critical low network performance for Flatbuffers stream (frame sent time: 2000ms)"), 1);
	EXPECT_EQ(_log.lines().filter("network performance").size(), 1) << _log.lines().join('\n').toStdString();
}

TEST_F(FlatBuffersClientTest, ColoursAndPicturesReachTheRealServerOnTheLocalSocket)
{
	QTemporaryDir userData;
	auto origin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
	const QJsonObject config{ { "enable", true }, { "port", 0 }, { "timeout", 5 }, { "hdrToneMapping", false } };
	FlatBuffersServer server(origin, QJsonDocument(config), userData.path());
	server.initServer();
	ASSERT_TRUE(server.isLocalServerListening());

	struct Colour
	{
		int priority;
		ColorRgb colour;
		int duration;
		QString origin;
	};
	std::vector<Colour> colours;
	std::vector<Image<ColorRgb>> pictures;
	GlobalSignals* hub = GlobalSignals::getInstance();
	const QMetaObject::Connection colourTap = QObject::connect(hub, &GlobalSignals::SignalSetGlobalColor, hub,
		[&](int priority, const std::vector<ColorRgb>& leds, int duration, orvexium::Components, const QString& from) {
			colours.push_back({ priority, leds.at(0), duration, from });
		},
		Qt::DirectConnection);
	const QMetaObject::Connection pictureTap = QObject::connect(hub, &GlobalSignals::SignalSetGlobalImage, hub,
		[&](int priority, const Image<ColorRgb>& image, int, orvexium::Components, const QString&) {
			EXPECT_EQ(priority, 140);
			pictures.push_back(image);
		},
		Qt::DirectConnection);

	const auto client = makeClient(QStringLiteral("orvexium-domain"));
	ASSERT_TRUE(waitFor([&]() { return server.connectionCount() == 1; }));

	// The reply to a colour names no priority; the colour after it is still shown.
	client->setColorHandler(kRed, 3000);
	ASSERT_TRUE(waitFor([&]() { return colours.size() == 1; }));
	client->setColorHandler(kBlue, 3000);
	ASSERT_TRUE(waitFor([&]() { return colours.size() == 2; }));
	for (const Colour& colour : colours)
	{
		EXPECT_EQ(colour.priority, 140);
		EXPECT_EQ(colour.duration, 3000);
		EXPECT_EQ(colour.origin, "Forwarder@LocalSocket");
	}
	EXPECT_EQ(colours[0].colour, kRed);
	EXPECT_EQ(colours[1].colour, kBlue);

	client->sendImage(picture(8, 4, kGreen));
	ASSERT_TRUE(waitFor([&]() { return pictures.size() == 1; }));
	EXPECT_EQ(pictures[0].width(), 8u);
	EXPECT_EQ(pictures[0].height(), 4u);
	EXPECT_EQ(pictures[0](7, 3), kGreen);

	QObject::disconnect(colourTap);
	QObject::disconnect(pictureTap);
}

TEST_F(FlatBuffersClientTest, ClientsSharingTheEncodingSendEachPictureAsItIs)
{
	FlatTestServer first;
	FlatTestServer second;
	const auto one = makeClient(first.address());
	const auto two = makeClient(second.address());
	ASSERT_TRUE(first.waitCount(FlatTestServer::REGISTER, 1));
	ASSERT_TRUE(second.waitCount(FlatTestServer::REGISTER, 1));

	// Sent under one shared encoding until each server has its picture (a
	// client still waiting for a reply drops it); the last picture each got.
	FlatBuffersParser::Builder builder;
	const auto sendShared = [&](const Image<ColorRgb>& toFirst, const Image<ColorRgb>& toSecond) {
		const int before[2] = { first.count(FlatTestServer::IMAGE), second.count(FlatTestServer::IMAGE) };
		EXPECT_TRUE(waitFor([&]() {
			if (first.count(FlatTestServer::IMAGE) > before[0] && second.count(FlatTestServer::IMAGE) > before[1])
				return true;
			const FlatBuffersClient::SharedEncoding encoding(builder);
			one->sendImage(toFirst);
			two->sendImage(toSecond);
			return false;
		}));
	};
	const auto last = [](FlatTestServer& server) { return server.messagesOf(FlatTestServer::IMAGE).back(); };

	// one picture for both
	const Image<ColorRgb> red = picture(4, 2, kRed);
	sendShared(red, red);
	EXPECT_EQ(last(first).firstPixel, kRed);
	EXPECT_EQ(last(second).firstPixel, kRed);

	// two pictures of one size under one encoding are not taken for one
	const Image<ColorRgb> green = picture(4, 2, kGreen);
	const Image<ColorRgb> blue = picture(4, 2, kBlue);
	sendShared(green, blue);
	EXPECT_EQ(last(first).firstPixel, kGreen);
	EXPECT_EQ(last(second).firstPixel, kBlue);
	EXPECT_EQ(last(second).width, 4);
}

TEST_F(FlatBuffersClientTest, OnlyAReplyOfItsOwnPriorityRegistersTheClient)
{
	struct Case
	{
		int registered;
		int registrationsBeforeSecondPicture;
	};
	for (const Case& c : { Case{ 140, 0 }, Case{ 150, 1 } })
	{
		SCOPED_TRACE(c.registered);
		FlatTestServer server;
		server.setRegisteredReply(c.registered);
		const auto client = makeClient(server.address());
		ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

		ASSERT_TRUE(offerUntil(*client, server, picture(2, 2, kRed), 1));
		ASSERT_TRUE(offerUntil(*client, server, picture(2, 2, kBlue), 2));

		const auto& messages = server.messages();
		int registrations = 0;
		for (int i = indexOf(messages, FlatTestServer::IMAGE, 1); i < indexOf(messages, FlatTestServer::IMAGE, 2); ++i)
			registrations += messages[size_t(i)].kind == FlatTestServer::REGISTER ? 1 : 0;
		EXPECT_EQ(registrations, c.registrationsBeforeSecondPicture);
	}
}

TEST_F(FlatBuffersClientTest, ARestartedServerIsReachedAgainByTheReconnectTimer)
{
	FlatTestServer server;
	const auto client = makeClient(server.address());
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

	server.close();
	ASSERT_TRUE(server.listen(server.port()));

	// the timer tries every 5000 ms
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 2));
	EXPECT_EQ(server.messagesOf(FlatTestServer::REGISTER).back().connection, 2);
	ASSERT_TRUE(offerUntil(*client, server, picture(2, 2, kRed), 1));
	EXPECT_EQ(server.messagesOf(FlatTestServer::IMAGE).back().connection, 2);
}

TEST_F(FlatBuffersClientTest, AReplyAboveTheBoundIsAnErrorAndTheClientConnectsAgain)
{
	FlatTestServer server;
	const auto client = makeClient(server.address());
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

	// a header announcing 20000000 bytes
	server.sendRaw(QByteArray::fromHex("01312d00"));
	ASSERT_TRUE(waitFor([&]() { return server.openConnections() == 0; }));
	EXPECT_EQ(_log.count("The reply is too large (> 10000000), has 20000000 byte"), 1);

	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 2));
	EXPECT_EQ(server.messagesOf(FlatTestServer::REGISTER).back().connection, 2);
}

// A server that answers with nothing but malformed replies, as fast as the
// client takes them: every connection is closed after a few, the client
// comes back by its timer, and a minute of it is a handful of lines.
TEST_F(FlatBuffersClientTest, AServerStreamingMalformedRepliesIsDisconnectedAndLogsAHandfulOfLines)
{
	TestClock clock;
	MalformedReplies server;
	const auto client = makeClient(server.address());
	const QString name = server.address();

	ASSERT_TRUE(waitFor([&]() { return server.closedConnections() == 1; }));
	const QStringList first{ "Unable to parse reply",
		QStringLiteral("Flatbuffers server %1 sent 3 malformed replies in a row: disconnected, connecting again in "
					   "5000 ms")
			.arg(name) };
	EXPECT_EQ(_log.lines(Logger::WARNING), first);

	// again at the client's pace, every connection cut short; the lines of the minute are counted
	ASSERT_TRUE(waitFor([&]() { return server.closedConnections() == 2; }));
	EXPECT_EQ(_log.lines(Logger::WARNING), first);

	clock.advance(60'000);
	ASSERT_TRUE(waitFor([&]() { return server.closedConnections() == 3; }));
	EXPECT_EQ(_log.lines(Logger::WARNING).mid(2),
		(QStringList{ QStringLiteral("Connections closed for malformed replies to %1: 1 more in the last minute").arg(name),
			QStringLiteral("Malformed replies from %1: 5 more in the last minute").arg(name), first[0], first[1] }));
}

// A server that refuses what it was sent answers with a well-formed error
// reply: the client says so (once a minute for that server, its text
// escaped) and keeps the connection, however many come.
TEST_F(FlatBuffersClientTest, AnErrorReplyIsLoggedAndTheConnectionStays)
{
	TestClock clock;
	FlatTestServer server;
	const auto client = makeClient(server.address());
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

	FlatBuffersParser::Builder builder(FlatBuffersParser::BUILDER_INITIAL_SIZE);
	uint8_t* buffer = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeErrorReply(builder, "Picture refused:\nno room", buffer, size);
	const QByteArray reply = QByteArray::fromHex(QByteArray::number(qulonglong(size), 16).rightJustified(8, '0'))
		+ QByteArray(reinterpret_cast<const char*>(buffer), qsizetype(size));
	// more than the malformed replies after which a server is dropped
	server.sendRaw(reply.repeated(FlatBuffersClient::MAX_MALFORMED_REPLIES + 2));

	const QString name = server.address();
	const QString line = QStringLiteral("Flatbuffers server %1 refused a message: Picture refused:\\x0ano room").arg(name);
	ASSERT_TRUE(waitFor([&]() { return _log.count(line) == 1; })) << _log.lines().join('\n').toStdString();
	// the minute ends: the other four are counted, not written
	clock.advance(60'000);
	ASSERT_TRUE(waitFor([&]() {
		return _log.count(QStringLiteral("Error replies from %1: 4 more in the last minute").arg(name)) == 1;
	})) << _log.lines().join('\n').toStdString();
	EXPECT_EQ(_log.count(line), 1);
	EXPECT_EQ(_log.count("Unable to parse reply"), 0);

	// still the first connection: pictures go on over it, no new registration
	ASSERT_TRUE(offerUntil(*client, server, picture(2, 2, kRed), 1));
	EXPECT_EQ(server.messagesOf(FlatTestServer::IMAGE).back().connection, 1);
	EXPECT_EQ(server.connections(), 1);
	EXPECT_EQ(server.openConnections(), 1);
}

TEST_F(FlatBuffersClientTest, APictureAboveTheServersBoundIsNotSent)
{
	FlatTestServer server;
	const auto client = makeClient(server.address());
	ASSERT_TRUE(server.waitCount(FlatTestServer::REGISTER, 1));

	// 2560 x 1440 x 3 = 11059200 bytes: a server closes the connection for it
	const Image<ColorRgb> large = picture(2560, 1440, kRed);
	client->sendImage(large);
	client->sendImage(large);
	client->setColorHandler(kBlue, -1);
	ASSERT_TRUE(server.waitCount(FlatTestServer::COLOR, 1));
	EXPECT_EQ(server.count(FlatTestServer::IMAGE), 0);
	EXPECT_EQ(_log.lines().filter("does not fit a flatbuffers message").size(), 1);

	ASSERT_TRUE(offerUntil(*client, server, picture(640, 360, kGreen), 1));
	EXPECT_EQ(server.messagesOf(FlatTestServer::IMAGE).back().width, 640);
	EXPECT_EQ(server.openConnections(), 1);
}

TEST_F(FlatBuffersClientTest, AServerThatDoesNotReadGetsNoUnboundedBacklog)
{
	TestClock clock;
	FlatTestServer server;
	server.setReading(false);
	const auto client = makeClient(server.address());
	ASSERT_TRUE(waitFor([&]() { return server.connections() == 1; }));

	// one unanswered picture a second, each 6220800 bytes, none read
	const Image<ColorRgb> full = picture(1920, 1080, kRed);
	const QString warning = QStringLiteral("Flatbuffers server 127.0.0.1:%1 does not read").arg(server.port());
	ASSERT_TRUE(waitFor([&]() {
		clock.advance(1000);
		client->sendImage(full);
		return _log.lines().filter(warning).size() > 0;
	}));
	// further pictures are dropped without another word
	for (int i = 0; i < 3; ++i)
	{
		clock.advance(1000);
		client->sendImage(full);
	}
	EXPECT_EQ(_log.lines().filter(warning).size(), 1);
}
