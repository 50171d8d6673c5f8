// The WLED driver against a scripted controller: its REST interface is an
// HTTP peer and its realtime port (reported as "udpport") a UDP socket, both
// on loopback.

#include "DiscoveryRegistryStandIn.h"
#include "NetDriverTestSupport.h"
#include "common/HttpTestPeer.h"
#include "common/WaitFor.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/DiscoveryQuery.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/DriverNetWled.h>
#include <utils/GlobalSignals.h>
#include <utils/JobStop.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

using nettest::countingFrame;
using nettest::frameBytes;
using testsupport::HttpTestPeer;

namespace {

// Lifts the driver's init, open, powerOn, powerOff and write to public and adds read access to its
// state. A test can so go through start() and stop() as a whole, or take the steps one by one, for
// instance init, setPort, open and write without a REST exchange.
class TestWled : public DriverNetWled
{
public:
	using DriverNetWled::DriverNetWled;
	using DriverNetWled::init;
	using DriverNetWled::open;
	using DriverNetWled::powerOff;
	using DriverNetWled::powerOn;
	using DriverNetWled::write;
	bool isInError() const { return _isDeviceInError; }
	int ledCount() const { return _ledCount; }
	int apiPort() const { return _apiPort; }
	QString hostName() const { return _hostName; }
	// The port realtime frames go to. It holds the default until a controller's report or
	// setPort() replaces it, and is separate from apiPort(), which serves the REST calls.
	int udpPort() const { return _port; }
	QString infoSuffix() const { return _infoSuffix; }
};

// Yields an empty object for text that is no JSON object, so a malformed request body shows up as
// a failed comparison with the expected object.
QJsonObject parse(const QByteArray& text)
{
	return QJsonDocument::fromJson(text).object();
}

// Ties both ends of one fake controller together: config() leads the driver to the HTTP peer, and
// the answer built by controller() leads it on to the UDP socket. A frame that arrives at the
// socket has therefore passed through the reported port.
class Wled : public ::testing::Test
{
protected:
	QJsonObject config(int leds) const
	{
		QJsonObject config;
		config["type"] = "wled";
		// The peer's port is not the driver's default API port, so it has to travel in the host
		// string, which init splits at the colon.
		config["host"] = QString("127.0.0.1:%1").arg(rest.port());
		config["currentLedCount"] = leds;
		return config;
	}

	// What the controller answers on GET /json.
	QJsonObject controller(int leds) const
	{
		// The power-off test expects these values back when it restores the state, so "bri" and
		// "ps" must stay in step with its table.
		QJsonObject state{ { "on", true }, { "bri", 80 }, { "ps", 3 } };
		QJsonObject info{ { "leds", QJsonObject{ { "count", leds }, { "maxpwr", 0 } } },
			{ "wifi", QJsonObject{ { "signal", 90 }, { "channel", 6 } } }, { "arch", "esp32" }, { "ver", "0.14.0" },
			{ "uptime", 1234 }, { "udpport", udp.port() } };
		return QJsonObject{ { "state", state }, { "info", info } };
	}

