// The Zigbee2MQTT driver: its payloads as they leave through the MQTT signals
// of GlobalSignals, and its discovery and identification through a real
// broker and the program's MQTT client.

#include <led-drivers/net/DriverNetZigbee2mqtt.h>
#include <mqtt/mqtt.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/MqttBroker.h>
#include <common/TestClock.h>
#include <common/WaitFor.h>
#include <leddevice/LedTestSupport.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

namespace {

// The using-declarations make these members public here, so a test can call each step directly, in
// the order it chooses, and check its result.
class TestZigbee : public DriverNetZigbee2mqtt
{
public:
	using DriverNetZigbee2mqtt::DriverNetZigbee2mqtt;
	using DriverNetZigbee2mqtt::init;
	using DriverNetZigbee2mqtt::powerOff;
	using DriverNetZigbee2mqtt::powerOn;
	using DriverNetZigbee2mqtt::write;
};

// The LED count is derived from the lamp array, so the two can't disagree. With constantBrightness
// 255 a lit lamp is sent 255 whatever its colour; with 0 the brightness follows the colour. The
// transition is in milliseconds: 500 arrives in the payload as 0.5.
QJsonObject config(const QJsonArray& lamps, int constantBrightness = 255, int transition = 0)
{
	return QJsonObject{ { "type", "zigbee2mqtt" }, { "currentLedCount", static_cast<int>(lamps.size()) },
		{ "transition", transition }, { "constantBrightness", constantBrightness }, { "lamps", lamps } };
}

// Color model 0 yields payloads with r, g and b, model 1 yields hue and saturation.
QJsonObject lamp(const char* name, int colorModel = 0)
{
	return QJsonObject{ { "name", name }, { "colorModel", colorModel } };
}

// Everything the driver sends through the hub, in order.
class HubRecorder
{
public:
	HubRecorder()
	{
		// The lambdas are connected without a context object, so they run directly in the emitting
		// thread. A message sent from the test's own thread is therefore in the lists as soon as
		// the driver call returns.
		GlobalSignals* hub = GlobalSignals::getInstance();
		_connections << QObject::connect(hub, &GlobalSignals::SignalMqttPublish,
			[this](const QString& topic, const QString& payload) { published.append({ topic, payload }); });
		_connections << QObject::connect(hub, &GlobalSignals::SignalMqttLastWill,
			[this](const QString& id, const QStringList& pairs) { lastWills.append({ id, pairs }); });
	}
	// The hub is shared by all tests and outlives the recorder. A connection left behind would
	// make a later test write into a destroyed object, since the lambdas capture this.
	~HubRecorder()
	{
		for (const QMetaObject::Connection& connection : _connections)
			QObject::disconnect(connection);
	}

	// The payloads sent to one lamp, parsed.
	QList<QJsonObject> to(const QString& name) const
	{
		QList<QJsonObject> result;
		for (const auto& [topic, payload] : published)
		{
			// The whole topic is compared, so a message on any other topic is left out here and
			// shows up only in the raw list.
			if (topic == QString("zigbee2mqtt/%1/set").arg(name))
				result.append(QJsonDocument::fromJson(payload.toUtf8()).object());
		}
		return result;
	}

