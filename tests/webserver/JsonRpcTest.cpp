// JSON-RPC over HTTP against a running daemon core: GET with one or several
// requests in the query, POST, the reply text, who counts as local (network
// and "Host"), tokens in the "Authorization" header, and cross-site requests
// from browsers, for JSON-RPC and WebSocket alike.

#include "WebTestSupport.h"

#include <api/AccessManager.h>
#include <api/RequestErrorLog.h>
#include <base/OrvexiumInstance.h>
#include <db/AuthTable.h>
#include <json-utils/MessageText.h>
#include <utils/GlobalSignals.h>

#include <common/LogSpy.h>
#include <common/TestClock.h>

#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

QByteArray encoded(const QByteArray& text)
{
	return QUrl::toPercentEncoding(QString::fromUtf8(text));
}

bool hasPriority(int priority)
{
	std::shared_ptr<OrvexiumInstance> instance = DaemonCore::get().manager()->getOrvexiumInstance(0);
	QJsonObject info;
	QMetaObject::invokeMethod(instance.get(), [&]() { instance->putJsonInfo(info, false); }, Qt::BlockingQueuedConnection);
	for (const QJsonValue& entry : info.value("priorities").toArray())
	{
		if (entry.toObject().value("priority").toInt() == priority)
			return true;
	}
	return false;
}

class JsonRpcTest : public ::testing::Test
{
protected:
	JsonRpcTest()
		: server(false, webConfig(freePort(), freePort()), data.path())
	{
	}

	// One request on a connection of its own.
	std::optional<HttpReply> request(const QByteArray& head, const QByteArray& headers = "Host: 127.0.0.1\r\n",
		const QByteArray& body = QByteArray(), const QHostAddress& from = QHostAddress(), bool* closed = nullptr)
	{
		RawClient client;
		if (!client.connectTo(server.port(), from))
			return std::nullopt;
		QByteArray bytes = head + " HTTP/1.1\r\n" + headers;
		if (!body.isEmpty())
			bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
		client.send(bytes + "\r\n" + body);
		std::optional<HttpReply> reply = client.reply();
		if (closed != nullptr)
			*closed = client.waitClosed(reply.has_value() && reply->status == 403 ? kWaitMs : 1);
		return reply;
	}

	QTemporaryDir data;
	WebServerInThread server;
};

} // namespace

TEST_F(JsonRpcTest, GetAndPost)
{
	// nothing after "request=": help, as indented JSON in the envelope's order
	std::optional<HttpReply> reply = request("GET /json-rpc?request=");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 200);
	EXPECT_EQ(reply->headers.value("content-type"), "application/json");
	EXPECT_EQ(reply->body, JsonUtils::messageTextIndented(helpReply(0)));

	reply = request("GET /json-rpc?request=" + encoded(R"({"command":"help","tan":3})"));
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), helpReply(3));

	// an error of the API is still a 200 reply
	reply = request("GET /json-rpc?request=" + encoded(R"({"command":"clear","priority":0,"tan":4})"));
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 200);
	EXPECT_EQ(parse(reply->body), errorReply("Priority 0 is not allowed to be cleared", "clear", 4));

	reply = request("POST /json-rpc", "Host: 127.0.0.1\r\n", R"({"command":"help","tan":5})");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), helpReply(5));

	reply = request("POST /other", "Host: 127.0.0.1\r\n", R"({"command":"help","tan":6})");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 405);

	// without "request=" the path is an ordinary file, which is not there
	reply = request("GET /json-rpc?command=help");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 404);
}

