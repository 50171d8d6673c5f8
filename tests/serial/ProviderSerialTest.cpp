// The serial provider against a socat pty peer: the ESP handshake with a fake
// board, port auto-selection, discovery, the failure paths (missing and
// vanished devices, a peer that stops reading) with their recovery, and the
// stop of a device whose port stalls.

#include "PtyPeer.h"

#include <led-drivers/serial/DriverSerialAdalight.h>
#include <led-drivers/serial/DriverSerialTpm2.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <common/LedDeviceThread.h>

#include <gtest/gtest.h>

#include "SerialTestSupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTimer>

#include <memory>
#include <optional>

namespace {

template <class Driver>
class Exposed : public Driver
{
public:
	using Driver::Driver;
	using Driver::write;
	bool inError() const { return this->_isDeviceInError; }
	// what the port layer does by itself when the device node disappears
	void closePortBehindTheDriver() { this->_serialPort->close(); }
	void setLister(serialport::PortLister lister) { this->_portLister = std::move(lister); }
};

using Adalight = Exposed<DriverSerialAdalight>;
using Tpm2 = Exposed<DriverSerialTpm2>;

using serialtest::LogCapture;
using serialtest::config;

QByteArray tpm2Frame(const std::vector<ColorRgb>& leds)
{
	const int size = int(3 * leds.size());
	QByteArray out = QByteArray("\xC9\xDA", 2) + char(size >> 8) + char(size & 0xFF);
	out.append(reinterpret_cast<const char*>(leds.data()), size);
	return out + char(0x36);
}

serialport::PortDescription fakePort(const QString& name, quint16 vid, quint16 pid, const QString& description)
{
	serialport::PortDescription p;
	p.portName = name;
	p.systemLocation = name.startsWith('/') ? name : "/dev/" + name;
	p.description = description;
	p.vendorIdentifier = vid;
	p.productIdentifier = pid;
	p.hasVendorIdentifier = p.hasProductIdentifier = true;
	return p;
}

} // namespace

TEST(ProviderSerial, EspHandshakeWithAFakeBoard)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	PtyBoard board(true);
	ASSERT_TRUE(board.open(socat.endB()));

	LogCapture log("adalight");
	auto device = std::make_unique<Adalight>(config("adalight", socat.endA(), 3,
		{ { "ezu_mode", true }, { "espHandshake", true }, { "forceSerialDetection", true } }));
	device->start();
	ASSERT_TRUE(device->componentState());

	EXPECT_EQ(board.hellos(), 1);
	EXPECT_TRUE(log.contains("Force ESP/Pico detection override enabled. Orvexium skips the reset."));
	const QString detected = log.find("DETECTED DEVICE USING OrvexSerialEsp8266/OrvexSerialESP32/OrvexSerialPico FIRMWARE");
	EXPECT_TRUE(detected.contains("(Welcome: Ezu driver v1.0, OrvexSerial test board)")) << detected.toStdString();
	EXPECT_FALSE(log.contains("Could not detect"));

	const std::vector<ColorRgb> leds{ { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 } };
	ASSERT_EQ(device->write(leds), 0);

	device->stop();
	ASSERT_TRUE(testsupport::waitFor([&] { return board.goodbyes() >= 1; }));
	EXPECT_TRUE(log.contains("Received goodbye: 'Stats: frames 12, good 12, checksum errors 0, bye'"))
		<< log.find("goodbye").toStdString();

	// hello, the frame, three black frames, goodbye: in this order on the wire
	const QByteArray wire = board.received();
	const int frameSize = 6 + 9 + 3;
	ASSERT_GE(wire.size(), 14 + 4 * frameSize + 14);
	EXPECT_EQ(wire.left(14), PtyBoard::hello());
	EXPECT_EQ(wire.mid(14, 3), QByteArray("Ezu"));
	EXPECT_EQ(wire.mid(14 + 6, 9), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09"));
	for (int i = 1; i <= 3; ++i)
		EXPECT_EQ(wire.mid(14 + i * frameSize + 6, 9), QByteArray(9, '\0')) << "black frame " << i;
	EXPECT_EQ(wire.mid(14 + 4 * frameSize, 14), PtyBoard::goodbye());
}

