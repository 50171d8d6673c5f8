#pragma once

// Runs the real program as a child process in a user data directory of its
// own. Each copy of the program gets an executable of its own name (a hard
// link beside a link to the libraries), so that the single-copy check, which
// counts processes by executable name, sees only the copies of one test even
// when other tests run the program at the same time.

#include <base/InstanceConfig.h>
#include <db/DBManager.h>

#include <common/FreePort.h>
#include <common/PeerProcess.h>
#include <common/WaitFor.h>
#include <utils/WaitBounds.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

#include <sys/syscall.h>
#include <unistd.h>

// Start-up of the sanitizer build on a busy machine takes its time.
constexpr int PROCESS_TIMEOUT_MS = 120000;

// A session bus address nothing listens on: a program given it has no session bus.
inline const QString NO_SESSION_BUS = QStringLiteral("unix:path=/nonexistent/orvexium-tests/session-bus");

class ProgramCopy
{
public:
	// `program`: the program users run, or "orvexium-faults", the same program
	// with the fault hooks the tests of crash safety steer.
	explicit ProgramCopy(const QString& program = QStringLiteral("orvexium"))
		: _dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../daemon-test-XXXXXX"))
	{
		const QString binDir = QCoreApplication::applicationDirPath();
		const QString original = binDir + QLatin1Char('/') + program;
		EXPECT_TRUE(QFile::exists(original)) << "the program is built beside the test: " << original.toStdString();

		QDir dir(_dir.path());
		dir.mkdir(QStringLiteral("bin"));
		// The program finds its libraries in ../lib beside its own folder.
		QFile::link(QDir(binDir + QStringLiteral("/../lib")).absolutePath(), dir.filePath(QStringLiteral("lib")));

		_path = dir.filePath(QStringLiteral("bin/orvexium-%1").arg(QRandomGenerator::global()->generate(), 8, 16,
			QLatin1Char('0')));
		if (::link(QFile::encodeName(original).constData(), QFile::encodeName(_path).constData()) != 0)
		{
			EXPECT_TRUE(QFile::copy(original, _path));
		}
	}

	QString path() const { return _path; }

private:
	QTemporaryDir _dir;
	QString _path;
};

class DaemonProcess
{
public:
	DaemonProcess(const QString& program, const QStringList& arguments,
		const QProcessEnvironment& environment = defaultEnvironment(), const QString& workingDirectory = QString())
	{
		_process.setProgram(program);
		if (!workingDirectory.isEmpty())
			_process.setWorkingDirectory(workingDirectory);
		_process.setArguments(arguments);
		_process.setProcessEnvironment(environment);
		_process.start();
		EXPECT_TRUE(_process.waitForStarted(PROCESS_TIMEOUT_MS)) << program.toStdString();
	}

	~DaemonProcess() { _process.killGroup(); }

	static QProcessEnvironment defaultEnvironment()
	{
		QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
		environment.remove(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"));
		if (!environment.contains(QStringLiteral("ASAN_OPTIONS")))
			environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
		// Without a session bus address the D-Bus library forks a child to
		// start a bus when the program first asks for it (the tray does), and
		// the child of a sanitizer-built program with several threads can hang
		// on an allocator lock held at the fork, with the program's main
		// thread waiting for it. A bus that cannot be reached answers at once.
		if (!environment.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")))
			environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), NO_SESSION_BUS);
		return environment;
	}

	// Waits until standard output holds `text`; false when the program ended
	// or the time ran out first.
	bool waitForOutput(const QString& text, int timeoutMs = PROCESS_TIMEOUT_MS)
	{
		QDeadlineTimer deadline(timeoutMs);
		while (true)
		{
			collect();
			if (_stdout.contains(text))
				return true;
			if (_process.state() == QProcess::NotRunning || deadline.hasExpired())
				return false;
			_process.waitForReadyRead(100);
		}
	}

	// Waits until the program's main thread sleeps in a timed pause (its
	// present system call, read from /proc). A copy started with
	// "--wait-orvexium" pauses so between its looks at the process list; a
	// copy that starts waits in its event loop instead. False when the program
	// ended or the time ran out first.
	bool waitUntilPausing(int timeoutMs = PROCESS_TIMEOUT_MS)
	{
		const QString path = QStringLiteral("/proc/%1/syscall").arg(_process.processId());
		const bool pausing = testsupport::waitFor(
			[this, &path]() {
				QFile file(path);
				if (!isRunning() || !file.open(QIODevice::ReadOnly))
					return false;
				bool isNumber = false;
				const long call = file.readLine(64).split(' ').value(0).toLong(&isNumber);
				return isNumber && isTimedSleep(call);
			},
			timeoutMs);
		readWhatWasWritten();
		return pausing && isRunning();
	}

