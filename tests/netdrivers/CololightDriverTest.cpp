// The Cololight driver against a scripted lamp: a UDP socket on loopback, in
// a thread of its own, that answers the request-reply commands.

#include "NetDriverTestSupport.h"
#include "NetnsTest.h"
#include "UdpResponder.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/DriverNetCololight.h>

#include <gtest/gtest.h>

#include <QJsonArray>

#include <memory>

using nettest::be16;
using nettest::byteAt;
using nettest::countingFrame;
using nettest::UdpResponder;

namespace {

// Opens the protected steps of the driver, so a test can run init, open and write one by one
// instead of start(), which sends power commands as well.
class TestCololight : public DriverNetCololight
{
public:
	using DriverNetCololight::DriverNetCololight;
	using DriverNetCololight::init;
	using DriverNetCololight::open;
	using DriverNetCololight::powerOff;
	using DriverNetCololight::write;
	bool isInError() const { return _isDeviceInError; }
	bool retryPending() const { return _retryTimer != nullptr; }
	int modelType() const { return _modelType; }
};

// A lamp's reply: "SZ00", the application id, the status at byte 27; a
// failure names the original verb (byte 36) and the request (byte 37); data
// has its length at byte 38 and starts at byte 39.
QByteArray reply(uint16_t appId, uint8_t status, int size = 38)
{
	// The zero fill covers the fields not set below. The default of 38 bytes ends with byte 37, so
	// such a reply has no length byte and no data.
	QByteArray datagram(size, '\0');
	datagram.replace(0, 4, "SZ00");
	datagram[4] = char(appId >> 8);
	datagram[5] = char(appId & 0xFF);
	if (size > 27)
		datagram[27] = char(status);
	return datagram;
}

QByteArray ok()
{
	return reply(0, 0);
}

// The data is three bytes, a zero and the bead count with its high byte first, so info(190) ends
// in 03 00 00 BE and is 42 bytes long.
QByteArray info(uint16_t beads)
{
	QByteArray datagram = reply(0x8000, 0, 39);
	datagram[38] = 3;
	datagram.append(char(0)).append(char(beads >> 8)).append(char(beads & 0xFF));
	return datagram;
}

QByteArray failure(uint8_t status, uint8_t verb, uint8_t request)
{
	QByteArray datagram = reply(0x8000, status);
	datagram[36] = char(verb);
	datagram[37] = char(request);
	return datagram;
}

uint16_t appId(const QByteArray& datagram)
{
	return uint16_t(be16(datagram, 4));
}

uint8_t sequence(const QByteArray& datagram)
{
	return byteAt(datagram, 26);
}

// The header is 27 bytes, with the sequence number as its last, so the command starts where a
// reply has its status.
QByteArray command(const QByteArray& datagram)
{
	return datagram.mid(27);
}

// The lamp: answers getInfo with `infoReplies`, every other request with
// success, and colour frames not at all.
class Lamp
{
public:
	// The script runs on the responder's own thread, so it takes the mutex before it reads
	// infoReplies, which a test may replace at the same time.
	Lamp()
	{
		peer.setScript([this](const QByteArray& request) -> std::vector<QByteArray> {
			if (request.size() < 28)
				return {};
			const QByteArray cmd = command(request);
			if (appId(request) == 1 && byteAt(cmd, 0) == 0x02)
				return {};
			if (appId(request) == 0 && cmd.size() == 14 && byteAt(cmd, 9) == 0x0B)
			{
				QMutexLocker lock(&mutex);
				return infoReplies;
			}
			return { ok() };
		});
	}

	// Takes effect from the next getInfo on, also while the lamp is running. Several replies all
	// go out for one request, and an empty list makes the lamp silent on getInfo.
	void answerInfo(std::vector<QByteArray> replies)
	{
		QMutexLocker lock(&mutex);
		infoReplies = std::move(replies);
	}

	QJsonObject config(int leds) const
	{
		QJsonObject config;
		config["type"] = "cololight";
		config["host"] = "127.0.0.1";
		config["port"] = peer.port();
		config["currentLedCount"] = leds;
		return config;
	}

