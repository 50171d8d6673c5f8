// E1.31, H801 and raw UDP drivers against a UDP socket on loopback.

#include "NetDriverTestSupport.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/DriverNetUdpE131.h>
#include <led-drivers/net/DriverNetUdpH801.h>
#include <led-drivers/net/DriverNetUdpRaw.h>
#include <led-drivers/net/NetFrames.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonArray>
#include <QUuid>

#include <memory>

using nettest::be16;
using nettest::byteAt;
using nettest::countingFrame;

namespace {

template<typename Driver>
class Opened : public Driver
{
public:
	using Driver::Driver;
	using Driver::init;
	using Driver::open;
	using Driver::write;
	bool isInError() const { return this->_isDeviceInError; }
	int ledCount() const { return this->_ledCount; }
};

using TestE131 = Opened<DriverNetUdpE131>;
using TestH801 = Opened<DriverNetUdpH801>;
using TestRaw = Opened<DriverNetUdpRaw>;

// A driver made, initialised and opened on config; null when a step fails.
template<typename Driver>
std::unique_ptr<Driver> opened(const QJsonObject& config)
{
	auto device = std::make_unique<Driver>(config);
	if (!device->init(config) || device->open() != 0)
		return nullptr;
	return device;
}

const QString CID = "5f3d3a54-6a77-4e6b-9b7f-0123456789ab";

} // namespace

// ---- E1.31 ---------------------------------------------------------------------------------------

struct E131Case
{
	const char* name;
	int configuredLeds;
	int frameLeds;
	int universe;
	// Size and universe of each datagram.
	std::vector<std::pair<int, int>> packets;
};

class E131Packets : public ::testing::TestWithParam<E131Case>
{
};

TEST_P(E131Packets, UniversesSizesAndChannels)
{
	const E131Case& c = GetParam();
	UdpPeer peer;
	QJsonObject config = peer.config("udpe131", c.configuredLeds);
	config["universe"] = c.universe;
	auto device = opened<TestE131>(config);
	ASSERT_TRUE(device);

	const std::vector<ColorRgb> frame = countingFrame(c.frameLeds);
	ASSERT_EQ(device->write(frame), 0);
	const auto packets = peer.receive(c.packets.size());
	ASSERT_EQ(packets.size(), c.packets.size());

	const uint8_t* frameBytes = reinterpret_cast<const uint8_t*>(frame.data());
	int offset = 0;
	for (size_t p = 0; p < packets.size(); ++p)
	{
		SCOPED_TRACE(testing::Message() << c.name << " packet " << p);
		const QByteArray& packet = packets[p];
		const int channels = c.packets[p].first - 126;
		ASSERT_EQ(packet.size(), c.packets[p].first);
		EXPECT_EQ(be16(packet, 113), c.packets[p].second);
		EXPECT_EQ(be16(packet, 16), 0x7000 | (channels + 110));
		EXPECT_EQ(be16(packet, 38), 0x7000 | (channels + 88));
		EXPECT_EQ(be16(packet, 115), 0x7000 | (channels + 11));
		EXPECT_EQ(be16(packet, 123), channels + 1);
		for (int ch = 0; ch < channels; ++ch)
			ASSERT_EQ(byteAt(packet, 126 + ch), frameBytes[offset + ch]) << "channel " << ch + 1;
		offset += channels;
	}
	EXPECT_EQ(offset, 3 * std::min(c.configuredLeds, c.frameLeds));
}

INSTANTIATE_TEST_SUITE_P(Layouts, E131Packets,
	::testing::Values(E131Case{ "170 LEDs fill one universe", 170, 170, 1, { { 636, 1 } } },
		E131Case{ "171 LEDs spill one channel", 171, 171, 1, { { 638, 1 }, { 127, 2 } } },
		E131Case{ "universe 300", 171, 171, 300, { { 638, 300 }, { 127, 301 } } },
		E131Case{ "three universes", 400, 400, 7, { { 638, 7 }, { 638, 8 }, { 302, 9 } } },
		E131Case{ "frame shorter than the LED count", 200, 100, 1, { { 426, 1 } } },
		E131Case{ "frame longer than the LED count", 2, 10, 1, { { 132, 1 } } }),
	[](const ::testing::TestParamInfo<E131Case>& info) { return std::to_string(info.index); });

