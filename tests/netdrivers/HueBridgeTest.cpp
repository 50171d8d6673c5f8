// The Philips Hue bridge side against a scripted bridge (the HTTP test peer
// with the bridge's routes): where requests go, what the bridge's facts and
// maps become, which replies count as errors, and the requests of discovery
// and identification.

#include "HueTestSupport.h"
#include "NetnsTest.h"
#include "UdpResponder.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/DiscoveryQuery.h>
#include <utils/GlobalSignals.h>

#include <gtest/gtest.h>

#include <QThread>

#include <memory>

using namespace huetest;

namespace {

// Sets the flags by hand, so that a test can call initRestAPI or setBridgeConfig alone, without an
// init and the requests that come with it.
class V2Flag : public TestHue
{
public:
	using TestHue::TestHue;
	void useApiV2(bool v2) { _useApiV2 = v2; }
	void useEntertainment(bool on) { _useEntertainmentAPI = on; }
	unsigned apiMajor() const { return _apiMajor; }
	unsigned apiMinor() const { return _apiMinor; }
	unsigned apiPatch() const { return _apiPatch; }
};

} // namespace

TEST(HueBridge, OutputNamesTheVersion1Bridge)
{
	BridgeV1 bridge;
	QJsonObject config = hueConfig(bridge.output(), 3);
	config["lightIds"] = QJsonArray{ "1" };
	config["useEntertainmentAPI"] = false;

	TestHue device(config);
	ASSERT_TRUE(device.init(config));
	const auto requests = bridge.peer.requests();
	// Fatal, because the first request is looked at next.
	ASSERT_FALSE(requests.empty());
	EXPECT_EQ(requests[0].method, "GET");
	EXPECT_EQ(requests[0].target, BridgeV1::path());
	// The key is in the path, never in a header.
	EXPECT_TRUE(requests[0].header("hue-application-key").isEmpty());
	// The port comes out of the "host:port" text of the output setting.
	EXPECT_EQ(device.restUrl().port(), bridge.peer.port());
	EXPECT_EQ(device.restUrl().scheme(), "http");
}

TEST(HueBridge, Version2GoesToHttpsOn443WhateverTheOutputSays)
{
	V2Flag device(QJsonObject{ { "type", "philipshue" } });
	// Must be set before initRestAPI, which chooses scheme, port and path by it.
	device.useApiV2(true);
	device.initRestAPI("127.0.0.1", 8080, USER);
	EXPECT_EQ(device.restUrl().scheme(), "https");
	EXPECT_EQ(device.restUrl().port(), 443);
	EXPECT_EQ(device.restUrl().host(), "127.0.0.1");
	// No key in the path here: version 2 sends it in a header.
	EXPECT_EQ(device.restUrl().path(), "");

	// The same device goes back to version 1. The second call has to replace the whole address:
	// scheme, port 8080 and the path with the key, with nothing left of the first.
	device.useApiV2(false);
	device.initRestAPI("127.0.0.1", 8080, USER);
	EXPECT_EQ(device.restUrl().scheme(), "http");
	EXPECT_EQ(device.restUrl().port(), 8080);
	EXPECT_EQ(device.restUrl().path(), "/api/" + USER);
}

TEST(HueBridge, Version2RequestsCarryTheKeyInTheirHeader)
{
	BridgeV2 bridge;
	QJsonObject config = hueConfig("127.0.0.1", 2);
	config["useEntertainmentAPIV2"] = true;
	config["entertainmentConfigurationId"] = GROUP_V2;

	// The config names the host only; the port of the scripted bridge is handed to TestHue
	// separately.
	TestHue device(config, bridge.peer.port());
	ASSERT_TRUE(device.init(config));
	const auto requests = bridge.peer.requests();
	// The first three requests have a fixed order. More may follow, and the loop below checks the
	// key on those too.
	ASSERT_GE(requests.size(), 3u);
	EXPECT_EQ(requests[0].target, "/clip/v2/resource");
	EXPECT_EQ(requests[1].target, "/auth/v1");
	EXPECT_EQ(requests[2].target, "/api/config");
	for (const HttpTestPeer::Request& request : requests)
		EXPECT_EQ(request.header("hue-application-key"), USER.toUtf8()) << request.target.toStdString();
}

