// Host lookups hold no one: numeric addresses are answered without the
// resolver, a wait ends at its bound, at a job's stop or at the program's
// end, an abandoned lookup never answers, and an answer that comes after
// everyone gave up is dropped. The Netns... suites run in the ctest entry
// utils_netns, whose resolver asks the test's own name server
// (tests/common/TestResolver.h).

#include <gtest/gtest.h>

#include <utils/HostLookup.h>
#include <utils/JobStop.h>

#include <common/TestClock.h>
#include <common/TestResolver.h>
#include <common/WaitFor.h>

#include <QElapsedTimer>
#include <QObject>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using testsupport::TestResolver;
using testsupport::waitFor;

namespace {

// Longer than the resolver of the namespace ever takes (two tries of 5 s).
constexpr int kLongMs = 60000;
// What "at once" allows for on a loaded machine.
constexpr int kPromptMs = 2000;

// A name no earlier test (nor an earlier repetition of this one) asked for:
// the program keeps what it learnt of each name.
QString fresh(const char* label)
{
	static int count = 0;
	return QStringLiteral("%1-%2.example").arg(QLatin1String(label)).arg(++count);
}

// Collects the answers of asynchronous lookups.
struct Answers
{
	HostLookup::Done collect()
	{
		return [this](const HostLookup::Result& result) { results.push_back(result); };
	}
	std::vector<HostLookup::Result> results;
};

using NetnsHostLookup = testsupport::OwnResolverTest;

} // namespace

TEST(HostLookup, NumericAddressesAndNamesOfTheHostsFileAreAnswered)
{
	struct Case
	{
		const char* name;
		const char* address;
	};
	const Case cases[] = {
		{ "192.168.1.20", "192.168.1.20" },
		{ "10.0.0.5", "10.0.0.5" },
		{ "fd00::1", "fd00::1" },
		{ "::1", "::1" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const HostLookup::Result blocking = HostLookup::resolve(QString::fromLatin1(c.name));
		ASSERT_TRUE(blocking.found()) << blocking.errorText.toStdString();
		EXPECT_EQ(blocking.addresses, QList<QHostAddress>{ QHostAddress(QString::fromLatin1(c.address)) });

		QObject owner;
		Answers answers;
		HostLookup::lookup(QString::fromLatin1(c.name), &owner, answers.collect());
		// never inside the call
		EXPECT_TRUE(answers.results.empty());
		ASSERT_TRUE(waitFor([&answers]() { return !answers.results.empty(); }, kPromptMs));
		EXPECT_EQ(answers.results.front().first(), QHostAddress(QString::fromLatin1(c.address)));
		// no resolver was asked for any of them
		EXPECT_EQ(HostLookup::running(), 0);
	}

	// a name of the hosts file, both ways
	const HostLookup::Result localhost = HostLookup::resolve(QStringLiteral("localhost"));
	ASSERT_TRUE(localhost.found()) << localhost.errorText.toStdString();
	EXPECT_TRUE(localhost.addresses.contains(QHostAddress(QHostAddress::LocalHost)));
	EXPECT_EQ(localhost.first(true), QHostAddress(QHostAddress::LocalHost));

	const HostLookup::Result back = HostLookup::reverseResolve(QHostAddress(QHostAddress::LocalHost));
	ASSERT_TRUE(back.found()) << back.errorText.toStdString();
	EXPECT_EQ(back.hostName, QStringLiteral("localhost"));

	// no name at all needs no resolver either
	const HostLookup::Result empty = HostLookup::resolve(QStringLiteral("  "));
	EXPECT_EQ(empty.outcome, HostLookup::Outcome::NotFound);
}

// A lookup whose owner goes before the answer never answers, and touches
// nothing of the owner when the answer comes.
TEST(HostLookup, AnAbandonedLookupNeverAnswers)
{
	Answers answers;
	{
		QObject owner;
		HostLookup::lookup(QStringLiteral("localhost"), &owner, answers.collect());
		HostLookup::lookup(QStringLiteral("127.0.0.1"), &owner, answers.collect());
	}
	// The resolver's run ends, and whatever it posts finds no one.
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }));
	QObject marker;
	ASSERT_TRUE(testsupport::runQueuedCalls(&marker));
	EXPECT_TRUE(answers.results.empty());
}

