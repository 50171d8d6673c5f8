/*
 * Tests the uptime clock, the file helpers and the release of objects that live in other threads.
 * Log checks go through LogCollector, which gathers the records of a logger named after the
 * running test and puts the global log level back when it goes. Deletion checks use Probe, whose
 * destructor writes its number and thread into variables of the test, to be read once the release
 * has returned. Printed text is caught by a capture that starts before the call under test and is
 * read with finish().
 */
#include <gtest/gtest.h>

#include <utils/FileUtils.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>
#include <utils/UptimeClock.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <functional>
#include <mutex>

#include <unistd.h>

#include <common/StdoutCapture.h>
#include <common/TestClock.h>

namespace {


// Logger whose records are collected; repeat state settled before use.
class LogCollector
{
public:
	LogCollector()
	{
		// Needs a running test, as current_test_info() is null outside one. In the test
		// ReadsUtf8Text the name becomes UTILS_TEST_READSUTF8TEXT, so each test here collects from
		// a logger of its own.
		_name = QStringLiteral("UTILS_TEST_%1")
					.arg(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()).toUpper());
		_log = Logger::getInstance(_name);
		_log->setMinLevel(Logger::DEBUG);
		// Flushed before the connect below, so a line left over from earlier use does not land in
		// records.
		_log->flushRepeatedLine();
		// The level is shared by all loggers; it is kept here for the destructor to restore, or
		// later tests would run with the changed one.
		_savedGlobal = Logger::getLogLevel();
		Logger::setLogLevel(0);
		// A direct connection runs the lambda inside the emit, so records is filled without an
		// event loop. The lambda holds this, so a collector must stay where it was built.
		QObject::connect(_log, &Logger::newLogMessage, _log,
			[this](const Logger::T_LOG_MESSAGE& m) { records.append(m); }, Qt::DirectConnection);
	}
	~LogCollector()
	{
		// The flush comes while the connection and records still exist; the logger is given up
		// last, after its final use.
		_log->flushRepeatedLine();
		Logger::setLogLevel(_savedGlobal);
		Logger::deleteInstance(_name);
	}
	Logger* log() const { return _log; }

	QList<Logger::T_LOG_MESSAGE> records;

private:
	QString _name;
	Logger* _log = nullptr;
	int _savedGlobal = 0;
};

// Records in which thread it was destroyed and in which order.
class Probe : public QObject
{
public:
	// Keeps references, so the mutex, the list and the pointer must outlive the probe; the tests
	// declare them first.
	Probe(int id, std::mutex& mutex, QList<int>& order, QThread*& destroyedIn)
		: _id(id), _mutex(mutex), _order(order), _destroyedIn(destroyedIn)
	{
	}
	~Probe() override
	{
		// The destructor may run in a worker thread while the list belongs to the test's thread.
		std::lock_guard<std::mutex> lock(_mutex);
		_order.append(_id);
		_destroyedIn = QThread::currentThread();
	}

private:
	int _id;
	std::mutex& _mutex;
	QList<int>& _order;
	// A reference to the test's own pointer: the result must survive the probe that writes it.
	QThread*& _destroyedIn;
};

} // namespace

TEST(UptimeClockTest, CountsMillisecondsFromStartWithoutGoingBack)
{
	EXPECT_TRUE(UptimeClock::isHighResolutionSteady());

	int64_t previous = UptimeClock::now();
	int64_t previousHigh = UptimeClock::nowHighResolution();
	EXPECT_GE(previous, 0);
	EXPECT_GE(previousHigh, 0);
	for (int i = 0; i < 1000; ++i)
	{
		const int64_t now = UptimeClock::now();
		const int64_t high = UptimeClock::nowHighResolution();
		// Equal readings are allowed, since many rounds fit into one millisecond.
		ASSERT_GE(now, previous);
		ASSERT_GE(high, previousHigh);
		previous = now;
		previousHigh = high;
	}

	// Both count from load time, not from the epoch or the machine's boot.
	QThread::msleep(20);
	EXPECT_GE(UptimeClock::now(), 20);
	// The bound is one day, 86,400,000 ms; a count from the epoch would be far above it. The cast
	// keeps the product in 64 bits.
	EXPECT_LT(UptimeClock::now(), int64_t(24) * 3600 * 1000);
}