TEST(HueBridge, ApiVersionDecidesWhetherTheBridgeCanStream)
{
	// Streaming starts with 1.22. The major number counts first, so 2.0.0 is ready although its
	// minor number is below 22. Parts that are not given are 0: "1" is read as 1.0.0 and is too
	// old.
	struct Case
	{
		const char* version;
		bool ready;
		unsigned major, minor, patch;
	} cases[] = {
		{ "1.21.0", false, 1, 21, 0 },
		{ "1.22.0", true, 1, 22, 0 },
		{ "2.0.0", true, 2, 0, 0 },
		{ "1", false, 1, 0, 0 },
		{ "", false, 0, 0, 0 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.version);
		V2Flag device(QJsonObject{ { "type", "philipshue" } });
		// Switched on first, since otherwise the check that an old bridge turns it off would pass
		// without proving anything.
		device.useEntertainment(true);
		// The version sits inside a "config" object, as in the full reply of a version 1 bridge.
		device.setBridgeConfig(QJsonDocument(QJsonObject{ { "config", bridgeConfig(c.version) } }));
		EXPECT_EQ(device.entertainmentReady(), c.ready);
		// A bridge that cannot stream turns streaming off.
		EXPECT_EQ(device.entertainment(), c.ready);
		EXPECT_EQ(device.apiMajor(), c.major);
		EXPECT_EQ(device.apiMinor(), c.minor);
		EXPECT_EQ(device.apiPatch(), c.patch);
	}
}

TEST(HueBridge, ErrorRepliesOfVersion1)
{
	const QJsonArray typeThree{ QJsonObject{
		{ "error", QJsonObject{ { "type", 3 }, { "address", "/x" }, { "description", "d" } } } } };
	const QJsonArray type901{ QJsonObject{
		{ "error", QJsonObject{ { "type", 901 }, { "address", "/" }, { "description", "Internal error, 404" } } } } };

	// `counts` is what checkApiError returns, `inError` what becomes of the device. The two differ
	// for a suppressed error: it still counts, but is only logged and leaves the device enabled.
	// Type 901 does not count at all, and neither does the error object of version 2, because this
	// check is about the list that version 1 replies with.
	struct Case
	{
		const char* name;
		QJsonDocument reply;
		bool suppress;
		bool counts;
		bool inError;
		QString line;
	} cases[] = {
		{ "type 3", QJsonDocument(typeThree), false, true, true,
			"Device 'philipshue' is disabled due to an error: '(3) d, Resource:/x'" },
		{ "type 3, suppressed", QJsonDocument(typeThree), true, true, false, "Suppresing error: (3) d, Resource:/x" },
		{ "type 901", QJsonDocument(type901), false, false, false, {} },
		{ "success", QJsonDocument(QJsonArray{ QJsonObject{ { "success", QJsonObject() } } }), false, false, false, {} },
		{ "empty list", QJsonDocument(QJsonArray()), false, false, false, {} },
		{ "version 2 error object", QJsonDocument(QJsonObject{ { "errors", QJsonArray{ QJsonObject{ { "description", "x" } } } } }),
			false, false, false, {} },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogRecorder log("LEDDEVICE_PHILIPSHUE");
		// A new device for each row, so that the error state of one does not carry over to the
		// next.
		TestHue device(QJsonObject{ { "type", "philipshue" } });
		EXPECT_EQ(device.checkApiError(c.reply, c.suppress), c.counts);
		EXPECT_EQ(device.isInError(), c.inError);
		if (!c.line.isEmpty())
		{
			EXPECT_TRUE(log.contains(c.line)) << log.lines().join("\n").toStdString();
		}
	}
}

