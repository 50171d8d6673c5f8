// The serial drivers against a real serial peer: socat joins two
// pseudo-terminals, the driver writes to one end and a fake board reads the
// other end and checks every byte.

#include "PtyPeer.h"

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/serial/DriverSerialAdalight.h>
#include <led-drivers/serial/DriverSerialAtmo.h>
#include <led-drivers/serial/DriverSerialDMX.h>
#include <led-drivers/serial/DriverSerialKarate.h>
#include <led-drivers/serial/DriverSerialSedu.h>
#include <led-drivers/serial/DriverSerialSkydimo.h>
#include <led-drivers/serial/DriverSerialTpm2.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <gtest/gtest.h>

#include "SerialTestSupport.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace {

// Opens the drivers' protected operations to the tests.
template <class Driver>
class Exposed : public Driver
{
public:
	using Driver::Driver;
	using Driver::write;
	bool inError() const { return this->_isDeviceInError; }
	bool ready() const { return this->_isDeviceReady; }
	void setLister(serialport::PortLister lister) { this->_portLister = std::move(lister); }
};

// Collects the lines one driver logger produces.
using serialtest::LogCapture;
using serialtest::config;

// Written into the driver's end after it closed: no driver frame holds it.
const QByteArray kMarker = QByteArrayLiteral("<test marker>");

// Gives LED i the bytes seed + 5i, + 1 and + 2, cut to 8 bits, so neighbours differ and a swapped
// channel or a shifted LED shows. Seed 1 starts 1 2 3, 6 7 8; LED 51 has wrapped round to 0 1 2.
// Another seed changes the bytes, so an old frame sent again is noticed.
std::vector<ColorRgb> pattern(int count, uint8_t seed)
{
	std::vector<ColorRgb> leds;
	for (int i = 0; i < count; ++i)
		leds.emplace_back(uint8_t(seed + 5 * i), uint8_t(seed + 5 * i + 1), uint8_t(seed + 5 * i + 2));
	return leds;
}

// ---- the frames as the protocols describe them, written out independently

QByteArray rgb(const std::vector<ColorRgb>& leds, size_t maxLeds = size_t(-1))
{
	QByteArray out;
	for (size_t i = 0; i < leds.size() && i < maxLeds; ++i)
		out.append(char(leds[i].red)).append(char(leds[i].green)).append(char(leds[i].blue));
	return out;
}

// The 16-bit field goes high byte first, followed by both bytes XORed with 0x55. A field of 99
// gives 00 63 36, a field of 300 gives 01 2C 78. Callers decide whether the field holds the LED
// count or the count less one.
QByteArray adaHeader(const char* letters, unsigned field)
{
	QByteArray h(letters, 3);
	h.append(char(field >> 8)).append(char(field & 0xFF)).append(char(((field >> 8) ^ (field & 0xFF) ^ 0x55) & 0xFF));
	return h;
}

// The header carries the count less one: a single LED gives "Ada" 00 00 55. The list must not be
// empty, because 0 - 1 would wrap to a huge unsigned value.
QByteArray adalightPlain(const std::vector<ColorRgb>& leds)
{
	return adaHeader("Ada", unsigned(leds.size() - 1)) + rgb(leds);
}

// white is either empty or four bytes. It goes behind the colours and is covered by the sums, and
// its presence changes the third header letter from "u" to "U".
QByteArray adalightEzu(const std::vector<ColorRgb>& leds, const QByteArray& white)
{
	QByteArray payload = rgb(leds) + white;
	// Three sums, each kept below 255 so that it fits one byte. s2 adds up the running values of
	// s1 and s3 mixes in the position, so both react to reordered bytes that s1 alone would miss.
	// The payload 1 2 3 ends with s1 = 6, s2 = 10 and s3 = 1 + 3 + 1 = 5.
	unsigned s1 = 0, s2 = 0, s3 = 0;
	for (int i = 0; i < payload.size(); ++i)
	{
		const unsigned b = uint8_t(payload[i]);
		s1 = (s1 + b) % 255;
		s2 = (s2 + s1) % 255;
		// The position is taken modulo 256, which matters here: 100 LEDs make 300 bytes, so it
		// restarts at 0 within the frame.
		s3 = (s3 + (b ^ unsigned(i % 256))) % 255;
	}
	// A third sum of 0x41, the letter "A", is sent as 0xAA instead, so the frame never ends with
	// that letter.
	return adaHeader(white.isEmpty() ? "Ezu" : "EzU", unsigned(leds.size() - 1)) + payload + char(s1) + char(s2) +
		char(s3 == 0x41 ? 0xAA : s3);
}

