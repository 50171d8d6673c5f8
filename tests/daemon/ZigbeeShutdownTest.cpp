// The program with the MQTT client and Zigbee2MQTT lamps, as a child process:
// when it is stopped, the lamps' last wills reach the broker.

#include "DaemonProcess.h"

#include <common/MqttBroker.h>

#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace {

// One request on the JSON API; its reply's "success".
bool jsonRequestSucceeds(const QJsonObject& request)
{
	QTcpSocket client;
	client.connectToHost(QHostAddress::LocalHost, 19444);
	if (!testsupport::waitFor([&client]() { return client.state() == QAbstractSocket::ConnectedState; }))
		return false;
	client.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
	if (!testsupport::waitFor([&client]() { return client.canReadLine(); }))
		return false;
	return QJsonDocument::fromJson(client.readLine()).object().value(QLatin1String("success")).toBool();
}

class ZigbeeShutdownTest : public ::testing::Test
{
protected:
	void changeSetting(bool global, settings::type type, const QJsonObject& values)
	{
		changeStoredSetting(userData() + QStringLiteral("/db/orvexium.db"), global, type, values);
	}

	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }
	QStringList arguments() const { return { QStringLiteral("--verbose"), QStringLiteral("--userdata"), userData() }; }

	QTemporaryDir _userData;
	ProgramCopy _program;
};

TEST_F(ZigbeeShutdownTest, TheLampsGoOffWhenTheProgramStops)
{
	// the first start makes the database
	{
		DaemonProcess first(_program.path(), arguments());
		ASSERT_TRUE(first.waitForOutput(QStringLiteral("Database opened:"))) << first.out().toStdString();
		first.signal(SIGTERM);
		ASSERT_TRUE(first.waitForFinished());
	}

	testsupport::MqttBroker broker;
	ASSERT_TRUE(broker.start());
	testsupport::MqttWatcher watcher(broker.port(), QStringLiteral("zigbee2mqtt/#"));

	changeSetting(true, settings::type::mqtt,
		{ { "enable", true }, { "host", "127.0.0.1" }, { "port", broker.port() }, { "maxRetry", 0 } });
	changeSetting(false, settings::type::device,
		{ { "type", "zigbee2mqtt" }, { "transition", 0 }, { "constantBrightness", 255 },
			{ "lamps", QJsonArray{ QJsonObject{ { "name", "sofa" }, { "colorModel", 0 } },
						   QJsonObject{ { "name", "desk" }, { "colorModel", 1 } } } } });
	// No source until the MQTT client is connected (its one "Connected"
	// line): a frame the lamps are sent before it has a connection is
	// dropped, and a still colour sends no frame after it.
	changeSetting(false, settings::type::backgroundEffect, { { "enable", false } });
	changeSetting(false, settings::type::foregroundEffect, { { "enable", false } });

	DaemonProcess daemon(_program.path(), arguments());
	ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("<INFO> Connected\n")))
		<< daemon.out().toStdString();
	ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("Started on port 19444"))) << daemon.out().toStdString();
	ASSERT_TRUE(jsonRequestSucceeds({ { "command", "color" }, { "color", QJsonArray{ 255, 0, 0 } },
		{ "priority", 50 }, { "origin", "test" } }))
		<< daemon.out().toStdString();

	// The colour fades in from black through the smoothing: the lamps
	// reaching it is what counts.
	const auto colour = [](const QByteArray& payload) {
		return QJsonDocument::fromJson(payload).object().value("color").toObject();
	};
	const QJsonObject red{ { "r", 255 }, { "g", 0 }, { "b", 0 } };
	testsupport::MqttWatcher::Message lit;
	ASSERT_TRUE(watcher.waitForMessage(
		QStringLiteral("zigbee2mqtt/sofa/set"), [&](const QByteArray& payload) { return colour(payload) == red; },
		lit, 0, PROCESS_TIMEOUT_MS))
		<< daemon.out().toStdString() << "\nsent to the sofa: "
		<< watcher.payloads(QStringLiteral("zigbee2mqtt/sofa/set")).join('\n').toStdString();
	const size_t before = watcher.messages().size();
	const qsizetype brokerLogBefore = broker.log().size();

	daemon.signal(SIGTERM);
	ASSERT_TRUE(daemon.waitForFinished());
	EXPECT_EQ(daemon.exitCode(), 0) << daemon.err().toStdString();

	// Frames sent before the signal may still be on their way: the switch-off
	// is awaited.
	const QByteArray off = R"({"state":"OFF"})";
	for (const char* lamp : { "sofa", "desk" })
	{
		SCOPED_TRACE(lamp);
		testsupport::MqttWatcher::Message last;
		ASSERT_TRUE(watcher.waitForMessage(QStringLiteral("zigbee2mqtt/%1/set").arg(lamp),
			[&](const QByteArray& payload) { return payload == off; }, last, before))
			<< daemon.out().toStdString();
	}

	// Nothing follows it: once the broker has seen the program go it has read
	// all that the program sent, and a marker published after that reaches
	// the watcher behind all of it.
	ASSERT_TRUE(testsupport::waitFor([&]() {
		const QString log = broker.log().mid(brokerLogBefore);
		// "Client <id> disconnected." or "... disconnected due to ...", "... closed its connection."
		return log.contains(QLatin1String(" disconnected")) || log.contains(QLatin1String(" closed its connection"));
	})) << broker.log().toStdString();
	watcher.publish(QStringLiteral("zigbee2mqtt/test-marker"), "end");
	testsupport::MqttWatcher::Message marker;
	ASSERT_TRUE(watcher.waitForMessage(QStringLiteral("zigbee2mqtt/test-marker"), marker, before));
	for (const char* lamp : { "sofa", "desk" })
	{
		SCOPED_TRACE(lamp);
		EXPECT_EQ(watcher.payloads(QStringLiteral("zigbee2mqtt/%1/set").arg(lamp)).last(), off)
			<< daemon.out().toStdString();
	}
}

} // namespace
