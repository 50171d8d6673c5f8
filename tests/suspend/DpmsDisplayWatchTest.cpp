// The display's power state from X: the DPMS levels; a reader that stalls,
// as a stalled X server would, holds up neither the main thread nor the end
// of the watch; no display source without a display or without DPMS.

#include <common/WaitFor.h>
#include <common/XvfbServer.h>

#include <suspend-handler/DpmsDisplayWatch.h>

#include <gtest/gtest.h>

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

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

	bool open() override { return true; }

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

} // namespace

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