// Unlike the plain Adalight frame, the header holds the full LED count. Four zero bytes open the
// data and each LED takes four bytes, led by 0xFF.
QByteArray lightBerry(const std::vector<ColorRgb>& leds)
{
	const int n = int(leds.size());
	QByteArray out = adaHeader("Ada", unsigned(n)) + QByteArray(4, '\0');
	for (const ColorRgb& c : leds)
		out.append(char(0xFF)).append(char(c.red)).append(char(c.green)).append(char(c.blue));
	// The tail is one zero byte per 16 LEDs, rounded up, but at least four. 40 LEDs would need 3
	// and get 4; from 65 LEDs on the tail grows to 5.
	return out + QByteArray(std::max(4, (n + 15) / 16), '\0');
}

// The head is constant and not worked out from leds, so this builder only fits the five LED case:
// 4 + 15 = 19 bytes. The explicit length is needed because the literal contains zero bytes.
QByteArray atmo(const std::vector<ColorRgb>& leds)
{
	return QByteArray("\xFF\x00\x00\x0F", 4) + rgb(leds);
}

QByteArray dmx(const std::vector<ColorRgb>& leds, bool mcCrypt)
{
	QByteArray out(1, '\0');
	// LEDs past the limit are dropped, not refused. A DMX universe has 512 channels: 170 LEDs of
	// three bytes fill 510, 128 LEDs of four bytes fill all 512. With the leading zero byte, 200
	// LEDs therefore give 511 or 513 bytes.
	const size_t limit = mcCrypt ? 128 : 170;
	for (size_t j = 0; j < leds.size() && j < limit; ++j)
	{
		out.append(char(leds[j].red)).append(char(leds[j].green)).append(char(leds[j].blue));
		if (mcCrypt)
			out.append(char(0xFF));
	}
	return out;
}

QByteArray karate(const std::vector<ColorRgb>& leds)
{
	QByteArray out("\xAA\x12\x00", 3);
	// The length is a single byte: 24 for 8 LEDs, 48 for 16. The colours follow as green, blue,
	// red.
	out.append(char(3 * leds.size()));
	for (const ColorRgb& c : leds)
		out.append(char(c.green)).append(char(c.blue)).append(char(c.red));
	// The check byte is the XOR of everything except its own place at index 2, so it can only be
	// set once the colours are in. Eight black LEDs give AA ^ 12 ^ 18 = A0.
	uint8_t check = 0;
	for (int i = 0; i < out.size(); ++i)
		if (i != 2)
			check ^= uint8_t(out[i]);
	out[2] = char(check);
	return out;
}

// The colour area has a fixed size and is filled up with zeros, so capacity must be at least three
// times the LED count. 20 LEDs use 60 of 256 bytes, and the frame is 259 bytes long whatever the
// count.
QByteArray sedu(const std::vector<ColorRgb>& leds, uint8_t mode, int capacity)
{
	QByteArray area = rgb(leds);
	area.append(QByteArray(capacity - area.size(), '\0'));
	return QByteArray("Z") + char(mode) + area + char(0xA5);
}

// The count is one byte and stops at 255, while the colours of all LEDs are still sent: 300 LEDs
// announce 255 and carry 900 bytes.
QByteArray skydimo(const std::vector<ColorRgb>& leds)
{
	return QByteArray("Ada\0\0", 5) + char(std::min<size_t>(leds.size(), 255)) + rgb(leds);
}

