// The instance's LED device as an Art-Net receiver on loopback sees it: a
// smaller layout saved together with the device is all the device ever
// writes, also while the new device replaces the old one, and the LED switch
// stays on meanwhile; the new device starts with the picture shown; a blink
// of one LED gives back the frame it covered, also without a refresh timer;
// with the LEDs off only the blinking LED lights.

#include "InstanceTestSupport.h"

#include <common/UdpMarker.h>

#include <QHostAddress>
#include <QMutex>
#include <QUdpSocket>

#include <optional>

using namespace instance_test;

namespace {

// The channels of universe 0 in every Art-Net datagram that reached 127.0.0.1.
class ArtNetReceiver
{
public:
	ArtNetReceiver() { _socket.bind(QHostAddress::LocalHost, 0); }

	quint16 port() const { return _socket.localPort(); }

	// Every frame received up to now; a marker sent behind the driver's
	// datagrams proves that none is still on its way.
	std::vector<QByteArray> takeAll()
	{
		const int before = _markers;
		testsupport::sendUdpMarker(port());
		EXPECT_TRUE(testsupport::waitFor([&]() {
			drain();
			return _markers > before;
		})) << "the marker did not come";
		return std::exchange(_frames, {});
	}

	// Waits for a frame that `accept` takes; the frames up to it are dropped.
	bool waitFor(const std::function<bool(const QByteArray&)>& accept)
	{
		return collectUntil(accept).has_value();
	}

	// The frames up to and including the first that `accept` takes; nothing
	// when it does not come.
	std::optional<std::vector<QByteArray>> collectUntil(const std::function<bool(const QByteArray&)>& accept)
	{
		std::vector<QByteArray> collected;
		const bool found = testsupport::waitFor([&]() {
			drain();
			while (!_frames.empty())
			{
				collected.push_back(_frames.front());
				_frames.erase(_frames.begin());
				if (accept(collected.back()))
					return true;
			}
			return false;
		});
		if (!found)
			return std::nullopt;
		return collected;
	}

private:
	void drain()
	{
		while (_socket.hasPendingDatagrams())
		{
			QByteArray datagram(static_cast<qsizetype>(_socket.pendingDatagramSize()), Qt::Uninitialized);
			_socket.readDatagram(datagram.data(), datagram.size());
			if (datagram == testsupport::kUdpMarker)
				++_markers;
			else if (datagram.size() >= 18 && datagram.startsWith(QByteArray("Art-Net\0", 8)))
			{
				const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.constData());
				const int length = (bytes[16] << 8) | bytes[17];
				_frames.push_back(datagram.mid(18, length));
			}
		}
	}

	QUdpSocket _socket;
	std::vector<QByteArray> _frames;
	int _markers = 0;
};

// `count` LEDs of one colour as channels.
QByteArray channels(int count, ColorRgb color)
{
	QByteArray bytes;
	for (int i = 0; i < count; ++i)
		bytes.append(char(color.red)).append(char(color.green)).append(char(color.blue));
	return bytes;
}

ColorRgb ledOf(const QByteArray& frame, int index)
{
	return ColorRgb(uint8_t(frame.at(3 * index)), uint8_t(frame.at(3 * index + 1)), uint8_t(frame.at(3 * index + 2)));
}

// Whether every LED of the frame is black but the one at `index`, which has `color`.
bool onlyLedLit(const QByteArray& frame, int index, ColorRgb color)
{
	if (frame.size() <= 3 * index || ledOf(frame, index) != color)
		return false;
	for (int i = 0; 3 * i < frame.size(); ++i)
		if (i != index && ledOf(frame, i) != ColorRgb::BLACK)
			return false;
	return true;
}

// The instance's answer to a blink, which comes from the LED device's thread.
QString blink(OrvexiumInstance& instance, int index)
{
	struct Box
	{
		QMutex mutex;
		std::optional<QString> text;
	};
	auto box = std::make_shared<Box>();
	instance.identifyLed(QJsonObject{ { "blinkIndex", index } }, [box](const QString& text) {
		QMutexLocker lock(&box->mutex);
		box->text = text;
	});
	std::optional<QString> answer;
	EXPECT_TRUE(testsupport::waitFor([&]() {
		QMutexLocker lock(&box->mutex);
		answer = box->text;
		return answer.has_value();
	})) << "the blink was not answered";
	return answer.value_or(QString());
}