TEST(ProviderSerial, UnknownBoardGetsTheResetPulseAndNoHello)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	PtyBoard board(true);
	ASSERT_TRUE(board.open(socat.endB()));

	LogCapture log("adalight");
	auto device = std::make_unique<Adalight>(
		config("adalight", socat.endA(), 1, { { "ezu_mode", true }, { "espHandshake", true } }));
	device->start();

	// a pty has no modem lines: the handshake warns and goes on; no banner comes
	EXPECT_TRUE(device->componentState());
	EXPECT_EQ(board.hellos(), 0);
	EXPECT_TRUE(board.received().isEmpty());
	EXPECT_TRUE(log.contains("Could not detect OrvexSerialEsp8266/OrvexSerialESP32/OrvexSerialPico device"));
	EXPECT_FALSE(log.contains("skips the reset"));

	ASSERT_EQ(device->write({ ColorRgb(9, 8, 7) }), 0);
	ASSERT_TRUE(board.waitFor(6 + 3 + 3));
	EXPECT_EQ(board.received().left(9), QByteArray("Ezu\x00\x00\x55\x09\x08\x07", 9));
}

TEST(ProviderSerial, AutoSelectionAndDeviceNames)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	PtyBoard board;
	ASSERT_TRUE(board.open(socat.endB()));
	const std::vector<ColorRgb> leds{ { 10, 20, 30 }, { 40, 50, 60 } };
	const QByteArray expected = tpm2Frame(leds);

	// "AUTO" picks the first usable port of the list
	{
		LogCapture log("tpm2");
		auto device = std::make_unique<Tpm2>(config("tpm2", "AUTO", 2));
		const QString pty = socat.endA();
		device->setLister([pty]() {
			return QList<serialport::PortDescription>{ fakePort("rfcomm0", 0, 0, "Bluetooth link"),
				fakePort(pty, 0x1234, 0x5678, "Test adapter") };
		});
		device->start();
		ASSERT_TRUE(device->componentState());
		// with the handshake off the Bluetooth port is passed over in favour of any other
		EXPECT_EQ(device->discoverFirst(), pty);
		EXPECT_TRUE(log.contains("Serial port auto-discovery. Skipping this device for now: Bluetooth link"));
		ASSERT_EQ(device->write(leds), 0);
		ASSERT_TRUE(board.waitFor(int(expected.size())));
		EXPECT_EQ(board.take(), expected);
	}

	// "auto" with nothing to choose from
	{
		LogCapture log("tpm2");
		auto device = std::make_unique<Tpm2>(config("tpm2", "auto", 2));
		device->setLister([]() { return QList<serialport::PortDescription>(); });
		device->start();
		EXPECT_FALSE(device->componentState());
		EXPECT_TRUE(device->inError());
		EXPECT_TRUE(log.contains("Device 'tpm2' is disabled due to an error: 'No serial device found automatically!'"));
	}

	// a "/dev/..." output loses its prefix and still opens the pty that the system does not list
	{
		const QString target = QFileInfo(socat.endA()).symLinkTarget();
		ASSERT_TRUE(target.startsWith("/dev/")) << target.toStdString();
		LogCapture log("tpm2");
		auto device = std::make_unique<Tpm2>(config("tpm2", target, 2));
		device->start();
		ASSERT_TRUE(device->componentState());
		EXPECT_TRUE(log.contains("Opening UART: " + target.mid(5)));
		ASSERT_EQ(device->write(leds), 0);
		ASSERT_TRUE(board.waitFor(int(expected.size())));
		EXPECT_EQ(board.take(), expected);
	}
}

