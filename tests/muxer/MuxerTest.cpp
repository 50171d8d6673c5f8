#include <gtest/gtest.h>

#include <base/Muxer.h>
#include <utils/Logger.h>

#include <common/TestClock.h>
#include <common/WaitFor.h>

#include <QSignalSpy>
#include <QStringList>

namespace {

// Records the muxer's public signals in the order they arrive.
class SignalLog
{
public:
	explicit SignalLog(Muxer& muxer)
	{
		QObject::connect(&muxer, &Muxer::SignalVisiblePriorityChanged,
			[this](quint8 priority) { events << QString("visible %1").arg(priority); });
		QObject::connect(&muxer, &Muxer::SignalVisibleComponentChanged,
			[this](orvexium::Components comp) { events << QString("component %1").arg(int(comp)); });
		QObject::connect(&muxer, &Muxer::SignalPrioritiesChanged, [this]() { events << QString("priorities"); });
	}

	QStringList events;
};

class LogCapture
{
public:
	explicit LogCapture(Logger* log)
	{
		_connection = QObject::connect(log, &Logger::newLogMessage,
			[this](const Logger::T_LOG_MESSAGE& message) { lines << message.message; });
	}
	~LogCapture() { QObject::disconnect(_connection); }

	QStringList lines;

private:
	QMetaObject::Connection _connection;
};

} // namespace

class MuxerTest : public testing::Test
{
protected:
	void SetUp() override { Logger::getInstance("MUXER7")->setMinLevel(Logger::DEBUG); }

	Muxer muxer{ 7, 10, nullptr };
};

TEST_F(MuxerTest, StartsWithTheBlackInputOnly)
{
	EXPECT_EQ(muxer.getCurrentPriority(), 255);
	EXPECT_EQ(muxer.getPreviousPriority(), 255);
	EXPECT_TRUE(muxer.isSourceAutoSelectEnabled());
	ASSERT_EQ(muxer.getInputs().keys(), QList<int>{ 255 });

	const MuxerInput lowest = muxer.getInputInfo(255);
	EXPECT_EQ(lowest.timeout, -1);
	EXPECT_EQ(lowest.componentId, orvexium::COLOR);
	EXPECT_EQ(lowest.origin, QString("System"));
	EXPECT_EQ(lowest.staticColor, ColorRgb::BLACK);

	// Absent priorities answer with the 255 record; 255 can not be cleared.
	EXPECT_EQ(muxer.getInputInfo(17).priority, 255);
	EXPECT_TRUE(muxer.hasPriority(255));
	EXPECT_FALSE(muxer.hasPriority(17));
	EXPECT_FALSE(muxer.clearInput(255));
	EXPECT_TRUE(muxer.hasPriority(255));
}

TEST_F(MuxerTest, NewInputIsInactiveUntilSetAndLowerNumberWins)
{
	SignalLog log(muxer);

	muxer.registerInput(100, orvexium::VIDEOGRABBER, "System");
	EXPECT_EQ(muxer.getInputInfo(100).timeout, Muxer::PRIORITY_INACTIVE);
	EXPECT_EQ(muxer.getCurrentPriority(), 255);
	EXPECT_TRUE(log.events.isEmpty());

	// Timeout 0 is active without expiry.
	ASSERT_TRUE(muxer.setInput(100, 0));
	EXPECT_EQ(muxer.getCurrentPriority(), 100);
	EXPECT_EQ(log.events, (QStringList{ "visible 100", QString("component %1").arg(int(orvexium::VIDEOGRABBER)), "priorities" }));

	// A higher number stays hidden; the current priority is lower, so the
	// activation itself is announced.
	log.events.clear();
	muxer.registerInput(150, orvexium::COLOR, "127.0.0.1", ColorRgb::RED);
	ASSERT_TRUE(muxer.setInput(150, -1));
	EXPECT_EQ(muxer.getCurrentPriority(), 100);
	EXPECT_EQ(log.events, QStringList{ "priorities" });

	// A lower number takes over.
	log.events.clear();
	muxer.registerInput(50, orvexium::COLOR, "127.0.0.1", ColorRgb::BLUE);
	ASSERT_TRUE(muxer.setInput(50, -1));
	EXPECT_EQ(muxer.getCurrentPriority(), 50);
	EXPECT_EQ(muxer.getPreviousPriority(), 100);
	EXPECT_EQ(log.events, (QStringList{ "visible 50", QString("component %1").arg(int(orvexium::COLOR)), "priorities" }));

	// Deactivating it hands back to 100.
	log.events.clear();
	ASSERT_TRUE(muxer.setInputInactive(50));
	EXPECT_EQ(muxer.getCurrentPriority(), 100);
	EXPECT_TRUE(muxer.setInputInactive(50));
	EXPECT_TRUE(muxer.hasPriority(50));

	// Refreshing an active input changes nothing visible.
	log.events.clear();
	EXPECT_TRUE(muxer.setInput(100, 0));
	EXPECT_TRUE(log.events.isEmpty());
}