	// Answers both requests of a successful power-on: the GET of the report and the PUT of the new
	// state. A test may call on() again for one of the paths afterwards to replace that answer.
	void serve(const QJsonObject& answer)
	{
		rest.on("GET", "/json", HttpTestPeer::json(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
		rest.on("PUT", "/json/state", HttpTestPeer::json(R"({"success":true})"));
	}

	HttpTestPeer rest;
	UdpPeer udp;
};

} // namespace

TEST_F(Wled, PowerOnSwitchesToLiveModeAndFramesStream)
{
	struct Case
	{
		const char* name;
		QJsonObject extra;
		QJsonObject expected;
	} cases[] = {
		{ "brightness 200", { { "brightnessMaxLevel", 200 } }, { { "on", true }, { "live", true }, { "bri", 200 } } },
		{ "default brightness", {}, { { "on", true }, { "live", true }, { "bri", 255 } } },
		{ "no brightness override", { { "brightnessMax", false }, { "brightnessMaxLevel", 200 } },
			{ { "on", true }, { "live", true } } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The peer outlives the cases of the loop, and the count below has to cover this case
		// alone.
		rest.clearRequests();
		serve(controller(3));
		QJsonObject deviceConfig = config(3);
		// Lays the case's settings over the basic config; an empty set leaves the driver's own
		// defaults in force.
		for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
			deviceConfig[it.key()] = it.value();

		TestWled device(deviceConfig);
		device.start();
		ASSERT_TRUE(device.componentState());

		const auto requests = rest.requests();
		// Exactly two requests: the report is read first, because it names the port, and then the
		// state is written.
		ASSERT_EQ(requests.size(), 2u);
		EXPECT_EQ(requests[0].method, "GET");
		EXPECT_EQ(requests[0].target, "/json");
		EXPECT_EQ(requests[1].method, "PUT");
		EXPECT_EQ(requests[1].target, "/json/state");
		EXPECT_EQ(parse(requests[1].body), c.expected) << requests[1].body.toStdString();
		// The signal value 90 from the report, with two leading spaces.
		EXPECT_EQ(device.infoSuffix(), "  90%");

		// The realtime port is the one the controller reported.
		const std::vector<ColorRgb> frame = countingFrame(3);
		device.updateLeds(frame);
		QCoreApplication::processEvents();
		const auto datagrams = udp.receive(1);
		ASSERT_EQ(datagrams.size(), 1u);
		// Two header bytes and three bytes for each LED: 2 + 3 * 3 = 11 bytes in one datagram.
		EXPECT_EQ(datagrams[0], QByteArray("\x02\xFF", 2) + frameBytes(frame, 0, 3));
		device.stop();
		// They would otherwise still be queued on the shared socket, and the next case's
		// receive(1) would take a black frame for its own.
		udp.receive(2); // the black frames of the switch-off
	}
}

// One LED count with the datagrams a single frame of that size must be cut into, in the order of
// sending.
struct RealtimeCase
{
	int leds;
	// Size and first LED of each datagram.
	std::vector<std::pair<int, int>> datagrams;
};

class WledRealtime : public ::testing::TestWithParam<RealtimeCase>
{
};

TEST_P(WledRealtime, DrgbUpTo490LedsDnrgbAbove)
{
	// No controller takes part here. The steps are called directly, and setPort() supplies the
	// port that a power-on would have read from the report; it comes before open().
	const RealtimeCase& c = GetParam();
	UdpPeer udp;
	QJsonObject config;
	config["type"] = "wled";
	config["host"] = "127.0.0.1";
	config["currentLedCount"] = c.leds;
	TestWled device(config);
	ASSERT_TRUE(device.init(config));
	device.setPort(udp.port());
	ASSERT_EQ(device.open(), 0);

	const std::vector<ColorRgb> frame = countingFrame(c.leds);
	EXPECT_EQ(device.write(frame), 0);
	const auto datagrams = udp.receive(c.datagrams.size());
	// Must stop the test on a mismatch, since the loop below uses one index for both lists.
	ASSERT_EQ(datagrams.size(), c.datagrams.size());

	for (size_t d = 0; d < datagrams.size(); ++d)
	{
		SCOPED_TRACE(testing::Message() << c.leds << " LEDs, datagram " << d);
		const QByteArray& datagram = datagrams[d];
		const int start = c.datagrams[d].second;
		ASSERT_EQ(datagram.size(), c.datagrams[d].first);
		// Up to 490 LEDs the frame fits one datagram of two header bytes plus colours: 2 + 490 * 3
		// = 1472 bytes.
		if (c.leds <= 490)
		{
			EXPECT_EQ(datagram.left(2), QByteArray("\x02\xFF", 2));
			EXPECT_EQ(datagram.mid(2), frameBytes(frame, 0, size_t(c.leds)));
		}
		else
		{
			// Larger frames carry a four-byte header: two fixed bytes, then the index of the
			// datagram's first LED with the high byte first.
			EXPECT_EQ(datagram.left(2), QByteArray("\x04\xFF", 2));
			// The casts matter where char is signed. LED 489 is 0x01E9, and its low byte 0xE9
			// would be widened to a negative number whose set upper bits swallow the high byte.
			EXPECT_EQ((uint8_t(datagram[2]) << 8) | uint8_t(datagram[3]), start);
			// The number of LEDs follows from the size: (1471 - 4) / 3 = 489, so the next datagram
			// starts at LED 489 and the one after it at 978.
			EXPECT_EQ(datagram.mid(4), frameBytes(frame, size_t(start), size_t(datagram.size() - 4) / 3));
		}
	}
}

// The values sit on both sides of the switch. With 491 LEDs the first datagram takes 489 and the
// second the last two, 4 + 2 * 3 = 10 bytes; with 1000 the third takes 1000 - 978 = 22, 4 + 22 * 3
// = 70 bytes. The LED count becomes the test's name, so no count may appear twice.
INSTANTIATE_TEST_SUITE_P(Sizes, WledRealtime,
	::testing::Values(RealtimeCase{ 1, { { 5, 0 } } }, RealtimeCase{ 490, { { 1472, 0 } } },
		RealtimeCase{ 491, { { 1471, 0 }, { 10, 489 } } },
		RealtimeCase{ 1000, { { 1471, 0 }, { 1471, 489 }, { 70, 978 } } }),
	[](const ::testing::TestParamInfo<RealtimeCase>& info) { return std::to_string(info.param.leds); });

TEST(WledFrames, AnotherLedCountDropsTheFrameAndTakesTheCount)
{
	UdpPeer udp;
	QJsonObject config;
	config["type"] = "wled";
	config["host"] = "127.0.0.1";
	// Differs on purpose from the 100 LEDs of the frames below.
	config["currentLedCount"] = 120;
	TestWled device(config);
	ASSERT_TRUE(device.init(config));
	device.setPort(udp.port());
	ASSERT_EQ(device.open(), 0);

	const std::vector<ColorRgb> frame = countingFrame(100);
	// The mismatch is no error to the caller: write returns 0, and the driver takes over the
	// frame's count for the next one.
	EXPECT_EQ(device.write(frame), 0);
	EXPECT_EQ(device.ledCount(), 100);
	EXPECT_EQ(device.write(frame), 0);

	// The first datagram to arrive is the second frame's.
	const auto datagrams = udp.receive(1);
	ASSERT_EQ(datagrams.size(), 1u);
	// 2 header bytes + 100 LEDs * 3 = 302.
	EXPECT_EQ(datagrams[0].size(), 302);
}

// Both ways of leaving live mode end in a single PUT. Without restoring, it turns the lamp off;
// with restoring, it sends back the state read at power-on, with "live" set to false added.
TEST_F(Wled, PowerOffSwitchesOffOrRestoresTheSavedState)
{
	struct Case
	{
		const char* name;
		bool restore;
		QJsonObject expected;
	} cases[] = {
		{ "switch off", false, { { "on", false }, { "live", false } } },
		{ "restore", true, { { "on", true }, { "bri", 80 }, { "ps", 3 }, { "live", false } } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		rest.clearRequests();
		serve(controller(4));
		QJsonObject deviceConfig = config(4);
		deviceConfig["restoreOriginalState"] = c.restore;

		TestWled device(deviceConfig);
		device.start();
		ASSERT_TRUE(device.componentState());
		device.stop();
		EXPECT_FALSE(device.componentState());
		EXPECT_TRUE(device.infoSuffix().isEmpty());

		// Stopping sends two black frames, each 2 header bytes and 4 LEDs * 3 = 12 zero bytes.
		// Receiving both also leaves the socket empty for the next case.
		const auto black = udp.receive(2);
		ASSERT_EQ(black.size(), 2u);
		for (const QByteArray& datagram : black)
			EXPECT_EQ(datagram, QByteArray("\x02\xFF", 2) + QByteArray(12, '\0'));

		const auto requests = rest.requests();
		// The first two requests belong to the power-on; the third is the one that stop() sent.
		ASSERT_EQ(requests.size(), 3u);
		EXPECT_EQ(requests[2].method, "PUT");
		EXPECT_EQ(requests[2].target, "/json/state");
		EXPECT_EQ(parse(requests[2].body), c.expected) << requests[2].body.toStdString();
	}
}

// Three kinds of bad first answer each leave the device off with a reason in the log, and the
// retry then succeeds with no further call from the test.
TEST_F(Wled, FailedPowerOnRetriesUntilTheControllerAnswers)
{
	struct Case
	{
		const char* name;
		HttpTestPeer::Reply first;
		QString reason;
	} cases[] = {
		{ "server error", HttpTestPeer::status(500), "[500 Internal Server Error] - " },
		{ "empty reply", HttpTestPeer::status(200), "Empty WLED config" },
		{ "not JSON", HttpTestPeer::text("hello"), "illegal value" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		rest.clearRequests();
		serve(controller(2));
		// Replaces the GET answer set by serve() with a sequence: the bad reply for the first
		// attempt, the good report for the retry. The PUT answer stays as it was.
		rest.on("GET", "/json",
			{ c.first, HttpTestPeer::json(QJsonDocument(controller(2)).toJson(QJsonDocument::Compact)) });

		LogRecorder log("LEDDEVICE_WLED");
		TestWled device(config(2));
		// Returns with the device still off; the failure is seen in the component state and the
		// log.
		device.start();
		EXPECT_FALSE(device.componentState());
		EXPECT_TRUE(log.contains(QString("Device 'wled' is disabled due to an error: '%1'").arg(c.reason)))
			<< log.lines().join("\n").toStdString();

		// The retry timer (1500 ms) switches it on once the controller answers.
		ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); }));
		EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 1/60)."));
		const auto requests = rest.requests();
		// The failed attempt ended after its GET. Had it gone on to write the state, there would
		// be a fourth request.
		ASSERT_EQ(requests.size(), 3u);
		EXPECT_EQ(requests[0].method, "GET");
		EXPECT_EQ(requests[1].method, "GET");
		EXPECT_EQ(requests[2].method, "PUT");
		device.stop();
	}
}

