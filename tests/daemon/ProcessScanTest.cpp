#include <gtest/gtest.h>

#include <orvexium/ProcessScan.h>
#include <orvexium/SignalHandler.h>

#include <common/WaitFor.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>

#include <unistd.h>

namespace {

TEST(ProcessScanTest, CountsProcessesByExecutableFileName)
{
	QTemporaryDir proc;
	ASSERT_TRUE(proc.isValid());
	QDir root(proc.path());
	struct Entry
	{
		const char* directory;
		const char* executable; // the target of the "exe" link; null: none
	};
	const Entry entries[] = {
		{ "100", "/opt/one/orvexium" },
		{ "200", "/usr/bin/orvexium-helper" },
		// replaced on disk since it started, and written in other case
		{ "300", "/opt/two/ORVEXIUM (deleted)" },
		{ "400", nullptr }, // a zombie or a kernel thread
		{ "self", "/opt/one/orvexium" }, // not a process directory
		{ "50x", "/opt/one/orvexium" },
	};
	for (const Entry& entry : entries)
	{
		ASSERT_TRUE(root.mkdir(QLatin1String(entry.directory)));
		if (entry.executable != nullptr)
		{
			ASSERT_TRUE(QFile::link(QLatin1String(entry.executable),
				root.filePath(QLatin1String(entry.directory) + QStringLiteral("/exe"))));
		}
	}

	EXPECT_EQ(ProcessScan::collectProcessIds(QStringLiteral("orvexium"), proc.path()),
		QStringList({ QStringLiteral("100"), QStringLiteral("300") }));
	EXPECT_EQ(ProcessScan::collectProcessIds(QStringLiteral("orvexium-helper"), proc.path()),
		QStringList({ QStringLiteral("200") }));
	EXPECT_TRUE(ProcessScan::collectProcessIds(QStringLiteral("orvex"), proc.path()).isEmpty());
	EXPECT_TRUE(ProcessScan::collectProcessIds(QStringLiteral("orvexium"), proc.path() + QStringLiteral("/none")).isEmpty());
}

TEST(ProcessScanTest, FindsItself)
{
	const QString name = ProcessScan::ownImageName();
	EXPECT_EQ(name, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
	EXPECT_TRUE(ProcessScan::collectProcessIds(name).contains(QString::number(::getpid())));
}

TEST(SignalHandlerTest, TerminationSignalsArriveThroughTheEventLoopOnce)
{
	SignalHandler handler;
	ASSERT_TRUE(handler.isInstalled());
	// Only one handler at a time.
	SignalHandler second;
	EXPECT_FALSE(second.isInstalled());

	QSignalSpy spy(&handler, &SignalHandler::SignalTerminationRequested);
	::raise(SIGHUP);
	::raise(SIGINT);
	// Nothing is done inside the signal handler itself.
	EXPECT_EQ(spy.size(), 0);
	ASSERT_TRUE(testsupport::waitFor([&spy]() { return spy.size() >= 2; })) << "signals arrived: " << spy.size();

	// A third signal arrives behind any repetition of the first two.
	::raise(SIGTERM);
	ASSERT_TRUE(testsupport::waitFor([&spy]() { return spy.size() >= 3; })) << "signals arrived: " << spy.size();
	ASSERT_EQ(spy.size(), 3);
	EXPECT_EQ(spy[0].at(0).toInt(), SIGHUP);
	EXPECT_EQ(spy[1].at(0).toInt(), SIGINT);
	EXPECT_EQ(spy[2].at(0).toInt(), SIGTERM);
}

} // namespace
