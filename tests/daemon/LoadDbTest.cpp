// "load-db" on the real program: a backup made by "save-db" and restored by
// an admin ends the program without a reply (exit code 0), and the next start
// runs on it; a broken backup, a request without one and a client without
// the admin right are answered, and the data in use stays.

#include "DaemonProcess.h"

#include <common/FreePort.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QTcpSocket>

#include <db/InstanceTable.h>
#include <db/SettingsTable.h>

#include <sqlite3.h>
#include <unistd.h>

namespace {

const QString PASSWORD = QStringLiteral("load-db-password");

// A JSON line client of the program, waiting in the calling thread.
class LineClient
{
public:
	explicit LineClient(quint16 port)
	{
		_socket.connectToHost(QHostAddress::LocalHost, port);
		EXPECT_TRUE(_socket.waitForConnected(PROCESS_TIMEOUT_MS));
	}

	// Sends the request under a fresh tan and returns its reply (empty when none comes).
	QJsonObject request(QJsonObject request)
	{
		const int tan = _nextTan++;
		request[QStringLiteral("tan")] = tan;
		send(request);
		QDeadlineTimer deadline(PROCESS_TIMEOUT_MS);
		while (!deadline.hasExpired())
		{
			while (_socket.canReadLine())
			{
				const QJsonObject reply = QJsonDocument::fromJson(_socket.readLine()).object();
				if (reply.value(QStringLiteral("tan")).toInt() == tan && reply.contains(QStringLiteral("success")))
					return reply;
			}
			if (_socket.state() != QAbstractSocket::ConnectedState)
				break;
			_socket.waitForReadyRead(100);
		}
		ADD_FAILURE() << "no reply to " << QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
		return QJsonObject();
	}

	void send(const QJsonObject& request)
	{
		_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
		_socket.flush();
	}

	bool login()
	{
		return request(QJsonObject{ { "command", "authorize" }, { "subcommand", "login" }, { "password", PASSWORD } })
			.value(QStringLiteral("success"))
			.toBool();
	}

	// The names of the instances the program lists.
	QStringList instanceNames()
	{
		QStringList names;
		const QJsonObject info = request(QJsonObject{ { "command", "serverinfo" } }).value("info").toObject();
		for (const QJsonValue& entry : info.value(QStringLiteral("instance")).toArray())
			names << entry.toObject().value(QStringLiteral("friendly_name")).toString();
		return names;
	}

	QTcpSocket& socket() { return _socket; }

private:
	QTcpSocket _socket;
	int _nextTan = 1;
};

QJsonObject loadDb(const QJsonObject& backup)
{
	return QJsonObject{ { "command", "load-db" }, { "config", backup } };
}

} // namespace

class LoadDb : public ::testing::Test
{
protected:
	void SetUp() override
	{
		QDir().mkpath(userData() + QStringLiteral("/db"));
		// servers on ports of their own: other programs run beside this one
		changeStoredSetting(database(), true, settings::type::jsonServer, { { "port", _port } });
		changeStoredSetting(database(), true, settings::type::webConfig,
			{ { "port", testsupport::freePort() }, { "sslPort", testsupport::freePort() } });
		changeStoredSetting(database(), true, settings::type::flatbufServer, { { "port", testsupport::freePort() } });
		changeStoredSetting(database(), true, settings::type::protoServer, { { "port", testsupport::freePort() } });
		_environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), PASSWORD);
	}

	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }
	QString database() const { return userData() + QStringLiteral("/db/orvexium.db"); }

	std::unique_ptr<DaemonProcess> start()
	{
		auto daemon = std::make_unique<DaemonProcess>(_program.path(),
			QStringList{ QStringLiteral("--verbose"), QStringLiteral("--userdata"), userData() }, _environment);
		EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
		return daemon;
	}

	QTemporaryDir _userData;
	ProgramCopy _program;
	quint16 _port = testsupport::freePort();
	QProcessEnvironment _environment = DaemonProcess::defaultEnvironment();
};

