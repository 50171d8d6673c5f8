// The protobuf image server with real clients on loopback. The client
// encodes its requests and reads the replies byte by byte (varints and
// length-delimited fields), so the field numbers are checked independently
// of the code the server was generated with. Pictures reach the hub through
// the flatbuffers server, as in the program.

#include <flatbuffers/server/FlatBuffersServer.h>
#include <proto-nano-server/ProtoNanoClientConnection.h>
#include <proto-nano-server/ProtoServer.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include <common/FreePort.h>
#include <common/OwnTempDir.h>
#include <common/TestClock.h>
#include <common/WaitFor.h>
#include <json-utils/LogCapture.h>

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace {

using testsupport::waitFor;

using testsupport::freePort;

// --- the wire format, by hand

QByteArray varint(uint64_t value)
{
	// The do-while emits at least one byte, so 0 becomes a single 00 byte. Groups of seven bits go
	// out lowest first: 300 gives AC 02, because 300 & 0x7f is 0x2c with the high bit added, and
	// 300 >> 7 is 2.
	QByteArray bytes;
	do
	{
		uint8_t byte = value & 0x7f;
		value >>= 7;
		// Tested after the shift: the high bit tells the reader that another group follows, so the
		// last byte has to go without it.
		if (value != 0)
			byte |= 0x80;
		bytes.append(char(byte));
	} while (value != 0);
	return bytes;
}

// An int32 field: negative values as 64-bit two's complement (ten bytes).
QByteArray intField(int number, int32_t value)
{
	// The key is the field number shifted by three, with wire type 0 in the low bits: field 1
	// holding 1 is 08 01. Going through int64_t extends the sign, so -1 becomes nine FF bytes and
	// 01.
	return varint(uint64_t(number) << 3) + varint(uint64_t(int64_t(value)));
}

// Wire type 2: key, length, then the bytes as they are. Nested messages use the same form, so a
// submessage is encoded first and passed in as the value.
QByteArray bytesField(int number, const QByteArray& value)
{
	return varint((uint64_t(number) << 3) | 2) + varint(uint64_t(value.size())) + value;
}

// The defaults describe a picture the server accepts: 2 x 2 with 12 bytes at priority 150. A test
// names just the member it wants to vary.
struct Picture
{
	int priority = 150;
	int width = 2;
	int height = 2;
	int dataBytes = -1; // -1: width x height x 3
	std::optional<int> duration = std::nullopt;
	ColorRgb colour = ColorRgb(255, 0, 0);
};

QByteArray imageRequest(const Picture& p)
{
	// 0 is a valid override and gives empty data; a negative value selects the computed size.
	// Sizes and byte count can thus contradict each other on purpose.
	const int bytes = p.dataBytes >= 0 ? p.dataBytes : p.width * p.height * 3;
	QByteArray data;
	for (int i = 0; i < bytes; ++i)
		data.append(char(i % 3 == 0 ? p.colour.red : i % 3 == 1 ? p.colour.green : p.colour.blue));
	QByteArray message = intField(1, p.priority) + intField(2, p.width) + intField(3, p.height) + bytesField(4, data);
	// Without a duration the field is left out altogether rather than sent as 0, which lets a test
	// see the server's own default.
	if (p.duration)
		message += intField(5, *p.duration);
	return message;
}

QByteArray clearRequest(int priority)
{
	return intField(1, priority);
}

// ProtoRequest: command (1), the colour (10), imageRequest (11), clearRequest (12).
QByteArray request(const std::optional<QByteArray>& image, const std::optional<QByteArray>& clear = std::nullopt,
	bool colour = false)
{
	// The command is 1 whatever follows, so the submessages present decide what the server does.
	// With none of them this is the bare command.
	QByteArray message = intField(1, 1);
	if (colour)
		message += bytesField(10, intField(1, 255) + intField(2, 1000));
	if (image)
		message += bytesField(11, *image);
	if (clear)
		message += bytesField(12, *clear);
	return message;
}

QByteArray framed(const QByteArray& message)
{
	// The length is big-endian and doesn't count its own four bytes: a 12-byte message is preceded
	// by 00 00 00 0C.
	const uint32_t n = uint32_t(message.size());
	QByteArray bytes;
	bytes.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
	return bytes + message;
}

// The optionals keep a field missing from the reply apart from one sent as false or as an empty
// string.
struct Reply
{
	int type = 0;
	std::optional<bool> success;
	std::optional<QString> error;
};

// Walks the fields once from front to back. Unknown varint and length-delimited fields are
// skipped; a truncated field or another wire type makes the whole reply nullopt.
std::optional<Reply> parseReply(const QByteArray& bytes)
{
	Reply reply;
	qsizetype at = 0;
	// Advances the shared position `at` and returns false when the input ends inside a number or
	// ten bytes pass without a final one. AC 02 reads back as 0x2c | (2 << 7) = 300.
	auto readVarint = [&](uint64_t& value) {
		value = 0;
		for (int shift = 0; at < bytes.size() && shift < 64; shift += 7)
		{
			const uint8_t byte = uint8_t(bytes[at++]);
			value |= uint64_t(byte & 0x7f) << shift;
			if ((byte & 0x80) == 0)
				return true;
		}
		return false;
	};
	while (at < bytes.size())
	{
		// The low three bits of the key are the wire type, the rest is the field number: 1A is 26,
		// so field 3 of type 2, the error text.
		uint64_t key = 0;
		uint64_t value = 0;
		if (!readVarint(key))
			return std::nullopt;
		if ((key & 7) == 0)
		{
			if (!readVarint(value))
				return std::nullopt;
			if ((key >> 3) == 1)
				reply.type = int(value);
			else if ((key >> 3) == 2)
				reply.success = value != 0;
		}
		else if ((key & 7) == 2)
		{
			if (!readVarint(value) || at + qsizetype(value) > bytes.size())
				return std::nullopt;
			if ((key >> 3) == 3)
				reply.error = QString::fromUtf8(bytes.mid(at, qsizetype(value)));
			// Done for unknown fields too, so that the next key is read from behind the body.
			at += qsizetype(value);
		}
		else
		{
			return std::nullopt;
		}
	}
	return reply;
}

// A blocking client for one connection. Its waits go through waitFor, and bytes received beyond
// one reply stay in _buffer for the next call.
class ProtoClient
{
public:
	// Connected, even when the server closes the connection at once; from
	// `from` when it is given.
	bool connectTo(quint16 port, const QHostAddress& from = QHostAddress())
	{
		// Binding before connecting fixes the source address, which lets one machine appear as
		// several clients; port 0 leaves the choice of port to the system.
		if (!from.isNull() && !_socket.bind(from, 0))
			return false;
		bool connected = false;
		// The signal is recorded because the state alone can mislead: a connection made and closed
		// between two checks would already read as unconnected again.
		const auto connection =
			QObject::connect(&_socket, &QTcpSocket::connected, [&connected] { connected = true; });
		_socket.connectToHost(QHostAddress::LocalHost, port);
		waitFor([&] { return connected || _socket.state() == QAbstractSocket::UnconnectedState; });
		// The slot refers to a local variable, so it must be gone before this function returns;
		// the socket lives on.
		QObject::disconnect(connection);
		return connected;
	}

	void sendRaw(const QByteArray& bytes)
	{
		_socket.write(bytes);
		_socket.flush();
	}

	void send(const QByteArray& message) { sendRaw(framed(message)); }

	// Returns one reply per call, in the order of arrival. Empty when the wait runs out, when the
	// connection ends with fewer than four bytes buffered, or when the reply doesn't parse.
	std::optional<Reply> nextReply()
	{
		std::optional<Reply> reply;
		waitFor([&] {
			_buffer.append(_socket.readAll());
			// No length can be read yet. Once the connection is no longer up, waiting longer is
			// pointless, so the wait ends without a reply.
			if (_buffer.size() < 4)
				return _socket.state() != QAbstractSocket::ConnectedState;
			const auto* b = reinterpret_cast<const uint8_t*>(_buffer.constData());
			const qsizetype n = qsizetype((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
			if (_buffer.size() < n + 4)
				return false;
			reply = parseReply(_buffer.mid(4, n));
			EXPECT_TRUE(reply) << "a reply that does not parse";
			// Removed even when parsing failed, so the next call starts at a frame boundary. A
			// second reply that came in the same read stays in the buffer.
			_buffer.remove(0, n + 4);
			return true;
		});
		return reply;
	}

	// Discards what arrives while it waits, so replies a test cares about have to be fetched with
	// nextReply first.
	bool waitClosed()
	{
		return waitFor([this] {
			_socket.readAll();
			return _socket.state() != QAbstractSocket::ConnectedState;
		});
	}

	QTcpSocket& socket() { return _socket; }

private:
	QTcpSocket _socket;
	QByteArray _buffer;
};

// Records what the hub emits during its lifetime, so it has to exist before the action under test.
// The direct connections run the slots inside the emit, which keeps the events in the order they
// were sent.
struct HubEvents
{
	HubEvents()
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		connections << QObject::connect(hub, &GlobalSignals::SignalSetGlobalImage, hub,
			[this](int priority, const Image<ColorRgb>& image, int timeout, orvexium::Components origin,
				const QString& description) {
				// Clears go into `events` alone, so the other lists are indexed by picture: in
				// clear 145, image 150 the picture is events[1] but images[0].
				events << QStringLiteral("image %1").arg(priority);
				images.push_back(image);
				timeouts.push_back(timeout);
				origins.push_back(origin);
				descriptions << description;
			},
			Qt::DirectConnection);
		connections << QObject::connect(hub, &GlobalSignals::SignalClearGlobalInput, hub,
			[this](int priority, bool) { events << QStringLiteral("clear %1").arg(priority); }, Qt::DirectConnection);
	}
	~HubEvents()
	{
		// The slots capture `this` while their context object is the hub, which outlives the
		// recorder, so Qt wouldn't drop these connections by itself.
		for (const auto& c : connections)
			QObject::disconnect(c);
	}
	QList<QMetaObject::Connection> connections;
	QStringList events;
	std::vector<Image<ColorRgb>> images;
	std::vector<int> timeouts;
	std::vector<orvexium::Components> origins;
	QStringList descriptions;
};

// A picture travels from the client to _proto, through SignalImportFromProto to _flat, and from
// there to the hub. A test calls startServer before client(), which connects to the port stored
// there.
class ProtoServerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		testsupport::useOwnTempDir();
		GlobalSignals::registerMetaTypes();
		_netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
		// Disabled because no flatbuffers client connects here; the object is needed as the relay
		// between the protobuf server and the hub.
		_flat = std::make_unique<FlatBuffersServer>(_netOrigin,
			QJsonDocument(QJsonObject{ { "enable", false }, { "port", freePort() } }), _userData.path());
		_flat->initServer();
	}

	void TearDown() override
	{
		// The protobuf server goes first, so that whatever it emits while shutting down still
		// finds its receiver.
		_proto.reset();
		_flat.reset();
	}

	ProtoServer& startServer(const QJsonObject& extra = {})
	{
		_port = freePort();
		QJsonObject config{ { "enable", true }, { "port", _port }, { "timeout", 5 } };
		// Entries in `extra` replace the defaults of the same name. The time-out is in seconds: a
		// value of 1 is logged as 1000.
		for (auto it = extra.begin(); it != extra.end(); ++it)
			config[it.key()] = it.value();
		_proto = std::make_unique<ProtoServer>(_netOrigin, QJsonDocument(config));
		QObject::connect(_proto.get(), &ProtoServer::SignalImportFromProto, _flat.get(),
			&FlatBuffersServer::SignalImportFromProto);
		_proto->initServer();
		// EXPECT rather than ASSERT, since gtest's fatal assertions can't be used in a function
		// that returns a value.
		EXPECT_EQ(_proto->serverPort(), _port);
		return *_proto;
	}

	std::unique_ptr<ProtoClient> client()
	{
		auto c = std::make_unique<ProtoClient>();
		EXPECT_TRUE(c->connectTo(_port));
		return c;
	}

	QTemporaryDir _userData;
	std::shared_ptr<NetOrigin> _netOrigin;
	std::unique_ptr<FlatBuffersServer> _flat;
	std::unique_ptr<ProtoServer> _proto;
	quint16 _port = 0;
};

} // namespace

