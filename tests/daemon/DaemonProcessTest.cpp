// The program as a whole, started as a child process.

#include "DaemonProcess.h"

#include <base/InstanceConfig.h>
#include <common/FreePort.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <functional>
#include <csignal>
#include <thread>
#include <vector>

namespace {

// Logged by the daemon while it builds the global configuration, after the
// termination signals are handled.
const QString DAEMON_BUILDING = QStringLiteral("Database opened:");

// One chain for appearInOrder: other log lines may stand between two entries, but a step that is
// renamed, dropped or moved in the daemon breaks the match. The counters are part of the text,
// padded to two places as in "[ 9/15]" and "[10/15]", so a step added to the release changes the
// total in all fifteen numbered entries.
const QStringList RELEASE_STEPS{
	QStringLiteral("Cleaning up Orvexium before quit [preparing]"),
	QStringLiteral("Releasing SmartPointer: CEC [ 1/15]"),
	QStringLiteral("Releasing SmartPointer: SuspendHandler [ 2/15]"),
	QStringLiteral("Releasing SmartPointer: FlatBuffer/ProtoServer/Forwarder [ 3/15]"),
	QStringLiteral("Releasing SmartPointer: MQTT [ 4/15]"),
	QStringLiteral("Releasing SmartPointer: WebServers/SSDP/JSonServer [ 5/15]"),
	QStringLiteral("Stopping: InstanceManager [ 6/15]"),
	QStringLiteral("Releasing SmartPointer: SoundGrabber [ 7/15]"),
	QStringLiteral("Releasing SmartPointer: BonjourBrowserWrapper [ 8/15]"),
	QStringLiteral("Releasing SmartPointer: VideoGrabber [ 9/15]"),
	QStringLiteral("Releasing SmartPointer: SoftwareGrabber [10/15]"),
	QStringLiteral("Releasing SmartPointer: InstanceZeroConfiguration [11/15]"),
	QStringLiteral("Releasing SmartPointer: InstanceManager [12/15]"),
	QStringLiteral("Releasing SmartPointer: AccessManager [13/15]"),
	QStringLiteral("Releasing SmartPointer: PerformanceCounters [14/15]"),
	QStringLiteral("Releasing SmartPointer: NetOrigin [15/15]"),
	QStringLiteral("Resources are freed [finished]"),
	QStringLiteral("The application closed with code 0"),
	QStringLiteral("SmartPointer is removing: LoggerManager"),
	QStringLiteral("Goodbye!"),
};

// The removal lines of the objects the daemon holds, in release order.
const QStringList REMOVALS{
	QStringLiteral("SmartPointer is removing: FlatProtoBufferThread and children"),
	QStringLiteral("SmartPointer is removing: MQTT"),
	QStringLiteral("SmartPointer is removing: NetworkThread and children"),
	QStringLiteral("SmartPointer is removing: OrvexiumManager"),
	QStringLiteral("SmartPointer is removing: AccessManager"),
	QStringLiteral("SmartPointer is removing: PerformanceCounters"),
	QStringLiteral("SmartPointer is removing: NetOrigin"),
};

// Where each text first appears among the lines, in the given order; the
// first text that is missing or out of order is named.
::testing::AssertionResult appearInOrder(const QStringList& lines, const QStringList& texts)
{
	// The search never goes back. For lines {A, B, A} and texts {B, A}, B is found at 1, the next
	// search starts at 2 and finds A there. Texts {A, B, B} fail at the second B, because only
	// index 2 is left to look at.
	qsizetype from = 0;
	for (const QString& text : texts)
	{
		// Stays -1 when no remaining line holds the text, which includes an empty list of lines.
		// An empty list of texts never gets here and counts as success.
		qsizetype found = -1;
		for (qsizetype i = from; i < lines.size(); ++i)
		{
			if (lines[i].contains(text))
			{
				found = i;
				break;
			}
		}
		if (found < 0)
			return ::testing::AssertionFailure() << "missing or out of order: " << text.toStdString() << "\n"
												 << lines.join(QLatin1Char('\n')).toStdString();
		// Starting behind the match gives each text a line of its own: two texts that stand on the
		// same line do not count as following each other.
		from = found + 1;
	}
	return ::testing::AssertionSuccess();
}

// Digest of the whole content, for telling whether a run changed a file. A file that cannot be
// opened gives an empty array, which differs from every real SHA-256 result, so a file that was
// readable before and has vanished since shows up as changed.
QByteArray fileDigest(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return QByteArray();
	return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// A missing file, an unreadable one and a blank one all give an empty string, so a loop can poll a
// file the program has not created yet. Trimming keeps a closing line break out of comparisons
// such as that of two passwords.
QString readText(const QString& path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// The last line of the file driver's output, or empty.
QString lastFrame(const QString& path)
{
	// Read this after the daemon has ended: while it still runs, the last line may be half written
	// or not the final frame.
	const QStringList lines = readText(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
	return lines.isEmpty() ? QString() : lines.last().trimmed();
}

// Each test gets a user data directory and a copy of the program of its own, so tests that run at
// the same time do not see each other's database or processes. Within one test all runs share
// both, and what one run stores is what the next one finds. The tests that alter settings first
// let runAndStop create the database and then call changeSetting while no daemon runs.
class DaemonProcessTest : public ::testing::Test
{
protected:
	// Changes one section of instance 0 (global: of the global set) in the stored settings.
	void changeSetting(bool global, settings::type type, const QJsonObject& values)
	{
		// Only the named members are replaced, the rest of the section keeps its stored values.
		// The database is opened inside the test process for this, so no daemon may be using it at
		// that moment.
		changeStoredSetting(database(), global, type, values);
	}

	// The "ud" folder is not created here: the program has to make it, which lets a test prove
	// that a run touched nothing. Files of the test itself, such as the LED output, lie beside it
	// and not in it.
	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }
	QString database() const { return userData() + QStringLiteral("/db/orvexium.db"); }
	QStringList withUserData(QStringList arguments) const
	{
		arguments << QStringLiteral("--userdata") << userData();
		return arguments;
	}

	// Starts the daemon, waits until it is being built and stops it with `signalNumber`.
	std::unique_ptr<DaemonProcess> runAndStop(const QStringList& arguments, int signalNumber = SIGTERM)
	{
		auto daemon = std::make_unique<DaemonProcess>(_program.path(), withUserData(arguments));
		// The signal must not come earlier: before its handlers are in place, SIGTERM would end
		// the process by default action, and the exit status below would not be NormalExit.
		EXPECT_TRUE(daemon->waitForOutput(DAEMON_BUILDING)) << daemon->out().toStdString();
		daemon->signal(signalNumber);
		// The checks here are EXPECT and not ASSERT because the function returns a value, and a
		// fatal assertion can only return from a void function. A failure is therefore recorded
		// and the caller still gets the process with its output.
		EXPECT_TRUE(daemon->waitForFinished());
		EXPECT_EQ(daemon->exitStatus(), QProcess::NormalExit);
		EXPECT_EQ(daemon->exitCode(), 0) << daemon->out().toStdString() << daemon->err().toStdString();
		return daemon;
	}

	// Both members outlive the process objects, which are locals of the test bodies, so the
	// directories are removed only after those objects are gone.
	QTemporaryDir _userData;
	ProgramCopy _program;
};

TEST_F(DaemonProcessTest, FirstStartCreatesDatabaseAndTerminationSignalsReleaseInOrder)
{
	const int stopSignals[] = { SIGTERM, SIGINT, SIGHUP };
	for (const int signalNumber : stopSignals)
	{
		SCOPED_TRACE(signalNumber);
		// Has to be read before the run, which creates the database. It is true for SIGTERM, the
		// first round, and false for SIGINT and SIGHUP, which start on the data left behind, so
		// both branches below are exercised.
		const bool fresh = !QFile::exists(database());
		std::unique_ptr<DaemonProcess> daemon = runAndStop({ QStringLiteral("--verbose") }, signalNumber);
		const QStringList lines = daemon->outLines();

		EXPECT_TRUE(QFile::exists(database()));
		const QStringList startUp{ QStringLiteral("Starting Orvexium - 21.0.0.0, "),
			QStringLiteral("Set user data path to '%1'").arg(userData()), DAEMON_BUILDING };
		// The removal lines get a pass of their own because they come in between the release
		// steps. Appended to the same chain they would be expected after "Goodbye!".
		EXPECT_TRUE(appearInOrder(lines, startUp + RELEASE_STEPS));
		EXPECT_TRUE(appearInOrder(lines, REMOVALS));
		if (fresh)
		{
			EXPECT_FALSE(daemon->out().contains(QStringLiteral("Database path:")));
			EXPECT_FALSE(readText(userData() + QStringLiteral("/initial_password")).isEmpty());
			// A new database is filled from the defaults: nothing is wrong, so
			// the configuration says what it made and warns of nothing.
			EXPECT_TRUE(daemon->out().contains(QStringLiteral("<INFO> Created the default settings of instance 0")))
				<< daemon->out().toStdString();
			// Applied line by line, so "^" means the start of a log line: one word, then the
			// INSTANCE_CFG name with or without a number, then the level. Warnings of other
			// components do not match and are allowed.
			const QRegularExpression configWarning(QStringLiteral("^\\S+ INSTANCE_CFG\\d*\\s+: <WARNING>"));
			EXPECT_TRUE(lines.filter(configWarning).isEmpty()) << lines.filter(configWarning).join('\n').toStdString();
		}
		else
		{
			EXPECT_TRUE(daemon->out().contains(
				QStringLiteral("Database path: '%1', readonlyMode = disabled").arg(database())));
		}
	}
}

TEST_F(DaemonProcessTest, LedsGoDarkAtShutdown)
{
	// This run only creates the database, so that the settings below are merged into the default
	// sections.
	runAndStop({});
	const QString output = _userData.path() + QStringLiteral("/leds.txt");
	changeSetting(false, settings::type::device, { { "type", "file" }, { "output", output } });
	// A solid red makes a lit frame easy to tell from a dark one: with the background effect on,
	// every LED that is shown reads {255,0,0}.
	changeSetting(false, settings::type::backgroundEffect,
		{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 255, 0, 0 } } });
	// Matches a frame only when all its LEDs are black: "[{0,0,0}{0,0,0}]" passes,
	// "[{0,0,0}{255,0,0}]" does not, and neither does a frame without LEDs.
	const QRegularExpression black(QStringLiteral("^\\[(\\{0,0,0\\})+\\]$"));

	struct Run
	{
		bool disableLedsStartup;
		const char* shown; // what the LEDs show before the shutdown
	};
	const Run runs[] = { { false, "{255,0,0}" }, { true, nullptr } };
	for (const Run& run : runs)
	{
		SCOPED_TRACE(run.disableLedsStartup);
		changeSetting(true, settings::type::general, { { "disableLedsStartup", run.disableLedsStartup } });
		// The frames of the round before must go, or its red ones would satisfy the wait for
		// light, or break the check that nothing was ever lit.
		QFile::remove(output);

		DaemonProcess daemon(_program.path(), withUserData({ QStringLiteral("--verbose") }));
		const QString started = QStringLiteral("Orvexium instance 'First LED instance' has been started");
		ASSERT_TRUE(daemon.waitForOutput(started)) << daemon.out().toStdString();
		if (run.disableLedsStartup)
		{
			// Once the launch instances run, the daemon switches them off.
			const QString daemonWarning = QStringLiteral("DAEMON").leftJustified(22)
				+ QStringLiteral(" : <WARNING> The user has disabled LEDs auto-start in the configuration "
								 "(interface: 'General' tab)");
			ASSERT_TRUE(daemon.waitForOutput(daemonWarning)) << daemon.out().toStdString();
			// waitForOutput only tells that a text is present somewhere, so the order of the two
			// lines is checked separately.
			EXPECT_TRUE(appearInOrder(daemon.outLines(), { started, daemonWarning }));
		}
		else
		{
			QDeadlineTimer deadline(PROCESS_TIMEOUT_MS);
			// The LEDs light up some time after the instance reports its start, so the file is
			// polled. The loop also ends when the daemon dies, and the assertion below then shows
			// what the file holds.
			while (!readText(output).contains(QLatin1String(run.shown)) && !deadline.hasExpired()
				&& daemon.isRunning())
				QThread::msleep(50);
			ASSERT_TRUE(readText(output).contains(QLatin1String(run.shown))) << readText(output).toStdString();
		}

		daemon.signal(SIGTERM);
		ASSERT_TRUE(daemon.waitForFinished());
		EXPECT_EQ(daemon.exitCode(), 0);
		if (run.shown != nullptr)
		{
			// Earlier frames may be red here, only the last one written before the exit has to be
			// dark.
			EXPECT_TRUE(black.match(lastFrame(output)).hasMatch()) << lastFrame(output).toStdString();
		}
		else
		{
			// Never lit: no frame at all, or black ones only.
			for (const QString& frame : readText(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
				EXPECT_TRUE(black.match(frame.trimmed()).hasMatch()) << frame.toStdString();
		}
	}
}

// Clients keep the network thread asking the main thread for answers (each
// login asks the access manager there and waits) while the daemon is told to
// stop: the release of the network thread must answer a request caught half
// way instead of waiting for that thread for ever.
TEST_F(DaemonProcessTest, StopsWhileClientsWaitForTheMainThread)
{
	runAndStop({});
	const quint16 port = testsupport::freePort();
	ASSERT_NE(port, 0);
	// All three rounds use this port, so each daemon must have given it up for the next one to
	// report that it started there.
	changeSetting(true, settings::type::jsonServer, { { "port", port } });

	// Where the signal catches the pending logins differs from run to run, so each round is
	// another chance to hit a request half way.
	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		DaemonProcess daemon(_program.path(), withUserData({ QStringLiteral("--verbose") }));
		ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("Started on port %1").arg(port))) << daemon.out().toStdString();

		// Four threads count up while the main thread reads, hence atomic. The clients hold it by
		// reference, so they must be joined before the round ends.
		std::atomic<int> replies{ 0 };
		std::vector<std::thread> clients;
		for (int i = 0; i < 4; ++i)
		{
			clients.emplace_back([port, &replies]() {
				QTcpSocket socket;
				socket.connectToHost(QHostAddress::LocalHost, port);
				if (!socket.waitForConnected(PROCESS_TIMEOUT_MS))
					return;
				const QByteArray login =
					R"({"command":"authorize","subcommand":"login","password":"not-the-password","tan":1})" "\n";
				// Each client has one request under way at a time and sends the next as soon as it
				// is answered, so up to four logins are pending at any moment. The loop ends once
				// the daemon closes the connection.
				while (socket.state() == QAbstractSocket::ConnectedState)
				{
					socket.write(login);
					socket.flush();
					// A reply may arrive in pieces, so waiting goes on until a whole line is
					// there. waitForReadyRead returns false on a timeout or a closed connection,
					// and the client then leaves without counting a reply.
					while (!socket.canReadLine() && socket.waitForReadyRead(PROCESS_TIMEOUT_MS))
						;
					if (!socket.canReadLine())
						return;
					socket.readLine();
					++replies;
				}
			});
		}

		QDeadlineTimer busy(PROCESS_TIMEOUT_MS);
		// Forty replies, about ten for each client, show that the logins are flowing before the
		// signal is sent.
		while (replies < 40 && !busy.hasExpired())
			QThread::msleep(5);
		// No fatal assertion may stand between the start of the clients and their join: returning
		// with joinable threads in the vector would call std::terminate and end the whole test
		// program.
		EXPECT_GE(replies, 40) << daemon.out().toStdString();
		daemon.signal(SIGTERM);
		// Half of the clients' own read timeout of 120000 ms, so a hanging daemon is noticed while
		// they may still be waiting.
		const bool finished = daemon.waitForFinished(60000);
		EXPECT_TRUE(finished) << "the daemon hangs at shutdown";
		// Killing the daemon closes its sockets, which frees clients stuck in a read. Without it
		// the joins below could last until their timeouts run out.
		if (!finished)
			daemon.signal(SIGKILL);
		for (std::thread& client : clients)
			client.join();
		ASSERT_TRUE(finished);
		EXPECT_EQ(daemon.exitCode(), 0) << daemon.err().toStdString();
	}
}