TEST_F(LoadDb, ARestoredBackupEndsTheProgramAndIsUsedFromTheNextStart)
{
	std::unique_ptr<DaemonProcess> daemon = start();
	QJsonObject backup;
	{
		LineClient client(_port);
		const QJsonObject refused = client.request(loadDb(QJsonObject{ { "instances", QJsonArray() },
			{ "settings", QJsonArray() }, { "version", "Orvexium_export_format_v20" } }));
		EXPECT_EQ(refused.value("error"), "No Authorization");
		EXPECT_EQ(refused.value("command"), "load-db");

		ASSERT_TRUE(client.login());
		ASSERT_TRUE(client.request(QJsonObject{ { "command", "instance" }, { "subcommand", "createInstance" },
										{ "name", "Backup room" } })
						.value("success")
						.toBool());
		backup = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
		ASSERT_FALSE(backup.isEmpty());
		ASSERT_TRUE(client.instanceNames().contains("Backup room"));

		// the instance goes after the backup was made
		int index = -1;
		for (const QJsonValue& row : backup.value("instances").toArray())
		{
			if (row.toObject().value("friendly_name") == "Backup room")
				index = row.toObject().value("instance").toInt();
		}
		ASSERT_GT(index, 0);
		client.request(QJsonObject{ { "command", "instance" }, { "subcommand", "deleteInstance" }, { "instance", index } });
		ASSERT_FALSE(client.instanceNames().contains("Backup room"));

		// a broken backup and a request without one: answered, the data in use stays
		QJsonObject broken = backup;
		QJsonArray settings = broken.value("settings").toArray();
		settings.append(QJsonObject{ { "config", "{}" }, { "orvexium_instance", 0 }, { "type", "bogus" } });
		broken["settings"] = settings;
		const QJsonObject failed = client.request(loadDb(broken));
		EXPECT_FALSE(failed.value("success").toBool());
		EXPECT_EQ(failed.value("command"), "load-db");
		EXPECT_TRUE(failed.value("error").toString().startsWith("Error occured while restoring the backup: "))
			<< failed.value("error").toString().toStdString();
		EXPECT_TRUE(failed.value("error").toString().contains("bogus"));

		const QJsonObject missing = client.request(QJsonObject{ { "command", "load-db" } });
		EXPECT_EQ(missing.value("error"), "Error occured while restoring the backup: Missing config");

		EXPECT_FALSE(client.instanceNames().contains("Backup room"));
		EXPECT_TRUE(daemon->isRunning());

		// restored: no reply, the program ends by itself
		client.send(QJsonObject{ { "command", "load-db" }, { "tan", 99 }, { "config", backup } });
		ASSERT_TRUE(daemon->waitForFinished());
		EXPECT_EQ(daemon->exitStatus(), QProcess::NormalExit);
		EXPECT_EQ(daemon->exitCode(), 0) << daemon->err().toStdString();
		client.socket().waitForDisconnected(PROCESS_TIMEOUT_MS);
		const QByteArray rest = client.socket().readAll();
		EXPECT_FALSE(rest.contains("\"tan\":99")) << rest.toStdString();
	}
	EXPECT_TRUE(daemon->out().contains(QStringLiteral("The backup is saved as: "))) << daemon->out().toStdString();

	std::unique_ptr<DaemonProcess> next = start();
	LineClient client(_port);
	EXPECT_TRUE(client.instanceNames().contains("Backup room"));
	next->signal(SIGTERM);
	EXPECT_TRUE(next->waitForFinished());
}

namespace {

// The stored text of a section of instance 0 (or the shared one) in the
// database of a program that is not running. Opening the file after a kill
// rolls back what the killed program had not committed.
QString storedSection(const QString& database, const QString& type)
{
	DBManager::initializeDatabase(QFileInfo(database), false);
	QString text = SettingsTable(0).getSettingsRecordString(type);
	DBManager::initializeDatabase(QFileInfo(), false);
	return text;
}

QJsonObject setConfig(const QJsonObject& sections)
{
	return QJsonObject{ { "command", "config" }, { "subcommand", "setconfig" }, { "config", sections } };
}

QJsonObject createInstance(const QString& name)
{
	return QJsonObject{ { "command", "instance" }, { "subcommand", "createInstance" }, { "name", name } };
}

} // namespace

