// The worker pool of the device requests at its end: jobs not started are
// dropped unrun and their answers given as dropped, running ones are asked to
// stop and end before the end returns, and a pool made later serves until it
// ends, then the one before it again.

#include <gtest/gtest.h>

#include <api/DeviceRequestPool.h>
#include <api/PendingAnswers.h>
#include <utils/JobStop.h>

#include <common/WaitFor.h>

#include <QList>
#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>

using testsupport::waitFor;

namespace {

// Far longer than any wait of a test: a wait that ends was cut.
constexpr int kLongMs = 600000;

// What the jobs of a test did, shared with them.
struct Record
{
	std::atomic<int> running{ 0 };
	std::atomic<int> stopped{ 0 };
	std::atomic<int> finished{ 0 };
};

// An owner of answers in the test's thread, with the answers it was given.
struct Owner
{
	Owner()
		: answers(&object)
	{
	}

	std::function<void(int)> make()
	{
		return answers.make<int>([this](const int& answer) { given.append(answer); }, -1);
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

} // namespace

TEST(DeviceRequestPool, TheEndDropsWaitingJobsAndStopsRunningOnesBeforeItReturns)
{
	Owner owner;
	auto record = std::make_shared<Record>();
	DeviceRequestPool pool;

	constexpr int kJobs = DeviceRequestPool::THREADS + 3;
	for (int i = 0; i < kJobs; ++i)
		ASSERT_TRUE(DeviceRequestPool::start(waitingJob(record, owner.make())));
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

	ASSERT_TRUE(DeviceRequestPool::start(waitingJob(record, owner.make())));
	ASSERT_TRUE(waitFor([&record]() { return record->running.load() == 1; }));
	// ending the later pool stops its job, not the earlier pool's ones
	later.reset();
	EXPECT_EQ(record->stopped.load(), 1);

	ASSERT_TRUE(DeviceRequestPool::start(waitingJob(record, owner.make())));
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
	ASSERT_TRUE(DeviceRequestPool::start([name, bound, done]() {
		*name = QThread::currentThread()->objectName();
		bound->store(JobStop::isBound() && !JobStop::requested());
		done->store(true);
	}));
	ASSERT_TRUE(waitFor([&done]() { return done->load(); }));
	EXPECT_TRUE(name->startsWith(QStringLiteral("LedDeviceWizard"))) << name->toStdString();
	EXPECT_TRUE(bound->load());
	EXPECT_FALSE(JobStop::isBound());
}
