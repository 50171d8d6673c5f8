/*
 * Tests the logger from the call at a log line to the places a record ends up: the newLogMessage
 * signal, the console, the manager's buffer and the last-error text. The fixture gives each test a
 * logger named after the test and puts shared state back afterwards, since levels, the manager and
 * the per-thread repeat state outlive a single test. RecordSpy listens to the logger's signal,
 * StdoutCapture takes the console text, and lastStored() reads the newest entry of the manager's
 * buffer. Two further tests check, without a logger, how a compiler's function signature is
 * reduced to class and method name.
 */
#include <gtest/gtest.h>

#include <utils/Logger.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QMetaType>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <common/StdoutCapture.h>

namespace {


// Collects the records a logger emits (what it prints), from any thread.
class RecordSpy
{
public:
	explicit RecordSpy(Logger* log)
	{
		// The direct connection runs the lambda in the thread that logs, so a worker's record is
		// here as soon as its call returns, without an event loop. That is also why the list needs
		// the mutex.
		_connection = QObject::connect(log, &Logger::newLogMessage, log,
			[this](const Logger::T_LOG_MESSAGE& message) {
				std::lock_guard<std::mutex> lock(_mutex);
				_records.append(message);
			},
			Qt::DirectConnection);
	}
	// The lambda holds this, so the connection must end before the members go. Disconnecting does
	// not wait for a call still running in another thread; the tests join their workers first.
	~RecordSpy() { QObject::disconnect(_connection); }

	QStringList messages() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		QStringList result;
		for (const auto& record : _records)
			result << record.message;
		return result;
	}
	// Returns a copy taken under the lock, so a test can index it while the logger goes on
	// emitting.
	QList<Logger::T_LOG_MESSAGE> records() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _records;
	}

private:
	mutable std::mutex _mutex;
	QList<Logger::T_LOG_MESSAGE> _records;
	QMetaObject::Connection _connection;
};

// Order matters at both ends: SetUp() saves the global level before changing it, and TearDown()
// deletes the logger last because flushing still uses it.
class LoggerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_savedGlobalLevel = Logger::getLogLevel();
		// With a global level of 0 the logger's own minimum decides, which is what the tests set
		// through setMinLevel().
		Logger::setLogLevel(0);
		_name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()).toUpper();
		_log = Logger::getInstance(_name);
		// Settle the repeat state this thread kept from earlier tests.
		_log->flushRepeatedLine();
		_manager = LoggerManager::getInstance();
	}

	// Flushing comes first, while the logger still exists, as it may have a summary to emit. The
	// manager is switched on again in case a test left it off, which would cost later tests their
	// stored records. After deleteInstance() _log must not be used.
	void TearDown() override
	{
		_log->flushRepeatedLine();
		_manager->handleNewState(true);
		Logger::setLogLevel(_savedGlobalLevel);
		Logger::deleteInstance(_name);
	}

	int _savedGlobalLevel = 0;
	QString _name;
	Logger* _log = nullptr;
	std::shared_ptr<LoggerManager> _manager;
};

// An empty buffer gives an empty object, because last() needs at least one element. Looking up
// "message" in it then yields an empty string, and the caller's comparison fails normally.
QJsonObject lastStored(LoggerManager& manager)
{
	const QJsonArray buffer = manager.getLogMessageBuffer();
	return buffer.isEmpty() ? QJsonObject() : buffer.last().toObject();
}

} // namespace

