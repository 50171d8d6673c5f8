/*
 * Checks how processor and memory loads are worked out from proc files, and how performance
 * reports are stored, aged, broadcast and summed up in a log line. The reader tests put text files
 * below a temporary root and compare the JSON strings that come back. The counters tests push
 * reports through the process-wide GlobalSignals hub and look at the recorded signals straight
 * after each emit, so delivery has to be synchronous. The clock counts milliseconds, while reports
 * carry a timestamp in seconds and a minute number as token: 180000 ms, timestamp 180 and token 3
 * belong together.
 */
#include <gtest/gtest.h>

#include <json-utils/LogCapture.h>
#include <performance-counters/PerformanceCounters.h>
#include <performance-counters/SystemPerformanceCounters.h>
#include <utils/GlobalSignals.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <common/TestClock.h>

namespace {

// Three cores; the second sample adds 1000 ticks to the whole machine (250
// busy), and per core: 200 of 400 busy, 0 of 300 (iowait is idle), 33 of 100.
// Guest time is part of user time already and must not count twice.
const char* STAT_BEFORE = "cpu  1000 0 1000 8000 0 0 0 0 0 0\n"
						  "cpu0 500 0 500 4000 0 0 0 0 0 0\n"
						  "cpu1 500 0 500 4000 0 0 0 0 0 0\n"
						  "cpu2 0 0 0 0 0 0 0 0 0 0\n"
						  "intr 123456 1 2 3 4 5 6 7 8 9\n"
						  "ctxt 987654\n";
// Core 0 shows the guest rule: its ticks go from 5000 to 5400 without the 500 guest ticks, and its
// idle ticks from 4000 to 4200, so 200 of 400 were busy.
const char* STAT_AFTER = "cpu  1200 0 1050 8700 50 0 0 0 0 0\n"
						 "cpu0 600 0 600 4200 0 0 0 0 500 0\n"
						 "cpu1 500 0 500 4200 100 0 0 0 0 0\n"
						 "cpu2 20 3 10 67 0 0 0 0 0 0\n"
						 "intr 123999 1 2 3 4 5 6 7 8 9\n";
const char* MEMINFO = "MemTotal:       16318480 kB\n"
					  "MemFree:         1000000 kB\n"
					  "MemAvailable:   10000000 kB\n"
					  "Buffers:          200000 kB\n";

// Cores are fractions from 0 to 1, but the total is a percentage: 250 of 1000 ticks give 25. The
// long tail of the third value is 0.33 held as a float and printed as a double.
const QString CPU_JSON = QStringLiteral(R"({"cores":[0.5,0,0.33000001311302185],"total":25})");
const QString MEMORY_JSON = QStringLiteral(R"({"aspect":38,"takenMem":6171,"totalPhysMem":15936})");

// A throwaway root directory with a proc folder in it. The directory is deleted with the object,
// so a fixture has to outlive the reader or counters that use its root.
class ProcFixture
{
public:
	// QFile creates no missing directories, so the folder must exist before the first write.
	ProcFixture() { QDir(_root.path()).mkdir(QStringLiteral("proc")); }

	QString root() const { return _root.path(); }