// A backup that would leave the program unable to start (an instance number
// twice), a name above the bound of every other way in, or a member of the
// wrong type is refused with what is wrong named; the program goes on
// answering on the data it had.
TEST_F(LoadDb, ABackupThatContradictsItselfIsRefusedAndTheProgramKeepsAnswering)
{
	std::unique_ptr<DaemonProcess> daemon = start();
	LineClient client(_port);
	ASSERT_TRUE(client.login());
	const QJsonObject backup = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
	ASSERT_FALSE(backup.isEmpty());

	const auto withInstance = [&backup](const QJsonObject& row) {
		QJsonObject changed = backup;
		QJsonArray instances = changed.value("instances").toArray();
		instances.append(row);
		changed["instances"] = instances;
		return changed;
	};
	QJsonObject wrongType = backup;
	QJsonArray settingsRows = wrongType.value("settings").toArray();
	for (int i = 0; i < settingsRows.size(); ++i)
	{
		QJsonObject row = settingsRows.at(i).toObject();
		if (row.value("type") == "webConfig")
		{
			QJsonObject web = QJsonDocument::fromJson(row.value("config").toString().toUtf8()).object();
			web["document_root"] = 12345;
			row["config"] = QString::fromUtf8(QJsonDocument(web).toJson(QJsonDocument::Compact));
			settingsRows[i] = row;
		}
	}
	wrongType["settings"] = settingsRows;

	struct Case
	{
		const char* what;
		QJsonObject backup;
		QString error;
	};
	const Case cases[] = {
		{ "instance 0 twice", withInstance({ { "enabled", 1 }, { "friendly_name", "dup zero" }, { "instance", 0 } }),
			"'instances': instance 0 is listed twice" },
		{ "a name of 100,000 characters",
			withInstance({ { "enabled", 0 }, { "friendly_name", QString(100000, 'n') }, { "instance", 7 } }),
			"'instances': the name of instance 7 is longer than 255 characters" },
		{ "a member of the wrong type", wrongType,
			"the 'webConfig' settings: [root].webConfig.document_root: string expected" },
	};
	for (const Case& c : cases)
	{
		const QJsonObject reply = client.request(loadDb(c.backup));
		EXPECT_EQ(reply.value("error"), "Error occured while restoring the backup: " + c.error) << c.what;
		EXPECT_TRUE(daemon->isRunning()) << c.what;
		EXPECT_EQ(client.instanceNames(), QStringList{ "First LED instance" }) << c.what;
	}
	EXPECT_FALSE(daemon->out().contains(QStringLiteral("The backup is saved as: ")));
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// A database that already holds rows which contradict each other (two rows
// for instance 0, two for instance 1, a number that names no instance) is
// reported once and used with the first row of each number: the program
// starts, answers on its JSON port and opens its web port. Before, it listened
// on the JSON port without ever accepting and never opened the web port.
TEST_F(LoadDb, ADatabaseHoldingRepeatedInstanceRowsStartsAndAnswers)
{
	const quint16 webPort = testsupport::freePort();
	changeStoredSetting(database(), true, settings::type::webConfig, { { "port", webPort } });
	DBManager::initializeDatabase(QFileInfo(database()), false);
	{
		InstanceTable tables;
	}
	DBManager::initializeDatabase(QFileInfo(), false);
	{
		sqlite3* raw = nullptr;
		ASSERT_EQ(sqlite3_open(database().toUtf8().constData(), &raw), SQLITE_OK);
		ASSERT_EQ(sqlite3_exec(raw,
					  "INSERT INTO instances (instance, friendly_name, enabled) VALUES (0, 'dup zero', 1), "
					  "(1, 'one', 1), (1, 'one again', 1), (999, 'no such number', 1);",
					  nullptr, nullptr, nullptr),
			SQLITE_OK);
		sqlite3_close(raw);
	}

	std::unique_ptr<DaemonProcess> daemon = start();
	LineClient client(_port);
	EXPECT_EQ(client.instanceNames(), (QStringList{ "First LED instance", "one" }));
	QTcpSocket web;
	web.connectToHost(QHostAddress::LocalHost, webPort);
	EXPECT_TRUE(web.waitForConnected(PROCESS_TIMEOUT_MS)) << daemon->out().toStdString();
	EXPECT_EQ(daemon->out().count(QStringLiteral("The instances table holds 3 rows that repeat")), 1)
		<< daemon->out().toStdString();
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// The program killed between two section writes of one "setconfig" with
// three sections (as a kill at any moment could): the next start finds all
// three sections as they were. Without the kill all three are stored.
TEST_F(LoadDb, AKillDuringASetconfigLeavesAllSectionsOldOrAllNew)
{
	QJsonArray layout;
	for (int i = 0; i < 7; ++i)
		layout.append(QJsonObject{ { "hmin", i / 7.0 }, { "hmax", (i + 1) / 7.0 }, { "vmin", 0 }, { "vmax", 0.1 },
			{ "group", 0 } });
	const auto sendThreeSections = [&](LineClient& client) {
		QJsonObject general = client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } })
								  .value("info")
								  .toObject();
		QJsonObject generalSection = general.value("general").toObject();
		generalSection["name"] = "Killed in between";
		QJsonObject smoothing = general.value("smoothing").toObject();
		smoothing["time_ms"] = 321;
		return setConfig(QJsonObject{ { "general", generalSection }, { "leds", layout }, { "smoothing", smoothing } });
	};

	{
		std::unique_ptr<DaemonProcess> daemon = start();
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	const QStringList sections{ "general", "leds", "smoothing" };
	QStringList before;
	for (const QString& section : sections)
		before << storedSection(database(), section);

	_environment.insert(QStringLiteral("ORVEXIUM_TEST_KILL_AFTER_SECTION_WRITES"), QStringLiteral("2"));
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		client.send(sendThreeSections(client));
		ASSERT_TRUE(daemon->waitForFinished());
		EXPECT_EQ(daemon->exitStatus(), QProcess::CrashExit);
	}
	QStringList afterKill;
	for (const QString& section : sections)
		afterKill << storedSection(database(), section);
	EXPECT_EQ(afterKill, before);

	_environment.remove(QStringLiteral("ORVEXIUM_TEST_KILL_AFTER_SECTION_WRITES"));
	std::unique_ptr<DaemonProcess> daemon = start();
	{
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		const QJsonObject reply = client.request(sendThreeSections(client));
		EXPECT_TRUE(reply.value("success").toBool()) << QJsonDocument(reply).toJson().toStdString();
	}
	daemon->signal(SIGTERM);
	ASSERT_TRUE(daemon->waitForFinished());
	EXPECT_EQ(QJsonDocument::fromJson(storedSection(database(), "general").toUtf8()).object().value("name"),
		"Killed in between");
	EXPECT_EQ(QJsonDocument::fromJson(storedSection(database(), "leds").toUtf8()).array(), layout);
	EXPECT_EQ(QJsonDocument::fromJson(storedSection(database(), "smoothing").toUtf8()).object().value("time_ms"), 321);
}

