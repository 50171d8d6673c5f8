// The discovery registry: records kept once per service and refreshed by
// repeated announcements, silent ones dropped by the clean-ups, this
// machine's own addresses ignored, the lists bounded, the full refresh in its
// order, serial boards found by a scan of (listed) serial ports, and a log
// that a peer announcing without end cannot fill.

#include <bonjour/DiscoveryWrapper.h>
#include <led-drivers/serial/DriverSerialAdalight.h>
#include <led-drivers/serial/SerialPortSelection.h>
#include <utils/GlobalSignals.h>

#include <common/LogLines.h>
#include <common/TestClock.h>

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QStringList>

#include <memory>

namespace {

using Service = DiscoveryRecord::Service;

DiscoveryRecord announce(Service type, const QString& address, int port, const QString& host = QStringLiteral("host"),
	bool exists = true)
{
	DiscoveryRecord record;
	record.type = type;
	record.address = address;
	record.port = port;
	record.hostName = host;
	record.isExists = exists;
	return record;
}

DiscoveryRecord goodbye(Service type, const QString& address, int port)
{
	return announce(type, address, port, QStringLiteral("host"), false);
}

// The Adalight driver with the serial ports it lists given by the test.
class ListedAdalight : public DriverSerialAdalight
{
public:
	explicit ListedAdalight(serialport::PortLister lister)
		: DriverSerialAdalight(QJsonObject{ { "type", "adalight" } })
	{
		_portLister = std::move(lister);
	}
};

// The registry with a serial scanner over the test's ports and no own
// address but the loopback ones and those the test names.
class TestRegistry : public DiscoveryWrapper
{
public:
	TestRegistry()
	{
		setLocalAddresses([this]() { return ownAddresses; });
		QObject::connect(this, &DiscoveryWrapper::SignalDiscoveryFoundService, this,
			[this](Service type, const QList<DiscoveryRecord>& records) {
				changes.append({ type, records });
			});
	}

	struct Change
	{
		Service type;
		QList<DiscoveryRecord> records;
	};

	QList<QHostAddress> ownAddresses{ QHostAddress::LocalHost, QHostAddress::LocalHostIPv6 };
	QList<serialport::PortDescription> ports;
	QList<Change> changes;
	int scannersMade = 0;

protected:
	std::unique_ptr<LedDevice> createSerialScanner() override
	{
		++scannersMade;
		return std::make_unique<ListedAdalight>([this]() { return ports; });
	}
};

serialport::PortDescription usbPort(const QString& name, quint16 vendor, quint16 product, const QString& description)
{
	serialport::PortDescription port;
	port.portName = name;
	port.systemLocation = "/dev/" + name;
	port.description = description;
	port.vendorIdentifier = vendor;
	port.productIdentifier = product;
	port.hasVendorIdentifier = port.hasProductIdentifier = true;
	return port;
}

QStringList names(const QList<DiscoveryRecord>& records)
{
	QStringList list;
	for (const DiscoveryRecord& record : records)
		list << record.getName() + "@" + record.address;
	return list;
}

} // namespace

TEST(DiscoveryWrapper, ARepeatedAnnouncementOnlyKeepsTheRecordAlive)
{
	LogLines log("NET_DISCOVERY");
	TestRegistry registry;
	const DiscoveryRecord wled = announce(Service::WLED, "192.0.2.10", 80, "wled-a");

	registry.signalDiscoveryEventHandler(wled);
	registry.signalDiscoveryEventHandler(wled);
	// another host name, same service
	registry.signalDiscoveryEventHandler(announce(Service::WLED, "192.0.2.10", 80, "renamed"));

	EXPECT_EQ(names(registry.getWLED()), QStringList{ "WLED@192.0.2.10" });
	EXPECT_EQ(log.count("Found WLED at 192.0.2.10:80 (wled-a)"), 1);
	ASSERT_EQ(registry.changes.size(), 1);
	EXPECT_EQ(registry.changes[0].type, Service::WLED);
	EXPECT_EQ(registry.getWLED().first().hostName, "wled-a");

	// an answer between the clean-ups starts its keep-alive again: 7, 3, 1, gone at 0
	registry.signalDiscoveryEventHandler(wled);
	EXPECT_EQ(registry.getWLED().size(), 1);
	EXPECT_EQ(registry.getWLED().size(), 1);
	EXPECT_TRUE(registry.getWLED().isEmpty());
	EXPECT_EQ(registry.changes.size(), 2);
}