TEST_F(DaemonProcessTest, OnlyOneCopyRunsAndAWaitingCopyStartsAfterTheFirst)
{
	DaemonProcess first(_program.path(), withUserData({}));
	ASSERT_TRUE(first.waitForOutput(DAEMON_BUILDING)) << first.out().toStdString();

	std::unique_ptr<DaemonProcess> second = runToEnd(_program.path(), withUserData({}));
	EXPECT_EQ(second->exitCode(), 1);
	// Compared as a whole: the message ends without a line break, and nothing else may appear on
	// standard error.
	EXPECT_EQ(second->err(), QStringLiteral("The Orvexium Daemon is already running, abort start"));
	EXPECT_FALSE(second->out().contains(QStringLiteral("Starting Orvexium")));

	// The version is shown whatever runs.
	std::unique_ptr<DaemonProcess> version = runToEnd(_program.path(), { QStringLiteral("--version") });
	EXPECT_EQ(version->exitCode(), 0);

	// The waiting copy pauses between its looks at the process list instead of
	// starting: paused, it has printed nothing (a copy that went on would have
	// printed its start-up lines before any pause of its start-up).
	DaemonProcess waiting(_program.path(), withUserData({ QStringLiteral("--wait-orvexium") }));
	ASSERT_TRUE(waiting.waitUntilPausing()) << waiting.out().toStdString();
	// Meaningful only because waitUntilPausing has just emptied the output pipe, so start-up lines
	// already written would be seen here.
	EXPECT_EQ(waiting.out(), QString());

	first.signal(SIGTERM);
	ASSERT_TRUE(first.waitForFinished());
	EXPECT_EQ(first.exitCode(), 0);

	// The waiting copy uses the same user data as the first one, and it gets to the database only
	// after that one has ended.
	ASSERT_TRUE(waiting.waitForOutput(DAEMON_BUILDING)) << waiting.out().toStdString();
	waiting.signal(SIGTERM);
	ASSERT_TRUE(waiting.waitForFinished());
	EXPECT_EQ(waiting.exitCode(), 0) << waiting.err().toStdString();
}