class ArtNetDevice : public InstanceTest
{
protected:
	QJsonObject artNet(int hardwareLedCount, const QString& colorOrder = QStringLiteral("rgb")) const
	{
		return QJsonObject{ { "type", "udpartnet" }, { "host", "127.0.0.1" }, { "port", receiver.port() }, { "universe", 0 },
			{ "refreshTime", 0 }, { "colorOrder", colorOrder }, { "hardwareLedCount", hardwareLedCount } };
	}

	// The device and its layout of `count` LEDs saved in one request, as the
	// settings command saves them: over the stored sections, corrected where
	// the schema demands.
	bool saveDeviceWithLayout(OrvexiumInstance& instance, int count, const QString& colorOrder = QStringLiteral("rgb"))
	{
		QJsonObject whole;
		instance.putJsonConfig(whole);
		whole["device"] = artNet(count, colorOrder);
		whole["leds"] = ledRow(count);
		return instance.saveSettings(whole, true);
	}

	ArtNetReceiver receiver;
};

} // namespace

// The web interface saves the device (with the new count) and the layout in
// one request: one device comes of it, with the new count. From the request
// on nothing is written for the old count (its channels past the new count
// may belong to other fixtures now), the new device shows the colour of now,
// and the LED switch stays on throughout; also when the save changes the
// colour order as well (every other round). Switching it off blacks those
// LEDs only.
TEST_F(ArtNetDevice, ASmallerLayoutSavedWithTheDeviceIsAllTheDeviceWrites)
{
	seed(settings::device, compact(artNet(64)));
	seed(settings::leds, compact(ledRow(64)));
	OrvexiumInstance& instance = startInstance();
	instance.setColor(50, { ColorRgb::RED });
	ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(64, ColorRgb::RED); }));

	int switchedOff = 0;
	QObject::connect(&instance, &OrvexiumInstance::SignalComponentStateChanged, &instance,
		[&switchedOff](orvexium::Components component, bool on) {
			if (component == orvexium::LEDDEVICE && !on)
				++switchedOff;
		});

	for (int round = 0; round < 15; ++round)
	{
		SCOPED_TRACE(round);
		receiver.takeAll();
		// red in green-red-blue order is sent as green is in red-green-blue
		const bool reordered = round % 2 == 1;
		const QByteArray red = channels(32, reordered ? ColorRgb::GREEN : ColorRgb::RED);
		ASSERT_TRUE(saveDeviceWithLayout(instance, 32, reordered ? QStringLiteral("grb") : QStringLiteral("rgb")));
		const std::optional<std::vector<QByteArray>> frames =
			receiver.collectUntil([&red](const QByteArray& frame) { return frame == red; });
		ASSERT_TRUE(frames.has_value()) << "the colour never came on the 32 LEDs";
		for (const QByteArray& frame : *frames)
			EXPECT_TRUE(frame == red) << "a frame of " << frame.size() / 3 << " LEDs";

		if (round < 14)
		{
			ASSERT_TRUE(saveDeviceWithLayout(instance, 64));
			ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(64, ColorRgb::RED); }))
				<< "the colour never came back on the 64 LEDs";
		}
	}
	for (const QByteArray& frame : receiver.takeAll())
		EXPECT_TRUE(frame == channels(32, ColorRgb::RED)) << "a frame of " << frame.size() / 3 << " LEDs";
	EXPECT_EQ(switchedOff, 0) << "the LED switch went off while the device was replaced";
	EXPECT_EQ(instance.isComponentEnabled(orvexium::LEDDEVICE), 1);

	instance.setColor(50, { ColorRgb::BLUE });
	ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(32, ColorRgb::BLUE); }))
		<< "the new layout never reached the LEDs";
	emit instance.SignalRequestComponent(orvexium::LEDDEVICE, false);
	waitForLedDevice(false);
	const std::vector<QByteArray> frames = receiver.takeAll();
	ASSERT_FALSE(frames.empty());
	EXPECT_EQ(frames.back(), channels(32, ColorRgb::BLACK));
	for (const QByteArray& frame : frames)
		EXPECT_LE(frame.size(), 96) << "a frame of " << frame.size() / 3 << " LEDs";

	// a layout alone changes the count as well (a device that names fewer
	// LEDs than the layout), and a device switched off stays off
	instance.setSetting(settings::device, compact(artNet(1)));
	ASSERT_TRUE(testsupport::runQueuedCalls(&instance));
	waitForLedDevice(true);
	emit instance.SignalRequestComponent(orvexium::LEDDEVICE, false);
	waitForLedDevice(false);
	instance.setSetting(settings::leds, compact(ledRow(12)));
	ASSERT_TRUE(testsupport::runQueuedCalls(&instance));
	EXPECT_EQ(instance.isComponentEnabled(orvexium::LEDDEVICE), 0) << "the resized device came on by itself";
	receiver.takeAll();
	emit instance.SignalRequestComponent(orvexium::LEDDEVICE, true);
	waitForLedDevice(true);
	ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame.size() == 36; }));
	emit instance.SignalRequestComponent(orvexium::LEDDEVICE, false);
	waitForLedDevice(false);
	const std::vector<QByteArray> after = receiver.takeAll();
	ASSERT_FALSE(after.empty());
	EXPECT_EQ(after.back(), channels(12, ColorRgb::BLACK));
	for (const QByteArray& frame : after)
		EXPECT_LE(frame.size(), 36) << "a frame of " << frame.size() / 3 << " LEDs";
}