// A test time holds both clocks still, in every thread, until the test steps
// it; when it goes the real clock reads on from where it is.
TEST(UptimeClockTest, TestTimeHoldsBothClocksUntilStepped)
{
	const int64_t realBefore = UptimeClock::now();
	{
		testsupport::TestClock clock(5000);
		EXPECT_EQ(UptimeClock::now(), 5000);
		EXPECT_EQ(UptimeClock::nowHighResolution(), 5000);

		// Real time passes; the clocks do not move.
		const auto start = std::chrono::steady_clock::now();
		// The wait is timed with steady_clock because UptimeClock stands still here and a loop on
		// it would not end.
		while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3))
			std::this_thread::yield();
		EXPECT_EQ(UptimeClock::now(), 5000);
		EXPECT_EQ(UptimeClock::nowHighResolution(), 5000);

		clock.advance(1500);
		EXPECT_EQ(UptimeClock::now(), 6500);
		// Unlike the real clock, test time may be set back: from 6500 to 7.
		clock.set(7);
		int64_t seenInThread = -1;
		// The join makes the value safe to read here; the initial -1 shows that the thread really
		// stored a reading.
		std::thread([&seenInThread]() { seenInThread = UptimeClock::nowHighResolution(); }).join();
		EXPECT_EQ(seenInThread, 7);
	}

	const int64_t realAfter = UptimeClock::now();
	EXPECT_GE(realAfter, realBefore);
	EXPECT_GE(UptimeClock::nowHighResolution(), realBefore);
	{
		// Without a start time it holds the present reading.
		testsupport::TestClock clock;
		EXPECT_GE(clock.now(), realAfter);
		EXPECT_EQ(UptimeClock::now(), clock.now());
	}
	// Real again: it moves on by itself.
	const int64_t released = UptimeClock::now();
	const auto start = std::chrono::steady_clock::now();
	// Usually ends with the next millisecond. The limit of 20 seconds turns a clock that stays
	// held into a failed check instead of a hang.
	while (UptimeClock::now() == released && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
		std::this_thread::yield();
	EXPECT_GT(UptimeClock::now(), released);
}

TEST(FileUtilsTest, FileNameIsTheLastPathComponent)
{
	// Only the part after the last separator counts, with all its suffixes; a path that ends in a
	// separator has an empty name.
	const std::pair<QString, QString> cases[] = {
		{ "/usr/share/orvexium/lut.3d", "lut.3d" },
		{ "relative/dir/name.tar.zst", "name.tar.zst" },
		{ "plain.txt", "plain.txt" },
		{ "/trailing/separator/", "" },
		{ "", "" },
	};
	for (const auto& [path, expected] : cases)
		EXPECT_EQ(FileUtils::getFileName(path), expected) << path.toStdString();
}

TEST(FileUtilsTest, ReadsUtf8Text)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const QString path = dir.filePath(QStringLiteral("text.json"));
	// The dash takes three bytes in UTF-8 and ö and ß two each, so reading the file byte by byte
	// as Latin-1 would give a different, longer text.
	const QString content = QStringLiteral("{\"name\": \"Wohnzimmer – Größe\"}\nline two\n");
	{
		// The inner scope closes the file, which writes out its buffer before the file is read
		// below.
		QFile file(path);
		ASSERT_TRUE(file.open(QFile::WriteOnly));
		file.write(content.toUtf8());
	}

	LogCollector collector;
	QString data;
	EXPECT_TRUE(FileUtils::fileExists(path, collector.log()));
	EXPECT_TRUE(FileUtils::readFile(path, data, collector.log()));
	EXPECT_EQ(data, content);
	EXPECT_TRUE(collector.records.isEmpty());
}

