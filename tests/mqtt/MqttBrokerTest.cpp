// The MQTT client against a real mosquitto broker on loopback: the JSON API
// round trip, reconnection, credentials, TLS and secrets kept out of the log.

#include <mqtt/MosquittoClient.h>
#include <mqtt/mqtt.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/HeapPeak.h>
#include <common/MqttBroker.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>
#include <leddevice/LedTestSupport.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <functional>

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

// A publisher of its own (mosquitto_pub), so that what it holds is not part
// of this program's memory; it runs while the test's event loop serves the
// MQTT client.
bool publishWithClient(quint16 port, const QStringList& arguments, const QString& input = QString())
{
	QProcess publisher;
	if (!input.isEmpty())
		publisher.setStandardInputFile(input);
	publisher.start(QStringLiteral("mosquitto_pub"),
		QStringList{ "-h", "127.0.0.1", "-p", QString::number(port), "-t", "Orvexium/JsonAPI" } + arguments);
	if (!publisher.waitForStarted())
		return false;
	return waitFor([&]() { return publisher.state() == QProcess::NotRunning; }, 120000)
		&& publisher.exitStatus() == QProcess::NormalExit && publisher.exitCode() == 0;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
	QFile file(dir.filePath(name));
	EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
	return file.fileName();
}

// Counts the replies on the response topic by their tan, on the library's
// thread, without keeping them.
class ReplyCounter
{
public:
	explicit ReplyCounter(quint16 port)
	{
		mosquitto_lib_init();
		_mosq = mosquitto_new("reply-counter", true, this);
		mosquitto_message_callback_set(_mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* m) {
			const QJsonArray replies =
				QJsonDocument::fromJson(QByteArray(static_cast<const char*>(m->payload), m->payloadlen)).array();
			auto* counter = static_cast<ReplyCounter*>(self);
			for (const QJsonValue& reply : replies)
			{
				const int tan = reply.toObject().value("tan").toInt();
				++(tan < kFirstWarmUpTan ? counter->_answered : tan < kFirstMarkerTan ? counter->_warmUps : counter->_markers);
			}
		});
		EXPECT_EQ(mosquitto_connect(_mosq, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
		mosquitto_subscribe(_mosq, nullptr, "Orvexium/JsonAPI/response", 0);
		mosquitto_loop_start(_mosq);
	}
	~ReplyCounter()
	{
		mosquitto_disconnect(_mosq);
		mosquitto_loop_stop(_mosq, false);
		mosquitto_destroy(_mosq);
	}

	// Replies by the tan of their request: below kFirstWarmUpTan, from there
	// below kFirstMarkerTan, and from kFirstMarkerTan on.
	int answered() const { return _answered.load(); }
	int warmUps() const { return _warmUps.load(); }
	int markers() const { return _markers.load(); }

	static constexpr int kFirstWarmUpTan = 800000;
	static constexpr int kFirstMarkerTan = 900000;

private:
	struct mosquitto* _mosq = nullptr;
	std::atomic<int> _answered{ 0 };
	std::atomic<int> _warmUps{ 0 };
	std::atomic<int> _markers{ 0 };
};

// The number of messages the warnings say were dropped.
qint64 droppedInLog(const QStringList& lines)
{
	static const QRegularExpression dropped(QStringLiteral("^(\\d+) JSON API messages were dropped unanswered"));
	qint64 total = 0;
	for (const QString& line : lines)
	{
		const QRegularExpressionMatch match = dropped.match(line);
		if (match.hasMatch())
			total += match.captured(1).toLongLong();
	}
	return total;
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

	// requests that other threads answer (the instance's LED device, a
	// driver) are waited for: their replies come in the message, in order
	MqttWatcher::Message deviceReplies;
	ASSERT_TRUE(askApi(watcher,
		R"([{"command":"leddevice","subcommand":"hasLedClock","ledDeviceType":"file","tan":2},)"
		R"({"command":"leddevice","subcommand":"discover","ledDeviceType":"file","tan":3}])",
		deviceReplies));
	const QJsonArray answered = QJsonDocument::fromJson(deviceReplies.payload).array();
	ASSERT_EQ(answered.size(), 2) << deviceReplies.payload.toStdString();
	EXPECT_EQ(answered[0].toObject().value("command").toString(), "hasLedClock-update");
	EXPECT_EQ(answered[1].toObject().value("command").toString(), "leddevice-discover");
	EXPECT_EQ(answered[1].toObject().value("info").toObject().value("ledDeviceType").toString(), "file");

	// the replies of messages sent one after another come in the order of
	// the messages, the device's answer before the replies behind it; in one
	// message, in the order of its requests
	const QString clock = R"({"command":"leddevice","subcommand":"hasLedClock","ledDeviceType":"file","tan":%1})";
	const QString pipelines[][3] = {
		{ clock, R"({"command":"sysinfo","tan":%1})", R"({"command":"serverinfo","tan":%1})" },
		{ R"({"command":"sysinfo","tan":%1})", clock, R"({"command":"help","tan":%1})" },
	};
	int tan = 10;
	for (const auto& pipeline : pipelines)
	{
		const size_t before = watcher.messages().size();
		QByteArray together("[");
		for (int i = 0; i < 3; ++i)
		{
			watcher.publish("Orvexium/JsonAPI", pipeline[i].arg(tan + i).toUtf8());
			together += (i > 0 ? "," : "") + pipeline[i].arg(tan + 3 + i).toUtf8();
		}
		watcher.publish("Orvexium/JsonAPI", together + "]");
		ASSERT_TRUE(waitFor([&]() { return watcher.messages().size() >= before + 4; })) << "not every message was answered";

		QList<int> tans;
		const std::vector<MqttWatcher::Message> answers = watcher.messages();
		for (size_t i = before; i < answers.size(); ++i)
		{
			for (const QJsonValue& answer : QJsonDocument::fromJson(answers[i].payload).array())
				tans.append(answer.toObject().value("tan").toInt());
		}
		EXPECT_EQ(tans, (QList<int>{ tan, tan + 1, tan + 2, tan + 3, tan + 4, tan + 5 }));
		tan += 10;
	}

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

// A broker named by a host name is connected at its address, and its
// certificate is still checked against the name: a trusted certificate for
// "localhost" lets the name in, while the address named directly is not what
// the certificate names.
TEST_F(MqttBrokerTest, TlsChecksTheNameOfTheBrokerWhileItConnectsToItsAddress)
{
	MqttBroker broker({ {}, {}, true });
	ASSERT_TRUE(broker.start());
	// the system's trusted certificates, as OpenSSL reads them, are the broker's own
	const QByteArray previous = qgetenv("SSL_CERT_FILE");
	qputenv("SSL_CERT_FILE", broker.certificate().toLocal8Bit());

	struct Case
	{
		const char* host;
		const char* outcome;
	};
	const Case cases[] = {
		{ "localhost", "Connected" },
		{ "127.0.0.1", "Error: SocketSslHandshakeFailedError" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.host);
		LogRecorder caseLog("MQTT", Logger::DEBUG);
		mqtt client(section(broker.port(), { { "is_ssl", true }, { "host", c.host } }));
		client.begin();
		ASSERT_TRUE(waitFor([&]() { return caseLog.contains("Connected") || caseLog.contains("Error:"); }))
			<< caseLog.lines().join('\n').toStdString();
		EXPECT_TRUE(caseLog.lines().contains(c.outcome)) << caseLog.lines().join('\n').toStdString();
	}

	if (previous.isNull())
		qunsetenv("SSL_CERT_FILE");
	else
		qputenv("SSL_CERT_FILE", previous);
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

// Arrays from a separate publisher: the limit's worth is answered; one more,
// or 100,000 requests (2.7 MB), get one error, also after a byte-order mark;
// the heap stays flat.
TEST_F(MqttBrokerTest, ArraysOfRequestsThroughTheBroker)
{
	MqttBroker broker;
	ASSERT_TRUE(broker.start());
	MqttWatcher watcher(broker.port(), "Orvexium/JsonAPI/response");
	mqtt client(section(broker.port()));
	client.begin();
	MqttWatcher::Message reply;
	ASSERT_TRUE(askApi(watcher, R"({"command":"help","tan":1})", reply));

	const auto requests = [](int count) {
		QByteArray text("[");
		for (int i = 1; i <= count; ++i)
			text += QByteArray(R"({"command":"help","tan":)") + QByteArray::number(i) + (i < count ? "}," : "}]");
		return text;
	};
	struct Case
	{
		int requests;
		bool answered;
		// a UTF-8 byte-order mark before the array
		bool bom = false;
	};
	const Case cases[] = { { 100, true }, { 101, false }, { 100000, false }, { 101, false, true },
		{ 200000, false, true } };
	QTemporaryDir dir;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.requests << (c.bom ? " after a byte-order mark" : ""));
		const QString file = writeFile(dir, QStringLiteral("%1-%2").arg(c.requests).arg(c.bom),
			(c.bom ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + requests(c.requests));
		const size_t before = watcher.messages().size();
		testsupport::HeapPeak heap;
		ASSERT_TRUE(publishWithClient(broker.port(), { "-q", "1", "-f", file }));
		ASSERT_TRUE(watcher.waitForMessage("Orvexium/JsonAPI/response", reply, before));
		EXPECT_LT(heap.growth(), 32 << 20);

		const QJsonArray replies = QJsonDocument::fromJson(reply.payload).array();
		if (c.answered)
		{
			ASSERT_EQ(replies.size(), c.requests);
			for (int i = 0; i < c.requests; ++i)
				EXPECT_EQ(replies[i].toObject().value("tan").toInt(), i + 1);
		}
		else
		{
			ASSERT_EQ(replies.size(), 1);
			EXPECT_EQ(replies[0].toObject().value("error").toString(),
				"A message may hold at most 100 requests: none of them was executed");
		}
	}
}

// 50,000 single requests at QoS 0 in one burst: the client answers at the
// pace its replies leave, the heap stays flat, and every request is either
// answered or counted in the log as dropped.
TEST_F(MqttBrokerTest, ABurstIsAnsweredOrCountedAsDropped)
{
	MqttBroker broker;
	ASSERT_TRUE(broker.start());
	ReplyCounter counter(broker.port());
	MqttWatcher publisher(broker.port(), QString(), QStringLiteral("marker-publisher"));
	mqtt client(section(broker.port()));
	client.begin();

	// Requests sent one a second until one is answered. Before the burst:
	// both ends are subscribed. After it: the queue has been worked through
	// up to the marker that came back.
	const auto sendUntilAnswered = [&](int& tan, const std::function<int()>& answers) {
		const int before = answers();
		return waitFor([&]() {
			publisher.publish("Orvexium/JsonAPI", QByteArray(R"({"command":"help","tan":)") + QByteArray::number(++tan) + "}");
			return waitFor([&]() { return answers() > before; }, 1000);
		}, 120000);
	};
	int warmUp = ReplyCounter::kFirstWarmUpTan;
	ASSERT_TRUE(sendUntilAnswered(warmUp, [&]() { return counter.warmUps(); }));

	constexpr int kBurst = 50000;
	QByteArray lines;
	for (int tan = 1; tan <= kBurst; ++tan)
		lines += QByteArray(R"({"command":"help","tan":)") + QByteArray::number(tan) + "}\n";
	QTemporaryDir dir;
	const QString input = writeFile(dir, QStringLiteral("burst"), lines);
	lines.clear();

	LogRecorder warnings("MQTT", Logger::WARNING);
	testsupport::HeapPeak heap;
	ASSERT_TRUE(publishWithClient(broker.port(), { "-q", "0", "-l" }, input));
	int marker = ReplyCounter::kFirstMarkerTan;
	ASSERT_TRUE(sendUntilAnswered(marker, [&]() { return counter.markers(); }));
	const int markersSent = marker - ReplyCounter::kFirstMarkerTan;

	// Every message is answered or dropped: the queue drops only the oldest,
	// so an earlier marker may be among the dropped, the burst never after
	// the marker that came back.
	const auto accounted = [&]() {
		return counter.answered() + counter.markers() + droppedInLog(warnings.lines());
	};
	EXPECT_TRUE(waitFor([&]() { return accounted() == kBurst + markersSent; }))
		<< counter.answered() << " answered, " << droppedInLog(warnings.lines()) << " dropped, " << markersSent
		<< " markers sent; " << broker.log().toStdString();
	EXPECT_GT(droppedInLog(warnings.lines()), 0) << warnings.lines().join('\n').toStdString();
	EXPECT_LT(heap.growth(), 32 << 20);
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
