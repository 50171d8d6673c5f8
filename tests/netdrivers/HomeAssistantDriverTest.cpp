// The Home Assistant driver against a scripted server: an HTTP peer on
// loopback that answers the REST light service and the state queries.

#include "DiscoveryRegistryStandIn.h"
#include "common/HttpTestPeer.h"
#include "common/TestClock.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/DriverNetHomeAssistant.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <memory>

using testsupport::HttpTestPeer;

namespace {

// Sent by the driver in every request and searched for in the logs at the end. It is a distinctive
// text, so a hit in a log line cannot be chance.
const QString TOKEN = QStringLiteral("tok-3f9a-secret-77");
const QByteArray TURN_ON = "/api/services/light/turn_on";
const QByteArray TURN_OFF = "/api/services/light/turn_off";

// Lets a test call init, write, powerOn and powerOff one at a time, without the whole of start()
// and stop(). The getters read the driver's own members, so a test sees the error state and the
// retry timer directly.
class TestHomeAssistant : public DriverNetHomeAssistant
{
public:
	using DriverNetHomeAssistant::DriverNetHomeAssistant;
	using DriverNetHomeAssistant::init;
	using DriverNetHomeAssistant::powerOff;
	using DriverNetHomeAssistant::powerOn;
	using DriverNetHomeAssistant::write;
	bool isInError() const { return _isDeviceInError; }
	QString hostName() const { return _hostName; }
	int apiPort() const { return _apiPort; }
	// -1 stands for "no timer yet", so a comparison with 5000 fails cleanly where a null pointer
	// would crash.
	int retryInterval() const { return _retryTimer != nullptr ? _retryTimer->interval() : -1; }
};

QJsonObject parse(const QByteArray& text)
{
	// Text that is broken JSON, or JSON other than an object, gives an empty object. A wrong body
	// then shows up as a failed comparison.
	return QJsonDocument::fromJson(text).object();
}

// Each test gets a new fixture object and so its own server with no recorded requests. SetUp gives
// both light services a successful reply; a test that needs another reply registers the same route
// again before it uses the device.
class HomeAssistant : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// A fatal failure in SetUp keeps the test body from running, so no test talks to a server
		// that is not there.
		ASSERT_TRUE(server.isListening());
		server.on("POST", TURN_ON, HttpTestPeer::json("[]"));
		server.on("POST", TURN_OFF, HttpTestPeer::json("[]"));
	}

	// Lamps as (name, colour model).
	QJsonObject config(const std::vector<std::pair<QString, int>>& lamps) const
	{
		QJsonArray lampList;
		for (const auto& [name, model] : lamps)
			lampList.append(QJsonObject{ { "name", name }, { "colorModel", model } });
		QJsonObject config;
		config["type"] = "home_assistant";
		// The server's own port has to be in the setting, because a host without a port is taken
		// to be on 8123.
		config["homeAssistantHost"] = QString("127.0.0.1:%1").arg(server.port());
		config["longLivedAccessToken"] = TOKEN;
		// Stays 5 whatever the number of lamps; the tests also write frames of other sizes with
		// it.
		config["currentLedCount"] = 5;
		config["lamps"] = lampList;
		return config;
	}

	// Numbering starts at 1, so request i of a frame belongs to lamp i + 1. Model 0 makes the
	// driver send "rgb_color"; model 1 would make it "hs_color".
	static std::vector<std::pair<QString, int>> rgbLamps(int count)
	{
		std::vector<std::pair<QString, int>> lamps;
		for (int i = 1; i <= count; ++i)
			lamps.emplace_back(QString("light.lamp%1").arg(i), 0);
		return lamps;
	}

	// The bodies of the recorded requests, from `first` on.
	std::vector<QJsonObject> bodies(size_t first = 0) const
	{
		std::vector<QJsonObject> result;
		const auto requests = server.requests();
		// With `first` equal to the number of requests the loop does not run and the result is
		// empty.
		for (size_t i = first; i < requests.size(); ++i)
			result.push_back(parse(requests[i].body));
		return result;
	}

	HttpTestPeer server;
};