TEST_F(LoggerTest, LevelTestFollowsGlobalAndOwnLevel)
{
	struct Case
	{
		int global;
		int minimum;
		int level;
		bool passes;
	};
	// A global level other than 0 replaces the logger's own minimum, in both directions. With
	// global 2 an INFO passes although the minimum is WARNING, -1 lets a DEBUG through, and 5
	// holds back even an ERROR on a logger open to DEBUG.
	const Case cases[] = {
		{ 0, Logger::WARNING, Logger::INFO, false },
		{ 0, Logger::WARNING, Logger::WARNING, true },
		{ 0, Logger::INFO, Logger::DEBUG, false },
		{ 2, Logger::WARNING, Logger::INFO, true },
		{ 2, Logger::WARNING, Logger::DEBUG, false },
		{ -1, Logger::WARNING, Logger::DEBUG, true },
		{ 5, Logger::DEBUG, Logger::ERROR, false },
	};

	Logger::forceConsoleOutput();
	int n = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "global " << c.global << " minimum " << c.minimum << " level " << c.level);
		Logger::setLogLevel(c.global);
		_log->setMinLevel(c.minimum);
		RecordSpy spy(_log);
		// The number makes each text unique. Otherwise the repeat filter could swallow a line, and
		// after a filtered call lastStored(), which then still returns an older record, could
		// match by accident.
		const QString text = QStringLiteral("case %1").arg(++n);

		StdoutCapture out;
		// Each of these macros has its level fixed in its name, so a level known only at run time
		// needs a switch.
		switch (c.level)
		{
		case Logger::DEBUG:
			Debug(_log, "case %d", n);
			break;
		case Logger::INFO:
			Info(_log, "case %d", n);
			break;
		case Logger::WARNING:
			Warning(_log, "case %d", n);
			break;
		default:
			Error(_log, "case %d", n);
			break;
		}
		// The capture is read before the checks, so that gtest's failure messages, which also go
		// to stdout, cannot get into the text under test.
		const QString printed = out.finish();

		EXPECT_EQ(_log->isLevelEnabled(c.level), c.passes);
		EXPECT_EQ(spy.messages(), c.passes ? QStringList{ text } : QStringList{});
		EXPECT_EQ(printed.contains(text), c.passes);
		EXPECT_EQ(lastStored(*_manager)[QStringLiteral("message")].toString() == text, c.passes);
	}
}

TEST_F(LoggerTest, DisabledLoggerDropsEvenErrors)
{
	RecordSpy spy(_log);
	_log->setEnabled(false);
	Error(_log, "dropped");
	// This call goes round the macros, so it shows that the logger itself refuses the record, not
	// just the test in front of a macro's arguments.
	_log->logMessage(Logger::ERROR, __FILE__, QStringLiteral("X::y"), __LINE__, "dropped too");
	_log->setEnabled(true);
	Error(_log, "kept");
	EXPECT_EQ(spy.messages(), QStringList{ QStringLiteral("kept") });
}

TEST_F(LoggerTest, FilteredCallDoesNotEvaluateItsArguments)
{
	_log->setMinLevel(Logger::WARNING);
	// The macros must test the level before they touch their arguments. Were Debug() or Info() a
	// plain function, both increments would run and the count would be 2.
	int evaluated = 0;
	Debug(_log, "%d", ++evaluated);
	Info(_log, "%d", ++evaluated);
	EXPECT_EQ(evaluated, 0);
}

TEST_F(LoggerTest, RepeatedLinesAreSwallowedAndSummarised)
{
	struct Case
	{
		int identical;
		QStringList expected; // what is emitted after the identical run and one different line
	};
	const QString same = QStringLiteral("same");
	auto run = [&](int count) {
		QStringList lines;
		for (int i = 0; i < count; ++i)
			lines << same;
		return lines;
	};
	// Ten identical lines are emitted, the rest are swallowed until a different line comes. The
	// summary's number is one less than the lines swallowed, so 11 lines (one swallowed) give no
	// summary, 12 give "1 times" and 20 give "9 times". Of 202 lines, 10 are emitted, 191
	// swallowed (summary 190), and the last is printed again.
	const Case cases[] = {
		{ 9, run(9) << QStringLiteral("different") },
		{ 11, run(10) << QStringLiteral("different") },
		{ 12, run(10) << QStringLiteral("Previous line repeats 1 times") << QStringLiteral("different") },
		{ 20, run(10) << QStringLiteral("Previous line repeats 9 times") << QStringLiteral("different") },
		// At a count of 200 the summary is forced and the line printed again.
		{ 202, run(10) << QStringLiteral("Previous line repeats 190 times") << same << QStringLiteral("different") },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.identical << " identical lines");
		RecordSpy spy(_log);
		for (int i = 0; i < c.identical; ++i)
			Info(_log, "same");
		// The summary is not written when the repeats stop but when the next different line
		// arrives, so each run needs this call.
		Info(_log, "different");
		EXPECT_EQ(spy.messages(), c.expected);
		_log->flushRepeatedLine();
	}
}