// The size counts colour bytes, not LEDs, high byte first: 150 LEDs are 450 bytes, sent as 01 C2.
QByteArray tpm2(const std::vector<ColorRgb>& leds)
{
	const int size = int(3 * leds.size());
	return QByteArray("\xC9\xDA", 2) + char(size >> 8) + char(size & 0xFF) + rgb(leds) + char(0x36);
}

using Builder = std::function<QByteArray(const std::vector<ColorRgb>&)>;
using Factory = std::function<LedDevice*(const QJsonObject&)>;

// The returned function creates the driver on the heap and the caller owns it. It builds the
// Exposed variant, which writeFrame relies on.
template <class Driver>
Factory factory()
{
	return [](const QJsonObject& c) { return new Exposed<Driver>(c); };
}

// The cast is unchecked: the device must come from factory() with the same Driver, so each table
// row has to name the same class in both places.
template <class Driver>
int writeFrame(LedDevice* device, const std::vector<ColorRgb>& leds)
{
	return static_cast<Exposed<Driver>*>(device)->write(leds);
}

class SerialDrivers : public testing::Test
{
protected:
	// A fatal failure here keeps the test body from running, so no test works on a missing pair.
	// Each test gets a socat pair of its own.
	void SetUp() override
	{
		ASSERT_TRUE(socat.isValid());
		ASSERT_TRUE(socat.start()) << "socat did not come up";
	}

	SocatPair socat;
};

} // namespace

