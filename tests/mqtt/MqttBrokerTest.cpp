// The MQTT client against a real mosquitto broker on loopback: the JSON API
// round trip, reconnection, credentials, TLS and secrets kept out of the log.

#include <mqtt/MosquittoClient.h>
#include <mqtt/mqtt.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/MqttBroker.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>
#include <leddevice/LedTestSupport.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

[[maybe_unused]] const testsupport::TestDaemon* s_daemon = &testsupport::TestDaemon::get();

using testsupport::MqttBroker;
using testsupport::MqttWatcher;
using testsupport::waitFor;

QJsonDocument section(quint16 port, const QJsonObject& values = {})
{
	QJsonObject config{ { "enable", true }, { "host", "127.0.0.1" }, { "port", port }, { "username", "" },
		{ "password", "" }, { "is_ssl", false }, { "ignore_ssl_errors", false }, { "custom_topic", "" },
		{ "disableApiAccess", false }, { "maxRetry", 0 } };
	for (auto it = values.begin(); it != values.end(); ++it)
		config[it.key()] = it.value();
	return QJsonDocument(config);
}

// Publishes the request until its answer comes: a request sent before the
// client's subscription is in place at the broker is lost.
bool askApi(MqttWatcher& watcher, const QByteArray& request, MqttWatcher::Message& reply)
{
	const size_t before = watcher.messages().size();
	return waitFor([&]() {
		watcher.publish("Orvexium/JsonAPI", request);
		return watcher.waitForMessage("Orvexium/JsonAPI/response", reply, before, 500);
	});
}

class MqttBrokerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		Logger::setLogLevel(Logger::UNSET);
	}

	LogRecorder log{ "MQTT", Logger::DEBUG };
};

TEST_F(MqttBrokerTest, HelpIsAnsweredThroughTheBroker)
{
	MqttBroker broker;
	ASSERT_TRUE(broker.start());
	MqttWatcher watcher(broker.port(), "Orvexium/JsonAPI/response");

	mqtt client(section(broker.port()));
	client.begin();
	ASSERT_TRUE(waitFor([&]() { return log.contains("Connected"); })) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(log.contains(QString("Starting the MQTT connection. Address: 127.0.0.1:%1. Protocol: NO SSL. "
									 "Authentication: NO, Ignore errors: NO")
								 .arg(broker.port())));
	EXPECT_TRUE(log.contains("MQTT topic: Orvexium/JsonAPI, MQTT response: Orvexium/JsonAPI/response"));

	// the subscription is in place once the broker confirmed it; a request
	// sent before would be lost, so it is sent again until answered
	MqttWatcher::Message reply;
	ASSERT_TRUE(askApi(watcher, R"([{"command":"help","tan":1}])", reply));
	const QJsonArray replies = QJsonDocument::fromJson(reply.payload).array();
	ASSERT_EQ(replies.size(), 1) << reply.payload.toStdString();
	EXPECT_EQ(replies[0].toObject().value("command").toString(), "help");
	EXPECT_EQ(replies[0].toObject().value("success"), QJsonValue(true));

	// a driver's publication reaches the broker, a driver's subscription brings messages
	MqttWatcher lamps(broker.port(), "zigbee2mqtt/#", "lamps");
	QList<QPair<QString, QString>> relayed;
	QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalMqttReceived, &client,
		[&](const QString& topic, const QString& payload) { relayed.append({ topic, payload }); });
	emit GlobalSignals::getInstance()->SignalMqttSubscribe(true, "zigbee2mqtt/bridge/#");
	emit GlobalSignals::getInstance()->SignalMqttPublish("zigbee2mqtt/bridge/devices", "[1]");
	ASSERT_TRUE(waitFor([&]() { return !relayed.isEmpty(); }));
	EXPECT_EQ(relayed.first(), qMakePair(QString("zigbee2mqtt/bridge/devices"), QString("[1]")));
	MqttWatcher::Message published;
	ASSERT_TRUE(lamps.waitForMessage("zigbee2mqtt/bridge/devices", published));
	EXPECT_EQ(published.payload, QByteArray("[1]"));

	// a topic MQTT forbids is refused here and the connection stays
	emit GlobalSignals::getInstance()->SignalMqttPublish("zigbee2mqtt/a+b/set", "{}");
	EXPECT_TRUE(log.contains("Refusing to publish to an invalid topic: 'zigbee2mqtt/a+b/set'"));
	emit GlobalSignals::getInstance()->SignalMqttPublish("zigbee2mqtt/after/set", "{}");
	MqttWatcher::Message after;
	EXPECT_TRUE(lamps.waitForMessage("zigbee2mqtt/after/set", after));
	EXPECT_FALSE(log.contains("Disconnected"));
}