TEST_F(MuxerTest, ReRegistrationUpdatesTheInputAndKeepsItsTimeout)
{
	muxer.registerInput(20, orvexium::COLOR, "a", ColorRgb::RED);
	ASSERT_TRUE(muxer.setInput(20, -1));

	QSignalSpy priorities(&muxer, &Muxer::SignalPrioritiesChanged);
	muxer.registerInput(20, orvexium::COLOR, "b", ColorRgb::GREEN, 1, "owner");
	const MuxerInput input = muxer.getInputInfo(20);
	EXPECT_EQ(input.timeout, -1);
	EXPECT_EQ(input.origin, QString("b"));
	EXPECT_EQ(input.staticColor, ColorRgb::GREEN);
	EXPECT_EQ(input.smooth_cfg, 1u);
	EXPECT_EQ(input.owner, QString("owner"));
	EXPECT_EQ(priorities.count(), 1);

	// The image receiver re-registers for every frame: no notice for it.
	muxer.registerInput(30, orvexium::FLATBUFSERVER, "client");
	priorities.clear();
	muxer.registerInput(30, orvexium::FLATBUFSERVER, "client");
	muxer.registerInput(30, orvexium::FLATBUFSERVER, "client");
	EXPECT_EQ(priorities.count(), 0);
}

// Another kind taking over the entry of the shown priority is reported at
// once (the visible priority stays); on a hidden priority it is not.
TEST_F(MuxerTest, AnotherKindTakingOverTheShownEntryIsReportedAtOnce)
{
	muxer.registerInput(20, orvexium::EFFECT, "a");
	ASSERT_TRUE(muxer.setInput(20, -1));
	muxer.registerInput(40, orvexium::COLOR, "b");
	ASSERT_TRUE(muxer.setInput(40, -1));

	SignalLog log(muxer);
	muxer.registerInput(40, orvexium::FLATBUFSERVER, "b");
	EXPECT_TRUE(log.events.filter("component").isEmpty()) << log.events.join(", ").toStdString();

	log.events.clear();
	muxer.registerInput(20, orvexium::COLOR, "c", ColorRgb::BLUE);
	EXPECT_EQ(log.events, QStringList({ QString("component %1").arg(int(orvexium::COLOR)), "priorities" }));
	EXPECT_EQ(muxer.getCurrentPriority(), 20);
	EXPECT_EQ(muxer.getInputInfo(20).timeout, -1);
}

TEST_F(MuxerTest, UnregisteredPriorityIsRefused)
{
	LogCapture log(Logger::getInstance("MUXER7"));
	EXPECT_FALSE(muxer.setInput(42, -1));
	EXPECT_FALSE(muxer.setInputInactive(42));
	EXPECT_EQ(log.lines.count(
				  "setInput() used without registerInput() for priority '42', probably the priority reached timeout"),
		2);
	EXPECT_FALSE(muxer.setPriority(42));
	EXPECT_EQ(muxer.getCurrentPriority(), 255);
}