TEST(ProviderSerial, DiscoverListsPortsAndReportsKnownBoards)
{
	auto device = std::make_unique<Adalight>(config("adalight", "auto", 1));
	QList<DiscoveryRecord> events;
	const auto connection = QObject::connect(GlobalSignals::getInstance(), &GlobalSignals::SignalDiscoveryEvent,
		[&events](const DiscoveryRecord& record) { events.append(record); });

	device->setLister([]() { return QList<serialport::PortDescription>(); });
	QJsonObject result = device->discover({});
	EXPECT_EQ(result["ledDeviceType"].toString(), "adalight");
	EXPECT_EQ(result["devices"].toArray(), (QJsonArray{ QJsonObject{ { "value", "auto" }, { "name", "Auto" } } }));
	EXPECT_TRUE(events.isEmpty());

	device->setLister([]() {
		return QList<serialport::PortDescription>{ fakePort("ttyACM0", 0x303A, 0x80C2, "ESP32-S2"),
			fakePort("ttyS0", 0x1111, 0x2222, "Plain port"), fakePort("ttyUSB0", 0x1A86, 0x7523, "CH340") };
	});
	result = device->discover({});
	QObject::disconnect(connection);

	const QJsonArray expected{ QJsonObject{ { "value", "auto" }, { "name", "Auto" } },
		QJsonObject{ { "value", "ttyACM0" }, { "name", "ESP32-S2 (/dev/ttyACM0)" } },
		QJsonObject{ { "value", "ttyS0" }, { "name", "Plain port (/dev/ttyS0)" } },
		QJsonObject{ { "value", "ttyUSB0" }, { "name", "CH340 (/dev/ttyUSB0)" } } };
	EXPECT_EQ(result["devices"].toArray(), expected);

	ASSERT_EQ(events.size(), 2);
	EXPECT_EQ(events[0].type, DiscoveryRecord::Service::Esp32S2);
	EXPECT_EQ(events[0].hostName, "ESP32-S2");
	EXPECT_EQ(events[0].address, "ttyACM0");
	EXPECT_TRUE(events[0].isExists);
	EXPECT_EQ(events[1].type, DiscoveryRecord::Service::EspBoard);
	EXPECT_EQ(events[1].address, "ttyUSB0");
}

TEST(ProviderSerial, MissingDeviceIsRetriedUntilItAppears)
{
	SocatPair socat;
	const QString late = socat.dir() + "/ttyLate";
	LogCapture log("tpm2");
	auto device = std::make_unique<Tpm2>(config("tpm2", late, 2, { { "maxRetry", 10 } }));
	device->start();
	EXPECT_FALSE(device->componentState());
	EXPECT_TRUE(log.contains(QString("Device 'tpm2' is disabled due to an error: 'Invalid serial device name: [%1]!'")
								 .arg(late)));

	ASSERT_TRUE(socat.start(late));
	PtyBoard board;
	ASSERT_TRUE(board.open(socat.endB()));
	ASSERT_TRUE(testsupport::waitFor([&] { return device->componentState(); }));
	EXPECT_TRUE(log.contains("The LED device is not ready... trying to reconnect (try 1/10)."));

	const std::vector<ColorRgb> leds{ { 1, 1, 1 }, { 2, 2, 2 } };
	ASSERT_EQ(device->write(leds), 0);
	ASSERT_TRUE(board.waitFor(int(tpm2Frame(leds).size())));
	EXPECT_EQ(board.take(), tpm2Frame(leds));
}

TEST(ProviderSerial, VanishedDeviceGivesAnErrorAndRecovers)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	auto board = std::make_unique<PtyBoard>();
	ASSERT_TRUE(board->open(socat.endB()));

	LogCapture log("tpm2");
	auto device = std::make_unique<Tpm2>(config("tpm2", socat.endA(), 2, { { "maxRetry", 20 } }));
	QSignalSpy state(device.get(), &LedDevice::SignalEnableStateChanged);
	device->start();
	ASSERT_TRUE(device->componentState());
	const std::vector<ColorRgb> leds{ { 5, 6, 7 }, { 8, 9, 10 } };
	ASSERT_EQ(device->write(leds), 0);

	board.reset();
	socat.stop();

	// the next writes fail and put the device in error; none of them hangs
	ASSERT_TRUE(testsupport::waitFor([&] { return device->write(leds) < 0 || device->inError(); }))
		<< "writes to the vanished peer kept succeeding";
	EXPECT_FALSE(device->componentState());
	EXPECT_TRUE(log.contains("Device 'tpm2' is disabled due to an error:"));

	// the peer comes back: the re-enable and the open retries find it again
	ASSERT_TRUE(socat.start());
	board = std::make_unique<PtyBoard>();
	ASSERT_TRUE(board->open(socat.endB()));
	ASSERT_TRUE(testsupport::waitFor([&] { return device->componentState(); })) << "no recovery";
	ASSERT_GE(state.count(), 3);
	EXPECT_TRUE(state.last().at(0).toBool());

	ASSERT_EQ(device->write(leds), 0);
	ASSERT_TRUE(board->waitFor(int(tpm2Frame(leds).size())));
	EXPECT_EQ(board->take(), tpm2Frame(leds));

	// the port closed under the driver and the node gone: the write tries to
	// reopen, fails, and the device is retried until the node is back
	device->closePortBehindTheDriver();
	board.reset();
	socat.stop();
	EXPECT_EQ(device->write(leds), -1);
	EXPECT_TRUE(device->inError());
	EXPECT_TRUE(log.contains(QString("Invalid serial device name: [%1]!").arg(socat.endA())));

	ASSERT_TRUE(socat.start());
	board = std::make_unique<PtyBoard>();
	ASSERT_TRUE(board->open(socat.endB()));
	ASSERT_TRUE(testsupport::waitFor([&] { return device->componentState(); })) << "no recovery after a failed reopen";
	ASSERT_EQ(device->write(leds), 0);
	ASSERT_TRUE(board->waitFor(int(tpm2Frame(leds).size())));
	EXPECT_EQ(board->take(), tpm2Frame(leds));
}

