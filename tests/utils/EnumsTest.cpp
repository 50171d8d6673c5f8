/*
 * Pins down the enums and small records that other code exchanges as numbers or names. For
 * components and settings types, each value is turned into its name and back, and then values and
 * texts outside the tables are tried. The report and record tests check defaults, which fields
 * take part in equality, and how a discovery record ages until it is stale. The last test checks
 * that the shared types can be found by name in Qt's meta type system.
 */
#include <gtest/gtest.h>

#include <QMetaType>
#include <QSet>

#include <utils/DiscoveryRecord.h>
#include <utils/PerformanceReport.h>
#include <utils/Components.h>
#include <utils/GlobalSignals.h>
#include <utils/settings.h>

using namespace orvexium;

// Every component from ALL to PROTOSERVER: its identifier (the word the JSON
// API uses) leads back to it in any case, and no two components share an
// identifier or a display name. A row of the table out of place, a missing
// row or a copied name breaks one of these.
TEST(ComponentsTest, NamesLeadBackToTheirComponentAndAreUnique)
{
	// Sets drop duplicates, so a repeated name shows as a size below the number of components.
	QSet<QString> identifiers;
	QSet<QString> displayNames;
	for (int value = ALL; value <= PROTOSERVER; ++value)
	{
		const auto component = static_cast<Components>(value);
		const QString id = componentToIdString(component);
		const QString display = componentToString(component);
		SCOPED_TRACE(id.toStdString());
		ASSERT_FALSE(id.isEmpty()) << value;
		EXPECT_FALSE(display.isEmpty());
		EXPECT_EQ(id, id.toUpper());
		EXPECT_EQ(stringToComponent(id), component);
		EXPECT_EQ(stringToComponent(id.toLower()), component);
		identifiers.insert(id);
		displayNames.insert(display);
	}
	// The last value equals the number of components only because the values run without a gap
	// from ALL = 1.
	EXPECT_EQ(identifiers.size(), PROTOSERVER);
	EXPECT_EQ(displayNames.size(), PROTOSERVER);
}

TEST(ComponentsTest, UnknownValuesAndTexts)
{
	for (int value : { 0, 16, -1, 1000 })
	{
		EXPECT_TRUE(componentToIdString(Components(value)).isEmpty()) << value;
		EXPECT_TRUE(componentToString(Components(value)).isEmpty()) << value;
	}
	// Only the whole identifier counts: "LED" is just the beginning of the accepted "LedDevice"
	// and stays unknown, as does a text with a trailing space.
	for (const char* text : { "", "LED", "ALL ", "Orvexium", "Smoothing detector", "COMP_ALL" })
		EXPECT_EQ(stringToComponent(text), COMP_INVALID) << text;
	// mixed case is accepted
	EXPECT_EQ(stringToComponent("LedDevice"), LEDDEVICE);
}

TEST(SettingsTypeTest, NamesRoundTrip)
{
	// The position in this list is the numeric value minus one: "soundEffect" is 1, "leds" is 14
	// and "automaticToneMapping" is 26. A type inserted in the middle of the enum shifts all later
	// ones and has to be inserted at the same place here.
	const char* names[] = { "soundEffect", "backgroundEffect", "foregroundEffect", "blackborderdetector", "color",
		"device", "effects", "forwarder", "general", "videoGrabber", "systemGrabber", "jsonServer", "ledConfig", "leds",
		"logger", "smoothing", "webConfig", "videoControl", "systemControl", "videoDetection", "network",
		"flatbufServer", "rawUdpServer", "protoServer", "mqtt", "automaticToneMapping" };
	// The loop below indexes up to 25, so a shorter list has to stop the test here.
	ASSERT_EQ(std::size(names), 26u);
	for (int value = 1; value <= 26; ++value)
	{
		const QString name = names[value - 1];
		EXPECT_EQ(settings::typeToString(settings::type(value)), name);
		EXPECT_EQ(int(settings::stringToType(name)), value);
	}
	// The loop works with bare numbers; these two lines tie the enumerators themselves to their
	// names.
	EXPECT_EQ(settings::typeToString(settings::leds), QString("leds"));
	EXPECT_EQ(settings::stringToType("automaticToneMapping"), settings::automaticToneMapping);
}

