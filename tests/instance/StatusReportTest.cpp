// The instance's status report (putJsonInfo) and the average LED colour.

#include "InstanceTestSupport.h"

using namespace instance_test;
using namespace orvexium;

namespace {

// Keeps the order of the array, so a comparison with the result checks the sorting of the report
// as well as its contents. A missing "priorities" member reads as an empty array and gives an
// empty list.
QList<int> prioritiesOf(const QJsonObject& info)
{
	QList<int> result;
	for (const QJsonValue& item : info["priorities"].toArray())
		result.append(item.toObject()["priority"].toInt());
	return result;
}

// Returns the first entry with this priority. An unknown priority gives an empty object, whose
// members read as false or 0, so an EXPECT_FALSE on an entry needs another check beside it that
// fails when the entry is absent.
QJsonObject entryOf(const QJsonObject& info, int priority)
{
	for (const QJsonValue& item : info["priorities"].toArray())
	{
		if (item.toObject()["priority"].toInt() == priority)
			return item.toObject();
	}
	return {};
}

} // namespace

TEST_F(InstanceTest, PrioritiesListTheVisibleInputFirst)
{
	OrvexiumInstance& instance = startInstance();

	QJsonObject info;
	instance.putJsonInfo(info, false);
	EXPECT_EQ(info["priorities"].toArray(), QJsonArray());
	EXPECT_EQ(info["priorities_autoselect"], QJsonValue(true));

	instance.registerInput(240, VIDEOGRABBER, "System", "capture");
	// Ten colours, one for each LED of the default layout, whose size the full report test checks.
	ASSERT_TRUE(instance.setInputLeds(240, std::vector<ColorRgb>(10, ColorRgb::GREEN)));
	// The lower number wins, so 50 becomes the visible input in front of 240.
	instance.setColor(50, { ColorRgb::RED }, 60000, "Tester");
	ASSERT_EQ(instance.getCurrentPriority(), 50);

	// The foreign member shows that the report is merged into the caller's object instead of
	// replacing it.
	info = QJsonObject{ { "unrelated", 1 } };
	instance.putJsonInfo(info, false);
	EXPECT_EQ(prioritiesOf(info), (QList<int>{ 50, 240 }));
	// Only the two members of the short report are touched.
	EXPECT_EQ(info.keys(), (QStringList{ "priorities", "priorities_autoselect", "unrelated" }));

	const QJsonObject colour = entryOf(info, 50);
	// QJsonObject returns its keys sorted, so the expected names have to be written in
	// alphabetical order.
	EXPECT_EQ(colour.keys(),
		(QStringList{ "active", "componentId", "duration_ms", "origin", "priority", "value", "visible" }));
	EXPECT_EQ(colour["componentId"], QJsonValue("COLOR"));
	EXPECT_EQ(colour["origin"], QJsonValue("Tester"));
	EXPECT_TRUE(colour["active"].toBool());
	EXPECT_TRUE(colour["visible"].toBool());
	// The remaining time shrinks between setting the colour and writing the report, so a range is
	// checked: at most the 60000 requested, with 10 seconds of slack for a slow machine.
	EXPECT_GT(colour["duration_ms"].toInt(), 50000);
	EXPECT_LE(colour["duration_ms"].toInt(), 60000);
	EXPECT_EQ(colour["value"].toObject()["RGB"].toArray(), (QJsonArray{ 255, 0, 0 }));
	// The first HSL element is the hue, which is 0 for pure red.
	EXPECT_EQ(colour["value"].toObject()["HSL"].toArray().at(0).toInt(), 0);

	const QJsonObject capture = entryOf(info, 240);
	EXPECT_EQ(capture["owner"], QJsonValue("capture"));
	EXPECT_EQ(capture["componentId"], QJsonValue("VIDEOGRABBER"));
	// This input was registered without a timeout, so there is no remaining time to report.
	EXPECT_FALSE(capture.contains("duration_ms"));
	EXPECT_FALSE(capture.contains("value"));
	EXPECT_FALSE(capture["visible"].toBool());

	// 240 visible, 50 inactive: 240 first, 50 second and not active.
	ASSERT_TRUE(instance.setInputInactive(50));
	ASSERT_EQ(instance.getCurrentPriority(), 240);
	// The object still holds the previous report, so this also shows that the old array is
	// replaced and not appended to.
	instance.putJsonInfo(info, false);
	EXPECT_EQ(prioritiesOf(info), (QList<int>{ 240, 50 }));
	EXPECT_FALSE(entryOf(info, 50)["active"].toBool());
	EXPECT_TRUE(entryOf(info, 240)["visible"].toBool());
}