TEST(ProviderSerial, PeerThatStopsReadingTimesOutOnTheSixthStall)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());

	LogCapture log("tpm2", Logger::DEBUG);
	auto device = std::make_unique<Tpm2>(config("tpm2", socat.endA(), 3000));
	device->start();
	ASSERT_TRUE(device->componentState());

	// socat stops: nobody drains the pty, writes stall once its buffers are full
	socat.pause(true);
	const std::vector<ColorRgb> leds(3000, ColorRgb(1, 2, 3));
	int result = 0;
	int writes = 0;
	while (result == 0 && writes < 200)
	{
		result = device->write(leds);
		++writes;
	}
	socat.pause(false);

	EXPECT_EQ(result, -1);
	EXPECT_EQ(log.count("Timeout after 1000ms:"), 6);
	EXPECT_TRUE(log.contains("Timeout after 1000ms: 4 frames already dropped"));
	EXPECT_TRUE(log.contains(QString("Device 'tpm2' is disabled due to an error: 'Timeout writing data to %1'")
								 .arg(socat.endA())));
	EXPECT_FALSE(device->componentState());
	EXPECT_TRUE(device->inError());
}

// A strip on a port that nobody reads (its writes stall) is stopped one
// write-timeout short of its error: the stop takes the write under way and
// one short wait for the black frame, the port is not opened again for the
// black frames that follow, nor for its goodbye.
TEST(ProviderSerial, StopOnAStalledPortIsBoundedAndNeverReopensThePort)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	// the other end is open and never read: once the pty's buffers are full,
	// nothing the driver writes goes anywhere
	const int neverRead = ::open(QFile::encodeName(socat.endB()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(neverRead, 0);

	LogCapture log("adalight", Logger::DEBUG);
	constexpr int LEDS = 3000;
	testsupport::LedDeviceThread device(new DriverSerialAdalight(
		config("adalight", socat.endA(), LEDS, { { "maxRetry", 10 }, { "espHandshake", true } })));
	ASSERT_TRUE(testsupport::waitFor([&] { return device.enabled(); }));

	const std::vector<ColorRgb> leds(LEDS, ColorRgb(1, 2, 3));
	ASSERT_TRUE(testsupport::waitFor(
		[&] {
			device.send(leds);
			device.written();
			return log.contains("Timeout after 1000ms: 4 frames already dropped");
		},
		120000))
		<< "the writes never stalled";
	ASSERT_EQ(log.count("Opening UART"), 1);

	// The switch-off itself, timed in the device's thread from the moment it
	// begins (not behind a frame still being written): the black frame waits
	// at most what the README promises, a second; the margin is for a loaded
	// machine, far below a second wait of its own.
	constexpr int PROMISED_MS = 1000;
	constexpr int MARGIN_MS = 1000;
	const std::optional<qint64> switchOffMs = device.ask<qint64>(
		[](LedDevice& driver) {
			QElapsedTimer clock;
			clock.start();
			driver.stop();
			return clock.elapsed();
		},
		60000);
	ASSERT_TRUE(switchOffMs.has_value()) << "the device's thread never took the stop";
	EXPECT_LT(*switchOffMs, PROMISED_MS + MARGIN_MS);
	RecordProperty("switch_off_ms", static_cast<int>(*switchOffMs));
	ASSERT_TRUE(device.release(testsupport::kWaitMs)) << "the device's thread did not end";
	EXPECT_EQ(log.count("Opening UART"), 1) << "the port was opened again while the device stopped";
	EXPECT_TRUE(log.contains(QString("The serial port %1 takes no data").arg(socat.endA())));
	EXPECT_FALSE(log.contains("Timeout writing data to"));
	::close(neverRead);
}

// A board that resets when its port opens gets "delayAfterConnect" before its
// first frame. The device's thread goes on meanwhile: it answers, a device
// released before the time is over ends at once, and once it is over the
// frame last given goes out, with none before it.
TEST(ProviderSerial, SettlingPortKeepsTheThreadFree)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	PtyBoard board;
	ASSERT_TRUE(board.open(socat.endB()));
	LogCapture log("tpm2", Logger::DEBUG);
	const std::vector<ColorRgb> first{ { 1, 1, 1 }, { 2, 2, 2 } };
	const std::vector<ColorRgb> last{ { 3, 3, 3 }, { 4, 4, 4 } };

	{
		testsupport::LedDeviceThread device(
			new DriverSerialTpm2(config("tpm2", socat.endA(), 2, { { "delayAfterConnect", 600000 } })));
		ASSERT_TRUE(testsupport::waitFor([&] { return log.contains("delayAfterConnect for 600000 ms - start"); }));
		EXPECT_TRUE(device.ledClock().has_value()) << "the device's thread did not answer while the port settles";
		device.send(first);
		ASSERT_TRUE(device.written());
		EXPECT_TRUE(device.release(5000)) << "the device's thread did not end";
	}
	EXPECT_FALSE(log.contains("delayAfterConnect for 600000 ms - finished"));

	{
		testsupport::LedDeviceThread device(
			new DriverSerialTpm2(config("tpm2", socat.endA(), 2, { { "delayAfterConnect", 1000 } })));
		ASSERT_TRUE(testsupport::waitFor([&] { return log.contains("delayAfterConnect for 1000 ms - start"); }));
		device.send(first);
		device.send(last);
		ASSERT_TRUE(testsupport::waitFor([&] { return log.contains("delayAfterConnect for 1000 ms - finished"); }));
		ASSERT_TRUE(board.waitFor(int(tpm2Frame(last).size())));
		EXPECT_EQ(board.received(), tpm2Frame(last)) << "frames went out before the board was ready";
		ASSERT_TRUE(device.release(5000));
	}
}

