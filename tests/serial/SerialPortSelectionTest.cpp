// Auto-selection of a serial port and the board table, with made-up port lists.

#include <led-drivers/serial/EspTools.h>
#include <led-drivers/serial/SerialPortSelection.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace serialport;

namespace {

// An identifier of 0 stands for a port that reports none, so the matching has flag is false.
// Without a location, the device path is built from the name.
PortDescription port(const QString& name, quint16 vid, quint16 pid, const QString& description = "USB Serial",
	const QString& location = QString())
{
	PortDescription p;
	p.portName = name;
	p.systemLocation = location.isEmpty() ? "/dev/" + name : location;
	p.description = description;
	p.vendorIdentifier = vid;
	p.productIdentifier = pid;
	p.hasVendorIdentifier = vid != 0;
	p.hasProductIdentifier = pid != 0;
	return p;
}

// The lister returned by get() points back to this object, which must outlive it. It reads the
// ports at call time, so a list changed later is seen by the next call.
struct CountingLister
{
	QList<PortDescription> ports;
	int calls = 0;
	PortLister get()
	{
		return [this]() {
			++calls;
			return ports;
		};
	}
};

} // namespace

TEST(SerialPortSelection, PicksByPassesWhateverTheOrder)
{
	struct Case
	{
		const char* what;
		QList<PortDescription> ports;
		bool handshake;
		QString expected;
		int passes;
	};
	// Passes are numbered from 0, so the expected number of calls is the successful pass plus one.
	// With the handshake on, an unknown port is left for pass 3; with it off, nothing is picked
	// before pass 2. An empty list runs through all four.
	const Case cases[] = {
		{ "ESP32-S2 beats another Espressif board listed first",
			{ port("ttyACM0", 0x303A, 0x1001), port("ttyACM1", 0x303A, 0x80C2) }, true, "ttyACM1", 1 },
		{ "RP2040 in pass 0", { port("ttyUSB0", 0x10C4, 0xEA60), port("ttyACM3", 0x2E8A, 0x000A) }, true, "ttyACM3", 1 },
		{ "CH340 in pass 1", { port("ttyS0", 0, 0), port("ttyUSB1", 0x1A86, 0x7523) }, true, "ttyUSB1", 2 },
		{ "CH9102 in pass 1", { port("ttyS0", 0, 0), port("ttyUSB2", 0x1A86, 0x55D4) }, true, "ttyUSB2", 2 },
		{ "handshake on: an unknown port only in pass 3", { port("ttyS0", 0x1234, 0x5678) }, true, "ttyS0", 4 },
		{ "handshake off: a known board is not preferred",
			{ port("ttyS0", 0x1234, 0x5678), port("ttyACM1", 0x303A, 0x80C2) }, false, "ttyS0", 3 },
		{ "handshake off: Bluetooth skipped in pass 2",
			{ port("rfcomm0", 0, 0, "Bluetooth serial link"), port("ttyUSB0", 0x1A86, 0x7523) }, false, "ttyUSB0", 3 },
		{ "handshake off: ttyAMA0 skipped in pass 2",
			{ port("ttyAMA0", 0, 0, "", "/dev/TTYAMA0"), port("ttyUSB4", 0, 0) }, false, "ttyUSB4", 3 },
		{ "handshake off: only Bluetooth, taken in pass 3", { port("rfcomm0", 0, 0, "bluetooth link") }, false,
			"rfcomm0", 4 },
		{ "no port at all", {}, true, "", 4 },
		{ "no port at all, handshake off", {}, false, "", 4 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		CountingLister lister;
		lister.ports = c.ports;
		EXPECT_EQ(pickPort(lister.get(), c.handshake, nullptr), c.expected);
		EXPECT_EQ(lister.calls, c.passes) << "the list is enumerated afresh for every pass";
	}
}

TEST(SerialPortSelection, NullPortsAreSkipped)
{
	// The identifiers are those of a board that pass 0 would take at once, so only the null flag
	// can keep it from being picked.
	PortDescription nullPort = port("ttyACM9", 0x303A, 0x80C2);
	nullPort.isNull = true;
	CountingLister lister;
	lister.ports = { nullPort };
	EXPECT_EQ(pickPort(lister.get(), true, nullptr), QString());
	lister.ports.append(port("ttyUSB0", 0, 0));
	EXPECT_EQ(pickPort(lister.get(), true, nullptr), "ttyUSB0");
}

TEST(SerialPortSelection, BoardTable)
{
	struct Case
	{
		quint16 vid, pid;
		DiscoveryRecord::Service service;
		EspReset reset;
	};
	// Some rows differ only in the product: 0x2E8A is a Pico with 0x000A but unknown with 0x000B.
	// Service and reset are separate answers, as 0x1106:0x3483 shows: its service is unknown, yet
	// it must not be reset.
	const Case cases[] = {
		{ 0x303A, 0x80C2, DiscoveryRecord::Service::Esp32S2, EspReset::SkipEsp32S2 },
		{ 0x303A, 0x1001, DiscoveryRecord::Service::EspBoard, EspReset::Reset },
		{ 0x2E8A, 0x000A, DiscoveryRecord::Service::PicoRp2040, EspReset::SkipRp2040 },
		{ 0x2E8A, 0x000B, DiscoveryRecord::Service::Unknown, EspReset::Reset },
		{ 0x10C4, 0xEA60, DiscoveryRecord::Service::EspBoard, EspReset::Reset },
		{ 0x1A86, 0x7523, DiscoveryRecord::Service::EspBoard, EspReset::Reset },
		{ 0x1A86, 0x55D4, DiscoveryRecord::Service::EspBoard, EspReset::Reset },
		{ 0x1106, 0x3483, DiscoveryRecord::Service::Unknown, EspReset::SkipRpi4Workaround },
		{ 0x0000, 0x0000, DiscoveryRecord::Service::Unknown, EspReset::Reset },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
		EXPECT_EQ(discoveryType(c.vid, c.pid), c.service);
		EXPECT_EQ(espResetFor(c.vid, c.pid, false), c.reset);
		// the forced detection only changes boards that would otherwise be reset
		EXPECT_EQ(espResetFor(c.vid, c.pid, true), c.reset == EspReset::Reset ? EspReset::SkipForced : c.reset);
	}
}

TEST(SerialPortSelection, DeviceNodes)
{
	// Only names that are not absolute paths get the /dev/ prefix, and a name may contain a slash
	// itself.
	EXPECT_EQ(systemLocationOf("ttyUSB0"), "/dev/ttyUSB0");
	EXPECT_EQ(systemLocationOf("pts/3"), "/dev/pts/3");
	EXPECT_EQ(systemLocationOf("/tmp/x/ttyA"), "/tmp/x/ttyA");

	EXPECT_TRUE(isCharacterDevice("null"));
	EXPECT_TRUE(isCharacterDevice("/dev/null"));
	EXPECT_FALSE(isCharacterDevice(""));
	EXPECT_FALSE(isCharacterDevice("no-such-device-here"));

	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	EXPECT_FALSE(isCharacterDevice(dir.path())) << "a directory is no device";
	const QString link = dir.filePath("ttyLink");
	ASSERT_TRUE(QFile::link("/dev/null", link));
	EXPECT_TRUE(isCharacterDevice(link)) << "a link to a device counts as the device";
	// Opening for writing creates the file, so the check below shows that an existing path is not
	// enough.
	QFile plain(dir.filePath("plain"));
	ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
	plain.close();
	EXPECT_FALSE(isCharacterDevice(plain.fileName()));
}

TEST(EspTools, FramesAndBanner)
{
	// Both frames have 14 bytes and differ only in the sixth, 0x15 for hello and 0x35 for goodbye.
	// The explicit length keeps the comparison independent of a terminating zero.
	const QByteArray hello(reinterpret_cast<const char*>(EspTools::helloFrame().data()), EspTools::ESP_FRAME_SIZE);
	const QByteArray goodbye(reinterpret_cast<const char*>(EspTools::goodbyeFrame().data()), EspTools::ESP_FRAME_SIZE);
	EXPECT_EQ(hello, QByteArray("EzU*\xA2\x15orvexium", 14));
	EXPECT_EQ(goodbye, QByteArray("EzU*\xA2\x35orvexium", 14));

	struct Case
	{
		QByteArray raw;
		QString text;
		bool recognised;
	};
	// Cleaning drops control characters and symbols such as * and brackets, turns an inner line
	// break into a space and trims the ends. A tab is dropped without a space, so "Ezu\tdriver"
	// becomes "Ezudriver" and is not recognised. The match is case-sensitive. The literal after
	// \xFE is split because the E would otherwise be read as another hex digit.
	const Case cases[] = {
		{ QByteArray("\r\n\x01\x02*** Welcome to Ezu driver v9 ***\r\n"), "Welcome to Ezu driver v9", true },
		{ QByteArray("\xFF\xFE" "Ezu\tdriver"), "Ezudriver", false },
		{ QByteArray("line one\nEzu driver\n"), "line one Ezu driver", true },
		{ QByteArray("ezu DRIVER"), "ezu DRIVER", false },
		{ QByteArray("E[z]u driver{}"), "Ezu driver", true },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.raw.toStdString());
		EXPECT_EQ(EspTools::cleanBanner(c.raw), c.text);
		// Recognition works on the cleaned text: the raw "E[z]u driver{}" contains the firmware
		// name only once its brackets are gone.
		EXPECT_EQ(EspTools::isFirmwareBanner(EspTools::cleanBanner(c.raw)), c.recognised);
	}
}