TEST_F(LoggerTest, SummaryCarriesTheRepeatedRecord)
{
	RecordSpy spy(_log);
	for (int i = 0; i < 12; ++i)
		Warning(_log, "disk %s", "full");
	Info(_log, "next");

	const auto records = spy.records();
	// Ten warnings, one summary and "next" make 12 records, which puts the summary at index 10. It
	// takes level, line and logger name from the repeated warning, not from the INFO line that
	// triggered it.
	ASSERT_EQ(records.size(), 12);
	const Logger::T_LOG_MESSAGE& summary = records[10];
	EXPECT_EQ(summary.message, QStringLiteral("Previous line repeats 1 times"));
	EXPECT_EQ(summary.level, Logger::WARNING);
	EXPECT_EQ(summary.line, records[0].line);
	EXPECT_EQ(summary.loggerName, _name);
	EXPECT_EQ(records[11].message, QStringLiteral("next"));
}

TEST_F(LoggerTest, RepeatsAreCountedPerThreadAndPerLine)
{
	RecordSpy spy(_log);

	// Two call sites with the same text alternate: never a repeat.
	for (int i = 0; i < 12; ++i)
	{
		Info(_log, "alternating");
		Info(_log, "alternating");
	}
	// A repeat needs the same call site as well as the same text, so all 2 x 12 lines come
	// through.
	EXPECT_EQ(spy.messages().size(), 24);

	// Ten lines on this thread, one from another thread, one more here:
	// the other thread's line is new there, the last one here is swallowed.
	RecordSpy spy2(_log);
	auto logShared = [this] { Info(_log, "shared text"); }; // one call site for both threads
	for (int i = 0; i < 10; ++i)
		logShared();
	std::thread worker(logShared);
	worker.join();
	logShared();
	EXPECT_EQ(spy2.messages().size(), 11);

	// A record left in the queue could be delivered by a later test's processEvents() and counted
	// there; the next test expects exactly one relayed record.
	QCoreApplication::processEvents(); // deliver the worker's queued record to the manager
}

TEST_F(LoggerTest, RecordFromAnotherThreadReachesTheManagerQueued)
{
	// A queued connection copies its arguments through the type's metatype, so without a valid one
	// the worker's record could not be queued.
	EXPECT_TRUE(QMetaType::fromName("Logger::T_LOG_MESSAGE").isValid());

	QList<Logger::T_LOG_MESSAGE> relayed;
	auto connection = QObject::connect(_manager.get(), &LoggerManager::newLogMessage, _manager.get(),
		[&](const Logger::T_LOG_MESSAGE& message) { relayed.append(message); });

	std::thread worker([this] { Warning(_log, "from worker %d", 7); });
	worker.join();
	EXPECT_TRUE(relayed.isEmpty()); // queued to the manager's thread
	QCoreApplication::processEvents();
	// The lambda refers to the local list, so the connection must not outlive this function.
	QObject::disconnect(connection);

	ASSERT_EQ(relayed.size(), 1);
	EXPECT_EQ(relayed[0].message, QStringLiteral("from worker 7"));
	EXPECT_EQ(relayed[0].loggerName, _name);
}