// A write error brings the device back two seconds later; a device switched
// off meanwhile stays off, even with its port back.
TEST(ProviderSerial, DeviceSwitchedOffAfterAWriteErrorStaysOff)
{
	SocatPair socat;
	ASSERT_TRUE(socat.start());
	auto board = std::make_unique<PtyBoard>();
	ASSERT_TRUE(board->open(socat.endB()));

	LogCapture log("tpm2");
	auto device = std::make_unique<Tpm2>(config("tpm2", socat.endA(), 2, { { "maxRetry", 20 } }));
	device->start();
	ASSERT_TRUE(device->componentState());

	board.reset();
	socat.stop();
	const std::vector<ColorRgb> leds{ { 5, 6, 7 }, { 8, 9, 10 } };
	ASSERT_TRUE(testsupport::waitFor([&] { return device->write(leds) < 0 || device->inError(); }));
	ASSERT_TRUE(socat.start());
	board = std::make_unique<PtyBoard>();
	ASSERT_TRUE(board->open(socat.endB()));

	device->disable();
	// started after the re-enable's timer with a longer interval: it fires after it
	bool passed = false;
	QTimer::singleShot(2500, [&passed] { passed = true; });
	ASSERT_TRUE(testsupport::waitFor([&] { return passed; }));
	EXPECT_FALSE(device->componentState());
	EXPECT_EQ(log.count("Opening UART"), 1);
}