// An array is valid JSON but holds no report. Unlike the text that does not parse, this costs a
// log entry and the reported values, not the power-on.
TEST_F(Wled, ReplyThatIsNoObjectStillSwitchesOn)
{
	rest.on("GET", "/json", HttpTestPeer::json("[1,2]"));
	rest.on("PUT", "/json/state", HttpTestPeer::json(R"({"success":true})"));
	LogRecorder log("LEDDEVICE_WLED");
	TestWled device(config(2));
	device.start();
	EXPECT_TRUE(device.componentState());
	EXPECT_TRUE(log.contains("Could not read WLED config"));
	// The state was still written after the unusable report.
	ASSERT_EQ(rest.requestCount(), 2u);
	// The controller reported no port: the default one stays.
	EXPECT_EQ(device.udpPort(), 21324);
}

TEST_F(Wled, ControllerReportIsLoggedWithItsWarnings)
{
	QJsonObject answer = controller(50);
	QJsonObject info = answer["info"].toObject();
	info["leds"] = QJsonObject{ { "count", 50 }, { "maxpwr", 850 } };
	info["wifi"] = QJsonObject{ { "signal", 70 }, { "channel", 11 } };
	// toObject() returned a copy, so the changed part has to be put back before the answer is
	// served.
	answer["info"] = info;
	serve(answer);

	LogRecorder log("LEDDEVICE_WLED");
	// 60 LEDs against the 50 reported, to bring out the warning about differing counts.
	TestWled device(config(60));
	device.start();
	ASSERT_TRUE(device.componentState());
	EXPECT_TRUE(log.contains(QString("WLED info => wifi quality: 70% (LOW), wifi channel: 11, leds: 50, arch: esp32, "
									 "ver: 0.14.0, uptime: 1234s, port: %1, power limit: 850mA")
								 .arg(udp.port())))
		<< log.lines().join("\n").toStdString();
	// Set off by the "maxpwr" of 850; the usual report has 0 there.
	EXPECT_TRUE(log.contains("Serious warning: the power limiter in WLED is set"));
	EXPECT_TRUE(log.contains("The number of LEDs defined in Orvexium (60) is different from that defined in WLED (50)"));
	EXPECT_EQ(device.infoSuffix(), "  70%");
}

