// The worker pool of the device requests and the bound of their answers: at
// the pool's end jobs not started are dropped unrun and their answers given
// as dropped, running ones are asked to stop and end before the end returns,
// and a pool made later serves until it ends, then the one before it again;
// waiting jobs are served in turns of addresses and clients; an answer that
// does not come within its bound is late, its job stopped or never started,
// and a result after it goes nowhere; an answer whose job waits for a worker
// counts as queued until the job begins.

#include <gtest/gtest.h>

#include <api/DeviceRequestPool.h>
#include <api/PendingAnswers.h>
#include <utils/JobStop.h>

#include <common/WaitFor.h>

#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

using testsupport::waitFor;

namespace {

// Far longer than any wait of a test: a wait that ends was cut.
constexpr int kLongMs = 600000;
// A bound no test waits for.
constexpr int kNoBoundMs = PendingAnswers::MAX_BOUND_MS;

const DeviceRequestPool::Asker kAsker{ QStringLiteral("127.0.0.1"), nullptr };

// What the jobs of a test did, shared with them.
struct Record
{
	std::atomic<int> running{ 0 };
	std::atomic<int> stopped{ 0 };
	std::atomic<int> finished{ 0 };
};

// An owner of answers in the test's thread, with the answers it was given
// (a late one as 0).
struct Owner
{
	Owner()
		: answers(&object)
	{
	}

	// `queued`: its job waits for a worker until it begins
	PendingAnswers::Answer<int> make(int boundMs = kNoBoundMs, bool queued = false)
	{
		return answers.make<int>([this](const int& answer) { given.append(answer); }, -1, boundMs,
			[this]() { given.append(0); }, queued);
	}

	QObject object;
	PendingAnswers answers;
	QList<int> given;
};

// A job that waits until its stop, then answers only when it was not asked
// to stop, as the device requests do.
std::function<void()> waitingJob(const std::shared_ptr<Record>& record, std::function<void(int)> answer)
{
	return [record, answer]() {
		++record->running;
		JobStop::sleep(kLongMs);
		if (JobStop::requested())
			++record->stopped;
		else
			answer(1);
		++record->finished;
	};
}

// Jobs that run until the test releases them, each noting its name when it starts.
class HeldJobs
{
public:
	std::function<void()> job(const QString& name)
	{
		return [state = _state, name]() {
			{
				const QMutexLocker lock(&state->mutex);
				state->started.append(name);
			}
			while (!JobStop::requested())
			{
				{
					const QMutexLocker lock(&state->mutex);
					if (state->released.contains(name))
						return;
				}
				QThread::msleep(1);
			}
		};
	}

	QStringList started() const
	{
		const QMutexLocker lock(&_state->mutex);
		return _state->started;
	}

	void release(const QString& name)
	{
		const QMutexLocker lock(&_state->mutex);
		_state->released.append(name);
	}