TEST_F(LoggerTest, RecordHoldsCallSiteDetails)
{
	RecordSpy spy(_log);
	_log->setMinLevel(Logger::DEBUG);
	const qint64 before = QDateTime::currentMSecsSinceEpoch();
	// This line must stay directly above the Debug() call. Anything put between them, even a
	// comment, makes the expected line number wrong.
	const int line = __LINE__ + 1;
	Debug(_log, "value %d of %s", 42, QSTRING_CSTR(QStringLiteral("größe")));

	const auto records = spy.records();
	ASSERT_EQ(records.size(), 1);
	const Logger::T_LOG_MESSAGE& r = records[0];
	EXPECT_EQ(r.loggerName, _name);
	EXPECT_EQ(r.function, QStringLiteral("LoggerTest_RecordHoldsCallSiteDetails_Test::TestBody"));
	EXPECT_EQ(r.line, line);
	EXPECT_EQ(r.fileName, QStringLiteral("LoggerTest.cpp"));
	EXPECT_GE(r.utime, before);
	EXPECT_EQ(r.message, QStringLiteral("value 42 of größe"));
	EXPECT_EQ(r.level, Logger::DEBUG);
	EXPECT_EQ(r.levelString, QStringLiteral("DEBUG"));

	// A record built by hand starts as INFO with line and time at 0; a test further down relies on
	// such a record when it calls write() itself.
	const Logger::T_LOG_MESSAGE defaults;
	EXPECT_EQ(defaults.level, Logger::INFO);
	EXPECT_EQ(defaults.line, 0);
	EXPECT_EQ(defaults.utime, 0);
}

TEST_F(LoggerTest, ConsoleLineLayout)
{
	Logger::forceConsoleOutput();
	// The console column for the name is 22 characters wide. This name loses its last three
	// letters there, while a shorter one such as CONSOLELINELAYOUT (17) is filled up with five
	// spaces.
	const QString longName = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXY"); // 25 characters
	Logger* longLog = Logger::getInstance(longName);
	longLog->flushRepeatedLine();
	RecordSpy spy(longLog);
	_log->setMinLevel(Logger::DEBUG);

	StdoutCapture out;
	Info(longLog, "plain info");
	Error(_log, "bad thing");
	// As in the test above, nothing may come between this line and the Debug() call.
	const int debugLine = __LINE__ + 1;
	Debug(_log, "details %d", 3);
	const QStringList lines = out.finish().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
	// Deleting the logger ends the spy's connection, but the spy keeps its own copies of the
	// records, so they can still be read below.
	Logger::deleteInstance(longName);

	ASSERT_EQ(lines.size(), 3);
	const QString time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
	const QString paddedName = QRegularExpression::escape(_name.leftJustified(22, QLatin1Char(' '), true));
	// INFO and ERROR lines carry only time, name, level and text; a DEBUG line also names file,
	// line and function before the bar. The anchors ^ and $ make sure that nothing else is printed
	// around them.
	const QString expected[] = {
		QStringLiteral("^%1 ABCDEFGHIJKLMNOPQRSTUV : <INFO> plain info$").arg(time),
		QStringLiteral("^%1 %2 : <ERROR> bad thing$").arg(time, paddedName),
		QStringLiteral("^%1 %2 : <DEBUG> LoggerTest\\.cpp:%3:LoggerTest_ConsoleLineLayout_Test::TestBody\\(\\) \\| details 3$")
			.arg(time, paddedName)
			.arg(debugLine),
	};
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(QRegularExpression(expected[i]).match(lines[i]).hasMatch()) << lines[i].toStdString();

	// The record keeps the whole name.
	ASSERT_EQ(spy.records().size(), 1);
	EXPECT_EQ(spy.records()[0].loggerName, longName);
}

TEST_F(LoggerTest, LongTextIsCutTo1023Bytes)
{
	Logger::forceConsoleOutput();
	RecordSpy spy(_log);
	const QByteArray ascii(2000, 'x');
	// 1022 ASCII bytes and a two-byte character that does not fit whole.
	const QByteArray split = QByteArray(1022, 'a') + QStringLiteral("é").toUtf8() + "tail";

	StdoutCapture out;
	Info(_log, "%s", ascii.constData());
	Info(_log, "%s", split.constData());
	const QStringList lines = out.finish().split(QLatin1Char('\n'), Qt::SkipEmptyParts);

	const QStringList messages = spy.messages();
	ASSERT_EQ(messages.size(), 2);
	EXPECT_EQ(messages[0], QString(1023, QLatin1Char('x')));
	// The first byte of the é would be byte 1023 and its second byte 1024. Keeping half a
	// character would leave invalid UTF-8, so the cut falls back to 1022 bytes.
	EXPECT_EQ(messages[1], QString(1022, QLatin1Char('a')));
	ASSERT_EQ(lines.size(), 2);
	EXPECT_TRUE(lines[0].endsWith(QStringLiteral("<INFO> ") + QString(1023, QLatin1Char('x'))));
	EXPECT_EQ(lastStored(*_manager)[QStringLiteral("message")].toString(), messages[1]);
}

