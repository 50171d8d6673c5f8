// "tunnel": the checks of what a caller names (paths, headers, local-network
// addresses, the logged target), refusals that contact nothing, and, inside
// a network namespace of its own with 10.200.0.2 and 10.200.0.3 on loopback,
// calls forwarded to real HTTP and HTTPS peers, and one to a host that never
// answers, which holds no other client.

#include <control/ControlTestSupport.h>

#include <api/TunnelTarget.h>
#include <common/HttpTestPeer.h>
#include <common/LogSpy.h>

#include <QTcpServer>

using namespace controltest;
using testsupport::HttpTestPeer;

namespace {

// The initializer is what matters here: it runs Environment::get() during static initialization,
// ahead of the test bodies. Nothing in this file reads the pointer, hence maybe_unused.
[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// Compared as a whole, line break included. The same text is expected for "home_assistant" calls
// as for "hue" calls, although it speaks of the Hue wizard only.
const QString NOT_LOCAL = QStringLiteral(
	"The Philips Hue wizard supports only valid IP addresses in the LOCAL network.\n"
	"It may be preferable to use the IP4 address instead of the host name if you are having problems with DNS "
	"resolution.");

// Sets no "tan": a test either sends the request through Session::request() and takes the tan from
// the reply, or adds its own before Session::send(). "data" is present even when the caller gives
// none, then as an empty string.
QJsonObject tunnelRequest(const char* subcommand, const char* service, const QString& ip, const QString& path,
	const QString& data = QString(), const QJsonObject& header = QJsonObject())
{
	QJsonObject request{ { "command", "tunnel" }, { "subcommand", subcommand }, { "service", service }, { "ip", ip },
		{ "path", path }, { "data", data } };
	// A call without headers has no "header" member at all, rather than an empty object.
	if (!header.isEmpty())
		request["header"] = header;
	return request;
}

} // namespace

// Only paths below /api or /clip pass, matched with their case, and none with a "." or ".."
// segment or a backslash, whether written plainly or percent-encoded.
TEST(TunnelTarget, PathsThatMayBeForwarded)
{
	struct Case
	{
		const char* path;
		bool allowed;
	};
	// Dots count only as a whole segment, so "/api/a..b" passes and "/api/x/.." does not. "%252e"
	// needs two rounds of decoding: the first gives "%2e", the second ".", so a check that decoded
	// only once would let it through.
	const Case cases[] = {
		{ "/api/states", true },
		{ "/api", true },
		{ "/api/user/lights/1/state", true },
		{ "/clip/v2/resource/light", true },
		{ "/api/states?filter=../x", true }, // the query is no path
		{ "/api/a..b", true },
		{ "/other", false },
		{ "api/states", false },
		{ "/API/states", false },
		{ "/api/../x", false },
		{ "/api/./x", false },
		{ "/api/x/..", false },
		{ "/api/%2e%2e/x", false },
		{ "/api/%2E%2e/x", false },
		{ "/api/..%2fx", false },
		{ "/api/%252e%252e/x", false }, // encoded twice
		{ "/api/a\\b", false },
		{ "/api/a%5cb", false },
	};
	for (const Case& c : cases)
		EXPECT_EQ(tunnel::isPathAllowed(QString::fromUtf8(c.path)), c.allowed) << c.path;
}

TEST(TunnelTarget, OnlyHeadersThatCannotSteerTheConnectionGoAlong)
{
	// "Host" and "host" are two members, since JSON keys differ by case; both must go. The NUL is
	// appended as a QChar because a plain string literal would end at it. The last rows have names
	// that are no header names: one with a space, one with a colon, an empty one.
	const QJsonObject header{ { "Authorization", "Bearer t" }, { "X-Custom", "1" }, { "hue-application-key", "k" },
		{ "X-Number", 5 }, { "Host", "evil.example" }, { "host", "evil.example" }, { "Connection", "close" },
		{ "Content-Length", "5" }, { "Transfer-Encoding", "chunked" }, { "Upgrade", "h2c" }, { "TE", "trailers" },
		{ "Trailer", "X" }, { "Keep-Alive", "1" }, { "Proxy-Authorization", "x" }, { "X-Bad", "a\r\nInjected: 1" },
		{ "X-Feed", "a\nb" }, { "X-Nul", QString("a") + QChar(u'\0') }, { "Bad Name", "x" }, { "Host:x", "y" },
		{ "", "empty" } };

	// The comparison depends on the order, which is that of QJsonObject's sorted keys: capitals
	// come before small letters, so "X-Number" precedes "hue-application-key". The number 5
	// arrives as the text "5".
	const QList<QPair<QString, QString>> expected{ { "Authorization", "Bearer t" }, { "X-Custom", "1" },
		{ "X-Number", "5" }, { "hue-application-key", "k" } };
	EXPECT_EQ(tunnel::forwardedHeaders(header), expected);
}

// Loopback, the unspecified address and IPv4 link-local do not count as local network, while IPv6
// link-local (fe80::) does. An IPv4 address mapped into IPv6 is judged by the IPv4 address inside
// it.
TEST(TunnelTarget, LocalNetworkAddresses)
{
	struct Case
	{
		const char* address;
		bool local;
	};
	const Case cases[] = {
		{ "10.0.0.5", true },
		{ "10.255.255.255", true },
		{ "172.16.0.1", true },
		{ "172.31.255.1", true },
		{ "192.168.1.20", true },
		{ "172.15.255.255", false },
		{ "172.32.0.1", false },
		{ "192.169.0.1", false },
		{ "127.0.0.1", false },
		{ "169.254.1.1", false },
		{ "203.0.113.5", false },
		{ "0.0.0.0", false },
		{ "fd00::1", true },
		{ "fe80::1", true },
		{ "::1", false },
		{ "fc00::1", false },
		{ "2001:db8::1", false },
		{ "::ffff:10.0.0.5", true },
		{ "::ffff:127.0.0.1", false },
		{ "::ffff:203.0.113.5", false },
	};
	for (const Case& c : cases)
	{
		const QHostAddress address(QString::fromLatin1(c.address));
		// A row that does not parse would give a null address, and could then pass as "not local"
		// without testing anything.
		ASSERT_FALSE(address.isNull()) << c.address;
		EXPECT_EQ(tunnel::isLocalNetworkAddress(address), c.local) << c.address;
	}
}

// With true, the path segment after /api/ is masked, whether or not more follows it. With false,
// the path stays as it is and the value of "token" in the query is masked.
TEST(TunnelTarget, TheLoggedTargetHidesTheBridgesUser)
{
	EXPECT_EQ(tunnel::loggedTarget("http://10.0.0.3/api/Xy3user/lights/1/state", true), "http://10.0.0.3/api/***/lights/1/state");
	EXPECT_EQ(tunnel::loggedTarget("http://10.0.0.3/api/Xy3user", true), "http://10.0.0.3/api/***");
	EXPECT_EQ(tunnel::loggedTarget("http://10.0.0.5:8123/api/states", false), "http://10.0.0.5:8123/api/states");
	EXPECT_EQ(tunnel::loggedTarget("http://10.0.0.5:8123/api/states?token=abc", false),
		"http://10.0.0.5:8123/api/states?token=***");
}

// Every refusal is answered before anything is contacted: a peer on the
// loopback address never sees a request.
TEST(Tunnel, RefusedRequestsContactNothing)
{
	HttpTestPeer peer;
	ASSERT_TRUE(peer.isListening());
	// Carries the peer's real port, so that a call slipping past the checks would arrive there and
	// show in the request count at the end.
	const QString loopback = QString("127.0.0.1:%1").arg(peer.port());
	testsupport::LogSpy log({ QStringLiteral("JSONCLIENTCONNECTION") });

	Session user;
	// This session never logs in, so the refusal is about authorization, before the address or the
	// path matters.
	const QJsonObject unauthorized = user.request(tunnelRequest("post", "home_assistant", loopback, "/api/states", "{}"));
	EXPECT_EQ(unauthorized, errorReply("No Authorization", "tunnel-post", unauthorized.value("tan").toInt()));

	struct Case
	{
		const char* service;
		QString ip;
		const char* path;
		QString error;
	};
	// The rows with a bad path use a private address, so the path alone is at fault. A slash
	// inside "ip" is also reported as "Invalid path", and an empty "ip" gets the bridge message
	// even for "home_assistant". Loopback is tried in three spellings: plain, mapped into IPv6,
	// and by name.
	const Case cases[] = {
		{ "home_assistant", "10.0.0.5:8123", "/other", "Invalid path" },
		{ "home_assistant", "10.0.0.5/x", "/api/states", "Invalid path" },
		{ "hue", "10.0.0.5", "/api/../x", "Invalid path" },
		{ "hue", "10.0.0.5", "/api/%2e%2e/x", "Invalid path" },
		{ "home_assistant", "", "/api/states", "Invalid Philips Hue bridge address" },
		{ "home_assistant", loopback, "/api/states", NOT_LOCAL },
		{ "home_assistant", QString("[::ffff:127.0.0.1]:%1").arg(peer.port()), "/api/states", NOT_LOCAL },
		{ "home_assistant", QString("localhost:%1").arg(peer.port()), "/api/states", NOT_LOCAL },
		{ "hue", "203.0.113.5", "/api/user/lights", NOT_LOCAL },
		{ "hue", "172.32.0.1", "/clip/v2/resource", NOT_LOCAL },
	};

	// Logged in, so that the errors below come from the tunnel's own checks and not from missing
	// authorization.
	Session admin;
	ASSERT_TRUE(admin.login());
	for (const Case& c : cases)
	{
		const QJsonObject reply = admin.request(tunnelRequest("get", c.service, c.ip, c.path));
		EXPECT_EQ(reply, errorReply(c.error, "tunnel-get", reply.value("tan").toInt())) << c.ip.toStdString() << c.path;
	}
	// The log names the host alone, without the port that was part of "ip".
	EXPECT_TRUE(log.contains("Could not resolve '127.0.0.1' as IP local address at your Orvexium host device."));
	// Covers the unauthorized call as well as the whole table.
	EXPECT_EQ(peer.requestCount(), 0U);
}

// ---------------------------------------------------------------- in a network namespace

namespace {

// Runs only in the ctest entry "devicecommands_netns": a network namespace
// whose loopback also holds 10.200.0.2 and 10.200.0.3.
class NetnsTunnel : public ::testing::Test
{
protected:
	// GTEST_SKIP leaves SetUp at once, so no login is tried outside the namespace. A failed login
	// is fatal here, and the test body then does not run.
	void SetUp() override
	{
		if (qgetenv("ORVEXIUM_TEST_NETNS") != "1")
			GTEST_SKIP() << "needs 10.200.0.x on loopback: runs in the ctest entry devicecommands_netns only";
		ASSERT_TRUE(admin.login());
	}

