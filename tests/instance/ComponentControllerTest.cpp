// The component controller: switching the whole instance off and on through
// requests for ALL, the saved states, and pausing the capture inputs.

#include <base/ComponentController.h>
#include <base/OrvexiumInstance.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace orvexium;

namespace {

using Requests = std::vector<std::pair<Components, bool>>;

class ComponentControllerTest : public ::testing::Test
{
protected:
	// The controller is built by the instance's start; here it stands alone
	// beside an instance that is not started, which only relays the signals.
	void build(bool disableOnStartup)
	{
		controller = std::make_unique<ComponentController>(&instance, disableOnStartup);
		QObject::connect(&instance, &OrvexiumInstance::SignalRequestComponent, &instance,
			[this](Components comp, bool on) {
				if (comp != ALL)
					requests.emplace_back(comp, on);
			});
		QObject::connect(controller.get(), &ComponentController::SignalComponentStateChanged, &instance,
			[this](Components comp, bool on) { changes.emplace_back(comp, on); });
	}

	void requestAll(bool on)
	{
		requests.clear();
		changes.clear();
		emit instance.SignalRequestComponent(ALL, on);
	}

	OrvexiumInstance instance{ 2 };
	std::unique_ptr<ComponentController> controller;
	Requests requests;
	Requests changes;
};

} // namespace

TEST_F(ComponentControllerTest, SwitchingOffSavesStatesAndSwitchingOnRestoresThem)
{
	build(false);
	controller->setNewComponentState(LEDDEVICE, true);
	controller->setNewComponentState(SMOOTHING, true);
	controller->setNewComponentState(VIDEOGRABBER, false);

	requestAll(false);
	EXPECT_EQ(requests, (Requests{ { LEDDEVICE, false }, { SMOOTHING, false } }));
	EXPECT_EQ(changes, (Requests{ { ALL, false } }));
	EXPECT_EQ(controller->isComponentEnabled(ALL), 0);

	// The owners report back; a second switch-off changes nothing.
	controller->setNewComponentState(LEDDEVICE, false);
	controller->setNewComponentState(SMOOTHING, false);
	requestAll(false);
	EXPECT_TRUE(requests.empty());
	EXPECT_TRUE(changes.empty());

	requestAll(true);
	EXPECT_EQ(requests, (Requests{ { SMOOTHING, true }, { LEDDEVICE, true } }));
	EXPECT_EQ(changes, (Requests{ { ALL, true } }));
	EXPECT_EQ(controller->isComponentEnabled(ALL), 1);

	requestAll(true);
	EXPECT_TRUE(requests.empty());
	EXPECT_TRUE(changes.empty());
}

TEST_F(ComponentControllerTest, DisabledOnStartupTheLedDeviceIsRememberedAsOn)
{
	build(true);
	// What the instance's start does when the LEDs stay off.
	controller->setNewComponentState(ALL, false);

	// Nothing was saved: switching on does nothing.
	requestAll(true);
	EXPECT_TRUE(requests.empty());
	EXPECT_EQ(controller->isComponentEnabled(ALL), 0);

	// Switching off saves the LED device as on although it never ran ...
	requestAll(false);
	EXPECT_TRUE(requests.empty());
	// ... so the next switch-on starts it.
	requestAll(true);
	EXPECT_EQ(requests, (Requests{ { LEDDEVICE, true } }));
	EXPECT_EQ(changes, (Requests{ { ALL, true } }));
}

TEST_F(ComponentControllerTest, CaptureInputsArePausedAndResumedAsAPair)
{
	build(false);
	controller->setNewComponentState(VIDEOGRABBER, true);
	controller->setNewComponentState(SYSTEMGRABBER, false);

	// Resuming what was never paused does nothing.
	controller->turnGrabbers(true);
	EXPECT_TRUE(requests.empty());

	controller->turnGrabbers(false);
	EXPECT_EQ(requests, (Requests{ { VIDEOGRABBER, false } }));
	controller->setNewComponentState(VIDEOGRABBER, false);

	// A second pause neither saves the now-off state nor asks again.
	requests.clear();
	controller->turnGrabbers(false);
	EXPECT_TRUE(requests.empty());

	controller->turnGrabbers(true);
	EXPECT_EQ(requests, (Requests{ { VIDEOGRABBER, true } }));

	// Both on: both are paused, video first.
	controller->setNewComponentState(VIDEOGRABBER, true);
	controller->setNewComponentState(SYSTEMGRABBER, true);
	requests.clear();
	controller->turnGrabbers(false);
	EXPECT_EQ(requests, (Requests{ { VIDEOGRABBER, false }, { SYSTEMGRABBER, false } }));
}

TEST_F(ComponentControllerTest, StatesAreReportedOnlyWhenTheyChange)
{
	build(false);
	EXPECT_EQ(controller->isComponentEnabled(CEC), -1);
	EXPECT_EQ(controller->isComponentEnabled(ALL), 1);
	EXPECT_EQ(controller->isComponentEnabled(HDR), 0);

	controller->setNewComponentState(CEC, false);
	EXPECT_EQ(controller->isComponentEnabled(CEC), 0);
	EXPECT_TRUE(changes.empty());

	controller->setNewComponentState(CEC, true);
	controller->setNewComponentState(CEC, true);
	EXPECT_EQ(changes, (Requests{ { CEC, true } }));

	// The table is walked in ascending component number.
	std::vector<Components> order;
	for (auto it = controller->getComponentsState().constBegin(); it != controller->getComponentsState().constEnd(); ++it)
		order.push_back(it.key());
	EXPECT_EQ(order, (std::vector<Components>{ ALL, HDR, SMOOTHING, BLACKBORDER, FORWARDER, VIDEOGRABBER,
		SYSTEMGRABBER, LEDDEVICE, CEC }));
}