TEST(E131, BlueOfLed170IsTheFirstChannelOfTheNextUniverse)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpe131", 171);
	auto device = opened<TestE131>(config);
	ASSERT_TRUE(device);

	std::vector<ColorRgb> frame(171, ColorRgb::BLACK);
	frame[170] = ColorRgb(0x11, 0x22, 0x33);
	device->write(frame);
	const auto packets = peer.receive(2);
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(byteAt(packets[0], 126 + 510), 0x11);
	EXPECT_EQ(byteAt(packets[0], 126 + 511), 0x22);
	EXPECT_EQ(byteAt(packets[1], 126), 0x33);
}

TEST(E131, EveryHeaderFieldByteForByte)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpe131", 2);
	config["cid"] = CID;
	config["source-name"] = "Living room";
	config["universe"] = 0x1234;
	auto device = opened<TestE131>(config);
	ASSERT_TRUE(device);
	device->write({ ColorRgb(1, 2, 3), ColorRgb(4, 5, 6) });
	const auto packets = peer.receive(1);
	ASSERT_EQ(packets.size(), 1u);

	// Written out field by field: root layer, framing layer, DMP layer, data.
	QByteArray expected;
	expected += QByteArray::fromHex("0010 0000");
	expected += QByteArray("ASC-E1.17\0\0\0", 12);
	expected += QByteArray::fromHex("7074"); // 0x7000 | (6 + 110)
	expected += QByteArray::fromHex("00000004");
	expected += QByteArray::fromHex("5f3d3a546a774e6b9b7f0123456789ab");
	expected += QByteArray::fromHex("705e"); // 0x7000 | (6 + 88)
	expected += QByteArray::fromHex("00000002");
	QByteArray name("Living room");
	name.resize(64, '\0');
	expected += name;
	expected += QByteArray::fromHex("64"); // priority 100
	expected += QByteArray::fromHex("0000"); // synchronisation address
	expected += QByteArray::fromHex("01"); // first frame
	expected += QByteArray::fromHex("00"); // options
	expected += QByteArray::fromHex("1234"); // universe
	expected += QByteArray::fromHex("7011"); // 0x7000 | (6 + 11)
	expected += QByteArray::fromHex("02 a1 0000 0001");
	expected += QByteArray::fromHex("0007"); // 6 values + start code
	expected += QByteArray::fromHex("00"); // start code
	expected += QByteArray::fromHex("010203040506");
	EXPECT_EQ(packets[0].toHex(' '), expected.toHex(' '));
}

TEST(E131, OneSequenceNumberPerFrameWrappingAfter255)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpe131", 171);
	auto device = opened<TestE131>(config);
	ASSERT_TRUE(device);

	const std::vector<ColorRgb> frame = countingFrame(171);
	for (int f = 1; f <= 300; ++f)
	{
		device->write(frame);
		const auto packets = peer.receive(2);
		ASSERT_EQ(packets.size(), 2u);
		EXPECT_EQ(byteAt(packets[0], 111), f % 256) << "frame " << f;
		EXPECT_EQ(byteAt(packets[1], 111), f % 256) << "frame " << f;
	}

	// A new init keeps counting.
	ASSERT_TRUE(device->init(config));
	device->write(frame);
	const auto packets = peer.receive(2);
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(byteAt(packets[0], 111), 301 % 256);
}

TEST(E131, SourceNameIsCutTo63BytesAtACharacterBoundary)
{
	struct Case
	{
		QString name;
		QByteArray sent;
	} cases[] = {
		{ QString(70, 'n'), QByteArray(63, 'n') },
		{ QString(63, 'n'), QByteArray(63, 'n') },
		// A two-byte character at bytes 62..63 does not fit whole.
		{ QString(62, 'n') + QString::fromUtf8("é"), QByteArray(62, 'n') },
		{ QString(61, 'n') + QString::fromUtf8("é"), QByteArray(61, 'n') + QString::fromUtf8("é").toUtf8() },
		{ "", "" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name.toStdString());
		UdpPeer peer;
		QJsonObject config = peer.config("udpe131", 1);
		config["source-name"] = c.name;
		auto device = opened<TestE131>(config);
		ASSERT_TRUE(device);
		device->write(countingFrame(1));
		const auto packets = peer.receive(1);
		ASSERT_EQ(packets.size(), 1u);
		QByteArray field = c.sent;
		field.resize(64, '\0');
		EXPECT_EQ(packets[0].mid(44, 64), field);
	}
}