TEST_F(NetnsHostLookup, AWaitEndsAtItsBoundAtAStopAndAtTheProgramsEndWhileTheResolverIsSilent)
{
	TestResolver resolver;

	// the bound: blocking and asynchronous
	QElapsedTimer clock;
	clock.start();
	const HostLookup::Result bounded = HostLookup::resolve(fresh("bound"), 300);
	const qint64 blockingMs = clock.elapsed();
	EXPECT_EQ(bounded.outcome, HostLookup::Outcome::TimedOut);
	EXPECT_GE(blockingMs, 300);
	EXPECT_LT(blockingMs, 300 + kPromptMs);
	EXPECT_FALSE(bounded.errorText.isEmpty());
	// on a loaded machine the question may leave only after the bound
	ASSERT_TRUE(waitFor([&resolver]() { return resolver.questions() > 0; })) << "the resolver was never asked";

	QObject owner;
	Answers answers;
	clock.restart();
	HostLookup::lookup(fresh("async"), &owner, answers.collect(), 300);
	ASSERT_TRUE(waitFor([&answers]() { return !answers.results.empty(); }, kLongMs));
	EXPECT_GE(clock.elapsed(), 300);
	EXPECT_LT(clock.elapsed(), 300 + kPromptMs);
	EXPECT_EQ(answers.results.front().outcome, HostLookup::Outcome::TimedOut);

	// the stop of the job that waits, with a bound far beyond the resolver's
	auto flag = std::make_shared<std::atomic<bool>>(false);
	std::atomic<bool> ended{ false };
	std::optional<HostLookup::Result> stopped;
	std::thread job([&]() {
		const JobStop::Scope scope(flag);
		stopped = HostLookup::resolve(fresh("stopped"), kLongMs);
		ended.store(true);
	});
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() > 0; }));
	ASSERT_TRUE(waitFor([&resolver]() { return resolver.questions() > 1; }));
	EXPECT_FALSE(ended.load());
	clock.restart();
	flag->store(true);
	EXPECT_TRUE(waitFor([&ended]() { return ended.load(); }, kPromptMs)) << "the lookup held the stopped job";
	job.join();
	EXPECT_LT(clock.elapsed(), kPromptMs);
	ASSERT_TRUE(stopped.has_value());
	EXPECT_EQ(stopped->outcome, HostLookup::Outcome::Stopped);
}

// The program's end cuts every wait and starts no lookup: checked in a child
// process, as it holds for good.
TEST_F(NetnsHostLookup, TheProgramsEndCutsEveryWaitAndStartsNoLookup)
{
	EXPECT_EXIT(
		{
			TestResolver resolver;
			std::atomic<bool> ended{ false };
			HostLookup::Result result;
			std::thread waiting([&]() {
				result = HostLookup::resolve(fresh("ending"), kLongMs);
				ended.store(true);
			});
			if (!waitFor([&resolver]() { return resolver.questions() > 0; }))
				std::_Exit(2);
			HostLookup::abandonAll();
			const bool cut = waitFor([&ended]() { return ended.load(); }, kPromptMs);
			waiting.join();
			if (!cut || result.outcome != HostLookup::Outcome::Stopped)
				std::_Exit(3);
			const int asked = resolver.questions();
			const QString after = fresh("after");
			if (HostLookup::resolve(after, kLongMs).outcome != HostLookup::Outcome::Stopped)
				std::_Exit(4);
			QObject owner;
			Answers answers;
			HostLookup::lookup(after, &owner, answers.collect(), kLongMs);
			if (!waitFor([&answers]() { return !answers.results.empty(); }, kPromptMs)
				|| answers.results.front().outcome != HostLookup::Outcome::Stopped)
				std::_Exit(5);
			// numeric addresses need nothing that ends
			if (!HostLookup::resolve(QStringLiteral("10.1.2.3")).found())
				std::_Exit(6);
			std::_Exit(resolver.questions() == asked ? 0 : 7);
		},
		::testing::ExitedWithCode(0), "");
}