	void releaseAll()
	{
		for (const QString& name : started())
			release(name);
	}

private:
	struct State
	{
		mutable QMutex mutex;
		QStringList started;
		QStringList released;
	};
	std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace

TEST(DeviceRequestPool, TheEndDropsWaitingJobsAndStopsRunningOnesBeforeItReturns)
{
	Owner owner;
	auto record = std::make_shared<Record>();
	DeviceRequestPool pool;

	constexpr int kJobs = DeviceRequestPool::THREADS + 3;
	for (int i = 0; i < kJobs; ++i)
		ASSERT_TRUE(DeviceRequestPool::start(kAsker, waitingJob(record, owner.make())));
	ASSERT_TRUE(waitFor([&record]() { return record->running.load() == DeviceRequestPool::THREADS; }));
	EXPECT_EQ(owner.answers.pending(), kJobs);

	ASSERT_TRUE(pool.end(DeviceRequestPool::END_WAIT_MS)) << "a job went on after its stop";
	EXPECT_EQ(record->finished.load(), DeviceRequestPool::THREADS) << "the end returned before its jobs ended";
	EXPECT_EQ(record->stopped.load(), DeviceRequestPool::THREADS);
	EXPECT_EQ(record->running.load(), DeviceRequestPool::THREADS) << "a waiting job ran after the end";

	// every request is answered, each as dropped, in the owner's thread
	EXPECT_TRUE(waitFor([&owner]() { return owner.given.size() == kJobs; })) << owner.given.size();
	EXPECT_EQ(owner.given, QList<int>(kJobs, -1));
	EXPECT_EQ(owner.answers.pending(), 0);
}

TEST(DeviceRequestPool, APoolMadeLaterServesUntilItEnds)
{
	auto record = std::make_shared<Record>();
	Owner owner;
	DeviceRequestPool earlier;
	auto later = std::make_unique<DeviceRequestPool>();

	ASSERT_TRUE(DeviceRequestPool::start(kAsker, waitingJob(record, owner.make())));
	ASSERT_TRUE(waitFor([&record]() { return record->running.load() == 1; }));
	// ending the later pool stops its job, not the earlier pool's ones
	later.reset();
	EXPECT_EQ(record->stopped.load(), 1);

	ASSERT_TRUE(DeviceRequestPool::start(kAsker, waitingJob(record, owner.make())));
	ASSERT_TRUE(waitFor([&record]() { return record->running.load() == 2; }));
	EXPECT_EQ(record->stopped.load(), 1);
	ASSERT_TRUE(earlier.end(DeviceRequestPool::END_WAIT_MS));
	EXPECT_EQ(record->stopped.load(), 2);
	EXPECT_TRUE(waitFor([&owner]() { return owner.given.size() == 2; }));
}

// The workers are named after the wizards they serve, and a job's stop flag
// is its own: a job in another thread is not stopped with it.
TEST(DeviceRequestPool, AJobRunsInANamedWorkerWithAStopOfItsOwn)
{
	DeviceRequestPool pool;
	auto name = std::make_shared<QString>();
	auto bound = std::make_shared<std::atomic<bool>>(false);
	auto done = std::make_shared<std::atomic<bool>>(false);
	ASSERT_TRUE(DeviceRequestPool::start(kAsker, [name, bound, done]() {
		*name = QThread::currentThread()->objectName();
		bound->store(JobStop::isBound() && !JobStop::requested());
		done->store(true);
	}));
	ASSERT_TRUE(waitFor([&done]() { return done->load(); }));
	EXPECT_TRUE(name->startsWith(QStringLiteral("LedDeviceWizard"))) << name->toStdString();
	EXPECT_TRUE(bound->load());
	EXPECT_FALSE(JobStop::isBound());
}

// With every worker busy, the waiting jobs start in rounds: one job of each
// address in turn, and within an address one of each client in turn,
// whatever each has queued, so a client's job waits behind at most one job
// of every other client. A client that comes anew joins the round under way,
// behind those still waiting in it and before those that had their turn.
TEST(DeviceRequestPool, WaitingJobsStartInRoundsOfAddressesThenOfClients)
{
	DeviceRequestPool pool;
	HeldJobs jobs;
	int clients[4] = {};
	const DeviceRequestPool::Asker busy{ QStringLiteral("127.0.0.9"), &jobs };
	const DeviceRequestPool::Asker a1{ QStringLiteral("127.0.0.1"), &clients[0] };
	const DeviceRequestPool::Asker a2{ QStringLiteral("127.0.0.1"), &clients[1] };
	const DeviceRequestPool::Asker a3{ QStringLiteral("127.0.0.1"), &clients[2] };
	const DeviceRequestPool::Asker b1{ QStringLiteral("127.0.0.2"), &clients[3] };

	for (int i = 0; i < DeviceRequestPool::THREADS; ++i)
		ASSERT_TRUE(DeviceRequestPool::start(busy, jobs.job(QStringLiteral("busy%1").arg(i))));
	ASSERT_TRUE(waitFor([&jobs]() { return jobs.started().size() == DeviceRequestPool::THREADS; }));

	for (int i = 1; i <= 4; ++i)
		ASSERT_TRUE(DeviceRequestPool::start(a1, jobs.job(QStringLiteral("a1-%1").arg(i))));
	for (int i = 1; i <= 2; ++i)
		ASSERT_TRUE(DeviceRequestPool::start(a2, jobs.job(QStringLiteral("a2-%1").arg(i))));
	ASSERT_TRUE(DeviceRequestPool::start(b1, jobs.job(QStringLiteral("b1-1"))));

	// one worker at a time comes free: each takes the next job in turn
	QStringList expected = jobs.started();
	for (const char* next : { "a1-1", "b1-1", "a2-1", "a1-2", "a2-2", "a3-1", "a1-3", "a1-4" })
	{
		// a third client of the first address comes in the second round among its clients
		if (QLatin1String(next) == QLatin1String("a2-2"))
		{
			ASSERT_TRUE(DeviceRequestPool::start(a3, jobs.job(QStringLiteral("a3-1"))));
		}
		const QStringList before = jobs.started();
		jobs.release(before.at(before.size() - DeviceRequestPool::THREADS));
		ASSERT_TRUE(waitFor([&jobs, &before]() { return jobs.started().size() > before.size(); }));
		expected.append(QString::fromLatin1(next));
		ASSERT_EQ(jobs.started(), expected);
	}
	jobs.releaseAll();
	ASSERT_TRUE(pool.end(DeviceRequestPool::END_WAIT_MS));
}

// An answer not given within its bound is late: the owner gets the late
// reply at the bound, in its thread and also while it waits for its answers,
// the job working for it is stopped (or never started when no worker took it
// in time), and what the job answers afterwards goes nowhere. A client that
// goes stops the work for its answers the same way, without a word.
TEST(PendingAnswers, AnAnswerNotGivenWithinItsBoundIsLateAndItsWorkStops)
{
	constexpr int kBoundMs = 200;
	DeviceRequestPool pool;

	struct Case
	{
		const char* name;
		bool ownerWaits;
	};
	for (const Case& c : { Case{ "answers queued to the owner", false }, Case{ "an owner that waits", true } })
	{
		SCOPED_TRACE(c.name);
		Owner owner;
		owner.answers.setWaiting(c.ownerWaits);
		auto record = std::make_shared<Record>();
		// the job answers even when stopped: that result must go nowhere
		const PendingAnswers::Answer<int> answer = owner.make(kBoundMs);
		ASSERT_TRUE(DeviceRequestPool::start(kAsker, [record, answer]() {
			++record->running;
			JobStop::sleep(kLongMs);
			record->stopped += JobStop::requested() ? 1 : 0;
			answer(1);
			++record->finished;
		}, answer.stop()));

		if (c.ownerWaits)
			owner.answers.waitAll();
		ASSERT_TRUE(waitFor([&owner]() { return !owner.given.isEmpty(); }));
		EXPECT_EQ(owner.given, QList<int>{ 0 });
		ASSERT_TRUE(waitFor([&record]() { return record->finished.load() == 1; })) << "the job was not stopped";
		EXPECT_EQ(record->stopped.load(), 1);
		// the job's own answer would be queued behind this marker
		ASSERT_TRUE(testsupport::runQueuedCalls(&owner.object));
		EXPECT_EQ(owner.given, QList<int>{ 0 });
		EXPECT_EQ(owner.answers.pending(), 0);
	}

	// every worker busy: a job whose bound passes before a worker takes it never starts
	{
		HeldJobs busy;
		for (int i = 0; i < DeviceRequestPool::THREADS; ++i)
			ASSERT_TRUE(DeviceRequestPool::start(kAsker, busy.job(QStringLiteral("busy%1").arg(i))));
		ASSERT_TRUE(waitFor([&busy]() { return busy.started().size() == DeviceRequestPool::THREADS; }));
		Owner owner;
		auto record = std::make_shared<Record>();
		const PendingAnswers::Answer<int> answer = owner.make(kBoundMs);
		ASSERT_TRUE(DeviceRequestPool::start(kAsker, waitingJob(record, answer), answer.stop()));
		ASSERT_TRUE(waitFor([&owner]() { return !owner.given.isEmpty(); }));
		EXPECT_EQ(owner.given, QList<int>{ 0 });
		busy.releaseAll();
		// a job queued after it is started, so it was passed over
		auto after = std::make_shared<std::atomic<bool>>(false);
		ASSERT_TRUE(DeviceRequestPool::start(kAsker, [after]() { after->store(true); }));
		ASSERT_TRUE(waitFor([&after]() { return after->load(); }));
		EXPECT_EQ(record->running.load(), 0) << "a job started after its bound had passed";
	}

	// the owner goes while its job runs
	{
		auto record = std::make_shared<Record>();
		auto owner = std::make_unique<Owner>();
		const PendingAnswers::Answer<int> answer = owner->make();
		ASSERT_TRUE(DeviceRequestPool::start(kAsker, waitingJob(record, answer), answer.stop()));
		ASSERT_TRUE(waitFor([&record]() { return record->running.load() == 1; }));
		owner.reset();
		ASSERT_TRUE(waitFor([&record]() { return record->finished.load() == 1; }));
		EXPECT_EQ(record->stopped.load(), 1);
	}
	ASSERT_TRUE(pool.end(DeviceRequestPool::END_WAIT_MS));
}

// An answer whose job waits for a worker counts as queued until the job
// begins (the owner then knows that nothing runs for it yet); the owner hears
// when the last of its pending answers has been delivered, not before.
TEST(PendingAnswers, AQueuedAnswerWaitsUntilItsJobBeginsAndTheLastOneSettles)
{
	DeviceRequestPool pool;
	HeldJobs busy;
	for (int i = 0; i < DeviceRequestPool::THREADS; ++i)
		ASSERT_TRUE(DeviceRequestPool::start(kAsker, busy.job(QStringLiteral("busy%1").arg(i))));
	ASSERT_TRUE(waitFor([&busy]() { return busy.started().size() == DeviceRequestPool::THREADS; }));

	Owner owner;
	int settled = 0;
	owner.answers.setSettled([&settled]() { ++settled; });
	// one whose work runs elsewhere at once (an instance's thread), one for a worker
	const PendingAnswers::Answer<int> direct = owner.make();
	const PendingAnswers::Answer<int> queued = owner.make(kNoBoundMs, true);
	HeldJobs held;
	ASSERT_TRUE(DeviceRequestPool::start(kAsker, [queued, job = held.job(QStringLiteral("queued"))]() {
		queued.begin();
		job();
		queued(7);
	}, queued.stop()));
	EXPECT_EQ(owner.answers.pending(), 2);
	EXPECT_EQ(owner.answers.queued(), 1);

	direct(1);
	ASSERT_TRUE(waitFor([&owner]() { return owner.given == QList<int>{ 1 }; }));
	EXPECT_EQ(settled, 0) << "an answer is still pending";
	EXPECT_EQ(owner.answers.queued(), 1) << "no worker was free for its job";

	busy.release(QStringLiteral("busy0"));
	ASSERT_TRUE(waitFor([&owner]() { return owner.answers.queued() == 0; }));
	EXPECT_EQ(owner.answers.pending(), 1);
	EXPECT_EQ(settled, 0);

	held.release(QStringLiteral("queued"));
	ASSERT_TRUE(waitFor([&owner]() { return owner.given.size() == 2; }));
	EXPECT_EQ(owner.given, (QList<int>{ 1, 7 }));
	EXPECT_EQ(settled, 1);

	busy.releaseAll();
	ASSERT_TRUE(pool.end(DeviceRequestPool::END_WAIT_MS));
}
