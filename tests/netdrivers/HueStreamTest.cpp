// The Philips Hue driver in its Entertainment modes: a scripted bridge (the
// HTTP test peer) activates the group, and openssl s_server stands in for the
// bridge's DTLS stream port and prints what it receives.

#include "HueTestSupport.h"
#include "NetDriverTestSupport.h"
#include "common/StdoutCapture.h"
#include "leddevice/LedTestSupport.h"

#include <led-drivers/net/HueFrames.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace huetest;
using nettest::be16;
using nettest::byteAt;

namespace {

std::vector<QJsonObject> bodies(const std::vector<HttpTestPeer::Request>& requests)
{
	std::vector<QJsonObject> result;
	for (const HttpTestPeer::Request& request : requests)
		result.push_back(parse(request.body));
	return result;
}

QJsonObject streamV1(bool active)
{
	return QJsonObject{ { "stream", QJsonObject{ { "active", active } } } };
}

QJsonObject v1Config(const BridgeV1& bridge)
{
	QJsonObject config = hueConfig(bridge.output(), 2);
	config["useEntertainmentAPI"] = true;
	config["groupId"] = 5;
	return config;
}

QJsonObject v2Config()
{
	QJsonObject config = hueConfig("127.0.0.1", 2);
	config["useEntertainmentAPIV2"] = true;
	config["entertainmentConfigurationId"] = GROUP_V2;
	return config;
}

bool isBlackV1(const QByteArray& packet, int lights)
{
	if (packet.size() != 16 + 9 * lights)
		return false;
	for (int k = 0; k < lights; ++k)
		if (be16(packet, 19 + 9 * k) != 0 || be16(packet, 21 + 9 * k) != 0 || be16(packet, 23 + 9 * k) != 0)
			return false;
	return true;
}

} // namespace

TEST(HueStream, Version1ActivatesTheGroupStreamsItsLightsAndEndsBlack)
{
	BridgeV1 bridge;
	DtlsPeer peer;
	ASSERT_TRUE(peer.start());
	QJsonObject config = v1Config(bridge);
	config["brightnessFactor"] = 2.0;

	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(config, 443, peer.port());
	device.start();
	ASSERT_TRUE(device.componentState()) << log.lines().join("\n").toStdString();
	EXPECT_EQ(device.getRefreshTime(), 20);
	EXPECT_TRUE(log.contains("Philips Hue Entertaiment API successful connected! Start Streaming."));
	EXPECT_EQ(bodies(bridge.requests("PUT", BridgeV1::path("groups/5"))), (std::vector<QJsonObject>{ streamV1(true) }));
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.streamReady(); }));

	// Light 3 (gamut C) takes the first colour, light 7 (gamut A) the second;
	// the brightness factor scales 0.6 to 1.
	const size_t frames = 3;
	for (size_t i = 0; i < frames; ++i)
		EXPECT_EQ(device.write({ ColorRgb(153, 0, 0), ColorRgb(0, 0, 51) }), 0);
	ASSERT_TRUE(peer.waitForPackets(frames, 34));
	std::vector<QByteArray> packets = peer.packets();
	ASSERT_EQ(packets.size(), frames);
	const QByteArray& packet = packets[0];
	ASSERT_EQ(packet.size(), 34);
	EXPECT_EQ(packet.left(16), QByteArray("HueStream\x01\x00\x01\x00\x00\x01\x00", 16));
	EXPECT_EQ(packet.mid(16, 3), QByteArray("\x00\x00\x03", 3));
	EXPECT_EQ(be16(packet, 19), hueframes::scaled(0.6915));
	EXPECT_EQ(be16(packet, 21), hueframes::scaled(0.3083));
	EXPECT_EQ(be16(packet, 23), 0xFFFF);
	EXPECT_EQ(packet.mid(25, 3), QByteArray("\x00\x00\x07", 3));
	EXPECT_EQ(be16(packet, 32), hueframes::scaled(0.4));

	// Switching off: two black datagrams, then the group stops streaming.
	device.stop();
	ASSERT_TRUE(peer.waitForPackets(frames + 2, 34));
	packets = peer.packets();
	ASSERT_EQ(packets.size(), frames + 2);
	EXPECT_TRUE(isBlackV1(packets[frames], 2));
	EXPECT_TRUE(isBlackV1(packets[frames + 1], 2));
	EXPECT_EQ(bodies(bridge.requests("PUT", BridgeV1::path("groups/5"))),
		(std::vector<QJsonObject>{ streamV1(true), streamV1(false) }));
	EXPECT_TRUE(log.contains("The stream has stopped"));
	EXPECT_FALSE(device.componentState());
}