// Whatever a message holds, each record is one line without terminal
// commands: on the console, in the stored buffer, in the relayed record and
// in the last error; printable text (non-ASCII too) stays as it is.
TEST_F(LoggerTest, ControlCharactersOfAMessageAreEscapedWhereverTheLineGoes)
{
	Logger::forceConsoleOutput();
	_log->setMinLevel(Logger::DEBUG);
	RecordSpy spy(_log);
	struct Case
	{
		int level;
		QByteArray text;
		QString expected;
	};
	// A control character becomes \x and two hex digits of its code point, not of its UTF-8 bytes:
	// U+0085 is encoded as C2 85 and shown as \x85. A backslash already in the text is left alone,
	// so the last case comes out unchanged.
	const Case cases[] = {
		{ Logger::DEBUG, "Register new input 'O\nFAKELINE\x1b[31m'", "Register new input 'O\\x0aFAKELINE\\x1b[31m'" },
		{ Logger::INFO, "cr\rlf\r\ntab\tnul-less bell\a del\x7f", "cr\\x0dlf\\x0d\\x0atab\\x09nul-less bell\\x07 del\\x7f" },
		{ Logger::WARNING, QStringLiteral("C1 next line\u0085 csi\u009b1m").toUtf8(), "C1 next line\\x85 csi\\x9b1m" },
		{ Logger::ERROR, QStringLiteral("K\u00fcche \u5ba2\u5385 \\x0a stays").toUtf8(), QStringLiteral("K\u00fcche \u5ba2\u5385 \\x0a stays") },
	};

	StdoutCapture out;
	for (const Case& c : cases)
		ORVEXIUM_LOG(_log, c.level, "%s", c.text.constData());
	// a record built elsewhere is written by the same rule
	Logger::T_LOG_MESSAGE built;
	built.loggerName = _name;
	built.message = QStringLiteral("built\nby hand\x1b");
	built.levelString = QStringLiteral("INFO");
	// write() takes a finished record and skips the formatting of the macros. The fifth message
	// expected below shows that it escapes the text and emits the signal as well.
	_log->write(built);
	const QString printed = out.finish();

	const QStringList messages = spy.messages();
	ASSERT_EQ(messages.size(), 5);
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(messages[i], cases[i].expected) << i;
	EXPECT_EQ(messages[4], QStringLiteral("built\\x0aby hand\\x1b"));

	const QStringList lines = printed.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
	// Five records give exactly five lines only if no newline inside a message reached the
	// console.
	ASSERT_EQ(lines.size(), 5) << printed.toStdString();
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(lines[i].endsWith(cases[i].expected)) << lines[i].toStdString();
	// colours, when the console is a terminal, are the logger's own and never inside the text
	for (const QString& line : lines)
		EXPECT_FALSE(line.contains(QLatin1Char('\r'))) << line.toStdString();

	const QJsonArray buffer = _manager->getLogMessageBuffer();
	for (const QJsonValue& entry : buffer)
	{
		const QString message = entry.toObject()[QStringLiteral("message")].toString();
		EXPECT_FALSE(std::any_of(message.cbegin(), message.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
			<< message.toStdString();
	}
	EXPECT_TRUE(Logger::getLastError().endsWith(cases[3].expected)) << Logger::getLastError().toStdString();
}

// The warning before and the info after the error leave the last error alone; only the ERROR text
// is kept, with date, time and logger name in front.
TEST_F(LoggerTest, LastErrorNamesTimeLoggerAndText)
{
	Warning(_log, "only a warning");
	Error(_log, "broken %s", "pipe");
	Info(_log, "after");
	const QRegularExpression pattern(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[%1\\] broken pipe$")
										 .arg(QRegularExpression::escape(_name)));
	EXPECT_TRUE(pattern.match(Logger::getLastError()).hasMatch()) << Logger::getLastError().toStdString();
}

TEST_F(LoggerTest, ManagerKeepsTheLast500Records)
{
	// The texts differ, so no line is swallowed as a repeat. Records 0 to 500 are one more than
	// the buffer holds, so record 0 drops out and record 1 is the oldest.
	for (int i = 0; i < 501; ++i)
		Info(_log, "record %d", i);

	const QJsonArray buffer = _manager->getLogMessageBuffer();
	ASSERT_EQ(buffer.size(), 500);
	const QJsonObject first = buffer.first().toObject();
	EXPECT_EQ(first[QStringLiteral("message")].toString(), QStringLiteral("record 1"));
	EXPECT_EQ(buffer.last().toObject()[QStringLiteral("message")].toString(), QStringLiteral("record 500"));

	QStringList keys = first.keys();
	keys.sort();
	EXPECT_EQ(keys, (QStringList{ "fileName", "function", "levelString", "line", "loggerName", "message", "utime" }));
	EXPECT_EQ(first[QStringLiteral("loggerName")].toString(), _name);
	EXPECT_EQ(first[QStringLiteral("levelString")].toString(), QStringLiteral("INFO"));
	EXPECT_EQ(first[QStringLiteral("fileName")].toString(), QStringLiteral("LoggerTest.cpp"));
	// Line and time are stored as strings in the JSON, so a reader has to convert them before
	// using them as numbers.
	EXPECT_TRUE(first[QStringLiteral("line")].isString());
	EXPECT_GT(first[QStringLiteral("line")].toString().toInt(), 0);
	EXPECT_TRUE(first[QStringLiteral("utime")].isString());
	EXPECT_GT(first[QStringLiteral("utime")].toString().toLongLong(), 0);
}

TEST_F(LoggerTest, DisabledManagerKeepsOnlyErrors)
{
	QStringList relayed;
	auto connection = QObject::connect(_manager.get(), &LoggerManager::newLogMessage, _manager.get(),
		[&](const Logger::T_LOG_MESSAGE& message) { relayed << message.message; });
	// The marker is stored while the manager is still on. It must end up directly before the
	// error, which proves that the two lines in between were dropped from the buffer too.
	Info(_log, "marker");

	_log->newState(false); // reaches the manager through the logger's connection
	Info(_log, "not kept");
	Warning(_log, "not kept either");
	Error(_log, "kept error");
	_manager->handleNewState(true);
	QObject::disconnect(connection);

	EXPECT_EQ(relayed, (QStringList{ "marker", "kept error" }));
	const QJsonArray buffer = _manager->getLogMessageBuffer();
	ASSERT_GE(buffer.size(), 2);
	EXPECT_EQ(buffer[buffer.size() - 2].toObject()[QStringLiteral("message")].toString(), QStringLiteral("marker"));
	EXPECT_EQ(buffer.last().toObject()[QStringLiteral("message")].toString(), QStringLiteral("kept error"));
}

TEST_F(LoggerTest, RegistrySharesLoggersByName)
{
	EXPECT_EQ(Logger::getInstance(_name), _log);
	EXPECT_EQ(_log->getName(), _name);

	const QString other = _name + QStringLiteral("_OTHER");
	// A level may be set for a name before its logger exists. It then wins over the minimum passed
	// to getInstance(), here ERROR over DEBUG.
	Logger::setLogLevel(Logger::ERROR, other);
	Logger* created = Logger::getInstance(other, Logger::DEBUG);
	EXPECT_EQ(created->getMinLevel(), Logger::ERROR);
	EXPECT_EQ(Logger::getLogLevel(other), Logger::ERROR);
	Logger::deleteInstance(other);
	EXPECT_EQ(Logger::getLogLevel(other), Logger::INFO); // no longer registered

	EXPECT_EQ(Logger::levelToString(0), QString());
	EXPECT_EQ(Logger::levelToString(Logger::WARNING), QStringLiteral("WARNING"));
}

TEST(LoggerFunctionName, TakesClassAndMethodFromPrettyNames)
{
	struct Case
	{
		const char* pretty;
		const char* expected;
	};
	// Return type, parameters, trailing qualifiers, template arguments and the "[with ...]" part
	// are dropped, as are unnamed namespaces in both spellings. Operators are the hard cases: in
	// "operator bool" the space belongs to the name, in "operator()()" the first pair of brackets
	// does, and in "operator<" the sign opens no template list.
	const Case cases[] = {
		{ "void Foo::bar(int) const", "Foo::bar" },
		{ "static QString ns::Foo::baz(const QString&)", "ns::Foo::baz" },
		{ "int main()", "main" },
		{ "ns::Foo::Foo()", "ns::Foo::Foo" },
		{ "virtual ns::Foo::~Foo()", "ns::Foo::~Foo" },
		{ "virtual void LoggerTest_X_Test::TestBody()", "LoggerTest_X_Test::TestBody" },
		{ "std::map<int, std::__cxx11::basic_string<char> > ns::Foo::m()", "ns::Foo::m" },
		{ "const char* Foo::name() const &&", "Foo::name" },
		{ "void Foo::run() noexcept", "Foo::run" },
		// templates
		{ "T ns::Foo::tmpl(T) [with T = std::__cxx11::basic_string<char>]", "ns::Foo::tmpl" },
		{ "void ns::Bar<A, N>::go() [with A = std::map<int, int>; int N = 3]", "ns::Bar::go" },
		{ "void Box<std::pair<int, int> >::put(const std::pair<int, int>&)", "Box::put" },
		// lambdas are named after the function around them
		{ "ns::Foo::tmpl<std::__cxx11::basic_string<char> >(std::__cxx11::basic_string<char>)::<lambda(int)>",
			"ns::Foo::tmpl" },
		{ "ns::Foo::tmpl<int>(int)::<lambda(int)>::<lambda()>", "ns::Foo::tmpl" },
		{ "main()::<lambda()>", "main" },
		{ "void Dev::open()::<lambda(QNetworkReply*)>", "Dev::open" },
		// operators
		{ "bool ns::Foo::operator==(const ns::Foo&) const", "ns::Foo::operator==" },
		{ "ns::Foo::operator bool() const", "ns::Foo::operator bool" },
		{ "void ns::Foo::operator()()", "ns::Foo::operator()" },
		{ "ns::Foo& ns::Foo::operator<<(int)", "ns::Foo::operator<<" },
		{ "bool operator<(const ns::Foo&, const ns::Foo&)", "operator<" },
		{ "auto Foo::operator<=>(const Foo&) const", "Foo::operator<=>" },
		{ "void* Pool::operator new(std::size_t)", "Pool::operator new" },
		// other shapes
		{ "static void (* ns::Foo::fp())(int)", "ns::Foo::fp" },
		{ "void {anonymous}::Anon::f() &&", "Anon::f" },
		{ "void (anonymous namespace)::Anon::g()", "Anon::g" },
		{ "plainName", "plainName" },
	};
	for (const Case& c : cases)
		EXPECT_EQ(logger_detail::functionName(c.pretty), QString::fromLatin1(c.expected)) << c.pretty;
}

TEST(LoggerFunctionName, MalformedTextFallsBackWithoutCrashing)
{
	const char* cases[] = { "", "(", ")", "))((", "void f(", "void ()", "<<<>", "operator", "a::<lambda(",
		"x [with T = int", "void Foo<int::bar()", "(((((((((()))))))))))" };
	for (const char* text : cases)
	{
		const QString name = logger_detail::functionName(text);
		// Only empty input may give an empty name; any other text must yield something to print.
		// Beyond that the loop checks that parsing ends on unbalanced brackets.
		EXPECT_TRUE(name == QString::fromLatin1(text) || !name.isEmpty()) << text;
	}
	EXPECT_EQ(logger_detail::functionName(nullptr), QString());
	// When the angle brackets do not balance, the whole text comes back unchanged instead of a
	// guessed part of it.
	EXPECT_EQ(logger_detail::functionName("void Foo<int::bar()"), QStringLiteral("void Foo<int::bar()"));
}
