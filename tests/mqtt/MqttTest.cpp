// The MQTT client's own rules against a fake connection object: topics, the
// JSON API over MQTT, the drivers' traffic, last wills and settings changes.

#include "FakeMqttClient.h"

#include <mqtt/mqtt.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/ComponentRequests.h>
#include <common/TestClock.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>
#include <leddevice/LedTestSupport.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

[[maybe_unused]] const testsupport::TestDaemon* s_daemon = &testsupport::TestDaemon::get();

QJsonDocument section(const QJsonObject& values)
{
	QJsonObject config{ { "enable", true }, { "host", "127.0.0.1" }, { "port", 1883 }, { "username", "" },
		{ "password", "" }, { "is_ssl", false }, { "ignore_ssl_errors", false }, { "custom_topic", "" },
		{ "disableApiAccess", false }, { "maxRetry", 0 } };
	for (auto it = values.begin(); it != values.end(); ++it)
		config[it.key()] = it.value();
	return QJsonDocument(config);
}

// A JSON array of `count` copies of `element`.
QByteArray arrayOf(int count, const QByteArray& element)
{
	QByteArray text("[");
	text.reserve(count * (element.size() + 1) + 2);
	for (int i = 0; i < count; ++i)
	{
		if (i > 0)
			text.append(',');
		text.append(element);
	}
	text.append(']');
	return text;
}

QList<FakeMqttClient::Sent> sentOf(const FakeMqttClient* client, const QString& kind)
{
	QList<FakeMqttClient::Sent> result;
	for (const FakeMqttClient::Sent& sent : client->sent)
	{
		if (sent.kind == kind)
			result.append(sent);
	}
	return result;
}

class MqttClientRules : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// the daemon's logger setting would hide the lines these tests read
		Logger::setLogLevel(Logger::UNSET);
	}

	// A client that is connected to the fake broker.
	std::unique_ptr<mqtt> connectedClient(const QJsonObject& values = {})
	{
		auto client = std::make_unique<mqtt>(section(values), fakes.factory());
		client->begin();
		EXPECT_NE(fakes.last(), nullptr);
		if (fakes.last() != nullptr)
			fakes.last()->acceptConnection();
		return client;
	}

	// The reply published for a request on the request topic.
	QByteArray answer(mqtt& client, const QByteArray& request)
	{
		FakeMqttClient* fake = fakes.last();
		const qsizetype before = sentOf(fake, "publish").size();
		fake->deliver(client.requestTopic(), request);
		// answered from the queue in a later turn of the event loop
		testsupport::waitFor([&]() { return sentOf(fake, "publish").size() > before; });
		const QList<FakeMqttClient::Sent> published = sentOf(fake, "publish");
		EXPECT_EQ(published.size(), before + 1) << request.toStdString();
		if (published.size() != before + 1)
			return QByteArray();
		EXPECT_EQ(published.last().topic, client.responseTopic());
		EXPECT_EQ(published.last().qos, 2);
		return published.last().payload;
	}

	FakeClients fakes;
};

TEST_F(MqttClientRules, TopicsFollowTheCustomTopic)
{
	struct Case
	{
		const char* customTopic;
		const char* request;
	};
	const Case cases[] = {
		{ "   ", "Orvexium/JsonAPI" },
		{ "", "Orvexium/JsonAPI" },
		{ " living room ", "living room/JsonAPI" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.customTopic);
		std::unique_ptr<mqtt> client = connectedClient({ { "custom_topic", c.customTopic } });
		EXPECT_EQ(client->requestTopic(), QString(c.request));
		EXPECT_EQ(client->responseTopic(), QString(c.request) + "/response");
		const QList<FakeMqttClient::Sent> subscribed = sentOf(fakes.last(), "subscribe");
		ASSERT_EQ(subscribed.size(), 1);
		EXPECT_EQ(subscribed[0].topic, QString(c.request));
		EXPECT_EQ(subscribed[0].qos, 2);
	}
}