TEST(WledConfig, HostWithApiPort)
{
	QJsonObject config;
	config["type"] = "wled";
	config["host"] = "127.0.0.1:8080";
	TestWled device(config);
	ASSERT_TRUE(device.init(config));
	EXPECT_EQ(device.hostName(), "127.0.0.1");
	EXPECT_EQ(device.apiPort(), 8080);
	// Realtime frames go to the default port until the controller reports its own.
	EXPECT_EQ(device.udpPort(), 21324);

	// A fresh device, so that the port 8080 taken from the first config cannot linger; without a
	// port in the host the API port is 80.
	config["host"] = "127.0.0.1";
	TestWled plain(config);
	ASSERT_TRUE(plain.init(config));
	EXPECT_EQ(plain.apiPort(), 80);
}

TEST(WledConfig, NoHostIsAnError)
{
	for (const QJsonValue& host : { QJsonValue(QJsonValue::Undefined), QJsonValue("") })
	{
		QJsonObject config;
		config["type"] = "wled";
		// The undefined value stands for a config without the key, so nothing is set for it.
		if (!host.isUndefined())
			config["host"] = host;
		LogRecorder log("LEDDEVICE_WLED");
		TestWled device(config);
		// The failure shows twice: in the return value and in the error state that stays on the
		// device.
		EXPECT_FALSE(device.init(config));
		EXPECT_TRUE(device.isInError());
		EXPECT_TRUE(log.contains("Device 'wled' is disabled due to an error: 'No target hostname nor IP defined'"));
	}
}