// Requests joined by "&request=" all run, and only the first reply is sent;
// an encoded "&request=" inside a request leaves it whole.
TEST_F(JsonRpcTest, SeveralRequestsInOneQuery)
{
	const std::vector<ColorRgb> colors(10, ColorRgb{ 1, 2, 3 });
	emit GlobalSignals::getInstance()->SignalSetGlobalColor(150, colors, -1, orvexium::COLOR, "test");
	ASSERT_TRUE(waitFor([]() { return hasPriority(150); }));

	std::optional<HttpReply> reply = request("GET /json-rpc?request=" + encoded(R"({"command":"help","tan":1})")
		+ "&request=" + encoded(R"({"command":"clear","priority":150,"tan":2})") + "&request=");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), helpReply(1));
	EXPECT_TRUE(waitFor([]() { return !hasPriority(150); }));

	// one request whose text holds "&request=": judged whole by the command's schema
	reply = request("GET /json-rpc?request="
		+ encoded(R"({"command":"help","tan":7,"note":"&request={\"command\":\"clearall\"}"})"));
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body),
		errorReply("Errors during specific message validation, please consult the Orvexium Log", "help", 7));
}

// Two GETs pipelined on one keep-alive connection, the first holding a
// request whose answer comes later from the instance's LED device: each is
// answered by the first reply of its own first request, also when the
// replies of its other requests came earlier; a late answer to a request of
// the first GET does not answer the second.
TEST_F(JsonRpcTest, PipelinedRequestsAreAnsweredByTheirOwnReplies)
{
	const auto clock = [](int tan) {
		return QByteArray(R"({"command":"leddevice","subcommand":"hasLedClock","ledDeviceType":"file","tan":)")
			+ QByteArray::number(tan) + "}";
	};
	const auto get = [](const QList<QByteArray>& requests) {
		QByteArray query;
		for (const QByteArray& request : requests)
			query += (query.isEmpty() ? "request=" : "&request=") + encoded(request);
		return "GET /json-rpc?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
	};
	const QByteArray blink =
		R"({"command":"leddevice","subcommand":"identify","ledDeviceType":"blink","params":{"blinkIndex":0},"tan":33})";
	struct Case
	{
		const char* name;
		QList<QByteArray> first;
		QList<QByteArray> second;
		QPair<int, QString> firstReply;
		QPair<int, QString> secondReply;
	};
	const Case cases[] = {
		{ "the device's answer first", { clock(11), R"({"command":"sysinfo","tan":22})" }, { blink },
			{ 11, "hasLedClock-update" }, { 33, "leddevice-identify" } },
		{ "a device's answer after the HTTP reply", { R"({"command":"sysinfo","tan":1})", clock(2) }, { clock(3) },
			{ 1, "sysinfo" }, { 3, "hasLedClock-update" } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RawClient client;
		ASSERT_TRUE(client.connectTo(server.port()));
		client.send(get(c.first) + get(c.second));
		for (const QPair<int, QString>& expected : { c.firstReply, c.secondReply })
		{
			const std::optional<HttpReply> reply = client.reply();
			ASSERT_TRUE(reply.has_value());
			EXPECT_EQ(reply->status, 200);
			const QJsonObject body = parse(reply->body);
			EXPECT_EQ(body.value("tan").toInt(), expected.first) << reply->body.toStdString();
			EXPECT_EQ(body.value("command").toString().toStdString(), expected.second.toStdString());
		}
	}
}

// A query whose second request waits for instance 0's LED device (the
// instance's thread held busy): the first request's reply answers it at
// once, and so is each GET that follows on the connection, pipelined or not,
// while the device has still not answered: the reply it will give is
// dropped, so it holds nothing back (the API logs a request whose bound
// passes: no such line shows until then). "help" needs nothing of the
// instance.
TEST_F(JsonRpcTest, ARequestWhoseReplyWillBeDroppedHoldsNoLaterGetBack)
{
	testsupport::LogSpy log({ QStringLiteral("HTTPJSONRPC") });
	const auto help = [](int tan) {
		return "GET /json-rpc?request=" + encoded(R"({"command":"help","tan":)" + QByteArray::number(tan) + "}")
			+ " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
	};
	const QByteArray clock = R"({"command":"leddevice","subcommand":"hasLedClock","ledDeviceType":"file","tan":2})";

	std::shared_ptr<OrvexiumInstance> zero = DaemonCore::get().manager()->getOrvexiumInstance(0);
	auto released = std::make_shared<std::atomic<bool>>(false);
	const auto release = qScopeGuard([&released]() { released->store(true); });
	QMetaObject::invokeMethod(zero.get(), [released]() {
		while (!released->load())
			QThread::msleep(1);
	}, Qt::QueuedConnection);

	RawClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send("GET /json-rpc?request=" + encoded(R"({"command":"help","tan":1})") + "&request=" + encoded(clock)
		+ " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
	std::optional<HttpReply> reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body).value("tan").toInt(), 1) << reply->body.toStdString();

	client.send(help(3));
	reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body).value("tan").toInt(), 3) << reply->body.toStdString();
	client.send(help(4) + help(5));
	for (const int tan : { 4, 5 })
	{
		reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(parse(reply->body).value("tan").toInt(), tan) << reply->body.toStdString();
	}
	EXPECT_TRUE(log.lines().filter(QStringLiteral("did not")).isEmpty())
		<< "answered only once the device request's bound had passed: " << log.lines().join('\n').toStdString();
}