TEST(HueBridge, GroupNamesAndVersion2LightKeys)
{
	BridgeV1 bridge;
	QJsonObject config = hueConfig(bridge.output(), 2);
	config["useEntertainmentAPI"] = true;
	config["groupId"] = 5;
	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(config);
	ASSERT_TRUE(device.init(config));
	EXPECT_EQ(device.groupName(), "TV");
	// An unknown group gives an empty name and a log line, not an error.
	EXPECT_EQ(device.getGroupName(9), "");
	EXPECT_TRUE(log.contains("Group ID 9 doesn't exists on this bridge"));

	// Version-2 lights are kept by their version-1 id; without one they share the empty key.
	const QJsonObject first{ { "id", "a" }, { "type", "light" } };
	const QJsonObject second{ { "id", "b" }, { "type", "light" } };
	const QJsonObject numbered{ { "id", "c" }, { "type", "light" }, { "id_v1", "/lights/3" } };
	// Four resources become two entries. The room is left out because it is not a light; "a" and
	// "b" have no "id_v1" and meet under the same key, where the later one, "b", stays.
	device.setLightsMapV2(QJsonDocument(QJsonObject{ { "data", QJsonArray{ first, second, numbered,
																	  QJsonObject{ { "id", "g" }, { "type", "room" } } } } }));
	ASSERT_EQ(device.lightsMapV2().size(), 2);
	EXPECT_EQ(device.lightsMapV2().value("")["id"].toString(), "b");
	EXPECT_EQ(device.lightsMapV2().value("/lights/3")["id"].toString(), "c");
}

TEST(HueBridge, SettingsThatCannotReachABridge)
{
	// One bridge for all rows, so the request count at the end speaks for every one of them.
	BridgeV1 bridge;
	struct Case
	{
		const char* name;
		QString output;
		// In version 1 the user name is part of the request path. A slash, "?", "#", "%", a blank
		// or a line end would change where the request goes or what it says, and ".." would step
		// up in the path, so all of them are refused before anything is sent.
		QString user;
		QString reason;
	} cases[] = {
		{ "no output", "", USER, "No target hostname nor IP defined" },
		{ "only a colon", ":", USER, "No target hostname nor IP defined" },
		{ "slash in the user", bridge.output(), "a/b", "Invalid user name" },
		{ "query in the user", bridge.output(), "a?b", "Invalid user name" },
		{ "fragment in the user", bridge.output(), "a#b", "Invalid user name" },
		{ "escape in the user", bridge.output(), "a%2Fb", "Invalid user name" },
		{ "blank in the user", bridge.output(), "a b", "Invalid user name" },
		{ "line end in the user", bridge.output(), "a\r\nX: y", "Invalid user name" },
		{ "user of dots", bridge.output(), "..", "Invalid user name" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		QJsonObject config = hueConfig(c.output, 1);
		config["username"] = c.user;
		config["lightIds"] = QJsonArray{ "1" };
		LogRecorder log("LEDDEVICE_PHILIPSHUE");
		TestHue device(config);
		EXPECT_FALSE(device.init(config));
		EXPECT_TRUE(device.isInError());
		EXPECT_TRUE(log.contains(QString("Device 'philipshue' is disabled due to an error: '%1'").arg(c.reason)))
			<< log.lines().join("\n").toStdString();
	}
	// None of them sent a request.
	EXPECT_EQ(bridge.peer.requestCount(), 0u);
}

TEST(HueBridge, BridgeWithoutAnswerOrLightsIsAnError)
{
	struct Case
	{
		const char* name;
		HttpTestPeer::Reply reply;
		QString reason;
		// Whether the row also plays the recovery: the bridge comes back and the device has to
		// switch itself on.
		bool retried;
	} cases[] = {
		{ "no answer", HttpTestPeer::status(500), "Could not read the bridge details", true },
		{ "no lights", jsonReply(QJsonObject{ { "config", bridgeConfig("1.50.0") }, { "lights", QJsonObject() } }),
			"No light-IDs found at the Philips Hue Bridge", false },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Made anew for each row, because the route is replaced below and must not stay that way
		// for the next one.
		BridgeV1 bridge;
		// Takes the place of the bridge's normal reply and so has to come before init, which reads
		// it.
		bridge.peer.on("GET", BridgeV1::path(), c.reply);
		QJsonObject config = hueConfig(bridge.output(), 1);
		config["lightIds"] = QJsonArray{ "1" };
		LogRecorder log("LEDDEVICE_PHILIPSHUE");
		TestHue device(config);
		EXPECT_FALSE(device.init(config));
		EXPECT_TRUE(log.contains(QString("Device 'philipshue' is disabled due to an error: '%1'").arg(c.reason)))
			<< log.lines().join("\n").toStdString();
		if (c.retried)
		{
			// The bridge answers again: 2000 ms later the device is initialised and on.
			bridge.serve();
			// Nothing calls the device again here; it has to come on through its own retry after
			// the failed init.
			ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); }))
				<< log.lines().join("\n").toStdString();
			// Ends the running device while its bridge still exists to answer.
			device.stop();
		}
	}
}

