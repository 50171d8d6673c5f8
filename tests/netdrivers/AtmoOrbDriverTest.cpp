// The AtmoOrb driver. Its frames, identification and discovery travel by
// multicast, so those tests run inside their own network namespace, with the
// orbs as UDP sockets that joined the group; the settings are checked
// anywhere.

#include "NetnsTest.h"
#include "UdpResponder.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/DriverNetAtmoOrb.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUdpSocket>

using nettest::UdpResponder;

namespace {

// Makes the base class's protected init and write callable and reads its state members, so a test
// can look at the parsed orb ids or a missing socket directly.
class TestAtmoOrb : public DriverNetAtmoOrb
{
public:
	using DriverNetAtmoOrb::DriverNetAtmoOrb;
	using DriverNetAtmoOrb::init;
	using DriverNetAtmoOrb::write;
	bool isInError() const { return _isDeviceInError; }
	bool retryPending() const { return _retryTimer != nullptr; }
	bool hasSocket() const { return _udpSocket != nullptr; }
	QList<int> orbIds() const { return _orbIds; }
};

// The responders join this group on this port, while config() names neither, so the frame tests
// also hold the driver's defaults to these two values.
const QHostAddress GROUP(QStringLiteral("239.255.255.250"));
constexpr quint16 PORT = 49692;

QJsonObject config(const QString& orbIds, int leds)
{
	QJsonObject config;
	config["type"] = "atmoorb";
	config["orbIds"] = orbIds;
	config["currentLedCount"] = leds;
	return config;
}

// Eight bytes: the prefix C0 FF EE, the command, the orb id and the colour. datagram(4, 5,
// ColorRgb(200, 0, 1)) gives C0 FF EE 04 05 C8 00 01.
QByteArray datagram(uint8_t command, uint8_t id, const ColorRgb& color)
{
	const char bytes[] = { char(0xC0), char(0xFF), char(0xEE), char(command), char(id), char(color.red),
		char(color.green), char(color.blue) };
	return QByteArray(bytes, sizeof(bytes));
}

// An orb (or several): a socket in the group that records what reaches it.
UdpResponder::Options orbOptions()
{
	UdpResponder::Options options;
	options.address = QHostAddress(QHostAddress::AnyIPv4);
	options.port = PORT;
	options.group = GROUP;
	// Several responders can bind the same port only when each shares it; the discovery test opens
	// three at once.
	options.shareAddress = true;
	return options;
}

} // namespace