	UdpResponder peer;
	QMutex mutex;
	std::vector<QByteArray> infoReplies{ info(190) };
};

} // namespace

TEST(Cololight, SequenceCountsEveryDatagramAndWraps)
{
	Lamp lamp;
	// A bead count of 0xFFFF makes the driver treat the lamp as a Strip and take the LED count
	// from hardwareLedCount.
	lamp.answerInfo({ info(0xFFFF) });
	QJsonObject deviceConfig = lamp.config(30);
	deviceConfig["hardwareLedCount"] = 30;
	TestCololight device(deviceConfig);
	ASSERT_TRUE(device.init(deviceConfig));
	ASSERT_EQ(device.open(), 0);

	const std::vector<ColorRgb> frame = countingFrame(30);
	// The getInfo of init is datagram 1, so 255 frames bring the count to 256, whose low byte is
	// 0: the wrap falls on the last frame.
	for (int i = 0; i < 255; ++i)
		ASSERT_EQ(device.write(frame), 0);
	ASSERT_TRUE(lamp.peer.waitForReceived(256));
	const auto received = lamp.peer.received();
	for (size_t i = 0; i < received.size(); ++i)
		ASSERT_EQ(sequence(received[i]), uint8_t((i + 1) & 0xFF)) << "datagram " << i;
	EXPECT_EQ(sequence(received.back()), 0);

	// A Strip frame of 30 LEDs: one bead each, 151 bytes of command.
	const QByteArray& last = received.back();
	ASSERT_EQ(last.size(), 27 + 151);
	EXPECT_EQ(last.left(4), "SZ00");
	EXPECT_EQ(appId(last), 1);
	// The size field covers what follows it: 16 zero bytes, the sequence byte and 151 bytes of
	// command make 168, or 0xa8.
	EXPECT_EQ(last.mid(6, 4).toHex(), "000000a8");
	EXPECT_EQ(last.mid(10, 16), QByteArray(16, '\0'));
	const QByteArray cmd = command(last);
	EXPECT_EQ(byteAt(cmd, 0), 0x02);
	for (int i = 0; i < 30; ++i)
	{
		SCOPED_TRACE(i);
		// A block of five bytes holds the first bead, the last bead and the colour; with one bead
		// for each LED both ends are i + 1.
		EXPECT_EQ(byteAt(cmd, 1 + 5 * i), i + 1);
		EXPECT_EQ(byteAt(cmd, 2 + 5 * i), i + 1);
		EXPECT_EQ(cmd.mid(3 + 5 * i, 3), nettest::frameBytes(frame, size_t(i), 1));
	}
}

TEST(Cololight, PlusHasNineteenBeadsPerLed)
{
	Lamp lamp;
	LogRecorder log("LEDDEVICE_COLOLIGHT");
	TestCololight device(lamp.config(10));
	ASSERT_TRUE(device.init(lamp.config(10)));
	ASSERT_EQ(device.open(), 0);
	EXPECT_EQ(device.getLedCount(), 10);
	EXPECT_TRUE(log.contains("Model type   : Plus"));
	EXPECT_TRUE(log.contains("#LEDs found [0xbe], [190], distance [10]")) << log.lines().join("\n").toStdString();

	// A longer frame than the lamp has LEDs: only the lamp's LEDs go.
	const std::vector<ColorRgb> frame = countingFrame(30);
	ASSERT_EQ(device.write(frame), 0);
	ASSERT_TRUE(lamp.peer.waitForReceived(2));
	const QByteArray cmd = command(lamp.peer.received()[1]);
	ASSERT_EQ(cmd.size(), 51);
	for (int i = 0; i < 10; ++i)
	{
		SCOPED_TRACE(i);
		// Beads count from 1 and the ranges join without a gap: LED 0 is 1 to 19, LED 1 is 20 to
		// 38 and LED 9 is 172 to 190.
		EXPECT_EQ(byteAt(cmd, 1 + 5 * i), 19 * i + 1);
		EXPECT_EQ(byteAt(cmd, 2 + 5 * i), 19 * (i + 1));
		EXPECT_EQ(cmd.mid(3 + 5 * i, 3), nettest::frameBytes(frame, size_t(i), 1));
	}
}