// Goes through the steps by hand, with init called twice. Power-on must still reach the controller
// and learn the port from it, since no setPort() is made here.
TEST_F(Wled, SecondInitReusesTheClientAndFramesFlow)
{
	serve(controller(2));
	TestWled device(config(2));
	ASSERT_TRUE(device.init(config(2)));
	ASSERT_TRUE(device.init(config(2)));
	ASSERT_EQ(device.open(), 0);
	ASSERT_TRUE(device.powerOn());
	// One GET and one PUT, both from the power-on: neither init nor open sends a request.
	EXPECT_EQ(rest.requestCount(), 2u);

	const std::vector<ColorRgb> frame = countingFrame(2);
	EXPECT_EQ(device.write(frame), 0);
	const auto datagrams = udp.receive(1);
	ASSERT_EQ(datagrams.size(), 1u);
	EXPECT_EQ(datagrams[0], QByteArray("\x02\xFF", 2) + frameBytes(frame, 0, 2));
}

TEST(WledDiscover, AsksTheRegistryByName)
{
	DiscoveryRecord found;
	found.type = DiscoveryRecord::Service::WLED;
	found.hostName = "wled-kitchen.local";
	found.address = "192.0.2.7";
	found.port = 80;
	// The address is the value to be stored, and the name shown joins it with the host name.
	const QJsonArray expected{ QJsonObject{ { "value", "192.0.2.7" }, { "name", "192.0.2.7 (wled-kitchen.local)" } } };

	auto registry = std::make_shared<DiscoveryWrapper>();
	registry->records = { found };
	QThread registryThread;

	QJsonObject config;
	config["type"] = "wled";
	// Answers the hub's signal just while the constructor runs. After the disconnect a device has
	// nothing but what it took at that moment.
	auto makeDevice = [&]() {
		// The device asks the hub for the registry once, when it is made.
		const auto connection = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalGetDiscoveryWrapper,
			[&](std::shared_ptr<DiscoveryWrapper>& answer) { answer = registry; });
		auto device = std::make_unique<TestWled>(config);
		QObject::disconnect(connection);
		return device;
	};

	// Without the registry's resolver nobody answers.
	EXPECT_EQ(makeDevice()->discover({})["devices"].toArray(), QJsonArray());
	EXPECT_EQ(registry->calls.load(), 0);

	// Global, not tied to a device: it serves those made later too, and is therefore set back to
	// null at the end of the test.
	orvexium::leds::setDiscoveryObjectResolver([](DiscoveryWrapper* wrapper) -> QObject* { return wrapper; });

	// In the calling thread: a direct call.
	QJsonObject result = makeDevice()->discover({});
	EXPECT_EQ(result["ledDeviceType"].toString(), "wled");
	EXPECT_EQ(result["devices"].toArray(), expected);
	EXPECT_EQ(registry->calls.load(), 1);

	// In another thread: a blocking queued call.
	registryThread.start();
	// An object can be moved away only from the thread it lives in, which is still this one.
	registry->moveToThread(&registryThread);
	result = makeDevice()->discover({});
	EXPECT_EQ(result["devices"].toArray(), expected);
	EXPECT_EQ(registry->calls.load(), 2);
	// The way back has to run in the registry's present thread for the same reason. The call
	// blocks, so the registry is home before that thread ends and before reset() destroys it here.
	QMetaObject::invokeMethod(
		registry.get(), [&]() { registry->moveToThread(QCoreApplication::instance()->thread()); },
		Qt::BlockingQueuedConnection);
	registryThread.quit();
	registryThread.wait();

	// The registry gone: an empty list.
	auto orphan = makeDevice();
	// Drops the test's pointer while a device made with the registry still exists. The empty list
	// shows that the device does not keep the registry alive.
	registry.reset();
	EXPECT_EQ(orphan->discover({})["devices"].toArray(), QJsonArray());
	orvexium::leds::setDiscoveryObjectResolver(nullptr);
}

