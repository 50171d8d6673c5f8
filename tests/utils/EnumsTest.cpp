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
	for (const char* text : { "", "LED", "ALL ", "Orvexium", "Smoothing detector", "COMP_ALL" })
		EXPECT_EQ(stringToComponent(text), COMP_INVALID) << text;
	// mixed case is accepted
	EXPECT_EQ(stringToComponent("LedDevice"), LEDDEVICE);
}

TEST(SettingsTypeTest, NamesRoundTrip)
{
	const char* names[] = { "soundEffect", "backgroundEffect", "foregroundEffect", "blackborderdetector", "color",
		"device", "effects", "forwarder", "general", "videoGrabber", "systemGrabber", "jsonServer", "ledConfig", "leds",
		"logger", "smoothing", "webConfig", "videoControl", "systemControl", "videoDetection", "network",
		"flatbufServer", "rawUdpServer", "protoServer", "mqtt", "automaticToneMapping" };
	ASSERT_EQ(std::size(names), 26u);
	for (int value = 1; value <= 26; ++value)
	{
		const QString name = names[value - 1];
		EXPECT_EQ(settings::typeToString(settings::type(value)), name);
		EXPECT_EQ(int(settings::stringToType(name)), value);
	}
	EXPECT_EQ(settings::typeToString(settings::leds), QString("leds"));
	EXPECT_EQ(settings::stringToType("automaticToneMapping"), settings::automaticToneMapping);
}

TEST(SettingsTypeTest, OutOfRangeAndUnknownNames)
{
	for (int value : { 0, 27, -1, 100 })
		EXPECT_EQ(settings::typeToString(settings::type(value)), QString("invalid")) << value;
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
	const Row rows[] = { { 1, 1 }, { 2, 2 }, { 3, 3 }, { 7, 7 }, { 0, 8 }, { 8, 8 }, { 9, 8 }, { -5, 8 } };
	for (const Row& row : rows)
	{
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

TEST(MetaTypesTest, SharedTypesAreKnownByTheirNames)
{
	GlobalSignals::registerMetaTypes();
	for (const char* name : { "ColorRgb", "Image<ColorRgb>", "orvexium::Components", "settings::type",
			 "QMap<quint8,QJsonObject>", "std::vector<ColorRgb>", "PerformanceReport", "orvexium::PerformanceReportType",
			 "DiscoveryRecord", "DiscoveryRecord::Service", "QList<DiscoveryRecord>" })
		EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;
}
