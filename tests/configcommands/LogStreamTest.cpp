// "logging": right after the reply to "start" comes the log relay's whole
// buffer (secrets already masked), without waiting for a new record; every
// later message holds a single record, each record once; the messages stay
// "logging-update" whatever the client asks later; "stop" ends the stream;
// a logout ends the client's own stream only.

#include <control/ControlTestSupport.h>

#include <utils/Logger.h>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

Logger* testLog()
{
	return Logger::getInstance(QStringLiteral("LOGSTREAM_TEST"));
}

QJsonObject logging(const char* subcommand)
{
	return QJsonObject{ { "command", "logging" }, { "subcommand", subcommand } };
}

// Stream messages (replies carry no "result").
bool isStreamMessage(const QJsonObject& message)
{
	return message.contains("result");
}

QList<QJsonObject> streamMessages(const QList<QJsonObject>& messages, qsizetype from = 0)
{
	QList<QJsonObject> found;
	for (qsizetype i = from; i < messages.size(); ++i)
	{
		if (isStreamMessage(messages.at(i)))
			found.append(messages.at(i));
	}
	return found;
}

QJsonArray records(const QJsonObject& message)
{
	return message.value("result").toObject().value("messages").toArray();
}

// How often a record with that text was streamed.
int timesStreamed(const QList<QJsonObject>& messages, const QString& text)
{
	int count = 0;
	for (const QJsonObject& message : streamMessages(messages))
	{
		for (const QJsonValue& record : records(message))
			count += (record.toObject().value("message").toString() == text) ? 1 : 0;
	}
	return count;
}

std::optional<QJsonObject> waitForRecord(Session& session, const QString& text, qsizetype from = 0)
{
	return session.waitMessage(
		[&text](const QJsonObject& m) {
			for (const QJsonValue& record : records(m))
			{
				if (record.toObject().value("message").toString() == text)
					return true;
			}
			return false;
		},
		from);
}

} // namespace

TEST(LogStream, TheBufferFirstThenEachRecordOnce)
{
	Session admin;
	ASSERT_TRUE(admin.login());

	// a request with a secret, logged by the client's connection at DEBUG
	Logger::setLogLevel(Logger::UNSET);
	Logger* connectionLog = Logger::getInstance(QStringLiteral("JSONCLIENTCONNECTION"));
	connectionLog->setMinLevel(Logger::DEBUG);
	admin.request(QJsonObject{ { "command", "leddevice" }, { "subcommand", "discover" }, { "ledDeviceType", "file" },
		{ "params", QJsonObject{ { "password", "hunter2-secret" } } } });
	connectionLog->setMinLevel(Logger::INFO);

	Info(testLog(), "before the start");

	const qsizetype beforeStart = admin.mark();
	const QJsonObject started = admin.request(logging("start"));
	const int tan = started.value("tan").toInt();
	EXPECT_EQ(started, successReply("logging-start", tan));

	// the history follows the reply at once, before anything new is logged
	const std::optional<QJsonObject> history = waitForRecord(admin, "before the start", beforeStart);
	ASSERT_TRUE(history.has_value());
	ASSERT_FALSE(streamMessages(admin.messages, beforeStart).isEmpty());
	EXPECT_EQ(streamMessages(admin.messages, beforeStart).first(), *history) << "the history is the first message";

	Info(testLog(), "first record");
	Info(testLog(), "second record");
	ASSERT_TRUE(waitForRecord(admin, "second record"));
	Info(testLog(), "third record");
	ASSERT_TRUE(waitForRecord(admin, "third record"));

	const QList<QJsonObject> stream = streamMessages(admin.messages);
	ASSERT_GE(stream.size(), 4);
	const QJsonArray buffer = records(stream.first());
	EXPECT_GE(buffer.size(), 2);
	EXPECT_LE(buffer.size(), 500);
	bool maskedRequest = false;
	for (const QJsonValue& value : buffer)
	{
		const QJsonObject record = value.toObject();
		EXPECT_EQ(record.keys(),
			(QStringList{ "fileName", "function", "levelString", "line", "loggerName", "message", "utime" }));
		maskedRequest |= record.value("message").toString().startsWith("message: [")
			&& record.value("message").toString().contains("***");
	}
	EXPECT_TRUE(maskedRequest);
	for (qsizetype i = 1; i < stream.size(); ++i)
		EXPECT_EQ(records(stream.at(i)).size(), 1) << jsonText(stream.at(i));
	for (const QJsonObject& message : stream)
	{
		EXPECT_EQ(message.value("command"), "logging-update");
		EXPECT_EQ(message.value("tan"), tan);
		EXPECT_TRUE(message.value("success").toBool());
		EXPECT_FALSE(QJsonDocument(message).toJson().contains("hunter2-secret"));
	}
	for (const char* text : { "before the start", "first record", "second record", "third record" })
		EXPECT_EQ(timesStreamed(admin.messages, text), 1) << text;

	// a second "start" and an "update" are answered; the stream stays "logging-update"
	EXPECT_TRUE(admin.request(logging("start")).value("success").toBool());
	const QJsonObject update = admin.request(logging("update"));
	EXPECT_EQ(update, successReply("logging-update", update.value("tan").toInt()));
	const qsizetype from = admin.mark();
	Info(testLog(), "fourth record");
	const std::optional<QJsonObject> later = waitForRecord(admin, "fourth record", from);
	ASSERT_TRUE(later.has_value());
	EXPECT_EQ(later->value("command"), "logging-update");
	EXPECT_EQ(records(*later).size(), 1);
}

