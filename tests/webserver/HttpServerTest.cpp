// The embedded HTTP server over real loopback connections: the request
// parser (versions, methods, header lines, bodies, pipelining, closing), the
// bounds on what a client sends and how long it may take, the number of
// clients in all and from one address, and the requests freed with their
// connections.

#include "WebTestSupport.h"

#include <webserver/QtHttpClientWrapper.h>
#include <webserver/QtHttpRequest.h>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

const QByteArray kHeartBeat = "GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const QByteArray kBadRequestBody = "<h1>Bad Request (HTTP parsing error) !</h1>\r\n";

class HttpServerTest : public ::testing::Test
{
protected:
	explicit HttpServerTest(const HttpLimits& limits = HttpLimits())
		: data()
		, server(false, webConfig(freePort(), freePort()), data.path(), limits)
	{
	}

	void expectAlive(RawClient& client)
	{
		client.send(kHeartBeat);
		const std::optional<HttpReply> reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->status, 200);
		EXPECT_EQ(reply->body, "alive");
	}

	// Objects of that type below the web server, in its thread.
	template <typename T>
	int live()
	{
		int count = 0;
		server.forEach<T>([&count](T*) { ++count; });
		return count;
	}

	QTemporaryDir data;
	WebServerInThread server;
};

class HttpTimeoutTest : public HttpServerTest
{
protected:
	HttpTimeoutTest()
		: HttpServerTest(shortLimits())
	{
	}
};

// A short time for a connection's first request, the usual one between requests.
HttpLimits shortFirstRequest()
{
	HttpLimits limits;
	limits.requestHeadMs = 300;
	return limits;
}

class HttpFirstRequestTest : public HttpServerTest
{
protected:
	HttpFirstRequestTest()
		: HttpServerTest(shortFirstRequest())
	{
	}
};

// Silent connections are kept long enough for a test to fill a peer's share.
HttpLimits patientLimits()
{
	HttpLimits limits;
	limits.requestHeadMs = 600000;
	return limits;
}

class HttpShareTest : public HttpServerTest
{
protected:
	HttpShareTest()
		: HttpServerTest(patientLimits())
	{
	}
};

} // namespace

// Each row on a connection of its own: what the client sends, the status of
// each reply in order, and whether the server then closes. A bad request
// (400) ends the connection: what follows it cannot be trusted to be the
// start of another one.
TEST_F(HttpServerTest, ParserTable)
{
	const QByteArray jsonHelp = R"({"command":"help","tan":4})";
	struct Row
	{
		const char* what;
		QByteArray request;
		QList<int> statuses;
		bool closed;
	};
	const Row rows[] = {
		{ "HTTP/1.0 is refused", "GET /orvexium_heart_beat HTTP/1.0\r\n\r\n", { 400 }, true },
		{ "a method is taken as written", "get /orvexium_heart_beat HTTP/1.1\r\n\r\n", { 405 }, false },
		{ "blanks between the words", "GET    /orvexium_heart_beat     HTTP/1.1  \r\n\r\n", { 200 }, false },
		{ "header line starting with a colon", "GET / HTTP/1.1\r\n:x\r\n\r\n", { 400 }, true },
		{ "header line without a colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", { 400 }, true },
		{ "header names without case: the body is taken",
			"POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: " + QByteArray::number(jsonHelp.size())
				+ "\r\n\r\n" + jsonHelp,
			{ 200 }, false },
		{ "a length that is no number: no body, its bytes are the next request line",
			"GET /orvexium_heart_beat HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz\r\n", { 200, 400 }, true },
		{ "two lengths, even equal ones",
			"POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n",
			{ 400 }, true },
		{ "two lengths that differ", "POST /json-rpc HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 40\r\n\r\n", { 400 }, true },
		{ "two hosts", "GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\nHOST: example.org\r\n\r\n", { 400 }, true },
		{ "a negative length: no body", "GET /orvexium_heart_beat HTTP/1.1\r\nContent-Length: -5\r\n\r\n", { 200 }, false },
		{ "two pipelined requests, answered in order",
			"GET /orvexium_heart_beat HTTP/1.1\r\n\r\nGET /missing.html HTTP/1.1\r\n\r\n", { 200, 404 }, false },
		{ "a body and the next request in one write",
			"POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(jsonHelp.size())
				+ "\r\n\r\n" + jsonHelp + kHeartBeat,
			{ 200, 200 }, false },
		{ "Connection: close in any case", "GET /orvexium_heart_beat HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", { 200 }, true },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		RawClient client;
		ASSERT_TRUE(client.connectTo(server.port()));
		client.send(row.request);
		for (int status : row.statuses)
		{
			const std::optional<HttpReply> reply = client.reply();
			ASSERT_TRUE(reply.has_value());
			EXPECT_EQ(reply->status, status);
			// every reply carries these, the server's name as the web front set it
			EXPECT_FALSE(reply->headers.value("date").isEmpty());
			EXPECT_EQ(reply->headers.value("server"), "Orvexium WebServer (HTTP)");
			EXPECT_TRUE(reply->headers.contains("content-length"));
			if (status == 400)
			{
				EXPECT_EQ(reply->body, kBadRequestBody);
			}
		}
		if (row.closed)
			EXPECT_TRUE(client.waitClosed());
		else
			expectAlive(client);
	}
}