TEST(FileUtilsTest, MissingFileIsLoggedUnlessIgnored)
{
	QTemporaryDir dir;
	const QString path = dir.filePath(QStringLiteral("missing.json"));
	LogCollector collector;
	// A failed read must leave the caller's string as it was; the text set here would show a
	// change.
	QString data = QStringLiteral("untouched");

	EXPECT_FALSE(FileUtils::readFile(path, data, collector.log(), true));
	EXPECT_TRUE(collector.records.isEmpty());

	EXPECT_FALSE(FileUtils::readFile(path, data, collector.log(), false));
	// One record in total: the ignored call added none, and the existence check reports the
	// missing file without a second record for the failed read.
	ASSERT_EQ(collector.records.size(), 1);
	EXPECT_EQ(collector.records[0].message, QStringLiteral("File does not exist: %1").arg(path));
	EXPECT_EQ(collector.records[0].level, Logger::ERROR);
	EXPECT_EQ(collector.records[0].function, QStringLiteral("FileUtils::fileExists"));
	EXPECT_EQ(data, QStringLiteral("untouched"));

	// Without a logger nothing is logged and nothing breaks.
	EXPECT_FALSE(FileUtils::readFile(path, data, nullptr, false));
}

TEST(FileUtilsTest, FileThatCannotBeOpenedIsReported)
{
	QTemporaryDir dir;
	LogCollector collector;
	QString data;

	// A directory exists but cannot be read as a text file.
	const QString path = dir.filePath(QStringLiteral("folder"));
	// The folder passes the existence check, so the failure shows up at opening and is reported by
	// resolveFileError instead of fileExists.
	ASSERT_TRUE(QDir().mkpath(path));
	EXPECT_FALSE(FileUtils::readFile(path, data, collector.log(), true));
	EXPECT_TRUE(collector.records.isEmpty());

	EXPECT_FALSE(FileUtils::readFile(path, data, collector.log(), false));
	ASSERT_EQ(collector.records.size(), 1);
	EXPECT_EQ(collector.records[0].function, QStringLiteral("FileUtils::resolveFileError"));
	// Either text will do: they belong to OpenError and PermissionsError, as the table in the next
	// test shows.
	EXPECT_TRUE(collector.records[0].message == QStringLiteral("Can't open file: %1").arg(path)
		|| collector.records[0].message == QStringLiteral("Permission Error at file: %1").arg(path))
		<< collector.records[0].message.toStdString();
}

