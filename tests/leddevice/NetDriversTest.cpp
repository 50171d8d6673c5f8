// Art-Net, TPM2.net and the UDP transport against a UDP socket on loopback.

#include "LedTestSupport.h"

#include <led-drivers/net/DriverNetTpm2net.h>
#include <led-drivers/net/DriverNetUdpArtNet.h>
#include <led-drivers/net/ProviderUdp.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

// The driver sent nothing beyond what the test took from the peer.
void expectNothingMore(UdpPeer& peer)
{
	// Call this only after the driver's last write, since the marker vouches just for datagrams
	// sent before it. The result is empty without a value when the marker is lost, so the ASSERT
	// has to come before the dereference below.
	const auto rest = peer.receiveUpToMarker();
	ASSERT_TRUE(rest.has_value()) << "the marker datagram did not arrive";
	EXPECT_TRUE(rest->empty()) << rest->size() << " more datagram(s)";
}

// The using declarations let a test call init(), open() and write() one at a time and check each
// return value, instead of going through start().
class TestArtNet : public DriverNetUdpArtNet
{
public:
	using DriverNetUdpArtNet::DriverNetUdpArtNet;
	using DriverNetUdpArtNet::init;
	using DriverNetUdpArtNet::open;
	using DriverNetUdpArtNet::write;
	bool isInError() const { return _isDeviceInError; }
	// A retry counts as pending as soon as the timer object exists; whether the timer is running
	// is not looked at.
	bool retryPending() const { return _retryTimer != nullptr; }
};

// Opens up the same three steps as TestArtNet, so both packet tests can follow the order init(),
// open(), write().
class TestTpm2net : public DriverNetTpm2net
{
public:
	using DriverNetTpm2net::DriverNetTpm2net;
	using DriverNetTpm2net::init;
	using DriverNetTpm2net::open;
	using DriverNetTpm2net::write;
};

// A bare UDP driver that sends each frame's bytes as one datagram.
class TestUdp : public ProviderUdp
{
public:
	using ProviderUdp::ProviderUdp;
	using ProviderUdp::init;
	using ProviderUdp::open;
	quint16 port() const { return _port; }
	// Plays the part of a driver that presets its own port. It has to run before init(), which
	// keeps this value when the configuration has no "port".
	void setDefaultPort(quint16 port) { _port = port; }

protected:
	// Sends the vector's memory as it is, which relies on ColorRgb being three packed bytes in the
	// order red, green, blue. One LED (1, 2, 3) becomes the datagram 01 02 03.
	int write(const std::vector<ColorRgb>& ledValues) override
	{
		return writeBytes(static_cast<unsigned int>(ledValues.size() * 3),
			reinterpret_cast<const uint8_t*>(ledValues.data()));
	}
};

// LED i has the colour (i, i + 1, i + 2) modulo 256, so every byte tells where it came from.
std::vector<ColorRgb> countingFrame(int ledCount)
{
	std::vector<ColorRgb> frame(static_cast<size_t>(ledCount));
	// The casts do the wrapping: LED 255 gets (255, 0, 1).
	for (int i = 0; i < ledCount; ++i)
		frame[static_cast<size_t>(i)] = ColorRgb(uint8_t(i), uint8_t(i + 1), uint8_t(i + 2));
	return frame;
}

uint8_t at(const QByteArray& bytes, int index)
{
	// QByteArray holds char, which may be signed. Without the cast a byte such as 0x9C could come
	// out as -100 and never equal the expected 156.
	return static_cast<uint8_t>(bytes.at(index));
}

int artNetUniverse(const QByteArray& packet)
{
	// Low byte first, unlike the length below: 44 and 1 give 44 + 256 = 300.
	return at(packet, 14) | (at(packet, 15) << 8);
}

int artNetLength(const QByteArray& packet)
{
	// High byte first: 1 and 254 give 256 + 254 = 510.
	return (at(packet, 16) << 8) | at(packet, 17);
}

} // namespace

// ---- Art-Net ------------------------------------------------------------------------------------

struct ArtNetCase
{
	// Shown in the failure trace, because the generated test name carries only the index.
	const char* name;
	int leds;
	// The raw configuration value, which may lie outside 3 to 512 to exercise the clamping.
	int channelsPerFixture;
	bool disableSplitting;
	int universe;
	// Length and universe of each datagram, in order.
	std::vector<std::pair<int, int>> packets;
};

// Each case runs as its own test with a new peer and device, so universes and sequence numbers do
// not carry over between layouts.
class ArtNetPackets : public ::testing::TestWithParam<ArtNetCase>
{
};