// A start is answered once the instance runs: over JSON-RPC that answer is
// the reply of the HTTP request that asked for the start, and it answers no
// later one.
TEST_F(JsonRpcTest, AStartIsAnsweredWhenTheInstanceRuns)
{
	std::shared_ptr<OrvexiumManager> manager = DaemonCore::get().manager();
	const QString name = QStringLiteral("started over JSON-RPC");
	ASSERT_TRUE(manager->createInstance(name, false));
	int index = -1;
	for (const QVariantMap& row : manager->getInstanceData())
	{
		if (row.value("friendly_name").toString() == name)
			index = row.value("instance").toInt();
	}
	ASSERT_GT(index, 0);
	const auto removed = qScopeGuard([&]() {
		waitFor([&]() { return manager->IsInstanceRunning(static_cast<quint8>(index)); });
		manager->deleteInstance(static_cast<quint8>(index));
	});
	const auto start = [index](int tan) {
		return QByteArray(R"({"command":"instance","subcommand":"startInstance","instance":)")
			+ QByteArray::number(index) + R"(,"tan":)" + QByteArray::number(tan) + "}";
	};

	std::optional<HttpReply> reply = request("GET /json-rpc?request=" + encoded(start(5)));
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), (QJsonObject{ { "success", true }, { "command", "instance-startInstance" }, { "tan", 5 } }));
	EXPECT_TRUE(manager->IsInstanceRunning(static_cast<quint8>(index)));
	manager->stopInstance(static_cast<quint8>(index));

	// the start behind another request: that one's reply answers, and the
	// next request is answered by its own reply
	RawClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send("GET /json-rpc?request=" + encoded(R"({"command":"help","tan":6})") + "&request=" + encoded(start(7))
		+ " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
	reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), helpReply(6));
	client.send("GET /json-rpc?request="
		+ encoded(R"({"command":"leddevice","subcommand":"hasLedClock","ledDeviceType":"file","tan":8})")
		+ " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
	reply = client.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body).value("tan").toInt(), 8) << reply->body.toStdString();
}

