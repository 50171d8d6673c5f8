// One effect on its own thread, wired to the test instead of an engine: the
// remaining time its frames carry, its tick period and its end report.

#include "EngineTestSupport.h"

#include <common/TestClock.h>

using namespace engine_test;
using testsupport::TestClock;

namespace {

class EffectRuntime : public EngineTest
{
protected:
	void SetUp() override { startInstance(); }
};

} // namespace

// Every frame carries the remaining milliseconds; the first tick at or after
// the end reports an unforced end, once. Endless effects carry -1 (or 0 when
// started with 0) and never end by time.
TEST_F(EffectRuntime, FramesCarryTheRemainingTime)
{
	TestClock clock;
	{
		DirectEffect timed(instance.get(), "Test: red LEDs", 80, 3000);
		ASSERT_TRUE(waitFor([&]() { return !timed.timeouts().empty(); }));
		EXPECT_EQ(timed.timeouts().front(), 3000);
		clock.advance(1000);
		EXPECT_EQ(timed.nextTimeout(), 2000);
		clock.advance(1999);
		EXPECT_EQ(timed.nextTimeout(), 1);
		clock.advance(1);
		ASSERT_TRUE(waitFor([&]() { return !timed.reports().empty(); }));
		EXPECT_EQ(timed.reports(), std::vector<bool>{ false });
		for (int remaining : timed.timeouts())
			EXPECT_GT(remaining, 0);
	}

	for (const int timeout : { -1, 0 })
	{
		SCOPED_TRACE(timeout);
		DirectEffect endless(instance.get(), "Test: green picture", 80, timeout);
		EXPECT_EQ(endless.nextTimeout(), timeout);
		clock.advance(24 * 3600 * 1000);
		EXPECT_EQ(endless.nextTimeout(), timeout) << "still running after a day";
		EXPECT_TRUE(endless.reports().empty());
	}
}

// The tick period is the animation's latch time, at most 100 ms.
TEST_F(EffectRuntime, TickPeriodIsTheLatchTimeUpTo100Ms)
{
	struct Case
	{
		const char* effect;
		int interval;
	};
	for (const Case& c : { Case{ "Test: latch 500", 100 }, Case{ "Test: latch 17", 17 }, Case{ "Test: red LEDs", 20 } })
	{
		SCOPED_TRACE(c.effect);
		DirectEffect effect(instance.get(), c.effect, 80, -1);
		ASSERT_TRUE(effect.nextTimeout().has_value());
		EXPECT_EQ(effect.timerInterval(), c.interval);
	}
}

// An interrupt ends the effect as forced even while its timer is stopped
// (endless and hidden behind a more important input).
TEST_F(EffectRuntime, InterruptEndsAHiddenEffect)
{
	DirectEffect effect(instance.get(), "Test: green picture", 80, -1);
	ASSERT_TRUE(effect.nextTimeout().has_value());
	Effect* running = effect.effect();
	QMetaObject::invokeMethod(running, [running]() { running->visiblePriorityChanged(10); }, Qt::BlockingQueuedConnection);
	bool active = true;
	QMetaObject::invokeMethod(
		running, [&]() { active = running->findChild<QTimer*>()->isActive(); }, Qt::BlockingQueuedConnection);
	EXPECT_FALSE(active);

	running->setInterruptFlag();
	ASSERT_TRUE(waitFor([&]() { return !effect.reports().empty(); }));
	EXPECT_EQ(effect.reports(), std::vector<bool>{ true });
}
