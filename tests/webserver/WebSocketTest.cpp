// WebSocket connections against a running daemon core: the handshake, a real
// client library over ws and wss, fragmented messages with control frames in
// between, protocol violations, replies cut into frames, binary messages from
// the client, size and time bounds, a client that does not read (also one
// that only sends pings, alone and with others), and the live pictures as
// JPEG frames.

#include "WebTestSupport.h"

#include <webserver/QtHttpClientWrapper.h>
#include <webserver/WebSocketClient.h>
#include <api/OrvexAPI.h>
#include <json-utils/MessageText.h>
#include <common/SlowReaderSocket.h>
#include <pixmill/pixmill.h>
#include <utils/PeerLogKind.h>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace webtest;
using namespace WebSocketFrames;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

const QByteArray kHelp = R"({"command":"help","tan":5})";

QByteArray helpText(int tan)
{
	return JsonUtils::messageText(helpReply(tan)) + "\n";
}

class WebSocketTest : public ::testing::Test
{
protected:
	explicit WebSocketTest(const HttpLimits& limits = HttpLimits())
		: server(false, webConfig(freePort(), freePort()), data.path(), limits)
	{
	}

	// Opens a connection and proves it works with one request.
	void open(WsClient& client)
	{
		const std::optional<HttpReply> reply = client.open(server.port());
		ASSERT_TRUE(reply.has_value());
		ASSERT_EQ(reply->status, 101);
		client.sendText(kHelp);
		ASSERT_EQ(client.message(), helpText(5));
	}

	// Sends a message from the connection's API object, as a reply or subscription would.
	void emitFromApi(const QJsonObject& message)
	{
		server.forEach<OrvexAPI>([message](OrvexAPI* api) { emit api->SignalCallbackJsonMessage(message); });
	}

	// Sends a message already written as a line, as the LED stream does.
	void emitLineFromApi(const QByteArray& line)
	{
		server.forEach<OrvexAPI>([line](OrvexAPI* api) { emit api->SignalCallbackJsonLine(line); });
	}

	void expectClose(WsClient& client, int code, const QByteArray& reason)
	{
		std::optional<WsFrame> frame;
		do
			frame = client.next();
		while (frame.has_value() && frame->opcode != Close);
		ASSERT_TRUE(frame.has_value());
		EXPECT_EQ(frame->closeCode(), code);
		EXPECT_EQ(frame->closeReason(), reason);
		EXPECT_TRUE(client.waitClosed());
	}

	QTemporaryDir data;
	WebServerInThread server;
};

// Short times; a pinged client has two seconds to answer: the test's clients
// share their thread with the daemon core, which a loaded machine can keep
// busy for more than a second.
HttpLimits timeLimits()
{
	HttpLimits limits = shortLimits();
	limits.webSocketIdleMs = limits.webSocketPingMs + 2000;
	return limits;
}

class WebSocketTimeTest : public WebSocketTest
{
protected:
	WebSocketTimeTest()
		: WebSocketTest(timeLimits())
	{
	}
};

// Small bounds on what may wait unsent, so that floods reach them soon; the
// clients are read until they reach their own bound (not held back before).
HttpLimits floodLimits()
{
	HttpLimits limits;
	limits.maxUnsent = 1024 * 1024;
	limits.readBacklog = limits.maxUnsent;
	limits.maxUnsentTotal = 8 * 1024 * 1024;
	limits.closeGraceMs = 300;
	return limits;
}

class WebSocketFloodTest : public WebSocketTest
{
protected:
	WebSocketFloodTest()
		: WebSocketTest(floodLimits())
	{
	}

	// What waits unsent for all clients of the server.
	qint64 unsent()
	{
		qint64 total = 0;
		server.forEach<QTcpSocket>([&total](QTcpSocket* socket) { total += socket->bytesToWrite(); });
		return total;
	}

	int connections()
	{
		int count = 0;
		server.forEach<QtHttpClientWrapper>([&count](QtHttpClientWrapper*) { ++count; });
		return count;
	}
};

