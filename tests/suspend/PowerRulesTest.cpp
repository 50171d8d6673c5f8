// The suspend handler over power events the test fires: which event becomes
// which hibernation signal with and without "disableOnLocked", the remote
// login, the printed registration lines, the end of the system with and
// without a tray icon, and when the machine may sleep.

#include "FakePowerEvents.h"

#include <common/FakeTrayIcon.h>
#include <common/QuitSpy.h>
#include <common/StdoutCapture.h>

#include <suspend-handler/SuspendHandler.h>
#include <systray/Systray.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace {

using orvexium::SystemComponent;
using Signal = std::pair<bool, SystemComponent>;

// One row of the table behind EventBecomesSignal: fire emits one event on the fake source, and the
// two optionals hold the single SignalHibernate expected from it, or nullopt when the handler must
// stay silent. The bool of a Signal is false for going down (sleep, lock, display off) and true
// for coming back.
struct Rule
{
	const char* name;
	std::function<void(PowerEvents&)> fire;
	bool remote;
	// What comes out without and with "disableOnLocked".
	std::optional<Signal> withoutFlag;
	std::optional<Signal> withFlag;
};

void fireDisplay(PowerEvents& events, PowerEvents::DisplayState state)
{
	emit events.SignalDisplayStateChanged(state);
}

// Without the flag only Sleep and Wake come through. The remote rows are not symmetric: with the
// flag a remote lock gives no signal, yet a remote unlock still gives { true, SESSION_LOCK }. A
// dimmed display counts neither as off nor as on.
const Rule RULES[] = {
	{ "Sleep", [](PowerEvents& e) { emit e.SignalSleep(); }, false, Signal{ false, SystemComponent::SUSPEND },
		Signal{ false, SystemComponent::SUSPEND } },
	{ "Wake", [](PowerEvents& e) { emit e.SignalWake(); }, false, Signal{ true, SystemComponent::SUSPEND },
		Signal{ true, SystemComponent::SUSPEND } },
	{ "Lock", [](PowerEvents& e) { emit e.SignalLock(); }, false, std::nullopt,
		Signal{ false, SystemComponent::SESSION_LOCK } },
	{ "Unlock", [](PowerEvents& e) { emit e.SignalUnlock(); }, false, std::nullopt,
		Signal{ true, SystemComponent::SESSION_LOCK } },
	{ "RemoteLock", [](PowerEvents& e) { emit e.SignalLock(); }, true, std::nullopt, std::nullopt },
	{ "RemoteUnlock", [](PowerEvents& e) { emit e.SignalUnlock(); }, true, std::nullopt,
		Signal{ true, SystemComponent::SESSION_LOCK } },
	{ "DisplayOff", [](PowerEvents& e) { fireDisplay(e, PowerEvents::DisplayState::Off); }, false, std::nullopt,
		Signal{ false, SystemComponent::MONITOR } },
	{ "DisplayOn", [](PowerEvents& e) { fireDisplay(e, PowerEvents::DisplayState::On); }, false, std::nullopt,
		Signal{ true, SystemComponent::MONITOR } },
	{ "DisplayDimmed", [](PowerEvents& e) { fireDisplay(e, PowerEvents::DisplayState::Dimmed); }, false, std::nullopt,
		std::nullopt },
};

class PowerRules : public ::testing::TestWithParam<Rule>
{
};

// A handler over fake events, made without printing its registration lines.
struct HandlerOnFake
{
	explicit HandlerOnFake(bool sessionLocked, bool remote = false)
	{
		state.remote = remote;
		auto owned = std::make_unique<FakePowerEvents>(state);
		// Taken before the move below, which leaves owned empty; the tests need this pointer to
		// emit events.
		events = owned.get();
		StdoutCapture output;
		handler = std::make_unique<SuspendHandler>(sessionLocked, std::move(owned));
	}

	// Declared before handler and so destroyed after it, because the fake events object held by
	// the handler works on this state.
	FakePowerEventsState state;
	// Not owning: the object was handed to the handler, so use it only while handler is alive.
	FakePowerEvents* events = nullptr;
	std::unique_ptr<SuspendHandler> handler;
};

} // namespace