	// Replaces the whole file, so a test can swap in the next sample between two readings. A
	// failed ASSERT_TRUE marks the test as failed but only leaves this method; the calling test
	// runs on.
	void write(const QString& name, const QByteArray& content)
	{
		// Closing happens in the destructor, which also flushes the buffered bytes; the content is
		// therefore complete on disk when the method returns.
		QFile file(_root.path() + QStringLiteral("/proc/") + name);
		ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
		file.write(content);
	}

private:
	QTemporaryDir _root;
};

TEST(SystemPerformanceCountersTest, LoadsFromProcFiles)
{
	ProcFixture proc;
	proc.write(QStringLiteral("stat"), STAT_BEFORE);
	proc.write(QStringLiteral("meminfo"), MEMINFO);

	SystemPerformanceCounters reader(proc.root());
	// The first call only takes the first processor sample.
	EXPECT_TRUE(reader.readCpuLoad().isEmpty());
	EXPECT_EQ(reader.readMemoryLoad(), MEMORY_JSON);

	proc.write(QStringLiteral("stat"), STAT_AFTER);
	// The load is the difference from the sample of the previous call, so the file has to change
	// between the two calls.
	EXPECT_EQ(reader.readCpuLoad(), CPU_JSON);
	// Nothing happened since: no load at all.
	EXPECT_EQ(reader.readCpuLoad(), QStringLiteral(R"({"cores":[0,0,0],"total":0})"));
	EXPECT_TRUE(reader.readCpuTemperature().isEmpty());
	EXPECT_TRUE(reader.readVoltage().isEmpty());
}

TEST(SystemPerformanceCountersTest, MissingOrMalformedFilesGiveNothing)
{
	struct Case
	{
		const char* name;
		// A null pointer means the file is not created at all, whereas an empty string creates an
		// empty file.
		const char* stat;
		const char* meminfo;
	};
	const Case cases[] = {
		{ "no files", nullptr, nullptr },
		{ "garbage", "cpu  x y z\n", "MemTotal: lots kB\nMemAvailable: few kB\n" },
		{ "no total line", "cpu0 1 2 3 4 5\n", "MemAvailable: 1000 kB\n" },
		{ "empty", "", "" },
		{ "zero memory", "cpu  1 1 1 1\n", "MemTotal: 0 kB\nMemAvailable: 0 kB\n" },
	};
	for (const Case& c : cases)
	{
		ProcFixture proc;
		if (c.stat != nullptr)
			proc.write(QStringLiteral("stat"), c.stat);
		if (c.meminfo != nullptr)
			proc.write(QStringLiteral("meminfo"), c.meminfo);
		SystemPerformanceCounters reader(proc.root());
		// The first call returns an empty string even for good data, so its result proves nothing
		// and is dropped. Only the second call can show that bad input gives no load.
		reader.readCpuLoad();
		// This case has numbers in its total line and is about the memory side only, so no
		// processor result is expected of it.
		if (QString(c.name) != QLatin1String("zero memory"))
		{
			EXPECT_TRUE(reader.readCpuLoad().isEmpty()) << c.name;
		}
		EXPECT_TRUE(reader.readMemoryLoad().isEmpty()) << c.name;
	}
}

// Takes the source first, in the order the tests think in; the constructor wants the id last. The
// timestamp is set by hand so that a report's age depends on the test's numbers alone.
PerformanceReport report(int type, int id, int64_t token, int64_t timestamp, double p1 = 0, int64_t p2 = 0,
	int64_t p3 = 0, int64_t p4 = 0, const QString& name = QString())
{
	PerformanceReport r(type, token, name, p1, p2, p3, p4, id);
	r.timestamp = timestamp;
	return r;
}

// The hub is shared by the whole process, so a report reaches every PerformanceCounters object
// alive at that moment.
void send(const PerformanceReport& r)
{
	emit GlobalSignals::getInstance()->SignalPerformanceNewReport(r);
}

// Needs at least one recorded signal, because last() must not be called on an empty list.
QJsonObject lastMessage(const QSignalSpy& spy)
{
	return spy.last().at(0).toJsonObject();
}

// Returns the stored sources as (type, id) pairs in broadcast order. The local spy sees just this
// broadcast, but a spy the test already holds on the same counters records it too, which matters
// for later counts.
QList<std::pair<int, int>> broadcastSources(PerformanceCounters& counters)
{
	QSignalSpy spy(&counters, &PerformanceCounters::SignalPerformanceStatisticsUpdated);
	counters.triggerBroadcast();
	QList<std::pair<int, int>> sources;
	for (const QJsonValue& value : lastMessage(spy).value(QStringLiteral("broadcast")).toArray())
		sources.append({ value[QStringLiteral("type")].toInt(), value[QStringLiteral("id")].toInt() });
	return sources;
}

TEST(PerformanceCountersTest, InfoRequestSendsSystemLoadsAndThrottles)
{
	ProcFixture proc;
	proc.write(QStringLiteral("stat"), STAT_BEFORE);
	proc.write(QStringLiteral("meminfo"), MEMINFO);
	// The counters run on a clock the test moves.
	testsupport::TestClock clock(0);
	PerformanceCounters counters(proc.root());
	QSignalSpy updates(&counters, &PerformanceCounters::SignalPerformanceStatisticsUpdated);
	QSignalSpy scans(GlobalSignals::getInstance(), &GlobalSignals::SignalDiscoveryRequestToScan);

	// First request (the first ten seconds after start are over): the
	// processor reader only opens, so memory alone is sent.
	clock.set(20000);
	counters.performanceInfoRequest(true);
	ASSERT_EQ(updates.size(), 1);
	const QJsonObject expectedMemory{ { "remove", false }, { "type", 5 }, { "token", 0 }, { "name", MEMORY_JSON },
		{ "param1", 0 }, { "param2", 0 }, { "param3", 0 }, { "param4", 0 }, { "id", -1 }, { "refresh", 100 } };
	EXPECT_EQ(lastMessage(updates), expectedMemory);
	ASSERT_EQ(scans.size(), 1);
	EXPECT_EQ(scans[0].at(0).value<DiscoveryRecord::Service>(), DiscoveryRecord::Service::RefreshAll);

	// Within 980 ms: nothing.
	clock.set(20979);
	counters.performanceInfoRequest(false);
	EXPECT_EQ(updates.size(), 1);

	proc.write(QStringLiteral("stat"), STAT_AFTER);
	clock.set(20980);
	counters.performanceInfoRequest(false);
	// One message from before plus two new ones, processor first and memory second. The processor
	// has a load now because this is its second sample.
	ASSERT_EQ(updates.size(), 3);
	const QJsonObject cpu = updates[1].at(0).toJsonObject();
	EXPECT_EQ(cpu[QStringLiteral("type")].toInt(), 4);
	EXPECT_EQ(cpu[QStringLiteral("name")].toString(), CPU_JSON);
	EXPECT_EQ(updates[2].at(0).toJsonObject()[QStringLiteral("type")].toInt(), 5);

	// The discovery refresh at most once per ten seconds.
	clock.set(30000);
	counters.performanceInfoRequest(false);
	EXPECT_EQ(scans.size(), 1);
	// Over ten seconds since the scan, but only 1 ms since the last accepted request.
	clock.set(30001);
	counters.performanceInfoRequest(false);
	EXPECT_EQ(scans.size(), 1); // throttled request: not even looked at
	clock.set(31000);
	counters.performanceInfoRequest(false);
	EXPECT_EQ(scans.size(), 2);

	// The loads are sent, never stored.
	EXPECT_TRUE(broadcastSources(counters).isEmpty());
}

TEST(PerformanceCountersTest, StoreKeepsNewestPerSourceOrderedAndDropsStaleOnes)
{
	// The counters run on a clock the test moves.
	testsupport::TestClock clock(0);
	PerformanceCounters counters;
	QSignalSpy updates(&counters, &PerformanceCounters::SignalPerformanceStatisticsUpdated);
	clock.set(180000); // minute 3

	send(report(orvexium::LED, 0, 3, 180, 24.0));
	send(report(orvexium::VIDEO_GRABBER, -1, 3, 180, 25.0));
	send(report(orvexium::LED, 1, 3, 180));
	send(report(orvexium::INSTANCE, 1, 3, 180));
	// Same source as the next report, so seven reports leave six stored sources, and the later
	// values win.
	send(report(orvexium::INSTANCE, 0, 3, 170, 10.0));
	send(report(orvexium::INSTANCE, 0, 3, 180, 20.0, 1200));
	// A type outside 1..7 is kept as UNKNOWN.
	send(report(42, 2, 3, 180));
	ASSERT_EQ(updates.size(), 7);
	for (const QList<QVariant>& update : std::as_const(updates))
		EXPECT_FALSE(update.at(0).toJsonObject()[QStringLiteral("remove")].toBool());

	const QJsonObject expected{ { "remove", false }, { "type", 2 }, { "token", 3 }, { "name", "" }, { "param1", 20.0 },
		{ "param2", 1200 }, { "param3", 0 }, { "param4", 0 }, { "id", 0 }, { "refresh", 60 } };
	EXPECT_EQ(updates[5].at(0).toJsonObject(), expected);

	// Sorted by id first and by type second: the grabber with id -1 leads, then types 2 and 3 of
	// id 0, then the same types of id 1.
	const QList<std::pair<int, int>> order{ { 1, -1 }, { 2, 0 }, { 3, 0 }, { 2, 1 }, { 3, 1 }, { 8, 2 } };
	EXPECT_EQ(broadcastSources(counters), order);

	// A placeholder made now outlives the periodic reports.
	emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(true, orvexium::LED, 5, QStringLiteral("wled"));
	QJsonObject placeholder = lastMessage(updates);
	EXPECT_EQ(placeholder[QStringLiteral("token")].toInt(), -1);
	EXPECT_EQ(placeholder[QStringLiteral("param1")].toDouble(), -1.0);
	EXPECT_EQ(placeholder[QStringLiteral("param4")].toInt(), -1);
	EXPECT_EQ(placeholder[QStringLiteral("name")].toString(), QStringLiteral("wled"));
	// refresh = max(minute + 1, 180 / 60 + 2) * 60 - 180
	EXPECT_EQ(placeholder[QStringLiteral("refresh")].toInt(), 120);

	// 64 s later nothing is stale yet.
	clock.set(244000);
	// Also drops the broadcast that the helper triggered, which this spy recorded as well.
	updates.clear();
	send(report(orvexium::LED, 0, 4, 244));
	EXPECT_EQ(updates.size(), 1);

	// 65 s: every periodic report of another source goes, announced; the
	// arriving source's own one is replaced without a removal.
	clock.set(245000);
	updates.clear();
	send(report(orvexium::INSTANCE, 0, 4, 245));
	QList<std::pair<int, int>> removed;
	for (const QList<QVariant>& update : std::as_const(updates))
	{
		const QJsonObject message = update.at(0).toJsonObject();
		// The arriving report's own update has remove set to false and is skipped here.
		if (message[QStringLiteral("remove")].toBool())
			removed.append({ message[QStringLiteral("type")].toInt(), message[QStringLiteral("id")].toInt() });
	}
	const QList<std::pair<int, int>> expectedRemoved{ { 1, -1 }, { 2, 1 }, { 3, 1 }, { 8, 2 } };
	EXPECT_EQ(removed, expectedRemoved);
	const QList<std::pair<int, int>> kept{ { 2, 0 }, { 3, 0 }, { 3, 5 } };
	EXPECT_EQ(broadcastSources(counters), kept);

	// The placeholder lasts 125 s; the LED report of 244 s is still fresh.
	clock.set(305000);
	send(report(orvexium::INSTANCE, 0, 5, 305));
	const QList<std::pair<int, int>> last{ { 2, 0 }, { 3, 0 } };
	EXPECT_EQ(broadcastSources(counters), last);
}

TEST(PerformanceCountersTest, StoppedSourceIsRemovedAndAnnouncedEvenWithoutReport)
{
	// The counters run on a clock the test moves.
	testsupport::TestClock clock(0);
	PerformanceCounters counters;
	QSignalSpy updates(&counters, &PerformanceCounters::SignalPerformanceStatisticsUpdated);
	clock.set(120000);
	send(report(orvexium::LED, 3, 2, 120));

	GlobalSignals* hub = GlobalSignals::getInstance();
	// LED 9 never reported, yet its removal is announced like that of LED 3. A removal message
	// carries only the three keys compared below.
	emit hub->SignalPerformanceStateChanged(false, orvexium::LED, 9);
	emit hub->SignalPerformanceStateChanged(false, orvexium::LED, 3);
	ASSERT_EQ(updates.size(), 3);
	const QJsonObject never{ { "remove", true }, { "type", 3 }, { "id", 9 } };
	const QJsonObject stopped{ { "remove", true }, { "type", 3 }, { "id", 3 } };
	EXPECT_EQ(updates[1].at(0).toJsonObject(), never);
	EXPECT_EQ(updates[2].at(0).toJsonObject(), stopped);
	EXPECT_TRUE(broadcastSources(counters).isEmpty());
}

TEST(PerformanceCountersTest, SummaryLineOnceEverySourceReportedForTheSameMinute)
{
	LogCapture log(QStringLiteral("PERFORMANCE"));
	// The counters run on a clock the test moves.
	testsupport::TestClock clock(0);
	PerformanceCounters counters;
	clock.set(180000);
	const QString usb = QStringLiteral("[USB: FPS = 25.00, decoding = 4ms, frames = 1500, invalid = 2, mode = direct]");
	const QString instance = QStringLiteral("[INSTANCE0: FPS = 24.50, processed = 1470]");
	const QString led = QStringLiteral("[LED0: FPS = 24.33, send = 1460, processed = 1470, dropped = 10]");

	// Sent in reverse of the printed order, which shows that the line follows the stored order and
	// not the order of arrival. The mode comes from the text in brackets in the grabber's name;
	// without brackets it reads signal-detection.
	send(report(orvexium::LED, 0, 3, 180, 24.333, 1460, 1470, 10));
	send(report(orvexium::INSTANCE, 0, 3, 180, 24.5, 1470));
	send(report(orvexium::VIDEO_GRABBER, -1, 3, 180, 25.0, 4, 1500, 2, QStringLiteral("USB capture (direct)")));
	ASSERT_FALSE(log.lines().isEmpty());
	// Earlier reports may print lines of their own, as each can complete the set of sources known
	// so far, so only the last line is compared.
	EXPECT_EQ(log.lines().last(), QStringLiteral("INFO ") + usb + ", " + instance + ", " + led);

	// Another minute for one source: the others have not caught up yet.
	log.clear();
	// The token decides which minute a report belongs to. The clock stays at 180 s, so the older
	// reports do not go stale and still hold the line back.
	send(report(orvexium::INSTANCE, 0, 4, 240, 24.5, 1470));
	EXPECT_TRUE(log.lines().isEmpty());
	send(report(orvexium::LED, 0, 4, 240, 24.333, 1460, 1470, 10));
	EXPECT_TRUE(log.lines().isEmpty());
	send(report(orvexium::VIDEO_GRABBER, -1, 4, 240, 30.0, 5, 1800, 0, QStringLiteral("USB capture")));
	ASSERT_EQ(log.lines().size(), 1);
	EXPECT_TRUE(log.lines()[0].contains(QStringLiteral("mode = signal-detection")));

	// A starting source holds the line back until it reports.
	log.clear();
	// The placeholder has token -1, which matches no reported minute.
	emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(true, orvexium::LED, 1);
	send(report(orvexium::INSTANCE, 0, 4, 241, 24.5, 1470));
	EXPECT_TRUE(log.lines().isEmpty());
	// Withdrawn, the next report prints again.
	emit GlobalSignals::getInstance()->SignalPerformanceStateChanged(false, orvexium::LED, 1);
	EXPECT_TRUE(log.lines().isEmpty());
	send(report(orvexium::INSTANCE, 0, 4, 242, 24.5, 1470));
	ASSERT_EQ(log.lines().size(), 1);
}

TEST(PerformanceCountersTest, FirstMinuteReportsPrintNothing)
{
	LogCapture log(QStringLiteral("PERFORMANCE"));
	// The counters run on a clock the test moves.
	testsupport::TestClock clock(0);
	PerformanceCounters counters;
	clock.set(30000);
	// Both sources agree on token 0, so the line would be due if minute 0 were not left out.
	send(report(orvexium::INSTANCE, 0, 0, 30, 24.5, 1470));
	send(report(orvexium::LED, 0, 0, 30, 24.5, 1470));
	EXPECT_TRUE(log.lines().isEmpty());
}

} // namespace