TEST(HueStream, Version2StreamsChannelsWithASequenceNumber)
{
	BridgeV2 bridge;
	DtlsPeer peer;
	ASSERT_TRUE(peer.start());

	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(v2Config(), bridge.peer.port(), peer.port());
	device.start();
	ASSERT_TRUE(device.componentState()) << log.lines().join("\n").toStdString();
	ASSERT_EQ(device.lightsCount(), 2u);
	EXPECT_EQ(device.lights()[0].lightIds, QStringList{ "light-0" });
	EXPECT_EQ(device.lights()[1].lightIds, QStringList{ "light-1" });
	EXPECT_EQ(bodies(bridge.requests("PUT", BridgeV2::path("entertainment_configuration/" + GROUP_V2))),
		(std::vector<QJsonObject>{ QJsonObject{ { "action", "start" } } }));
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.streamReady(); }));

	// The first frame switches the channels' lights on. Frames go in groups
	// the peer takes in before the next, so that none is lost on a busy machine.
	const int size = 16 + 36 + 2 * 7;
	const size_t frames = 257;
	for (size_t i = 0; i < frames; ++i)
	{
		device.write({ ColorRgb(uint8_t(i), 0, 0), ColorRgb(0, uint8_t(i), 0) });
		if (i % 16 == 15 || i + 1 == frames)
		{
			ASSERT_TRUE(peer.waitForPackets(i + 1, size)) << i;
		}
	}
	for (const char* light : { "light/light-0", "light/light-1" })
	{
		EXPECT_EQ(bodies(bridge.requests("PUT", BridgeV2::path(light))),
			(std::vector<QJsonObject>{ QJsonObject{ { "on", QJsonObject{ { "on", true } } } } }));
	}

	std::vector<QByteArray> packets = peer.packets();
	ASSERT_EQ(packets.size(), frames);
	for (size_t i = 0; i < frames; ++i)
	{
		SCOPED_TRACE(i);
		ASSERT_EQ(packets[i].size(), size);
		EXPECT_EQ(packets[i].left(11), QByteArray("HueStream\x02\x00", 11));
		EXPECT_EQ(byteAt(packets[i], 11), i % 256);
		EXPECT_EQ(packets[i].mid(16, 36), GROUP_V2.toLatin1());
		EXPECT_EQ(byteAt(packets[i], 52), 0);
		EXPECT_EQ(byteAt(packets[i], 59), 1);
	}

	// Off: two black datagrams, the configuration stops streaming.
	device.stop();
	ASSERT_TRUE(peer.waitForPackets(frames + 2, size));
	packets = peer.packets();
	for (const QByteArray& black : { packets[frames], packets[frames + 1] })
		EXPECT_EQ(black.mid(52), QByteArray(14, '\0').replace(7, 1, "\x01"));
	EXPECT_EQ(bodies(bridge.requests("PUT", BridgeV2::path("entertainment_configuration/" + GROUP_V2))),
		(std::vector<QJsonObject>{ QJsonObject{ { "action", "start" } }, QJsonObject{ { "action", "stop" } } }));
	EXPECT_TRUE(log.contains("The stream has stopped"));

	// Started again, the sequence starts at 0 again.
	bridge.serve();
	DtlsPeer again(CLIENT_KEY, true, peer.port());
	peer.stop();
	ASSERT_TRUE(again.start());
	device.start();
	ASSERT_TRUE(device.componentState());
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.streamReady(); }));
	device.write({ ColorRgb::RED, ColorRgb::GREEN });
	ASSERT_TRUE(again.waitForPackets(1, size));
	EXPECT_EQ(byteAt(again.packets()[0], 11), 0);
	device.stop();
}

TEST(HueStream, GroupStreamingForAnotherAppBlocksTheSwitchOnUntilItIsFree)
{
	BridgeV1 bridge;
	bridge.peer.on("GET", BridgeV1::path("groups/5"),
		{ jsonReply(bridge.group(true, OTHER_APP)), jsonReply(bridge.group(false, QString())) });
	DtlsPeer peer;
	ASSERT_TRUE(peer.start());

	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(v1Config(bridge), 443, peer.port());
	device.start();
	EXPECT_FALSE(device.componentState());
	EXPECT_TRUE(log.contains("Group: \"TV\" [5/] is in use and owned by other user: \"othe***\" - Entertainment API not usable"))
		<< log.lines().join("\n").toStdString();
	EXPECT_TRUE(log.contains("Philips Hue Entertaiment API could not initialisized!"));
	EXPECT_TRUE(bridge.requests("PUT", BridgeV1::path("groups/5")).empty());

	// The retry finds the group free 2000 ms later.
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.componentState(); })) << log.lines().join("\n").toStdString();
	EXPECT_EQ(bodies(bridge.requests("PUT", BridgeV1::path("groups/5"))), (std::vector<QJsonObject>{ streamV1(true) }));
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.streamReady(); }));
	device.stop();
}