TEST_F(MqttBrokerTest, NoRetryWithoutLimitAndReconnectionWithOne)
{
	MqttBroker broker;

	// the broker is not there and no retry is allowed
	{
		LogRecorder attempt("MQTT", Logger::DEBUG);
		mqtt client(section(broker.port(), { { "maxRetry", 0 } }));
		client.setRetryInterval(100);
		client.begin();
		ASSERT_TRUE(waitFor([&]() { return attempt.contains("Error: SocketConnectionRefusedError"); }));
		// the error's handling is one slot: nothing of a retry was set up in it
		EXPECT_FALSE(attempt.contains("Prepare to retry")) << attempt.lines().join('\n').toStdString();
	}

	// three attempts, each refused, then the timer goes
	{
		LogRecorder attempts("MQTT", Logger::DEBUG);
		mqtt client(section(broker.port(), { { "maxRetry", 3 } }));
		client.setRetryInterval(100);
		client.begin();
		ASSERT_TRUE(waitFor([&]() { return attempts.contains("Removing retry timer"); }));
		const QStringList lines = attempts.lines();
		EXPECT_TRUE(lines.contains("Prepare to retry in 0 seconds (limit: 3)"));
		for (const char* retry : { "Retrying 1/3", "Retrying 2/3", "Retrying 3/3" })
			EXPECT_EQ(lines.count(retry), 1) << retry;
		EXPECT_EQ(lines.count("Error: SocketConnectionRefusedError"), 4);
	}

	// connected; the broker goes and comes back while the client retries
	LogRecorder lines("MQTT", Logger::DEBUG);
	ASSERT_TRUE(broker.start());
	mqtt client(section(broker.port(), { { "maxRetry", 3 } }));
	client.setRetryInterval(1000);
	client.begin();
	ASSERT_TRUE(waitFor([&]() { return lines.contains("Connected"); }));
	broker.stop();
	ASSERT_TRUE(waitFor([&]() { return lines.contains("Error: SocketRemoteHostClosedError"); }))
		<< lines.lines().join('\n').toStdString();
	EXPECT_TRUE(lines.contains("Disconnected"));
	ASSERT_TRUE(waitFor([&]() { return lines.contains("Retrying 1/3"); }));
	ASSERT_TRUE(broker.start());
	ASSERT_TRUE(waitFor([&]() { return lines.lines().count("Connected") == 2; }))
		<< lines.lines().join('\n').toStdString();
	EXPECT_TRUE(lines.contains("Removing retry timer"));

	// subscribed again: the API answers
	MqttWatcher watcher(broker.port(), "Orvexium/JsonAPI/response");
	MqttWatcher::Message reply;
	EXPECT_TRUE(askApi(watcher, R"({"command":"help","tan":2})", reply));
}