TEST_F(MqttClientRules, ConstructionOnlyStoresAndBeginConnects)
{
	mqtt client(section({}), fakes.factory());
	EXPECT_TRUE(fakes.made.isEmpty());
	client.begin();
	ASSERT_EQ(fakes.made.size(), 1);
	EXPECT_EQ(fakes.last()->connectCalls, 1);
	EXPECT_EQ(fakes.last()->connection().host, "127.0.0.1");
	EXPECT_TRUE(fakes.last()->clientId().startsWith("Orvexium:"));

	// not enabled: begin does nothing
	FakeClients none;
	mqtt disabled(section({ { "enable", false } }), none.factory());
	disabled.begin();
	EXPECT_TRUE(none.made.isEmpty());
}

TEST_F(MqttClientRules, ASettingsChangeReconnectsWithTheNewValues)
{
	std::unique_ptr<mqtt> client = connectedClient();
	QPointer<FakeMqttClient> first = fakes.last();

	client->handleSettingsUpdate(settings::type::general, section({ { "host", "10.0.0.9" } }));
	EXPECT_EQ(fakes.made.size(), 1) << "another section changes nothing";

	client->handleSettingsUpdate(settings::type::mqtt, section({ { "host", "127.0.0.2" }, { "port", 1999 } }));
	ASSERT_EQ(fakes.made.size(), 2);
	EXPECT_EQ(first->disconnectCalls, 1);
	EXPECT_EQ(fakes.last()->connection().host, "127.0.0.2");
	EXPECT_EQ(fakes.last()->connection().port, 1999);
	EXPECT_EQ(fakes.last()->connectCalls, 1);
	ASSERT_TRUE(testsupport::waitFor([&]() { return first.isNull(); })) << "the old connection object is deleted";

	// switched off: stopped, nothing new
	client->handleSettingsUpdate(settings::type::mqtt, section({ { "enable", false } }));
	EXPECT_EQ(fakes.made.size(), 2);
	EXPECT_EQ(fakes.last()->disconnectCalls, 1);
}

TEST_F(MqttClientRules, RequestsAreAnsweredOnTheResponseTopic)
{
	std::unique_ptr<mqtt> client = connectedClient();

	// two commands in one message: one reply message holding both replies in order
	const QJsonArray both = QJsonDocument::fromJson(answer(*client,
		R"([{"command":"help","tan":1},{"command":"nonsense","tan":2}])")).array();
	ASSERT_EQ(both.size(), 2);
	EXPECT_EQ(both[0].toObject().value("command").toString(), "help");
	EXPECT_EQ(both[0].toObject().value("success"), QJsonValue(true));
	EXPECT_EQ(both[1].toObject().value("tan").toInt(), 2);
	EXPECT_EQ(both[1].toObject().value("success"), QJsonValue(false));

	// one object; the envelope comes first as on every transport
	const QByteArray one = answer(*client, R"({"command":"help","tan":7})");
	EXPECT_TRUE(one.startsWith(R"([{"success":true,"command":"help","tan":7,"info":)")) << one.toStdString();

	// elements that are not objects are skipped
	EXPECT_EQ(QJsonDocument::fromJson(answer(*client, R"([1,"x",{"command":"help","tan":3}])")).array().size(), 1);

	// not JSON: the parser's error and offset
	EXPECT_EQ(answer(*client, R"({"command":)"),
		QByteArray(R"({"success" : false, "error" : "unterminated object at offset: 11"})"));
}

