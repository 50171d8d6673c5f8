// Smoothing on a fake LED device clock: the steps of both methods, settled
// sends, anti-flicker, pause configurations, the configuration table and
// switching smoothing on and off.

#include "SmoothingHarness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>

using namespace smoothing_test;

namespace {

using Frame = std::vector<ColorRgb>;

} // namespace

TEST(Smoothing, StepSequences)
{
	// From (0, 0, 255) to (200, 100, 250) in 200 ms, ticks every 40 ms.
	struct Case
	{
		const char* type;
		std::vector<Frame> expected;
	};
	const Case cases[] = {
		{ "linear",
			{ { ColorRgb(40, 20, 254) }, { ColorRgb(80, 40, 253) }, { ColorRgb(120, 60, 252) },
				{ ColorRgb(160, 80, 251) }, { ColorRgb(200, 100, 250) }, { ColorRgb(200, 100, 250) } } },
		{ "alternative",
			{ { ColorRgb(40, 20, 253) }, { ColorRgb(80, 40, 251) }, { ColorRgb(120, 60, 250) },
				{ ColorRgb(160, 82, 250) }, { ColorRgb(200, 100, 250) }, { ColorRgb(200, 100, 250) } } },
	};

	for (const Case& c : cases)
	{
		SmoothingHarness h(baseSettings({ { "type", c.type } }));
		h.smoothing->UpdateLedValues({ ColorRgb(0, 0, 255) });
		h.tickNow(); // the first frame is taken as it is, without a send
		EXPECT_TRUE(h.sent.empty());

		h.smoothing->UpdateLedValues({ ColorRgb(200, 100, 250) });
		for (int i = 0; i < 10; ++i)
			h.tick();

		// Four steps, then the settled colours exactly twice.
		EXPECT_EQ(h.sent, c.expected) << c.type;
	}
}

TEST(Smoothing, FirstStepMovesEveryChannelAtLeastOne)
{
	// A tick right after the hand-over: no time has passed, the share is minimal.
	for (const char* type : { "linear", "alternative" })
	{
		SmoothingHarness h(baseSettings({ { "type", type } }));
		h.smoothing->UpdateLedValues({ ColorRgb(0, 0, 0), ColorRgb(255, 255, 255) });
		h.tickNow();
		h.smoothing->UpdateLedValues({ ColorRgb(200, 10, 1), ColorRgb(0, 254, 255) });
		h.tickNow();

		ASSERT_EQ(h.sent.size(), 1u) << type;
		EXPECT_EQ(h.sent[0], (Frame{ ColorRgb(1, 1, 1), ColorRgb(254, 254, 255) })) << type;
	}
}

TEST(Smoothing, WideFramesStepLikeSingleLeds)
{
	// Long frames are stepped many bytes at a time; every LED must still move
	// exactly as it would on its own.
	constexpr int LED_COUNT = 70;
	Frame from(LED_COUNT);
	Frame to(LED_COUNT);
	for (int i = 0; i < LED_COUNT; ++i)
	{
		from[i] = ColorRgb((i * 37) % 256, 255 - (i * 11) % 256, (i < 35) ? 0 : 255);
		to[i] = ColorRgb((i * 91 + 3) % 256, (i * 5) % 256, (i < 35) ? 255 : i);
	}

	auto run = [](const char* type, const Frame& start, const Frame& target) {
		SmoothingHarness h(baseSettings({ { "type", type }, { "time_ms", 1000 } }));
		h.smoothing->UpdateLedValues(start);
		h.tickNow();
		h.smoothing->UpdateLedValues(target);
		for (int i = 0; i < 30; ++i)
			h.tick();
		return h.sent;
	};

	for (const char* type : { "linear", "alternative" })
	{
		const std::vector<Frame> wide = run(type, from, to);
		ASSERT_EQ(wide.size(), 26u) << type; // 24 steps, 2 settled sends

		for (int led = 0; led < LED_COUNT; ++led)
		{
			const std::vector<Frame> single = run(type, { from[led] }, { to[led] });
			ASSERT_EQ(single.size(), wide.size());
			for (size_t tick = 0; tick < wide.size(); ++tick)
				ASSERT_EQ(wide[tick][led], single[tick][0]) << type << " LED " << led << " tick " << tick;
		}
	}
}