// A device saved with its layout while a picture is shown (64 and 32 LEDs in
// turn, the colour order changed with the count, smoothing off): the new
// device's first frame is that picture on the new layout, not a dark frame
// until the input sends its next picture: an effect draws one up to its
// period later, a picture sent once has none to come.
TEST_F(ArtNetDevice, TheFirstFrameOfARebuiltDeviceIsThePictureShown)
{
	// left half red, right half blue: LEDs along the top edge take the half they lie in
	Image<ColorRgb> halves(64, 36);
	for (unsigned y = 0; y < halves.height(); ++y)
		for (unsigned x = 0; x < halves.width(); ++x)
			halves(x, y) = x < halves.width() / 2 ? ColorRgb::RED : ColorRgb::BLUE;
	const auto isHalves = [](const QByteArray& frame, int count, bool bgr) {
		// red and blue trade places in blue-green-red order
		const QByteArray left = channels(count / 2, bgr ? ColorRgb::BLUE : ColorRgb::RED);
		const QByteArray right = channels(count / 2, bgr ? ColorRgb::RED : ColorRgb::BLUE);
		return frame == left + right;
	};
	// the swirl's colours run round the hue circle: no LED is ever dark
	const auto isSwirl = [](const QByteArray& frame, int count, bool) {
		if (frame.size() != 3 * count)
			return false;
		for (int i = 0; i < count; ++i)
			if (ledOf(frame, i) == ColorRgb::BLACK)
				return false;
		return true;
	};

	// each at a priority of its own: a picture the ended effect drew last is no longer taken
	struct Case
	{
		const char* name;
		int priority;
		std::function<void(OrvexiumInstance&, int)> show;
		std::function<bool(const QByteArray&, int, bool)> shown;
	};
	const Case cases[] = {
		{ "an effect", 45, [](OrvexiumInstance& instance, int priority) {
			instance.setEffect(QStringLiteral("Rainbow swirl"), priority);
		}, isSwirl },
		{ "a picture sent once", 40, [&halves](OrvexiumInstance& instance, int priority) {
			instance.registerInput(priority, orvexium::IMAGE, QStringLiteral("Test"));
			instance.setInputImage(priority, halves);
		}, isHalves },
	};
	seed(settings::device, compact(artNet(64)));
	seed(settings::leds, compact(ledRow(64)));
	OrvexiumInstance& instance = startInstance();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		c.show(instance, c.priority);
		ASSERT_TRUE(receiver.waitFor([&c](const QByteArray& frame) { return c.shown(frame, 64, false); }))
			<< "never shown on the LEDs";

		for (int save = 0; save < 10; ++save)
		{
			SCOPED_TRACE(save);
			const int count = save % 2 == 0 ? 32 : 64;
			const bool bgr = count == 32;
			ASSERT_TRUE(saveDeviceWithLayout(instance, count, bgr ? QStringLiteral("bgr") : QStringLiteral("rgb")));
			// the old device's frames, written before the save, have the other count
			const std::optional<std::vector<QByteArray>> frames =
				receiver.collectUntil([count](const QByteArray& frame) { return frame.size() == 3 * count; });
			ASSERT_TRUE(frames.has_value()) << "the new device wrote nothing";
			EXPECT_TRUE(c.shown(frames->back(), count, bgr))
				<< "its first frame begins " << frames->back().left(12).toHex().toStdString();
		}
		instance.clear(c.priority);
	}
}