// Up to the limit every request of an array is executed and answered, in
// order; one more and the whole message gets one error naming the limit and
// none of it is executed, however long the array. Commas and brackets inside
// strings and nested values are not elements.
TEST_F(MqttClientRules, OneMessageHoldsAtMostAHundredRequests)
{
	std::unique_ptr<mqtt> client = connectedClient();
	const QByteArray hdrOff = R"({"command":"videomodehdr","HDR":0,"tan":7})";
	const QByteArray tricky =
		R"({"command":"help","tan":8,"subscribe":["a,b","]",",{\"x\",[\\"],"nested":[[1,2],{"k":[3,",",4]}]})";
	const QJsonObject refusal{ { "success", false },
		{ "error", "A message may hold at most 100 requests: none of them was executed" }, { "command", "" },
		{ "tan", 0 } };

	struct Case
	{
		const char* name;
		QByteArray request;
		int replies; // -1: refused as a whole
		size_t executed;
	};
	const Case cases[] = {
		{ "exactly the limit", arrayOf(100, hdrOff), 100, 100 },
		{ "one more", arrayOf(101, hdrOff), -1, 0 },
		{ "a hundred thousand", arrayOf(100000, hdrOff), -1, 0 },
		{ "separators in strings and nested values", arrayOf(100, tricky), 100, 0 },
		{ "blanks before the array", "  \n " + arrayOf(101, hdrOff), -1, 0 },
		// the parser skips a UTF-8 byte-order mark: the bound does as well
		{ "a byte-order mark before the array", "\xEF\xBB\xBF" + arrayOf(101, hdrOff), -1, 0 },
		{ "a byte-order mark and blanks before 200,000", "\xEF\xBB\xBF \n" + arrayOf(200000, hdrOff), -1, 0 },
		{ "a byte-order mark before the limit", "\xEF\xBB\xBF" + arrayOf(100, hdrOff), 100, 100 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		testsupport::ComponentRequestRecorder hdr({ orvexium::HDR });
		const QJsonArray replies = QJsonDocument::fromJson(answer(*client, c.request)).array();
		EXPECT_EQ(hdr.requests().size(), c.executed);
		if (c.replies < 0)
		{
			ASSERT_EQ(replies.size(), 1);
			EXPECT_EQ(replies[0].toObject(), refusal);
			continue;
		}
		ASSERT_EQ(replies.size(), c.replies);
		for (const QJsonValue& reply : replies)
			EXPECT_EQ(reply.toObject().value("tan").toInt(), c.request.contains("help") ? 8 : 7);
	}
}

// The bound holds for the parsed array itself, whatever text it came from.
TEST_F(MqttClientRules, AParsedArrayAboveTheLimitIsNotExecuted)
{
	std::unique_ptr<mqtt> client = connectedClient();
	const QJsonObject hdrOff{ { "command", "videomodehdr" }, { "HDR", 0 }, { "tan", 7 } };
	for (const int count : { 100, 101 })
	{
		SCOPED_TRACE(count);
		QJsonArray requests;
		for (int i = 0; i < count; ++i)
			requests.append(hdrOff);
		testsupport::ComponentRequestRecorder hdr({ orvexium::HDR });
		QByteArray replies;
		client->executeJson(QStringLiteral("MQTT"), QJsonDocument(requests), replies);
		const QJsonArray answered = QJsonDocument::fromJson(replies).array();
		if (count <= mqtt::MAX_REQUESTS_PER_MESSAGE)
		{
			EXPECT_EQ(answered.size(), count);
			EXPECT_EQ(hdr.requests().size(), size_t(count));
			continue;
		}
		ASSERT_EQ(answered.size(), 1);
		EXPECT_EQ(answered[0].toObject().value("error").toString(),
			"A message may hold at most 100 requests: none of them was executed");
		EXPECT_TRUE(hdr.requests().empty());
	}
}