// A client outside the local network (here let in by the white list) needs a
// token; while the built-in user has its initial password it is turned away.
// A request counts as local only when its "Host" names this machine.
TEST_F(JsonRpcTest, RemoteClientsAndTokens)
{
	const QHostAddress outside("127.0.1.7");
	server.setNetwork(QJsonObject{ { "ipWhitelist", QJsonArray{ "127.0.1.7" } } });
	const QByteArray help = "GET /json-rpc?request=" + encoded(R"({"command":"help","tan":8})");

	bool closed = false;
	std::optional<HttpReply> reply = request(help, "Host: 127.0.0.1\r\n", {}, outside, &closed);
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 403);
	EXPECT_TRUE(reply->body.isEmpty());
	EXPECT_TRUE(closed);

	// a site whose name resolves to this machine is no local client either
	reply = request(help, "Host: rebound.example:" + QByteArray::number(server.port()) + "\r\n", {}, QHostAddress(), &closed);
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 403);
	EXPECT_TRUE(closed);
	reply = request(help, "Host: localhost:" + QByteArray::number(server.port()) + "\r\n");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), helpReply(8));

	std::shared_ptr<AccessManager> access = DaemonCore::get().accessManager();
	ASSERT_TRUE(access->updateUserPassword(AuthTable::DEFAULT_USER, kInitialPassword, "second-password-2"));
	const AccessManager::AuthDefinition token = access->createToken("json-rpc test");

	reply = request(help, "Host: 127.0.0.1\r\n", {}, outside);
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), errorReply("No Authorization", "help", 8));
	reply = request(help, "Host: 127.0.0.1\r\nAuthorization: token " + token.token.toUtf8() + "\r\n", {}, outside);
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), helpReply(8));
	reply = request(help, "Host: 127.0.0.1\r\nAuthorization: token wrong-token\r\n", {}, outside);
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), errorReply("No Authorization", "help", 8));
	reply = request(help, "Host: rebound.example\r\n");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(parse(reply->body), errorReply("No Authorization", "help", 8));

	access->deleteToken(token.id);
	ASSERT_TRUE(access->updateUserPassword(AuthTable::DEFAULT_USER, "second-password-2", kInitialPassword));
	server.setNetwork(QJsonObject{});
}

// A request sent by a page of another site is refused before any API object
// is made, for JSON-RPC and for WebSocket; same-origin pages and clients
// without these headers are served.
TEST_F(JsonRpcTest, CrossSiteRequests)
{
	const QByteArray port = QByteArray::number(server.port());
	const QByteArray host = "Host: 127.0.0.1:" + port + "\r\n";
	struct Row
	{
		const char* what;
		QByteArray headers;
		bool refused;
	};
	const Row rows[] = {
		{ "no origin headers", host, false },
		{ "same origin", host + "Origin: http://127.0.0.1:" + port + "\r\nSec-Fetch-Site: same-origin\r\n", false },
		{ "typed into the address bar", host + "Sec-Fetch-Site: none\r\n", false },
		{ "another host", host + "Origin: http://evil.example:" + port + "\r\n", true },
		{ "another port", host + "Origin: http://127.0.0.1:1\r\n", true },
		{ "another scheme", host + "Origin: https://127.0.0.1:" + port + "\r\n", true },
		{ "a sandboxed page", host + "Origin: null\r\n", true },
		{ "fetch metadata", host + "Sec-Fetch-Site: cross-site\r\n", true },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		bool closed = false;
		std::optional<HttpReply> reply = request("GET /json-rpc?request=", row.headers, {}, QHostAddress(), &closed);
		ASSERT_TRUE(reply.has_value());
		if (row.refused)
		{
			EXPECT_EQ(reply->status, 403);
			EXPECT_EQ(reply->body, "403 - Cross-site request refused");
			EXPECT_TRUE(closed);
		}
		else
		{
			EXPECT_EQ(parse(reply->body).value("command").toString(), "help");
		}

		WsClient ws;
		const std::optional<HttpReply> upgrade = ws.open(server.port(), row.headers.mid(host.size()));
		ASSERT_TRUE(upgrade.has_value());
		if (row.refused)
		{
			EXPECT_EQ(upgrade->status, 403);
			EXPECT_EQ(upgrade->body, "403 - Cross-site request refused");
			EXPECT_TRUE(ws.waitClosed());
		}
		else
		{
			EXPECT_EQ(upgrade->status, 101);
			ws.sendText(R"({"command":"help","tan":12})");
			const std::optional<QByteArray> message = ws.message();
			ASSERT_TRUE(message.has_value());
			EXPECT_EQ(parse(*message), helpReply(12));
		}
	}
}

