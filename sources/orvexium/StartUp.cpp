// The steps of the program's start, one function each, run in order by one
// object whose destructor is the single clean-up of every end.

#include <orvexium/StartUp.h>

#include <commandline/Parser.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <orvexium/OrvexiumDaemon.h>
#include <orvexium/ProcessScan.h>
#include <orvexium/SignalHandler.h>
#include <systray/SystrayHandler.h>
#include <utils/DescriptorLimit.h>
#include <utils/Logger.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <xcb/xcb.h>

namespace {

constexpr const char* APPLICATION_NAME = "Orvexium";
// A second copy waiting for the first one looks again after this long.
constexpr unsigned long WAIT_POLL_MS = 100;

// The exit code when a step ends the program; empty when start-up goes on.
using End = std::optional<int>;

QByteArray local8(const QString& text)
{
	return text.toLocal8Bit();
}

// Whether "--service" is among the arguments, compared byte for byte before
// the parser runs: the choice of the tray comes before everything else.
bool serviceModeRequested(int argc, char** argv)
{
	for (int i = 1; i < argc; ++i)
	{
		if (std::strcmp(argv[i], "--service") == 0)
			return true;
	}
	return false;
}

// Whether the X display answers. Qt ends the program when its GUI
// application cannot reach the display, so this is asked first.
bool xDisplayAnswers()
{
	xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
	const bool answers = xcb_connection_has_error(connection) == 0;
	xcb_disconnect(connection);
	return answers;
}

// The tray icon needs a GUI application; a service, or a start without an X
// display, gets a core application.
std::unique_ptr<QCoreApplication> createApplication(int& argc, char** argv, bool serviceMode)
{
	if (serviceMode || !xDisplayAnswers())
		return std::make_unique<QCoreApplication>(argc, argv);

	auto application = std::make_unique<QApplication>(argc, argv);
	// The menu closing is no reason to end; only "Quit" ends the program.
	application->setQuitOnLastWindowClosed(false);
	return application;
}

// SQLite leaves a journal beside the file after a crash; one left behind with
// a deleted database would be played back into the new one.
void removeJournals(const QString& databasePath)
{
	for (const char* suffix : { "-journal", "-wal", "-shm" })
		QFile::remove(databasePath + QLatin1String(suffix));
}

class Program
{
public:
	Program(int& argc, char** argv, const StartUp::Build& build);
	~Program();

	Program(const Program&) = delete;
	Program& operator=(const Program&) = delete;

	int exec();

private:
	End parseOptions();
	End ensureSingleCopy();
	End applyLogLevel();
	// Throws std::exception with the text of the failure.
	void prepareUserData();
	End resetPassword();
	End deleteDatabase();
	int runDaemon();

	void printVersion() const;

	const StartUp::Build _build;
	// No tray icon, and a core application.
	const bool _serviceMode;
	std::unique_ptr<QCoreApplication> _app;
	std::unique_ptr<commandline::Parser> _parser;

	// owned by the parser
	struct Options
	{
		commandline::BooleanOption* version = nullptr;
		commandline::Option* userData = nullptr;
		commandline::BooleanOption* resetPassword = nullptr;
		commandline::BooleanOption* deleteDatabase = nullptr;
		commandline::BooleanOption* silent = nullptr;
		commandline::BooleanOption* verbose = nullptr;
		commandline::BooleanOption* debug = nullptr;
		commandline::BooleanOption* wait = nullptr;
	} _options;