TEST_F(DaemonProcessTest, TwoOrMoreLogLevelOptionsEndStartUp)
{
	// Long forms, short forms, a mix of both, and three options at once.
	const QStringList cases[] = {
		{ QStringLiteral("--silent"), QStringLiteral("--debug") },
		{ QStringLiteral("-s"), QStringLiteral("-v") },
		{ QStringLiteral("--verbose"), QStringLiteral("-d") },
		{ QStringLiteral("-s"), QStringLiteral("-v"), QStringLiteral("-d") },
	};
	for (const QStringList& arguments : cases)
	{
		std::unique_ptr<DaemonProcess> run = runToEnd(_program.path(), withUserData(arguments));
		EXPECT_EQ(run->exitCode(), 1) << arguments.join(QLatin1Char(' ')).toStdString();
		EXPECT_TRUE(run->out().contains(
			QStringLiteral("aborting, because options --silent --verbose --debug can't be used together")))
			<< run->out().toStdString();
		// The options are refused before a database is made. All cases share one user data path,
		// so a case that created the file would fail the later ones too.
		EXPECT_FALSE(QFile::exists(database()));
	}
}

TEST_F(DaemonProcessTest, VersionBlock)
{
	std::unique_ptr<DaemonProcess> run = runToEnd(_program.path(), withUserData({ QStringLiteral("--version") }));
	EXPECT_EQ(run->exitCode(), 0);
	const QStringList lines = run->out().split(QLatin1Char('\n'));
	// Fatal, because the checks below index the first three lines.
	ASSERT_GE(lines.size(), 3) << run->out().toStdString();
	EXPECT_EQ(lines[0], QStringLiteral("Orvexium Vazored Light Deamon"));
	EXPECT_TRUE(lines[1].startsWith(QStringLiteral("\tVersion   : 21.0.0.0 ("))) << lines[1].toStdString();
	EXPECT_TRUE(lines[1].endsWith(QLatin1Char(')')));
	EXPECT_TRUE(lines[2].startsWith(QStringLiteral("\tBuild Time: ")));
	// Nothing else happens.
	EXPECT_FALSE(QFile::exists(userData()));
}