// Without a refresh timer nothing writes the frame again by itself: the blink
// does, colour by colour, and its end brings the colour back. What cannot
// blink is refused with the reason.
TEST_F(ArtNetDevice, ABlinkGivesBackTheFrameItCovered)
{
	seed(settings::device, compact(artNet(1)));
	OrvexiumInstance& instance = startInstance();
	instance.setColor(50, { ColorRgb::GREEN });
	ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(10, ColorRgb::GREEN); }));

	EXPECT_EQ(blink(instance, 5), QString());
	for (ColorRgb color : { ColorRgb::RED, ColorRgb::GREEN, ColorRgb::BLUE })
		EXPECT_TRUE(receiver.waitFor([color](const QByteArray& frame) { return onlyLedLit(frame, 5, color); }))
			<< int(color.red) << "," << int(color.green);
	EXPECT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(10, ColorRgb::GREEN); }))
		<< "the colour did not come back";
	EXPECT_EQ(instance.isComponentEnabled(orvexium::LEDDEVICE), 1);

	EXPECT_EQ(blink(instance, 10), "LED 10 is not one of the 10 LEDs of the device");
}

// With the LEDs off, however they went off, the blink lights its LED alone:
// red, green and blue, never the colour behind the switch, then the LEDs end
// dark and the LED switch has stayed off.
TEST_F(ArtNetDevice, ABlinkWithTheLedsOffLightsOnlyItsLed)
{
	seed(settings::device, compact(artNet(1)));
	OrvexiumInstance& instance = startInstance();

	int switchedOn = 0;
	QObject::connect(&instance, &OrvexiumInstance::SignalComponentStateChanged, &instance,
		[&switchedOn](orvexium::Components component, bool on) {
			if (component == orvexium::LEDDEVICE && on)
				++switchedOn;
		});

	struct Case
	{
		const char* name;
		std::function<void()> switchOff;
		std::function<void()> switchOn;
	};
	const Case cases[] = {
		{ "the LED switch", [&]() { emit instance.SignalRequestComponent(orvexium::LEDDEVICE, false); },
			[&]() { emit instance.SignalRequestComponent(orvexium::LEDDEVICE, true); } },
		{ "the instance's switch", [&]() { emit instance.SignalRequestComponent(orvexium::ALL, false); },
			[&]() { emit instance.SignalRequestComponent(orvexium::ALL, true); } },
		{ "no source left", [&]() { instance.clear(50); }, []() {} },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		instance.setColor(50, { ColorRgb::GREEN });
		ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(10, ColorRgb::GREEN); }));
		c.switchOff();
		waitForLedDevice(false);
		receiver.takeAll();
		switchedOn = 0;

		EXPECT_EQ(blink(instance, 3), QString());
		const std::optional<std::vector<QByteArray>> frames = receiver.collectUntil(
			[blue = false](const QByteArray& frame) mutable {
				blue = blue || onlyLedLit(frame, 3, ColorRgb::BLUE);
				return blue && frame == channels(10, ColorRgb::BLACK);
			});
		ASSERT_TRUE(frames.has_value()) << "the blink did not end dark";
		std::vector<QByteArray> shown = *frames;
		for (const QByteArray& frame : receiver.takeAll())
			shown.push_back(frame);

		std::vector<ColorRgb> lit;
		for (const QByteArray& frame : shown)
		{
			if (frame == channels(10, ColorRgb::BLACK))
				continue;
			const ColorRgb color = frame.size() == 30 ? ledOf(frame, 3) : ColorRgb::WHITE;
			EXPECT_TRUE(onlyLedLit(frame, 3, color)) << "a frame lit more than LED 3";
			if (lit.empty() || lit.back() != color)
				lit.push_back(color);
		}
		EXPECT_EQ(lit, (std::vector<ColorRgb>{ ColorRgb::RED, ColorRgb::GREEN, ColorRgb::BLUE }));
		EXPECT_EQ(shown.back(), channels(10, ColorRgb::BLACK));
		EXPECT_EQ(switchedOn, 0) << "the LED switch came on for the blink";
		EXPECT_EQ(instance.isComponentEnabled(orvexium::LEDDEVICE), 0);
		c.switchOn();
	}
}