// Every colour differs from its neighbours in all three channels, so a swapped lamp or channel is
// noticed: colour 3 is (30, 60, 90). Up to 8 colours fit; at 9 the blue value 270 would wrap to
// 14.
std::vector<ColorRgb> colors(int count)
{
	std::vector<ColorRgb> frame;
	for (int i = 1; i <= count; ++i)
		frame.emplace_back(uint8_t(10 * i), uint8_t(20 * i), uint8_t(30 * i));
	return frame;
}

} // namespace

TEST_F(HomeAssistant, EachColourGoesToItsLampInOrder)
{
	struct Case
	{
		int lamps;
		int colours;
		// The smaller of the two counts: with 3 lamps and 5 colours the last two colours are
		// dropped, with 5 lamps and 3 colours the last two lamps get no request.
		int requests;
	} cases[] = { { 3, 5, 3 }, { 5, 3, 3 } };
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.lamps << " lamps, " << c.colours << " colours");
		// The server outlives the single case. Clearing before init also makes the count below
		// show that init itself sends nothing.
		server.clearRequests();
		const QJsonObject deviceConfig = config(rgbLamps(c.lamps));
		TestHomeAssistant device(deviceConfig);
		ASSERT_TRUE(device.init(deviceConfig));

		const std::vector<ColorRgb> frame = colors(c.colours);
		EXPECT_EQ(device.write(frame), 0);
		const auto requests = server.requests();
		// Has to be fatal, since the loop below indexes the requests by the expected count.
		ASSERT_EQ(requests.size(), size_t(c.requests));
		for (int i = 0; i < c.requests; ++i)
		{
			EXPECT_EQ(requests[size_t(i)].method, "POST");
			EXPECT_EQ(requests[size_t(i)].path(), TURN_ON);
			const QJsonObject body = parse(requests[size_t(i)].body);
			EXPECT_EQ(body["entity_id"].toString(), QString("light.lamp%1").arg(i + 1));
			const ColorRgb& color = frame[size_t(i)];
			EXPECT_EQ(body["rgb_color"].toArray(), (QJsonArray{ color.red, color.green, color.blue }));
		}
	}
}

TEST_F(HomeAssistant, HostSettingGivesServerAndPort)
{
	struct Case
	{
		QString setting;
		QString host;
		int port;
	} cases[] = {
		{ "192.0.2.10", "192.0.2.10", 8123 },
		{ "192.0.2.10:8124", "192.0.2.10", 8124 },
		{ "ha.example:443", "ha.example", 443 },
		// A scheme is dropped; the port decides.
		{ "https://192.0.2.10", "192.0.2.10", 8123 },
		{ "http://192.0.2.10:8124/", "192.0.2.10", 8124 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.setting.toStdString());
		QJsonObject deviceConfig = config(rgbLamps(1));
		deviceConfig["homeAssistantHost"] = c.setting;
		TestHomeAssistant device(deviceConfig);
		// init only takes the setting apart and contacts nobody, so addresses reserved for
		// documentation will do.
		ASSERT_TRUE(device.init(deviceConfig));
		EXPECT_EQ(device.hostName(), c.host);
		EXPECT_EQ(device.apiPort(), c.port);
	}

	// Port 443 is spoken to over https (nothing listens there: the call fails at once).
	QJsonObject deviceConfig = config(rgbLamps(1));
	deviceConfig["homeAssistantHost"] = "127.0.0.1:443";
	// The request line is logged under "LEDDEVICE", not under the driver's own log name. With no
	// server to record this call, that line is what shows the scheme.
	LogRecorder restLog("LEDDEVICE");
	TestHomeAssistant device(deviceConfig);
	ASSERT_TRUE(device.init(deviceConfig));
	EXPECT_FALSE(device.powerOn());
	EXPECT_TRUE(restLog.contains("POST begin: [https://127.0.0.1:443/api/services/light/turn_on]"))
		<< restLog.lines().join("\n").toStdString();
}

