// The Philips Hue driver in REST mode against a scripted version-1 bridge:
// which lights it drives, and the state requests each frame causes, with the
// time rules (rate limit, black and colour runs) checked on a test clock.

#include "HueTestSupport.h"
#include "common/TestClock.h"
#include "leddevice/LedTestSupport.h"

#include <gtest/gtest.h>

using namespace huetest;

namespace {

QString logLine(const char* name, const QString& value)
{
	return QString::fromLatin1(name).leftJustified(30, QChar(' ')) + ": " + value;
}

class HueRest : public ::testing::Test
{
protected:
	QJsonObject config(const QJsonArray& lightIds) const
	{
		QJsonObject config = hueConfig(bridge.output(), lightIds.size());
		config["useEntertainmentAPI"] = false;
		config["lightIds"] = lightIds;
		config["transitiontime"] = 1;
		return config;
	}

	// Initialises and switches on; the requests of that are forgotten.
	std::unique_ptr<TestHue> started(const QJsonObject& deviceConfig)
	{
		auto device = std::make_unique<TestHue>(deviceConfig);
		device->start();
		EXPECT_TRUE(device->componentState());
		bridge.peer.clearRequests();
		return device;
	}

	// The bodies of the state requests of one light since the last call.
	std::vector<QJsonObject> states(int light)
	{
		std::vector<QJsonObject> bodies;
		for (const HttpTestPeer::Request& request : bridge.requests("PUT", BridgeV1::path(QString("lights/%1/state").arg(light))))
			bodies.push_back(parse(request.body));
		return bodies;
	}

	void forget() { bridge.peer.clearRequests(); }

	// Time rules read this clock; it starts far from 0, where the last colour
	// update of a new light lies.
	testsupport::TestClock clock{ 1000000 };
	BridgeV1 bridge;
};

// A colour request; the first one of a light also sets its transition time.
QJsonObject colourState(double x, double y, int bri, bool first = false)
{
	QJsonObject state{ { "on", true }, { "xy", QJsonArray{ x, y } }, { "bri", bri } };
	if (first)
		state["transitiontime"] = 1;
	return state;
}

} // namespace

TEST_F(HueRest, ConfiguredLightIdsBecomeSortedRecords)
{
	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(config(QJsonArray{ "3", "1", "3", "0", "x" }));
	ASSERT_TRUE(device.init(config(QJsonArray{ "3", "1", "3", "0", "x" })));
	EXPECT_EQ(device.lightIds(), (std::vector<quint16>{ 1, 3 }));
	// Listed in the order they were first given.
	EXPECT_TRUE(log.contains(logLine("Light-IDs", "3, 1"))) << log.lines().join("\n").toStdString();
	ASSERT_EQ(device.lights().size(), 2u);
	EXPECT_EQ(device.lights()[0].id, 1);
	EXPECT_EQ(device.lights()[1].id, 3);
	// A refresh every 100 ms per light.
	EXPECT_EQ(device.getRefreshTime(), 200);
}

TEST_F(HueRest, MissingLightKeepsItsIndexButNotItsColour)
{
	// Light 2 is not at the bridge.
	const QJsonObject deviceConfig = config(QJsonArray{ "1", "2", "3" });
	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	auto device = started(deviceConfig);
	EXPECT_TRUE(log.contains("Configured light-ID 2 is not available at this bridge"));
	ASSERT_EQ(device->lightsCount(), 2u);
	EXPECT_EQ(device->lights()[0].ledIndex, 0);
	EXPECT_EQ(device->lights()[1].ledIndex, 2);

	// Light 1 (gamut B) takes LED 0, light 3 (gamut C) LED 1.
	EXPECT_EQ(device->write({ ColorRgb::RED, ColorRgb::GREEN, ColorRgb::BLUE }), 0);
	EXPECT_EQ(states(1), (std::vector<QJsonObject>{ colourState(0.675, 0.322, 254, true) }));
	EXPECT_EQ(states(3), (std::vector<QJsonObject>{ colourState(0.17, 0.7, 254, true) }));

	// Fewer colours than lights: nothing is sent.
	forget();
	EXPECT_EQ(device->write({ ColorRgb::WHITE }), -1);
	EXPECT_EQ(bridge.peer.requestCount(), 0u);
	device->stop();
}

