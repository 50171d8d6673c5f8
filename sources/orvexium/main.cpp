// The program's entry: command line, single running copy, log level, user
// data directory and settings database, then the daemon and the event loop.

#include <commandline/Parser.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <orvexium/BuildInfo.h>
#include <orvexium/OrvexiumDaemon.h>
#include <orvexium/ProcessScan.h>
#include <orvexium/SignalHandler.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>


namespace {

constexpr const char* APPLICATION_NAME = "Orvexium";
constexpr const char* APPLICATION_VERSION = ORVEXIUM_VERSION;
constexpr const char* BUILD_DESCRIPTION = ORVEXIUM_BUILD_DESCRIPTION;
constexpr const char* BUILD_DATE = ORVEXIUM_BUILD_DATE;
constexpr const char* BUILD_TIME = ORVEXIUM_BUILD_TIME;
// A second copy waiting for the first one looks again after this long.
constexpr unsigned long WAIT_POLL_MS = 100;

QByteArray local8(const QString& text)
{
	return text.toLocal8Bit();
}

void printVersion()
{
	std::printf("Orvexium Vazored Light Deamon\n");
	std::printf("\tVersion   : %s (%s)\n", APPLICATION_VERSION, BUILD_DESCRIPTION);
	std::printf("\tBuild Time: %s %s\n", BUILD_DATE, BUILD_TIME);
	std::fflush(stdout);
}

// SQLite leaves a journal beside the file after a crash; one left behind with
// a deleted database would be played back into the new one.
void removeJournals(const QString& databasePath)
{
	for (const char* suffix : { "-journal", "-wal", "-shm" })
		QFile::remove(databasePath + QLatin1String(suffix));
}

} // namespace