TEST_P(PowerRules, EventBecomesSignal)
{
	const Rule& rule = GetParam();
	for (const bool flag : { false, true })
	{
		SCOPED_TRACE(flag ? "with disableOnLocked" : "without disableOnLocked");
		// The flag is a constructor argument, so each pass needs a handler of its own; the spy's
		// count starts from zero with it.
		HandlerOnFake fake(flag, rule.remote);
		QSignalSpy hibernate(fake.handler.get(), &SuspendHandler::SignalHibernate);

		// Everything runs on this thread: the signal, if any, has come when
		// the event returns.
		StdoutCapture eventOutput;
		rule.fire(*fake.events);
		const QString printed = eventOutput.finish();

		const std::optional<Signal>& expected = flag ? rule.withFlag : rule.withoutFlag;
		if (expected.has_value())
		{
			// Must be an ASSERT: the at(0) calls below need a recorded signal.
			ASSERT_EQ(hibernate.count(), 1);
			EXPECT_EQ(hibernate.at(0).at(0).toBool(), expected->first);
			EXPECT_EQ(hibernate.at(0).at(1).value<SystemComponent>(), expected->second);
		}
		else
		{
			EXPECT_EQ(hibernate.count(), 0);
		}

		// Of the 18 passes (9 rows, two flags) just one prints: RemoteLock with the flag.
		// RemoteUnlock is remote too but stays quiet. The QString makes this a comparison of text,
		// not of pointers.
		const bool rdpLine = flag && rule.remote && QString(rule.name) == "RemoteLock";
		EXPECT_EQ(printed, rdpLine ? "Detected RDP session. Skipping disable on lock.\n" : "");
	}
}

// The row name becomes the end of the test name, so it must be unique in RULES and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Suspend, PowerRules, ::testing::ValuesIn(RULES),
	[](const ::testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

TEST(SuspendHandler, RegistrationLines)
{
	struct Case
	{
		const char* name;
		bool flag;
		bool sleep;
		bool lock;
		bool display;
		const char* created;
		const char* released;
		bool followsLock;
		int displayWatches;
	};
	// The display is tried only once the session lock is registered: "no login" expects 0 watches
	// although its display source is there. An attempt that fails still counts, so "no display
	// source" expects 1, and its missing registration is seen only in the absent "Monitor state"
	// line on release.
	const Case cases[] = {
		{ "all there", true, true, true, true, "Sleep handler registered!\nSession handler registered!\n",
			"Sleep handler deregistered!\nMonitor state handler deregistered!\n", true, 1 },
		{ "no display source keeps the lock", true, true, true, false,
			"Sleep handler registered!\nSession handler registered!\n", "Sleep handler deregistered!\n", true, 1 },
		{ "no login drops lock and display", true, true, false, true,
			"Sleep handler registered!\nCOULD NOT REGISTER SESSION HANDLER!\n", "Sleep handler deregistered!\n", false,
			0 },
		{ "nothing", true, false, false, false, "COULD NOT REGISTER SLEEP HANDLER!\nCOULD NOT REGISTER SESSION HANDLER!\n",
			"", false, 0 },
		{ "without the flag only sleep", false, true, true, true, "Sleep handler registered!\n",
			"Sleep handler deregistered!\n", false, 0 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		FakePowerEventsState state;
		state.sleepWatchable = c.sleep;
		state.lockWatchable = c.lock;
		state.displayWatchable = c.display;
		auto events = std::make_unique<FakePowerEvents>(state);
		FakePowerEvents* source = events.get();

		StdoutCapture created;
		auto handler = std::make_unique<SuspendHandler>(c.flag, std::move(events));
		EXPECT_EQ(created.finish(), c.created);
		EXPECT_EQ(state.displayWatches, c.displayWatches);

		QSignalSpy hibernate(handler.get(), &SuspendHandler::SignalHibernate);
		emit source->SignalLock();
		EXPECT_EQ(hibernate.count(), c.followsLock ? 1 : 0);

		StdoutCapture released;
		// Destroying the handler prints the deregistration lines, so the capture has to be open
		// before. The source pointer must not be used after this.
		handler.reset();
		EXPECT_EQ(released.finish(), c.released);
	}
}

TEST(SuspendHandler, ShutdownQuitsOnlyWithTrayIcon)
{
	for (const bool withTray : { false, true })
	{
		SCOPED_TRACE(withTray ? "tray" : "service");
		testsupport::FakeTray tray;
		if (withTray)
		{
			// The only difference between the two passes; without it the shutdown event must leave
			// the quit count at 0 even after the event loop has run.
			ASSERT_TRUE(trayStart());
		}

		HandlerOnFake fake(false);
		testsupport::QuitSpy quit;
		emit fake.events->SignalShutdown();
		EXPECT_EQ(quit.count(), 0) << "queued";
		testsupport::QuitSpy::runEventLoop();
		EXPECT_EQ(quit.count(), withTray ? 1 : 0);
	}
}

TEST(SuspendHandler, SleepsAtOnceWithoutLedsToWaitFor)
{
	HandlerOnFake fake(false);
	emit fake.events->SignalSleep();
	EXPECT_EQ(fake.state.sleepsAllowed, 1);
	// Waking must not grant another sleep, so the count stays at 1.
	emit fake.events->SignalWake();
	EXPECT_EQ(fake.state.sleepsAllowed, 1);
}