TEST(AtmoOrbConfig, OrbIdsFromTheSetting)
{
	LogRecorder log("LEDDEVICE_ATMOORB");
	// Blanks are trimmed and the empty entry is dropped, while x and 300 are logged and skipped.
	// The three ids left just cover the three LEDs, so init succeeds.
	const QJsonObject deviceConfig = config(" 3 , 5,x,  300 ,, 7 ", 3);
	TestAtmoOrb device(deviceConfig);
	ASSERT_TRUE(device.init(deviceConfig));
	EXPECT_EQ(device.orbIds(), (QList<int>{ 3, 5, 7 }));
	EXPECT_TRUE(log.contains("orb id 'x' is not a number"));
	EXPECT_TRUE(log.contains("Skip orb id '300'. IDs must be in range 1-255"));

	// Too few usable orbs is an error that init reports with false, too many is only logged. 0,
	// 256 and -1 all miss the range 1-255 and leave none. A repeated id counts each time, so 4,4
	// covers two LEDs.
	struct Case
	{
		const char* name;
		QString orbIds;
		int leds;
		bool accepted;
		QString message;
	} cases[] = {
		{ "none", "", 1, false, "Device 'atmoorb' is disabled due to an error: 'No valid OrbIds found!'" },
		{ "none valid", "0, 256, -1", 1, false, "Device 'atmoorb' is disabled due to an error: 'No valid OrbIds found!'" },
		{ "too few", "1,2", 3, false,
			"Device 'atmoorb' is disabled due to an error: 'Not enough Orbs [2] for configured LEDs [3] found!'" },
		{ "more than LEDs", "1,2,3", 2, true, "atmoorb: More Orbs [3] than configured LEDs [2]." },
		{ "duplicates stay", "4,4", 2, true, "Orb ID list       : 4,4" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogRecorder caseLog("LEDDEVICE_ATMOORB");
		const QJsonObject caseConfig = config(c.orbIds, c.leds);
		TestAtmoOrb orbs(caseConfig);
		EXPECT_EQ(orbs.init(caseConfig), c.accepted);
		EXPECT_TRUE(caseLog.contains(c.message)) << caseLog.lines().join("\n").toStdString();
	}
}

TEST(AtmoOrbConfig, IdentificationOutsideTheIdRangeSendsNothing)
{
	for (const QJsonValue& id : { QJsonValue(0), QJsonValue(256), QJsonValue("256"), QJsonValue("twelve") })
	{
		SCOPED_TRACE(id.toVariant().toString().toStdString());
		LogRecorder log("LEDDEVICE_ATMOORB");
		TestAtmoOrb device(config("1", 1));
		device.identify(QJsonObject{ { "id", id } });
		EXPECT_TRUE(log.contains("Identification of Orb with ID='"));
		// Not even a socket was made.
		EXPECT_FALSE(device.hasSocket());
	}
}

// ---- multicast: only inside the test's own network namespace ------------------------------------

class NetnsAtmoOrb : public nettest::InTestNamespace
{
};

TEST_F(NetnsAtmoOrb, EachOrbTakesItsLedAndSurplusOrbsBlack)
{
	UdpResponder orb(orbOptions());
	ASSERT_TRUE(orb.isOpen());

	QJsonObject deviceConfig = config("5,6,7", 2);
	// Without the orbs' own smoothing every datagram says "no smoothing".
	deviceConfig["skipSmoothingDiff"] = 30;
	TestAtmoOrb device(deviceConfig);
	device.start();
	ASSERT_TRUE(device.componentState());

	const std::vector<ColorRgb> frame{ ColorRgb(200, 0, 1), ColorRgb(2, 3, 4) };
	ASSERT_EQ(device.write(frame), 0);
	ASSERT_TRUE(orb.waitForReceived(3));
	EXPECT_EQ(orb.received(), (std::vector<QByteArray>{ datagram(4, 5, frame[0]), datagram(4, 6, frame[1]),
								  datagram(4, 7, ColorRgb::BLACK) }));

	// Switched off: two black frames.
	orb.clear();
	device.stop();
	const auto after = orb.receivedUpToMarker(GROUP);
	ASSERT_TRUE(after.has_value());
	// Two frames of three orbs make six datagrams; index 3 is orb 5 in the second frame.
	// Collecting up to a marker rather than waiting for a count also shows a datagram too many.
	ASSERT_EQ(after->size(), 6u);
	EXPECT_EQ(after->at(3), datagram(4, 5, ColorRgb::BLACK));
}

TEST_F(NetnsAtmoOrb, LargeChangesSkipTheOrbsSmoothing)
{
	UdpResponder orb(orbOptions());
	ASSERT_TRUE(orb.isOpen());

	QJsonObject deviceConfig = config("1,2", 2);
	deviceConfig["useOrbSmoothing"] = true;
	deviceConfig["skipSmoothingDiff"] = 30;
	TestAtmoOrb device(deviceConfig);
	device.start();
	ASSERT_TRUE(device.componentState());

	// Each step is compared with the frame before it, so their order matters. Command 2 leaves the
	// orb's smoothing on and 4 skips it, from a change of 30 in one channel upwards: in the first
	// step red 10 stays below the limit and blue 30 just reaches it. In the third, orb 1 changes
	// by 40 and orb 2 not at all, yet both get 4.
	struct Step
	{
		const char* name;
		std::vector<ColorRgb> frame;
		uint8_t commands[2];
	} steps[] = {
		// The first frame compares with black.
		{ "first frame, blue 30", { ColorRgb(10, 0, 0), ColorRgb(0, 0, 30) }, { 2, 4 } },
		{ "red +10, green +40", { ColorRgb(20, 0, 0), ColorRgb(0, 40, 30) }, { 2, 4 } },
		// Once one orb skips smoothing, every later orb of the frame does.
		{ "red +40", { ColorRgb(60, 0, 0), ColorRgb(0, 40, 30) }, { 4, 4 } },
		{ "unchanged", { ColorRgb(60, 0, 0), ColorRgb(0, 40, 30) }, { 2, 2 } },
	};
	for (const Step& step : steps)
	{
		SCOPED_TRACE(step.name);
		orb.clear();
		ASSERT_EQ(device.write(step.frame), 0);
		ASSERT_TRUE(orb.waitForReceived(2));
		EXPECT_EQ(orb.received(), (std::vector<QByteArray>{ datagram(step.commands[0], 1, step.frame[0]),
									  datagram(step.commands[1], 2, step.frame[1]) }));
	}
	device.stop();
}

TEST_F(NetnsAtmoOrb, IdentificationFlashesOneOrb)
{
	UdpResponder orb(orbOptions());
	ASSERT_TRUE(orb.isOpen());

	TestAtmoOrb device(config("1", 1));
	// The id may be a string or a number: 12 and 13 arrive as 0C and 0D after command 09. The 0
	// between them must send nothing, which leaves two datagrams, and the device needs no start
	// for this.
	device.identify(QJsonObject{ { "id", "12" } });
	device.identify(QJsonObject{ { "id", 0 } });
	device.identify(QJsonObject{ { "id", 13 } });
	const auto received = orb.receivedUpToMarker(GROUP);
	ASSERT_TRUE(received.has_value());
	EXPECT_EQ(*received, (std::vector<QByteArray>{ QByteArray::fromHex("C0FFEE090C000000"),
							 QByteArray::fromHex("C0FFEE090D000000") }));
}

TEST_F(NetnsAtmoOrb, DiscoveryListsTheOrbsInIdOrder)
{
	// Builds the script of one orb: the discovery request, command 08 with id 0, is answered with
	// a single byte holding the orb's id, and other datagrams with nothing.
	auto answering = [](char id) {
		return [id](const QByteArray& request) -> std::vector<QByteArray> {
			if (request != QByteArray::fromHex("C0FFEE0800000000"))
				return {};
			return { QByteArray(1, id) };
		};
	};
	// Orb 2 is set up ahead of orb 1, so the order expected below is not simply that of creation.
	UdpResponder orb2(orbOptions());
	UdpResponder orb1(orbOptions());
	UdpResponder noise(orbOptions());
	ASSERT_TRUE(orb2.isOpen() && orb1.isOpen() && noise.isOpen());
	orb2.setScript(answering(2));
	orb1.setScript(answering(1));
	// Neither is an orb's answer: one byte of 0, and two bytes.
	noise.setScript([](const QByteArray&) -> std::vector<QByteArray> { return { QByteArray(1, '\0'), "\x03\x04" }; });

	QJsonObject config;
	config["type"] = "atmoorb";
	TestAtmoOrb device(config);
	const QJsonObject result =
		device.discover(QJsonObject{ { "multiCastGroup", GROUP.toString() }, { "multiCastPort", PORT } });
	EXPECT_EQ(result["ledDeviceType"].toString(), "atmoorb");
	const QJsonArray devices = result["devices"].toArray();
	ASSERT_EQ(devices.size(), 2) << QJsonDocument(result).toJson().toStdString();
	EXPECT_EQ(devices[0].toObject()["id"].toInt(), 1);
	EXPECT_EQ(devices[1].toObject()["id"].toInt(), 2);
	for (const QJsonValue& orb : devices)
		EXPECT_EQ(orb.toObject()["ip"].toString(), "127.0.0.1");
}

TEST_F(NetnsAtmoOrb, GroupThatCannotBeJoinedIsRetried)
{
	QJsonObject deviceConfig = config("1", 1);
	// A loopback address is not a multicast group, so the join fails; the start then ends in an
	// error with a retry pending instead of giving up.
	deviceConfig["output"] = "127.0.0.1";
	LogRecorder log("LEDDEVICE_ATMOORB");
	TestAtmoOrb device(deviceConfig);
	device.start();
	EXPECT_FALSE(device.componentState());
	EXPECT_TRUE(log.contains("Device 'atmoorb' is disabled due to an error: 'Joining Multicastgroup failed: ("))
		<< log.lines().join("\n").toStdString();
	EXPECT_TRUE(device.retryPending());
}