TEST_P(ArtNetPackets, LengthsUniversesAndChannels)
{
	const ArtNetCase& c = GetParam();
	UdpPeer peer;
	QJsonObject config = peer.config("udpartnet", c.leds);
	config["channelsPerFixture"] = c.channelsPerFixture;
	config["disableSplitting"] = c.disableSplitting;
	config["universe"] = c.universe;

	TestArtNet device(config);
	ASSERT_TRUE(device.init(config));
	ASSERT_EQ(device.open(), 0);

	const std::vector<ColorRgb> frame = countingFrame(c.leds);
	ASSERT_EQ(device.write(frame), 0);
	// Stops waiting once the expected number is there, so surplus datagrams go unnoticed here. The
	// expectNothingMore() call at the end catches those.
	const std::vector<QByteArray> packets = peer.receive(c.packets.size());
	ASSERT_EQ(packets.size(), c.packets.size());

	// Every LED channel found at the place the packing rules give it: each LED
	// takes max(3, channelsPerFixture) channels (at most 512); a universe closes
	// at 512 channels, or, with splitting disabled, before an LED that would not fit.
	const int perFixture = std::clamp(c.channelsPerFixture, 3, 512);
	std::vector<uint8_t> expectedChannels;
	// Starts with one empty universe so that back() is valid for the first LED.
	std::vector<std::vector<uint8_t>> universes(1);
	for (int led = 0; led < c.leds; ++led)
	{
		const uint8_t bytes[3] = { frame[size_t(led)].red, frame[size_t(led)].green, frame[size_t(led)].blue };
		// With 5 channels per LED, 102 LEDs take 510 channels. Another 5 would make 515, so LED
		// 102 moves as a whole to the second universe, whose 5 channels are padded to 6.
		if (c.disableSplitting && universes.back().size() + size_t(perFixture) > 512)
			universes.emplace_back();
		for (int ch = 0; ch < perFixture; ++ch)
		{
			// A new universe is opened only when another channel needs a place, so exactly 512
			// channels leave no empty one behind. For 171 LEDs with splitting, red and green of
			// LED 170 fill channels 510 and 511 and its blue starts the next universe.
			if (universes.back().size() >= 512)
				universes.emplace_back();
			// With splitting, a fixture's trailing channels past the universe end are skipped.
			if (ch >= 3 && universes.back().size() >= 512)
				break;
			universes.back().push_back(ch < 3 ? bytes[ch] : 0);
		}
	}

	for (size_t p = 0; p < packets.size(); ++p)
	{
		const QByteArray& packet = packets[p];
		SCOPED_TRACE(testing::Message() << c.name << " packet " << p);
		// The explicit length 8 keeps the terminating zero in the comparison; it is part of the
		// packet's identifier.
		EXPECT_EQ(packet.left(8), QByteArray("Art-Net\0", 8));
		EXPECT_EQ(at(packet, 8), 0x00);
		EXPECT_EQ(at(packet, 9), 0x50);
		EXPECT_EQ(at(packet, 10), 0x00);
		EXPECT_EQ(at(packet, 11), 14);
		EXPECT_EQ(at(packet, 13), 0);
		EXPECT_EQ(artNetLength(packet), c.packets[p].first);
		EXPECT_EQ(artNetUniverse(packet), c.packets[p].second);
		EXPECT_EQ(packet.size(), 18 + c.packets[p].first);
		// An odd channel count is padded by one byte: a single LED has 3 channels but a length of
		// 4.
		EXPECT_EQ(artNetLength(packet) % 2, 0);

		if (p < universes.size())
		{
			const std::vector<uint8_t>& channels = universes[p];
			for (int ch = 0; ch < artNetLength(packet); ++ch)
			{
				// Past the last collected channel the packet may hold only padding, which has to
				// be 0.
				const uint8_t expected = size_t(ch) < channels.size() ? channels[size_t(ch)] : 0;
				ASSERT_EQ(at(packet, 18 + ch), expected) << "channel " << ch;
			}
		}
	}
	expectNothingMore(peer);
}

