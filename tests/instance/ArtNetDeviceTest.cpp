// The instance's LED device as an Art-Net receiver on loopback sees it: a
// smaller layout saved together with the device is all the device ever
// writes, and a blink of one LED gives back the frame it covered, also
// without a refresh timer and over a device that showed nothing.

#include "InstanceTestSupport.h"

#include <common/UdpMarker.h>

#include <QHostAddress>
#include <QUdpSocket>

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
		return testsupport::waitFor([&]() {
			drain();
			while (!_frames.empty())
			{
				const QByteArray frame = _frames.front();
				_frames.erase(_frames.begin());
				if (accept(frame))
					return true;
			}
			return false;
		});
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

class ArtNetDevice : public InstanceTest
{
protected:
	QJsonObject artNet(int hardwareLedCount) const
	{
		return QJsonObject{ { "type", "udpartnet" }, { "host", "127.0.0.1" }, { "port", receiver.port() }, { "universe", 0 },
			{ "refreshTime", 0 }, { "colorOrder", "rgb" }, { "hardwareLedCount", hardwareLedCount } };
	}

	ArtNetReceiver receiver;
};

} // namespace

// The web interface saves the device (with the new count) and the layout in
// one request: one device comes of it, with the new count, and switching it
// off blacks those LEDs only; channels behind them may belong to other fixtures.
TEST_F(ArtNetDevice, ASmallerLayoutSavedWithTheDeviceIsAllTheDeviceWrites)
{
	seed(settings::device, compact(artNet(64)));
	seed(settings::leds, compact(ledRow(64)));
	OrvexiumInstance& instance = startInstance();
	instance.setColor(50, { ColorRgb::RED });
	ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(64, ColorRgb::RED); }));

	// as the settings command saves them: corrected where the schema demands
	ASSERT_TRUE(instance.saveSettings(QJsonObject{ { "device", artNet(32) }, { "leds", ledRow(32) } }, true));
	// the device is made again once the whole save has arrived; the one it
	// replaces only for the count stops without its own black (what the
	// instance sent it before the new one came may still be of the old count)
	ASSERT_TRUE(testsupport::runQueuedCalls(&instance));
	receiver.takeAll();

	instance.setColor(50, { ColorRgb::BLUE });
	ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame.size() == 96 && ledOf(frame, 31).blue == 255; }))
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

// Without a refresh timer nothing writes the frame again by itself: the blink
// does, colour by colour, and its end brings the colour back. Over a device
// that showed nothing (switched off for lack of a source) the blink switches
// it on and off again. What cannot blink is refused with the reason.
TEST_F(ArtNetDevice, ABlinkGivesBackTheFrameItCovered)
{
	seed(settings::device, compact(artNet(1)));
	OrvexiumInstance& instance = startInstance();
	instance.setColor(50, { ColorRgb::GREEN });
	ASSERT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(10, ColorRgb::GREEN); }));

	const auto blinkOf = [](ColorRgb color, ColorRgb others) {
		return [color, others](const QByteArray& frame) {
			if (frame.size() != 30 || ledOf(frame, 5) != color)
				return false;
			for (int i = 0; i < 10; ++i)
				if (i != 5 && ledOf(frame, i) != others)
					return false;
			return true;
		};
	};

	EXPECT_EQ(instance.identifyLed(QJsonObject{ { "blinkIndex", 5 } }), QString());
	for (ColorRgb color : { ColorRgb::RED, ColorRgb::GREEN, ColorRgb::BLUE })
		EXPECT_TRUE(receiver.waitFor(blinkOf(color, ColorRgb::BLACK))) << int(color.red) << "," << int(color.green);
	EXPECT_TRUE(receiver.waitFor([](const QByteArray& frame) { return frame == channels(10, ColorRgb::GREEN); }))
		<< "the colour did not come back";
	EXPECT_EQ(instance.isComponentEnabled(orvexium::LEDDEVICE), 1);

	EXPECT_EQ(instance.identifyLed(QJsonObject{ { "blinkIndex", 10 } }), "LED 10 is not one of the 10 LEDs of the device");

	instance.clear(50);
	waitForLedDevice(false);
	receiver.takeAll();
	EXPECT_EQ(instance.identifyLed(QJsonObject{ { "blinkIndex", 2 } }), QString());
	EXPECT_TRUE(receiver.waitFor([](const QByteArray& frame) {
		return frame.size() == 30 && ledOf(frame, 2) == ColorRgb::RED && frame.count(char(0)) == 29;
	}));
	waitForLedDevice(true);
	waitForLedDevice(false);
	const std::vector<QByteArray> frames = receiver.takeAll();
	ASSERT_FALSE(frames.empty());
	EXPECT_EQ(frames.back(), channels(10, ColorRgb::BLACK));
}
