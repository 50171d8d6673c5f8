// The REST client against HTTP and HTTPS peers on loopback: replies and their
// errors, the time budget, the stored URL and path, headers, the bound on
// reply bodies, the shared network thread and the masking of secrets.

#include "common/HttpTestPeer.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/ProviderRestApi.h>

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>

using testsupport::HttpTestPeer;

namespace {

// Opens the stored URL, the network thread and the reply budget to the tests.
class TestRestApi : public ProviderRestApi
{
public:
	using ProviderRestApi::ProviderRestApi;
	using ProviderRestApi::storedUrl;
	QThread* networkThread() const { return _networkThread.get(); }
	void setReplyBudget(int ms) { _replyTimeoutMs = ms; }
};

} // namespace

struct ReplyCase
{
	const char* name;
	HttpTestPeer::Reply reply;
	bool error;
	int code;
	QString reason;
	QByteArray body; // compact JSON of the expected body, empty for none
};

class RestReplies : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(RestReplies, BecomeResponses)
{
	const ReplyCase& c = GetParam();
	HttpTestPeer peer;
	ASSERT_TRUE(peer.isListening());
	peer.on("GET", "/json/state", c.reply);

	ProviderRestApi api("127.0.0.1", peer.port(), "/json");
	api.setPath("state");
	const httpResponse response = api.get();

	EXPECT_EQ(response.error(), c.error) << response.getErrorReason().toStdString();
	EXPECT_EQ(response.getHttpStatusCode(), c.code);
	EXPECT_EQ(response.getErrorReason(), c.reason);
	EXPECT_EQ(response.getBody().toJson(QJsonDocument::Compact), c.body);
	EXPECT_EQ(response.getNetworkReplyError() != 0, c.error && c.code != 200);
	ASSERT_EQ(peer.requestCount(), 1u);
	EXPECT_EQ(peer.requests()[0].method, "GET");
	EXPECT_EQ(peer.requests()[0].target, "/json/state");
}

INSTANTIATE_TEST_SUITE_P(Statuses, RestReplies,
	::testing::Values(ReplyCase{ "json", HttpTestPeer::json(R"({"on":true,"bri":80})"), false, 200, "",
						  R"({"bri":80,"on":true})" },
		ReplyCase{ "no content", HttpTestPeer::status(204), false, 204, "", "" },
		ReplyCase{ "empty 200", HttpTestPeer::status(200), false, 200, "", "" },
		ReplyCase{ "plain text", HttpTestPeer::text("hello"), true, 200, "illegal value", "" },
		ReplyCase{ "unauthorized", HttpTestPeer::json(R"({"error":"x"})", 401), true, 401,
			"[401 Unauthorized] - Check Authentication Token (API Key)", "" },
		ReplyCase{ "bad request", HttpTestPeer::status(400), true, 400, "[400 Bad Request] - Check Request Body", "" },
		ReplyCase{ "not found", HttpTestPeer::status(404), true, 404, "[404 Not Found] - Check Resource given", "" },
		ReplyCase{ "server error", HttpTestPeer::status(500), true, 500, "[500 Internal Server Error] - ", "" }),
	[](const ::testing::TestParamInfo<ReplyCase>& info) {
		std::string name = info.param.name;
		std::replace(name.begin(), name.end(), ' ', '_');
		return name;
	});

TEST(RestApi, PeerThatNeverAnswersIsAbortedAsTimeout)
{
	HttpTestPeer peer;
	peer.on("GET", "/json", HttpTestPeer::silence());
	TestRestApi api("127.0.0.1", peer.port(), "/json");
	api.setReplyBudget(ProviderRestApi::REPLY_TIMEOUT_MS);

	const httpResponse response = api.get();
	EXPECT_TRUE(response.error());
	EXPECT_EQ(response.getHttpStatusCode(), 408);
	EXPECT_EQ(response.getNetworkReplyError(), int(QNetworkReply::TimeoutError));
	EXPECT_EQ(response.getErrorReason(),
		"[408 Timeout] - Check the status of your network and whether the destination IP address is correct");
	// Nothing is left running: the aborted request's connection goes.
	EXPECT_TRUE(testsupport::waitFor([&]() { return peer.openConnections() == 0; }));

	// The same client goes on working after an aborted call.
	peer.on("GET", "/json", HttpTestPeer::json("{}"));
	EXPECT_FALSE(api.get().error());
}