	QJsonObject call(const QJsonObject& request) { return admin.request(request); }

	// Created with the fixture, so each test has a session of its own.
	Session admin;
};

const QHostAddress HOME_ASSISTANT("10.200.0.2");
const QHostAddress BRIDGE("10.200.0.3");

} // namespace

TEST_F(NetnsTunnel, AHomeAssistantCallCarriesItsBodyAndTheJsonType)
{
	HttpTestPeer server(HttpTestPeer::Tls::Off, HOME_ASSISTANT, 8123);
	ASSERT_TRUE(server.isListening());
	server.on("POST", "/api/states", HttpTestPeer::json(R"({"entity_id":"light.desk"})", 201));

	const QJsonObject header{ { "Authorization", "Bearer long-lived" }, { "X-Custom", "1" }, { "Host", "evil.example" },
		{ "X-Bad", "a\r\nInjected: 1" } };
	const QJsonObject reply =
		call(tunnelRequest("post", "home_assistant", " 10.200.0.2:8123 ", "/api/states", R"({"state":"on"})", header));
	// Status 201 counts as a successful call, not just 200. The tan is copied from the reply
	// because the test did not choose it.
	EXPECT_EQ(reply, (QJsonObject{ { "success", true }, { "command", "tunnel-post" }, { "tan", reply.value("tan").toInt() },
						 { "isTunnelOk", true }, { "info", QJsonObject{ { "entity_id", "light.desk" } } } }));

	// Fatal, as front() on an empty list would be undefined.
	ASSERT_EQ(server.requestCount(), 1U);
	const HttpTestPeer::Request request = server.requests().front();
	EXPECT_EQ(request.method, "POST");
	EXPECT_EQ(request.target, "/api/states");
	EXPECT_EQ(request.body, R"({"state":"on"})");
	EXPECT_EQ(request.header("Content-Type"), "application/json");
	EXPECT_EQ(request.header("Authorization"), "Bearer long-lived");
	EXPECT_EQ(request.header("X-Custom"), "1");
	// The caller's own "Host" is dropped: the peer sees the address that was really called, and
	// sees it once.
	EXPECT_EQ(request.header("Host"), "10.200.0.2:8123");
	EXPECT_EQ(request.headerCount("Host"), 1);
	EXPECT_EQ(request.headerCount("X-Bad"), 0);
	// Had the line break in "X-Bad" been passed on, its second half would have arrived as a header
	// of this name.
	EXPECT_EQ(request.headerCount("Injected"), 0);
}

// The bridge's version-2 interface: HTTPS on its default port (a port in
// "ip" does not count for a bridge), a GET without a body type, and an
// array answer passed on as an array.
TEST_F(NetnsTunnel, TheBridgesVersion2InterfaceIsCalledOverHttps)
{
	HttpTestPeer bridge(HttpTestPeer::Tls::On, BRIDGE, 443);
	ASSERT_TRUE(bridge.isListening());
	bridge.on("GET", "/clip/v2/resource/light", HttpTestPeer::json(R"([{"id":"lamp-1"}])"));

	// Nothing in this test listens on 8443, so the call can only succeed by going to 443.
	const QJsonObject reply = call(tunnelRequest("get", "hue", "10.200.0.3:8443", "/clip/v2/resource/light", QString(),
		QJsonObject{ { "hue-application-key", "bridge-key" } }));
	EXPECT_TRUE(reply.value("success").toBool());
	EXPECT_TRUE(reply.value("isTunnelOk").toBool()) << jsonText(reply);
	EXPECT_EQ(reply.value("info").toArray(), (QJsonArray{ QJsonObject{ { "id", "lamp-1" } } }));

	ASSERT_EQ(bridge.requestCount(), 1U);
	const HttpTestPeer::Request request = bridge.requests().front();
	EXPECT_EQ(request.method, "GET");
	EXPECT_EQ(request.headerCount("Content-Type"), 0);
	EXPECT_EQ(request.header("hue-application-key"), "bridge-key");
}

// Version 1 of the bridge: plain HTTP on its default port; the user name in
// the path is the bridge's key and stays out of the log.
TEST_F(NetnsTunnel, TheBridgesUserNameStaysOutOfTheLog)
{
	// The level and the spy are set before the call, since both log checks below concern lines
	// written during it.
	Logger::setLogLevel(Logger::UNSET);
	testsupport::LogSpy log({ QStringLiteral("JSONCLIENTCONNECTION") }, Logger::DEBUG);
	HttpTestPeer bridge(HttpTestPeer::Tls::Off, BRIDGE, 80);
	ASSERT_TRUE(bridge.isListening());
	bridge.on("PUT", "/api/Xy3secretUser/lights/1/state", HttpTestPeer::json(R"([{"success":{"/lights/1/state/on":true}}])"));

	const QJsonObject reply =
		call(tunnelRequest("put", "hue", "10.200.0.3", "/api/Xy3secretUser/lights/1/state", R"({"on":true})"));
	EXPECT_TRUE(reply.value("isTunnelOk").toBool()) << jsonText(reply);
	ASSERT_EQ(bridge.requestCount(), 1U);
	EXPECT_EQ(bridge.requests().front().body, R"({"on":true})");

	// Shows that the call was logged at all; without this, the search for the user name below
	// would also pass on an empty log.
	EXPECT_TRUE(log.contains("Tunnel request for: http://10.200.0.3/api/***/lights/1/state"))
		<< log.lines().join('\n').toStdString();
	EXPECT_TRUE(log.lines().filter("Xy3secretUser").isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(NetnsTunnel, AFailedCallIsAnsweredWithIsTunnelOkFalse)
{
	// nobody listens on this port
	const QJsonObject dead = call(tunnelRequest("get", "home_assistant", "10.200.0.2:8124", "/api/states"));
	// "success" says that the command was handled, "isTunnelOk" whether the forwarded call worked.
	// With no answer from a peer, "info" is an empty object.
	EXPECT_EQ(dead, (QJsonObject{ { "success", true }, { "command", "tunnel-get" }, { "tan", dead.value("tan").toInt() },
						{ "isTunnelOk", false }, { "info", QJsonObject() } }));

	HttpTestPeer server(HttpTestPeer::Tls::Off, HOME_ASSISTANT, 8123);
	ASSERT_TRUE(server.isListening());
	server.on("GET", "/api/states", HttpTestPeer::json(R"({"message":"broken"})", 500));
	// Here the peer is reached and answers with JSON, as the request count shows, but status 500
	// still makes it a failed call.
	const QJsonObject failed = call(tunnelRequest("get", "home_assistant", "10.200.0.2:8123", "/api/states"));
	EXPECT_TRUE(failed.value("success").toBool());
	EXPECT_FALSE(failed.value("isTunnelOk").toBool()) << jsonText(failed);
	EXPECT_EQ(server.requestCount(), 1U);
}

// A host that takes the call and never answers holds the tunnel's reply, not
// the server's thread: another client is answered meanwhile, and the caller
// gets its failed call once the REST client gives up.
TEST_F(NetnsTunnel, AHostThatNeverAnswersHoldsNoOtherClient)
{
	QTcpServer silent;
	ASSERT_TRUE(silent.listen(HOME_ASSISTANT, 8125));
	int calls = 0;
	QObject::connect(&silent, &QTcpServer::newConnection, [&silent, &calls]() {
		// The sockets are taken but neither read nor closed. They belong to the server object, so
		// the connections stay open until the test ends.
		while (silent.nextPendingConnection() != nullptr)
			++calls;
	});

	// Taken before sending, so that the reply cannot arrive ahead of the point where the search
	// for it starts.
	const qsizetype from = admin.mark();
	QJsonObject request = tunnelRequest("get", "home_assistant", "10.200.0.2:8125", "/api/states");
	request["tan"] = 31;
	// send() does not wait for the reply as request() does, which leaves the test free to use the
	// second client meanwhile.
	admin.send(request);
	const auto answered = [this, from]() {
		for (qsizetype i = from; i < admin.messages.size(); ++i)
			if (admin.messages.at(i).value("tan").toInt() == 31)
				return true;
		return false;
	};

	Session other;
	int answeredMeanwhile = 0;
	// Runs until the tunnel's reply is in; that reply is received while the other client's request
	// is being waited for.
	while (!answered())
	{
		ASSERT_TRUE(other.request(QJsonObject{ { "command", "sysinfo" } }).value("success").toBool());
		// Asked again after the sysinfo reply: it counts only if the tunnel call was still
		// unanswered by then.
		if (!answered())
			++answeredMeanwhile;
	}
	EXPECT_GE(answeredMeanwhile, 1) << "the server's thread waited for the tunnel";
	// Exactly one connection: the failed call was not tried a second time.
	EXPECT_TRUE(waitFor([&calls]() { return calls == 1; })) << "calls: " << calls;

	// Searches from the same mark, so it also finds the reply that already ended the loop.
	const std::optional<QJsonObject> reply =
		admin.waitMessage([](const QJsonObject& m) { return m.value("tan").toInt() == 31; }, from);
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(*reply, (QJsonObject{ { "success", true }, { "command", "tunnel-get" }, { "tan", 31 }, { "isTunnelOk", false },
						  { "info", QJsonObject() } }));
}