TEST(SettingsTypeTest, OutOfRangeAndUnknownNames)
{
	for (int value : { 0, 27, -1, 100 })
		EXPECT_EQ(settings::typeToString(settings::type(value)), QString("invalid")) << value;
	// Unlike the component identifiers, these names are case sensitive: "Leds" is not "leds".
	// Every miss gives 27, the first value past the last type, and 27 itself is written as
	// "invalid".
	for (const char* name : { "Leds", "LEDS", "", "invalid", "boblightServer", "grabberV4L2", " leds" })
		EXPECT_EQ(int(settings::stringToType(name)), 27) << name;
}

TEST(PerformanceReportTest, TypeOutsideKnownKindsBecomesUnknown)
{
	struct Row
	{
		int given;
		int stored;
	};
	// The kinds 1, 2, 3 and 7 are stored as given. The gap between 3 and 7 matters: a plain range
	// check would not tell which numbers are known. 0, 9 and -5 all end as 8.
	const Row rows[] = { { 1, 1 }, { 2, 2 }, { 3, 3 }, { 7, 7 }, { 0, 8 }, { 8, 8 }, { 9, 8 }, { -5, 8 } };
	for (const Row& row : rows)
	{
		// The arguments are type, token, name, the four parameters and, last, the id. Token,
		// parameters and id differ here, so two swapped fields would show.
		const PerformanceReport report(row.given, 12, "name", 1.5, 2, 3, 4, 6);
		EXPECT_EQ(report.type, row.stored) << row.given;
		EXPECT_EQ(report.token, 12);
		EXPECT_EQ(report.id, 6);
		EXPECT_GE(report.timestamp, 0);
	}

	const PerformanceReport placeholder;
	EXPECT_EQ(placeholder.type, int(UNKNOWN));
	EXPECT_EQ(placeholder.id, -1);
	EXPECT_TRUE(placeholder.name.isEmpty());
	EXPECT_EQ(placeholder.param1, 0.0);
	EXPECT_EQ(placeholder.param2 + placeholder.param3 + placeholder.param4 + placeholder.timestamp + placeholder.token, 0);
}

TEST(DiscoveryRecordTest, EqualityIgnoresState)
{
	DiscoveryRecord a;
	EXPECT_EQ(a.type, DiscoveryRecord::Unknown);
	EXPECT_EQ(a.port, -1);
	EXPECT_FALSE(a.isExists);
	EXPECT_EQ(a.keepAlive, 7);

	a.type = DiscoveryRecord::WLED;
	a.address = "127.0.0.1";
	a.port = 80;
	// The copy differs from the original only in host name, existence and keep-alive, so type,
	// address and port alone have to decide equality. A record that has aged is thereby still
	// found as the same device.
	DiscoveryRecord b = a;
	b.hostName = "other";
	b.isExists = true;
	b.keepAlive = 1;
	EXPECT_EQ(a, b);

	DiscoveryRecord otherPort = a;
	otherPort.port = 81;
	DiscoveryRecord otherKind = a;
	otherKind.type = DiscoveryRecord::HueBridge;
	DiscoveryRecord otherAddress = a;
	otherAddress.address = "127.0.0.2";
	for (const DiscoveryRecord& other : { otherPort, otherKind, otherAddress })
		EXPECT_NE(a, other);
}