TEST(RestApi, ConnectionRefusedGivesTheNetworkError)
{
	quint16 closedPort = 0;
	{
		HttpTestPeer gone;
		closedPort = gone.port();
	}
	ProviderRestApi api("127.0.0.1", closedPort);
	const httpResponse response = api.get();
	EXPECT_TRUE(response.error());
	EXPECT_EQ(response.getHttpStatusCode(), 0);
	EXPECT_EQ(response.getNetworkReplyError(), int(QNetworkReply::ConnectionRefusedError));
	EXPECT_EQ(response.getErrorReason(), "Connection refused");
}

TEST(RestApi, SchemeFollowsThePort)
{
	TestRestApi secure("192.0.2.1", 443, "/clip/v2");
	EXPECT_EQ(secure.storedUrl().toString(), "https://192.0.2.1:443/clip/v2");

	TestRestApi plain("192.0.2.1", 8080);
	EXPECT_EQ(plain.storedUrl().toString(), "http://192.0.2.1:8080");

	// setHost points the URL anew, scheme included.
	plain.setHost("192.0.2.2", 443);
	EXPECT_EQ(plain.storedUrl().scheme(), "https");
	secure.setHost("192.0.2.3", 80);
	EXPECT_EQ(secure.storedUrl().toString(), "http://192.0.2.3:80/clip/v2");
}

TEST(RestApi, AppendPathJoinsNonEmptyParts)
{
	struct Case
	{
		QString path;
		QString suffix;
		QString expected;
	} cases[] = {
		{ "", "", "" },
		{ "/", "//", "" },
		{ "/json", "state", "/json/state" },
		{ "/api/", "lights//3", "/api/lights/3" },
		{ "", "/state", "/state" },
		{ "api", "", "/api" },
	};
	for (const Case& c : cases)
	{
		QString path = c.path;
		ProviderRestApi::appendPath(path, c.suffix);
		EXPECT_EQ(path, c.expected) << c.path.toStdString() << " + " << c.suffix.toStdString();
	}
}

TEST(RestApi, PutAndPostCarryBodyAndHeaders)
{
	HttpTestPeer peer;
	peer.on("PUT", "/json/state", HttpTestPeer::json(R"({"success":true})"));
	peer.on("POST", "/api/services", HttpTestPeer::status(201));

	ProviderRestApi api("127.0.0.1", peer.port(), "/json");
	api.addHeader("X-Key", "first");
	api.addHeader("x-key", "second");
	api.addHeader("Content-Type", "application/json");
	api.setPath("/state");
	const httpResponse put = api.put(R"({"on":false})");
	EXPECT_FALSE(put.error()) << put.getErrorReason().toStdString();
	EXPECT_EQ(put.getBody()["success"].toBool(), true);
	EXPECT_EQ(put.getHeaders().value("Content-Type"), "application/json");

	const httpResponse post = api.post(QUrl(peer.url("/api/services")), R"({"a":1})");
	EXPECT_FALSE(post.error());
	EXPECT_EQ(post.getHttpStatusCode(), 201);

	const auto requests = peer.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].method, "PUT");
	EXPECT_EQ(requests[0].body, R"({"on":false})");
	// A header set twice goes out once, with the last value.
	EXPECT_EQ(requests[0].headerCount("X-Key"), 1);
	EXPECT_EQ(requests[0].header("X-Key"), "second");
	EXPECT_EQ(requests[1].method, "POST");
	EXPECT_EQ(requests[1].body, R"({"a":1})");
	EXPECT_EQ(requests[1].header("x-key"), "second");
}