TEST_F(MqttBrokerTest, CredentialsAndTls)
{
	struct Case
	{
		const char* name;
		MqttBroker::Options broker;
		QJsonObject settings;
		const char* outcome;
	};
	const Case cases[] = {
		{ "right password", { "lamp-user", "lamp-secret-1", false }, { { "username", "lamp-user" }, { "password", "lamp-secret-1" } },
			"Connected" },
		{ "wrong password", { "lamp-user", "lamp-secret-1", false }, { { "username", "lamp-user" }, { "password", "lamp-wrong-2" } },
			"Error: MqttNotAuthorizedError" },
		{ "no password", { "lamp-user", "lamp-secret-1", false }, {}, "Error: MqttNotAuthorizedError" },
		{ "self-signed, errors ignored", { {}, {}, true },
			{ { "is_ssl", true }, { "ignore_ssl_errors", true }, { "host", "localhost" } }, "Connected" },
		{ "self-signed, checked", { {}, {}, true }, { { "is_ssl", true }, { "host", "localhost" } },
			"Error: SocketSslHandshakeFailedError" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		MqttBroker broker(c.broker);
		ASSERT_TRUE(broker.start());
		LogRecorder caseLog("MQTT", Logger::DEBUG);
		mqtt client(section(broker.port(), c.settings));
		client.begin();
		ASSERT_TRUE(waitFor([&]() {
			return caseLog.contains("Connected") || caseLog.contains("Error:");
		})) << caseLog.lines().join('\n').toStdString();
		EXPECT_TRUE(caseLog.lines().contains(c.outcome)) << caseLog.lines().join('\n').toStdString();
		const bool withPassword = c.settings.contains("password");
		EXPECT_TRUE(caseLog.contains(QString("Authentication: %1").arg(withPassword ? "YES" : "NO")));
		for (const QString& line : caseLog.lines())
		{
			EXPECT_FALSE(line.contains("lamp-secret-1")) << line.toStdString();
			EXPECT_FALSE(line.contains("lamp-wrong-2")) << line.toStdString();
		}
	}
}

TEST_F(MqttBrokerTest, LoginRepliesKeepPasswordAndTokenOutOfTheLog)
{
	MqttBroker broker;
	ASSERT_TRUE(broker.start());
	MqttWatcher watcher(broker.port(), "Orvexium/JsonAPI/response");
	mqtt client(section(broker.port()));
	client.begin();
	ASSERT_TRUE(waitFor([&]() { return log.contains("Connected"); }));

	const QByteArray login = QByteArray(R"([{"command":"authorize","subcommand":"login","password":")")
		+ testsupport::kInitialPassword + R"(","tan":5}])";
	MqttWatcher::Message reply;
	ASSERT_TRUE(askApi(watcher, login, reply));
	const QJsonObject answer = QJsonDocument::fromJson(reply.payload).array().at(0).toObject();
	ASSERT_EQ(answer.value("success"), QJsonValue(true)) << reply.payload.toStdString();
	const QString token = answer.value("info").toObject().value("token").toString();
	ASSERT_FALSE(token.isEmpty());

	ASSERT_TRUE(waitFor([&]() { return log.contains("JSON result: "); }));
	for (const QString& line : log.lines())
	{
		EXPECT_FALSE(line.contains(token)) << line.toStdString();
		EXPECT_FALSE(line.contains(testsupport::kInitialPassword)) << line.toStdString();
	}
}

TEST(MosquittoClientCodes, LibraryResultsMapToErrorCodes)
{
	struct Case
	{
		int result;
		int savedErrno;
		int code;
	};
	const Case cases[] = {
		{ 14, ECONNREFUSED, MqttClient::SocketConnectionRefusedError },
		{ 14, ECONNRESET, MqttClient::SocketRemoteHostClosedError },
		{ 14, ETIMEDOUT, MqttClient::UnknownError },
		{ 7, 0, MqttClient::SocketRemoteHostClosedError },
		{ 15, 0, MqttClient::SocketHostNotFoundError },
		{ 8, 0, MqttClient::SocketSslHandshakeFailedError },
		{ 19, 0, MqttClient::MqttNoPingResponse },
		{ 2, 0, MqttClient::UnknownError },
	};
	for (const Case& c : cases)
		EXPECT_EQ(MosquittoClient::errorCodeFor(c.result, c.savedErrno), c.code) << c.result << "/" << c.savedErrno;
}

} // namespace