TEST_F(HomeAssistant, ColourModelsBrightnessAndTransition)
{
	// Both models get the same red but report different brightness. 54 is what a weighted
	// luminance gives (0.2126 * 255 = 54.2), 128 is the middle between the largest and smallest
	// channel (255 / 2 = 127.5, rounded up). The transition is set in milliseconds and sent in
	// seconds, 1500 becoming 1.5. Grey has no hue and is sent as hue 0, saturation 0.
	struct Case
	{
		const char* name;
		int colorModel;
		int constantBrightness;
		int transition;
		ColorRgb color;
		QJsonObject expected;
	} cases[] = {
		{ "RGB, brightness from the colour", 0, 0, 0, ColorRgb(255, 0, 0),
			{ { "entity_id", "light.a" }, { "rgb_color", QJsonArray{ 255, 0, 0 } }, { "brightness", 54 } } },
		{ "HSV, brightness from the luminance", 1, 0, 0, ColorRgb(255, 0, 0),
			{ { "entity_id", "light.a" }, { "hs_color", QJsonArray{ 0, 100 } }, { "brightness", 128 } } },
		{ "transition 1500 ms", 0, 0, 1500, ColorRgb(0, 0, 0),
			{ { "entity_id", "light.a" }, { "transition", 1.5 }, { "rgb_color", QJsonArray{ 0, 0, 0 } },
				{ "brightness", 0 } } },
		{ "HSV grey", 1, 0, 0, ColorRgb(128, 128, 128),
			{ { "entity_id", "light.a" }, { "hs_color", QJsonArray{ 0, 0 } }, { "brightness", 128 } } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		server.clearRequests();
		QJsonObject deviceConfig = config({ { "light.a", c.colorModel } });
		deviceConfig["constantBrightness"] = c.constantBrightness;
		deviceConfig["transition"] = c.transition;
		TestHomeAssistant device(deviceConfig);
		ASSERT_TRUE(device.init(deviceConfig));
		EXPECT_EQ(device.write({ c.color }), 0);
		const auto sent = bodies();
		ASSERT_EQ(sent.size(), 1u);
		// Compares the whole object, so a key too many fails as well: a transition of 0 must leave
		// "transition" out. The order of the keys does not matter.
		EXPECT_EQ(sent[0], c.expected) << QJsonDocument(sent[0]).toJson().toStdString();
	}
}

TEST_F(HomeAssistant, ConstantBrightnessIsSentOnChangeAndEveryTenSeconds)
{
	// Set up before the device, so that the time of power-on is already taken from this clock. The
	// ten seconds then pass without waiting.
	testsupport::TestClock clock(1'000'000);
	QJsonObject deviceConfig = config(rgbLamps(2));
	deviceConfig["constantBrightness"] = 200;
	TestHomeAssistant device(deviceConfig);
	ASSERT_TRUE(device.init(deviceConfig));
	ASSERT_TRUE(device.powerOn());
	// Power-on is one request for both lamps together, not one for each.
	ASSERT_EQ(server.requestCount(), 1u);

	const std::vector<ColorRgb> lit{ ColorRgb(200, 100, 0), ColorRgb(0, 100, 200) };
	// Only pure black counts as dark: (9, 9, 9) keeps the constant brightness of 200.
	const std::vector<ColorRgb> dark{ ColorRgb::BLACK, ColorRgb(9, 9, 9) };
	// Times counted from power-on: the frame at 1000 ms sends the brightness to both lamps and
	// starts the ten seconds. At 10999 ms only 9999 have passed, so just the lamp that turned
	// black gets its new value, 0. That single change does not put off the refresh, which comes at
	// 11000 ms for both lamps. The next one is due at 21000 ms.
	struct Step
	{
		const char* name;
		int64_t advanceMs;
		std::vector<ColorRgb> frame;
		// The "brightness" each lamp gets, -1 for none.
		int brightness[2];
	} steps[] = {
		{ "at power-on", 0, lit, { -1, -1 } },
		{ "one second after power-on", 1000, lit, { 200, 200 } },
		{ "nine seconds later", 9999, lit, { -1, -1 } },
		{ "black and nearly black", 0, dark, { 0, -1 } },
		{ "black again", 0, dark, { -1, -1 } },
		{ "ten seconds after the last refresh", 1, dark, { 0, 200 } },
		{ "a colour again", 0, lit, { 200, -1 } },
		{ "ten more seconds", 10000, lit, { 200, 200 } },
	};
	size_t seen = server.requestCount();
	for (const Step& step : steps)
	{
		SCOPED_TRACE(step.name);
		clock.advance(step.advanceMs);
		ASSERT_EQ(device.write(step.frame), 0);
		const auto sent = bodies(seen);
		seen = server.requestCount();
		// The colour goes to both lamps with every frame; only the "brightness" key is left out
		// when it is not due.
		ASSERT_EQ(sent.size(), 2u);
		for (int lamp = 0; lamp < 2; ++lamp)
		{
			SCOPED_TRACE(lamp);
			const QJsonObject& body = sent[size_t(lamp)];
			// The default of -1 tells a missing key from a brightness of 0, which is a real value
			// here.
			EXPECT_EQ(body["brightness"].toInt(-1), step.brightness[lamp]) << QJsonDocument(body).toJson().toStdString();
		}
	}
}

TEST_F(HomeAssistant, SavedStatesAreRestoredAtPowerOff)
{
	server.on("GET", "/api/states/light.on",
		HttpTestPeer::json(R"({"state":"ON","attributes":{"brightness":100,"rgb_color":[1,2,3],"hs_color":[4,5]}})"));
	server.on("GET", "/api/states/light.off",
		HttpTestPeer::json(R"({"state":"off","attributes":{"brightness":null,"hs_color":[10,20]}})"));
	server.on("GET", "/api/states/light.nostate", HttpTestPeer::json(R"({"attributes":{"brightness":7}})"));
	server.on("GET", "/api/states/light.odd", HttpTestPeer::json(R"([1,2])"));

	// The colour model decides which colour is saved: light.on has both in its reply, but with
	// model 0 only the rgb one is kept. light.off has model 1 and keeps hs.
	QJsonObject deviceConfig = config({ { "light.on", 0 }, { "light.off", 1 }, { "light.nostate", 0 }, { "light.odd", 0 } });
	deviceConfig["restoreOriginalState"] = true;
	LogRecorder log("LEDDEVICE_HOME_ASSISTANT");
	TestHomeAssistant device(deviceConfig);
	ASSERT_TRUE(device.init(deviceConfig));
	ASSERT_TRUE(device.powerOn());
	EXPECT_TRUE(log.contains("Saving state of light.on: state: ON, brightness: 100, rgb: [1,2,3]"))
		<< log.lines().join("\n").toStdString();
	EXPECT_TRUE(log.contains("Saving state of light.off: state: OFF, brightness: -1, hs: [10,20]"));
	EXPECT_TRUE(log.contains("The current state of the light light.odd is unknown"));

	// Sets the requests up to here apart, so that only those of powerOff are compared.
	const size_t before = server.requestCount();
	ASSERT_TRUE(device.powerOff());
	// The restores go out together: in any order. The lamps whose state is
	// not known are switched off, as without restoring.
	std::vector<std::pair<QByteArray, QByteArray>> restores;
	const auto requests = server.requests();
	for (size_t i = before; i < requests.size(); ++i)
		restores.emplace_back(requests[i].path(), QJsonDocument(parse(requests[i].body)).toJson(QJsonDocument::Compact));
	// Sorts by path, then by body. "turn_off" comes before "turn_on", and a single name before a
	// list of names, because a quote sorts before a bracket.
	std::sort(restores.begin(), restores.end());
	// The null brightness of light.off was saved as -1 and is left out again. The two lamps
	// without a known state share one request. Keys are in alphabetical order, as QJsonObject
	// writes them.
	const std::vector<std::pair<QByteArray, QByteArray>> expected{
		{ TURN_OFF, R"({"entity_id":"light.off","hs_color":[10,20]})" },
		{ TURN_OFF, R"({"entity_id":["light.nostate","light.odd"]})" },
		{ TURN_ON, R"({"brightness":100,"entity_id":"light.on","rgb_color":[1,2,3]})" } };
	EXPECT_EQ(restores, expected);
}

TEST_F(HomeAssistant, ErrorForOneLampStopsTheFrameAndRetries)
{
	// The replies are used up in order, one for each request: lamp 1 succeeds, lamp 2 gets the
	// 400. The third would be for lamp 3, which is not asked any more.
	server.on("POST", TURN_ON,
		{ HttpTestPeer::json("[]"), HttpTestPeer::json(R"({"message":"bad"})", 400), HttpTestPeer::json("[]") });
	const QJsonObject deviceConfig = config(rgbLamps(3));
	LogRecorder log("LEDDEVICE_HOME_ASSISTANT");
	TestHomeAssistant device(deviceConfig);
	ASSERT_TRUE(device.init(deviceConfig));
	// write returns 0 even though the frame broke off; the failure shows in the error state and
	// the retry timer.
	EXPECT_EQ(device.write(colors(3)), 0);

	const auto requests = server.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(parse(requests[1].body)["entity_id"].toString(), "light.lamp2");
	EXPECT_TRUE(device.isInError());
	EXPECT_TRUE(log.contains(
		"Device 'home_assistant' is disabled due to an error: '[400 Bad Request] - Check Request Body'"))
		<< log.lines().join("\n").toStdString();
	EXPECT_EQ(device.retryInterval(), 5000);
}

TEST_F(HomeAssistant, RetryAfterAFailedPowerOnSwitchesTheLampsOn)
{
	server.on("POST", TURN_ON, { HttpTestPeer::status(503), HttpTestPeer::json("[]") });
	QJsonObject deviceConfig = config(rgbLamps(2));
	TestHomeAssistant device(deviceConfig);
	device.start();
	EXPECT_FALSE(device.componentState());
	EXPECT_EQ(device.retryInterval(), 5000);

	// No test clock is involved: this really waits until the retry timer of 5000 ms has fired and
	// the second power-on has succeeded.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); }));
	// Read before stop(), which sends a turn_off of its own.
	const auto sent = bodies();
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[1], (QJsonObject{ { "entity_id", QJsonArray{ "light.lamp1", "light.lamp2" } } }));
	device.stop();
}