TEST_F(DaemonProcessTest, ResetPasswordNeedsTheUserAndGivesANewInitialPassword)
{
	// A fresh database has no user whose password could be reset.
	std::unique_ptr<DaemonProcess> fresh =
		runToEnd(_program.path(), withUserData({ QStringLiteral("--resetPassword") }));
	EXPECT_EQ(fresh->exitCode(), 1);
	EXPECT_TRUE(fresh->out().contains(QStringLiteral("Failed to reset password!"))) << fresh->out().toStdString();
	EXPECT_FALSE(fresh->out().contains(QStringLiteral("Starting Orvexium")));

	// The first start creates the user with its initial password.
	runAndStop({});
	const QString passwordFile = userData() + QStringLiteral("/initial_password");
	const QString first = readText(passwordFile);
	// Fatal, because the comparison further down would prove nothing with an empty first password.
	ASSERT_FALSE(first.isEmpty());

	std::unique_ptr<DaemonProcess> reset =
		runToEnd(_program.path(), withUserData({ QStringLiteral("--resetPassword") }));
	EXPECT_EQ(reset->exitCode(), 0) << reset->out().toStdString();
	EXPECT_TRUE(reset->out().contains(QStringLiteral("Password reset successful")));
	const QString second = readText(passwordFile);
	EXPECT_FALSE(second.isEmpty());
	EXPECT_NE(second, first);

	// From the environment when it gives one.
	QProcessEnvironment environment = DaemonProcess::defaultEnvironment();
	// defaultEnvironment removes this variable, so the runs above did not depend on a value set
	// where the tests were started.
	environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), QStringLiteral("from the environment"));
	std::unique_ptr<DaemonProcess> fromEnvironment =
		runToEnd(_program.path(), withUserData({ QStringLiteral("--resetPassword") }), environment);
	EXPECT_EQ(fromEnvironment->exitCode(), 0);

	DBManager::initializeDatabase(QFileInfo(database()), false);
	{
		// The inner block ends the table's life before the database is switched to an empty path.
		AuthTable table;
		EXPECT_TRUE(table.isUserAuthorized(QStringLiteral("Orvexium"), QStringLiteral("from the environment")));
		// The reset replaces the password: the one from the file of the previous reset must stop
		// working.
		EXPECT_FALSE(table.isUserAuthorized(QStringLiteral("Orvexium"), second));
	}
	DBManager::initializeDatabase(QFileInfo(), false);
}