TEST(DiscoveryWrapper, SilentRecordsGoAtTheirCleanUp)
{
	struct Case
	{
		Service type;
		QList<DiscoveryRecord> (DiscoveryWrapper::*ask)();
		int keptThrough;
		const char* removal;
	};
	const Case cases[] = {
		{ Service::WLED, &DiscoveryWrapper::getWLED, 2, "Removing not responding WLED at 192.0.2.20:80 (quiet)" },
		{ Service::HueBridge, &DiscoveryWrapper::getPhilipsHUE, 1,
			"Removing not responding Hue bridge at 192.0.2.20:443 (quiet)" },
		{ Service::HomeAssistant, &DiscoveryWrapper::getHomeAssistant, 1,
			"Removing not responding Home Assistant at 192.0.2.20:8123 (quiet)" },
	};
	const int ports[] = { 80, 443, 8123 };

	for (int i = 0; i < 3; ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(DiscoveryRecord::getServiceName(c.type).toStdString());
		LogLines log("NET_DISCOVERY");
		TestRegistry registry;
		GlobalSignals* hub = GlobalSignals::getInstance();
		QList<Service> scans;
		const auto spy = QObject::connect(hub, &GlobalSignals::SignalDiscoveryRequestToScan, &registry,
			[&scans](Service type) { scans.append(type); });

		registry.signalDiscoveryEventHandler(announce(c.type, "192.0.2.20", ports[i], "quiet"));
		registry.signalDiscoveryEventHandler(announce(c.type, "192.0.2.21", ports[i], "talks"));
		for (int call = 1; call <= c.keptThrough; ++call)
		{
			EXPECT_EQ((registry.*c.ask)().size(), 2) << "call " << call;
			// the other one answers
			registry.signalDiscoveryEventHandler(announce(c.type, "192.0.2.21", ports[i], "talks"));
		}
		const QList<DiscoveryRecord> left = (registry.*c.ask)();
		QObject::disconnect(spy);

		ASSERT_EQ(left.size(), 1);
		EXPECT_EQ(left.first().address, "192.0.2.21");
		EXPECT_TRUE(log.contains("WARNING " + QString::fromLatin1(c.removal))) << log.lines().join('\n').toStdString();
		ASSERT_EQ(registry.changes.size(), 3);
		EXPECT_EQ(names(registry.changes.last().records), QStringList{ DiscoveryRecord::getServiceName(c.type) + "@192.0.2.21" });
		// every question asks for a new search of its kind
		EXPECT_EQ(scans, QList<Service>(c.keptThrough + 1, c.type));
	}
}

TEST(DiscoveryWrapper, ThisMachinesOwnAddressesAreNeverAdded)
{
	TestRegistry registry;
	registry.ownAddresses.append(QHostAddress("192.0.2.99"));

	registry.signalDiscoveryEventHandler(announce(Service::Orvexium, "127.0.0.1", 8090));
	registry.signalDiscoveryEventHandler(announce(Service::WLED, "::1", 80));
	registry.signalDiscoveryEventHandler(announce(Service::HueBridge, "192.0.2.99", 443));
	// the same address mapped into IPv6
	registry.signalDiscoveryEventHandler(announce(Service::HomeAssistant, "::ffff:192.0.2.99", 8123));
	EXPECT_TRUE(registry.getAllServices().isEmpty());
	EXPECT_TRUE(registry.changes.isEmpty());

	registry.signalDiscoveryEventHandler(announce(Service::HueBridge, "192.0.2.98", 443));
	EXPECT_EQ(names(registry.getAllServices()), QStringList{ "Hue bridge@192.0.2.98" });

	// without a replacement the machine's interfaces count: loopback among them
	DiscoveryWrapper plain;
	plain.signalDiscoveryEventHandler(announce(Service::WLED, "127.0.0.1", 80));
	EXPECT_TRUE(plain.getAllServices().isEmpty());
}

TEST(DiscoveryWrapper, GoodbyesRemoveTheirRecordOnly)
{
	LogLines log("NET_DISCOVERY");
	TestRegistry registry;
	registry.signalDiscoveryEventHandler(announce(Service::Orvexium, "192.0.2.30", 8090, "peer-a"));
	registry.signalDiscoveryEventHandler(announce(Service::Orvexium, "192.0.2.31", 8090, "peer-b"));

	// nothing of the kind at that address and port: nothing changes, nothing is logged
	registry.signalDiscoveryEventHandler(goodbye(Service::Orvexium, "192.0.2.30", 8091));
	registry.signalDiscoveryEventHandler(goodbye(Service::WLED, "192.0.2.30", 8090));
	EXPECT_EQ(registry.changes.size(), 2);

	registry.signalDiscoveryEventHandler(goodbye(Service::Orvexium, "192.0.2.30", 8090));
	EXPECT_EQ(names(registry.getOrvexiumServices()), QStringList{ "Orvexium@192.0.2.31" });
	EXPECT_EQ(registry.changes.size(), 3);
	EXPECT_TRUE(log.contains("INFO Deregistering Orvexium at 192.0.2.30:8090 (host)"));
	EXPECT_EQ(log.count("Deregistering"), 1);

	// kinds that are scan requests, not services, are ignored
	registry.signalDiscoveryEventHandler(announce(Service::Unknown, "192.0.2.40", 1));
	registry.signalDiscoveryEventHandler(announce(Service::RefreshAll, "192.0.2.41", 1));
	registry.signalDiscoveryEventHandler(announce(static_cast<Service>(42), "192.0.2.42", 1));
	EXPECT_EQ(registry.getAllServices().size(), 1);
}