TEST(HueStream, GroupStillStreamingForThisDriverIsStoppedRestoredAndStarted)
{
	BridgeV1 bridge;
	DtlsPeer peer;
	ASSERT_TRUE(peer.start());
	QJsonObject config = v1Config(bridge);
	config["restoreOriginalState"] = true;

	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(config, 443, peer.port());
	device.start();
	ASSERT_TRUE(device.componentState());
	// The lights' states were saved after the group started streaming.
	EXPECT_EQ(bridge.requests("GET", BridgeV1::path("lights/3")).size(), 1u);
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.streamReady(); }));
	device.write({ ColorRgb::RED, ColorRgb::BLUE });
	ASSERT_TRUE(peer.waitForPackets(1, 34));

	// As after a lost stream: the connection is gone, but the bridge still
	// streams the group for this driver when it is opened again.
	device.closeNetwork();
	bridge.peer.clearRequests();
	bridge.peer.on("GET", BridgeV1::path("groups/5"), jsonReply(bridge.group(true, USER)));
	bridge.peer.on("PUT", BridgeV1::path("groups/5"), { jsonReply(BridgeV1::streamReply(false)), jsonReply(BridgeV1::streamReply(true)) });
	DtlsPeer again(CLIENT_KEY, true, peer.port());
	peer.stop();
	ASSERT_TRUE(again.start());
	ASSERT_TRUE(device.openStream());

	EXPECT_TRUE(log.contains("Group: \"TV\" [5/] is in use, try to stop stream"));
	EXPECT_TRUE(log.contains("Stream successful stopped"));
	const auto requests = bridge.peer.requests();
	QStringList order;
	for (const HttpTestPeer::Request& request : requests)
		order << QString("%1 %2 %3").arg(QString(request.method), QString(request.path()).remove("/api/" + USER), QString(request.body));
	// Stopped, the streamed lights put back once (together, in any order),
	// started, the states read again.
	if (order.size() >= 4)
		std::sort(order.begin() + 2, order.begin() + 4);
	const QString restore3 = R"(PUT /lights/3/state {"bri":200,"on":true,"xy":[0.3,0.3]})";
	const QString restore7 = R"(PUT /lights/7/state {"bri":200,"on":true,"xy":[0.3,0.3]})";
	EXPECT_EQ(order, (QStringList{ "GET /groups/5 ", R"(PUT /groups/5 {"stream":{"active":false}})", restore3, restore7,
						 R"(PUT /groups/5 {"stream":{"active":true}})", "GET /lights/3 ", "GET /lights/7 " }));
	ASSERT_TRUE(testsupport::waitFor([&]() { return device.streamReady(); }));
	device.write({ ColorRgb::RED, ColorRgb::BLUE });
	EXPECT_TRUE(again.waitForPackets(1, 34));
	device.stop();
}