TEST(FileUtilsTest, FileErrorsGiveTheirMessages)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const QString missing = dir.filePath(QStringLiteral("missing file.json"));
	const QString existing = dir.filePath(QStringLiteral("existing.json"));
	{
		QFile file(existing);
		ASSERT_TRUE(file.open(QFile::WriteOnly));
		file.write("{}");
	}

	// Each case drives a real file into one error state.
	const struct
	{
		QFileDevice::FileError error;
		QString path;
		// Gets a QFile that is not open yet and must leave it in the state named by error; the
		// file is still alive when the message is resolved.
		std::function<void(QFile&)> fail;
		int level;
		const char* format;
	} cases[] = {
		{ QFileDevice::NoError, missing, [](QFile&) {}, Logger::DEBUG, "No error occurred while procesing file: %1" },
		{ QFileDevice::ReadError, QStringLiteral("/proc/self/mem"),
			[](QFile& f) {
				char c;
				// Offset 0 of the process's own memory is normally not mapped, so opening works
				// and the read fails.
				if (f.open(QFile::ReadOnly | QFile::Unbuffered))
					f.read(&c, 1);
			},
			Logger::ERROR, "Can't read file: %1" },
		{ QFileDevice::ResourceError, QStringLiteral("/dev/full"),
			[](QFile& f) {
				// Writes to /dev/full fail for lack of space. Unbuffered, the error appears in
				// write() itself; with a buffer it would come only at the flush, after the check.
				if (f.open(QFile::WriteOnly | QFile::Unbuffered))
					f.write("x");
			},
			Logger::ERROR, "Resource Error while processing file: %1" },
		{ QFileDevice::OpenError, missing, [](QFile& f) { f.open(QFile::ReadOnly); }, Logger::ERROR,
			"Can't open file: %1" },
		{ QFileDevice::RemoveError, missing, [](QFile& f) { f.remove(); }, Logger::ERROR,
			"Failed to remove file: %1" },
		{ QFileDevice::RenameError, missing, [&](QFile& f) { f.rename(dir.filePath(QStringLiteral("renamed"))); },
			Logger::ERROR, "Failed to rename file: %1" },
		{ QFileDevice::PositionError, existing,
			[](QFile& f) {
				// The offset is 2 to the power of 62, which needs the cast to qint64. The case
				// relies on the file system refusing it.
				if (f.open(QFile::ReadOnly | QFile::Unbuffered))
					f.seek(qint64(1) << 62);
			},
			Logger::ERROR, "Position Error while processing file: %1" },
		{ QFileDevice::ResizeError, missing, [](QFile& f) { f.resize(10); }, Logger::ERROR,
			"Resize Error while processing file: %1" },
		{ QFileDevice::PermissionsError, missing, [](QFile& f) { f.setPermissions(QFile::ReadOwner); },
			Logger::ERROR, "Permission Error at file: %1" },
		{ QFileDevice::CopyError, missing, [&](QFile& f) { f.copy(dir.filePath(QStringLiteral("copy"))); },
			Logger::ERROR, "Error during file copy of file: %1" },
	};

	LogCollector collector;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(int(c.error));
		// One collector serves all cases, so it is emptied for the count of one record to hold for
		// each.
		collector.records.clear();
		QFile file(c.path);
		c.fail(file);
		// Makes sure the case reached its error state before the message is judged; a mismatch
		// ends the whole test, including the cases after it.
		ASSERT_EQ(file.error(), c.error);
		FileUtils::resolveFileError(file, collector.log());
		ASSERT_EQ(collector.records.size(), 1);
		EXPECT_EQ(collector.records[0].message, QString::fromLatin1(c.format).arg(c.path));
		EXPECT_EQ(collector.records[0].level, c.level);
		EXPECT_EQ(collector.records[0].function, QStringLiteral("FileUtils::resolveFileError"));
	}
}

TEST(SmartPointerTest, LogRemovalWritesToStandardOutput)
{
	StdoutCapture out;
	SmartPointer::logRemoval(QStringLiteral("VideoGrabber"));
	EXPECT_EQ(out.finish(), QStringLiteral("SmartPointer is removing: VideoGrabber\n"));
}

TEST(SmartPointerTest, ObjectsAreDeletedInTheirOwnThreadInListOrder)
{
	std::mutex mutex;
	QList<int> order;
	QThread* destroyedIn[3] = {};

	auto* thread = new QThread();
	// Turns null when the thread object is deleted, which the raw pointer cannot tell.
	QPointer<QThread> threadAlive(thread);
	QList<QObject*> objects;
	for (int i = 0; i < 3; ++i)
	{
		// Built without a parent, because moveToThread refuses an object that has one.
		auto* probe = new Probe(i, mutex, order, destroyedIn[i]);
		probe->moveToThread(thread);
		objects.append(probe);
	}
	objects.insert(1, nullptr); // a null entry is skipped
	thread->start();
	// The release must meet a running thread: for one that was not started, objects are deleted in
	// the caller's thread, as ThreadStatesAndNullObject shows.
	while (!thread->isRunning())
		QThread::yieldCurrentThread();
	// After the release this is just an address to compare with; the thread object behind it is
	// gone.
	QThread* const worker = thread;

	StdoutCapture out;
	SmartPointer::deleteObjectsInThread(QStringLiteral("Probes"), thread, objects);
	EXPECT_EQ(out.finish(), QStringLiteral("SmartPointer is removing: Probes\n"));

	EXPECT_TRUE(threadAlive.isNull());
	EXPECT_EQ(order, (QList<int>{ 0, 1, 2 }));
	for (QThread* t : destroyedIn)
		EXPECT_EQ(t, worker);
}

