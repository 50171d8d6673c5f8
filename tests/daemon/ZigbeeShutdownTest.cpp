// The program with the MQTT client and Zigbee2MQTT lamps, as a child process:
// when it is stopped, the lamps' last wills reach the broker.

#include "DaemonProcess.h"

#include <common/MqttBroker.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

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
	changeSetting(false, settings::type::backgroundEffect,
		{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 255, 0, 0 } } });
	// The lamps' first colour is the background's, not a boot effect's.
	changeSetting(false, settings::type::foregroundEffect, { { "enable", false } });

	DaemonProcess daemon(_program.path(), arguments());
	// the lamps follow the colour once the client is connected
	testsupport::MqttWatcher::Message lit;
	ASSERT_TRUE(watcher.waitForMessage(QStringLiteral("zigbee2mqtt/sofa/set"), lit, 0, PROCESS_TIMEOUT_MS))
		<< daemon.out().toStdString();
	EXPECT_EQ(QJsonDocument::fromJson(lit.payload).object().value("color").toObject(),
		(QJsonObject{ { "r", 255 }, { "g", 0 }, { "b", 0 } }));
	const size_t before = watcher.messages().size();

	daemon.signal(SIGTERM);
	ASSERT_TRUE(daemon.waitForFinished());
	EXPECT_EQ(daemon.exitCode(), 0) << daemon.err().toStdString();

	const QByteArray off = R"({"state":"OFF"})";
	for (const char* lamp : { "sofa", "desk" })
	{
		SCOPED_TRACE(lamp);
		testsupport::MqttWatcher::Message last;
		EXPECT_TRUE(watcher.waitForMessage(QStringLiteral("zigbee2mqtt/%1/set").arg(lamp), last, before));
		EXPECT_EQ(watcher.payloads(QStringLiteral("zigbee2mqtt/%1/set").arg(lamp)).last(), off)
			<< daemon.out().toStdString();
	}
}

} // namespace