TEST(HueStream, VerboseDumpsKeepTheKeysOut)
{
	BridgeV1 bridge;
	// The bridge's replies name this program's and another app's keys.
	bridge.peer.on("GET", BridgeV1::path("groups/5"),
		{ jsonReply(bridge.group(true, OTHER_APP)), jsonReply(bridge.group(false, USER)) });
	bridge.peer.on("PUT", BridgeV1::path("lights/3/state"),
		jsonReply(QJsonArray{ QJsonObject{ { "error", QJsonObject{ { "type", 7 }, { "address", "/lights/3/state" },
																	  { "description", "invalid value " + USER } } } } }));
	DtlsPeer peer;
	ASSERT_TRUE(peer.start());
	QJsonObject config = v1Config(bridge);
	config["verbose"] = true;
	config["restoreOriginalState"] = true;

	LogRecorder driverLog("LEDDEVICE_PHILIPSHUE");
	LogRecorder restLog("LEDDEVICE");
	StdoutCapture stdoutCapture;
	{
		TestHue device(config, 443, peer.port());
		device.start();
		ASSERT_TRUE(testsupport::waitFor([&]() { return device.streamReady(); })) << driverLog.lines().join("\n").toStdString();
		device.write({ ColorRgb::RED, ColorRgb::BLUE });
		device.stop();
		device.identify(QJsonObject{ { "host", bridge.output() }, { "user", USER }, { "lightId", 3 } });
		device.getProperties(QJsonObject{ { "host", bridge.output() }, { "user", USER }, { "filter", "config" } });

		// REST mode: a light state answered with an error.
		QJsonObject rest = hueConfig(bridge.output(), 1);
		rest["verbose"] = true;
		rest["lightIds"] = QJsonArray{ "3" };
		TestHue restDevice(rest);
		restDevice.start();
		restDevice.write({ ColorRgb::GREEN });
		restDevice.stop();
	}
	const QString printed = stdoutCapture.finish();
	LedDevicePhilipsHueBridge::setVerbose(false);

	QStringList all = driverLog.lines() + restLog.lines();
	all << printed;
	// The dumps were made.
	EXPECT_TRUE(printed.contains("jsonConfigInfo: ["));
	EXPECT_TRUE(driverLog.contains("doc: ["));
	EXPECT_TRUE(driverLog.contains("Reply: ["));
	EXPECT_TRUE(driverLog.contains("deviceConfig: ["));
	EXPECT_TRUE(driverLog.contains("\"owner\":\"othe***\""));
	for (const QString& line : all)
		for (const QString& secret : { USER, CLIENT_KEY, CLIENT_KEY.toUpper(), OTHER_APP })
			EXPECT_FALSE(line.contains(secret, Qt::CaseInsensitive)) << line.toStdString();
}

namespace {

int failures = 0;

void check(bool condition, const char* what)
{
	if (!condition)
	{
		std::fprintf(stderr, "check failed: %s\n", what);
		++failures;
	}
}

// The terminate flag is never cleared: this runs in a child process.
[[noreturn]] void stopFailingWhileTerminating()
{
	BridgeV1 bridge;
	const QJsonArray refused{ QJsonObject{ { "error", QJsonObject{ { "type", 201 }, { "address", "/groups/5/stream" },
															  { "description", "not available" } } } } };
	bridge.peer.on("PUT", BridgeV1::path("groups/5"), { jsonReply(BridgeV1::streamReply(true)), jsonReply(refused) });
	DtlsPeer peer;
	check(peer.start(), "stream peer started");

	LogRecorder log("LEDDEVICE_PHILIPSHUE");
	TestHue device(v1Config(bridge), 443, peer.port());
	device.start();
	check(testsupport::waitFor([&]() { return device.streamReady(); }), "streaming");
	device.updateLeds({ ColorRgb::RED, ColorRgb::RED });
	check(peer.waitForPackets(1, 34), "a red frame");

	// The next frame is black and switches the device off.
	LedDevice::signalTerminateTriggered();
	device.updateLeds({ ColorRgb::RED, ColorRgb::RED });
	check(!device.componentState(), "off");
	const auto black = [](const QByteArray& packet) { return isBlackV1(packet, 2); };
	const auto blackPackets = [&](const std::vector<QByteArray>& packets) {
		return std::count_if(packets.begin(), packets.end(), black);
	};
	check(testsupport::waitFor([&]() { return blackPackets(peer.packets()) >= 3; }),
		"the black frame and two black datagrams");
	// The refresh timer repeats the red frame until the flag, however many
	// times the machine lets it: red up to the flag, black from it on. The
	// stream is closed after the third black datagram: none can follow.
	const std::vector<QByteArray> packets = peer.packets();
	const auto firstBlack = std::find_if(packets.begin(), packets.end(), black);
	check(firstBlack != packets.begin() && packets.end() - firstBlack == 3 && blackPackets(packets) == 3,
		"black after the flag");

	// One attempt to stop the group, not three.
	check(bridge.requests("PUT", BridgeV1::path("groups/5")).size() == 2, "one stop request");
	check(!log.contains("Stop entertainment stream. Retrying..."), "no retry");
	check(log.contains("The stream has stopped"), "counted as stopped");

	// _Exit runs no destructors: the server would outlive this process.
	peer.stop();
	std::fprintf(stderr, failures == 0 ? "terminate scenario passed\n" : "terminate scenario failed\n");
	std::fflush(stderr);
	std::_Exit(failures == 0 ? 0 : 1);
}

} // namespace

TEST(HueStreamDeathTest, FailedStopIsNotRetriedWhileTerminating)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(stopFailingWhileTerminating(), ::testing::ExitedWithCode(0), "terminate scenario passed");
}