TEST(Cololight, ModelAndLedCountChecks)
{
	// A Strip must have a multiple of 30 LEDs, so 50 and 20 are refused. 100 beads fit no known
	// model and fall back to Strip, where the configured 30 or 20 is the resulting count although
	// hardwareLedCount is 1. 190 beads are 10 LEDs at 19 each: too few for 12 in the layout, which
	// is an error, and more than 6, which is only logged.
	struct Case
	{
		const char* name;
		uint16_t beads;
		int hardwareLedCount;
		int configured;
		int ledCount;
		QString message;
		bool accepted;
	} cases[] = {
		{ "Strip, count from the settings", 0xFFFF, 60, 60, 60, "LedCount     : 60", true },
		{ "Strip of 50", 0xFFFF, 50, 50, 50,
			"Device 'cololight' is disabled due to an error: 'Hardware LED count must be multiple of 30 for Cololight "
			"Strip!'",
			false },
		{ "100 beads", 100, 1, 30, 30, "Model not identified, assuming Cololight Strip", true },
		{ "100 beads, 20 LEDs", 100, 1, 20, 20,
			"Hardware LED count must be multiple of 30 for Cololight Strip!", false },
		{ "Plus with too few LEDs", 190, 1, 12, 10,
			"Device 'cololight' is disabled due to an error: 'Not enough LEDs [10] for configured LEDs in layout [12] "
			"found!'",
			false },
		{ "Plus with more LEDs", 190, 1, 6, 10, "cololight: More LEDs [10] than configured LEDs in layout [6].", true },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Lamp lamp;
		lamp.answerInfo({ info(c.beads) });
		QJsonObject deviceConfig = lamp.config(c.configured);
		deviceConfig["hardwareLedCount"] = c.hardwareLedCount;
		LogRecorder log("LEDDEVICE_COLOLIGHT");
		TestCololight device(deviceConfig);
		EXPECT_EQ(device.init(deviceConfig), c.accepted);
		EXPECT_EQ(device.getLedCount(), c.ledCount);
		EXPECT_TRUE(log.contains(c.message)) << log.lines().join("\n").toStdString();
		// Layout errors are the settings' fault: no retry.
		EXPECT_FALSE(device.retryPending());
	}
}