TEST_F(HttpServerTest, ReplyTexts)
{
	RawClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send("PUT /index.html HTTP/1.1\r\n\r\n");
	std::optional<HttpReply> reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->statusLine, "HTTP/1.1 405 \r\n");
	EXPECT_EQ(reply->body, "405 - Unhandled HTTP/1.1 method PUT");

	client.send(kHeartBeat);
	reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK.\r\n");
	EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} UTC$")
					.match(QString::fromLatin1(reply->headers.value("date")))
					.hasMatch())
		<< reply->headers.value("date").toStdString();

	// the last one: a bad request ends the connection
	client.send("GET /index.html HTTP/1.0\r\n\r\n");
	reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad request !\r\n");
	EXPECT_EQ(reply->headers.value("connection"), "close");
	EXPECT_TRUE(client.waitClosed());
}

// A body sent in pieces is collected until it has its declared length.
TEST_F(HttpServerTest, BodyInPieces)
{
	const QByteArray body = R"({"command":"help","tan":9})";
	RawClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send("POST /json-rpc HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
	client.send(body.left(5));
	client.send(body.mid(5, 10));
	client.send(body.mid(15));
	const std::optional<HttpReply> reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body).value("tan").toInt(), 9);
}

// Bounds on what a client sends: each refusal closes the connection, and a
// declared body that is too large is refused before it is sent.
TEST_F(HttpServerTest, Limits)
{
	struct Row
	{
		const char* what;
		QByteArray request;
		int status;
	};
	QByteArray manyHeaders = "GET / HTTP/1.1\r\n";
	for (int i = 0; i < 101; ++i)
		manyHeaders += "X-Header-" + QByteArray::number(i) + ": 1\r\n";
	const Row rows[] = {
		{ "65 KiB request line", "GET /" + QByteArray(65 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414 },
		{ "65 KiB without a line end yet", "GET /" + QByteArray(65 * 1024, 'a'), 414 },
		{ "9 KiB header line", "GET / HTTP/1.1\r\nX-Long: " + QByteArray(9 * 1024, 'b') + "\r\n\r\n", 431 },
		{ "101 header lines", manyHeaders + "\r\n", 431 },
		{ "11 MiB body declared", "POST /json-rpc HTTP/1.1\r\nContent-Length: 11534336\r\n\r\n", 413 },
		{ "a length beyond any integer", "POST /json-rpc HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", 413 },
		{ "chunked body", "POST /json-rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501 },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		RawClient client;
		ASSERT_TRUE(client.connectTo(server.port()));
		client.send(row.request);
		const std::optional<HttpReply> reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->status, row.status);
		EXPECT_TRUE(client.waitClosed());
	}
}

// "Expect: 100-continue" gets the interim answer before the body is sent.
TEST_F(HttpServerTest, ExpectContinue)
{
	const QByteArray body = R"({"command":"help","tan":11})";
	RawClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send("POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
		+ QByteArray::number(body.size()) + "\r\n\r\n");
	const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
	EXPECT_EQ(client.take(interim.size()), interim);
	client.send(body);
	const std::optional<HttpReply> reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 200);
	EXPECT_EQ(parse(reply->body).value("tan").toInt(), 11);
}