TEST_F(ProtoServerTest, PicturesMoveTheClientsPriorityAndReachTheHub)
{
	startServer();
	HubEvents hub;
	auto c = client();

	c->send(request(imageRequest(Picture{ .priority = 150, .width = 4, .height = 2, .duration = 2500 })));
	auto reply = c->nextReply();
	ASSERT_TRUE(reply);
	EXPECT_EQ(reply->type, 1);
	EXPECT_EQ(reply->success, true);
	EXPECT_FALSE(reply->error);

	c->send(request(imageRequest(Picture{ .priority = 151, .colour = ColorRgb(0, 0, 255) })));
	ASSERT_TRUE(c->nextReply());

	// A connection starts out at priority 145. Moving to 150 clears 145, and moving to 151 clears
	// 150, in both cases before the new picture is shown.
	EXPECT_EQ(hub.events, (QStringList{ "clear 145", "image 150", "clear 150", "image 151" }));
	ASSERT_EQ(hub.images.size(), 2u);
	EXPECT_EQ(hub.images[0].width(), 4u);
	EXPECT_EQ(hub.images[0].height(), 2u);
	// The last pixel of the 4 x 2 picture; with width and height swapped it would lie outside.
	EXPECT_EQ(hub.images[0](3, 1), ColorRgb(255, 0, 0));
	EXPECT_EQ(hub.images[1](1, 1), ColorRgb(0, 0, 255));
	// The second picture carried no duration and arrives with -1.
	EXPECT_EQ(hub.timeouts, (std::vector<int>{ 2500, -1 }));
	EXPECT_EQ(hub.origins[0], orvexium::Components::PROTOSERVER);
	EXPECT_EQ(hub.descriptions, (QStringList{ "Proto@127.0.0.1", "Proto@127.0.0.1" }));

	// leaving clears the last priority
	c->socket().disconnectFromHost();
	EXPECT_TRUE(waitFor([&] { return hub.events.endsWith("clear 151"); }));
}