// The tests are named by index because the descriptions contain spaces and commas, which
// GoogleTest does not accept in test names. In the 600-channel case the clamp gives each LED a
// full universe: 3 colour bytes, then 509 zeros.
INSTANTIATE_TEST_SUITE_P(Layouts, ArtNetPackets,
	::testing::Values(ArtNetCase{ "170 LEDs fill one universe", 170, 3, false, 1, { { 510, 1 } } },
		ArtNetCase{ "171 LEDs split", 171, 3, false, 1, { { 512, 1 }, { 2, 2 } } },
		ArtNetCase{ "171 LEDs without splitting", 171, 3, true, 1, { { 510, 1 }, { 4, 2 } } },
		ArtNetCase{ "one LED, odd channel count padded", 1, 3, false, 1, { { 4, 1 } } },
		ArtNetCase{ "4 channels, 128 LEDs exactly", 128, 4, false, 1, { { 512, 1 } } },
		ArtNetCase{ "4 channels, 129 LEDs without splitting", 129, 4, true, 1, { { 512, 1 }, { 4, 2 } } },
		ArtNetCase{ "5 channels without splitting keep LEDs whole", 103, 5, true, 1, { { 510, 1 }, { 6, 2 } } },
		ArtNetCase{ "universe 300 is SubUni 44, Net 1", 171, 3, false, 300, { { 512, 300 }, { 2, 301 } } },
		ArtNetCase{ "channelsPerFixture 1 is taken as 3", 171, 1, false, 1, { { 512, 1 }, { 2, 2 } } },
		ArtNetCase{ "channelsPerFixture 0 is taken as 3", 170, 0, true, 1, { { 510, 1 } } },
		ArtNetCase{ "channelsPerFixture 600 is taken as 512", 2, 600, false, 1, { { 512, 1 }, { 512, 2 } } },
		ArtNetCase{ "no LEDs, no packet", 0, 3, false, 1, {} }),
	[](const ::testing::TestParamInfo<ArtNetCase>& info) { return std::to_string(info.index); });

// Checks the two universe bytes directly, so a swapped byte order cannot hide behind
// artNetUniverse(): 300 is 1 * 256 + 44.
TEST(ArtNet, UniverseNumberBytes)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpartnet", 1);
	config["universe"] = 300;
	TestArtNet device(config);
	ASSERT_TRUE(device.init(config));
	ASSERT_EQ(device.open(), 0);
	device.write(countingFrame(1));
	const auto packets = peer.receive(1);
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(at(packets[0], 14), 44);
	EXPECT_EQ(at(packets[0], 15), 1);
}

TEST(ArtNet, SequenceSkipsZeroAndWraps)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpartnet", 171);
	TestArtNet device(config);
	ASSERT_TRUE(device.init(config));
	ASSERT_EQ(device.open(), 0);

	const std::vector<ColorRgb> frame = countingFrame(171);
	// Stepped before each comparison, so the first frame is expected to carry 2. Frame 253 expects
	// 255 and frame 254 expects 1 again, so 300 frames cross the wrap once.
	int expected = 1;
	for (int f = 0; f < 300; ++f)
	{
		device.write(frame);
		expected = expected + 1 > 255 ? 1 : expected + 1;
		// Taking both packets before the next write ties the pair to frame f.
		const auto packets = peer.receive(2);
		ASSERT_EQ(packets.size(), 2u);
		// Both packets of a frame carry the same sequence.
		EXPECT_EQ(at(packets[0], 12), expected) << "frame " << f;
		EXPECT_EQ(at(packets[1], 12), expected) << "frame " << f;
		ASSERT_NE(at(packets[0], 12), 0);
	}
}

TEST(ArtNet, DefaultPortIs6454)
{
	QJsonObject config;
	config["type"] = "udpartnet";
	TestArtNet device(config);
	// Has to exist before init(), which logs the target. No datagram is needed: the line shows
	// both the default host and the default port.
	LogRecorder log("LEDDEVICE_UDPARTNET");
	ASSERT_TRUE(device.init(config));
	EXPECT_TRUE(log.contains("UDP socket will write to 127.0.0.1:6454"));
}

// ---- TPM2.net ------------------------------------------------------------------------------------

struct Tpm2Case
{
	const char* name;
	int leds;
	// A QJsonValue rather than an int, so that Undefined can mean that the key is left out.
	QJsonValue maxPacket;
	// Colour bytes of each datagram in order, without the 7 bytes of framing.
	std::vector<int> payloads;
};

class Tpm2netPackets : public ::testing::TestWithParam<Tpm2Case>
{
};