// A message whose replies would pass the bound ends with the request whose
// reply did not fit: an error naming the bound takes the place of that
// reply, and the requests after it are not executed. (The bound is lowered
// here: a hundred of the largest replies do not reach 16 MiB.)
TEST_F(MqttClientRules, TheRepliesOfOneMessageAreBounded)
{
	std::unique_ptr<mqtt> client = connectedClient();
	const QByteArray schema = R"({"command":"config","subcommand":"getschema","tan":3})";
	const qsizetype schemaReply = answer(*client, schema).size() - 2;
	ASSERT_GT(schemaReply, 10000);
	// three replies and the room for the closing error
	const qint64 bound = 3 * (schemaReply + 1) + 1100;
	client->setMaxReplyBytes(bound);

	// The request whose reply does not fit is named by its command, unless
	// that text is too long to be one: the error must fit the room kept for it.
	struct Case
	{
		const char* name;
		QByteArray fourth;
		QString command;
		int tan;
	};
	const Case cases[] = {
		{ "a fourth reply of the same size", schema, "config", 3 },
		{ "a small reply to a long command text",
			R"({"command":")" + QByteArray(100000, 'x') + R"(","tan":9})", "", 9 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		testsupport::ComponentRequestRecorder hdr({ orvexium::HDR });
		const QByteArray request = arrayOf(3, schema).chopped(1) + ',' + c.fourth + ',' + schema
			+ R"(,{"command":"videomodehdr","HDR":0,"tan":4}])";
		const QByteArray payload = answer(*client, request);
		EXPECT_LE(payload.size(), bound);
		const QJsonArray replies = QJsonDocument::fromJson(payload).array();
		ASSERT_EQ(replies.size(), 4);
		for (int i = 0; i < 3; ++i)
		{
			EXPECT_EQ(replies[i].toObject().value("success"), QJsonValue(true)) << i;
			EXPECT_EQ(replies[i].toObject().value("command").toString(), "config-getschema") << i;
		}
		EXPECT_EQ(replies[3].toObject(),
			QJsonObject({ { "success", false },
				{ "error", QString("The replies to one message may take at most %1 bytes: this reply and the requests "
								   "after it were dropped")
							   .arg(bound) },
				{ "command", c.command }, { "tan", c.tan } }));
		EXPECT_TRUE(hdr.requests().empty());
	}

	// the next message is answered as usual
	EXPECT_EQ(QJsonDocument::fromJson(answer(*client, R"({"command":"help","tan":5})")).array().size(), 1);
	EXPECT_EQ(mqtt::MAX_REPLY_BYTES, 16 * 1024 * 1024);
}

// While replies are on their way the next messages wait; a full queue drops
// its oldest, and once the replies have left the rest are answered in order
// and the number dropped is logged once.
TEST_F(MqttClientRules, MessagesWaitForTheRepliesAndTheOldestAreDropped)
{
	struct Case
	{
		const char* name;
		int messages;
		qsizetype padding; // blanks after each request
		int kept;
	};
	const Case cases[] = {
		{ "by number", mqtt::MAX_QUEUED_MESSAGES + 5, 0, mqtt::MAX_QUEUED_MESSAGES },
		{ "by size", 4, 6 * 1024 * 1024, 2 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogRecorder log("MQTT", Logger::WARNING);
		std::unique_ptr<mqtt> client = connectedClient();
		FakeMqttClient* fake = fakes.last();
		fake->holdPublications = true;

		// these fill the replies in flight
		for (int i = 0; i < mqtt::MAX_REPLIES_IN_FLIGHT; ++i)
			fake->deliver(client->requestTopic(), R"({"command":"help","tan":1})");
		ASSERT_TRUE(testsupport::waitFor([&]() {
			return sentOf(fake, "publish").size() == mqtt::MAX_REPLIES_IN_FLIGHT && client->queuedMessages() == 0;
		}));

		for (int tan = 1; tan <= c.messages; ++tan)
		{
			fake->deliver(client->requestTopic(),
				QByteArray(R"({"command":"help","tan":)") + QByteArray::number(tan) + "}" + QByteArray(c.padding, ' '));
		}
		// the queue's turn came and went: nothing is answered while the replies are in flight
		ASSERT_TRUE(testsupport::runQueuedCalls(client.get()));
		EXPECT_EQ(sentOf(fake, "publish").size(), mqtt::MAX_REPLIES_IN_FLIGHT);
		EXPECT_EQ(client->queuedMessages(), c.kept);
		EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();

		fake->holdPublications = false;
		fake->confirmPublications();
		ASSERT_TRUE(testsupport::waitFor([&]() {
			return sentOf(fake, "publish").size() == mqtt::MAX_REPLIES_IN_FLIGHT + c.kept;
		}));
		const QList<FakeMqttClient::Sent> published = sentOf(fake, "publish");
		for (int i = 0; i < c.kept; ++i)
		{
			const QJsonArray reply = QJsonDocument::fromJson(published[mqtt::MAX_REPLIES_IN_FLIGHT + i].payload).array();
			EXPECT_EQ(reply.at(0).toObject().value("tan").toInt(), c.messages - c.kept + 1 + i);
		}
		EXPECT_EQ(client->queuedMessages(), 0);
		EXPECT_EQ(log.lines(),
			QStringList(QString("%1 JSON API messages were dropped unanswered: they came faster than their replies "
								"could be sent (at most 1000 wait)")
							.arg(c.messages - c.kept)));
	}
}

TEST_F(MqttClientRules, OtherMessagesGoToTheDriversAndOversizedRequestsAreDropped)
{
	std::unique_ptr<mqtt> client = connectedClient();
	QList<QPair<QString, QString>> relayed;
	const QMetaObject::Connection relay = QObject::connect(GlobalSignals::getInstance(),
		&GlobalSignals::SignalMqttReceived, [&](const QString& topic, const QString& payload) {
			relayed.append({ topic, payload });
		});

	fakes.last()->deliver("zigbee2mqtt/bridge/devices", "[]");
	// an empty payload on the request topic is the drivers' as well, and gets no answer
	fakes.last()->deliver(client->requestTopic(), QByteArray());
	// a request topic differing in case is not the request topic
	fakes.last()->deliver("orvexium/JsonAPI", R"({"command":"help"})");
	QObject::disconnect(relay);

	const QList<QPair<QString, QString>> expected{ { "zigbee2mqtt/bridge/devices", "[]" },
		{ "Orvexium/JsonAPI", "" }, { "orvexium/JsonAPI", R"({"command":"help"})" } };
	EXPECT_EQ(relayed, expected);
	EXPECT_TRUE(sentOf(fakes.last(), "publish").isEmpty());

	LogRecorder log("MQTT", Logger::WARNING);
	QByteArray huge(mqtt::MAX_REQUEST_BYTES + 1, ' ');
	huge.prepend(R"({"command":"help","tan":1})");
	fakes.last()->deliver(client->requestTopic(), huge);
	EXPECT_TRUE(sentOf(fakes.last(), "publish").isEmpty());
	EXPECT_TRUE(log.contains("exceeds the limit of 10485760 bytes")) << log.lines().join('\n').toStdString();
}

// A publisher that keeps sending what gets logged (oversized messages here)
// gets a few lines a minute into the log and one summary of the rest.
TEST_F(MqttClientRules, LinesAPublisherCausesAreLimited)
{
	testsupport::TestClock clock;
	std::unique_ptr<mqtt> client = connectedClient();
	LogRecorder log("MQTT", Logger::WARNING);
	QByteArray huge(mqtt::MAX_REQUEST_BYTES + 1, ' ');
	huge.prepend(R"({"command":"help"})");
	const QString line = QString("A JSON API message of %1 bytes exceeds the limit of 10485760 bytes and is dropped")
							 .arg(huge.size());

	for (int i = 0; i < 12; ++i)
		fakes.last()->deliver(client->requestTopic(), huge);
	EXPECT_EQ(log.lines(), QStringList(5, line));

	clock.advance(60001);
	fakes.last()->deliver(client->requestTopic(), huge);
	EXPECT_EQ(log.lines().mid(5), QStringList({ "Oversized JSON API messages dropped: 7 more in the last minute", line }));
}

TEST_F(MqttClientRules, DisabledApiAccessSubscribesNothingAndAnswersEmpty)
{
	LogRecorder log("MQTT", Logger::INFO);
	std::unique_ptr<mqtt> client = connectedClient({ { "disableApiAccess", true } });
	EXPECT_TRUE(log.contains("MQTT access to Orvexium API is disabled by user"));
	EXPECT_TRUE(sentOf(fakes.last(), "subscribe").isEmpty());

	EXPECT_EQ(answer(*client, R"({"command":"help","tan":1})"), QJsonDocument().toJson(QJsonDocument::Compact));
	EXPECT_TRUE(log.contains("API access is disabled in MQTT configuration"));
}

TEST_F(MqttClientRules, DriverTrafficIsRelayedOnlyWhileConnected)
{
	std::unique_ptr<mqtt> client = connectedClient({ { "disableApiAccess", true } });
	GlobalSignals* hub = GlobalSignals::getInstance();
	FakeMqttClient* fake = fakes.last();

	emit hub->SignalMqttSubscribe(true, "zigbee2mqtt/bridge/devices");
	emit hub->SignalMqttPublish("zigbee2mqtt/lamp/set", R"({"state":"ON"})");
	emit hub->SignalMqttSubscribe(false, "zigbee2mqtt/bridge/devices");
	ASSERT_EQ(fake->sent.size(), 3u);
	EXPECT_EQ(fake->sent[0].kind, "subscribe");
	EXPECT_EQ(fake->sent[0].qos, 0);
	EXPECT_EQ(fake->sent[1].kind, "publish");
	EXPECT_EQ(fake->sent[1].payload, QByteArray(R"({"state":"ON"})"));
	EXPECT_EQ(fake->sent[1].qos, 0);
	EXPECT_EQ(fake->sent[2].kind, "unsubscribe");

	// topics MQTT forbids never reach the connection
	LogRecorder log("MQTT", Logger::ERROR);
	emit hub->SignalMqttPublish("zigbee2mqtt/lamp+1/set", "{}");
	emit hub->SignalMqttPublish("", "{}");
	emit hub->SignalMqttSubscribe(true, "zigbee2mqtt/#/set");
	EXPECT_EQ(fake->sent.size(), 3u);
	EXPECT_EQ(log.lines().size(), 3) << log.lines().join('\n').toStdString();

	// a second connection does not relay twice
	fake->acceptConnection();
	emit hub->SignalMqttPublish("a/b", "1");
	EXPECT_EQ(sentOf(fake, "publish").size(), 2);

	// after the broker went away the drivers' traffic is ignored
	emit fake->disconnected();
	emit hub->SignalMqttPublish("a/b", "2");
	EXPECT_EQ(sentOf(fake, "publish").size(), 2);
}

TEST_F(MqttClientRules, LastWillsArePublishedOnceAtTheEnd)
{
	std::unique_ptr<mqtt> client = connectedClient({ { "disableApiAccess", true } });
	FakeMqttClient* fake = fakes.last();

	client->handleSignalMqttLastWill("driver:1", { "z/b/set", "OFF-b" });
	client->handleSignalMqttLastWill("driver:0", { "z/a/set", "OFF-a", "z/c/set", "OFF-c" });
	// an odd list changes nothing, an empty one removes the entry
	client->handleSignalMqttLastWill("driver:0", { "z/x/set", "x", "z/y/set" });
	client->handleSignalMqttLastWill("driver:2", { "z/gone/set", "OFF" });
	client->handleSignalMqttLastWill("driver:2", {});
	EXPECT_TRUE(sentOf(fake, "publish").isEmpty());

	client->handleSignalMqttLastWill(QString(), {});
	QStringList published;
	for (const FakeMqttClient::Sent& sent : sentOf(fake, "publish"))
		published << sent.topic + "=" + sent.payload;
	EXPECT_EQ(published, QStringList({ "z/a/set=OFF-a", "z/c/set=OFF-c", "z/b/set=OFF-b" }));

	// forgotten once published
	client->handleSignalMqttLastWill(QString(), {});
	EXPECT_EQ(sentOf(fake, "publish").size(), 3);
}

TEST_F(MqttClientRules, ErrorsAreNamedAndRetriedUpToTheLimit)
{
	struct Case
	{
		int code;
		const char* name;
	};
	const Case names[] = { { 0, "UnknownError" }, { 1, "SocketConnectionRefusedError" },
		{ 2, "SocketRemoteHostClosedError" }, { 3, "SocketHostNotFoundError" }, { 14, "SocketSslHandshakeFailedError" },
		{ 23, "SocketTemporaryError" }, { 0x10000, "MqttUnacceptableProtocolVersionError" },
		{ 0x10004, "MqttNotAuthorizedError" }, { 0x10005, "MqttNoPingResponse" }, { 24, "" }, { 0x10006, "" },
		{ -1, "" } };
	for (const Case& c : names)
		EXPECT_EQ(MqttClient::errorName(c.code), QString(c.name)) << c.code;

	LogRecorder log("MQTT", Logger::INFO);
	std::unique_ptr<mqtt> client = connectedClient({ { "maxRetry", 2 }, { "disableApiAccess", true } });
	client->setRetryInterval(20);
	FakeMqttClient* fake = fakes.last();
	fake->fail(MqttClient::SocketRemoteHostClosedError);
	ASSERT_TRUE(testsupport::waitFor([&]() { return log.contains("Removing retry timer"); }));
	EXPECT_EQ(fake->connectCalls, 3);
	const QStringList lines = log.lines();
	EXPECT_TRUE(lines.contains("Error: SocketRemoteHostClosedError"));
	EXPECT_TRUE(lines.contains("Prepare to retry in 0 seconds (limit: 2)"));
	EXPECT_TRUE(lines.contains("Retrying 1/2"));
	EXPECT_TRUE(lines.contains("Retrying 2/2"));
	EXPECT_FALSE(lines.contains("Retrying 3/2"));
}

} // namespace