// "start" then "stop" at once: nothing is streamed after the stop.
TEST(LogStream, StopEndsTheStream)
{
	Client client;
	ASSERT_TRUE(client.request(QJsonObject{ { "command", "authorize" }, { "subcommand", "login" },
								   { "password", kInitialPassword } })
					.value("success")
					.toBool());
	// made in this thread: a record reaches the client as it is logged here
	// the reply, then (in the same call) the history
	const qsizetype beforeStart = client.messages.size();
	client.api.handleMessage(QString::fromUtf8(QJsonDocument(logging("start")).toJson(QJsonDocument::Compact)));
	ASSERT_GT(client.messages.size(), beforeStart);
	EXPECT_EQ(client.messages.at(beforeStart), successReply("logging-start", 0));
	EXPECT_EQ(client.request(logging("stop")), successReply("logging-stop", 0));
	const qsizetype afterStop = client.messages.size();

	Info(testLog(), "after the stop");
	EXPECT_TRUE(testsupport::runQueuedCalls(&client.api));
	client.request(QJsonObject{ { "command", "help" } });
	EXPECT_TRUE(streamMessages(client.messages, afterStop).isEmpty()) << jsonText(client.messages.last());
}

TEST(LogStream, ALogoutEndsThatClientsStreamOnly)
{
	Session leaving;
	Session staying;
	ASSERT_TRUE(leaving.login());
	ASSERT_TRUE(staying.login());
	leaving.request(logging("start"));
	staying.request(logging("start"));

	Info(testLog(), "both stream");
	ASSERT_TRUE(waitForRecord(leaving, "both stream"));
	ASSERT_TRUE(waitForRecord(staying, "both stream"));

	leaving.request(QJsonObject{ { "command", "authorize" }, { "subcommand", "logout" } });
	const qsizetype leavingFrom = leaving.mark();
	Info(testLog(), "one streams");
	ASSERT_TRUE(waitForRecord(staying, "one streams"));
	// answered after the record was handed to every stream
	leaving.request(QJsonObject{ { "command", "help" } });
	EXPECT_TRUE(streamMessages(leaving.messages, leavingFrom).isEmpty());

	// and without the admin right no stream starts
	Session user;
	const QJsonObject refused = user.request(logging("start"));
	EXPECT_EQ(refused, errorReply("No Authorization", "logging-start", refused.value("tan").toInt()));
}