TEST_P(Tpm2netPackets, SizesNumbersAndTrailer)
{
	const Tpm2Case& c = GetParam();
	UdpPeer peer;
	QJsonObject config = peer.config("tpm2net", c.leds);
	if (!c.maxPacket.isUndefined())
		config["max-packet"] = c.maxPacket;

	TestTpm2net device(config);
	ASSERT_TRUE(device.init(config));
	ASSERT_EQ(device.open(), 0);

	const std::vector<ColorRgb> frame = countingFrame(c.leds);
	ASSERT_EQ(device.write(frame), 0);
	const auto packets = peer.receive(c.payloads.size());
	ASSERT_EQ(packets.size(), c.payloads.size()) << c.name;

	// The payloads joined together must equal the frame's memory. Packets may cut through an LED:
	// the first 170 bytes end after the green of LED 56, and its blue opens the next packet.
	const uint8_t* frameBytes = reinterpret_cast<const uint8_t*>(frame.data());
	int offset = 0;
	for (size_t p = 0; p < packets.size(); ++p)
	{
		SCOPED_TRACE(testing::Message() << c.name << " packet " << p);
		const QByteArray& packet = packets[p];
		const int n = c.payloads[p];
		// Six header bytes and one trailer byte. This is an ASSERT because the reads up to index 6
		// + n below need the full size.
		ASSERT_EQ(packet.size(), n + 7);
		EXPECT_EQ(at(packet, 0), 0x9C);
		EXPECT_EQ(at(packet, 1), 0xDA);
		EXPECT_EQ((at(packet, 2) << 8) | at(packet, 3), n);
		// Packet numbers start at 1, and every packet also carries the total.
		EXPECT_EQ(at(packet, 4), int(p + 1));
		EXPECT_EQ(at(packet, 5), int(c.payloads.size()));
		EXPECT_EQ(at(packet, 6 + n), 0x36);
		for (int b = 0; b < n; ++b)
			ASSERT_EQ(at(packet, 6 + b), frameBytes[offset + b]);
		offset += n;
	}
	EXPECT_EQ(offset, c.leds * 3);
	expectNothingMore(peer);
}

// 340 / 3 is an integer division: 113 LEDs make 339 bytes, hence 170 and 169. The 30000 LEDs make
// 90000 bytes; 65500 of them plus 7 bytes of framing are 65507, the largest UDP payload over IPv4.
INSTANTIATE_TEST_SUITE_P(Layouts, Tpm2netPackets,
	::testing::Values(Tpm2Case{ "100 LEDs in 170-byte packets", 100, 170, { 170, 130 } },
		Tpm2Case{ "340 channels exactly two packets", 340 / 3, 170, { 170, 169 } },
		Tpm2Case{ "default max-packet is 170", 60, QJsonValue(QJsonValue::Undefined), { 170, 10 } },
		Tpm2Case{ "max-packet 0 behaves as 1", 2, 0, { 1, 1, 1, 1, 1, 1 } },
		Tpm2Case{ "max-packet above the frame is the frame", 2, 1000, { 6 } },
		Tpm2Case{ "max-packet above one datagram with a large frame", 30000, 100000, { 65500, 24500 } },
		Tpm2Case{ "no LEDs, no packet", 0, 170, {} }),
	[](const ::testing::TestParamInfo<Tpm2Case>& info) { return std::to_string(info.index); });

TEST(Tpm2net, PacketCounterNeverWraps)
{
	// 300 payload bytes in 1-byte packets would need 300 packet numbers; the
	// packets grow instead so that the one-byte counter reaches at most 255.
	UdpPeer peer;
	QJsonObject config = peer.config("tpm2net", 100);
	config["max-packet"] = 1;
	TestTpm2net device(config);
	ASSERT_TRUE(device.init(config));
	ASSERT_EQ(device.open(), 0);
	device.write(countingFrame(100));

	// Two bytes per packet is the smallest size that fits: 300 / 2 = 150 packets, while one byte
	// each would exceed 255.
	const auto packets = peer.receive(150);
	ASSERT_EQ(packets.size(), 150u);
	for (size_t p = 0; p < packets.size(); ++p)
	{
		EXPECT_EQ(at(packets[p], 4), int(p + 1));
		EXPECT_EQ(at(packets[p], 5), 150);
		EXPECT_EQ((at(packets[p], 2) << 8) | at(packets[p], 3), 2);
	}
}

TEST(Tpm2net, DefaultPortIs65506)
{
	QJsonObject config;
	config["type"] = "tpm2net";
	TestTpm2net device(config);
	LogRecorder log("LEDDEVICE_TPM2NET");
	ASSERT_TRUE(device.init(config));
	EXPECT_TRUE(log.contains("UDP socket will write to 127.0.0.1:65506"));
}

// ---- UDP transport -------------------------------------------------------------------------------