// Runs each table row through a driver's whole life: start, two frames, stop. The expected bytes
// come from the builders above and not from the driver, so a mistake in the driver cannot hide in
// both.
TEST_F(SerialDrivers, EveryProtocolByteForByteOverAPty)
{
	PtyBoard board;
	ASSERT_TRUE(board.open(socat.endB()));

	using Writer = std::function<int(LedDevice*, const std::vector<ColorRgb>&)>;
	struct Case
	{
		const char* what;
		QString type;
		int leds;
		QJsonObject extra;
		Factory make;
		Writer write;
		Builder expected;
	};
	// The other three bytes are the configured red, green and blue, 10, 20 and 30.
	const QByteArray white = QByteArray("\x40\x0A\x14\x1E", 4); // 25 % of 255 rounds to 64
	// Several rows sit on an edge. 86 LEDs need 258 bytes, just more than the 256 byte Sedu area.
	// The capped row expects 0xFF for a limit of 250 % and a red of 300. The "ezu 100" row also
	// turns on LightBerry and still expects the Ezu frame.
	const Case cases[] = {
		{ "adalight 1", "adalight", 1, {}, factory<DriverSerialAdalight>(), writeFrame<DriverSerialAdalight>,
			adalightPlain },
		{ "adalight 100", "adalight", 100, {}, factory<DriverSerialAdalight>(), writeFrame<DriverSerialAdalight>,
			adalightPlain },
		{ "lightberry 1", "adalight", 1, { { "lightberry_apa102_mode", true } }, factory<DriverSerialAdalight>(),
			writeFrame<DriverSerialAdalight>, lightBerry },
		{ "lightberry 40", "adalight", 40, { { "lightberry_apa102_mode", true } }, factory<DriverSerialAdalight>(),
			writeFrame<DriverSerialAdalight>, lightBerry },
		{ "ezu 100", "adalight", 100, { { "ezu_mode", true }, { "lightberry_apa102_mode", true } },
			factory<DriverSerialAdalight>(), writeFrame<DriverSerialAdalight>,
			[](const std::vector<ColorRgb>& l) { return adalightEzu(l, QByteArray()); } },
		{ "ezu 100 white", "adalight", 100,
			{ { "ezu_mode", true }, { "white_channel_calibration", true }, { "white_channel_limit", 25 },
				{ "white_channel_red", 10 }, { "white_channel_green", 20 }, { "white_channel_blue", 30 } },
			factory<DriverSerialAdalight>(), writeFrame<DriverSerialAdalight>,
			[white](const std::vector<ColorRgb>& l) { return adalightEzu(l, white); } },
		{ "ezu 3 white capped", "adalight", 3,
			{ { "ezu_mode", true }, { "white_channel_calibration", true }, { "white_channel_limit", 250 },
				{ "white_channel_red", 300 }, { "white_channel_green", 20 }, { "white_channel_blue", 30 } },
			factory<DriverSerialAdalight>(), writeFrame<DriverSerialAdalight>,
			[](const std::vector<ColorRgb>& l) { return adalightEzu(l, QByteArray("\xFF\xFF\x14\x1E", 4)); } },
		{ "atmo", "atmo", 5, {}, factory<DriverSerialAtmo>(), writeFrame<DriverSerialAtmo>, atmo },
		{ "dmx raw 10", "dmx", 10, { { "dmxtype", "raw" } }, factory<DriverSerialDMX>(), writeFrame<DriverSerialDMX>,
			[](const std::vector<ColorRgb>& l) { return dmx(l, false); } },
		{ "dmx raw 200", "dmx", 200, { { "dmxtype", "raw" } }, factory<DriverSerialDMX>(), writeFrame<DriverSerialDMX>,
			[](const std::vector<ColorRgb>& l) { return dmx(l, false); } },
		{ "dmx McCrypt 200", "dmx", 200, { { "dmxtype", "McCrypt" } }, factory<DriverSerialDMX>(),
			writeFrame<DriverSerialDMX>, [](const std::vector<ColorRgb>& l) { return dmx(l, true); } },
		{ "karate 8", "karate", 8, {}, factory<DriverSerialKarate>(), writeFrame<DriverSerialKarate>, karate },
		{ "karate 16", "karate", 16, {}, factory<DriverSerialKarate>(), writeFrame<DriverSerialKarate>, karate },
		{ "sedu 20", "sedu", 20, {}, factory<DriverSerialSedu>(), writeFrame<DriverSerialSedu>,
			[](const std::vector<ColorRgb>& l) { return sedu(l, 0xA1, 256); } },
		{ "sedu 86", "sedu", 86, {}, factory<DriverSerialSedu>(), writeFrame<DriverSerialSedu>,
			[](const std::vector<ColorRgb>& l) { return sedu(l, 0xA2, 512); } },
		{ "sedu 300", "sedu", 300, {}, factory<DriverSerialSedu>(), writeFrame<DriverSerialSedu>,
			[](const std::vector<ColorRgb>& l) { return sedu(l, 0xB1, 1536); } },
		{ "skydimo 10", "skydimo", 10, {}, factory<DriverSerialSkydimo>(), writeFrame<DriverSerialSkydimo>,
			skydimo },
		{ "skydimo 300", "skydimo", 300, {}, factory<DriverSerialSkydimo>(), writeFrame<DriverSerialSkydimo>,
			skydimo },
		{ "tpm2 10", "tpm2", 10, {}, factory<DriverSerialTpm2>(), writeFrame<DriverSerialTpm2>, tpm2 },
		{ "tpm2 150", "tpm2", 150, {}, factory<DriverSerialTpm2>(), writeFrame<DriverSerialTpm2>, tpm2 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Emptied before the start, so bytes a driver sends while starting would count against its
		// first frame.
		board.take();
		std::unique_ptr<LedDevice> device(c.make(config(c.type, socat.endA(), c.leds, c.extra)));
		device->start();
		ASSERT_TRUE(device->componentState()) << "the driver did not come up";

		// The second frame has other colours, so a driver that keeps sending its first buffer
		// fails.
		for (uint8_t seed : { uint8_t(1), uint8_t(77) })
		{
			const auto leds = pattern(c.leds, seed);
			const QByteArray expected = c.expected(leds);
			ASSERT_EQ(c.write(device.get(), leds), 0);
			ASSERT_TRUE(board.waitFor(int(expected.size())));
			EXPECT_EQ(board.take().toHex(' '), expected.toHex(' '));
		}

		// switching off sends three black frames, and nothing after them: the
		// marker written behind them comes right after the third
		const QByteArray black = c.expected(std::vector<ColorRgb>(size_t(c.leds)));
		// The stop has to come before the marker is written, as the marker must arrive behind the
		// driver's last byte.
		device->stop();
		EXPECT_FALSE(device->componentState());
		const QByteArray expected = black + black + black + kMarker;
		ASSERT_TRUE(socat.writeToA(kMarker));
		// Waits for the full length including the marker, so an extra frame would take the
		// marker's place and fail the comparison. For eight Karate LEDs that is 3 * 28 + 13 = 97
		// bytes.
		ASSERT_TRUE(board.waitFor(int(expected.size())));
		EXPECT_EQ(board.take().toHex(' '), expected.toHex(' '));
	}
}

// Each driver is configured for 100 LEDs and then given 101. The Adalight field must go from 99 to
// 100, the Skydimo count byte from 100 to 101.
TEST_F(SerialDrivers, AdalightAndSkydimoFollowAChangedLedCount)
{
	PtyBoard board;
	ASSERT_TRUE(board.open(socat.endB()));

	struct Case
	{
		const char* what;
		QString type;
		QJsonObject extra;
		Factory make;
		std::function<int(LedDevice*, const std::vector<ColorRgb>&)> write;
		Builder expected;
		const char* warning;
	};
	const Case cases[] = {
		{ "adalight", "adalight", {}, factory<DriverSerialAdalight>(), writeFrame<DriverSerialAdalight>,
			adalightPlain, "Adalight led count has changed (old: 100, new: 101). Rebuilding header." },
		{ "ezu", "adalight", { { "ezu_mode", true } }, factory<DriverSerialAdalight>(),
			writeFrame<DriverSerialAdalight>, [](const std::vector<ColorRgb>& l) { return adalightEzu(l, {}); },
			"Adalight led count has changed (old: 100, new: 101). Rebuilding header." },
		{ "skydimo", "skydimo", {}, factory<DriverSerialSkydimo>(), writeFrame<DriverSerialSkydimo>, skydimo,
			"Skydimo led count has changed (old: 100, new: 101). Rebuilding header." },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LogCapture log(c.type);
		board.take();
		std::unique_ptr<LedDevice> device(c.make(config(c.type, socat.endA(), 100, c.extra)));
		device->start();
		ASSERT_TRUE(device->componentState());
		for (uint8_t seed : { uint8_t(3), uint8_t(9) })
		{
			const auto leds = pattern(101, seed);
			ASSERT_EQ(c.write(device.get(), leds), 0);
			const QByteArray expected = c.expected(leds);
			ASSERT_TRUE(board.waitFor(int(expected.size())));
			EXPECT_EQ(board.take().toHex(' '), expected.toHex(' '));
		}
		// Two frames of 101 LEDs went out, but only the first differs from the known count, so the
		// warning must appear once.
		EXPECT_EQ(log.count(c.warning), 1);
		EXPECT_EQ(device->getLedCount(), 101);
	}

	// LightBerry: a shrinking count must not leave the former last LED in the end frame
	board.take();
	std::unique_ptr<LedDevice> device(factory<DriverSerialAdalight>()(
		config("adalight", socat.endA(), 20, { { "lightberry_apa102_mode", true } })));
	device->start();
	ASSERT_TRUE(device->componentState());
	// None of these colour bytes is zero, so a leftover LED would stand out in the all-zero end
	// frame.
	const std::vector<ColorRgb> bright(20, ColorRgb(0xEE, 0xDD, 0xCC));
	ASSERT_EQ(writeFrame<DriverSerialAdalight>(device.get(), bright), 0);
	ASSERT_TRUE(board.waitFor(int(lightBerry(bright).size())));
	board.take();
	// the next frame right behind it shows where the shorter one ended
	const auto fewer = pattern(18, 5);
	const auto next = pattern(18, 6);
	// 18 LEDs make 6 + 4 + 72 + 4 = 86 bytes. Had the first frame kept its former length of 94,
	// the second header would arrive 8 bytes late.
	ASSERT_EQ(writeFrame<DriverSerialAdalight>(device.get(), fewer), 0);
	ASSERT_EQ(writeFrame<DriverSerialAdalight>(device.get(), next), 0);
	const QByteArray expected = lightBerry(fewer) + lightBerry(next);
	ASSERT_TRUE(board.waitFor(int(expected.size())));
	EXPECT_EQ(board.take().toHex(' '), expected.toHex(' '));
}

TEST(SerialDriverConfig, InvalidSettingsAreRefusedAtInit)
{
	struct Case
	{
		QString type;
		int leds;
		QJsonObject extra;
		Factory make;
		QString error;
	};
	// The DMX type is case sensitive: "mccrypt" is refused here although "McCrypt" works above.
	// The last row covers a type that is not set at all.
	const Case cases[] = {
		{ "atmo", 4, {}, factory<DriverSerialAtmo>(), "4 channels configured. This should always be 5!" },
		{ "karate", 9, {}, factory<DriverSerialKarate>(), "9 channels configured. This should always be 8 or 16!" },
		{ "sedu", 1025, {}, factory<DriverSerialSedu>(), "More rgb-channels required then available" },
		{ "dmx", 10, { { "dmxtype", "DMX512" } }, factory<DriverSerialDMX>(), "unknown dmx device type: DMX512" },
		{ "dmx", 10, { { "dmxtype", "mccrypt" } }, factory<DriverSerialDMX>(), "unknown dmx device type: mccrypt" },
		{ "dmx", 10, {}, factory<DriverSerialDMX>(), "unknown dmx device type: invalid" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.error.toStdString());
		LogCapture log(c.type);
		QJsonObject cfg = config(c.type, "/dev/null", c.leds, c.extra);
		// Rows without a DMX type must not get one from the helper. Removing a key that is absent
		// does nothing, so the other drivers are unaffected.
		if (!c.extra.contains("dmxtype"))
			cfg.remove("dmxtype");
		std::unique_ptr<LedDevice> device(c.make(cfg));
		// The spy must exist before start(), or the signal sent during it would be lost.
		QSignalSpy state(device.get(), &LedDevice::SignalEnableStateChanged);
		device->start();
		EXPECT_FALSE(device->componentState());
		// Both placeholders are filled in one call, so a percent sign in the error text could not
		// be taken for a placeholder.
		EXPECT_TRUE(log.contains(QString("Device '%1' is disabled due to an error: '%2'").arg(c.type, c.error)))
			<< log.find("disabled").toStdString();
		// Fatal on purpose, since the next line reads the first entry and needs it to exist.
		ASSERT_EQ(state.count(), 1);
		EXPECT_FALSE(state.at(0).at(0).toBool());
	}
}

TEST(SerialDriverConfig, RegisteredUnderTheirNames)
{
	const struct
	{
		const char* name;
		std::function<bool(LedDevice*)> isRightClass;
	} drivers[] = {
		{ "adalight", [](LedDevice* d) { return dynamic_cast<DriverSerialAdalight*>(d) != nullptr; } },
		{ "atmo", [](LedDevice* d) { return dynamic_cast<DriverSerialAtmo*>(d) != nullptr; } },
		{ "dmx", [](LedDevice* d) { return dynamic_cast<DriverSerialDMX*>(d) != nullptr; } },
		{ "karate", [](LedDevice* d) { return dynamic_cast<DriverSerialKarate*>(d) != nullptr; } },
		{ "sedu", [](LedDevice* d) { return dynamic_cast<DriverSerialSedu*>(d) != nullptr; } },
		{ "skydimo", [](LedDevice* d) { return dynamic_cast<DriverSerialSkydimo*>(d) != nullptr; } },
		{ "tpm2", [](LedDevice* d) { return dynamic_cast<DriverSerialTpm2*>(d) != nullptr; } },
	};
	const auto& list = orvexium::leds::GET_LED_DEVICE_LIST();
	for (const auto& driver : drivers)
	{
		SCOPED_TRACE(driver.name);
		// Counts the matches instead of stopping at the first, so a name registered twice fails as
		// well as a missing one.
		int found = 0;
		for (const LedDeviceDefinition& definition : list)
		{
			if (definition.name == driver.name)
			{
				++found;
				EXPECT_EQ(definition.group, "leds_group_3_serial");
			}
		}
		EXPECT_EQ(found, 1);
		// The type is passed in capitals to show that the lookup ignores case, while the device
		// must still report the lower-case name.
		std::unique_ptr<LedDevice> device(
			orvexium::leds::CONSTRUCT_LED_DEVICE(QJsonObject{ { "type", QString(driver.name).toUpper() } }));
		EXPECT_TRUE(driver.isRightClass(device.get()));
		EXPECT_EQ(device->getActiveDeviceType(), driver.name);
	}
}

TEST_F(SerialDrivers, FramesReachTheStripFromTheDeviceThread)
{
	PtyBoard board;
	ASSERT_TRUE(board.open(socat.endB()));

	// the driver lives in a thread of its own, as in an instance, and is only reached by queued calls
	QThread thread;
	thread.setObjectName("LedDeviceThread");
	auto* device = new DriverSerialKarate(config("karate", socat.endA(), 8));
	// Must be called from the thread that owns the object, here the test thread, and before any
	// queued call, so that those calls run in the device thread.
	device->moveToThread(&thread);
	thread.start();

	QSignalSpy enabled(device, &LedDevice::SignalEnableStateChanged);
	QMetaObject::invokeMethod(device, "start", Qt::QueuedConnection);
	// The queued start returns at once, so the test has to wait for the signal before it sends
	// frames.
	ASSERT_TRUE(testsupport::waitFor([&]() { return !enabled.isEmpty(); })) << "the driver did not start";
	EXPECT_TRUE(enabled.at(0).at(0).toBool());

	for (uint8_t seed : { uint8_t(10), uint8_t(20), uint8_t(30) })
	{
		const auto leds = pattern(8, seed);
		// The colours are captured by value, because the call may run after this loop pass has
		// ended. It goes through updateLeds(), the public way in, and not straight to write().
		QMetaObject::invokeMethod(device, [device, leds]() { device->updateLeds(leds); }, Qt::QueuedConnection);
		// bytes beyond the frame would show at the front of the next take
		ASSERT_TRUE(board.waitFor(int(karate(leds).size())));
		EXPECT_EQ(board.take().toHex(' '), karate(leds).toHex(' '));
	}

	// Blocks until stop() has finished in the device thread, so the marker cannot overtake the
	// black frames.
	QMetaObject::invokeMethod(device, "stop", Qt::BlockingQueuedConnection);
	const QByteArray black = karate(std::vector<ColorRgb>(8));
	const QByteArray expected = black + black + black + kMarker;
	ASSERT_TRUE(socat.writeToA(kMarker));
	ASSERT_TRUE(board.waitFor(int(expected.size())));
	EXPECT_EQ(board.take().toHex(' '), expected.toHex(' '));

	// The driver is deleted in its own thread while the event loop still runs; after quit() this
	// blocking call would never return.
	QMetaObject::invokeMethod(device, [device]() { delete device; }, Qt::BlockingQueuedConnection);
	thread.quit();
	// The thread must have ended before its QThread object goes out of scope, as Qt aborts the
	// program when a running one is destroyed.
	ASSERT_TRUE(thread.wait(QDeadlineTimer(testsupport::kWaitMs)));
}