// A WebSocket client that sends pings and never reads the pongs, on a plain
// socket whose receive buffer is as small as the kernel allows: the pongs
// back up into the server after a few kilobytes.
class PingFlooder
{
public:
	explicit PingFlooder(quint16 port)
		: _fd(testsupport::connectWithSmallestReceiveBuffer(port))
	{
		if (_fd < 0)
			return;
		const QByteArray upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
								   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
		if (::send(_fd, upgrade.constData(), static_cast<size_t>(upgrade.size()), MSG_NOSIGNAL) != upgrade.size()
			|| ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK) != 0)
			return;
		// the whole 101 reply before the first ping (bytes that come with the
		// upgrade request are not read as frames), with the main thread's
		// events running: the new API object calls into it
		QByteArray reply;
		waitFor([&]() {
			char c = 0;
			while (!reply.endsWith("\r\n\r\n") && ::recv(_fd, &c, 1, 0) == 1)
				reply += c;
			return reply.endsWith("\r\n\r\n");
		});
		_open = reply.startsWith("HTTP/1.1 101");

		const QByteArray ping = WsClient::frame(Ping, QByteArray(125, 'p'));
		for (int i = 0; i < 64; ++i)
			_pings += ping;
	}

	~PingFlooder() { ::close(_fd); }

	PingFlooder(const PingFlooder&) = delete;
	PingFlooder& operator=(const PingFlooder&) = delete;

	bool open() const { return _open; }

	// Sends pings for as long as the socket takes them without blocking;
	// false once the server has ended the connection.
	bool flood()
	{
		while (_open)
		{
			const ssize_t written = ::send(_fd, _pings.constData() + _offset,
				static_cast<size_t>(_pings.size() - _offset), MSG_NOSIGNAL);
			if (written < 0)
			{
				_open = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
				break;
			}
			_sent += written;
			_offset = (_offset + written) % _pings.size();
		}
		return _open;
	}

	qint64 sent() const { return _sent; }

private:
	int _fd;
	bool _open = false;
	QByteArray _pings;
	qsizetype _offset = 0;
	qint64 _sent = 0;
};

} // namespace

TEST_F(WebSocketTest, Handshake)
{
	WsClient client;
	std::optional<HttpReply> reply = client.open(server.port());
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->statusLine, "HTTP/1.1 101 Switching Protocols\r\n");
	EXPECT_EQ(reply->headers,
		(QMap<QByteArray, QByteArray>{ { "upgrade", "websocket" }, { "connection", "Upgrade" },
			{ "sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" } }));

	// without a key: still switched, the accept value made of the GUID alone
	RawClient bare;
	ASSERT_TRUE(bare.connectTo(server.port()));
	bare.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\n\r\n");
	reply = bare.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 101);
	EXPECT_EQ(reply->headers.value("sec-websocket-accept"), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

// A client library of its own (python3-websockets) over ws: the reply is
// compact JSON with a line end.
TEST_F(WebSocketTest, RealClientLibrary)
{
	const QString script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send('{"command":"help","tan":5}')
        sys.stdout.write(await ws.recv())
        await ws.ping(b"abc")
asyncio.run(main())
)";
	int exitCode = -1;
	const QByteArray out = run("/usr/bin/python3",
		{ "-c", script, QString("ws://127.0.0.1:%1/").arg(server.port()) }, &exitCode);
	EXPECT_EQ(exitCode, 0) << "python3-websockets is installed by the dependency script";
	EXPECT_EQ(out, helpText(5));
}