TEST_F(DaemonProcessTest, DeleteDatabaseStartsAllOver)
{
	// Without a database there is nothing to delete: a warning, then a normal start.
	std::unique_ptr<DaemonProcess> missing = runAndStop({ QStringLiteral("--deleteDatabase") });
	EXPECT_TRUE(missing->out().contains(QStringLiteral("Configuration database [%1] does not exist!").arg(database())))
		<< missing->out().toStdString();

	DBManager::initializeDatabase(QFileInfo(database()), false);
	{
		AuthTable table;
		// A row no fresh database has. Its absence after the next run tells a newly made database
		// from one that was kept.
		ASSERT_TRUE(table.createToken(QStringLiteral("marker-token"), QStringLiteral("marker"), QStringLiteral("mark1")));
	}
	DBManager::initializeDatabase(QFileInfo(), false);

	std::unique_ptr<DaemonProcess> deleted = runAndStop({ QStringLiteral("--deleteDatabase") });
	EXPECT_TRUE(appearInOrder(deleted->outLines(),
		{ QStringLiteral("Configuration database deleted successfully."), QStringLiteral("Starting Orvexium") }));
	ASSERT_TRUE(QFile::exists(database()));

	DBManager::initializeDatabase(QFileInfo(database()), false);
	{
		AuthTable table;
		EXPECT_FALSE(table.isTokenAuthorized(QStringLiteral("marker-token")));
		// The new database is not just empty: the start has created the default user again.
		EXPECT_TRUE(table.userExists(QStringLiteral("Orvexium")));
	}
	DBManager::initializeDatabase(QFileInfo(), false);
}