// A database file that is no database (garbage, or cut short) ends the start
// at once with one line that names the file and what to do; no line claims
// the settings were initialised, and SQLite's complaint is not repeated.
TEST_F(LoadDb, AFileThatIsNoDatabaseEndsTheStartWithOneClearLine)
{
	const QByteArray whole = [this]() {
		QFile file(database());
		return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
	}();
	ASSERT_FALSE(whole.isEmpty());
	for (const QByteArray& content : { QByteArray(8192, 'g'), whole.left(whole.size() / 2) })
	{
		{
			QFile file(database());
			ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
			file.write(content);
		}
		std::unique_ptr<DaemonProcess> daemon =
			runToEnd(_program.path(), { QStringLiteral("--verbose"), QStringLiteral("--userdata"), userData() }, _environment);
		EXPECT_EQ(daemon->exitCode(), 1);
		const QString out = daemon->out() + daemon->err();
		const QString expected = QStringLiteral("The settings database '%1' cannot be used (").arg(database());
		EXPECT_EQ(out.count(expected), 1) << out.toStdString();
		EXPECT_TRUE(out.contains("Move the file away (the next start creates a new database) or put a backup database in "
								 "its place, then start again."))
			<< out.toStdString();
		EXPECT_FALSE(out.contains("Settings database initialized")) << out.toStdString();
		EXPECT_LE(out.count("file is not a database"), 1) << out.toStdString();
		EXPECT_LT(out.count('\n'), 20) << out.toStdString();
	}
}

// "createInstance" on a data disk that is full (a small file system of its
// own in a mount namespace, filled from outside) is answered with the write
// error, not as a name in use; once there is room again the same name is
// created.
TEST_F(LoadDb, CreateInstanceOnAFullDiskAnswersTheWriteError)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "a mount namespace needs the super-user";
	QProcess probe;
	probe.start(QStringLiteral("unshare"), { QStringLiteral("-m"), QStringLiteral("true") });
	if (!probe.waitForFinished(PROCESS_TIMEOUT_MS) || probe.exitCode() != 0)
		GTEST_SKIP() << "no mount namespaces here";

	const QString script = QStringLiteral(
		"cp -a \"$1/db\" \"$1/db.seed\" && mount -t tmpfs -o size=4m tmpfs \"$1/db\" && cp -a \"$1/db.seed/.\" \"$1/db/\" "
		"&& exec \"$2\" --verbose --userdata \"$1\"");
	DaemonProcess daemon(QStringLiteral("unshare"),
		{ QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
			QStringLiteral("-c"), script, QStringLiteral("sh"), userData(), _program.path() },
		_environment);
	ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon.out().toStdString();
	LineClient client(_port);
	ASSERT_TRUE(client.login());

	// the program's own view of its data directory
	const QString filler = QStringLiteral("/proc/%1/root%2/db/filler").arg(daemon.pid()).arg(userData());
	{
		QFile file(filler);
		ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << filler.toStdString();
		const QByteArray block(64 * 1024, 'f');
		while (file.write(block) == block.size() && file.flush())
			;
	}

	const QJsonObject refused = client.request(createInstance("Kitchen"));
	EXPECT_FALSE(refused.value("success").toBool());
	EXPECT_TRUE(refused.value("error").toString().startsWith("Could not store the new instance: "))
		<< refused.value("error").toString().toStdString();
	EXPECT_EQ(client.instanceNames(), QStringList{ "First LED instance" });

	ASSERT_TRUE(QFile::remove(filler));
	const QJsonObject created = client.request(createInstance("Kitchen"));
	EXPECT_TRUE(created.value("success").toBool()) << QJsonDocument(created).toJson().toStdString();
	EXPECT_EQ(client.instanceNames(), (QStringList{ "First LED instance", "Kitchen" }));
	daemon.signal(SIGTERM);
	EXPECT_TRUE(daemon.waitForFinished());
}