TEST(Cololight, FailedRequestsAreLogged)
{
	// A failed request does not end the wait: in the last case the failure and the info both
	// answer one getInfo, and init still succeeds. The application id 0x8000 is logged as 32768,
	// and status 16 also logs the original verb, where 0x85 appears as 0x5, without its high bit.
	struct Case
	{
		const char* name;
		std::vector<QByteArray> replies;
		bool accepted;
		QString message;
	} cases[] = {
		{ "status 16", { failure(16, 0x85, 0x0B) }, false,
			"Request [0xb] failed =with error [16], appID [32768], originalVerb [0x5]" },
		{ "another status", { failure(3, 0x85, 0x0B) }, false, "Request [0xb] failed with error [3], appID [32768]" },
		{ "failure, then success", { failure(3, 0, 0x0B), info(190) }, true, "Request [0xb] failed with error [3]" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Lamp lamp;
		lamp.answerInfo(c.replies);
		LogRecorder log("LEDDEVICE_COLOLIGHT");
		TestCololight device(lamp.config(10));
		EXPECT_EQ(device.init(lamp.config(10)), c.accepted);
		EXPECT_TRUE(log.contains(c.message)) << log.lines().join("\n").toStdString();
	}
}

TEST(Cololight, RepliesTooShortNeverCount)
{
	// Claims four bytes of data where three follow.
	QByteArray pastTheEnd = info(190);
	pastTheEnd[38] = 4;
	// Here the length is true, but two bytes cannot hold the zero and the two-byte bead count.
	QByteArray shortPayload = reply(0x8000, 0, 39);
	shortPayload[38] = 2;
	shortPayload.append("\x00\xBE", 2);
	// Two of the cuts fall just before a field the driver has to read: 27 bytes stop short of the
	// status at byte 27, and 38 short of the length at byte 38. Each of these replies counts as no
	// answer, so init fails as it does with a silent lamp.
	struct Case
	{
		const char* name;
		QByteArray reply;
	} cases[] = {
		{ "9 bytes", info(190).left(9) },
		{ "27 bytes, no status", info(190).left(27) },
		{ "38 bytes, no payload length", info(190).left(38) },
		{ "payload length past the end", pastTheEnd },
		{ "payload of 2 bytes", shortPayload },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Lamp lamp;
		lamp.answerInfo({ c.reply });
		LogRecorder log("LEDDEVICE_COLOLIGHT");
		TestCololight device(lamp.config(10));
		EXPECT_FALSE(device.init(lamp.config(10)));
		EXPECT_TRUE(log.contains("Device 'cololight' is disabled due to an error: 'Cololight device (127.0.0.1) not "
								 "accessible to get additional properties!'"))
			<< log.lines().join("\n").toStdString();
	}
}

TEST(Cololight, PowerCommandsAroundTheFrames)
{
	Lamp lamp;
	TestCololight device(lamp.config(10));
	device.start();
	ASSERT_TRUE(device.componentState());
	ASSERT_TRUE(lamp.peer.waitForReceived(3));
	device.stop();
	// The count runs on from the start: three datagrams there, then two black frames and two
	// commands to switch off.
	ASSERT_TRUE(lamp.peer.waitForReceived(7));

	const auto received = lamp.peer.received();
	ASSERT_EQ(received.size(), 7u);
	struct Expected
	{
		uint16_t appId;
		QByteArray command;
	};
	// Byte 10 of a request repeats its sequence byte.
	const Expected expected[] = {
		{ 0, QByteArray::fromHex("000000000000000000 0b 01 02 86 01") },
		{ 0, QByteArray::fromHex("000000000000000000 04 02 03 01 80 00") },
		{ 0, QByteArray::fromHex("000000000000000000 07 03 02 02 80") },
		{ 1, {} },
		{ 1, {} },
		{ 1, QByteArray::fromHex("04 00 d7") },
		{ 0, QByteArray::fromHex("000000000000000000 07 07 02 02 80") },
	};
	for (size_t i = 0; i < received.size(); ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(sequence(received[i]), int(i + 1));
		EXPECT_EQ(appId(received[i]), expected[i].appId);
		if (i == 3 || i == 4)
		{
			// The two black frames of the switch-off.
			const QByteArray cmd = command(received[i]);
			ASSERT_EQ(cmd.size(), 51);
			for (int led = 0; led < 10; ++led)
				EXPECT_EQ(cmd.mid(3 + 5 * led, 3), QByteArray(3, '\0'));
		}
		else
		{
			EXPECT_EQ(command(received[i]).toHex(' '), expected[i].command.toHex(' '));
		}
	}
}

TEST(Cololight, PowerOffOfAnUnopenedDeviceSendsNothing)
{
	Lamp lamp;
	TestCololight device(lamp.config(10));
	// init asks the lamp for its properties but does not open the device, so powerOff has nothing
	// to send and still returns true.
	ASSERT_TRUE(device.init(lamp.config(10)));
	ASSERT_TRUE(lamp.peer.waitForReceived(1));
	EXPECT_TRUE(device.powerOff());
	const auto after = lamp.peer.receivedUpToMarker(QHostAddress(QHostAddress::LocalHost));
	ASSERT_TRUE(after.has_value());
	// Only the getInfo of init.
	EXPECT_EQ(after->size(), 1u);
}

TEST(Cololight, LampMissingAtStartIsRetried)
{
	Lamp lamp;
	lamp.answerInfo({});
	LogRecorder log("LEDDEVICE_COLOLIGHT");
	TestCololight device(lamp.config(10));
	device.start();
	EXPECT_FALSE(device.componentState());
	EXPECT_TRUE(device.retryPending());
	EXPECT_TRUE(log.contains("not accessible to get additional properties!"));

	// The lamp answers (it has finished booting): the retry timer starts the device.
	lamp.answerInfo({ info(190) });
	// The retry timer needs a running event loop, so the wait has to process events and not just
	// sleep.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); }));
	EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 1/60)."));
	device.stop();
}