TEST_F(NetnsHostLookup, AnAnswerAfterTheBoundIsDroppedAndAskersOfOneNameShareOneRun)
{
	TestResolver resolver;
	resolver.answerAfter(700, "10.9.8.7");

	// in time: found, from the test's own name server
	const HostLookup::Result found = HostLookup::resolve(fresh("lamp"), kLongMs);
	ASSERT_TRUE(found.found()) << found.errorText.toStdString();
	EXPECT_EQ(found.first(), QHostAddress(QStringLiteral("10.9.8.7")));
	EXPECT_EQ(HostLookup::reverseResolve(QHostAddress(QStringLiteral("10.9.8.7")), 100).outcome,
		HostLookup::Outcome::TimedOut)
		<< "(the name server answers no reverse question in time)";

	// Three askers of one name at once, two with a bound before the answer:
	// one run, the late answer reaches only the one still waiting, once.
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }, kLongMs));
	const int asked = resolver.answers();
	QObject owner;
	Answers early;
	Answers patient;
	const QString late = fresh("late");
	HostLookup::lookup(late, &owner, early.collect(), 100);
	HostLookup::lookup(late.toUpper(), &owner, early.collect(), 100);
	HostLookup::lookup(late, &owner, patient.collect(), kLongMs);
	EXPECT_EQ(HostLookup::running(), 1);
	ASSERT_TRUE(waitFor([&early]() { return early.results.size() == 2; }));
	for (const HostLookup::Result& result : early.results)
		EXPECT_EQ(result.outcome, HostLookup::Outcome::TimedOut);
	ASSERT_TRUE(waitFor([&patient]() { return !patient.results.empty(); }, kLongMs));
	EXPECT_TRUE(patient.results.front().found());
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }));
	EXPECT_GT(resolver.answers(), asked);
	QObject marker;
	ASSERT_TRUE(testsupport::runQueuedCalls(&marker));
	EXPECT_EQ(early.results.size(), 2U) << "a late answer reached an asker that gave up";
	EXPECT_EQ(patient.results.size(), 1U);

	// a blocking asker that gave up: its run ends later and is dropped
	const HostLookup::Result gaveUp = HostLookup::resolve(fresh("dropped"), 100);
	EXPECT_EQ(gaveUp.outcome, HostLookup::Outcome::TimedOut);
	EXPECT_EQ(HostLookup::running(), 1);
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }, kLongMs));
}