// The input is there for exactly its time: still shown one millisecond
// before, gone at the millisecond it expires.
TEST_F(MuxerTest, TimedInputExpiresAndVisiblePriorityFallsBack)
{
	testsupport::TestClock clock;
	muxer.registerInput(80, orvexium::VIDEOGRABBER, "System");
	ASSERT_TRUE(muxer.setInput(80, -1));
	muxer.registerInput(60, orvexium::COLOR, "127.0.0.1", ColorRgb::RED);
	ASSERT_TRUE(muxer.setInput(60, 1000));
	ASSERT_EQ(muxer.getCurrentPriority(), 60);
	EXPECT_EQ(muxer.getInputInfo(60).timeout, clock.now() + 1000);

	LogCapture log(Logger::getInstance("MUXER7"));
	QSignalSpy visible(&muxer, &Muxer::SignalVisiblePriorityChanged);
	clock.advance(999);
	muxer.setCurrentTime();
	EXPECT_TRUE(muxer.hasPriority(60));
	EXPECT_EQ(muxer.getCurrentPriority(), 60);
	EXPECT_EQ(visible.count(), 0);

	clock.advance(1);
	muxer.setCurrentTime();
	ASSERT_EQ(visible.count(), 1);
	EXPECT_EQ(visible.first().first().value<quint8>(), 80);
	EXPECT_EQ(muxer.getCurrentPriority(), 80);
	EXPECT_EQ(muxer.getPreviousPriority(), 60);
	EXPECT_FALSE(muxer.hasPriority(60));
	EXPECT_TRUE(log.lines.contains("Timeout clear for priority 60"));
}

TEST_F(MuxerTest, CountdownNoticesAreThrottled)
{
	QSignalSpy priorities(&muxer, &Muxer::SignalPrioritiesChanged);

	// The first notice goes out at once; those that follow while it blocks
	// are folded into one retry.
	for (int i = 0; i < 5; ++i)
		muxer.timeTrigger();
	EXPECT_EQ(priorities.count(), 1);

	EXPECT_TRUE(testsupport::waitFor([&priorities]() { return priorities.count() >= 2; }))
		<< "the folded retry never came";
}

TEST_F(MuxerTest, TimedUserInputsTriggerNoticesWhileCountingDown)
{
	// A capture input counting down triggers no notice.
	muxer.registerInput(70, orvexium::VIDEOGRABBER, "System");
	ASSERT_TRUE(muxer.setInput(70, 60000));
	SignalLog log(muxer);
	muxer.setCurrentTime();
	EXPECT_TRUE(log.events.isEmpty());

	// An effect counting down does, during the walk and so before the change
	// of the visible priority; the next run falls within the block.
	muxer.registerInput(60, orvexium::EFFECT, "System");
	ASSERT_TRUE(muxer.setInput(60, 60000));
	EXPECT_EQ(log.events,
		(QStringList{ "priorities", "visible 60", QString("component %1").arg(int(orvexium::EFFECT)), "priorities" }));

	log.events.clear();
	muxer.setCurrentTime();
	EXPECT_TRUE(log.events.isEmpty());
}

TEST_F(MuxerTest, ManualSelectionAndRelease)
{
	muxer.registerInput(10, orvexium::COLOR, "a");
	ASSERT_TRUE(muxer.setInput(10, -1));
	muxer.registerInput(200, orvexium::VIDEOGRABBER, "System");
	ASSERT_TRUE(muxer.setInput(200, -1));
	ASSERT_EQ(muxer.getCurrentPriority(), 10);

	ASSERT_TRUE(muxer.setPriority(200));
	EXPECT_FALSE(muxer.isSourceAutoSelectEnabled());
	EXPECT_EQ(muxer.getCurrentPriority(), 200);

	// Switching off again is refused: it is off already.
	EXPECT_FALSE(muxer.setSourceAutoSelectEnabled(false));

	// An inactive manual choice stays visible.
	ASSERT_TRUE(muxer.setInputInactive(200));
	EXPECT_EQ(muxer.getCurrentPriority(), 200);

	// Release: automatic selection shows the lowest active number again.
	ASSERT_TRUE(muxer.setSourceAutoSelectEnabled(true));
	EXPECT_TRUE(muxer.isSourceAutoSelectEnabled());
	EXPECT_EQ(muxer.getCurrentPriority(), 10);

	// Back to the remembered manual choice.
	ASSERT_TRUE(muxer.setSourceAutoSelectEnabled(false));
	EXPECT_EQ(muxer.getCurrentPriority(), 200);
}