TEST(DiscoveryWrapper, AllServicesComeInTheirListOrder)
{
	TestRegistry registry;
	for (Service type : { Service::WLED, Service::PicoRp2040, Service::HomeAssistant, Service::HueBridge,
			 Service::EspBoard, Service::Esp32S2, Service::Orvexium })
		registry.signalDiscoveryEventHandler(announce(type, QStringLiteral("192.0.2.%1").arg(int(type)), 1));

	EXPECT_EQ(names(registry.getAllServices()),
		(QStringList{ "Orvexium@192.0.2.1", "ESP32-S2@192.0.2.6", "ESP board@192.0.2.7", "Hue bridge@192.0.2.3",
			"Home Assistant@192.0.2.4", "Pico/RP2040@192.0.2.5", "WLED@192.0.2.2" }));
}

// Serial boards come from the Adalight driver's scan: recognised ports only,
// the port name as address and -1 as port; one scanner for every scan.
TEST(DiscoveryWrapper, SerialScansPublishRecognisedBoards)
{
	LogLines log("NET_DISCOVERY");
	TestRegistry registry;
	registry.ports = { usbPort("ttyACM0", 0x303A, 0x80C2, "ESP32-S2 board"),
		usbPort("ttyS0", 0x1234, 0x5678, "Plain port"), usbPort("ttyACM1", 0x2E8A, 0x000A, "Pico") };

	registry.signalDiscoveryRequestToScanHandler(Service::SerialBoards);
	registry.signalDiscoveryRequestToScanHandler(Service::SerialBoards);

	EXPECT_EQ(registry.scannersMade, 1);
	EXPECT_EQ(names(registry.getAllServices()), (QStringList{ "ESP32-S2@ttyACM0", "Pico/RP2040@ttyACM1" }));
	EXPECT_EQ(log.count("INFO Found ESP32-S2 at ttyACM0:-1 (ESP32-S2 board)"), 1) << log.lines().join('\n').toStdString();
	EXPECT_EQ(log.count("INFO Found Pico/RP2040 at ttyACM1:-1 (Pico)"), 1);

	// the other kinds are the mDNS browser's: nothing is scanned here
	registry.signalDiscoveryRequestToScanHandler(Service::WLED);
	EXPECT_EQ(registry.changes.size(), 2);
}

// The refresh cleans up each list just before asking for its search:
// WLED, Hue, Home Assistant, Orvexium, then the serial boards, whose scan
// runs before the refresh returns.
TEST(DiscoveryWrapper, RefreshAllCleansUpAndAsksInOrder)
{
	// listening before the registry does, so each request is seen before the registry handles it
	QStringList sequence;
	QObject listener;
	GlobalSignals* hub = GlobalSignals::getInstance();
	QObject::connect(hub, &GlobalSignals::SignalDiscoveryRequestToScan, &listener,
		[&sequence](Service type) { sequence << QStringLiteral("scan %1").arg(int(type)); });

	TestRegistry registry;
	registry.ports = { usbPort("ttyACM0", 0x303A, 0x80C2, "ESP32-S2 board") };
	// received with a keep-alive that the next clean-up finds stale
	for (Service type : { Service::WLED, Service::HueBridge, Service::HomeAssistant, Service::Orvexium,
			 Service::Esp32S2, Service::EspBoard, Service::PicoRp2040 })
	{
		DiscoveryRecord record = announce(type, QStringLiteral("192.0.2.%1").arg(int(type)), 1);
		record.keepAlive = 1;
		registry.signalDiscoveryEventHandler(record);
	}
	QObject::connect(&registry, &DiscoveryWrapper::SignalDiscoveryFoundService, &listener,
		[&sequence](Service type, const QList<DiscoveryRecord>& records) {
			sequence << QStringLiteral("list %1: %2").arg(int(type)).arg(records.size());
		});

	emit hub->SignalDiscoveryRequestToScan(Service::RefreshAll);

	EXPECT_EQ(sequence,
		(QStringList{ "scan 9", "list 2: 0", "scan 2", "list 3: 0", "scan 3", "list 4: 0", "scan 4", "list 1: 0",
			"scan 1", "list 6: 0", "list 7: 0", "list 5: 0", "scan 8", "list 6: 1" }))
		<< sequence.join(", ").toStdString();
	EXPECT_EQ(names(registry.getAllServices()), QStringList{ "ESP32-S2@ttyACM0" });
}

