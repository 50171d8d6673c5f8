// The request pipeline of the JSON API: parsing, the tan, both schema checks,
// the gates, the command table and the commands the pipeline answers itself.

#include "ApiTestSupport.h"

#include <api/RequestErrorLog.h>

#include <common/LogLines.h>
#include <common/TestClock.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>

using namespace apitest;

namespace {

[[maybe_unused]] const Daemon* s_daemon = &Daemon::get();

struct PipelineCase
{
	const char* request;
	QJsonObject reply;
};

TEST(RequestPipeline, RepliesOfTheGatesAndTheCommandTable)
{
	const QString parsing = "Errors during message parsing, please consult the Orvexium Log.";
	const QString validation = "Errors during message validation, please consult the Orvexium Log.";
	const QString specific = "Errors during specific message validation, please consult the Orvexium Log";

	const PipelineCase cases[] = {
		// not JSON: tan 0 even when one can be seen
		{ R"({"command":"help","tan":5)", errorReply(parsing, "", 0) },
		{ "", errorReply(parsing, "", 0) },
		// top level not an object: the general schema fails on the empty object
		{ R"([{"command":"help","tan":5}])", errorReply(validation, "", 0) },
		{ R"({"command":"nonsense","tan":6})", errorReply(validation, "", 6) },
		{ R"({"tan":6})", errorReply(validation, "", 6) },
		// a member the command's schema does not list
		{ R"({"command":"help","tan":7,"extra":1})", errorReply(specific, "help", 7) },
		// a tan that is no 32-bit whole number reads as 0 and fails the command's schema
		{ R"({"command":"help","tan":1.5})", errorReply(specific, "help", 0) },
		{ R"({"command":"help","tan":"7"})", errorReply(specific, "help", 0) },
		{ R"({"command":"help","tan":null})", errorReply(specific, "help", 0) },
		// "componentstate" wants a JSON boolean state
		{ R"({"command":"componentstate","tan":8,"componentstate":{"component":"SMOOTHING","state":1}})",
			errorReply(specific, "componentstate", 8) },
		// known commands without a handler
		{ R"({"command":"videomode","videoMode":"2D","tan":9})", errorReply("Command not implemented", "videomode", 9) },
		{ R"({"command":"transform","anything":[1,2],"tan":10})", errorReply("Command not implemented", "transform", 10) },
		{ R"({"command":"correction"})", errorReply("Command not implemented", "correction", 0) },
		{ R"({"command":"temperature","tan":11})", errorReply("Command not implemented", "temperature", 11) },
		// the pipeline's own commands
		{ R"({"command":"clear","priority":0,"tan":12})",
			errorReply("Priority 0 is not allowed to be cleared", "clear", 12) },
		{ R"({"command":"clear","priority":-1,"tan":13})", successReply("clear", 13) },
		{ R"({"command":"clear","priority":50,"tan":14})", successReply("clear", 14) },
		{ R"({"command":"clearall","tan":15})", successReply("clearall", 15) },
		{ R"({"command":"sourceselect","tan":16})", errorReply("Priority request is invalid", "sourceselect", 16) },
		{ R"({"command":"sourceselect","auto":true,"priority":300,"tan":17})", errorReply(specific, "sourceselect", 17) },
		{ R"({"command":"sourceselect","auto":true,"tan":18})", successReply("sourceselect", 18) },
		{ R"({"command":"processing","tan":19})", successReply("processing", 19) },
		{ R"({"command":"adjustment","adjustment":{"brightness":80},"tan":20})", successReply("adjustment", 20) },
		{ R"({"command":"save-db","tan":21})", errorReply("No Authorization", "save-db", 21) },
		{ R"({"command":"videomodehdr","HDR":0,"tan":22})", successReply("videomodehdr", 22) },
	};

	Client client;
	for (const PipelineCase& c : cases)
		EXPECT_EQ(client.request(QString::fromUtf8(c.request)), c.reply) << c.request;
}

// A client that sends bad requests without end, over several connections,
// gets every error reply but only the first few log lines a minute; another
// address has its own share, and the held-back lines are summed up later.
TEST(RequestPipeline, LogLinesOfBadRequestsAreLimitedPerAddress)
{
	RequestErrorLog::reset();
	testsupport::TestClock clock;
	LogLines log("APITEST");
	const QString parsing = "Errors during message parsing, please consult the Orvexium Log.";
	const QString validation = "Errors during message validation, please consult the Orvexium Log.";

	Client first(false, false, "10.0.0.1");
	Client second(false, false, "10.0.0.1");
	for (int i = 0; i < 20; ++i)
	{
		EXPECT_EQ(first.request("{\"command\":\nINJECTED"), errorReply(parsing, "", 0));
		EXPECT_EQ(second.request(R"({"command":"nonsense","tan":4})"), errorReply(validation, "", 4));
	}
	Client other(false, false, "10.0.0.2");
	EXPECT_EQ(other.request("not json"), errorReply(parsing, "", 0));

	// the lines are written in the call that caused them
	EXPECT_EQ(log.count("JsonRpc@10.0.0.1"), 5) << log.lines().join('\n').toStdString();
	EXPECT_EQ(log.count("JsonRpc@10.0.0.2"), 1);
	for (const QString& line : log.lines())
		EXPECT_FALSE(line.contains('\n')) << "a request's line break reached the log: " << line.toStdString();

	// once the minute is over the next bad request brings the summary first
	clock.advance(61'000);
	other.request("not json");
	EXPECT_TRUE(log.contains("WARNING Malformed or invalid requests from 10.0.0.1: 35 more in the last minute"))
		<< log.lines().join('\n').toStdString();
	EXPECT_EQ(log.count("JsonRpc@10.0.0.2"), 2);
	RequestErrorLog::reset();
}

// Bad requests from a crowd of 1,000 addresses, each within its share: the
// lines of all of them together are bounded, and once the minute is over one
// summary names the count and the number of addresses.
TEST(RequestPipeline, LogLinesOfBadRequestsAreLimitedForAllAddressesTogether)
{
	RequestErrorLog::reset();
	testsupport::TestClock clock;
	LogLines log("APITEST");
	const QString parsing = "Errors during message parsing, please consult the Orvexium Log.";

	for (int peer = 0; peer < 1000; ++peer)
	{
		Client client(false, false, QStringLiteral("127.0.%1.%2").arg(peer / 250).arg(peer % 250 + 1));
		for (int i = 0; i < 5; ++i)
			EXPECT_EQ(client.request("{\"command\":\nINJECTED"), errorReply(parsing, "", 0));
	}
	const int written = static_cast<int>(log.lines().filter("JsonRpc@127.0.").size());
	EXPECT_GT(written, 0);
	EXPECT_LT(written, 200);

	clock.advance(61'000);
	Client late(false, false, "10.0.0.9");
	late.request("not json");
	const QStringList summaries = log.lines().filter(QRegularExpression(
		QStringLiteral("^WARNING Malformed or invalid requests from (\\d+) peers: (\\d+) more in the last minute$")));
	ASSERT_EQ(summaries.size(), 1) << log.lines().join('\n').toStdString();
	const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("from (\\d+) peers: (\\d+) more"))
											  .match(summaries.first());
	EXPECT_EQ(match.captured(2).toInt() + written, 5000);
	EXPECT_GT(match.captured(1).toInt(), 900);
	EXPECT_EQ(log.count("JsonRpc@10.0.0.9"), 1) << "the next minute writes again";
	RequestErrorLog::reset();
}

TEST(RequestPipeline, HelpAnswersTheFixedCommandList)
{
	Client client;
	const QJsonObject reply = client.request(R"({"command":"help","tan":3,"subscribe":["x"]})");
	const QJsonObject expected{ { "success", true }, { "command", "help" }, { "tan", 3 },
		{ "info",
			QJsonObject{ { "available_commands",
				"color, image, effect, serverinfo, clear, clearall, adjustment, sourceselect, config, componentstate, "
				"ledcolors, logging, processing, sysinfo, videomodehdr, videomode, video-crop, authorize, instance, "
				"leddevice, transform, correction, temperature, help" } } } };
	EXPECT_EQ(reply, expected);
	// answered again the same way: the cached schemas change nothing
	EXPECT_EQ(client.request(R"({"command":"help","tan":3})"), expected);
}

TEST(RequestPipeline, ClearIsForwardedBeforeItIsRefused)
{
	Client client;
	QSignalSpy forwarded(&client.api, &OrvexAPI::SignalForwardJsonMessage);
	const QJsonObject request{ { "command", "clear" }, { "priority", 0 }, { "tan", 4 } };
	client.request(request);
	ASSERT_EQ(forwarded.count(), 1);
	EXPECT_EQ(forwarded.at(0).at(0).toJsonObject(), request);

	client.request(QJsonObject{ { "command", "clearall" } });
	EXPECT_EQ(forwarded.count(), 2);
}

TEST(RequestPipeline, RemoteClientIsUnauthorizedAndDroppedWhileDefaultPasswordIsSet)
{
	Client remote(false, false, "192.168.77.5");
	// the default password is still set: the transport is asked to close
	EXPECT_EQ(remote.disconnections, 1);
	EXPECT_EQ(remote.request(R"({"command":"help","tan":2})"), errorReply("No Authorization", "help", 2));
	// "authorize" passes before the gate
	const QJsonObject reply = remote.request(R"({"command":"authorize","subcommand":"tokenRequired","tan":3})");
	EXPECT_EQ(reply.value("command").toString(), "authorize-tokenRequired");
	EXPECT_EQ(reply.value("info").toObject().value("required"), QJsonValue(true));

	Client local;
	EXPECT_EQ(local.disconnections, 0);
	EXPECT_EQ(local.request(R"({"command":"help","tan":2})").value("success"), QJsonValue(true));
}

TEST(RequestPipeline, JsonRpcObjectTakesTokenFromHeaderAndHasNoAuthorizeCommand)
{
	auto access = Daemon::get().accessManager();
	const AccessManager::AuthDefinition token = access->createToken("rpc client");

	Client rpc(false, true, "192.168.77.6");
	EXPECT_EQ(rpc.request(R"({"command":"authorize","subcommand":"tokenRequired","tan":1})"),
		errorReply("No Authorization", "authorize", 1));
	// no header: tested as an empty token and refused
	EXPECT_EQ(rpc.request(R"({"command":"help","tan":2})"), errorReply("No Authorization", "help", 2));
	// the built-in user's token sits hashed beside the API tokens, yet it is none
	const QString userToken = access->getUserToken(QStringLiteral("Orvexium"));
	ASSERT_EQ(userToken.size(), 128);
	for (const QString& scheme : { QStringLiteral("token "), QStringLiteral("Bearer ") })
		EXPECT_EQ(rpc.request(R"({"command":"help","tan":2})", scheme + userToken), errorReply("No Authorization", "help", 2));
	EXPECT_EQ(rpc.request(R"({"command":"help","tan":3})", "token " + token.token).value("success"), QJsonValue(true));
	// the object stays authorized for later requests without the header
	EXPECT_EQ(rpc.request(R"({"command":"help","tan":4})").value("success"), QJsonValue(true));
	EXPECT_EQ(rpc.request(R"({"command":"authorize","subcommand":"tokenRequired","tan":5})"),
		errorReply("Command not implemented", "authorize", 5));
	// a token does not give the admin right
	EXPECT_EQ(rpc.request(R"({"command":"save-db","tan":6})"), errorReply("No Authorization", "save-db", 6));
}

TEST(RequestPipeline, SaveDbGivesTheBackupToAnAdministrator)
{
	Client client;
	client.request(QJsonObject{ { "command", "authorize" }, { "subcommand", "login" }, { "password", kInitialPassword } });
	const QJsonObject reply = client.request(R"({"command":"save-db","tan":9})");
	EXPECT_EQ(reply.value("success"), QJsonValue(true));
	EXPECT_EQ(reply.value("tan"), QJsonValue(9));
	EXPECT_FALSE(reply.value("info").toObject().isEmpty());
}

TEST(RequestPipeline, StoppedCurrentInstanceMovesTheClientToInstanceZero)
{
	auto manager = Daemon::get().manager();
	ASSERT_TRUE(manager->createInstance("second"));
	quint8 index = 0;
	for (const QVariantMap& row : manager->getInstanceData())
	{
		if (row["friendly_name"].toString() == "second")
			index = static_cast<quint8>(row["instance"].toInt());
	}
	ASSERT_NE(index, 0);
	ASSERT_TRUE(manager->startInstance(index));
	ASSERT_TRUE(waitFor([&]() { return manager->IsInstanceRunning(index); }));

	Client client;
	ASSERT_TRUE(client.api.handleInstanceSwitch(index));
	EXPECT_EQ(client.api.getCurrentInstanceIndex(), index);

	ASSERT_TRUE(manager->stopInstance(index));
	ASSERT_TRUE(waitFor([&]() { return client.api.getCurrentInstanceIndex() == 0; }));
	EXPECT_EQ(client.request(R"({"command":"clear","priority":5,"tan":1})"), successReply("clear", 1));
}

} // namespace

namespace {

TEST(RequestPipeline, HostileTextGetsTheParsingError)
{
	const QString parsing = "Errors during message parsing, please consult the Orvexium Log.";
	const QString texts[] = {
		QString(200000, '[') + QString(200000, ']'),
		R"({"command":"help","tan":23,"x":)" + QString(5000, '[') + QString(5000, ']') + "}",
		QString::fromUtf8(QByteArray("{\"command\":\"help\",\0\"tan\":24}\n", 28)),
		QString::fromUtf8("{\"command\":\"help\",\xc3\"tan\":22}\n"),
	};
	Client client;
	for (const QString& text : texts)
		EXPECT_EQ(client.request(text), errorReply(parsing, "", 0)) << text.left(40).toStdString();
	EXPECT_EQ(client.request(R"({"command":"help","tan":25})").value("success"), QJsonValue(true));
}

} // namespace