TEST(Cololight, PropertiesAndIdentification)
{
	Lamp lamp;
	QJsonObject config;
	config["type"] = "cololight";
	TestCololight device(config);
	const QJsonObject params{ { "host", "127.0.0.1" }, { "port", lamp.peer.port() } };
	EXPECT_EQ(device.getProperties(params),
		(QJsonObject{ { "modelType", "Plus" }, { "ledCount", 10 }, { "ledBeadCount", 190 }, { "distance", 10 } }));
	// Without a host there is nobody to ask: the answer is empty and no sequence number is used
	// up.
	EXPECT_EQ(device.getProperties({}), QJsonObject());

	// Removes the getInfo of getProperties, so index 0 is the first command of identify. The
	// sequence runs on, though: getInfo had 1 and the first command 2, so the three after it carry
	// 3, 4 and 5 in their second byte below.
	lamp.peer.clear();
	device.identify(params);
	const auto received = lamp.peer.received();
	ASSERT_EQ(received.size(), 4u);
	EXPECT_EQ(command(received[0]).toHex(' '), QByteArray("04 00 d7"));
	EXPECT_EQ(command(received[1]).mid(9).toHex(' '), QByteArray::fromHex("04 03 03 01 81 01").toHex(' '));
	EXPECT_EQ(command(received[2]).mid(9).toHex(' '), QByteArray::fromHex("04 04 06 02 ff 04 81 01 30").toHex(' '));
	EXPECT_EQ(command(received[3]).mid(9).toHex(' '), QByteArray::fromHex("04 05 06 02 ff 00 00 00 00").toHex(' '));
}

// ---- discovery, by broadcast: only inside the test's own network namespace ----------------------

class NetnsCololight : public nettest::InTestNamespace
{
};

TEST_F(NetnsCololight, DiscoveryListsTheLampsThatAnswer)
{
	UdpResponder::Options options;
	options.address = QHostAddress(QHostAddress::AnyIPv4);
	options.port = 12345;
	UdpResponder lamps(options);
	ASSERT_TRUE(lamps.isOpen());
	lamps.setScript([](const QByteArray& request) -> std::vector<QByteArray> {
		if (request != "Z-SEARCH * \r\n")
			return {};
		// Keys may be in upper case, and blanks around key and value and a carriage return are
		// trimmed, as the second reply shows. The third reply, with its model in lower case, and
		// the fourth, without one, are not listed. Both lamps answer from one address, so the list
		// cannot be keyed by it.
		return { "mod=OD_WE_QUAN\nsubkey=C32\nsn=AA:BB:CC:00:11:22\nname=Living room\n",
			"MOD = OD_WE_QUAN\r\nsubkey=C20\nsn=AA:BB:CC:00:11:33\nname=  Desk lamp\n",
			"mod=od_we_quan\nname=not a lamp\n", "name=nothing\n" };
	});

	QJsonObject config;
	config["type"] = "cololight";
	TestCololight device(config);
	const QJsonObject result = device.discover({});
	EXPECT_EQ(result["ledDeviceType"].toString(), "cololight");
	const QJsonArray devices = result["devices"].toArray();
	ASSERT_EQ(devices.size(), 2) << QJsonDocument(result).toJson().toStdString();
	QStringList names;
	for (const QJsonValue& value : devices)
	{
		const QJsonObject lamp = value.toObject();
		EXPECT_EQ(lamp["ip"].toString(), "127.0.0.1");
		EXPECT_EQ(lamp["model"].toString(), "OD_WE_QUAN");
		names.append(lamp["name"].toString() + "/" + lamp["type"].toString() + "/" + lamp["mac"].toString());
	}
	names.sort();
	EXPECT_EQ(names, (QStringList{ "Desk lamp/C20/AA:BB:CC:00:11:33", "Living room/C32/AA:BB:CC:00:11:22" }));
}