TEST(RestApi, SetHostSendsTheNextCallsToTheNewPeer)
{
	HttpTestPeer first;
	HttpTestPeer second;
	first.on("GET", "/json", HttpTestPeer::json(R"({"peer":1})"));
	second.on("GET", "/json", HttpTestPeer::json(R"({"peer":2})"));

	ProviderRestApi api("127.0.0.1", first.port(), "/json");
	EXPECT_EQ(api.get().getBody()["peer"].toInt(), 1);

	api.setHost("127.0.0.1", second.port());
	EXPECT_EQ(api.get().getBody()["peer"].toInt(), 2);
	EXPECT_EQ(api.get().getBody()["peer"].toInt(), 2);
	EXPECT_EQ(first.requestCount(), 1u);
	EXPECT_EQ(second.requestCount(), 2u);
}

// A host name is looked up before the call, which goes to its address and
// still names the host.
TEST(RestApi, AHostNameIsCalledAtItsAddressAndNamedInTheRequest)
{
	HttpTestPeer peer;
	peer.on("GET", "/json/info", HttpTestPeer::json(R"({"name":"strip"})"));

	ProviderRestApi api("localhost", peer.port(), "/json");
	api.setPath("/info");
	const httpResponse named = api.get();
	EXPECT_FALSE(named.error()) << named.getErrorReason().toStdString();
	EXPECT_EQ(named.getBody()["name"].toString(), "strip");
	ASSERT_EQ(peer.requestCount(), 1u);
	EXPECT_EQ(peer.requests()[0].header("Host"), QStringLiteral("localhost:%1").arg(peer.port()).toUtf8());
}

TEST(RestApi, HttpsWithASelfSignedCertificate)
{
	HttpTestPeer peer(HttpTestPeer::Tls::On);
	ASSERT_TRUE(peer.isListening()) << "no certificate from openssl";
	peer.on("GET", "/clip/v2/resource", HttpTestPeer::json(R"({"data":[]})"));

	ProviderRestApi api;
	const httpResponse response = api.get(QUrl(peer.url("/clip/v2/resource")));
	EXPECT_FALSE(response.error()) << response.getErrorReason().toStdString();
	EXPECT_TRUE(response.getBody()["data"].isArray());
	EXPECT_EQ(peer.requestCount(), 1u);
}

TEST(RestApi, RepliesAboveTheBoundFail)
{
	HttpTestPeer peer;
	// 20 MiB announced with its length, the same in chunks, and a body without length or end.
	HttpTestPeer::Reply announced = HttpTestPeer::json(QByteArray(20 * 1024 * 1024, ' '));
	HttpTestPeer::Reply chunked = announced;
	chunked.bodyMode = HttpTestPeer::Reply::Body::Chunked;
	HttpTestPeer::Reply endless = HttpTestPeer::json(QByteArray(256 * 1024, ' '));
	endless.bodyMode = HttpTestPeer::Reply::Body::Endless;
	peer.on("GET", "/announced", announced);
	peer.on("GET", "/chunked", chunked);
	peer.on("GET", "/endless", endless);
	// Right at the bound, in chunks: read whole.
	HttpTestPeer::Reply largest = HttpTestPeer::json("[" + QByteArray(ProviderRestApi::MAX_REPLY_SIZE - 2, ' ') + "]");
	largest.bodyMode = HttpTestPeer::Reply::Body::Chunked;
	peer.on("GET", "/largest", largest);

	// Ten MiB and more take longer than the half second of a call on a busy
	// machine: the budget here is the tests' own, so the bound decides.
	TestRestApi api;
	api.setReplyBudget(testsupport::kWaitMs);
	for (const char* path : { "/announced", "/chunked", "/endless" })
	{
		SCOPED_TRACE(path);
		const httpResponse response = api.get(QUrl(peer.url(path)));
		EXPECT_TRUE(response.error());
		EXPECT_EQ(response.getErrorReason(), "Reply too large");
		EXPECT_TRUE(response.getBody().isEmpty());
	}
	EXPECT_TRUE(testsupport::waitFor([&]() { return peer.openConnections() == 0; }));

	const httpResponse response = api.get(QUrl(peer.url("/largest")));
	EXPECT_FALSE(response.error()) << response.getErrorReason().toStdString();
	EXPECT_TRUE(response.getBody().isArray());
}

