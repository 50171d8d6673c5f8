// The Nanoleaf driver against a scripted controller: its REST interface is an
// HTTP peer (standing in for port 16021) and its streaming port a UDP socket,
// both on loopback.

#include "NetDriverTestSupport.h"
#include "NetnsTest.h"
#include "UdpResponder.h"
#include "common/HttpTestPeer.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/DriverNetNanoleaf.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

using nettest::be16;
using nettest::byteAt;
using nettest::countingFrame;
using testsupport::HttpTestPeer;

namespace {

// Several tests search captured log lines for this exact text, so it must stay distinctive enough
// that ordinary log output cannot contain it.
const QString TOKEN = QStringLiteral("nl-7c1e-secret-42");
// Built from TOKEN during static initialisation, which runs in order of definition within a source
// file, so TOKEN has to stay above it.
const QByteArray BASE = "/api/v1/" + TOKEN.toUtf8();
// Compared byte for byte with the request body in OnAtStartOffAtStopAndNoBlackFrame, so even the
// spaces around the colons count.
const QByteArray EXT_CONTROL =
	R"({"write" : {"command" : "display", "animType" : "extControl", "extControlVersion" : "v2"}})";

// The controller's REST port is the test peer's.
class TestNanoleaf : public DriverNetNanoleaf
{
public:
	// The port is replaced after the base constructor has run and before init() or start() is
	// called. It applies when the configured host names no port of its own.
	TestNanoleaf(const QJsonObject& deviceConfig, quint16 restPort)
		: DriverNetNanoleaf(deviceConfig)
	{
		_defaultApiPort = restPort;
	}
	using DriverNetNanoleaf::init;
	using DriverNetNanoleaf::write;
	// Tells a device that failed from one that is merely off; componentState() is false for both.
	bool isInError() const { return _isDeviceInError; }
	quint16 udpPort() const { return _port; }
	bool hasRefreshTimer() const { return _refreshTimer != nullptr; }
	// Reads a retry timer that exists as a retry still to come. The layout test expects none, the
	// missing-controller test expects one.
	bool retryPending() const { return _retryTimer != nullptr; }
};

struct Panel
{
	int id;
	int x;
	int y;
	// The default makes an ordinary light panel. The rhythm test passes 1 instead to get a panel
	// the driver leaves out.
	int shape = 2;
};

// Builds the controller's answer to the description request. A negative numPanels means the true
// number of positions, so description(row(2)) reports 2; zero or more is reported as given, even
// if it contradicts the list.
QByteArray description(const std::vector<Panel>& panels, int numPanels = -1)
{
	QJsonArray positions;
	for (const Panel& panel : panels)
		positions.append(QJsonObject{ { "panelId", panel.id }, { "x", panel.x }, { "y", panel.y }, { "o", 0 },
			{ "shapeType", panel.shape } });
	const QJsonObject layout{ { "numPanels", numPanels < 0 ? int(panels.size()) : numPanels }, { "sideLength", 150 },
		{ "positionData", positions } };
	const QJsonObject answer{ { "name", "Shapes 4E2A" }, { "model", "NL42" }, { "manufacturer", "Nanoleaf" },
		{ "firmwareVersion", "9.2.4" }, { "panelLayout", QJsonObject{ { "layout", layout } } } };
	return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// A row of `count` panels with ids 101, 102, ...
std::vector<Panel> row(int count)
{
	std::vector<Panel> panels;
	// All panels share y = 0 and x grows by one side length, 150, so with the default order the
	// ids come out ascending.
	for (int i = 0; i < count; ++i)
		panels.push_back({ 101 + i, 150 * i, 0 });
	return panels;
}

// The panel ids of a streaming datagram.
std::vector<int> panelIds(const QByteArray& datagram)
{
	std::vector<int> ids;
	// Two bytes of panel count come first, then eight bytes per panel. An 18-byte datagram gives
	// offsets 2 and 10, hence two ids. An empty or cut-off datagram yields only its complete
	// entries, without reading past the end.
	for (int offset = 2; offset + 8 <= datagram.size(); offset += 8)
		ids.push_back(be16(datagram, offset));
	return ids;
}

// The position counts entries in the datagram and is not a panel id. The datagram must reach that
// far, since nothing here checks it.
ColorRgb panelColor(const QByteArray& datagram, int position)
{
	// Position 1 starts at 2 + 8 = 10; its id fills bytes 10 and 11, and red, green and blue are
	// bytes 12 to 14.
	const int offset = 2 + 8 * position;
	return ColorRgb(byteAt(datagram, offset + 2), byteAt(datagram, offset + 3), byteAt(datagram, offset + 4));
}

class Nanoleaf : public ::testing::Test
{
protected:
	// A fatal failure here keeps the test body from running, so no test goes on against a peer
	// that has no port.
	void SetUp() override { ASSERT_TRUE(rest.isListening()); }

	// The controller with these panels, streaming to `udp`.
	void serve(const std::vector<Panel>& panels, int numPanels = -1)
	{
		// Tests call this again, or call rest.on for one of these paths afterwards, and count on
		// the newest answer being the one served.
		rest.on("GET", BASE, HttpTestPeer::json(description(panels, numPanels)));
		// The answer names the port of `udp`, which is how the driver's stream ends up at the test
		// socket instead of its default port.
		rest.on("PUT", BASE + "/effects",
			HttpTestPeer::json(QByteArray(R"({"streamControlPort":)") + QByteArray::number(udp.port()) + "}"));
		rest.on("PUT", BASE + "/state", HttpTestPeer::status(204));
	}

	QJsonObject config(int leds) const
	{
		QJsonObject config;
		config["type"] = "nanoleaf";
		config["host"] = "127.0.0.1";
		config["token"] = TOKEN;
		config["currentLedCount"] = leds;
		return config;
	}

	// A started device; null when it did not enable.
	std::unique_ptr<TestNanoleaf> started(const QJsonObject& deviceConfig)
	{
		// Runs the whole start sequence against the REST peer, so serve() has to come first. A
		// device that fails is destroyed here; tests that look at the error or retry state
		// therefore build TestNanoleaf themselves.
		auto device = std::make_unique<TestNanoleaf>(deviceConfig, rest.port());
		device->start();
		if (!device->componentState())
			return nullptr;
		return device;
	}

	// The datagram of one frame written by the device.
	QByteArray frame(TestNanoleaf& device, const std::vector<ColorRgb>& colors)
	{
		// EXPECT is used because ASSERT works only in functions returning void. If no datagram
		// arrives, the result is empty and panelIds() of it is an empty list.
		EXPECT_EQ(device.write(colors), 0);
		const auto datagrams = udp.receive(1);
		return datagrams.empty() ? QByteArray() : datagrams.front();
	}

	// GoogleTest makes a new fixture object for each test, so recorded requests, scripted answers
	// and both ports never carry over from one test to the next.
	HttpTestPeer rest;
	UdpPeer udp;
};

} // namespace

// Bottom up reverses the complete top-down sequence, columns included. Left to right gives 10, 11,
// 12, 13 from the top and so 13, 12, 11, 10 from the bottom; right to left gives 11, 10, 13, 12
// and so 12, 13, 10, 11.
TEST_F(Nanoleaf, PanelsAreOrderedByRowsAndDirection)
{
	// A B (top row)
	// C D
	const std::vector<Panel> panels{ { 10, 0, 100 }, { 11, 100, 100 }, { 12, 0, 0 }, { 13, 100, 0 } };
	struct Case
	{
		const char* name;
		// Held as JSON values so that a case can give the setting either as a number or as text;
		// the last case repeats the third with strings.
		QJsonValue topDown;
		QJsonValue leftRight;
		std::vector<int> ids;
	} cases[] = {
		{ "top down, left to right", 0, 0, { 10, 11, 12, 13 } },
		{ "top down, right to left", 0, 1, { 11, 10, 13, 12 } },
		{ "bottom up, left to right", 1, 0, { 13, 12, 11, 10 } },
		{ "bottom up, right to left", 1, 1, { 12, 13, 10, 11 } },
		{ "bottom up given as text", "1", "0", { 13, 12, 11, 10 } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		serve(panels);
		QJsonObject deviceConfig = config(4);
		deviceConfig["panelOrderTopDown"] = c.topDown;
		deviceConfig["panelOrderLeftRight"] = c.leftRight;
		auto device = started(deviceConfig);
		ASSERT_TRUE(device);
		const std::vector<ColorRgb> colors = countingFrame(4);
		const QByteArray datagram = frame(*device, colors);
		EXPECT_EQ(panelIds(datagram), c.ids);
		// Colours follow the sorted position and not the id: the first LED lights whichever panel
		// the order puts first.
		for (int k = 0; k < 4; ++k)
			EXPECT_EQ(panelColor(datagram, k), colors[size_t(k)]);
	}
}

TEST_F(Nanoleaf, RhythmPanelTakesNoPlaceAndTheDatagramLayout)
{
	std::vector<Panel> panels = row(3);
	// Shape 1 marks the rhythm panel. It stays in the logged total of 4 but takes no LED, so three
	// LEDs fit exactly.
	panels.push_back({ 7, 500, 0, 1 });
	serve(panels);
	LogRecorder log("LEDDEVICE_NANOLEAF");
	auto device = started(config(3));
	ASSERT_TRUE(device);
	EXPECT_TRUE(log.contains("Rhythm panel skipped."));
	EXPECT_TRUE(log.contains("PanelsNum      : 4"));
	EXPECT_TRUE(log.contains("PanelLedCount  : 3"));

	const QByteArray datagram =
		frame(*device, { ColorRgb(1, 2, 3), ColorRgb(4, 5, 6), ColorRgb(7, 8, 9) });
	// The count 0003 is followed by 8 bytes per panel: id 0x0065 = 101, the three colour bytes,
	// and then the same 00 0001 for each. fromHex skips the spaces, and both sides are turned back
	// into spaced hex so that a mismatch is readable.
	EXPECT_EQ(datagram.toHex(' '), QByteArray::fromHex("0003"
													   "0065 010203 00 0001"
													   "0066 040506 00 0001"
													   "0067 070809 00 0001")
										.toHex(' '));
}

TEST_F(Nanoleaf, StartPositionShiftsTheLeds)
{
	serve(row(10));
	QJsonObject deviceConfig = config(6);
	// The largest start that fits: 4 skipped panels plus 6 LEDs make exactly the 10 panels served.
	deviceConfig["panelStartPos"] = 4;
	auto device = started(deviceConfig);
	ASSERT_TRUE(device);

	// No colour of the frame is black, so a black panel is one the frame did not reach.
	std::vector<ColorRgb> colors;
	// Counting starts at 1 because LED 0 of countingFrame would be black; the colours run from (1,
	// 3, 7) to (6, 18, 42).
	for (int i = 1; i <= 6; ++i)
		colors.emplace_back(uint8_t(i), uint8_t(3 * i), uint8_t(7 * i));
	QByteArray datagram = frame(*device, colors);
	// 2 + 10 * 8 = 82 bytes, so skipped panels are sent as well. It is an ASSERT because the loops
	// below index up to the last panel.
	ASSERT_EQ(datagram.size(), 82);
	for (int k = 0; k < 4; ++k)
		EXPECT_EQ(panelColor(datagram, k), ColorRgb::BLACK) << "position " << k;
	// LED 0 lands on panel 4 and LED 5 on panel 9.
	for (int k = 4; k < 10; ++k)
		EXPECT_EQ(panelColor(datagram, k), colors[size_t(k - 4)]) << "position " << k;

	// A frame shorter than the LED count: the missing LEDs are black.
	datagram = frame(*device, { ColorRgb(9, 9, 9), ColorRgb(8, 8, 8) });
	EXPECT_EQ(panelColor(datagram, 4), ColorRgb(9, 9, 9));
	EXPECT_EQ(panelColor(datagram, 5), ColorRgb(8, 8, 8));
	// The preceding frame coloured these panels, so black here also shows that no old colour is
	// kept.
	for (int k = 6; k < 10; ++k)
		EXPECT_EQ(panelColor(datagram, k), ColorRgb::BLACK) << "position " << k;
}

TEST_F(Nanoleaf, LayoutsThatDoNotFitTheLeds)
{
	// The first case has 10 panels and 6 LEDs, so the start may be at most 10 - 6 = 4, and 5 is
	// just one too far. The second fails on the count alone, 5 panels being fewer than 6 LEDs.
	struct Case
	{
		const char* name;
		int panels;
		int leds;
		int startPos;
		QString error;
	} cases[] = {
		{ "start panel past the end", 10, 6, 5,
			"Start panel [5] out of range. Start panel position can be max [4] given [10] panel available!" },
		{ "fewer panels than LEDs", 5, 6, 0, "Not enough panels [5] for configured LEDs [6] found!" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Both cases share one peer, and the request count at the end of the loop body is per
		// case.
		rest.clearRequests();
		serve(row(c.panels));
		QJsonObject deviceConfig = config(c.leds);
		deviceConfig["panelStartPos"] = c.startPos;
		LogRecorder log("LEDDEVICE_NANOLEAF");
		TestNanoleaf device(deviceConfig, rest.port());
		device.start();
		EXPECT_FALSE(device.componentState());
		EXPECT_TRUE(device.isInError());
		// Waiting would not change a layout that does not fit, so unlike an unreachable controller
		// this error schedules no retry.
		EXPECT_FALSE(device.retryPending());
		EXPECT_TRUE(log.contains(QString("Device 'nanoleaf' is disabled due to an error: '%1'").arg(c.error)))
			<< log.lines().join("\n").toStdString();
		// Only the description was asked for.
		EXPECT_EQ(rest.requestCount(), 1u);
	}
}

TEST_F(Nanoleaf, StreamGoesWhereTheControllerSays)
{
	serve(row(2));
	auto device = started(config(2));
	ASSERT_TRUE(device);
	EXPECT_EQ(device->udpPort(), udp.port());
	// 2 + 2 * 8 = 18 bytes: the frame really arrives at the announced port, beyond the port merely
	// being stored.
	EXPECT_EQ(frame(*device, countingFrame(2)).size(), 18);

	// An answer without a body keeps the default streaming port.
	rest.on("PUT", BASE + "/effects", HttpTestPeer::status(204));
	auto quiet = started(config(2));
	ASSERT_TRUE(quiet);
	EXPECT_EQ(quiet->udpPort(), 60222);

	// An answer that names no usable port keeps it too.
	rest.on("PUT", BASE + "/effects", HttpTestPeer::json(R"({"streamControlPort":0})"));
	auto zero = started(config(2));
	ASSERT_TRUE(zero);
	EXPECT_EQ(zero->udpPort(), 60222);
}

TEST_F(Nanoleaf, OnAtStartOffAtStopAndNoBlackFrame)
{
	serve(row(2));
	LogRecorder log("LEDDEVICE_NANOLEAF");
	QJsonObject deviceConfig = config(2);
	// Given on purpose: the driver has to report it as ignored, keep the refresh time at 0 and
	// create no timer.
	deviceConfig["refreshTime"] = 100;
	auto device = started(deviceConfig);
	ASSERT_TRUE(device);
	EXPECT_TRUE(log.contains("Device Nanoleaf does not require setting refresh time. Refresh time is ignored."));
	EXPECT_EQ(device->getRefreshTime(), 0);
	EXPECT_FALSE(device->hasRefreshTimer());

	device->stop();
	const auto requests = rest.requests();
	// The whole exchange in order: description, two effects requests, power on, power off. The
	// size is asserted first because the entries are indexed below.
	ASSERT_EQ(requests.size(), 5u);
	EXPECT_EQ(requests[0].method + ' ' + requests[0].path(), "GET " + BASE);
	EXPECT_EQ(requests[1].method + ' ' + requests[1].path(), "PUT " + BASE + "/effects");
	EXPECT_EQ(requests[1].body, EXT_CONTROL);
	EXPECT_EQ(requests[2].method + ' ' + requests[2].path(), "PUT " + BASE + "/effects");
	EXPECT_EQ(requests[3].method + ' ' + requests[3].path(), "PUT " + BASE + "/state");
	EXPECT_EQ(requests[3].body, R"({"on":{"value":true}})");
	EXPECT_EQ(requests[4].method + ' ' + requests[4].path(), "PUT " + BASE + "/state");
	EXPECT_EQ(requests[4].body, R"({"on":{"value":false}})");

	// The optional has to hold a value before an empty list can count as proof that nothing was
	// sent.
	const auto leftover = udp.receiveUpToMarker();
	ASSERT_TRUE(leftover.has_value());
	EXPECT_TRUE(leftover->empty()) << leftover->size() << " datagram(s) at switch-off";
}

TEST_F(Nanoleaf, SecondInitKeepsTheClientAndTheTokenOutOfTheLogs)
{
	serve(row(3));
	LogRecorder log("LEDDEVICE_NANOLEAF");
	// The REST lines are logged under this other name, so the token search has to cover both
	// recorders.
	LogRecorder restLog("LEDDEVICE");
	const QJsonObject deviceConfig = config(3);
	TestNanoleaf device(deviceConfig, rest.port());
	// Other tests call only start(). Two explicit calls beforehand check that repeated
	// initialisation still leaves a working REST client and one entry per panel in the list.
	ASSERT_TRUE(device.init(deviceConfig));
	ASSERT_TRUE(device.init(deviceConfig));
	device.start();
	ASSERT_TRUE(device.componentState());
	EXPECT_EQ(panelIds(frame(device, countingFrame(3))), (std::vector<int>{ 101, 102, 103 }));

	const QStringList lines = log.lines() + restLog.lines();
	// Shows that request paths were logged at all; without it the search below would also pass on
	// an empty log.
	EXPECT_TRUE(restLog.contains("/api/v1/***")) << restLog.lines().join("\n").toStdString();
	for (const QString& line : lines)
		EXPECT_FALSE(line.contains(TOKEN)) << line.toStdString();
}

TEST_F(Nanoleaf, ControllerMissingAtStartIsRetried)
{
	serve(row(2));
	// Replaces the description answer from serve() with a sequence: the first request gets 503,
	// the retry gets the panels.
	rest.on("GET", BASE, { HttpTestPeer::status(503), HttpTestPeer::json(description(row(2))) });
	LogRecorder log("LEDDEVICE_NANOLEAF");
	TestNanoleaf device(config(2), rest.port());
	device.start();
	EXPECT_FALSE(device.componentState());
	// The device is off but not given up, which separates this failure from the layout errors.
	EXPECT_TRUE(device.retryPending());
	EXPECT_TRUE(log.contains("Device 'nanoleaf' is disabled due to an error: '[503 Service Unavailable] - '"))
		<< log.lines().join("\n").toStdString();

	// No call restarts the device here; the pending retry alone has to bring it up.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); }));
	EXPECT_EQ(panelIds(frame(device, countingFrame(2))), (std::vector<int>{ 101, 102 }));
	device.stop();
}

TEST_F(Nanoleaf, PropertiesAndIdentificationAskTheGivenController)
{
	rest.on("GET", BASE + "/panelLayout/layout", HttpTestPeer::json(R"({"numPanels":2})"));
	rest.on("PUT", BASE + "/identify", HttpTestPeer::status(204));
	LogRecorder log("LEDDEVICE_NANOLEAF");

	QJsonObject config;
	config["type"] = "nanoleaf";
	// The default REST port is one nobody listens on: the port in "host" decides.
	TestNanoleaf device(config, 9);
	const QJsonObject params{ { "host", QString("127.0.0.1:%1").arg(rest.port()) }, { "token", TOKEN },
		{ "filter", "panelLayout/layout" } };
	// The filter becomes the rest of the path below the token, and the answer is wrapped in
	// "properties".
	EXPECT_EQ(device.getProperties(params), (QJsonObject{ { "properties", QJsonObject{ { "numPanels", 2 } } } }));
	device.identify(params);
	// Without a host the result is an empty object and nothing is sent, which the count of two
	// requests below confirms.
	EXPECT_EQ(device.getProperties({}), QJsonObject());

	const auto requests = rest.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].method + ' ' + requests[0].path(), "GET " + BASE + "/panelLayout/layout");
	EXPECT_EQ(requests[1].method + ' ' + requests[1].path(), "PUT " + BASE + "/identify");
	EXPECT_TRUE(log.contains(R"("token":"***")")) << log.lines().join("\n").toStdString();
	for (const QString& line : log.lines())
		EXPECT_FALSE(line.contains(TOKEN)) << line.toStdString();

	// An error answer is logged and the request still answers.
	QJsonObject other = params;
	// No answer is scripted for this path, so the peer replies 404. The result then still has an
	// empty "properties" object, unlike the call without parameters.
	other["filter"] = "missing";
	EXPECT_EQ(device.getProperties(other), (QJsonObject{ { "properties", QJsonObject() } }));
	EXPECT_TRUE(log.contains("nanoleaf get properties failed with error: '[404 Not Found] - Check Resource given'"));
}

TEST(NanoleafHost, HostAndPortOfAHostText)
{
	// A single colon separates a port, but a bare IPv6 address has several and is taken whole,
	// even if its last group looks like a port. Only brackets let an IPv6 address carry one.
	struct Case
	{
		QString text;
		QString host;
		int port;
	} cases[] = {
		{ "192.0.2.5", "192.0.2.5", 16021 },
		{ "192.0.2.5:1234", "192.0.2.5", 1234 },
		{ "panels.local:80", "panels.local", 80 },
		{ "[fe80::1]:1234", "fe80::1", 1234 },
		{ "[fe80::1]", "fe80::1", 16021 },
		{ "fe80::1", "fe80::1", 16021 },
		{ "2001:db8::5:1234", "2001:db8::5:1234", 16021 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text.toStdString());
		QString host;
		// Starts at a value that no case expects, so the function has to write the default port
		// itself.
		int port = 0;
		DriverNetNanoleaf::splitHostPort(c.text, 16021, host, port);
		EXPECT_EQ(host, c.host);
		EXPECT_EQ(port, c.port);
	}
}

TEST(NanoleafConfig, NoHostAndDiscovery)
{
	QJsonObject config;
	config["type"] = "nanoleaf";
	LogRecorder log("LEDDEVICE_NANOLEAF");
	TestNanoleaf device(config, 9);
	EXPECT_FALSE(device.init(config));
	EXPECT_TRUE(log.contains("Device 'nanoleaf' is disabled due to an error: 'No target hostname nor IP defined'"));
	// (discovery searches over SSDP: NetnsNanoleaf)
}

// ---- SSDP search, by multicast: only inside the test's own network namespace ---------------------

class NetnsNanoleaf : public nettest::InTestNamespace
{
};

TEST_F(NetnsNanoleaf, DiscoveryListsTheControllersAnsweringSsdp)
{
	nettest::UdpResponder network(nettest::UdpResponder::groupMember(QStringLiteral("239.255.255.250"), 1900));
	ASSERT_TRUE(network.isOpen());
	// The answer has the form of an HTTP response in one datagram. The nl-devicename header has no
	// field of its own in the result and should turn up under "other".
	const auto answer = [](const QByteArray& location, const QByteArray& st) {
		return "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nLocation: " + location + "\r\nST: " + st
			   + "\r\nnl-devicename: Shapes\r\n\r\n";
	};
	// The first two search targets are Nanoleaf's; the third is a general UPnP device type that
	// must be left out of the list.
	const std::vector<QByteArray> controllers = { answer("http://127.0.0.1:16021", "nanoleaf_aurora:light"),
		answer("http://127.0.0.2:16021", "nanoleaf:nl29"), answer("http://127.0.0.3:80", "urn:schemas-upnp-org:device:basic:1") };
	network.setScript([&controllers](const QByteArray& request) {
		return request.startsWith("M-SEARCH") ? controllers : std::vector<QByteArray>();
	});

	QJsonObject config;
	config["type"] = "nanoleaf";
	TestNanoleaf device(config, 9);
	const QJsonObject result = device.discover({});
	// One search for ssdp:all goes out, so every kind of device may answer and the driver has to
	// pick its own by the ST header.
	ASSERT_EQ(network.received().size(), 1u);
	EXPECT_TRUE(network.received()[0].contains("\r\nST: ssdp:all\r\n"));
	const QJsonArray devices = result["devices"].toArray();
	ASSERT_EQ(devices.size(), 2) << QJsonDocument(result).toJson().toStdString();
	EXPECT_EQ(devices[0].toObject()["ip"].toString(), "127.0.0.1");
	EXPECT_EQ(devices[0].toObject()["st"].toString(), "nanoleaf_aurora:light");
	EXPECT_EQ(devices[0].toObject()["port"].toInt(), 16021);
	EXPECT_EQ(devices[0].toObject()["other"].toObject(), (QJsonObject{ { "nl-devicename", "Shapes" } }));
	EXPECT_EQ(devices[1].toObject()["ip"].toString(), "127.0.0.2");
	EXPECT_EQ(devices[1].toObject()["st"].toString(), "nanoleaf:nl29");

	// only devices of other kinds answering: none
	network.setScript([&controllers](const QByteArray&) { return std::vector<QByteArray>{ controllers[2] }; });
	// A search without a match still returns the device type and an empty array, not an empty
	// object.
	EXPECT_EQ(device.discover({}), (QJsonObject{ { "ledDeviceType", "nanoleaf" }, { "devices", QJsonArray() } }));
}