// An object of the released thread asks the releasing thread for an answer
// with a blocking queued call just before the thread quits (as an API object
// of a service thread may do during shutdown): the serving release answers it.
// The plain release would wait for the thread for ever; a watchdog turns such
// a hang into a failure of the program.
TEST(SmartPointerTest, ServingReleaseAnswersBlockingCallsOfTheReleasedThread)
{
	QObject answerer; // lives in this thread
	std::atomic<int> answer{ 0 };
	std::atomic<bool> done{ false };
	std::atomic<bool> asking{ false };
	std::thread watchdog([&done]() {
		// 300 rounds of 100 ms give the release about 30 seconds. Checking done in each round
		// keeps the join below short when all goes well.
		for (int i = 0; i < 300 && !done; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if (!done)
		{
			std::fprintf(stderr, "the serving release did not answer the blocking call\n");
			std::abort();
		}
	});

	auto* thread = new QThread();
	auto* asker = new QObject();
	asker->moveToThread(thread);
	thread->start();
	QMetaObject::invokeMethod(asker, [&answerer, &answer, &asking]() {
		// Set before the blocking call: this thread spins on the flag without running events, so
		// setting it after the call would leave both threads waiting for each other.
		asking = true;
		int value = 0;
		const bool called =
			QMetaObject::invokeMethod(&answerer, []() { return 42; }, Qt::BlockingQueuedConnection, &value);
		// Tells the outcomes apart: 42 is the answer, -1 a call that could not be made, 0 a lambda
		// that did not run.
		answer = called ? value : -1;
	}, Qt::QueuedConnection);
	// the release starts while the call is on its way (events of this thread are not run meanwhile)
	while (!asking)
		QThread::yieldCurrentThread();

	StdoutCapture out;
	SmartPointer::deleteObjectsInThreadServingCalls(QStringLiteral("Service"), thread, { asker });
	EXPECT_EQ(out.finish(), QStringLiteral("SmartPointer is removing: Service\n"));
	// Must come before the join, or the watchdog would run out its time and abort the program.
	done = true;
	watchdog.join();
	EXPECT_EQ(answer, 42);
}

TEST(SmartPointerTest, ThreadStatesAndNullObject)
{
	std::mutex mutex;
	QList<int> order;
	QThread* destroyedIn = nullptr;

	// Never started: the object goes at once, in the caller's thread.
	{
		auto* thread = new QThread();
		QPointer<QThread> threadAlive(thread);
		auto* probe = new Probe(1, mutex, order, destroyedIn);
		probe->moveToThread(thread);
		StdoutCapture out;
		SmartPointer::deleteObjectInThread(QStringLiteral("NotStarted"), thread, probe);
		EXPECT_EQ(out.finish(), QStringLiteral("SmartPointer is removing: NotStarted\n"));
		EXPECT_EQ(order, QList<int>{ 1 });
		// The probe had been moved to the new thread, but with no event loop running there the
		// caller deletes it itself.
		EXPECT_EQ(destroyedIn, QThread::currentThread());
		EXPECT_TRUE(threadAlive.isNull());
	}

	// Running thread without an object: still stopped, waited for and deleted.
	{
		auto* thread = new QThread();
		QPointer<QThread> threadAlive(thread);
		bool finished = false;
		// Direct, so the lambda runs as the signal is emitted; a queued call would need an event
		// loop in this thread, which the test does not run.
		QObject::connect(thread, &QThread::finished, thread, [&] { finished = true; }, Qt::DirectConnection);
		thread->start();
		StdoutCapture out;
		SmartPointer::deleteObjectInThread(QStringLiteral("Empty"), thread, nullptr);
		out.finish();
		EXPECT_TRUE(finished);
		EXPECT_TRUE(threadAlive.isNull());
	}

	// No thread at all: the object is still released.
	{
		auto* probe = new Probe(2, mutex, order, destroyedIn);
		StdoutCapture out;
		SmartPointer::deleteObjectInThread(QStringLiteral("NoThread"), nullptr, probe);
		out.finish();
		// The list still holds the 1 from the first block, so the blocks depend on their order.
		EXPECT_EQ(order, (QList<int>{ 1, 2 }));
	}
}