TEST(HueBridge, IdentifyAndPropertiesAskTheGivenBridge)
{
	BridgeV1 bridge;
	bridge.peer.on("GET", BridgeV1::path("config"), jsonReply(QJsonObject{ { "name", "Test Bridge" } }));
	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(QJsonObject{ { "type", "philipshue" } });

	// The device was never initialised: host, user and light all come from the parameters.
	device.identify(QJsonObject{ { "host", bridge.output() }, { "user", USER }, { "lightId", 3 } });
	auto puts = bridge.requests("PUT", BridgeV1::path("lights/3/state"));
	ASSERT_EQ(puts.size(), 1u);
	// Identifying takes a single PUT that turns the light on and sets the "select" alert.
	EXPECT_EQ(parse(puts[0].body), (QJsonObject{ { "on", true }, { "alert", "select" } }));

	// The filter is the last part of the path that is asked, and the reply comes back under
	// "properties".
	const QJsonObject properties =
		device.getProperties(QJsonObject{ { "host", bridge.output() }, { "user", USER }, { "filter", "config" } });
	EXPECT_EQ(properties["properties"].toObject()["name"].toString(), "Test Bridge");

	// Without a host nothing is asked.
	const size_t before = bridge.peer.requestCount();
	// A lone colon names no host, so the result has no "properties" at all; identify below has no
	// "host" parameter.
	EXPECT_FALSE(device.getProperties(QJsonObject{ { "host", ":" }, { "user", USER } }).contains("properties"));
	device.identify(QJsonObject{ { "user", USER }, { "lightId", 3 } });
	EXPECT_EQ(bridge.peer.requestCount(), before);

	// The key is part of the paths asked above, so a log line that shows a full path would give it
	// away.
	for (const QString& line : log.lines())
		EXPECT_FALSE(line.contains(USER)) << line.toStdString();
}

namespace {

// Stands in for the discovery registry (a class of a higher library the
// drivers only know by name).
class HueRegistry : public QObject
{
	Q_OBJECT

public:
	QList<DiscoveryRecord> records;

public slots:
	// Called through Qt's meta-object, since the drivers do not know this class. It must stay a
	// slot of exactly this name; a plain rename would compile and yet find no bridges.
	QList<DiscoveryRecord> getPhilipsHUE() { return records; }
};

} // namespace