// The 257th client of one server is refused with a warning that names it,
// unless one between requests gives way: with every place taken by
// WebSockets of 8 addresses that each asked once and one keep-alive
// connection, a newcomer of a ninth address takes the place of the
// WebSocket furthest from an answered message (closed with 1001), and one of
// an address holding about as many as the others is refused, answered 503
// with the reason. Once a client leaves, a new one is served.
TEST_F(HttpShareTest, ClientLimit)
{
	LogLines log("WEBSERVER");
	const auto address = [](int last) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(last)); };
	std::vector<std::unique_ptr<WsClient>> sockets;
	for (int i = 0; i < 255; ++i)
	{
		// at most 32 from one address
		sockets.push_back(std::make_unique<WsClient>());
		const std::optional<HttpReply> upgraded = sockets.back()->open(server.port(), QByteArray(), address(1 + i / 32));
		ASSERT_TRUE(upgraded.has_value()) << i;
		ASSERT_EQ(upgraded->status, 101) << i;
		// its first message takes it to a place
		sockets.back()->sendText(R"({"command":"sysinfo","tan":1})");
		std::optional<WsFrame> reply = sockets.back()->next();
		while (reply.has_value() && reply->opcode != WebSocketFrames::Text)
			reply = sockets.back()->next();
		ASSERT_TRUE(reply.has_value()) << i;
	}
	// the last place: a keep-alive connection, answered after all of them
	RawClient keepAlive;
	ASSERT_TRUE(keepAlive.connectTo(server.port(), address(8)));
	expectAlive(keepAlive);
	ASSERT_EQ(live<QtHttpClientWrapper>(), 256);

	RawClient newcomer;
	ASSERT_TRUE(newcomer.connectTo(server.port(), address(9)));
	expectAlive(newcomer);
	// the WebSocket upgraded first gave way
	std::optional<WsFrame> frame = sockets.front()->next();
	while (frame.has_value() && frame->opcode != WebSocketFrames::Close)
		frame = sockets.front()->next();
	ASSERT_TRUE(frame.has_value());
	EXPECT_EQ(frame->closeCode(), WebSocketFrames::GoingAway);
	EXPECT_TRUE(sockets.front()->waitClosed());
	EXPECT_EQ(keepAlive.socket().state(), QAbstractSocket::ConnectedState);

	// its address holds 31, every other one 32 (the ninth 1): nobody holds
	// two more than it, and nobody only holds a place
	RawClient refused;
	// its port as it connects: the refusal may close the socket before connectTo returns
	quint16 refusedPort = 0;
	QObject::connect(&refused.socket(), &QTcpSocket::connected,
		[&refused, &refusedPort]() { refusedPort = refused.socket().localPort(); });
	ASSERT_TRUE(refused.connectTo(server.port(), address(1)));
	refused.send(kHeartBeat);
	// answered with the reason, then closed
	const std::optional<HttpReply> refusal = refused.reply();
	ASSERT_TRUE(refusal.has_value());
	EXPECT_EQ(refusal->status, 503);
	EXPECT_EQ(refusal->body, "503 - Service unavailable, 256 clients are connected, no more are allowed");
	EXPECT_TRUE(refused.waitClosed());
	EXPECT_TRUE(log.waitFor(
		QStringLiteral("Client 127.0.0.1:%1 refused: 256 clients are connected, no more are allowed").arg(refusedPort)))
		<< log.lines().join('\n').toStdString();
	for (size_t i = 1; i < sockets.size(); ++i)
		EXPECT_EQ(sockets[i]->socket().state(), QAbstractSocket::ConnectedState) << i;

	sockets[1]->socket().disconnectFromHost();
	ASSERT_TRUE(sockets[1]->waitClosed());
	ASSERT_TRUE(waitFor([&]() {
		RawClient attempt;
		if (!attempt.connectTo(server.port(), address(1)))
			return false;
		attempt.send(kHeartBeat);
		const std::optional<HttpReply> reply = attempt.reply(2000);
		return reply.has_value() && reply->body == "alive";
	}));
}

// A request whose head does not come in time, or whose body stops, gets 408
// and the end of the connection; an idle connection is closed without a word.
TEST_F(HttpTimeoutTest, SlowClients)
{
	RawClient head;
	ASSERT_TRUE(head.connectTo(server.port()));
	head.send("GET /orvexium_heart_beat HTTP/1.1\r\n");
	std::optional<HttpReply> reply = head.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 408);
	EXPECT_TRUE(head.waitClosed());

	RawClient body;
	ASSERT_TRUE(body.connectTo(server.port()));
	body.send("POST /json-rpc HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"comm");
	reply = body.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 408);
	EXPECT_TRUE(body.waitClosed());

	RawClient idle;
	ASSERT_TRUE(idle.connectTo(server.port()));
	expectAlive(idle);
	EXPECT_TRUE(idle.waitClosed());
	EXPECT_TRUE(idle.buffer().isEmpty());
}

// A connection that sends nothing is closed without a word once the time for
// its first request is up; one that was served stays open between requests
// for the longer keep-alive time.
TEST_F(HttpFirstRequestTest, SilentConnectionsGo)
{
	RawClient served;
	ASSERT_TRUE(served.connectTo(server.port()));
	expectAlive(served);

	std::vector<std::unique_ptr<RawClient>> silent;
	for (int i = 0; i < 20; ++i)
	{
		silent.push_back(std::make_unique<RawClient>());
		ASSERT_TRUE(silent.back()->connectTo(server.port())) << i;
	}
	for (auto& client : silent)
	{
		EXPECT_TRUE(client->waitClosed());
		EXPECT_TRUE(client->buffer().isEmpty());
	}
	EXPECT_TRUE(waitFor([&]() { return live<QtHttpClientWrapper>() == 1; }));
	expectAlive(served);
}