TEST(RestApi, ProvidersShareOneNetworkThread)
{
	QPointer<QThread> firstThread;
	{
		TestRestApi one("127.0.0.1", 80);
		TestRestApi two("127.0.0.1", 81);
		ASSERT_NE(one.networkThread(), nullptr);
		EXPECT_EQ(one.networkThread(), two.networkThread());
		EXPECT_TRUE(one.networkThread()->isRunning());
		firstThread = one.networkThread();
	}
	// The last provider gone: the thread has ended and is deleted.
	EXPECT_TRUE(firstThread.isNull());

	TestRestApi three("127.0.0.1", 82);
	ASSERT_NE(three.networkThread(), nullptr);
	EXPECT_TRUE(three.networkThread()->isRunning());
}

TEST(RestApi, CallFromTheNetworkThreadFailsAtOnce)
{
	HttpTestPeer peer;
	peer.on("GET", "/json", HttpTestPeer::json("{}"));
	TestRestApi api("127.0.0.1", peer.port(), "/json");

	QThread* testThread = QThread::currentThread();
	QObject inNetworkThread;
	inNetworkThread.moveToThread(api.networkThread());
	httpResponse response;
	QMetaObject::invokeMethod(
		&inNetworkThread,
		[&]() {
			response = api.get();
			inNetworkThread.moveToThread(testThread);
		},
		Qt::BlockingQueuedConnection);

	EXPECT_TRUE(response.error());
	EXPECT_FALSE(response.getErrorReason().isEmpty());
	EXPECT_EQ(peer.requestCount(), 0u);
	// The thread is not stuck: the next call from outside works.
	EXPECT_FALSE(api.get().error());
}

TEST(RestApi, SecretsNeverReachTheLogOrTheReason)
{
	const QString user = "s3cr3tUser";
	const QString token = "tok3n-value";
	const QString key = "hue-key-value";

	HttpTestPeer peer;
	HttpTestPeer::Reply refused = HttpTestPeer::status(403);
	refused.reason = "Unknown user " + user.toUtf8();
	peer.on("PUT", "/api/" + user.toUtf8() + "/lights/1/state", refused);

	LogRecorder log("LEDDEVICE");
	ProviderRestApi api("127.0.0.1", peer.port(), "/api");
	api.addSecret(user);
	api.addHeader("Authorization", "Bearer " + token);
	api.addHeader("hue-application-key", key);
	api.setPath(user + "/lights/1/state");
	const httpResponse response = api.put(R"({"on":true,"password":"pw-value"})");
	// A password inside a full URL is not logged either.
	api.get(QUrl(QString("http://admin:url-password@127.0.0.1:%1/json").arg(peer.port())));

	// The peer got everything in clear.
	ASSERT_EQ(peer.requestCount(), 2u);
	EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer " + token.toUtf8());
	EXPECT_EQ(peer.requests()[0].header("hue-application-key"), key.toUtf8());

	EXPECT_TRUE(response.error());
	EXPECT_EQ(response.getErrorReason(), "[403 Unknown user ***] - ");

	const QStringList lines = log.lines();
	ASSERT_FALSE(lines.isEmpty());
	int masked = 0;
	for (const QString& line : lines)
	{
		for (const QString& secret : { user, token, key, QString("pw-value"), QString("url-password") })
			EXPECT_FALSE(line.contains(secret)) << line.toStdString();
		masked += line.contains("***") ? 1 : 0;
	}
	EXPECT_TRUE(log.contains("PUT begin: [http://127.0.0.1:" + QString::number(peer.port()) + "/api/***/lights/1/state]"))
		<< lines.join("\n").toStdString();
	EXPECT_TRUE(log.contains("Reply error. Reason: [403 Unknown user ***] - "));
	// begin, end and the error line
	EXPECT_GE(masked, 3);
}