TEST(Smoothing, SettledSends)
{
	struct Case
	{
		bool continuousOutput;
		size_t expectedSends;
	};
	// 4 steps to reach the target within 10 ticks, then 2 settled sends, or one per tick.
	const Case cases[] = { { false, 6 }, { true, 10 } };

	for (const Case& c : cases)
	{
		SmoothingHarness h(baseSettings({ { "continuousOutput", c.continuousOutput } }));
		h.smoothing->UpdateLedValues({ ColorRgb(0, 0, 0) });
		h.tickNow();
		h.smoothing->UpdateLedValues({ ColorRgb(100, 100, 100) });
		for (int i = 0; i < 10; ++i)
			h.tick();
		EXPECT_EQ(h.sent.size(), c.expectedSends) << c.continuousOutput;

		// The same target again: sending resumes and settles once more.
		h.sent.clear();
		h.smoothing->UpdateLedValues({ ColorRgb(100, 100, 100) });
		for (int i = 0; i < 10; ++i)
			h.tick();
		EXPECT_EQ(h.sent.size(), c.expectedSends) << c.continuousOutput;
		EXPECT_EQ(h.sent.back(), Frame{ ColorRgb(100, 100, 100) });
	}
}

TEST(Smoothing, ReachedTargetAndSizeChangeJump)
{
	SmoothingHarness h;
	h.smoothing->UpdateLedValues({ ColorRgb(0, 0, 0) });
	h.tickNow();

	// A target whose time is now counts as reached: no intermediate step.
	h.smoothing->UpdateCurrentConfig(0);
	h.smoothing->UpdateLedValues({ ColorRgb(90, 0, 0) });
	h.tick();
	h.tick();
	EXPECT_EQ(h.sent, (std::vector<Frame>{ { ColorRgb(90, 0, 0) } }));

	// A different LED count is taken as it is, without a step or a send.
	h.sent.clear();
	h.smoothing->UpdateCurrentConfig(200);
	h.smoothing->UpdateLedValues({ ColorRgb(10, 10, 10), ColorRgb(20, 20, 20) });
	h.tick();
	EXPECT_TRUE(h.sent.empty());

	h.smoothing->UpdateLedValues({ ColorRgb(210, 10, 10), ColorRgb(20, 20, 20) });
	h.tick();
	ASSERT_EQ(h.sent.size(), 1u);
	EXPECT_EQ(h.sent[0], (Frame{ ColorRgb(50, 10, 10), ColorRgb(20, 20, 20) }));
}

TEST(Smoothing, AntiFlickerHoldsSmallChangesOfDarkColours)
{
	// Threshold 32, step 2, timeout 250 ms; the output follows each target at once.
	SmoothingHarness h(baseSettings({ { "lowLightAntiFlickeringTreshold", 32 }, { "lowLightAntiFlickeringValue", 2 },
		{ "lowLightAntiFlickeringTimeout", 250 }, { "continuousOutput", true }, { "time_ms", 0 } }));

	struct Step
	{
		int64_t time;
		Frame input;
		Frame expected; // empty: nothing sent yet
	};
	const Step steps[] = {
		{ 0, { ColorRgb(10, 10, 10), ColorRgb(0, 0, 0) }, {} },
		{ 40, { ColorRgb(11, 10, 10), ColorRgb(1, 0, 0) }, {} },
		// +1 on a dark colour is held; a change from black is taken.
		{ 80, { ColorRgb(11, 10, 10), ColorRgb(1, 0, 0) }, { ColorRgb(10, 10, 10), ColorRgb(1, 0, 0) } },
		{ 240, { ColorRgb(11, 10, 10), ColorRgb(1, 0, 0) }, { ColorRgb(10, 10, 10), ColorRgb(1, 0, 0) } },
		// 250 ms after the colour was last accepted the change goes through.
		{ 280, { ColorRgb(11, 10, 10), ColorRgb(1, 0, 0) }, { ColorRgb(11, 10, 10), ColorRgb(1, 0, 0) } },
		// A change of 2 (the step) is no flicker.
		{ 320, { ColorRgb(13, 10, 10), ColorRgb(1, 0, 0) }, { ColorRgb(13, 10, 10), ColorRgb(1, 0, 0) } },
		{ 360, { ColorRgb(14, 10, 10), ColorRgb(2, 0, 0) }, { ColorRgb(13, 10, 10), ColorRgb(1, 0, 0) } },
		// Bright colours are never held.
		{ 400, { ColorRgb(100, 100, 100), ColorRgb(2, 0, 0) }, { ColorRgb(100, 100, 100), ColorRgb(1, 0, 0) } },
		{ 440, { ColorRgb(101, 100, 100), ColorRgb(2, 0, 0) }, { ColorRgb(101, 100, 100), ColorRgb(1, 0, 0) } },
	};

	for (const Step& step : steps)
	{
		fakeTime = step.time;
		h.smoothing->UpdateLedValues(step.input);
		h.tickNow();
		if (step.expected.empty())
			EXPECT_TRUE(h.sent.empty()) << step.time;
		else
		{
			ASSERT_FALSE(h.sent.empty()) << step.time;
			EXPECT_EQ(h.sent.back(), step.expected) << step.time;
		}
	}
}