// Frames of one message arrive with control frames between them: a ping is
// answered, a pong nobody asked for is a heartbeat the protocol allows;
// unmasked binary frames are passed over.
TEST_F(WebSocketTest, FragmentsAndControlFrames)
{
	WsClient client;
	open(client);

	LogLines wsLog("WEBSOCKET");
	client.send(WsClient::frame(Text, kHelp.left(4), false) + WsClient::frame(Ping, "abc")
		+ WsClient::frame(Continuation, kHelp.mid(4, 10), false) + WsClient::frame(Pong, "beat")
		+ WsClient::frame(Continuation, kHelp.mid(14), true));
	std::optional<WsFrame> frame = client.next();
	ASSERT_TRUE(frame.has_value());
	EXPECT_EQ(frame->opcode, Pong);
	EXPECT_TRUE(frame->fin);
	EXPECT_EQ(frame->payload, "abc");
	EXPECT_EQ(client.message(), helpText(5));
	EXPECT_TRUE(wsLog.lines().filter("ERROR").isEmpty()) << wsLog.lines().join('\n').toStdString();

	// binary messages are no input: unmasked, too short, of width 0 or of a
	// width that does not divide them, each is dropped
	LogLines log("WEBSOCKET");
	client.send(WsClient::frame(Binary, "\x01\x02\x00\x03" "abcdef", true, false) + WsClient::frame(Binary, "ab")
		+ WsClient::frame(Binary, QByteArray("\x00\x00\x00\x00xyz", 7))
		+ WsClient::frame(Binary, QByteArray("\x00\x00\x00\x03" "abcde", 9)));
	client.sendText(kHelp);
	EXPECT_EQ(client.message(), helpText(5));
	EXPECT_EQ(log.count("ERROR data size is not multiple of width"), 1) << log.lines().join('\n').toStdString();
}

// Each violation closes the connection with its code and reason; what the
// client sent in it never reaches the log.
TEST_F(WebSocketTest, ProtocolViolationsClose)
{
	struct Row
	{
		const char* what;
		QByteArray frames;
		int code;
		QByteArray reason;
	};
	const QByteArray injected = "x\nINJECTED line\r\n";
	QByteArray reservedBit = WsClient::frame(Text, kHelp);
	reservedBit[0] = static_cast<char>(reservedBit[0] | 0x40);
	const Row rows[] = {
		{ "a reserved opcode of a data frame", WsClient::frame(3, injected), 1002, "protocol error: reserved opcode 3" },
		{ "a reserved opcode of a control frame", WsClient::frame(11, injected), 1002,
			"protocol error: reserved opcode 11" },
		{ "a reserved bit set", reservedBit, 1002, "protocol error: reserved bits set" },
		{ "a fragmented ping", WsClient::frame(Ping, injected, false), 1002, "protocol error: fragmented control frame" },
		{ "a ping of 126 bytes", WsClient::frame(Ping, QByteArray(126, 'p')), 1002,
			"protocol error: control frame longer than 125 bytes" },
		{ "a ping announcing 1 MiB, refused before its payload",
			QByteArray::fromHex("89ff0000000000100000") + "mask" + injected, 1002,
			"protocol error: control frame longer than 125 bytes" },
		{ "a pong of 126 bytes", WsClient::frame(Pong, QByteArray(126, 'p')), 1002,
			"protocol error: control frame longer than 125 bytes" },
		{ "a text frame inside a fragmented message", WsClient::frame(Text, "{\"comm", false) + WsClient::frame(Text, kHelp),
			1008, "protocol violation, somebody sends frames in between continued frames" },
		{ "an unmasked text frame", WsClient::frame(Text, kHelp, true, false), 1008,
			"protocol violation, unmasked text frames not allowed" },
		{ "a frame announcing 11 MiB", QByteArray::fromHex("82ff0000000000b00000") + "mask", 1009, "message too big" },
		{ "a message growing past 10 MiB",
			WsClient::frame(Binary, QByteArray(6 * 1024 * 1024, 'a'), false)
				+ QByteArray::fromHex("80ff0000000000500000") + "mask",
			1009, "message too big" },
		{ "a close from the client", WsClient::frame(Close, QByteArray::fromHex("03e8")), 1000, "" },
	};
	LogLines wsLog("WEBSOCKET");
	LogLines webLog("WEBSERVER");
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		WsClient client;
		open(client);
		client.send(row.frames);
		expectClose(client, row.code, row.reason);
	}
	EXPECT_TRUE(wsLog.lines().filter("INJECTED").isEmpty()) << wsLog.lines().join('\n').toStdString();
	EXPECT_TRUE(webLog.lines().filter("INJECTED").isEmpty()) << webLog.lines().join('\n').toStdString();
}