TEST_F(ProtoServerTest, RefusedPicturesAreAnswered)
{
	// Lets the test pass the one-minute log window without waiting for it.
	testsupport::TestClock clock;
	startServer();
	HubEvents hub;
	LogCapture log(QStringLiteral("PROTOSERVER"));
	auto c = client();

	struct Case
	{
		const char* name;
		Picture picture;
		QString error;
	};
	const QString sizeError = QStringLiteral("Size of image data does not match with the width and height");
	// For the sizes of -1 the product -1 x -1 x 3 is 3 and equals the byte count, and 0 x 0
	// matches its empty data. Comparing the product alone would let both through.
	const Case cases[] = {
		{ "priority 49", Picture{ .priority = 49 },
			QStringLiteral("The priority 49 is not in the valid priority range between 50 and 250.") },
		{ "priority 251", Picture{ .priority = 251 },
			QStringLiteral("The priority 251 is not in the valid priority range between 50 and 250.") },
		{ "2 x 2 with 11 bytes", Picture{ .dataBytes = 11 }, sizeError },
		{ "2 x 2 with 13 bytes", Picture{ .dataBytes = 13 }, sizeError },
		{ "no sizes and 3 bytes", Picture{ .width = -1, .height = -1, .dataBytes = 3 }, sizeError },
		{ "0 x 0", Picture{ .width = 0, .height = 0 }, sizeError },
	};
	for (const Case& test : cases)
	{
		SCOPED_TRACE(test.name);
		c->send(request(imageRequest(test.picture)));
		const auto reply = c->nextReply();
		ASSERT_TRUE(reply);
		EXPECT_EQ(reply->success, false);
		EXPECT_EQ(reply->error, test.error);
	}
	EXPECT_TRUE(hub.images.empty());
	// every refusal is answered; the log names the first of the minute and counts the rest
	EXPECT_EQ(log.lines(), QStringList{ "ERROR The priority 49 is not in the proto-connection range between 50 and 250." });

	// another connection of the same address shares the count
	auto again = client();
	again->send(request(imageRequest(Picture{ .dataBytes = 11 })));
	ASSERT_TRUE(again->nextReply());
	EXPECT_EQ(log.lines().size(), 1);

	clock.advance(60'000);
	c->send(request(imageRequest(Picture{ .priority = 300 })));
	ASSERT_TRUE(c->nextReply());
	// Six are the five cases after the first one plus the picture from the second connection. The
	// summary comes before the new error, which opens the next minute.
	EXPECT_EQ(log.lines().mid(1),
		(QStringList{ "ERROR Refused pictures of 127.0.0.1: 6 more in the last minute",
			"ERROR The priority 300 is not in the proto-connection range between 50 and 250." }));
}

TEST_F(ProtoServerTest, EveryCompleteMessageIsHandledInOrder)
{
	startServer();
	HubEvents hub;
	LogCapture log(QStringLiteral("PROTOSERVER"));
	auto c = client();

	// a picture and a clear in one message: two replies, the picture's first
	c->send(request(imageRequest(Picture{ .priority = 150, .dataBytes = 11 }), clearRequest(-1)));
	auto first = c->nextReply();
	auto second = c->nextReply();
	ASSERT_TRUE(first && second);
	EXPECT_EQ(first->success, false);
	EXPECT_EQ(second->success, true);
	EXPECT_FALSE(second->error);

	// two messages in one write: both answered without more data arriving
	c->sendRaw(framed(request(imageRequest(Picture{ .priority = 150 }))) + framed(request(std::nullopt, clearRequest(150))));
	first = c->nextReply();
	second = c->nextReply();
	ASSERT_TRUE(first && second);
	EXPECT_EQ(first->success, true);
	EXPECT_EQ(second->success, true);
	// The refused picture already moved the client from 145 to 150, which is why clear 145 comes
	// ahead of clear -1, and why the accepted picture at 150 causes no further clear.
	EXPECT_EQ(hub.events, (QStringList{ "clear 145", "clear -1", "image 150", "clear 150" }));

	// no reply for a colour, a bare command, an empty frame or one that does
	// not decode: the next reply is the clear's behind them
	log.clear();
	// The bytes 0a 05 announce a five-byte field and then end, so the frame is complete but its
	// message is cut short.
	c->sendRaw(framed(request(std::nullopt, std::nullopt, true)) + framed(intField(1, 1)) + QByteArray(4, '\0')
		+ framed(QByteArray::fromHex("0a05")) + framed(request(std::nullopt, clearRequest(77))));
	const auto last = c->nextReply();
	ASSERT_TRUE(last);
	EXPECT_EQ(last->success, true);
	EXPECT_TRUE(hub.events.endsWith("clear 77"));
	// each kind of fault is logged once a minute per client address
	EXPECT_EQ(log.lines().count("WARNING Unsupported request"), 1);
	// The count compares whole lines, so the text has to match exactly, level included.
	EXPECT_EQ(log.lines().count("ERROR Error while decoding the message"), 1) << log.lines().join('\n').toStdString();
}

TEST_F(ProtoServerTest, OversizedFramesAndIdleClientsAreClosed)
{
	startServer(QJsonObject{ { "timeout", 1 } });
	HubEvents hub;
	LogCapture log(QStringLiteral("PROTOSERVER"));

	auto big = client();
	// 0x00989681 is 10000001, one above the limit. No body follows, so the server has to refuse on
	// the length alone.
	big->sendRaw(QByteArray::fromHex("00989681"));
	EXPECT_TRUE(big->waitClosed());
	EXPECT_EQ(log.linesStartingWith("ERROR The frame is too large (> 10000000), has 10000001 byte").size(), 1);
	EXPECT_TRUE(waitFor([&] { return hub.events.contains("clear 145"); })) << "a client without a picture clears 145";

	// silent from the start: kept; one that sent data: closed after the time-out
	auto silent = client();
	auto talker = client();
	talker->send(request(imageRequest(Picture{})));
	ASSERT_TRUE(talker->nextReply());
	// The silent client connected earlier and has been idle for longer, so its surviving this
	// moment shows that the time-out doesn't apply to it.
	EXPECT_TRUE(talker->waitClosed());
	EXPECT_TRUE(log.lines().contains("WARNING Timeout (1000) has been reached. Disconnecting"));
	silent->send(request(std::nullopt, clearRequest(5)));
	EXPECT_TRUE(silent->nextReply());
}

TEST_F(ProtoServerTest, EnableAndPortFollowTheSettings)
{
	ProtoServer& server = startServer();
	auto c = client();
	// The client can be connected before the server has taken the connection in. Without this wait
	// the settings could change while there is no client to close.
	ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));

	const quint16 newPort = freePort();
	server.handleSettingsUpdate(settings::type::protoServer, QJsonDocument(QJsonObject{ { "port", newPort } }));
	EXPECT_TRUE(c->waitClosed());
	EXPECT_EQ(server.serverPort(), newPort) << "enable missing: the server listens";

	server.handleSettingsUpdate(settings::type::protoServer,
		QJsonDocument(QJsonObject{ { "port", newPort }, { "enable", false } }));
	// A port of 0 means that the server isn't listening.
	EXPECT_EQ(server.serverPort(), 0);
}