TEST_F(HomeAssistant, SettingsThatCannotWork)
{
	struct Case
	{
		const char* name;
		QJsonObject change;
		// Empty where the device must merely stay off without being in error. Otherwise it is the
		// exact reason, with the refused name in brackets. Lamp names become part of the path of
		// the state query, so characters that would change a URL are refused.
		QString error;
	} cases[] = {
		{ "no lamps", { { "lamps", QJsonArray() } }, {} },
		{ "no token", { { "longLivedAccessToken", "" } }, {} },
		{ "no host", { { "homeAssistantHost", "" } }, {} },
		{ "slash", { { "lamps", QJsonArray{ QJsonObject{ { "name", "a/b" } } } } }, "Invalid lamp name [a/b]" },
		{ "query", { { "lamps", QJsonArray{ QJsonObject{ { "name", "light.a?x=1" } } } } }, "Invalid lamp name [light.a?x=1]" },
		{ "fragment", { { "lamps", QJsonArray{ QJsonObject{ { "name", "a#b" } } } } }, "Invalid lamp name [a#b]" },
		{ "percent", { { "lamps", QJsonArray{ QJsonObject{ { "name", "a%2Fb" } } } } }, "Invalid lamp name [a%2Fb]" },
		{ "blank", { { "lamps", QJsonArray{ QJsonObject{ { "name", "light.a b" } } } } }, "Invalid lamp name [light.a b]" },
		{ "dots", { { "lamps", QJsonArray{ QJsonObject{ { "name", ".." } } } } }, "Invalid lamp name [..]" },
		{ "empty", { { "lamps", QJsonArray{ QJsonObject{ { "name", "" } } } } }, "Invalid lamp name []" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		QJsonObject deviceConfig = config(rgbLamps(2));
		// Replaces whole settings: a row with "lamps" drops both default lamps, all other settings
		// keep their working values.
		for (auto it = c.change.begin(); it != c.change.end(); ++it)
			deviceConfig[it.key()] = it.value();
		LogRecorder log("LEDDEVICE_HOME_ASSISTANT");
		TestHomeAssistant device(deviceConfig);
		device.start();
		EXPECT_FALSE(device.componentState());
		EXPECT_EQ(device.isInError(), !c.error.isEmpty());
		if (!c.error.isEmpty())
		{
			EXPECT_TRUE(log.contains(QString("Device 'home_assistant' is disabled due to an error: '%1'").arg(c.error)));
		}
	}
	// Never cleared in between, so this covers all the rows together.
	EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HomeAssistant, LampsGoOnAtStartAndOffAtStopWithTheTokenNeverLogged)
{
	LogRecorder driverLog("LEDDEVICE_HOME_ASSISTANT");
	LogRecorder restLog("LEDDEVICE");
	QJsonObject deviceConfig = config(rgbLamps(2));
	TestHomeAssistant device(deviceConfig);
	// A second init (a retry) starts the lamp list afresh.
	ASSERT_TRUE(device.init(deviceConfig));
	device.start();
	ASSERT_TRUE(device.componentState());
	device.updateLeds(colors(2));
	// The power-on and one request for each of the two lamps. Waiting for them keeps stop() from
	// overtaking the frame.
	ASSERT_TRUE(server.waitForRequests(3));
	device.stop();

	const auto requests = server.requests();
	ASSERT_EQ(requests.size(), 4u);
	// Exactly two names, although init has run more than once by now; a list that only grew would
	// hold them twice.
	const QJsonArray both{ "light.lamp1", "light.lamp2" };
	EXPECT_EQ(requests[0].path(), TURN_ON);
	EXPECT_EQ(parse(requests[0].body), (QJsonObject{ { "entity_id", both } }));
	EXPECT_EQ(parse(requests[1].body)["entity_id"].toString(), "light.lamp1");
	EXPECT_EQ(parse(requests[2].body)["entity_id"].toString(), "light.lamp2");
	EXPECT_EQ(requests[3].path(), TURN_OFF);
	EXPECT_EQ(parse(requests[3].body), (QJsonObject{ { "entity_id", both } }));
	for (const auto& request : requests)
	{
		EXPECT_EQ(request.header("Authorization"), "Bearer " + TOKEN.toUtf8());
		EXPECT_EQ(request.header("Content-Type"), "application/json");
	}

	const QStringList lines = driverLog.lines() + restLog.lines();
	// Without a single line the check for the token would pass without having looked at anything.
	EXPECT_FALSE(lines.isEmpty());
	for (const QString& line : lines)
		EXPECT_FALSE(line.contains(TOKEN)) << line.toStdString();
}

TEST(HomeAssistantDiscover, ServersOfTheRegistryOnTheirApiPort)
{
	auto registry = std::make_shared<DiscoveryWrapper>();
	DiscoveryRecord home;
	home.type = DiscoveryRecord::Service::HomeAssistant;
	home.hostName = "homeserver";
	home.address = "192.168.1.2";
	home.port = 8124;
	// A copy, so this record too carries port 8124. The results must show 8123 for both: the
	// recorded port is not used.
	DiscoveryRecord other = home;
	other.hostName = "attic.local";
	other.address = "192.168.1.9";
	registry->records = { home, other };

	nettest::RegistryInstalled installed(registry);
	QJsonObject config;
	config["type"] = "home_assistant";
	TestHomeAssistant device(config);
	const QJsonObject result = device.discover({});
	EXPECT_EQ(result["ledDeviceType"].toString(), "home_assistant");
	EXPECT_EQ(result["devices"].toArray(),
		(QJsonArray{ QJsonObject{ { "value", "192.168.1.2:8123" }, { "name", "192.168.1.2:8123 (homeserver)" } },
			QJsonObject{ { "value", "192.168.1.9:8123" }, { "name", "192.168.1.9:8123 (attic.local)" } } }));
	// One discover asks the registry once, however many servers it returns.
	EXPECT_EQ(registry->calls.load(), 1);

	// A registry that knows no server.
	registry->records.clear();
	EXPECT_EQ(device.discover({})["devices"].toArray(), QJsonArray());
}
