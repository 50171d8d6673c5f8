// The display's power state from X: the DPMS levels; a reader that stalls,
// as a stalled X server would, holds up neither the main thread nor the end
// of the watch; a display that answers only later, or comes back, is
// followed then; no display source without a display or without DPMS.

#include <common/LogSpy.h>
#include <common/WaitFor.h>
#include <common/XvfbServer.h>

#include <suspend-handler/DpmsDisplayWatch.h>

#include <gtest/gtest.h>

#include <QMetaEnum>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

using testsupport::waitFor;

namespace {

using State = PowerEvents::DisplayState;

// A display whose every reading waits until the test hands one over, as a
// server that does not answer would keep its client waiting.
class StallingReader : public DpmsReader
{
public:
	struct Control
	{
		std::mutex mutex;
		std::condition_variable changed;
		std::deque<Reading> readings;
		bool waiting = false;
		bool destroyed = false;

		void hand(Reading reading)
		{
			std::lock_guard<std::mutex> lock(mutex);
			readings.push_back(reading);
			changed.notify_all();
		}

		// Waits, without an event loop, until the reader waits for a reading.
		bool waitUntilStalled()
		{
			std::unique_lock<std::mutex> lock(mutex);
			return changed.wait_for(lock, std::chrono::milliseconds(testsupport::kWaitMs),
				[this]() { return waiting && readings.empty(); });
		}

		bool isDestroyed()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return destroyed;
		}
	};

	explicit StallingReader(std::shared_ptr<Control> control)
		: _control(std::move(control))
	{
	}

	~StallingReader() override
	{
		std::lock_guard<std::mutex> lock(_control->mutex);
		_control->destroyed = true;
	}

	Opened open() override { return Opened::Yes; }

	Status read(Reading& reading) override
	{
		std::unique_lock<std::mutex> lock(_control->mutex);
		_control->waiting = true;
		_control->changed.notify_all();
		_control->changed.wait(lock, [this]() { return !_control->readings.empty(); });
		_control->waiting = false;
		reading = _control->readings.front();
		_control->readings.pop_front();
		return Status::Read;
	}

private:
	std::shared_ptr<Control> _control;
};

// A display that follows a script: each try to reach it and each reading
// takes the next step; once the script is done it answers without a state.
class ScriptedReader : public DpmsReader
{
public:
	struct Step
	{
		std::optional<Opened> opened;
		Status status = Status::Read;
		Reading reading;
	};

	struct Script
	{
		std::mutex mutex;
		std::deque<Step> steps;

		bool done()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return steps.empty();
		}
	};

	explicit ScriptedReader(std::shared_ptr<Script> script)
		: _script(std::move(script))
	{
	}

	Opened open() override
	{
		const Step step = next();
		return step.opened.value_or(Opened::Yes);
	}

	Status read(Reading& reading) override
	{
		const Step step = next();
		reading = step.reading;
		return step.opened.has_value() ? Status::Skipped : step.status;
	}

private:
	Step next()
	{
		std::lock_guard<std::mutex> lock(_script->mutex);
		if (_script->steps.empty())
			return Step{ std::nullopt, Status::Skipped, {} };
		const Step step = _script->steps.front();
		_script->steps.pop_front();
		return step;
	}

	std::shared_ptr<Script> _script;
};

// What a watch told, in order.
struct WatchEvents
{
	explicit WatchEvents(DpmsDisplayWatch& watch)
	{
		QObject::connect(&watch, &DpmsDisplayWatch::SignalStateChanged, &listener, [this](State state) { changes << state; });
		QObject::connect(&watch, &DpmsDisplayWatch::SignalUnavailable, &listener,
			[this](DpmsDisplayWatch::Unavailable reason) { said << QString::fromLatin1(QMetaEnum::fromType<DpmsDisplayWatch::Unavailable>().valueToKey(int(reason))); });
		QObject::connect(&watch, &DpmsDisplayWatch::SignalAvailable, &listener, [this]() { said << QStringLiteral("Available"); });
	}

	QObject listener;
	QList<State> changes;
	QStringList said;
};

} // namespace

// A display that does not answer yet is tried again until it does, and then
// followed; one that goes away is tried again the same way. Each outage is
// said once, however often the display is tried, and the state after it is a
// change when it differs from the state before.
TEST(DpmsDisplayWatch, ADisplayThatAnswersLaterIsFollowed)
{
	using Opened = DpmsReader::Opened;
	using Status = DpmsReader::Status;
	auto script = std::make_shared<ScriptedReader::Script>();
	script->steps = {
		{ Opened::Unreachable },
		{ Opened::Unreachable },
		{ Opened::Unreachable },
		{ Opened::Yes },
		{ std::nullopt, Status::Read, { true, 0 } },
		{ std::nullopt, Status::Read, { true, 3 } },
		{ std::nullopt, Status::Lost },
		{ Opened::Unreachable },
		{ Opened::Unreachable },
		{ Opened::Yes },
		{ std::nullopt, Status::Read, { true, 0 } },
	};
	testsupport::LogSpy log({ QStringLiteral("SUSPEND") });
	DpmsDisplayWatch watch(std::make_unique<ScriptedReader>(script));
	WatchEvents events(watch);
	ASSERT_TRUE(watch.start(10));

	ASSERT_TRUE(waitFor([&]() { return script->done() && events.changes.size() == 2; }))
		<< events.said.join(' ').toStdString();
	EXPECT_EQ(events.changes, (QList<State>{ State::Off, State::On }));
	EXPECT_EQ(events.said, (QStringList{ "Unreachable", "Available", "Lost", "Available" }));
	EXPECT_EQ(log.lines().filter(QStringLiteral("does not answer")).size(), 1) << log.lines().join('\n').toStdString();
	EXPECT_EQ(log.lines().filter(QStringLiteral("went away")).size(), 1);
	EXPECT_EQ(log.lines().filter(QStringLiteral("answers: its power state is followed")).size(), 2);
}

