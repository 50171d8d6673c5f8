// The instance's inputs and the road of the visible input to the LED device:
// colour order, padding to the device's LED count, disabled LEDs, pictures
// and per-LED lists.

#include "InstanceTestSupport.h"

#include <led-strip/LedCalibration.h>
#include <utils/Image.h>

using namespace instance_test;
using namespace orvexium;

namespace {

Image<ColorRgb> solidPicture(unsigned width, unsigned height, const ColorRgb& color)
{
	Image<ColorRgb> image(width, height);
	image.fillBox(0, 0, static_cast<int>(width) - 1, static_cast<int>(height) - 1, color.red, color.green, color.blue);
	return image;
}

std::vector<ColorRgb> repeat(const ColorRgb& color, size_t count)
{
	return std::vector<ColorRgb>(count, color);
}

} // namespace

TEST_F(InstanceTest, SolidColourReachesTheDeviceInItsByteOrder)
{
	OrvexiumInstance& instance = startInstance();

	// Only the first colour of the list counts.
	instance.setColor(50, { ColorRgb{ 10, 20, 30 }, ColorRgb{ 0, 255, 0 } }, -1);
	EXPECT_EQ(instance.getCurrentPriority(), 50);
	expectLastFrame(repeat({ 10, 20, 30 }, 10));

	const struct
	{
		const char* order;
		ColorRgb sent;
	} orders[] = {
		{ "grb", { 20, 10, 30 } },
		{ "bgr", { 30, 20, 10 } },
		{ "rbg", { 10, 30, 20 } },
		{ "brg", { 30, 10, 20 } },
		{ "gbr", { 20, 30, 10 } },
		{ "rgb", { 10, 20, 30 } },
	};
	for (const auto& entry : orders)
	{
		SCOPED_TRACE(entry.order);
		instance.setSetting(settings::device, compact(deviceConfig({ { "colorOrder", entry.order } })));
		expectLastFrame(repeat(entry.sent, 10));
		// The raw colours and the average stay in the input's order.
		EXPECT_EQ(instance.getAverageColor(), (QJsonObject{ { "red", 10 }, { "green", 20 }, { "blue", 30 } }));
	}
}

TEST_F(InstanceTest, FramesArePaddedToTheHardwareLedCount)
{
	seed(settings::device, compact(deviceConfig({ { "hardwareLedCount", 12 } })));
	OrvexiumInstance& instance = startInstance();
	instance.setColor(50, { ColorRgb::RED });

	std::vector<ColorRgb> expected = repeat(ColorRgb::RED, 10);
	expected.resize(12, ColorRgb::BLACK);
	expectLastFrame(expected);
	EXPECT_EQ(instance.getLedCount(), 10);

	// A count below the layout's never shortens the frame.
	instance.setSetting(settings::device, compact(deviceConfig({ { "hardwareLedCount", 5 } })));
	expectLastFrame(repeat(ColorRgb::RED, 10));

	// A new layout is padded as well and starts from the visible input again.
	instance.setSetting(settings::device, compact(deviceConfig({ { "hardwareLedCount", 8 } })));
	instance.setSetting(settings::leds, compact(ledRow(6)));
	expected = repeat(ColorRgb::RED, 6);
	expected.resize(8, ColorRgb::BLACK);
	expectLastFrame(expected);
	EXPECT_EQ(instance.getLedCount(), 6);
	EXPECT_EQ(instance.getLedGridSize(), getLedLayoutGridSize(ledRow(6)));
	EXPECT_NE(getLedLayoutGridSize(ledRow(6)), getLedLayoutGridSize(ledRow(10)));
}

TEST_F(InstanceTest, DisabledLedsStayBlackThroughTheBacklight)
{
	seed(settings::leds, compact(ledRow(4, { 1 })));
	seed(settings::color, compact(identityColor(60)));
	OrvexiumInstance& instance = startInstance();

	std::vector<std::vector<ColorRgb>> raw;
	QObject::connect(&instance, &OrvexiumInstance::SignalRawColorsChanged, &instance,
		[&raw](const std::vector<ColorRgb>& leds) { raw.push_back(leds); });

	// A picture input: the backlight is on (it is off for colours and effects).
	instance.registerInput(100, IMAGE, "Test");
	ASSERT_TRUE(instance.setInputLeds(100, repeat(ColorRgb::BLACK, 4)));
	ASSERT_EQ(instance.getCurrentPriority(), 100);
	// The input switches the LED device on; its first frame follows.
	ASSERT_TRUE(testsupport::waitFor([&] { return frameCount() > 0; })) << "no frame";

	const std::vector<ColorRgb> sent = lastFrame();
	ASSERT_EQ(sent.size(), 4u);
	EXPECT_EQ(sent[1], ColorRgb::BLACK);
	for (size_t led : { 0u, 2u, 3u })
		EXPECT_NE(sent[led], ColorRgb::BLACK) << "LED " << led << " should show the backlight";
	ASSERT_FALSE(raw.empty());
	EXPECT_EQ(raw.back(), repeat(ColorRgb::BLACK, 4));
}