int main(int argc, char** argv)
{
	// Service mode (no tray icon). The tray comes with the user interface;
	// until then every start runs as a console service.
	bool serviceMode = false;
	for (int i = 1; i < argc; ++i)
	{
		if (std::strcmp(argv[i], "--service") == 0)
			serviceMode = true;
	}
	Q_UNUSED(serviceMode);

	auto app = std::make_unique<QCoreApplication>(argc, argv);
	QCoreApplication::setApplicationName(QLatin1String(APPLICATION_NAME));
	QCoreApplication::setApplicationVersion(QLatin1String(APPLICATION_VERSION));
	QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib"));
	std::setlocale(LC_ALL, "C");
	QLocale::setDefault(QLocale::c());

	auto parser = std::make_unique<commandline::Parser>(QStringLiteral("Orvexium Daemon"));
	const QString defaultUserData = QDir::homePath() + QStringLiteral("/.orvexium");

	commandline::BooleanOption* versionOption = parser->add<commandline::BooleanOption>(0, QStringLiteral("version"),
		QStringLiteral("Show version information"));
	commandline::Option* userDataOption = parser->add<commandline::Option>('u', QStringLiteral("userdata"),
		QStringLiteral("Overwrite user data path, defaults to home directory of current user (%1)"), defaultUserData);
	commandline::BooleanOption* resetPasswordOption = parser->add<commandline::BooleanOption>(0,
		QStringLiteral("resetPassword"),
		QStringLiteral("Lost your password? Give the user 'Orvexium' a new initial password (written to the file "
					   "'initial_password' in the user data path)"));
	commandline::BooleanOption* deleteDatabaseOption = parser->add<commandline::BooleanOption>(0,
		QStringLiteral("deleteDatabase"), QStringLiteral("Start all over? This Option will delete the database"));
	commandline::BooleanOption* silentOption =
		parser->add<commandline::BooleanOption>('s', QStringLiteral("silent"), QStringLiteral("Do not print any outputs"));
	commandline::BooleanOption* verboseOption =
		parser->add<commandline::BooleanOption>('v', QStringLiteral("verbose"), QStringLiteral("Increase verbosity"));
	commandline::BooleanOption* debugOption =
		parser->add<commandline::BooleanOption>('d', QStringLiteral("debug"), QStringLiteral("Show debug messages"));
	parser->add<commandline::BooleanOption>('c', QStringLiteral("console"),
		QStringLiteral("Open a console window to view log output"));
	parser->add<commandline::BooleanOption>(0, QStringLiteral("desktop"), QStringLiteral("Show systray on desktop"));
	parser->add<commandline::BooleanOption>(0, QStringLiteral("service"),
		QStringLiteral("Force Orvexium to start as console service"));
	auto* waitOption = new commandline::BooleanOption(QStringLiteral("wait-orvexium"),
		QStringLiteral("Do not exit if other Orvexium instances are running, wait them to finish"));
	waitOption->setFlags(QCommandLineOption::HiddenFromHelp);
	parser->addOption(waitOption);

	parser->process(*app);

	if (parser->isSet(*versionOption))
	{
		printVersion();
		parser.reset();
		app.reset();
		return 0;
	}

	// One running copy: the scan finds this process too.
	const QString imageName = ProcessScan::ownImageName();
	if (parser->isSet(*waitOption))
	{
		while (ProcessScan::collectProcessIds(imageName).size() > 1)
			QThread::msleep(WAIT_POLL_MS);
	}
	else if (ProcessScan::collectProcessIds(imageName).size() > 1)
	{
		std::fputs("The Orvexium Daemon is already running, abort start", stderr);
		std::fflush(stderr);
		parser.reset();
		app.reset();
		return 1;
	}

	// "--console": the output already goes to the terminal that started the program.

	Logger* log = Logger::getInstance(QStringLiteral("MAIN"), Logger::INFO);
	Logger::setLogLevel(Logger::INFO);
	int logLevelOptions = 0;
	if (parser->isSet(*silentOption))
	{
		Logger::setLogLevel(Logger::OFF);
		++logLevelOptions;
	}
	if (parser->isSet(*verboseOption))
	{
		Logger::forceConsoleOutput();
		Logger::setLogLevel(Logger::INFO);
		++logLevelOptions;
	}
	if (parser->isSet(*debugOption))
	{
		Logger::setLogLevel(Logger::DEBUG);
		++logLevelOptions;
	}
	if (logLevelOptions > 1)
	{
		Error(log, "aborting, because options --silent --verbose --debug can't be used together");
		parser.reset();
		app.reset();
		return 1;
	}

	int exitCode = 1;
	OrvexiumDaemon* daemon = nullptr;
	try
	{
		const QString userDataPath = QDir(parser->value(*userDataOption)).absolutePath();
		const QFileInfo dbFile(userDataPath + QStringLiteral("/db/orvexium.db"));
		bool readOnly = false;

		if (dbFile.exists())
		{
			if (!dbFile.isReadable())
				throw std::runtime_error(("Configuration database '" + local8(dbFile.absoluteFilePath())
					+ "' is not readable. Please setup permissions correctly!").toStdString());
			readOnly = !DBManager::isFileWritable(dbFile);
			Info(log, "Database path: '%s', readonlyMode = %s", local8(dbFile.absoluteFilePath()).constData(),
				readOnly ? "enabled" : "disabled");
		}
		else if (!QDir().mkpath(dbFile.absolutePath()))
		{
			if (!QFileInfo(userDataPath).isReadable() || !dbFile.isWritable())
				throw std::runtime_error(("The user data path '" + local8(userDataPath)
					+ "' can't be created or isn't read/writeable. Please setup permissions correctly!").toStdString());
		}

		DBManager::initializeDatabase(dbFile, readOnly);

		if (parser->isSet(*resetPasswordOption))
		{
			if (readOnly)
			{
				Error(log, "Password reset is not possible. The user data path '%s' is not writeable.",
					local8(userDataPath).constData());
				throw std::runtime_error("Password reset failed");
			}
			AuthTable table;
			if (table.resetDefaultUserPassword())
			{
				Info(log, "Password reset successful");
				return 0;
			}
			Error(log, "Failed to reset password!");
			return 1;
		}

		if (parser->isSet(*deleteDatabaseOption))
		{
			if (readOnly)
			{
				Error(log, "Deleting the configuration database is not possible. The user data path '%s' is not writeable.",
					local8(dbFile.absolutePath()).constData());
				throw std::runtime_error("Deleting the configuration database failed");
			}
			if (dbFile.exists())
			{
				if (!QFile::remove(dbFile.absoluteFilePath()))
				{
					Info(log, "Failed to delete Database!");
					return 1;
				}
				removeJournals(dbFile.absoluteFilePath());
				Info(log, "Configuration database deleted successfully.");
			}
			else
			{
				Warning(log, "Configuration database [%s] does not exist!",
					local8(dbFile.absoluteFilePath()).constData());
			}
		}

		Info(log, "Starting Orvexium - %s, %s, built: %s:%s", APPLICATION_VERSION, BUILD_DESCRIPTION, BUILD_DATE,
			BUILD_TIME);
		Debug(log, "QtVersion [%s]", QT_VERSION_STR);
		if (readOnly)
			Warning(log,
				"The user data path '%s' is not writeable. Orvexium starts in read-only mode. Configuration updates will "
				"not be persisted!",
				local8(userDataPath).constData());
		else
			Info(log, "Set user data path to '%s'", local8(userDataPath).constData());

		// SIGTERM, SIGINT and SIGHUP from here on end the event loop like a
		// quit, so that the daemon releases everything and the LEDs go dark.
		SignalHandler signalHandler;
		if (!signalHandler.isInstalled())
			Warning(log, "Termination signals are not handled: the daemon cannot shut down in order on them");
		QObject::connect(&signalHandler, &SignalHandler::SignalTerminationRequested, app.get(),
			[log](int signalNumber)
			{
				Info(log, "Signal %d received, quitting", signalNumber);
				QCoreApplication::quit();
			});

		try
		{
			daemon = new OrvexiumDaemon(userDataPath, app.get(), logLevelOptions != 0);
		}
		catch (const std::exception& e)
		{
			Error(log, "Main Orvexium service aborted: %s", e.what());
			throw;
		}

		exitCode = QCoreApplication::exec();
		Info(log, "The application closed with code %d", exitCode);
		delete daemon;
		daemon = nullptr;
	}
	catch (const std::exception& e)
	{
		Error(log, "Orvexium aborted: %s", e.what());
		exitCode = 1;
	}
	delete daemon;

	Logger::deleteInstance();
	parser.reset();
	app.reset();
	return exitCode;
}
