// The lamps of a device that puts them back as they were, at every switch-off
// that is not the program's end: the LED switch while the device shows
// frames, or while it waits to try again after a failed call, or after it
// was switched on again by that retry; and a device handed over to one made
// for new settings of the same lamps. Every lamp ends as it started: the
// device puts back what it changed whatever it was doing, a switch-on again
// does not take the program's own colours for the lamps' states, and the
// device after a hand-over reads the lamps as they are. Against a Home
// Assistant server that keeps its lamps' states.

#include "LampPeers.h"

#include "common/LedDeviceThread.h"
#include "common/WaitFor.h"

#include <led-drivers/net/DriverNetHomeAssistant.h>

#include <gtest/gtest.h>

#include <QJsonArray>

#include <memory>
#include <string>

namespace {

using lamptest::HomeAssistantLamps;
using testsupport::LedDeviceThread;
using testsupport::waitFor;

constexpr int LAMPS = 4;
const ColorRgb RED(255, 0, 0);
const ColorRgb BLUE(0, 0, 255);

QJsonArray rgb(const ColorRgb& color)
{
	return QJsonArray{ color.red, color.green, color.blue };
}

enum class SwitchOff
{
	WhileRunning,
	WhileWaitingToRetry,
	AfterRetry,
	AtAHandOver
};

class LampsAtASwitchOff : public ::testing::TestWithParam<SwitchOff>
{
protected:
	// Switched on, the frame of `color` on every lamp.
	static bool shows(LedDeviceThread& device, HomeAssistantLamps& lamps, const ColorRgb& color)
	{
		if (!waitFor([&]() { return device.enabled(); }))
			return false;
		const int before = lamps.colorCalls(rgb(color));
		device.send(std::vector<ColorRgb>(LAMPS, color));
		return waitFor([&]() { return lamps.colorCalls(rgb(color)) >= before + LAMPS; });
	}

	static bool switchOff(LedDeviceThread& device)
	{
		return device
			.ask<bool>([](LedDevice& driver) {
				driver.disable();
				return true;
			})
			.has_value();
	}
};

} // namespace

TEST_P(LampsAtASwitchOff, EveryLampEndsAsItStarted)
{
	const SwitchOff path = GetParam();
	HomeAssistantLamps lamps(LAMPS);
	if (path == SwitchOff::WhileWaitingToRetry || path == SwitchOff::AfterRetry)
		lamps.failOnce(HomeAssistantLamps::name(1));
	auto device = std::make_unique<LedDeviceThread>(DriverNetHomeAssistant::construct(lamps.device()));

	switch (path)
	{
	case SwitchOff::WhileRunning:
		ASSERT_TRUE(shows(*device, lamps, RED));
		ASSERT_TRUE(switchOff(*device));
		break;
	case SwitchOff::WhileWaitingToRetry:
		ASSERT_TRUE(waitFor([&]() { return device->enabled(); }));
		device->send(std::vector<ColorRgb>(LAMPS, RED));
		ASSERT_TRUE(waitFor([&]() { return lamps.failures() == 1 && !device->enabled(); }));
		ASSERT_TRUE(switchOff(*device));
		break;
	case SwitchOff::AfterRetry:
		ASSERT_TRUE(waitFor([&]() { return device->enabled(); }));
		device->send(std::vector<ColorRgb>(LAMPS, RED));
		ASSERT_TRUE(waitFor([&]() { return lamps.failures() == 1; }));
		// on again 5 s later; the lamps' states are not read again
		ASSERT_TRUE(waitFor([&]() { return lamps.switchCalls() >= 2; }));
		ASSERT_TRUE(shows(*device, lamps, BLUE));
		EXPECT_EQ(lamps.stateReads(), LAMPS);
		ASSERT_TRUE(switchOff(*device));
		break;
	case SwitchOff::AtAHandOver:
	{
		ASSERT_TRUE(shows(*device, lamps, RED));
		// new settings of the same lamps: the new device comes once the old one has gone
		ASSERT_TRUE(device
						->ask<bool>([](LedDevice& driver) {
							driver.handOver();
							return true;
						})
						.has_value());
		ASSERT_TRUE(device->release(testsupport::kWaitMs));
		EXPECT_TRUE(lamps.book.notAsStarted().isEmpty())
			<< "handed over, not put back: " << lamps.book.notAsStarted().join(", ").toStdString();
		device = std::make_unique<LedDeviceThread>(DriverNetHomeAssistant::construct(lamps.device()));
		ASSERT_TRUE(shows(*device, lamps, BLUE));
		ASSERT_TRUE(device->release(testsupport::kWaitMs));
		break;
	}
	}

	EXPECT_TRUE(lamps.book.notAsStarted().isEmpty())
		<< "not as they started: " << lamps.book.notAsStarted().join(", ").toStdString();
	ASSERT_TRUE(device->release(testsupport::kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(HomeAssistant, LampsAtASwitchOff,
	::testing::Values(SwitchOff::WhileRunning, SwitchOff::WhileWaitingToRetry, SwitchOff::AfterRetry, SwitchOff::AtAHandOver),
	[](const ::testing::TestParamInfo<SwitchOff>& info) {
		switch (info.param)
		{
		case SwitchOff::WhileRunning:
			return std::string("WhileRunning");
		case SwitchOff::WhileWaitingToRetry:
			return std::string("WhileWaitingToRetry");
		case SwitchOff::AfterRetry:
			return std::string("AfterRetry");
		case SwitchOff::AtAHandOver:
			return std::string("AtAHandOver");
		}
		return std::string("Unknown");
	});