TEST_F(DaemonProcessTest, UserDataPathForms)
{
	// "-u" with a relative path: made absolute against the working directory,
	// created with its "db" folder (the run ends at the password reset, which
	// finds no user in the new database).
	std::unique_ptr<DaemonProcess> relative = runToEnd(_program.path(),
		{ QStringLiteral("-u"), QStringLiteral("rel/data"), QStringLiteral("--resetPassword") },
		DaemonProcess::defaultEnvironment(), _userData.path());
	EXPECT_EQ(relative->exitCode(), 1);
	EXPECT_TRUE(QFile::exists(_userData.path() + QStringLiteral("/rel/data/db/orvexium.db")));

	// A database that cannot be opened ends the start with the failure text.
	ASSERT_TRUE(QDir().mkpath(database()));
	// A directory now stands where the database file belongs, so opening it fails.
	std::unique_ptr<DaemonProcess> broken = runToEnd(_program.path(), withUserData({}));
	EXPECT_EQ(broken->exitCode(), 1);
	EXPECT_TRUE(appearInOrder(broken->outLines(),
		{ QStringLiteral("Main Orvexium service aborted: Failed to open database connection!"),
			QStringLiteral("Orvexium aborted: Failed to open database connection!") }));
}

// Every end after the loggers exist releases them, the ends that come from
// the maintenance options included: the release is seen as the log relay's
// last words at the very end of the output.
TEST_F(DaemonProcessTest, EveryEndReleasesTheLoggers)
{
	// The file goes first, because mkpath cannot create a directory where a file lies. With no
	// file there the removal fails, which does not matter. The assertion returns only from this
	// lambda, not from the test that calls it.
	const auto databaseIsADirectory = [this]() {
		QFile::remove(database());
		ASSERT_TRUE(QDir().mkpath(database()));
	};
	struct End
	{
		const char* name;
		std::function<void()> before;
		QStringList arguments;
		int exitCode;
		QString line;
	};
	// in this order: each case finds the data the ones before it left
	const End ends[] = {
		{ "password reset without a user", [] {}, { QStringLiteral("--resetPassword") }, 1,
			QStringLiteral("<ERROR> Failed to reset password!") },
		{ "password reset", [this] { runAndStop({}); }, { QStringLiteral("--resetPassword") }, 0,
			QStringLiteral("<INFO> Password reset successful") },
		{ "conflicting log levels", [] {}, { QStringLiteral("-s"), QStringLiteral("-d") }, 1,
			QStringLiteral("<ERROR> aborting, because options --silent --verbose --debug can't be used together") },
		{ "database that cannot be deleted", databaseIsADirectory, { QStringLiteral("--deleteDatabase") }, 1,
			QStringLiteral("<INFO> Failed to delete Database!") },
		{ "failed start", [] {}, {}, 1, QStringLiteral("<ERROR> Orvexium aborted: Failed to open database connection!") },
	};
	// The data moves on with the cases: the first leaves a database without a user, the second
	// lets a normal start create one before the reset, the fourth puts a directory in the
	// database's place, and the fifth starts on that directory.
	for (const End& end : ends)
	{
		SCOPED_TRACE(end.name);
		end.before();
		std::unique_ptr<DaemonProcess> run = runToEnd(_program.path(), withUserData(end.arguments));
		EXPECT_EQ(run->exitCode(), end.exitCode);
		// Trimmed before splitting, or a closing line break would add an empty element and shift
		// the last two lines checked below.
		const QStringList lines = run->out().trimmed().split(QLatin1Char('\n'));
		EXPECT_TRUE(appearInOrder(lines, { end.line, QStringLiteral("SmartPointer is removing: LoggerManager") }));
		EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{ QStringLiteral("Clean-up logs..."), QStringLiteral("Goodbye!") }))
			<< run->out().toStdString();
	}
}