TEST_F(HueRest, BlackSwitchesOffAfterItsDelayAndColourBackOnAtHalfBrightness)
{
	QJsonObject deviceConfig = config(QJsonArray{ "1" });
	deviceConfig["switchOffOnBlack"] = true;
	deviceConfig["blackLevel"] = 0.009;
	deviceConfig["onBlackTimeToPowerOff"] = 600;
	deviceConfig["onBlackTimeToPowerOn"] = 300;
	auto device = started(deviceConfig);
	const std::vector<ColorRgb> black{ ColorRgb::BLACK };
	const std::vector<ColorRgb> white{ ColorRgb::WHITE };

	// After switching on, the first black frame switches off at once: the last
	// black run lies long ago.
	device->write(black);
	std::vector<QJsonObject> sent = states(1);
	ASSERT_FALSE(sent.empty());
	EXPECT_EQ(sent.back(), (QJsonObject{ { "on", false } }));
	EXPECT_FALSE(device->lights()[0].on);

	// Colour for the power-on delay: on again, at half the brightness.
	forget();
	device->write(white);
	EXPECT_TRUE(states(1).empty());
	clock.advance(299);
	device->write(white);
	EXPECT_TRUE(states(1).empty());
	clock.advance(1);
	device->write(white);
	sent = states(1);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0]["on"], true);
	EXPECT_EQ(sent[0]["bri"], 127);
	EXPECT_TRUE(device->lights()[0].on);

	// Black for 599 ms keeps it on, at 600 ms it goes off.
	forget();
	clock.advance(200);
	device->write(black);
	clock.advance(599);
	device->write(black);
	EXPECT_TRUE(states(1).empty());
	clock.advance(1);
	device->write(black);
	sent = states(1);
	ASSERT_FALSE(sent.empty());
	EXPECT_EQ(sent.back(), (QJsonObject{ { "on", false } }));
	device->stop();
}

TEST_F(HueRest, ColourChangesOfALightAtMostEvery100Ms)
{
	auto device = started(config(QJsonArray{ "1" }));
	const ColorRgb orange(255, 128, 0);

	device->write({ ColorRgb::RED });
	EXPECT_EQ(states(1), (std::vector<QJsonObject>{ colourState(0.675, 0.322, 254, true) }));

	// 50 ms later: dropped.
	forget();
	clock.advance(50);
	device->write({ orange });
	EXPECT_TRUE(states(1).empty());

	// The same change coming with switching the light on passes the limit.
	device->lights()[0].on = false;
	clock.advance(10);
	device->write({ orange });
	EXPECT_EQ(states(1), (std::vector<QJsonObject>{ colourState(0.5237, 0.4335, 254) }));

	// A frame like the last one sends nothing.
	forget();
	clock.advance(200);
	device->write({ orange });
	EXPECT_TRUE(states(1).empty());
	device->stop();
}

TEST_F(HueRest, BrightnessFactorAndMinimum)
{
	struct Case
	{
		const char* name;
		double factor;
		ColorRgb colour;
		int bri;
	} cases[] = {
		{ "factor 2, bri 0.6: capped", 2.0, ColorRgb(153, 0, 0), 254 },
		{ "factor 0.5, bri 0.6", 0.5, ColorRgb(153, 0, 0), 76 },
		{ "bri 0: at least 1", 1.0, ColorRgb::BLACK, 1 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		QJsonObject deviceConfig = config(QJsonArray{ "1" });
		deviceConfig["brightnessFactor"] = c.factor;
		auto device = started(deviceConfig);
		device->write({ c.colour });
		const std::vector<QJsonObject> sent = states(1);
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0]["bri"], c.bri);
		device->stop();
	}
}

TEST_F(HueRest, SwitchingOnAndOffWithTheSavedStates)
{
	for (const bool restore : { false, true })
	{
		SCOPED_TRACE(restore ? "restore" : "power");
		QJsonObject deviceConfig = config(QJsonArray{ "1", "3" });
		deviceConfig["restoreOriginalState"] = restore;
		forget();
		TestHue device(deviceConfig);
		device.start();
		ASSERT_TRUE(device.componentState());
		// Reading the states only to restore them; on in any case.
		EXPECT_EQ(bridge.requests("GET", BridgeV1::path("lights/1")).size(), restore ? 1u : 0u);
		EXPECT_EQ(states(1), (std::vector<QJsonObject>{ QJsonObject{ { "on", true } } }));

		forget();
		device.stop();
		const QJsonObject expected = restore ? QJsonObject{ { "on", true }, { "xy", QJsonArray{ 0.3, 0.3 } }, { "bri", 200 } }
											 : QJsonObject{ { "on", false } };
		EXPECT_EQ(states(1), (std::vector<QJsonObject>{ expected }));
		EXPECT_EQ(states(3), (std::vector<QJsonObject>{ expected }));
	}
}
