// The embedded HTTP server over real loopback connections: the request
// parser (versions, methods, header lines, bodies, pipelining, closing), the
// bounds on what a client sends and how long it may take, and the number of
// clients.

#include "WebTestSupport.h"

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

} // namespace

// Each row on a connection of its own: what the client sends, the status of
// each reply in order, and whether the server then closes.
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
		{ "HTTP/1.0 is refused; the connection stays", "GET /orvexium_heart_beat HTTP/1.0\r\n\r\n", { 400 }, false },
		{ "a method is taken as written", "get /orvexium_heart_beat HTTP/1.1\r\n\r\n", { 405 }, false },
		{ "blanks between the words", "GET    /orvexium_heart_beat     HTTP/1.1  \r\n\r\n", { 200 }, false },
		{ "header line starting with a colon", "GET / HTTP/1.1\r\n:x\r\n\r\n", { 400 }, false },
		{ "header line without a colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", { 400 }, false },
		{ "header names without case: the body is taken",
			"POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: " + QByteArray::number(jsonHelp.size())
				+ "\r\n\r\n" + jsonHelp,
			{ 200 }, false },
		{ "a length that is no number: no body, its bytes are the next request line",
			"GET /orvexium_heart_beat HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz\r\n", { 200, 400 }, false },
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

	client.send("GET /index.html HTTP/1.0\r\n\r\n");
	reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad request !\r\n");

	client.send(kHeartBeat);
	reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK.\r\n");
	EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} UTC$")
					.match(QString::fromLatin1(reply->headers.value("date")))
					.hasMatch())
		<< reply->headers.value("date").toStdString();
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

// The 257th client of one server is refused with a warning that names it;
// once one leaves, a new one is served.
TEST_F(HttpServerTest, ClientLimit)
{
	LogLines log("WEBSERVER");
	std::vector<std::unique_ptr<RawClient>> clients;
	for (int i = 0; i < 256; ++i)
	{
		clients.push_back(std::make_unique<RawClient>());
		ASSERT_TRUE(clients.back()->connectTo(server.port())) << i;
	}
	// every one of them is taken: the last one is answered
	expectAlive(*clients.back());

	RawClient refused;
	ASSERT_TRUE(refused.connectTo(server.port(), QHostAddress("127.0.0.9")));
	EXPECT_TRUE(refused.waitClosed());
	EXPECT_TRUE(refused.buffer().isEmpty());
	EXPECT_TRUE(log.waitFor("refused: 256 clients are connected, no more are allowed"))
		<< log.lines().join('\n').toStdString();
	EXPECT_TRUE(log.waitFor("Client 127.0.0.9:")) << log.lines().join('\n').toStdString();

	clients.front()->socket().disconnectFromHost();
	ASSERT_TRUE(clients.front()->waitClosed());
	ASSERT_TRUE(waitFor([&]() {
		RawClient attempt;
		if (!attempt.connectTo(server.port()))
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