// A reply longer than one frame's 512 KiB goes out as text, continuation,
// continuation with fin.
TEST_F(WebSocketTest, LongReplyInFrames)
{
	WsClient client;
	open(client);

	const QByteArray prefix = R"({"success":true,"command":"long","tan":0,"info":")";
	const qsizetype fill = 1048577 - prefix.size() - 2 - 1;
	const QJsonObject message{ { "success", true }, { "command", "long" }, { "tan", 0 }, { "info", QString(fill, 'x') } };
	ASSERT_EQ(JsonUtils::messageText(message).size() + 1, 1048577);
	emitFromApi(message);

	const struct
	{
		uint8_t opcode;
		bool fin;
		qsizetype size;
	} expected[] = { { Text, false, 524288 }, { Continuation, false, 524288 }, { Continuation, true, 1 } };
	QByteArray text;
	for (const auto& want : expected)
	{
		const std::optional<WsFrame> frame = client.next();
		ASSERT_TRUE(frame.has_value());
		EXPECT_EQ(frame->opcode, want.opcode);
		EXPECT_EQ(frame->fin, want.fin);
		EXPECT_EQ(frame->payload.size(), want.size);
		text += frame->payload;
	}
	EXPECT_EQ(text, JsonUtils::messageText(message) + "\n");
}

// Replies of one frame with each form of the length (7 bits, 16 bits, 64
// bits), up to the largest single frame, and one byte more in two frames;
// the same text handed over as a line already written goes out alike.
TEST_F(WebSocketTest, RepliesAtEveryLengthForm)
{
	WsClient client;
	open(client);

	const QByteArray prefix = R"({"success":true,"command":"sized","tan":0,"info":")";
	for (const qsizetype total : { qsizetype(125), qsizetype(126), qsizetype(65535), qsizetype(65536), qsizetype(524288),
			 qsizetype(524289) })
	{
		// the text, its closing quote and brace, and the line end
		const QJsonObject message{ { "success", true }, { "command", "sized" }, { "tan", 0 },
			{ "info", QString(total - prefix.size() - 2 - 1, 'y') } };
		const QByteArray line = JsonUtils::messageText(message) + "\n";
		ASSERT_EQ(line.size(), total);
		for (const bool asLine : { false, true })
		{
			SCOPED_TRACE(testing::Message() << total << (asLine ? " as a line" : " as an object"));
			if (asLine)
				emitLineFromApi(line);
			else
				emitFromApi(message);

			QByteArray text;
			std::optional<WsFrame> frame = client.next();
			ASSERT_TRUE(frame.has_value());
			EXPECT_EQ(frame->opcode, Text);
			EXPECT_EQ(frame->fin, total <= WebSocketClient::MAX_FRAME_PAYLOAD);
			text += frame->payload;
			if (!frame->fin)
			{
				frame = client.next();
				ASSERT_TRUE(frame.has_value());
				EXPECT_EQ(frame->opcode, Continuation);
				EXPECT_TRUE(frame->fin);
				text += frame->payload;
			}
			EXPECT_EQ(text, line);
		}
	}
}

// Live pictures as JPEG binary frames, wide ones at half height; two clients
// sent the same picture get the same bytes.
TEST_F(WebSocketTest, Pictures)
{
	WsClient first;
	WsClient second;
	open(first);
	open(second);

	for (const QSize size : { QSize(640, 480), QSize(1920, 1080) })
	{
		SCOPED_TRACE(size.width());
		Image<ColorRgb> image(size.width(), size.height());
		image.fillBox(0, 0, size.width() - 1, size.height() - 1, 200, 30, 10);
		server.forEach<OrvexAPI>([image](OrvexAPI* api) { emit api->SignalCallbackBinaryImageMessage(image); });

		QByteArray jpegs[2];
		int i = 0;
		for (WsClient* client : { &first, &second })
		{
			const std::optional<WsFrame> frame = client->next();
			ASSERT_TRUE(frame.has_value());
			EXPECT_EQ(frame->opcode, Binary);
			EXPECT_TRUE(frame->fin);
			jpegs[i++] = frame->payload;
		}
		EXPECT_EQ(jpegs[0], jpegs[1]);
		const Image<ColorRgb> decoded =
			pixmill::load2image(reinterpret_cast<const uint8_t*>(jpegs[0].constData()), static_cast<size_t>(jpegs[0].size()));
		EXPECT_EQ(decoded.width(), 1920u == static_cast<unsigned>(size.width()) ? 1920u : 640u);
		EXPECT_EQ(decoded.height(), size.width() > 800 ? static_cast<unsigned>(size.height() / 2) : static_cast<unsigned>(size.height()));
	}
}