// One address holds at most 32 places, taken with its clients' first
// frames: its newcomer takes the place of its client longest since its last
// frame; another address is served meanwhile, and the address has room
// again once one of its clients left.
TEST_F(ProtoServerTest, OneAddressTakesAtMost32Connections)
{
	ProtoServer& server = startServer();
	LogCapture log(QStringLiteral("PROTOSERVER"));
	std::vector<std::unique_ptr<ProtoClient>> clients;
	for (int i = 0; i < 32; ++i)
	{
		clients.push_back(client());
		clients.back()->send(request(std::nullopt, clearRequest(5)));
		// Waiting for the reply before the next client connects makes the places fill in a known
		// order, so clients.front() is the one with the oldest frame.
		ASSERT_TRUE(clients.back()->nextReply()) << i;
	}

	ProtoClient extra;
	ASSERT_TRUE(extra.connectTo(_port));
	extra.send(request(std::nullopt, clearRequest(5)));
	EXPECT_TRUE(extra.nextReply());
	EXPECT_TRUE(clients.front()->waitClosed());
	EXPECT_TRUE(log.linesStartingWith("WARNING Client").isEmpty()) << log.lines().join('\n').toStdString();

	ProtoClient other;
	ASSERT_TRUE(other.connectTo(_port, QHostAddress(QStringLiteral("127.0.0.2"))));
	other.send(request(std::nullopt, clearRequest(5)));
	const std::optional<Reply> reply = other.nextReply();
	ASSERT_TRUE(reply);
	EXPECT_EQ(reply->success, std::optional<bool>(true));
	// (the one that gave way is counted until the server has its end of the connection too)
	EXPECT_TRUE(waitFor([&] { return server.connectionCount() == 33; })) << server.connectionCount();

	clients[1]->socket().disconnectFromHost();
	ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 32; }));
	ProtoClient again;
	ASSERT_TRUE(again.connectTo(_port));
	again.send(request(std::nullopt, clearRequest(6)));
	EXPECT_TRUE(again.nextReply());
}