// One place decides when a name is asked: an answer is kept for later askers
// and given at once (the name server asked only once for many calls); once
// it is older than KEEP_MS it is still given at once while the name is asked
// again in the background; a call to its address that failed has the name
// asked again at once, so the caller's next try has the new answer.
TEST_F(NetnsHostLookup, AnAnswerIsKeptAndAskedAgainInTheBackgroundOnlyWhenOldOrItsAddressFailed)
{
	TestResolver resolver;
	resolver.answerAfter(300, "10.9.8.6");
	testsupport::TestClock clock;
	const QString name = fresh("kept");

	const HostLookup::Result first = HostLookup::resolve(name, kLongMs);
	ASSERT_TRUE(first.found()) << first.errorText.toStdString();
	ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }, kLongMs));
	const int asked = resolver.questions();

	// Many calls later, at the edge of the time it is kept: at once, the same answer, no question.
	QElapsedTimer elapsed;
	elapsed.start();
	clock.advance(HostLookup::KEEP_MS - 1);
	for (int call = 0; call < 100; ++call)
	{
		const HostLookup::Result again = HostLookup::resolve(name, kLongMs);
		ASSERT_TRUE(again.found());
		EXPECT_EQ(again.first(), QHostAddress(QStringLiteral("10.9.8.6")));
	}
	QObject owner;
	Answers answers;
	HostLookup::lookup(name, &owner, answers.collect(), kLongMs);
	ASSERT_TRUE(waitFor([&answers]() { return !answers.results.empty(); }));
	EXPECT_TRUE(answers.results.front().found());
	EXPECT_LT(elapsed.elapsed(), kPromptMs);
	EXPECT_EQ(HostLookup::running(), 0);
	EXPECT_EQ(resolver.questions(), asked);

	// Older than kept, or its address failed: given at once, and asked again meanwhile.
	const auto askedAgainAtOnce = [&](const char* why) {
		SCOPED_TRACE(why);
		const int before = resolver.questions();
		QElapsedTimer atOnce;
		atOnce.start();
		const HostLookup::Result stale = HostLookup::resolve(name, kLongMs);
		EXPECT_LT(atOnce.elapsed(), 300) << "the asker waited for the name server";
		EXPECT_TRUE(stale.found());
		EXPECT_TRUE(waitFor([&resolver, before]() { return resolver.questions() > before; }));
		EXPECT_TRUE(waitFor([]() { return HostLookup::running() == 0; }, kLongMs));
		const int after = resolver.questions();
		EXPECT_TRUE(HostLookup::resolve(name, kLongMs).found());
		EXPECT_EQ(resolver.questions(), after) << "the new answer is kept";
	};
	clock.advance(1);
	askedAgainAtOnce("older than kept");

	// The name moved just after its answer was renewed, and a call to the old
	// address failed: the name is asked at once, before anyone asks for it,
	// and the next asker gets the new address.
	resolver.answerAfter(300, "10.9.8.4");
	const auto askedOnFailure = [&](const char* why) {
		SCOPED_TRACE(why);
		const int before = resolver.questions();
		HostLookup::askAgain(name);
		EXPECT_TRUE(waitFor([&resolver, before]() { return resolver.questions() > before; }));
		EXPECT_TRUE(waitFor([]() { return HostLookup::running() == 0; }, kLongMs));
		EXPECT_EQ(HostLookup::resolve(name, kLongMs).first(), QHostAddress(QStringLiteral("10.9.8.4")));
	};
	askedOnFailure("a failed call just after an answer");

	// Failed calls ask the name server at most once per FAILED_KEEP_MS.
	HostLookup::askAgain(name);
	EXPECT_EQ(HostLookup::running(), 0) << "a second failed call at once asked again";
	clock.advance(HostLookup::FAILED_KEEP_MS - 1);
	HostLookup::askAgain(name);
	EXPECT_EQ(HostLookup::running(), 0);
	clock.advance(1);
	askedOnFailure("a failed call once the failures' wait is over");
}

// A silent name server holds a blocking asker of a name only once: the next
// askers are answered at once while the lookup goes on, until an answer comes.
TEST_F(NetnsHostLookup, ASilentResolverHoldsOnlyTheFirstAskerOfAName)
{
	TestResolver resolver;
	const QString name = fresh("unanswered");

	QElapsedTimer clock;
	clock.start();
	EXPECT_EQ(HostLookup::resolve(name, 300).outcome, HostLookup::Outcome::TimedOut);
	EXPECT_GE(clock.elapsed(), 300);
	for (int call = 0; call < 20; ++call)
	{
		clock.restart();
		const HostLookup::Result later = HostLookup::resolve(name, kLongMs);
		EXPECT_FALSE(later.found());
		EXPECT_LT(clock.elapsed(), kPromptMs) << "call " << call << " waited for the silent name server";
	}
	// one lookup under way for all of them
	EXPECT_LE(HostLookup::running(), 1);

	// Once the name server answers, the answer comes to the next asker.
	resolver.answerAfter(0, "10.9.8.5");
	EXPECT_TRUE(waitFor([&name]() { return HostLookup::resolve(name, 100).found(); }, kLongMs));
}