TEST_F(MuxerTest, RemovedManualChoiceFallsBackToAutomatic)
{
	LogCapture log(Logger::getInstance("MUXER7"));

	muxer.registerInput(10, orvexium::COLOR, "a");
	ASSERT_TRUE(muxer.setInput(10, -1));
	muxer.registerInput(20, orvexium::IMAGE, "b");
	ASSERT_TRUE(muxer.setInput(20, -1));
	ASSERT_TRUE(muxer.setPriority(20));
	ASSERT_EQ(muxer.getCurrentPriority(), 20);

	ASSERT_TRUE(muxer.clearInput(20));
	EXPECT_TRUE(muxer.isSourceAutoSelectEnabled());
	EXPECT_EQ(muxer.getCurrentPriority(), 10);
	EXPECT_TRUE(log.lines.contains(
		"The manual selected priority '20' is no longer available, switching to auto selection"));

	// The manual choice is gone, so automatic selection can not be switched off.
	log.lines.clear();
	EXPECT_FALSE(muxer.setSourceAutoSelectEnabled(false));
	EXPECT_TRUE(log.lines.contains(
		"Can't disable auto selection, as the last manual selected priority (20) is no longer available"));
}

TEST_F(MuxerTest, ClearAllKeepsCaptureReceiverAndReservedInputs)
{
	struct Input
	{
		int priority;
		orvexium::Components component;
		bool survives;
	};
	const Input inputs[] = {
		{ 1, orvexium::COLOR, false },
		{ 2, orvexium::EFFECT, false },
		{ 3, orvexium::IMAGE, false },
		{ 100, orvexium::FLATBUFSERVER, true },
		{ 240, orvexium::VIDEOGRABBER, true },
		{ 245, orvexium::SYSTEMGRABBER, true },
		{ 253, orvexium::COLOR, false },
		{ 254, orvexium::EFFECT, true },
	};
	for (const Input& input : inputs)
	{
		muxer.registerInput(input.priority, input.component, "x");
		ASSERT_TRUE(muxer.setInput(input.priority, -1));
	}

	muxer.clearAll(false);
	for (const Input& input : inputs)
		EXPECT_EQ(muxer.hasPriority(input.priority), input.survives) << input.priority;
	EXPECT_TRUE(muxer.hasPriority(255));
	EXPECT_EQ(muxer.getCurrentPriority(), 100);

	EXPECT_TRUE(muxer.clearInput(254));
	EXPECT_FALSE(muxer.hasPriority(254));
}

TEST_F(MuxerTest, ForcedClearResetsSilently)
{
	muxer.registerInput(5, orvexium::COLOR, "a");
	ASSERT_TRUE(muxer.setInput(5, -1));
	muxer.registerInput(240, orvexium::VIDEOGRABBER, "System");
	ASSERT_TRUE(muxer.setInput(240, -1));

	SignalLog log(muxer);
	muxer.clearAll(true);
	EXPECT_TRUE(log.events.isEmpty());
	EXPECT_EQ(muxer.getCurrentPriority(), 255);
	EXPECT_EQ(muxer.getPreviousPriority(), 5);
	EXPECT_EQ(muxer.getInputs().keys(), QList<int>{ 255 });

	// The visible component was COLOR and the black input is COLOR too:
	// the next selection reports nothing.
	muxer.setCurrentTime();
	EXPECT_TRUE(log.events.isEmpty());
}
