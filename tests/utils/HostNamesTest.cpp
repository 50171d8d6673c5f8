// The names of several hosts looked up together: the wait is that of one
// lookup, not one per host, and it ends at its bound, at the deadline of the
// job that waits (less the travel of its answer) or at its stop, with the
// names found by then. The Netns... suites run in the ctest entry
// utils_netns, whose resolver asks the test's own name server
// (tests/common/TestResolver.h).

#include <gtest/gtest.h>

#include <utils/HostLookup.h>
#include <utils/HostNames.h>
#include <utils/JobStop.h>
#include <utils/WaitBounds.h>

#include <common/TestResolver.h>
#include <common/WaitFor.h>

#include <QElapsedTimer>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>

using testsupport::TestResolver;
using testsupport::waitFor;

namespace {

// What "at once" allows for on a loaded machine.
constexpr int kPromptMs = 2000;

using NetnsHostNames = testsupport::OwnResolverTest;

} // namespace

TEST(HostNames, NothingToLookUpAndNoTimeLeftCostNothing)
{
	QElapsedTimer clock;
	clock.start();
	EXPECT_TRUE(HostNames::lookUpTogether({}).isEmpty());
	EXPECT_TRUE(HostNames::lookUpTogether({ QStringLiteral("127.0.0.1") }, 0).isEmpty());
	{
		const JobStop::Scope passed(std::make_shared<std::atomic<bool>>(false), QDeadlineTimer(0));
		EXPECT_TRUE(HostNames::lookUpTogether({ QStringLiteral("127.0.0.1") }).isEmpty());
	}
	EXPECT_LT(clock.elapsed(), kPromptMs);

	// the hosts file answers without the name server, an address back to its name
	const QHash<QString, QString> names =
		HostNames::lookUpTogether({ QStringLiteral("127.0.0.1"), QStringLiteral("localhost"), QStringLiteral("127.0.0.1") });
	EXPECT_EQ(names.size(), 2);
	EXPECT_FALSE(names.value(QStringLiteral("127.0.0.1")).isEmpty());
	EXPECT_EQ(names.value(QStringLiteral("localhost")), QStringLiteral("localhost"));
}

// Four names and an address whose answers each come a second after the
// question: all found after about one second, not four.
TEST_F(NetnsHostNames, TheAnswersOfAllHostsAreAwaitedTogether)
{
	TestResolver resolver;
	constexpr int kAnswerMs = 1000;
	resolver.answerAfter(kAnswerMs, "10.9.8.1");

	const QStringList hosts{ QStringLiteral("one.together.example"), QStringLiteral("two.together.example"),
		QStringLiteral("three.together.example"), QStringLiteral("four.together.example"),
		QStringLiteral("10.9.8.2") };
	QElapsedTimer clock;
	clock.start();
	const QHash<QString, QString> names = HostNames::lookUpTogether(hosts);
	const qint64 took = clock.elapsed();

	EXPECT_EQ(names.size(), hosts.size());
	for (const QString& host : hosts)
		EXPECT_TRUE(names.contains(host)) << host.toStdString();
	EXPECT_EQ(names.value(QStringLiteral("two.together.example")), QStringLiteral("two.together.example"));
	EXPECT_GE(resolver.questions(), hosts.size()) << "not every host was asked of the name server";
	EXPECT_GE(took, kAnswerMs);
	EXPECT_LT(took, 3 * kAnswerMs) << "the lookups were awaited one after another";
}

// The hosts come from a search's answers, so a peer may name any number of
// them: the first TOGETHER_MOST different ones are looked up (a repeat takes
// no place), the others are left without a name.
TEST_F(NetnsHostNames, OnlyTheFirstHostsUpToTheBoundAreLookedUp)
{
	TestResolver resolver;
	resolver.answerAfter(0, "10.9.8.1");

	QStringList hosts;
	for (int i = 0; i < HostLookup::TOGETHER_MOST + 8; ++i)
		hosts.append(QStringLiteral("host%1.many.example").arg(i));
	hosts.insert(1, hosts.first());
	const QHash<QString, QString> names = HostNames::lookUpTogether(hosts);

	EXPECT_EQ(names.size(), HostLookup::TOGETHER_MOST);
	for (int i = 0; i <= HostLookup::TOGETHER_MOST; ++i)
		EXPECT_TRUE(names.contains(hosts.at(i))) << hosts.at(i).toStdString();
}

// While the name server is silent nothing is found, and the wait ends at
// whichever comes first: its own bound, the job's deadline less the travel
// of its answer, or the job's stop.
TEST_F(NetnsHostNames, ASilentNameServerCostsOneWaitThatEndsInTime)
{
	TestResolver resolver;
	struct Case
	{
		const char* name;
		int boundMs;
		// the job's deadline from the start; -1: no job
		int deadlineMs;
		// the job is stopped this long after the start; -1: never
		int stopMs;
		// the wait ends this long after the start
		int endsMs;
	};
	const Case cases[] = {
		{ "its bound", 800, -1, -1, 800 },
		{ "the job's deadline", WaitBounds::LOOKUP_MS, 1000 + WaitBounds::REPLY_TRAVEL_MS, -1, 1000 },
		{ "the job's stop", WaitBounds::LOOKUP_MS, 60000, 700, 700 },
	};
	int asked = 0;
	int index = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		++index;
		const QStringList hosts{ QStringLiteral("one.%1.silent.example").arg(index),
			QStringLiteral("two.%1.silent.example").arg(index), QStringLiteral("10.9.7.%1").arg(index) };
		auto flag = std::make_shared<std::atomic<bool>>(false);
		std::atomic<qint64> took{ -1 };
		std::atomic<int> found{ -1 };
		QElapsedTimer clock;
		clock.start();
		std::thread waiting([&]() {
			std::unique_ptr<JobStop::Scope> job;
			if (c.deadlineMs >= 0)
				job = std::make_unique<JobStop::Scope>(flag, QDeadlineTimer(c.deadlineMs));
			found.store(static_cast<int>(HostNames::lookUpTogether(hosts, c.boundMs).size()));
			took.store(clock.elapsed());
		});
		if (c.stopMs >= 0)
		{
			waitFor([&]() { return clock.elapsed() >= c.stopMs || took.load() >= 0; });
			flag->store(true);
		}
		EXPECT_TRUE(waitFor([&took]() { return took.load() >= 0; }, 30000));
		waiting.join();

		EXPECT_EQ(found.load(), 0);
		// a millisecond timer may end a little early
		EXPECT_GE(took.load(), c.endsMs - 50);
		EXPECT_LT(took.load(), c.endsMs + kPromptMs);
		EXPECT_GT(resolver.questions(), asked) << "the name server was not asked";
		asked = resolver.questions();
	}
}