	QList<QPair<QString, QString>> published;
	QList<QPair<QString, QStringList>> lastWills;

private:
	QList<QMetaObject::Connection> _connections;
};

// Payloads are compared as parsed objects, so the order of keys in the sent text doesn't matter.
const QJsonObject ON{ { "state", "ON" } };
const QJsonObject OFF{ { "state", "OFF" } };

QJsonObject rgb(int r, int g, int b)
{
	return QJsonObject{ { "r", r }, { "g", g }, { "b", b } };
}

TEST(Zigbee2mqttDriver, ConstantBrightnessSwitchesBetweenDarkAndLitAndRefreshesEvery10s)
{
	testsupport::TestClock clock(100000);
	HubRecorder hub;
	TestZigbee driver(config({ lamp("desk") }));
	ASSERT_TRUE(driver.init(config({ lamp("desk") })));
	ASSERT_TRUE(driver.powerOn());

	const auto frame = [&](int r, int g, int b) {
		// A failed ASSERT leaves only this lambda; the test goes on with the next frame.
		ASSERT_EQ(driver.write({ ColorRgb(uint8_t(r), uint8_t(g), uint8_t(b)) }), 0);
	};
	frame(0, 0, 0);
	frame(200, 0, 0);
	frame(100, 0, 0);
	clock.advance(999);
	frame(100, 0, 0);
	// 1000 ms after the power change the first refresh is due
	clock.advance(1);
	frame(100, 0, 0);
	// Counted from the refresh at 1000 ms: the frame at 10999 ms still carries the colour alone,
	// the one at 11000 ms carries the brightness again.
	clock.advance(9999);
	frame(100, 0, 0);
	clock.advance(1);
	frame(100, 0, 0);
	frame(0, 0, 0);

	// Brightness is expected only when the lamp goes from dark to lit or back, or when a refresh
	// is due. Going from 200 to 100 red stays lit, so that message has the colour only. List
	// equality also checks order and length, so one message too many fails the test.
	const QList<QJsonObject> expected{
		ON,
		QJsonObject{ { "brightness", 0 }, { "color", rgb(0, 0, 0) } },
		QJsonObject{ { "brightness", 255 }, { "color", rgb(200, 0, 0) } },
		QJsonObject{ { "color", rgb(100, 0, 0) } },
		QJsonObject{ { "color", rgb(100, 0, 0) } },
		QJsonObject{ { "brightness", 255 }, { "color", rgb(100, 0, 0) } },
		QJsonObject{ { "color", rgb(100, 0, 0) } },
		QJsonObject{ { "brightness", 255 }, { "color", rgb(100, 0, 0) } },
		QJsonObject{ { "brightness", 0 }, { "color", rgb(0, 0, 0) } },
	};
	EXPECT_EQ(hub.to("desk"), expected);
}

TEST(Zigbee2mqttDriver, FollowingBrightnessHsvTransitionAndShortFrames)
{
	HubRecorder hub;
	const QJsonObject settings = config({ lamp("a", 1), lamp("b", 1), lamp("c") }, 0, 500);
	TestZigbee driver(settings);
	ASSERT_TRUE(driver.init(settings));

	// three lamps, a frame of two LEDs: the third lamp gets nothing
	ASSERT_EQ(driver.write({ ColorRgb(255, 255, 255), ColorRgb(128, 128, 128) }), 0);
	ASSERT_EQ(driver.write({ ColorRgb(255, 0, 0), ColorRgb(0, 0, 0) }), 0);

	const QJsonObject white{ { "hue", 0 }, { "saturation", 0 } };
	// Brightness isn't the largest channel: pure red gives 128, not 255, which fits the middle of
	// the largest and smallest channel, (255 + 0) / 2 = 127.5 rounded up. Grey 128 gives 128 the
	// same way.
	EXPECT_EQ(hub.to("a"), (QList<QJsonObject>{
		QJsonObject{ { "brightness", 255 }, { "color", white }, { "transition", 0.5 } },
		QJsonObject{ { "brightness", 128 }, { "color", QJsonObject{ { "hue", 0 }, { "saturation", 100 } } },
			{ "transition", 0.5 } } }));
	// Black has hue 0 and saturation 0 just like white and grey, so only the brightness of 0 tells
	// them apart.
	EXPECT_EQ(hub.to("b"), (QList<QJsonObject>{
		QJsonObject{ { "brightness", 128 }, { "color", white }, { "transition", 0.5 } },
		QJsonObject{ { "brightness", 0 }, { "color", white }, { "transition", 0.5 } } }));
	EXPECT_TRUE(hub.to("c").isEmpty());
}

TEST(Zigbee2mqttDriver, PowerChangesSetAndClearTheLastWill)
{
	HubRecorder hub;
	const QJsonObject settings = config({ lamp("one"), lamp("two", 1) });
	TestZigbee driver(settings);
	TestZigbee other(settings);
	ASSERT_TRUE(driver.init(settings));
	ASSERT_TRUE(other.init(settings));
	ASSERT_TRUE(driver.powerOn());
	ASSERT_TRUE(other.powerOn());

	ASSERT_EQ(hub.lastWills.size(), 2);
	// The number is compared with its neighbour rather than a fixed value, because drivers built
	// by earlier tests in the same process may have moved it on.
	const QRegularExpression id("^DriverNetZigbee2mqtt:(\\d+)$");
	const auto first = id.match(hub.lastWills[0].first);
	const auto second = id.match(hub.lastWills[1].first);
	ASSERT_TRUE(first.hasMatch() && second.hasMatch());
	EXPECT_EQ(second.captured(1).toInt(), first.captured(1).toInt() + 1) << "one number per driver object";
	// The will is a flat list in which topic and payload alternate, one pair per lamp; the colour
	// model makes no difference to it.
	EXPECT_EQ(hub.lastWills[0].second, QStringList({ "zigbee2mqtt/one/set", R"({"state":"OFF"})",
											 "zigbee2mqtt/two/set", R"({"state":"OFF"})" }));

	ASSERT_TRUE(driver.powerOff());
	ASSERT_EQ(hub.lastWills.size(), 3);
	// Powering off sends the same id with an empty list, which withdraws the will set at power on.
	EXPECT_EQ(hub.lastWills[2], qMakePair(hub.lastWills[0].first, QStringList()));
	// Both drivers address the lamp "one", hence two ON messages, but only the first driver has
	// been switched off.
	EXPECT_EQ(hub.to("one"), (QList<QJsonObject>{ ON, ON, OFF }));

	// no lamps: the device cannot be used; a wildcard in a name is reported
	LogRecorder log("LEDDEVICE_ZIGBEE2MQTT", Logger::ERROR);
	EXPECT_FALSE(driver.init(config({})));
	EXPECT_TRUE(driver.init(config({ lamp("hall#1") })));
	EXPECT_TRUE(log.contains("The lamp name 'hall#1' contains '+' or '#'")) << log.lines().join('\n').toStdString();
}

TEST(Zigbee2mqttDriver, IdentifyShowsTheTestColourBetweenOnAndOff)
{
	HubRecorder hub;
	TestZigbee driver(config({ lamp("x") }));
	// No init() or powerOn() comes first: name and type are taken from the argument, not from the
	// configured lamp "x".
	driver.identify(QJsonObject{ { "name", "kitchen" }, { "type", "RGB" } });
	driver.identify(QJsonObject{ { "name", "porch" }, { "type", "HSV" } });
	driver.identify(QJsonObject{ { "name", "nowhere" } });

	EXPECT_EQ(hub.to("kitchen"),
		(QList<QJsonObject>{ ON, QJsonObject{ { "brightness", 255 }, { "color", rgb(255, 0, 0) } }, OFF }));
	// The HSV test colour is red written as hue 360, whereas a red frame sent through write() has
	// hue 0.
	EXPECT_EQ(hub.to("porch"), (QList<QJsonObject>{ ON,
								   QJsonObject{ { "brightness", 255 },
									   { "color", QJsonObject{ { "hue", 360 }, { "saturation", 100 } } } },
								   OFF }));
	// Two lamps with three messages each; the request without a type sends nothing.
	EXPECT_EQ(hub.published.size(), 6);
}

TEST(Zigbee2mqttDriver, DeviceListsAreReadDefensively)
{
	struct Case
	{
		const char* name;
		const char* payload;
		const char* devices;
		const char* error;
	};
	// In the last case the type "Light" matches despite its capital, and COLOR_HS listed before
	// color_xy gives HSV, while color_xy alone gives RGB. The empty name, the features given as a
	// string, the null definition and the bare number 7 are skipped without an error.
	const Case cases[] = {
		{ "not JSON", "[{", "[]", "Document is not an JSON" },
		{ "not an array", R"({"a":1})", "[]", "Document is not an array" },
		{ "lights of both kinds",
			R"([{"friendly_name":"hall","definition":{"exposes":[{"type":"switch"},{"type":"Light","features":[{"name":"state"},{"name":"COLOR_HS"},{"name":"color_xy"}]}]}},)"
			R"({"friendly_name":"desk","definition":{"exposes":[{"type":"light","features":[{"name":"color_xy"}]}]}},)"
			R"({"friendly_name":"","definition":{"exposes":[{"type":"light","features":[{"name":"color_xy"}]}]}},)"
			R"({"friendly_name":"plug","definition":{"exposes":[{"type":"light","features":"color_xy"}]}},)"
			R"({"friendly_name":"bridge","definition":null},7])",
			R"([{"name":"hall","value":"HSV"},{"name":"desk","value":"RGB"}])", "" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		QString error;
		const QJsonArray devices = DriverNetZigbee2mqtt::devicesFromList(c.payload, error);
		EXPECT_EQ(devices, QJsonDocument::fromJson(c.devices).array());
		EXPECT_EQ(error, QString(c.error));
	}
}

TEST(Zigbee2mqttDriver, DiscoveryReadsTheBridgesRetainedDeviceList)
{
	Logger::setLogLevel(Logger::UNSET);
	testsupport::MqttBroker broker;
	ASSERT_TRUE(broker.start());

	// the program's MQTT client in a thread of its own, as in the program
	QThread mqttThread;
	// The recorder has to exist before the thread starts, or the "Connected" line awaited below
	// could be missed.
	LogRecorder mqttLog("MQTT", Logger::INFO);
	// Created without a parent, because Qt refuses to move an object that has one to another
	// thread.
	auto* client = new mqtt(QJsonDocument(QJsonObject{ { "enable", true }, { "host", "127.0.0.1" },
		{ "port", broker.port() }, { "disableApiAccess", true }, { "maxRetry", 0 } }));
	client->moveToThread(&mqttThread);
	QObject::connect(&mqttThread, &QThread::started, client, &mqtt::begin);
	// The client is deleted as its thread ends, so the test must not delete it itself.
	QObject::connect(&mqttThread, &QThread::finished, client, &QObject::deleteLater);
	mqttThread.start();
	ASSERT_TRUE(testsupport::waitFor([&]() { return mqttLog.contains("Connected"); }));

	LogRecorder log("LEDDEVICE_ZIGBEE2MQTT", Logger::ERROR);
	// Nothing has been published yet, so discovery has to come back with an empty device array and
	// log the error.
	DriverNetZigbee2mqtt nothingYet(config({ lamp("x") }));
	const QJsonObject none = nothingYet.discover(QJsonObject());
	EXPECT_EQ(none, (QJsonObject{ { "ledDeviceType", "zigbee2mqtt" }, { "devices", QJsonArray() } }));
	EXPECT_TRUE(log.contains("Could not find any Zigbee2mqtt devices. Check Orvexium MQTT network / MQTT broker / "
							 "Zigbee2mqtt configuration"));

	{
		// The publisher is gone at the end of this block. The driver can then get the list only
		// from the copy the broker retained, which is what the last argument of publish() asks
		// for.
		testsupport::MqttWatcher bridge(broker.port(), QString(), "bridge");
		bridge.publish("zigbee2mqtt/bridge/devices",
			R"([{"friendly_name":"sofa","definition":{"exposes":[{"type":"light","features":[{"name":"COLOR_HS"}]}]}}])",
			true);
	}
	DriverNetZigbee2mqtt driver(config({ lamp("x") }));
	const QJsonObject found = driver.discover(QJsonObject());
	EXPECT_EQ(found.value("devices").toArray(), QJsonDocument::fromJson(R"([{"name":"sofa","value":"HSV"}])").array());

	mqttThread.quit();
	// A QThread must not be destroyed while it is still running, so the test waits for its end
	// before the locals go out of scope.
	mqttThread.wait();
}

} // namespace