// A source that takes over the shown priority from one of another kind is
// processed as its own kind from its first frame on: a colour or an effect
// without the backlight, a picture with it; also with the profiles made anew
// by a layout save.
TEST_F(InstanceTest, ASourceTakingOverTheShownPriorityIsProcessedAsItsKind)
{
	seed(settings::color, compact(identityColor(60)));
	OrvexiumInstance& instance = startInstance();
	Components reported = COMP_INVALID;
	QObject::connect(&instance, &OrvexiumInstance::SignalVisibleComponentChanged, &instance,
		[&reported](Components component) { reported = component; });

	const ColorRgb dark{ 10, 0, 0 };
	const ColorRgb darkGreen{ 0, 10, 0 };
	const auto shownAs = [](const ColorRgb& color, bool backlight) {
		std::vector<ColorRgb> leds = repeat(color, 10);
		LedCalibration calibration(0, 10, identityColor(60));
		calibration.setBacklightEnabled(backlight);
		calibration.applyCalibration(leds);
		return leds;
	};
	ASSERT_NE(shownAs(dark, true), shownAs(dark, false)) << "the backlight lifts these colours";

	struct Case
	{
		const char* name;
		std::function<void()> before;
		std::function<void()> takeOver;
		Components kind;
		std::vector<ColorRgb> shown;
	};
	const Case cases[] = {
		{ "a colour in place of a picture",
			[&] {
				instance.registerInput(30, IMAGE, "Test");
				instance.setInputImage(30, solidPicture(8, 8, darkGreen));
			},
			[&] { instance.setColor(30, { dark }); }, COLOR, shownAs(dark, false) },
		{ "a picture in place of a colour", [&] { instance.setColor(30, { dark }); },
			[&] { instance.signalSetGlobalImageHandler(30, solidPicture(8, 8, darkGreen), -1, FLATBUFSERVER, "client"); },
			FLATBUFSERVER, shownAs(darkGreen, true) },
		{ "an effect's colours after a layout save",
			[&] {
				instance.registerInput(30, EFFECT, "Test", "an effect");
				ASSERT_TRUE(instance.setInputLeds(30, repeat(darkGreen, 10)));
			},
			[&] { instance.setSetting(settings::leds, compact(ledRow(10))); }, EFFECT, shownAs(darkGreen, false) },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		c.before();
		waitForLedDevice(true);
		ASSERT_TRUE(testsupport::waitFor([&] { return reported == instance.getComponentForPriority(30); }));
		c.takeOver();
		// once the muxer has reported the new kind, nothing changes the frame any more
		ASSERT_TRUE(testsupport::waitFor([&] { return reported == c.kind; })) << "the new kind was not reported";
		EXPECT_EQ(lastFrame(), c.shown);
		instance.clear(30);
		waitForLedDevice(false);
	}
}

TEST_F(InstanceTest, PerLedListsOfTheWrongLengthResendThePreviousColours)
{
	OrvexiumInstance& instance = startInstance();
	LogLines log("ORVEXIUM0");

	std::vector<ColorRgb> rainbow;
	for (uint8_t i = 0; i < 10; ++i)
		rainbow.push_back({ static_cast<uint8_t>(i * 20), 0, static_cast<uint8_t>(255 - i * 20) });

	instance.registerInput(60, IMAGE, "Test");
	ASSERT_TRUE(instance.setInputLeds(60, rainbow));
	expectLastFrame(rainbow);

	const size_t before = frameCount();
	EXPECT_TRUE(instance.setInputLeds(60, repeat(ColorRgb::RED, 9)));
	EXPECT_TRUE(log.contains("WARNING Discrepancy between the number of colors in the input (9) and the current ones (10)"));
	ASSERT_EQ(frameCount(), before + 1);
	EXPECT_EQ(lastFrame(), rainbow);

	// An unregistered priority is refused; one that is not visible only refreshes its timeout.
	EXPECT_FALSE(instance.setInputLeds(70, rainbow));
	instance.registerInput(80, IMAGE, "Test");
	EXPECT_TRUE(instance.setInputLeds(80, repeat(ColorRgb::RED, 10)));
	EXPECT_EQ(frameCount(), before + 1);
	EXPECT_EQ(instance.getCurrentPriority(), 60);
}