TEST(E131, DefaultSourceNameNamesTheHost)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpe131", 1);
	auto device = opened<TestE131>(config);
	ASSERT_TRUE(device);
	device->write(countingFrame(1));
	const auto packets = peer.receive(1);
	ASSERT_EQ(packets.size(), 1u);
	const QByteArray expected = netframes::e131SourceName("orvexium on " + QHostInfo::localHostName());
	EXPECT_EQ(packets[0].mid(44, expected.size()), expected);
	EXPECT_EQ(byteAt(packets[0], 44 + int(expected.size())), 0);
}

TEST(E131, ComponentIdentifier)
{
	// A configured CID is used as it is.
	{
		UdpPeer peer;
		QJsonObject config = peer.config("udpe131", 1);
		config["cid"] = "{" + CID + "}";
		LogRecorder log("LEDDEVICE_UDPE131");
		auto device = opened<TestE131>(config);
		ASSERT_TRUE(device);
		EXPECT_TRUE(log.contains("e131  CID found, using {" + CID + "}"));
		device->write(countingFrame(1));
		const auto packets = peer.receive(1);
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0].mid(22, 16).toHex(), QByteArray("5f3d3a546a774e6b9b7f0123456789ab"));
	}

	// Not a UUID: the device is in error and does not start.
	{
		QJsonObject config;
		config["type"] = "udpe131";
		config["cid"] = "nonsense";
		auto device = std::make_unique<TestE131>(config);
		LogRecorder log("LEDDEVICE_UDPE131");
		EXPECT_FALSE(device->init(config));
		EXPECT_TRUE(device->isInError());
		EXPECT_TRUE(log.contains("Device 'udpe131' is disabled due to an error: 'CID configured is not a valid UUID. "
								 "Format expected is \"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx\"'"))
			<< log.lines().join("\n").toStdString();
	}

	// None: a new one per init, and the device starts.
	{
		UdpPeer peer;
		QJsonObject config = peer.config("udpe131", 1);
		std::unique_ptr<LedDevice> device(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
		LogRecorder log("LEDDEVICE_UDPE131");
		device->start();
		EXPECT_TRUE(device->componentState());
		const QStringList generated = log.lines().filter("e131 no CID found, generated {");
		ASSERT_EQ(generated.size(), 1) << log.lines().join("\n").toStdString();
		const QUuid cid = QUuid::fromString(generated[0].section("generated ", 1));
		EXPECT_FALSE(cid.isNull());
		EXPECT_TRUE(log.contains("UDP socket will write to 127.0.0.1:" + QString::number(peer.port())));

		device->updateLeds(countingFrame(1));
		QCoreApplication::processEvents();
		const auto packets = peer.receive(1);
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0].mid(22, 16), cid.toRfc4122());
	}
}

// ---- H801 -----------------------------------------------------------------------------------------

TEST(H801, MessageCarriesTheFirstColourAndTheLightIds)
{
	struct Case
	{
		const char* name;
		QJsonValue lightIds;
		int leds;
		QByteArray expected; // hex
	} cases[] = {
		{ "two ids", QJsonArray{ "0a0b0c", "1" }, 1, "fbeb11223300000c0b0a01000000" },
		{ "no ids", QJsonValue(QJsonValue::Undefined), 1, "fbeb112233000000" },
		{ "50 LEDs, only LED 0", QJsonArray{ "ABCDEF" }, 50, "fbeb1122330000efcdab00" },
		{ "not hexadecimal or not text counts as 0", QJsonArray{ "zz", 5 }, 1, "fbeb112233000000000000000000" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		UdpPeer peer;
		QJsonObject config = peer.config("udph801", c.leds);
		if (!c.lightIds.isUndefined())
			config["lightIds"] = c.lightIds;
		auto device = opened<TestH801>(config);
		ASSERT_TRUE(device);

		std::vector<ColorRgb> frame = countingFrame(c.leds);
		frame[0] = ColorRgb(0x11, 0x22, 0x33);
		EXPECT_EQ(device->write(frame), 0);
		const auto packets = peer.receive(1);
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0].toHex(), c.expected);
	}
}