// 300 silent connections from one address: its share of 32 is taken (the
// others are closed without a word), and once they had their time to speak
// each newer one takes the place of the longest-silent one, so reopening
// connections lock nobody out; a client from another address is served.
TEST_F(HttpShareTest, OnePeerCannotTakeEverySlot)
{
	std::vector<std::unique_ptr<RawClient>> silent;
	for (int i = 0; i < 300; ++i)
	{
		silent.push_back(std::make_unique<RawClient>());
		ASSERT_TRUE(silent.back()->connectTo(server.port(), QHostAddress("127.0.0.1"))) << i;
	}
	const auto closed = [&]() {
		return std::count_if(silent.begin(), silent.end(), [](const std::unique_ptr<RawClient>& client) {
			client->pump();
			return client->socket().state() == QAbstractSocket::UnconnectedState;
		});
	};
	ASSERT_TRUE(waitFor([&]() { return closed() == 300 - 32; })) << closed();
	for (auto& client : silent)
		EXPECT_TRUE(client->buffer().isEmpty());
	// (those that gave way go once their clients have ended their side)
	EXPECT_TRUE(waitFor([&]() { return live<QtHttpClientWrapper>() == 32; })) << live<QtHttpClientWrapper>();

	RawClient other;
	ASSERT_TRUE(other.connectTo(server.port(), QHostAddress("127.0.0.2")));
	expectAlive(other);

	// a newcomer of the same address gets in once the silent ones had their time
	std::unique_ptr<RawClient> newcomer;
	ASSERT_TRUE(waitFor(
		[&]() {
			newcomer = std::make_unique<RawClient>();
			if (!newcomer->connectTo(server.port(), QHostAddress("127.0.0.1")))
				return false;
			newcomer->send(kHeartBeat);
			const std::optional<HttpReply> reply = newcomer->reply(2000);
			return reply.has_value() && reply->body == "alive";
		},
		30000));
	EXPECT_TRUE(waitFor([&]() { return closed() == 300 - 32 + 1; })) << "one silent connection gave way: " << closed();
	EXPECT_EQ(closed(), 300 - 32 + 1) << "the share stays taken";
}

// A request being read when its client goes, and a request that became a
// WebSocket, go with their connection: the server holds none afterwards.
TEST_F(HttpServerTest, RequestsGoWithTheirConnection)
{
	// (together within the bound on the bodies being read by all connections)
	const QByteArray head = "POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n\r\n";
	const QByteArray part(64 * 1024, ' ');
	for (int batch = 0; batch < 15; ++batch)
	{
		std::vector<std::unique_ptr<RawClient>> clients;
		for (int i = 0; i < 20; ++i)
		{
			clients.push_back(std::make_unique<RawClient>());
			ASSERT_TRUE(clients.back()->connectTo(server.port()));
			clients.back()->send(head + part);
		}
		ASSERT_TRUE(waitFor([&]() { return live<QtHttpRequest>() == 20; })) << live<QtHttpRequest>();
		for (auto& client : clients)
			client->socket().abort();
		ASSERT_TRUE(waitFor([&]() { return live<QtHttpClientWrapper>() == 0; }));
		ASSERT_EQ(live<QtHttpRequest>(), 0) << "batch " << batch;
	}

	for (int batch = 0; batch < 100; ++batch)
	{
		std::vector<std::unique_ptr<WsClient>> clients;
		for (int i = 0; i < 20; ++i)
		{
			clients.push_back(std::make_unique<WsClient>());
			const std::optional<HttpReply> reply = clients.back()->open(server.port());
			ASSERT_TRUE(reply.has_value());
			ASSERT_EQ(reply->status, 101);
		}
		for (auto& client : clients)
			client->socket().abort();
		ASSERT_TRUE(waitFor([&]() { return live<QtHttpClientWrapper>() == 0; }));
		ASSERT_EQ(live<QtHttpRequest>(), 0) << "batch " << batch;
	}
}

// The form fields of a POST body, decoded when a handler asks for them.
TEST(HttpRequest, FormFields)
{
	struct Row
	{
		const char* what;
		const char* command;
		QByteArray body;
		QtHttpPostData fields;
	};
	const Row rows[] = {
		{ "pairs, values percent-decoded", "POST", "a=1&b=%41%20c", { { "a", "1" }, { "b", "A c" } } },
		{ "a key without a value", "POST", "flag", { { "flag", "" } } },
		{ "text after a second '=' is dropped", "POST", "a=1=2", { { "a", "1" } } },
		{ "a later key wins", "POST", "a=1&a=3", { { "a", "3" } } },
		{ "only a POST body holds fields", "PUT", "a=1", {} },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		QtHttpRequest request(nullptr, nullptr);
		request.setCommand(row.command);
		request.appendRawData(row.body);
		EXPECT_EQ(request.getPostData(), row.fields);
	}
}