	bool waitForFinished(int timeoutMs = PROCESS_TIMEOUT_MS)
	{
		const bool finished = _process.state() == QProcess::NotRunning || _process.waitForFinished(timeoutMs);
		collect();
		return finished;
	}

	void signal(int signalNumber) { ::kill(static_cast<pid_t>(_process.processId()), signalNumber); }
	qint64 pid() const { return _process.processId(); }

	bool isRunning() const { return _process.state() != QProcess::NotRunning; }
	int exitCode() const { return _process.exitCode(); }
	QProcess::ExitStatus exitStatus() const { return _process.exitStatus(); }
	const QString& out()
	{
		collect();
		return _stdout;
	}
	const QString& err()
	{
		collect();
		return _stderr;
	}
	// The log lines and plain lines of standard output.
	QStringList outLines() { return out().split(QLatin1Char('\n')); }

private:
	// Takes in everything the program wrote so far: its output pipe is read until it is empty.
	void readWhatWasWritten()
	{
		while (_process.waitForReadyRead(0))
			;
		collect();
	}

	static bool isTimedSleep(long call)
	{
#ifdef SYS_nanosleep
		if (call == SYS_nanosleep)
			return true;
#endif
		return call == SYS_clock_nanosleep;
	}

	void collect()
	{
		_stdout += QString::fromUtf8(_process.readAllStandardOutput());
		_stderr += QString::fromUtf8(_process.readAllStandardError());
	}

	testsupport::PeerProcess _process;
	QString _stdout;
	QString _stderr;
};

// Runs the program to its end and returns it.
inline std::unique_ptr<DaemonProcess> runToEnd(const QString& program, const QStringList& arguments,
	const QProcessEnvironment& environment = DaemonProcess::defaultEnvironment(),
	const QString& workingDirectory = QString())
{
	auto process = std::make_unique<DaemonProcess>(program, arguments, environment, workingDirectory);
	EXPECT_TRUE(process->waitForFinished()) << arguments.join(QLatin1Char(' ')).toStdString();
	return process;
}

// Changes members of one section of instance 0 (global: of the global set) in
// the settings database of a program that is not running.
inline void changeStoredSetting(const QString& database, bool global, settings::type type, const QJsonObject& values)
{
	DBManager::initializeDatabase(QFileInfo(database), false);
	{
		InstanceConfig config(global, 0);
		QJsonObject section = config.getSetting(type).object();
		for (auto it = values.begin(); it != values.end(); ++it)
			section[it.key()] = it.value();
		config.saveSetting(type, QString::fromUtf8(QJsonDocument(section).toJson(QJsonDocument::Compact)));
	}
	DBManager::initializeDatabase(QFileInfo(), false);
}

// Gives the program's servers ports of their own (JSON on `jsonPort`, HTTP on
// `webPort`), as other programs run beside this one.
inline void serversOnOwnPorts(const QString& database, quint16 jsonPort, quint16 webPort = testsupport::freePort())
{
	changeStoredSetting(database, true, settings::type::jsonServer, { { "port", jsonPort } });
	changeStoredSetting(database, true, settings::type::webConfig,
		{ { "port", webPort }, { "sslPort", testsupport::freePort() } });
	changeStoredSetting(database, true, settings::type::flatbufServer, { { "port", testsupport::freePort() } });
	changeStoredSetting(database, true, settings::type::protoServer, { { "port", testsupport::freePort() } });
}

// SIGTERM: the program ends within the time it promises, with code 0,
// through its ordered release to its last line, without a sanitizer report.
inline void endsInOrder(DaemonProcess& daemon)
{
	QElapsedTimer ending;
	ending.start();
	daemon.signal(SIGTERM);
	ASSERT_TRUE(daemon.waitForFinished(WaitBounds::END_MS))
		<< "still running " << WaitBounds::END_MS << " ms after SIGTERM\n" << daemon.out().toStdString();
	::testing::Test::RecordProperty("end_ms", static_cast<int>(ending.elapsed()));
	EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(daemon.exitCode(), 0) << daemon.err().toStdString();
	const QString out = daemon.out();
	const qsizetype freed = out.indexOf(QStringLiteral("Resources are freed [finished]"));
	EXPECT_GE(freed, 0) << out.toStdString();
	EXPECT_GT(out.indexOf(QStringLiteral("Goodbye!")), freed) << out.toStdString();
	EXPECT_FALSE(daemon.err().contains(QStringLiteral("Sanitizer"))) << daemon.err().toStdString();
	EXPECT_FALSE(daemon.err().contains(QStringLiteral("runtime error"))) << daemon.err().toStdString();
}