TEST_F(InstanceTest, FullReportDescribesComponentsLayoutAndVisibleColour)
{
	OrvexiumInstance& instance = startInstance();

	instance.setColor(50, { ColorRgb::RED });
	QJsonObject info;
	instance.putJsonInfo(info, true);

	EXPECT_EQ(info.keys(), (QStringList{ "activeEffects", "activeLedColor", "adjustment", "components", "effects",
		"imageToLedMappingType", "leds", "priorities", "priorities_autoselect", "videomodehdr" }));

	const QJsonArray activeLedColor = info["activeLedColor"].toArray();
	ASSERT_EQ(activeLedColor.size(), 1);
	EXPECT_EQ(activeLedColor[0].toObject()["RGB Value"].toArray(), (QJsonArray{ 255, 0, 0 }));
	EXPECT_EQ(activeLedColor[0].toObject()["HSL Value"].toArray().at(0).toInt(), 0);

	// The names are collected in report order. The first three are fixed by position, while
	// LEDDEVICE may stand anywhere.
	QStringList names;
	for (const QJsonValue& component : info["components"].toArray())
		names.append(component.toObject()["name"].toString());
	EXPECT_EQ(names.mid(0, 3), (QStringList{ "ALL", "HDR", "SMOOTHING" }));
	EXPECT_TRUE(names.contains("LEDDEVICE"));
	EXPECT_EQ(info["components"].toArray().at(0).toObject()["enabled"], QJsonValue(true));

	EXPECT_EQ(info["videomodehdr"], QJsonValue(0));
	EXPECT_EQ(info["leds"].toArray(), instance.getSetting(settings::leds).array());
	EXPECT_EQ(info["leds"].toArray().size(), 10);
	EXPECT_EQ(info["imageToLedMappingType"], QJsonValue("multicolor_mean"));
	EXPECT_EQ(info["adjustment"].toArray().size(), 1);
	// Every available effect by name, in the engine's order; none runs yet.
	QJsonArray effects;
	for (const EffectDefinition& definition : instance.getEffects())
		effects.append(QJsonObject{ { "name", QString::fromStdString(definition.name) } });
	// Without this count, two empty lists would pass the comparison that follows.
	EXPECT_EQ(effects.size(), 54);
	EXPECT_EQ(info["effects"].toArray(), effects);
	EXPECT_EQ(info["activeEffects"].toArray(), QJsonArray());

	// A black colour is not reported as the active colour.
	instance.setColor(50, { ColorRgb::BLACK });
	// The object still carries the red entry from the first report, which has to give way to an
	// empty array.
	instance.putJsonInfo(info, true);
	EXPECT_EQ(info["activeLedColor"].toArray(), QJsonArray());

	EXPECT_EQ(instance.getCurrentPriorityActiveComponent(), COLOR);
	EXPECT_EQ(instance.getComponentForPriority(77), COLOR) << "unknown priorities fall back to the black input";
}

TEST_F(InstanceTest, AverageColourOfTheUnprocessedLeds)
{
	// Both settings are seeded before the start, so the instance comes up with three LEDs and a
	// device that swaps red and blue.
	seed(settings::leds, compact(ledRow(3)));
	seed(settings::device, compact(deviceConfig({ { "colorOrder", "bgr" } })));
	OrvexiumInstance& instance = startInstance();

	instance.registerInput(70, IMAGE, "Test");
	// The red values add up to 61, and 61 / 3 = 20.33 is reported as 20.
	ASSERT_TRUE(instance.setInputLeds(70, { ColorRgb{ 10, 0, 0 }, ColorRgb{ 20, 0, 0 }, ColorRgb{ 31, 0, 0 } }));
	// The input switches the LED device on: its frame, in the device's order, proves it.
	expectLastFrame({ ColorRgb{ 0, 0, 10 }, ColorRgb{ 0, 0, 20 }, ColorRgb{ 0, 0, 31 } });
	// The device order has no effect here: the average stays under "red" although the device
	// received the values in the blue position.
	EXPECT_EQ(instance.getAverageColor(), (QJsonObject{ { "red", 20 }, { "green", 0 }, { "blue", 0 } }));

	// While the LED device is off the average is black.
	emit instance.SignalRequestComponent(LEDDEVICE, false);
	// The average is read after this wait, so that it belongs to the switched-off device.
	waitForLedDevice(false);
	EXPECT_EQ(instance.getAverageColor(), (QJsonObject{ { "red", 0 }, { "green", 0 }, { "blue", 0 } }));
}