// A device request asks the registry in the registry's thread and waits for
// the answer only until it is asked to stop: at the program's end the
// registry's thread is the one that waits for the request to end.
TEST(WledDiscover, ARequestAskedToStopWaitsNoLongerForTheRegistry)
{
	DiscoveryRecord found;
	found.type = DiscoveryRecord::Service::WLED;
	found.hostName = "wled-porch.local";
	found.address = "192.0.2.8";
	auto registry = std::make_shared<DiscoveryWrapper>();
	registry->records = { found };
	QThread registryThread;
	registryThread.start();
	registry->moveToThread(&registryThread);
	// Stays for the whole test, because every request below makes a device of its own that must
	// find the registry.
	const nettest::RegistryInstalled installed(registry);
	orvexium::leds::setDiscoveryObjectResolver([](DiscoveryWrapper* wrapper) -> QObject* { return wrapper; });

	QJsonObject config;
	config["type"] = "wled";
	// One request as a job: the scope binds the stop flag to the calling thread before the
	// discovery begins. "ended" is set last, once the result is stored.
	const auto discover = [&config](const JobStop::Flag& flag, QJsonArray& devices, std::atomic<bool>& ended) {
		const JobStop::Scope job(flag);
		devices = TestWled(config).discover({})["devices"].toArray();
		ended.store(true);
	};

	// while the registry's thread serves, the request gets its answer
	QJsonArray devices;
	std::atomic<bool> ended{ false };
	discover(std::make_shared<std::atomic<bool>>(false), devices, ended);
	EXPECT_EQ(devices.size(), 1);

	// the registry's thread held: the request waits until its stop, then goes on without an answer
	QSemaphore held;
	// Queued, so this thread goes on at once while the registry's thread gets stuck in acquire().
	// It is posted before the request starts, so the request's call has to wait behind it.
	QMetaObject::invokeMethod(registry.get(), [&held]() { held.acquire(); }, Qt::QueuedConnection);
	auto flag = std::make_shared<std::atomic<bool>>(false);
	// Still true from the first request; it must be cleared before the thread starts, or the wait
	// below would pass at once.
	ended.store(false);
	std::thread request([&]() { discover(flag, devices, ended); });
	// May come before the request has even reached the registry; the outcome must be the same
	// either way.
	flag->store(true);
	EXPECT_TRUE(testsupport::waitFor([&ended]() { return ended.load(); })) << "the request waited on after its stop";
	// (released before the join: a request that waits on fails the test rather than hanging it)
	held.release();
	request.join();
	// The list still held the one device of the first request, so an empty one shows that the
	// stopped request did finish and store its result. Read after the join, when no other thread
	// writes to it.
	EXPECT_EQ(devices, QJsonArray());

	QMetaObject::invokeMethod(
		registry.get(), [&]() { registry->moveToThread(QCoreApplication::instance()->thread()); },
		Qt::BlockingQueuedConnection);
	registryThread.quit();
	registryThread.wait();
	orvexium::leds::setDiscoveryObjectResolver(nullptr);
}