// A crowd of local addresses: malformed header lines from 5 addresses and bad
// JSON from 200 give a bounded number of lines, then one summary per peer
// or per crowd with the count and the number of peers. Each kind of line has
// its own total: a bad header line of another address still appears while
// the crowd's JSON errors are held back.
TEST_F(JsonRpcTest, LogLinesOfACrowdOfAddressesAreBoundedInAll)
{
	RequestErrorLog::reset();
	// the addresses of a LAN: 127.0.x.y beside the server's 127.0.0.1
	server.setNetwork(QJsonObject{ { "internetAccessAPI", true } });
	testsupport::TestClock clock;
	// the minutes of earlier lines are over
	clock.advance(61'000);
	LogLines web("WEBSERVER");
	LogLines rpc("HTTPJSONRPC");
	// each line another text: the logger's own folding of repeats plays no part
	int sent = 0;
	const auto sendBadHeader = [&](const QString& from) {
		RawClient client;
		ASSERT_TRUE(client.connectTo(server.port(), QHostAddress(from)));
		client.send("GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon " + QByteArray::number(++sent)
			+ "\r\n\r\n");
		const std::optional<HttpReply> reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->status, 400);
	};

	for (int i = 0; i < 1500; ++i)
		sendBadHeader(QStringLiteral("127.0.1.%1").arg(i % 5 + 1));
	const QString headerLine = "WARNING Error : incorrect HTTP headers line : no colon ";
	EXPECT_EQ(web.count(headerLine), 25) << "five a minute from each address";

	// JSON-RPC answers only the addresses of its own network without a sign-in:
	// 200 of them (the API's own test takes 1,000)
	for (int peer = 0; peer < 200; ++peer)
	{
		const QString from = QStringLiteral("127.0.0.%1").arg(peer + 2);
		const std::optional<HttpReply> reply = request("GET /json-rpc?request=" + encoded("{\"command\":\nINJECTED"),
			"Host: 127.0.0.1\r\n", QByteArray(), QHostAddress(from));
		ASSERT_TRUE(reply.has_value()) << from.toStdString();
		EXPECT_EQ(reply->status, 200);
	}
	const int jsonLines
		= static_cast<int>(rpc.lines().filter(QRegularExpression(QStringLiteral("^ERROR .*JsonRpc@127\\.0\\."))).size());
	EXPECT_GT(jsonLines, 0);
	EXPECT_LT(jsonLines, 200) << "a crowd of addresses, each within its share";

	// another address's bad header line, another kind of line: written at once
	sendBadHeader(QStringLiteral("127.0.2.1"));
	EXPECT_EQ(web.count(headerLine), 26);

	// once the minute is over, the summaries come with the next line of each kind
	clock.advance(61'000);
	sendBadHeader(QStringLiteral("127.0.2.2"));
	for (int a = 1; a <= 5; ++a)
	{
		EXPECT_TRUE(web.contains(QStringLiteral("WARNING Malformed HTTP header lines from 127.0.1.%1: 295 more in the "
												"last minute").arg(a)))
			<< web.lines().join('\n').toStdString();
	}
	ASSERT_TRUE(request("GET /json-rpc?request=" + encoded("{bad"), "Host: 127.0.0.1\r\n", QByteArray(),
		QHostAddress(QStringLiteral("127.0.0.250"))).has_value());
	const QStringList crowd = rpc.lines().filter(QRegularExpression(
		QStringLiteral("^WARNING Malformed or invalid requests from \\d+ peers: \\d+ more in the last minute$")));
	EXPECT_EQ(crowd.size(), 1) << rpc.lines().join('\n').toStdString();
	for (const QString& line : web.lines() + rpc.lines())
		EXPECT_FALSE(line.contains('\n')) << line.toStdString();
	RequestErrorLog::reset();
}