TEST(H801, EmptyFrameSendsNothing)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udph801", 1);
	auto device = opened<TestH801>(config);
	ASSERT_TRUE(device);

	EXPECT_EQ(device->write({}), 0);
	// The next frame is the first datagram to arrive.
	device->write({ ColorRgb(9, 8, 7) });
	const auto packets = peer.receive(1);
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].toHex(), "fbeb090807000000");
}

// ---- raw UDP --------------------------------------------------------------------------------------

TEST(RawUdp, FrameBytesAsTheyAreAndTheLedCountFollowsTheFrame)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpraw", 12);
	auto device = opened<TestRaw>(config);
	ASSERT_TRUE(device);

	const std::vector<ColorRgb> ten = countingFrame(10);
	EXPECT_EQ(device->write(ten), 0);
	EXPECT_EQ(device->ledCount(), 10);
	const std::vector<ColorRgb> twelve = countingFrame(12);
	EXPECT_EQ(device->write(twelve), 0);
	EXPECT_EQ(device->ledCount(), 12);

	const auto packets = peer.receive(2);
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(packets[0], QByteArray(reinterpret_cast<const char*>(ten.data()), 30));
	EXPECT_EQ(packets[1], QByteArray(reinterpret_cast<const char*>(twelve.data()), 36));
}

// A frame the socket cannot send (beyond the largest datagram) fails with
// every frame alike: the warning comes once, and again only after a frame
// went through.
TEST(RawUdp, WriteErrorIsLoggedOncePerRun)
{
	UdpPeer peer;
	auto device = opened<TestRaw>(peer.config("udpraw", 12));
	ASSERT_TRUE(device);
	LogRecorder log(QStringLiteral("LEDDEVICE_UDPRAW"));
	const auto writeErrors = [&]() { return log.lines().filter(QStringLiteral("Write Error")).size(); };

	const std::vector<ColorRgb> tooLarge = countingFrame(22000);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(device->write(tooLarge), -1);
	EXPECT_EQ(writeErrors(), 1) << log.lines().join("\n").toStdString();

	EXPECT_EQ(device->write(countingFrame(12)), 0);
	EXPECT_EQ(device->write(tooLarge), -1);
	EXPECT_EQ(writeErrors(), 2);
}

TEST(UdpDrivers, DefaultTargets)
{
	struct Case
	{
		const char* type;
		const char* logged;
	} cases[] = {
		{ "udpe131", "UDP socket will write to 127.0.0.1:5568" },
		{ "udpraw", "UDP socket will write to 127.0.0.1:5568" },
		// H801 controllers listen for broadcasts.
		{ "udph801", "H801 using 255.255.255.255:30977" },
	};
	for (const Case& c : cases)
	{
		QJsonObject config;
		config["type"] = c.type;
		std::unique_ptr<LedDevice> device(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
		LogRecorder log(QString("LEDDEVICE_%1").arg(c.type).toUpper());
		device->start();
		EXPECT_TRUE(log.contains(c.logged)) << c.type << "\n" << log.lines().join("\n").toStdString();
	}
}

TEST(UdpDrivers, RegisteredInTheNetworkGroup)
{
	for (const char* name : { "udpe131", "udph801", "udpraw", "wled" })
	{
		bool found = false;
		for (const LedDeviceDefinition& definition : orvexium::leds::GET_LED_DEVICE_LIST())
		{
			if (definition.name == name)
			{
				found = true;
				EXPECT_EQ(definition.group, "leds_group_2_network") << name;
				QJsonObject config;
				config["type"] = name;
				std::unique_ptr<LedDevice> device(definition.factory(config));
				EXPECT_EQ(device->getActiveDeviceType(), name);
			}
		}
		EXPECT_TRUE(found) << name;
	}
}