TEST_F(InstanceTest, PicturesAreMappedOnlyWhenVisibleAndLargeEnough)
{
	OrvexiumInstance& instance = startInstance();
	std::vector<Image<ColorRgb>> mapped;
	QObject::connect(&instance, &OrvexiumInstance::SignalInstanceImageUpdated, &instance,
		[&mapped](const Image<ColorRgb>& image) { mapped.push_back(image); });

	// Never registered: ignored.
	instance.setInputImage(90, solidPicture(8, 8, ColorRgb::GREEN), -1);
	EXPECT_NE(instance.getCurrentPriority(), 90);
	EXPECT_TRUE(mapped.empty());

	instance.registerInput(90, IMAGE, "Test");
	instance.setInputImage(90, solidPicture(2, 2, ColorRgb::GREEN), -1);
	ASSERT_EQ(instance.getCurrentPriority(), 90);
	expectLastFrame(repeat(ColorRgb::GREEN, 10));
	EXPECT_EQ(mapped.size(), 1u);

	// Too narrow: the last colours go out again, nothing is mapped.
	const size_t before = frameCount();
	instance.setInputImage(90, solidPicture(1, 50, ColorRgb::BLUE), -1);
	ASSERT_EQ(frameCount(), before + 1);
	EXPECT_EQ(lastFrame(), repeat(ColorRgb::GREEN, 10));
	EXPECT_EQ(mapped.size(), 1u);

	// A picture at a hidden priority costs only a timeout refresh.
	instance.registerInput(120, IMAGE, "Test");
	instance.setInputImage(120, solidPicture(4, 4, ColorRgb::BLUE), -1);
	EXPECT_EQ(frameCount(), before + 1);
	EXPECT_EQ(instance.getCurrentPriority(), 90);

	// Network pictures register their priority themselves.
	instance.signalSetGlobalImageHandler(40, solidPicture(4, 4, ColorRgb::BLUE), 5000, FLATBUFSERVER, "client");
	expectLastFrame(repeat(ColorRgb::BLUE, 10));
	EXPECT_EQ(instance.getComponentForPriority(40), FLATBUFSERVER);
}

TEST_F(InstanceTest, AColourReplacesAnotherInputAtItsPriorityAndExpires)
{
	OrvexiumInstance& instance = startInstance();
	std::vector<std::pair<ColorRgb, int>> colorsSet;
	QObject::connect(&instance, &OrvexiumInstance::SignalColorIsSet, &instance,
		[&colorsSet](ColorRgb color, int duration) { colorsSet.emplace_back(color, duration); });

	instance.registerInput(30, IMAGE, "Test");
	instance.setColor(30, { ColorRgb::BLUE }, 300, "Tester");
	EXPECT_EQ(instance.getComponentForPriority(30), COLOR);
	expectLastFrame(repeat(ColorRgb::BLUE, 10));
	// Not visible yet when it was set: no announcement.
	EXPECT_TRUE(colorsSet.empty());

	instance.setColor(30, { ColorRgb::RED }, 300, "Tester");
	expectLastFrame(repeat(ColorRgb::RED, 10));
	ASSERT_EQ(colorsSet.size(), 1u);
	EXPECT_EQ(colorsSet[0], std::make_pair(ColorRgb::RED, 300));

	// An empty list does nothing.
	instance.setColor(31, {});
	EXPECT_FALSE(instance.hasPriority(31));

	// When it expires only the black input is left: the LED device is switched off.
	EXPECT_TRUE(testsupport::waitFor([&] { return instance.getCurrentPriority() == 255; }));
	waitForLedDevice(false);
	EXPECT_FALSE(instance.hasPriority(30));

	// A new source switches it on again.
	instance.signalSetGlobalColorHandler(20, { ColorRgb::GREEN }, -1, COLOR, "remote");
	waitForLedDevice(true);
	expectLastFrame(repeat(ColorRgb::GREEN, 10));
}

TEST_F(InstanceTest, HubInputsReachTheInstance)
{
	OrvexiumInstance& instance = startInstance();
	GlobalSignals* hub = GlobalSignals::getInstance();

	emit hub->SignalSetGlobalColor(45, { ColorRgb{ 1, 2, 3 } }, -1, COLOR, "hub client");
	EXPECT_TRUE(testsupport::waitFor([&] { return instance.getCurrentPriority() == 45; }));
	expectLastFrame(repeat({ 1, 2, 3 }, 10));

	emit hub->SignalClearGlobalInput(45, false);
	EXPECT_TRUE(testsupport::waitFor([&] { return !instance.hasPriority(45); }));
}