// The same with a real server that comes up on the display only after the
// watch began: the watch reaches it (Xvfb, which has no DPMS, then says so).
TEST(DpmsDisplayWatch, AServerStartedLaterIsReached)
{
	if (!testsupport::XvfbServer::available())
		GTEST_SKIP() << "Xvfb is not installed";
	const int number = testsupport::XvfbServer::privateDisplays() + 4;
	DpmsDisplayWatch watch(QStringLiteral(":%1").arg(number).toLatin1());
	WatchEvents events(watch);
	ASSERT_TRUE(watch.start(50));
	ASSERT_TRUE(waitFor([&]() { return !events.said.isEmpty(); }));

	testsupport::XvfbServer server(640, 480, 24, {}, number);
	ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
	if (server.display() != QStringLiteral(":%1").arg(number))
		GTEST_SKIP() << "the display is taken by another server";
	ASSERT_TRUE(waitFor([&]() { return events.said.size() == 2; }));
	EXPECT_EQ(events.said, (QStringList{ "Unreachable", "NoDpms" }));
}

TEST(DpmsDisplayWatch, PowerLevels)
{
	struct Case
	{
		bool enabled;
		uint16_t level;
		State state;
	};
	const Case cases[] = {
		{ true, 0, State::On },
		{ true, 1, State::Dimmed },
		{ true, 2, State::Off },
		{ true, 3, State::Off },
		{ false, 3, State::On },
	};
	for (const Case& c : cases)
		EXPECT_EQ(DpmsDisplayWatch::stateOf(c.enabled, c.level), c.state) << c.enabled << " " << c.level;
}

// While the reader waits for a display that does not answer, the main thread
// goes on; the answers, when they come, become changes of the state; and a
// watch whose reader is stuck still ends.
TEST(DpmsDisplayWatch, StalledDisplayHoldsUpNeitherTheMainThreadNorTheEnd)
{
	auto control = std::make_shared<StallingReader::Control>();
	auto watch = std::make_unique<DpmsDisplayWatch>(std::make_unique<StallingReader>(control));
	QList<State> changes;
	QObject::connect(watch.get(), &DpmsDisplayWatch::SignalStateChanged, [&](State state) { changes << state; });
	ASSERT_TRUE(watch->start());

	ASSERT_TRUE(control->waitUntilStalled());
	QObject marker;
	EXPECT_TRUE(testsupport::runQueuedCalls(&marker)) << "the main thread waited for the display";

	// The first reading is where the display stands; the next ones change it.
	control->hand({ true, 0 });
	ASSERT_TRUE(control->waitUntilStalled());
	control->hand({ true, 3 });
	ASSERT_TRUE(waitFor([&]() { return !changes.isEmpty(); }));
	EXPECT_EQ(changes, QList<State>{ State::Off });

	// Stalled again: the watch ends all the same, and its reader once the display answers.
	ASSERT_TRUE(control->waitUntilStalled());
	watch.reset();
	EXPECT_FALSE(control->isDestroyed());
	control->hand({ true, 0 });
	EXPECT_TRUE(waitFor([&]() { return control->isDestroyed(); }));
	EXPECT_EQ(changes, QList<State>{ State::Off });
}

TEST(DpmsDisplayWatch, NoSourceWithoutDisplayOrDpms)
{
	const QByteArray display = qgetenv("DISPLAY");
	qunsetenv("DISPLAY");
	DpmsDisplayWatch unnamed;
	EXPECT_FALSE(unnamed.start());
	if (!display.isEmpty())
		qputenv("DISPLAY", display);

	const auto unavailable = [](DpmsDisplayWatch& watch) {
		bool said = false;
		QObject listener;
		QObject::connect(&watch, &DpmsDisplayWatch::SignalUnavailable, &listener, [&]() { said = true; });
		return watch.start() && waitFor([&]() { return said; });
	};

	DpmsDisplayWatch nowhere(QByteArrayLiteral(":4711"));
	EXPECT_TRUE(unavailable(nowhere));

	if (!testsupport::XvfbServer::available())
		GTEST_SKIP() << "Xvfb is not installed";
	testsupport::XvfbServer server;
	ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
	// Xvfb has no DPMS.
	DpmsDisplayWatch withoutDpms(server.display().toLatin1());
	EXPECT_TRUE(unavailable(withoutDpms));
}