TEST(Smoothing, PauseConfigurationPassesColoursThrough)
{
	SmoothingHarness h;
	const unsigned pause = h.smoothing->UpdateConfig(2, 100, 25, true);
	h.smoothing->UpdateLedValues({ ColorRgb(0, 0, 0) });
	h.tick();

	h.restarts.clear();
	EXPECT_TRUE(h.smoothing->SelectConfig(pause, false));
	EXPECT_TRUE(h.smoothing->isPaused());
	EXPECT_FALSE(h.smoothing->isEnabled());
	EXPECT_EQ(h.smoothing->getSuggestedInterval(), 0);
	EXPECT_EQ(h.restarts, std::vector<int>{ 0 }); // the device uses its own refresh time

	const Frame frame{ ColorRgb(1, 2, 3), ColorRgb(250, 251, 252) };
	h.smoothing->UpdateLedValues(frame);
	EXPECT_EQ(h.sent, std::vector<Frame>{ frame });

	// The clock no longer drives smoothing.
	h.tick();
	h.tick();
	EXPECT_EQ(h.sent.size(), 1u);

	// Back to smoothing: the device clock is asked for the smoothing interval again.
	h.sent.clear();
	EXPECT_TRUE(h.smoothing->SelectConfig(0, false));
	EXPECT_EQ(h.restarts.back(), 40);
	h.smoothing->UpdateLedValues(frame);
	EXPECT_TRUE(h.sent.empty());
	h.tick();
	h.smoothing->UpdateLedValues({ ColorRgb(201, 2, 3), ColorRgb(250, 251, 252) });
	h.tick();
	EXPECT_EQ(h.sent, (std::vector<Frame>{ { ColorRgb(41, 2, 3), ColorRgb(250, 251, 252) } }));
}

TEST(Smoothing, IntervalFromSettings)
{
	struct Case
	{
		double frequency;
		int interval;
	};
	const Case cases[] = { { 10, 50 }, { 20, 50 }, { 25, 40 }, { 60, 17 }, { 200, 5 }, { 1000, 5 }, { -3, 50 } };

	SmoothingHarness h;
	for (const Case& c : cases)
	{
		h.smoothing->handleSettingsUpdate(
			settings::type::smoothing, QJsonDocument(baseSettings({ { "updateFrequency", c.frequency } })));
		EXPECT_EQ(h.smoothing->getSuggestedInterval(), c.interval) << c.frequency;
		EXPECT_EQ(h.restarts.back(), c.interval) << c.frequency;
	}

	// Other sections are not smoothing's business.
	h.smoothing->handleSettingsUpdate(settings::type::color, QJsonDocument(baseSettings({ { "updateFrequency", 200 } })));
	EXPECT_EQ(h.smoothing->getSuggestedInterval(), 50);
}

TEST(Smoothing, ConfigurationTable)
{
	SmoothingHarness h;
	Smoothing& s = *h.smoothing;

	// The effect engine registers its default first, then the effects' own settings.
	struct Registration
	{
		unsigned requested;
		int settlingTime;
		double frequency;
		bool pause;
		unsigned expected;
	};
	const Registration registrations[] = {
		{ Smoothing::EFFECT_DEFAULT_CONFIG, Smoothing::EFFECT_DEFAULT_SETTLING_TIME_MS,
			Smoothing::EFFECT_DEFAULT_UPDATE_FREQUENCY_HZ, false, 1 },
		{ 2, 300, 50, false, 2 },
		{ 3, 300, 50.5, false, 3 }, // 19 ms, not 20 ms: a new entry
		{ 4, 300, 50, false, 2 },	// shared with equal parameters
		{ 5, 200, 25, true, 4 },	// a pause never shares a smoothing entry
		{ 6, 100, 10, true, 4 },	// any pause entry serves a pause request
		{ 7, 100, 0, false, 5 },	// no frequency: 10 ms
		{ 8, 200, 25, false, 1 },
		{ 1, 150, 20, false, 1 },	// inside the table: replaced
	};
	for (const Registration& r : registrations)
	{
		EXPECT_EQ(s.UpdateConfig(r.requested, r.settlingTime, r.frequency, r.pause), r.expected)
			<< r.requested << " " << r.settlingTime << " " << r.frequency << " " << r.pause;
	}

	EXPECT_TRUE(s.SelectConfig(5, false));
	EXPECT_EQ(s.getCurrentConfig(), 5u);
	EXPECT_EQ(s.getSuggestedInterval(), 10);
	EXPECT_TRUE(s.SelectConfig(1, false));
	EXPECT_EQ(s.getSuggestedInterval(), 50);

	// Beyond the table: refused, index 0 reported, the working values stay.
	EXPECT_FALSE(s.SelectConfig(42, false));
	EXPECT_EQ(s.getCurrentConfig(), 0u);
	EXPECT_EQ(s.getSuggestedInterval(), 50);
	EXPECT_FALSE(s.SelectConfig(0, false));
	EXPECT_EQ(s.getSuggestedInterval(), 50);
	EXPECT_TRUE(s.SelectConfig(0, true));
	EXPECT_EQ(s.getSuggestedInterval(), 40);
}