	Logger* _log = nullptr;
	int _logLevelOptions = 0;
	QString _userDataPath;
	QFileInfo _dbFile;
	bool _readOnly = false;
};

Program::Program(int& argc, char** argv, const StartUp::Build& build)
	: _build(build)
	, _serviceMode(serviceModeRequested(argc, argv))
	, _app(createApplication(argc, argv, _serviceMode))
{
	QCoreApplication::setApplicationName(QLatin1String(APPLICATION_NAME));
	QCoreApplication::setApplicationVersion(QLatin1String(_build.version));
	// (also the first ask for the program's path, which Qt caches without a
	// lock: made here, before any thread that asks for it starts)
	QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib"));
	std::setlocale(LC_ALL, "C");
	QLocale::setDefault(QLocale::c());
}

Program::~Program()
{
	Logger::deleteInstance();
	_parser.reset();
	_app.reset();
}

int Program::exec()
{
	if (const End end = parseOptions())
		return *end;
	if (const End end = ensureSingleCopy())
		return *end;
	// "--console": the output already goes to the terminal that started the program.
	if (const End end = applyLogLevel())
		return *end;

	try
	{
		prepareUserData();
		if (const End end = resetPassword())
			return *end;
		if (const End end = deleteDatabase())
			return *end;
		return runDaemon();
	}
	catch (const std::exception& e)
	{
		Error(_log, "Orvexium aborted: %s", e.what());
		return 1;
	}
}

End Program::parseOptions()
{
	_parser = std::make_unique<commandline::Parser>(QStringLiteral("Orvexium Daemon"));
	commandline::Parser& parser = *_parser;
	const QString defaultUserData = QDir::homePath() + QStringLiteral("/.orvexium");

	_options.version =
		parser.add<commandline::BooleanOption>(0, QStringLiteral("version"), QStringLiteral("Show version information"));
	_options.userData = parser.add<commandline::Option>('u', QStringLiteral("userdata"),
		QStringLiteral("Overwrite user data path, defaults to home directory of current user (%1)"), defaultUserData);
	_options.resetPassword = parser.add<commandline::BooleanOption>(0, QStringLiteral("resetPassword"),
		QStringLiteral("Lost your password? Give the user 'Orvexium' a new initial password (written to the file "
					   "'initial_password' in the user data path)"));
	_options.deleteDatabase = parser.add<commandline::BooleanOption>(0, QStringLiteral("deleteDatabase"),
		QStringLiteral("Start all over? This Option will delete the database"));
	_options.silent =
		parser.add<commandline::BooleanOption>('s', QStringLiteral("silent"), QStringLiteral("Do not print any outputs"));
	_options.verbose =
		parser.add<commandline::BooleanOption>('v', QStringLiteral("verbose"), QStringLiteral("Increase verbosity"));
	_options.debug =
		parser.add<commandline::BooleanOption>('d', QStringLiteral("debug"), QStringLiteral("Show debug messages"));
	parser.add<commandline::BooleanOption>('c', QStringLiteral("console"),
		QStringLiteral("Open a console window to view log output"));
	parser.add<commandline::BooleanOption>(0, QStringLiteral("desktop"), QStringLiteral("Show systray on desktop"));
	parser.add<commandline::BooleanOption>(0, QStringLiteral("service"),
		QStringLiteral("Force Orvexium to start as console service"));
	_options.wait = new commandline::BooleanOption(QStringLiteral("wait-orvexium"),
		QStringLiteral("Do not exit if other Orvexium instances are running, wait them to finish"));
	_options.wait->setFlags(QCommandLineOption::HiddenFromHelp);
	parser.addOption(_options.wait);

	parser.process(*_app);

	if (parser.isSet(*_options.version))
	{
		printVersion();
		return 0;
	}
	return std::nullopt;
}

void Program::printVersion() const
{
	std::printf("Orvexium Vazored Light Deamon\n");
	std::printf("\tVersion   : %s (%s)\n", _build.version, _build.description);
	std::printf("\tBuild Time: %s %s\n", _build.date, _build.time);
	std::fflush(stdout);
}

// One running copy: the scan finds this process too.
End Program::ensureSingleCopy()
{
	const QString imageName = ProcessScan::ownImageName();
	if (_parser->isSet(*_options.wait))
	{
		while (ProcessScan::collectProcessIds(imageName).size() > 1)
			QThread::msleep(WAIT_POLL_MS);
	}
	else if (ProcessScan::collectProcessIds(imageName).size() > 1)
	{
		std::fputs("The Orvexium Daemon is already running, abort start", stderr);
		std::fflush(stderr);
		return 1;
	}
	return std::nullopt;
}

End Program::applyLogLevel()
{
	_log = Logger::getInstance(QStringLiteral("MAIN"), Logger::INFO);
	Logger::setLogLevel(Logger::INFO);
	if (_parser->isSet(*_options.silent))
	{
		Logger::setLogLevel(Logger::OFF);
		++_logLevelOptions;
	}
	if (_parser->isSet(*_options.verbose))
	{
		Logger::forceConsoleOutput();
		Logger::setLogLevel(Logger::INFO);
		++_logLevelOptions;
	}
	if (_parser->isSet(*_options.debug))
	{
		Logger::setLogLevel(Logger::DEBUG);
		++_logLevelOptions;
	}
	if (_logLevelOptions > 1)
	{
		Error(_log, "aborting, because options --silent --verbose --debug can't be used together");
		return 1;
	}
	return std::nullopt;
}

void Program::prepareUserData()
{
	_userDataPath = QDir(_parser->value(*_options.userData)).absolutePath();
	_dbFile = QFileInfo(_userDataPath + QStringLiteral("/db/orvexium.db"));

	if (_dbFile.exists())
	{
		if (!_dbFile.isReadable())
			throw std::runtime_error(("Configuration database '" + local8(_dbFile.absoluteFilePath())
				+ "' is not readable. Please setup permissions correctly!").toStdString());
		_readOnly = !DBManager::isFileWritable(_dbFile);
		Info(_log, "Database path: '%s', readonlyMode = %s", local8(_dbFile.absoluteFilePath()).constData(),
			_readOnly ? "enabled" : "disabled");
	}
	else if (!QDir().mkpath(_dbFile.absolutePath()))
	{
		if (!QFileInfo(_userDataPath).isReadable() || !_dbFile.isWritable())
			throw std::runtime_error(("The user data path '" + local8(_userDataPath)
				+ "' can't be created or isn't read/writeable. Please setup permissions correctly!").toStdString());
	}

	DBManager::initializeDatabase(_dbFile, _readOnly);
}

End Program::resetPassword()
{
	if (!_parser->isSet(*_options.resetPassword))
		return std::nullopt;

	if (_readOnly)
	{
		Error(_log, "Password reset is not possible. The user data path '%s' is not writeable.",
			local8(_userDataPath).constData());
		throw std::runtime_error("Password reset failed");
	}
	AuthTable table;
	if (table.resetDefaultUserPassword())
	{
		Info(_log, "Password reset successful");
		return 0;
	}
	Error(_log, "Failed to reset password!");
	return 1;
}

End Program::deleteDatabase()
{
	if (!_parser->isSet(*_options.deleteDatabase))
		return std::nullopt;

	if (_readOnly)
	{
		Error(_log, "Deleting the configuration database is not possible. The user data path '%s' is not writeable.",
			local8(_dbFile.absolutePath()).constData());
		throw std::runtime_error("Deleting the configuration database failed");
	}
	if (!_dbFile.exists())
	{
		Warning(_log, "Configuration database [%s] does not exist!", local8(_dbFile.absoluteFilePath()).constData());
		return std::nullopt;
	}
	if (!QFile::remove(_dbFile.absoluteFilePath()))
	{
		Info(_log, "Failed to delete Database!");
		return 1;
	}
	removeJournals(_dbFile.absoluteFilePath());
	Info(_log, "Configuration database deleted successfully.");
	return std::nullopt;
}

int Program::runDaemon()
{
	Info(_log, "Starting Orvexium - %s, %s, built: %s:%s", _build.version, _build.description, _build.date,
		_build.time);
	Debug(_log, "QtVersion [%s]", QT_VERSION_STR);
	// the network servers' clients share what the limit leaves beside a
	// reserve: as much room as the system allows
	QString limitError;
	const qint64 descriptors = DescriptorLimit::raiseSoftLimit(limitError);
	if (!limitError.isEmpty())
		Warning(_log, "The descriptor limit stays at %lld: %s", static_cast<long long>(descriptors), QSTRING_CSTR(limitError));
	else
		Debug(_log, "Descriptor limit: %lld", static_cast<long long>(descriptors));
	if (_readOnly)
		Warning(_log,
			"The user data path '%s' is not writeable. Orvexium starts in read-only mode. Configuration updates will "
			"not be persisted!",
			local8(_userDataPath).constData());
	else
		Info(_log, "Set user data path to '%s'", local8(_userDataPath).constData());

	// A file that is no database (garbage, cut short) would give hundreds of
	// errors and a start on defaults that cannot be stored: the start ends at
	// once with one line that says what to do.
	const QString problem = DBManager::databaseFileProblem(_dbFile);
	if (!problem.isEmpty())
	{
		throw std::runtime_error(("The settings database '" + local8(_dbFile.absoluteFilePath()) + "' cannot be used ("
			+ problem.toLocal8Bit() + "). Move the file away (the next start creates a new database) or put a backup "
			"database in its place, then start again.").toStdString());
	}

	// SIGTERM, SIGINT and SIGHUP from here on end the event loop like a
	// quit, so that the daemon releases everything and the LEDs go dark.
	SignalHandler signalHandler;
	if (!signalHandler.isInstalled())
		Warning(_log, "Termination signals are not handled: the daemon cannot shut down in order on them");
	Logger* log = _log;
	QObject::connect(&signalHandler, &SignalHandler::SignalTerminationRequested, _app.get(),
		[log](int signalNumber)
		{
			Info(log, "Signal %d received, quitting", signalNumber);
			QCoreApplication::quit();
		});

	std::unique_ptr<OrvexiumDaemon> daemon;
	try
	{
		daemon = std::make_unique<OrvexiumDaemon>(_userDataPath, _app.get(), _logLevelOptions != 0);
	}
	catch (const std::exception& e)
	{
		Error(_log, "Main Orvexium service aborted: %s", e.what());
		throw;
	}

	std::unique_ptr<SystrayHandler> tray;
	if (!_serviceMode)
	{
		tray = std::make_unique<SystrayHandler>(daemon.get(), daemon->getWebPort(), _userDataPath);
		if (!tray->isInitialized())
			Error(_log,
				"Could not inilized the systray. Make sure that the libgtk-3-0/gtk3 package is installed.");
	}

	const int exitCode = QCoreApplication::exec();
	if (tray != nullptr && tray->isInitialized())
		tray->close();
	Info(_log, "The application closed with code %d", exitCode);
	tray.reset();
	const bool requestsRunning = daemon->leavesDeviceRequestsRunning();
	daemon.reset();
	if (requestsRunning)
	{
		// A device request that could not be stopped may still log and use
		// Qt's process-wide state: the process ends here, releasing nothing more.
		std::fflush(nullptr);
		std::_Exit(exitCode);
	}
	return exitCode;
}

} // namespace

int StartUp::run(int argc, char** argv, const Build& build)
{
	Program program(argc, argv, build);
	return program.exec();
}