// Requests sent together, the first answered later by the instance's LED
// device: the replies come in the order of the requests.
TEST_F(WebSocketTest, RepliesInTheOrderOfTheRequests)
{
	WsClient client;
	open(client);

	const QByteArray requests[] = {
		R"({"command":"leddevice","subcommand":"hasLedClock","ledDeviceType":"file","tan":1})",
		R"({"command":"sysinfo","tan":2})",
		R"({"command":"serverinfo","tan":3})",
		R"({"command":"leddevice","subcommand":"hasLedClock","ledDeviceType":"file","tan":4})",
		R"({"command":"help","tan":5})",
	};
	const char* const commands[] = { "hasLedClock-update", "sysinfo", "serverinfo", "hasLedClock-update", "help" };
	QByteArray frames;
	for (const QByteArray& request : requests)
		frames += WsClient::frame(Text, request);
	client.send(frames);

	for (int tan = 1; tan <= 5; ++tan)
	{
		const std::optional<QByteArray> text = client.message();
		ASSERT_TRUE(text.has_value()) << "no reply " << tan;
		const QJsonObject reply = parse(*text);
		EXPECT_EQ(reply.value("tan").toInt(), tan) << text->toStdString();
		EXPECT_EQ(reply.value("command").toString().toStdString(), commands[tan - 1]);
	}
}

// A client that does not read: pictures are skipped once 1 MiB waits for it,
// and at 16 MiB it is closed with 1008; what it then reads is bounded.
TEST_F(WebSocketTest, ClientNotReading)
{
	WsClient client;
	open(client);
	// the client's socket holds what arrived in the kernel's buffers only
	client.socket().setReadBufferSize(64 * 1024);

	const QJsonObject message{ { "success", true }, { "command", "big" }, { "tan", 0 },
		{ "info", QString(1024 * 1024, 'y') } };
	Image<ColorRgb> picture(64, 64);
	picture.clear();
	// what the picture handler answered while more than 1 MiB waited unsent
	QList<qlonglong> backloggedPictures;
	bool closing = false;
	int sent = 0;
	for (; sent < 64 && !closing; ++sent)
	{
		server.forEach<WebSocketClient>([&](WebSocketClient* ws) {
			// the connection's socket belongs to the listening server
			const QList<QTcpSocket*> sockets = ws->parent()->parent()->findChildren<QTcpSocket*>();
			ASSERT_EQ(sockets.size(), 1);
			QTcpSocket* socket = sockets.first();
			// what the API object's message handler answers: 0 or less once it is closing
			qlonglong written = 0;
			QMetaObject::invokeMethod(ws, "sendMessage", Qt::DirectConnection, Q_RETURN_ARG(qlonglong, written),
				Q_ARG(QJsonObject, message));
			const bool backlogged = socket->bytesToWrite() > 1024 * 1024;
			qlonglong result = -2;
			QMetaObject::invokeMethod(ws, "signalCallbackBinaryImageMessageHandler", Qt::DirectConnection,
				Q_RETURN_ARG(qlonglong, result), Q_ARG(Image<ColorRgb>, picture));
			if (backlogged && written > 0)
				backloggedPictures.append(result);
			closing = written <= 0;
		});
	}
	EXPECT_TRUE(closing) << "still open after " << sent << " messages of 1 MiB";
	EXPECT_LT(sent, 40);
	EXPECT_FALSE(backloggedPictures.isEmpty());
	EXPECT_EQ(backloggedPictures.count(0), backloggedPictures.size()) << "a picture is not sent while more than 1 MiB waits";

	client.socket().setReadBufferSize(0);
	qsizetype received = 0;
	std::optional<WsFrame> frame;
	while ((frame = client.next()).has_value() && frame->opcode != Close)
		received += frame->payload.size();
	ASSERT_TRUE(frame.has_value());
	EXPECT_EQ(frame->closeCode(), 1008);
	EXPECT_LT(received, qsizetype(40) * 1024 * 1024);
	EXPECT_TRUE(client.waitClosed());
}