TEST(Smoothing, SwitchingOnAndOff)
{
	SmoothingHarness h;
	using orvexium::Components;
	using State = std::pair<Components, bool>;

	// The state read from the settings was reported during construction.
	EXPECT_EQ(h.instance.componentStates, std::vector<State>{ State(Components::SMOOTHING, true) });
	EXPECT_TRUE(h.smoothing->isEnabled());
	EXPECT_EQ(h.smoothing->getSuggestedInterval(), 40);

	// Through the instance's component request.
	emit h.instance.SignalRequestComponent(Components::SMOOTHING, false);
	EXPECT_FALSE(h.smoothing->isEnabled());
	EXPECT_EQ(h.instance.componentStates.back(), State(Components::SMOOTHING, false));
	EXPECT_EQ(h.restarts.back(), 0);
	h.smoothing->UpdateLedValues({ ColorRgb(1, 1, 1) });
	h.tick();
	h.tick();
	EXPECT_TRUE(h.sent.empty());

	emit h.instance.SignalRequestComponent(Components::SMOOTHING, true);
	EXPECT_TRUE(h.smoothing->isEnabled());
	EXPECT_EQ(h.restarts.back(), 40);

	// The LED device switched off disconnects the clock; on again reconnects it.
	h.smoothing->componentStateChange(Components::LEDDEVICE, false);
	h.smoothing->UpdateLedValues({ ColorRgb(1, 1, 1) });
	h.tick();
	h.smoothing->UpdateLedValues({ ColorRgb(101, 1, 1) });
	h.tick();
	EXPECT_TRUE(h.sent.empty());
	h.smoothing->componentStateChange(Components::LEDDEVICE, true);
	h.smoothing->UpdateLedValues({ ColorRgb(1, 1, 1) });
	h.tick();
	h.smoothing->UpdateLedValues({ ColorRgb(101, 1, 1) });
	h.tick();
	EXPECT_EQ(h.sent, (std::vector<Frame>{ { ColorRgb(21, 1, 1) } }));

	// New settings while colours are out ask the instance for a fresh frame.
	h.smoothing->handleSettingsUpdate(settings::type::smoothing, QJsonDocument(baseSettings({ { "time_ms", 100 } })));
	QCoreApplication::processEvents();
	EXPECT_EQ(h.instance.updateRequests, 1);

	// Switched off from the settings.
	h.smoothing->handleSettingsUpdate(settings::type::smoothing, QJsonDocument(baseSettings({ { "enable", false } })));
	EXPECT_FALSE(h.smoothing->isEnabled());
	EXPECT_EQ(h.instance.componentStates.back(), State(Components::SMOOTHING, false));
	EXPECT_EQ(h.smoothing->getSuggestedInterval(), 0);
}

TEST(Smoothing, LinearStepMatchesTheFormulaForEveryInput)
{
	// Every (current, target, k) the linear step can see: for each k and each
	// current value, one buffer holding all 256 targets. A few more bytes than
	// a multiple of the vector width also run the tail of the loop.
	constexpr size_t COUNT = 256 + 13;
	std::vector<uint8_t> target(COUNT);
	for (size_t i = 0; i < COUNT; ++i)
		target[i] = static_cast<uint8_t>(i * 151); // all 256 values in the first 256 bytes (151 is odd)

	std::vector<uint8_t> current(COUNT);
	for (unsigned k = 1; k <= 256; ++k)
	{
		for (int start = 0; start < 256; ++start)
		{
			std::fill(current.begin(), current.end(), static_cast<uint8_t>(start));
			Smoothing::linearStepChannels(current.data(), target.data(), COUNT, k);
			for (size_t i = 0; i < COUNT; ++i)
			{
				const int distance = std::abs(int(target[i]) - start);
				const int change = std::min(distance, std::max(1, (distance * int(k)) / 256));
				const int expected = start + (target[i] > start ? change : -change);
				if (current[i] != expected)
				{
					ADD_FAILURE() << "k " << k << " current " << start << " target " << int(target[i]) << ": "
								  << int(current[i]) << " instead of " << expected;
					return;
				}
			}
		}
	}
}