TEST(HueBridge, DiscoverListsTheBridgesTheRegistryKnows)
{
	QJsonObject config{ { "type", "philipshue" } };
	auto registry = std::make_shared<HueRegistry>();
	DiscoveryRecord https;
	https.type = DiscoveryRecord::Service::HueBridge;
	https.address = "192.0.2.10";
	https.port = 443;
	// A copy with a port other than 443. It shows that only 443 is turned into 80, while 8080
	// comes back as it is.
	DiscoveryRecord other = https;
	other.address = "192.0.2.11";
	other.port = 8080;
	registry->records = { https, other };

	// The registry's handle as the hub hands it out; the resolver gives the object back.
	const std::shared_ptr<DiscoveryWrapper> handle(registry, reinterpret_cast<DiscoveryWrapper*>(registry.get()));
	// The handle shares ownership with the registry, but its pointer has a type the object does
	// not really have. It may only be passed on and cast back, never used as a DiscoveryWrapper.
	// The connection lasts just for the constructor, where the device asks for the handle;
	// afterwards it is cut, so that no later device is answered with this registry.
	const auto connection = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalGetDiscoveryWrapper,
		[&](std::shared_ptr<DiscoveryWrapper>& answer) { answer = handle; });
	TestHue device(config);
	QObject::disconnect(connection);

	// (without an answer from the registry the bridges are searched over SSDP: NetnsHueBridge)
	orvexium::leds::setDiscoveryObjectResolver(
		[](DiscoveryWrapper* wrapper) -> QObject* { return reinterpret_cast<HueRegistry*>(wrapper); });
	// Goes from the handle through the resolver to the HueRegistry and there calls the slot.
	const QJsonObject result = device.discover({});
	// The resolver is global. Left in place, it would cast the handle of another test to a
	// HueRegistry.
	orvexium::leds::setDiscoveryObjectResolver(nullptr);
	EXPECT_EQ(result["ledDeviceType"].toString(), "philipshue");
	// The registry lists the bridges' HTTPS port; the version-1 interface is on 80.
	EXPECT_EQ(result["devices"].toArray(),
		(QJsonArray{ QJsonObject{ { "ip", "192.0.2.10" }, { "port", 80 } },
			QJsonObject{ { "ip", "192.0.2.11" }, { "port", 8080 } } }));
}

// ---- SSDP search, by multicast: only inside the test's own network namespace ---------------------

class NetnsHueBridge : public nettest::InTestNamespace
{
};

TEST_F(NetnsHueBridge, WithoutRegistryTheBridgesAnsweringSsdpAreListed)
{
	// Listens on the multicast group and port of SSDP, where the search is sent.
	nettest::UdpResponder network(nettest::UdpResponder::groupMember(QStringLiteral("239.255.255.250"), 1900));
	ASSERT_TRUE(network.isOpen());
	network.setScript([](const QByteArray& request) -> std::vector<QByteArray> {
		// Anything but a search gets no reply.
		if (!request.startsWith("M-SEARCH"))
			return {};
		// Two devices answer the same search with the same ST, so that field cannot tell them
		// apart. Only the first is a bridge; the second must not be in the result.
		return { "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:80/description.xml\r\n"
				 "SERVER: Linux/3.14.0 UPnP/1.0 IpBridge/1.56.0\r\nST: upnp:rootdevice\r\n"
				 "USN: uuid:2f402f80-da50-11e1-9b23-001788255acc::upnp:rootdevice\r\n\r\n",
			"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:1400/xml/device_description.xml\r\n"
			"SERVER: Linux UPnP/1.0 Sonos/63.2-88230\r\nST: upnp:rootdevice\r\n\r\n" };
	});

	// no registry is there to ask
	TestHue device(QJsonObject{ { "type", "philipshue" } });
	const QJsonObject result = device.discover({});
	// The search goes out as one datagram, not repeated, by the time discover returns.
	ASSERT_EQ(network.received().size(), 1u);
	EXPECT_TRUE(network.received()[0].contains("\r\nST: upnp:rootdevice\r\n"));
	EXPECT_EQ(result["ledDeviceType"].toString(), "philipshue");
	const QJsonArray devices = result["devices"].toArray();
	// Fatal, since the first entry is read next; the other device has been left out.
	ASSERT_EQ(devices.size(), 1) << QJsonDocument(result).toJson().toStdString();
	const QJsonObject bridge = devices[0].toObject();
	EXPECT_EQ(bridge["ip"].toString(), "127.0.0.1");
	// Address and port are those of the LOCATION line in the reply.
	EXPECT_EQ(bridge["port"].toInt(), 80);
	EXPECT_EQ(bridge["location"].toString(), "http://127.0.0.1:80/description.xml");
	EXPECT_EQ(bridge["usn"].toString(), "uuid:2f402f80-da50-11e1-9b23-001788255acc::upnp:rootdevice");

	// nobody answering: no bridge
	network.setScript([](const QByteArray&) { return std::vector<QByteArray>(); });
	// Also checks that the bridge found before is not remembered: each discover starts from
	// nothing.
	EXPECT_EQ(device.discover({})["devices"].toArray(), QJsonArray());
}

#include "HueBridgeTest.moc"