TEST_F(DaemonProcessTest, ReadOnlyDatabaseIsLeftUntouched)
{
	runAndStop({});
	ASSERT_TRUE(QFile::setPermissions(database(), QFileDevice::ReadOwner | QFileDevice::ReadGroup));
	// Taken after the first run has ended and before the read-only ones, as the state that must
	// survive them.
	const QByteArray before = fileDigest(database());

	std::unique_ptr<DaemonProcess> daemon = runAndStop({ QStringLiteral("--verbose") });
	EXPECT_TRUE(daemon->out().contains(QStringLiteral("Database path: '%1', readonlyMode = enabled").arg(database())));
	EXPECT_TRUE(daemon->out().contains(QStringLiteral(
		"The user data path '%1' is not writeable. Orvexium starts in read-only mode.").arg(userData())));
	EXPECT_TRUE(appearInOrder(daemon->outLines(), RELEASE_STEPS));

	struct Refused
	{
		const char* option;
		const char* line;
		const char* failure;
	};
	// The path is filled in for "%1" by the check below. The two options name different folders:
	// the reset the user data path itself, the deletion its "db" folder.
	const Refused refused[] = {
		{ "--resetPassword", "Password reset is not possible. The user data path '%1' is not writeable.",
			"Orvexium aborted: Password reset failed" },
		{ "--deleteDatabase",
			"Deleting the configuration database is not possible. The user data path '%1/db' is not writeable.",
			"Orvexium aborted: Deleting the configuration database failed" },
	};
	for (const Refused& r : refused)
	{
		std::unique_ptr<DaemonProcess> run = runToEnd(_program.path(), withUserData({ QLatin1String(r.option) }));
		EXPECT_EQ(run->exitCode(), 1) << r.option;
		EXPECT_TRUE(run->out().contains(QString::fromLatin1(r.line).arg(userData()))) << run->out().toStdString();
		EXPECT_TRUE(run->out().contains(QLatin1String(r.failure))) << run->out().toStdString();
	}

	// Covers the normal start and both refused options: after all three runs the content is the
	// same byte for byte.
	EXPECT_EQ(fileDigest(database()), before);
}

} // namespace