TEST(DiscoveryWrapper, AListKeepsAtMostItsBound)
{
	LogLines log("NET_DISCOVERY");
	TestRegistry registry;
	const auto address = [](int i) { return QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1); };
	for (int i = 0; i < DiscoveryWrapper::MAX_RECORDS + 2; ++i)
		registry.signalDiscoveryEventHandler(announce(Service::WLED, address(i), 80));

	EXPECT_EQ(registry.getOrvexiumServices().size(), 0);
	QList<DiscoveryRecord> all = registry.getAllServices();
	ASSERT_EQ(all.size(), DiscoveryWrapper::MAX_RECORDS);
	EXPECT_EQ(all.last().address, address(DiscoveryWrapper::MAX_RECORDS - 1));
	EXPECT_EQ(log.count("WARNING The list of WLED services is full"), 1) << log.lines().join('\n').toStdString();
	EXPECT_EQ(registry.changes.size(), DiscoveryWrapper::MAX_RECORDS);

	// other lists have their own room
	registry.signalDiscoveryEventHandler(announce(Service::HueBridge, address(0), 443));
	EXPECT_EQ(registry.getAllServices().size(), DiscoveryWrapper::MAX_RECORDS + 1);

	// a goodbye makes room; a known record is still refreshed while full
	registry.signalDiscoveryEventHandler(goodbye(Service::WLED, address(0), 80));
	registry.signalDiscoveryEventHandler(announce(Service::WLED, address(DiscoveryWrapper::MAX_RECORDS), 80));
	all = registry.getAllServices();
	EXPECT_EQ(all.last().address, address(DiscoveryWrapper::MAX_RECORDS));
	registry.signalDiscoveryEventHandler(announce(Service::WLED, address(DiscoveryWrapper::MAX_RECORDS + 1), 80));
	EXPECT_EQ(log.count("WARNING The list of WLED services is full"), 2);
}

// A peer that announces and withdraws services without end, under names
// made to disturb a terminal: the registry follows every change, the log
// shows a few lines a minute per kind of service, escaped, and sums up the rest.
TEST(DiscoveryWrapper, APeerThatAnnouncesWithoutEndIsLoggedAFewTimesAMinute)
{
	testsupport::TestClock clock;
	LogLines log("NET_DISCOVERY");
	TestRegistry registry;
	const QString hostile = QStringLiteral("evil\n\x1b[2Jhost");
	const int rounds = 500;
	for (int i = 0; i < rounds; ++i)
	{
		const QString address = QStringLiteral("10.9.%1.%2").arg(i / 250).arg(i % 250 + 1);
		registry.signalDiscoveryEventHandler(announce(Service::WLED, address, 80, hostile));
		registry.signalDiscoveryEventHandler(announce(Service::WLED, address, 80, hostile, false));
	}
	EXPECT_EQ(registry.changes.size(), 2 * rounds) << "every change is published";
	EXPECT_TRUE(registry.getAllServices().isEmpty());

	const QStringList lines = log.lines();
	ASSERT_EQ(lines.size(), DiscoveryWrapper::RECORD_LINES_PER_MINUTE) << lines.join('\n').toStdString();
	EXPECT_EQ(lines[0], "INFO Found WLED at 10.9.0.1:80 (evil\\x0a\\x1b[2Jhost)");
	for (const QString& line : lines)
		EXPECT_FALSE(line.contains('\n') || line.contains('\x1b')) << line.toStdString();

	// other kinds have their own share; the summary comes with the next line after the minute
	registry.signalDiscoveryEventHandler(announce(Service::HueBridge, "10.9.9.9", 443, "bridge"));
	EXPECT_TRUE(log.contains("INFO Found Hue bridge at 10.9.9.9:443 (bridge)"));
	clock.advance(60'000);
	registry.signalDiscoveryEventHandler(announce(Service::WLED, "10.9.9.10", 80, "wled"));
	EXPECT_EQ(log.lines().mid(lines.size() + 1),
		(QStringList{ QStringLiteral("INFO WLED records: %1 more in the last minute")
						  .arg(2 * rounds - DiscoveryWrapper::RECORD_LINES_PER_MINUTE),
			"INFO Found WLED at 10.9.9.10:80 (wled)" }));
}