TEST(ProviderUdp, TargetFromHostAndPort)
{
	UdpPeer peer;
	const std::vector<ColorRgb> frame{ ColorRgb(1, 2, 3) };

	// No "host": the default host; a name: resolved (from the hosts file, no query leaves the machine).
	for (const QJsonValue& host : { QJsonValue(QJsonValue::Undefined), QJsonValue("localhost") })
	{
		// The peer's configuration already names a host, so the default case has to remove it.
		QJsonObject config = peer.config("udpraw", 1);
		if (host.isUndefined())
			config.remove("host");
		else
			config["host"] = host;
		TestUdp device(config);
		ASSERT_TRUE(device.init(config));
		ASSERT_EQ(device.open(), 0);
		// updateLeds() is the public way to send a frame, and the test first makes sure that
		// start() has enabled the device.
		device.start();
		ASSERT_TRUE(device.componentState());
		device.updateLeds(frame);
		QCoreApplication::processEvents();
		const auto packets = peer.receive(1);
		ASSERT_EQ(packets.size(), 1u);
		EXPECT_EQ(packets[0], QByteArray("\x01\x02\x03", 3));
	}
}

TEST(ProviderUdp, DefaultPortOfTheDriver)
{
	UdpPeer peer;
	QJsonObject config = peer.config("udpraw", 1);
	config.remove("port");
	TestUdp device(config);
	// The peer's port is picked by the system, so a match after init() shows that the preset value
	// was kept.
	device.setDefaultPort(peer.port());
	ASSERT_TRUE(device.init(config));
	EXPECT_EQ(device.port(), peer.port());
}

TEST(ProviderUdp, BadTargetsPutTheDeviceInErrorWithARetry)
{
	struct Case
	{
		const char* key;
		// Numbers and strings are mixed on purpose: the message has to quote the value as
		// configured, whether it is out of range or no number at all.
		QJsonValue value;
		const char* message;
	} cases[] = {
		{ "port", 0, "Invalid target port [0]!" },
		{ "port", 70000, "Invalid target port [70000]!" },
		{ "port", -5, "Invalid target port [-5]!" },
		{ "port", "abc", "Invalid target port [abc]!" },
		// Not a valid host name: rejected before any name server is asked.
		{ "host", "bad host name", "Invalid target address [bad host name]!" },
		{ "host", "192.0.2.5:80", "Invalid target address [192.0.2.5:80]!" },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.message);
		QJsonObject config;
		config["type"] = "udpartnet";
		config[c.key] = c.value;
		TestArtNet device(config);
		// Spy and recorder are set up before start(), since the error is raised and reported
		// during that call.
		QSignalSpy enableSpy(&device, &LedDevice::SignalEnableStateChanged);
		LogRecorder log("LEDDEVICE_UDPARTNET", Logger::ERROR);

		device.start();
		EXPECT_FALSE(device.componentState());
		EXPECT_TRUE(device.isInError());
		EXPECT_TRUE(device.retryPending());
		// The search text has no closing quote, so whatever follows the message in the log line
		// does not matter.
		EXPECT_TRUE(log.contains(QString("Device 'udpartnet' is disabled due to an error: '%1").arg(c.message)))
			<< log.lines().join("\n").toStdString();
		ASSERT_EQ(enableSpy.count(), 1);
		EXPECT_FALSE(enableSpy.at(0).at(0).toBool());
	}
}

TEST(ProviderUdp, OpenBeforeInitFails)
{
	QJsonObject config;
	config["type"] = "udpraw";
	TestUdp device(config);
	LogRecorder log("LEDDEVICE_UDPRAW");
	EXPECT_EQ(device.open(), -1);
	EXPECT_TRUE(log.contains("Open error. The UDP socket instance is not initialised yet. Ignoring."));
}

TEST(ProviderUdp, SetPortAcceptsOnlyNewValidPorts)
{
	QJsonObject config;
	config["type"] = "udpraw";
	config["port"] = 5000;
	TestUdp device(config);
	ASSERT_TRUE(device.init(config));

	// Created after init(), whose own lines would otherwise break the check for an empty log.
	LogRecorder log("LEDDEVICE_UDPRAW");
	// 0 and 70000 are out of range and 5000 is already set: all three leave the port alone and log
	// nothing.
	for (int port : { 0, 70000, 5000 })
	{
		device.setPort(port);
		EXPECT_EQ(device.port(), 5000);
	}
	EXPECT_TRUE(log.lines().isEmpty());

	device.setPort(5001);
	EXPECT_EQ(device.port(), 5001);
	EXPECT_TRUE(log.contains("Updated port to: 5001"));
}
