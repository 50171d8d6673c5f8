// The default LUT as the running daemon creates it: on the first LUT request
// of the process, once, never over a LUT another writer put in place
// meanwhile, and stopped cleanly when the daemon ends during the creation.
//
// A request counts once per process, so the scenarios after the first run
// in child processes: this program again, with a filter that runs one of the
// disabled child tests below.

#include <common/LogSpy.h>
#include <common/PeerProcess.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>

#include <lut-calibrator/LutCalibrator.h>
#include <orvexium/SignalHandler.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstdio>

using testsupport::LogSpy;
using testsupport::TestDaemon;
using testsupport::waitFor;

namespace {

[[maybe_unused]] const TestDaemon* s_daemon = &TestDaemon::get();

// The whole creation under the sanitizers on a busy machine.
constexpr int CREATION_MS = 300000;
constexpr qint64 LUT_SIZE = 150994944;
const QString CREATED = QStringLiteral("The default LUT has been created: ");
const QString CHILD_RUNNING = QStringLiteral("LUT CREATION RUNNING");

QString lutPath()
{
	return TestDaemon::get().rootPath() + QStringLiteral("/lut_lin_tables.3d");
}

QString tmpPath()
{
	return lutPath() + QStringLiteral(".tmp");
}

// The LUT creator's INFO lines pass (the daemon sets its stored level).
void showInfo()
{
	Logger::setLogLevel(Logger::INFO);
}

// Whether a recorded line contains the text.
bool anyLine(const LogSpy& spy, const QString& part)
{
	for (const QString& line : spy.lines())
	{
		if (line.contains(part))
			return true;
	}
	return false;
}

QByteArray readAll(const QString& path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// This program running one disabled child test.
class Child
{
public:
	explicit Child(const char* test)
	{
		_process.setProcessChannelMode(QProcess::MergedChannels);
		_process.start(QCoreApplication::applicationFilePath(),
			{ QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=DefaultLutChild.") + test });
		EXPECT_TRUE(_process.waitForStarted());
	}

	~Child() { _process.killGroup(); }

	bool waitForOutput(const QString& text)
	{
		return waitFor(
			[&]() {
				_output += QString::fromUtf8(_process.readAll());
				return _output.contains(text) || _process.state() == QProcess::NotRunning;
			},
			CREATION_MS)
			&& _output.contains(text);
	}

	bool finish()
	{
		const bool finished = _process.waitForFinished(CREATION_MS);
		_output += QString::fromUtf8(_process.readAll());
		return finished;
	}

	void terminate() { ::kill(static_cast<pid_t>(_process.processId()), SIGTERM); }

	bool passed() const
	{
		return _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0
			&& _output.contains(QStringLiteral("[  PASSED  ] 1 test"));
	}

	const QString& output() const { return _output; }

private:
	testsupport::PeerProcess _process;
	QString _output;
};

} // namespace

// The first request creates the file once; a second request creates nothing.
TEST(DefaultLutTest, TwoRequestsCreateOneFileOnce)
{
	showInfo();
	LogSpy spy({ QStringLiteral("LUT_CREATOR") });
	emit GlobalSignals::getInstance()->SignalLutRequest();
	emit GlobalSignals::getInstance()->SignalLutRequest();

	ASSERT_TRUE(waitFor([&]() { return anyLine(spy, CREATED) || anyLine(spy, QStringLiteral("Error")); }, CREATION_MS))
		<< spy.lines().join(QLatin1Char('\n')).toStdString();
	// Both requests were handled when they were emitted; no other creation is left.
	LutCalibrator::waitForDefaultLutCreation();

	EXPECT_EQ(spy.count(CREATED + lutPath()), 1) << spy.lines().join(QLatin1Char('\n')).toStdString();
	EXPECT_EQ(QFileInfo(lutPath()).size(), LUT_SIZE);
	EXPECT_FALSE(QFileInfo::exists(tmpPath()));
}

TEST(DefaultLutTest, LutPutInPlaceDuringTheCreationSurvives)
{
	Child child("DISABLED_LutPutInPlaceDuringTheCreation");
	ASSERT_TRUE(child.finish());
	EXPECT_TRUE(child.passed()) << child.output().toStdString();
}

TEST(DefaultLutTest, TerminationDuringTheCreationLeavesNothing)
{
	Child child("DISABLED_TerminatedDuringTheCreation");
	ASSERT_TRUE(child.waitForOutput(CHILD_RUNNING)) << child.output().toStdString();
	child.terminate();
	ASSERT_TRUE(child.finish());
	EXPECT_TRUE(child.passed()) << child.output().toStdString();
	EXPECT_TRUE(child.output().contains(QStringLiteral("The default LUT creation was stopped")));
	EXPECT_TRUE(child.output().contains(QStringLiteral("Resources are freed [finished]")));
}

// Child: another writer renames its LUT into place while the default one is
// computed; the default creation keeps it and drops its own.
TEST(DefaultLutChild, DISABLED_LutPutInPlaceDuringTheCreation)
{
	showInfo();
	LogSpy spy({ QStringLiteral("LUT_CREATOR") });
	emit GlobalSignals::getInstance()->SignalLutRequest();
	ASSERT_TRUE(waitFor([]() { return QFileInfo::exists(tmpPath()); }, CREATION_MS));

	const QString other = TestDaemon::get().rootPath() + QStringLiteral("/installed.3d");
	const QByteArray installed = QByteArray("a LUT from another writer ").repeated(64);
	{
		QFile file(other);
		ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(installed) == installed.size());
	}
	ASSERT_TRUE(QFile::rename(other, lutPath()));

	ASSERT_TRUE(waitFor([&]() { return anyLine(spy, QStringLiteral("it is kept: ") + lutPath()) || anyLine(spy, CREATED); },
		CREATION_MS));
	LutCalibrator::waitForDefaultLutCreation();
	EXPECT_EQ(readAll(lutPath()), installed);
	EXPECT_FALSE(QFileInfo::exists(tmpPath()));
	EXPECT_FALSE(anyLine(spy, CREATED));
}

// Child: the daemon receives SIGTERM while it creates the default LUT (the
// parent sends it on the line below), ends its event loop and releases
// everything; the creation stops and leaves no file.
TEST(DefaultLutChild, DISABLED_TerminatedDuringTheCreation)
{
	showInfo();
	SignalHandler handler;
	ASSERT_TRUE(handler.isInstalled());
	QObject::connect(&handler, &SignalHandler::SignalTerminationRequested, qApp, &QCoreApplication::quit);

	emit GlobalSignals::getInstance()->SignalLutRequest();
	ASSERT_TRUE(waitFor([]() { return QFileInfo::exists(tmpPath()); }, CREATION_MS));
	std::printf("%s\n", qPrintable(CHILD_RUNNING));
	std::fflush(stdout);

	// The daemon's release runs as the loop ends.
	EXPECT_EQ(QCoreApplication::exec(), 0);
	EXPECT_FALSE(QFileInfo::exists(tmpPath()));
	EXPECT_FALSE(QFileInfo::exists(lutPath()));
}