// A frame that stays incomplete closes with 1008; a silent client is pinged
// and, when it stays silent, closed; a pong keeps it, also one to a ping that
// the server sent late, after a turn longer than both times together.
TEST_F(WebSocketTimeTest, SlowAndSilentClients)
{
	WsClient partial;
	open(partial);
	partial.send(WsClient::frame(Text, kHelp).left(5));
	expectClose(partial, 1008, "frame not completed in time");

	WsClient answering;
	open(answering);
	for (int round = 0; round < 4; ++round)
	{
		SCOPED_TRACE(round);
		// the last ping comes after a turn of the server that took longer
		// than both times together
		if (round == 3)
			QMetaObject::invokeMethod(server.server(), []() {
				const HttpLimits limits = timeLimits();
				QThread::msleep(static_cast<unsigned long>(limits.webSocketPingMs + limits.webSocketIdleMs));
			}, Qt::QueuedConnection);
		// answered at once, however busy this thread's other work
		const std::optional<WsFrame> ping = answering.nextUnshared();
		ASSERT_TRUE(ping.has_value());
		EXPECT_EQ(ping->opcode, Ping);
		answering.send(WsClient::frame(Pong, ping->payload));
	}
	answering.sendText(kHelp);
	EXPECT_EQ(answering.message(), helpText(5));

	WsClient silent;
	open(silent);
	const std::optional<WsFrame> ping = silent.next();
	ASSERT_TRUE(ping.has_value());
	EXPECT_EQ(ping->opcode, Ping);
	expectClose(silent, 1000, "");
}

// A client that sends pings and never reads the pongs is closed once they
// reach the bound on what may wait for one client; the server holds no more
// than that for it at any time, and nothing once it is gone.
TEST_F(WebSocketFloodTest, PingsFromAClientThatDoesNotRead)
{
	// the warning is limited per address a minute: earlier tests' lines do not count
	PeerLogKind::resetAll();
	LogLines log("WEBSOCKET");
	PingFlooder flooder(server.port());
	ASSERT_TRUE(flooder.open());
	qint64 most = 0;
	ASSERT_TRUE(waitFor([&]() {
		const bool open = flooder.flood();
		most = std::max(most, unsent());
		return !open;
	}, 60000)) << flooder.sent() << " bytes of pings sent";
	// and the close frame behind them
	EXPECT_LE(most, floodLimits().maxUnsent + 128);
	EXPECT_TRUE(log.contains("does not read")) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(waitFor([&]() { return connections() == 0; }));
	EXPECT_EQ(unsent(), 0);
}

// Twenty such clients together would hold more than all clients of the server
// may: those over their share go first, the rest at their own bound; a client
// that reads is served all along, and what waits never passes the bound for
// all of them.
TEST_F(WebSocketFloodTest, PingsFromTwentyClientsThatDoNotRead)
{
	WsClient reader;
	open(reader);

	std::vector<std::unique_ptr<PingFlooder>> flooders;
	for (int i = 0; i < 20; ++i)
	{
		flooders.push_back(std::make_unique<PingFlooder>(server.port()));
		ASSERT_TRUE(flooders.back()->open()) << i;
	}
	const qint64 slack = 20 * 127;
	qint64 most = 0;
	int tan = 100;
	ASSERT_TRUE(waitFor([&]() {
		int open = 0;
		for (auto& flooder : flooders)
			open += flooder->flood() ? 1 : 0;
		most = std::max(most, unsent());
		reader.send(WsClient::frame(Ping, "r"));
		return open == 0;
	}, 120000));
	EXPECT_LE(most, floodLimits().maxUnsentTotal + slack);

	// the reader took its pongs and is still served
	reader.sendText(QStringLiteral("{\"command\":\"help\",\"tan\":%1}").arg(tan).toUtf8());
	std::optional<QByteArray> text;
	do
		text = reader.message();
	while (text.has_value() && *text != helpText(tan));
	EXPECT_TRUE(text.has_value());
	EXPECT_TRUE(waitFor([&]() { return connections() == 1; }));
	EXPECT_LT(unsent(), 64 * 1024);
}