// Each kind's names, and after how many clean-ups a record that stopped
// answering is stale: from the usual keep-alive of 7 (halved to 3, 1, 0) and
// from 5 (2, 1, 0), where the serial boards' threshold of 2 shows.
TEST(DiscoveryRecordTest, NamesAndStalenessPerKind)
{
	struct Row
	{
		DiscoveryRecord::Service type;
		const char* name;
		const char* mdns;
		int checksFrom7;
		int checksFrom5;
	};
	const Row rows[] = {
		{ DiscoveryRecord::Unknown, "SERVICE_UNKNOWN", "SERVICE_UNKNOWN", 2, 2 },
		{ DiscoveryRecord::Orvexium, "Orvexium", "_orvexium-http._tcp", 2, 2 },
		{ DiscoveryRecord::WLED, "WLED", "_wled._tcp", 3, 3 },
		{ DiscoveryRecord::HueBridge, "Hue bridge", "_hue._tcp", 2, 2 },
		{ DiscoveryRecord::HomeAssistant, "Home Assistant", "_home-assistant._tcp", 2, 2 },
		{ DiscoveryRecord::PicoRp2040, "Pico/RP2040", "SERVICE_UNKNOWN", 2, 1 },
		{ DiscoveryRecord::Esp32S2, "ESP32-S2", "SERVICE_UNKNOWN", 2, 1 },
		{ DiscoveryRecord::EspBoard, "ESP board", "SERVICE_UNKNOWN", 2, 1 },
		{ DiscoveryRecord::SerialBoards, "SERVICE_UNKNOWN", "SERVICE_UNKNOWN", 2, 2 },
		{ DiscoveryRecord::RefreshAll, "SERVICE_UNKNOWN", "SERVICE_UNKNOWN", 2, 2 },
		{ static_cast<DiscoveryRecord::Service>(-3), "SERVICE_UNKNOWN", "SERVICE_UNKNOWN", 2, 2 },
	};

	// isStale() halves the keep-alive with each call, so it is not a plain query; the record is
	// taken by value to keep the caller's unchanged. The count starts at 1 because the loop
	// condition has already made the first call. From 7, WLED passes 3 and 1 and is stale at 0,
	// the third check, while a serial board starting from 5 is stale at 2, the first. The limit of
	// 10 ends the loop for a record that never becomes stale.
	const auto checksUntilStale = [](DiscoveryRecord record, int keepAlive) {
		record.keepAlive = keepAlive;
		int checks = 1;
		while (!record.isStale() && checks < 10)
			++checks;
		return checks;
	};

	for (const Row& row : rows)
	{
		DiscoveryRecord record;
		record.type = row.type;
		EXPECT_EQ(record.getName(), row.name) << int(row.type);
		EXPECT_EQ(DiscoveryRecord::getServiceName(row.type), row.name) << int(row.type);
		EXPECT_EQ(DiscoveryRecord::getMdnsServiceType(row.type), row.mdns) << int(row.type);
		EXPECT_EQ(checksUntilStale(record, 7), row.checksFrom7) << int(row.type);
		EXPECT_EQ(checksUntilStale(record, 5), row.checksFrom5) << int(row.type);
	}

	// an answer starts the count again; a keep-alive that came in negative still ends
	DiscoveryRecord wled;
	wled.type = DiscoveryRecord::WLED;
	// Halving -8 does not give 0, so staleness has to mean at or below a threshold, not equal to
	// it.
	wled.keepAlive = -8;
	EXPECT_TRUE(wled.isStale());
	wled.resetKeepAlive();
	EXPECT_EQ(wled.keepAlive, 7);
}

TEST(MetaTypesTest, SharedTypesAreKnownByTheirNames)
{
	// Registration comes first, because fromName() finds a type only under a name that is already
	// known to Qt.
	GlobalSignals::registerMetaTypes();
	for (const char* name : { "ColorRgb", "Image<ColorRgb>", "orvexium::Components", "settings::type",
			 "QMap<quint8,QJsonObject>", "std::vector<ColorRgb>", "PerformanceReport", "orvexium::PerformanceReportType",
			 "DiscoveryRecord", "DiscoveryRecord::Service", "QList<DiscoveryRecord>" })
		EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;
}
