#pragma once

// What the tests of the stored data on the real program share: a JSON line
// client, the requests they send, the stored rows read and written with the
// SQLite library alone while the program is not running, and a data
// directory whose "db" folder is a small file system of its own (a tmpfs in
// a mount namespace) that a test fills.

#include "DaemonProcess.h"

#include <common/FreePort.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QTcpSocket>

#include <db/InstanceTable.h>
#include <db/SettingsTable.h>

#include <sqlite3.h>
#include <unistd.h>

inline const QString PASSWORD = QStringLiteral("load-db-password");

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

inline QJsonObject loadDb(const QJsonObject& backup)
{
	return QJsonObject{ { "command", "load-db" }, { "config", backup } };
}

// The program on a data directory of its own, on ports of its own, its
// built-in user's password PASSWORD.
class LoadDb : public ::testing::Test
{
protected:
	void SetUp() override
	{
		QDir().mkpath(userData() + QStringLiteral("/db"));
		serversOnOwnPorts(database(), _port);
		_environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), PASSWORD);
	}

	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }
	QString database() const { return userData() + QStringLiteral("/db/orvexium.db"); }

	// The program on a data directory that is a small file system of its own
	// (startOnSmallDisk), serving on its JSON port.
	std::unique_ptr<DaemonProcess> startOnItsOwnDisk();

	// Runs the program once to make a second instance named `name` (not
	// started), and ends it; the instance's number, or -1.
	int runToMakeASecondInstance(const QString& name);

	std::unique_ptr<DaemonProcess> start()
	{
		auto daemon = std::make_unique<DaemonProcess>(_program.path(),
			QStringList{ QStringLiteral("--verbose"), QStringLiteral("--userdata"), userData() }, _environment);
		EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
		return daemon;
	}

	// The start after one that repaired the stored data: it finds nothing to
	// repair or upgrade and writes no backup beside the one before the repair.
	std::unique_ptr<DaemonProcess> startAfterTheRepair();

	QTemporaryDir _userData;
	ProgramCopy _program;
	quint16 _port = testsupport::freePort();
	QProcessEnvironment _environment = DaemonProcess::defaultEnvironment();
};

// The stored text of a section of instance 0 (or the shared one) in the
// database of a program that is not running. Opening the file after a kill
// rolls back what the killed program had not committed.
inline QString storedSection(const QString& database, const QString& type)
{
	DBManager::initializeDatabase(QFileInfo(database), false);
	QString text = SettingsTable(0).getSettingsRecordString(type);
	DBManager::initializeDatabase(QFileInfo(), false);
	return text;
}

inline QJsonObject setConfig(const QJsonObject& sections)
{
	return QJsonObject{ { "command", "config" }, { "subcommand", "setconfig" }, { "config", sections } };
}

inline QJsonObject createInstance(const QString& name)
{
	return QJsonObject{ { "command", "instance" }, { "subcommand", "createInstance" }, { "name", name } };
}

// Stores `text` as the row of a section (of instance `instance`, or the
// shared one) of a program that is not running, with the SQLite library
// alone, as an earlier version or a hand edit left it: nothing checks it.
inline void writeStoredSection(const QString& database, const QString& type, int instance, const QString& text)
{
	sqlite3* raw = nullptr;
	ASSERT_EQ(sqlite3_open(database.toUtf8().constData(), &raw), SQLITE_OK);
	sqlite3_stmt* statement = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(raw,
				  "UPDATE settings SET config = ?1 WHERE type = ?2 AND (orvexium_instance = ?3 OR orvexium_instance IS NULL)",
				  -1, &statement, nullptr),
		SQLITE_OK);
	const QByteArray textBytes = text.toUtf8();
	const QByteArray typeBytes = type.toUtf8();
	sqlite3_bind_text(statement, 1, textBytes.constData(), -1, SQLITE_TRANSIENT);
	sqlite3_bind_text(statement, 2, typeBytes.constData(), -1, SQLITE_TRANSIENT);
	sqlite3_bind_int(statement, 3, instance);
	EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
	EXPECT_EQ(sqlite3_changes(raw), 1) << type.toStdString();
	sqlite3_finalize(statement);
	sqlite3_close(raw);
}

inline QString compact(const QJsonValue& value)
{
	return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
											 : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// The backup files beside the database.
inline QStringList backupFiles(const QString& database)
{
	return QFileInfo(database).dir().entryList({ QStringLiteral("backup_*.json") }, QDir::Files);
}

// The backup beside the database when it is the only one; empty otherwise.
inline QJsonObject theOnlyBackup(const QString& database)
{
	const QStringList backups = backupFiles(database);
	EXPECT_EQ(backups.size(), 1) << backups.join(' ').toStdString();
	QFile file(QFileInfo(database).dir().filePath(backups.value(0)));
	if (backups.size() != 1 || !file.open(QIODevice::ReadOnly))
		return {};
	// (after the byte order mark)
	return QJsonDocument::fromJson(file.readAll().mid(3)).object();
}

// The text after "Config Fix: " of every such line of the program's output.
inline QStringList configFixes(const QString& out)
{
	QStringList fixes;
	for (const QString& line : out.split('\n'))
	{
		const qsizetype at = line.indexOf(QLatin1String("Config Fix: "));
		if (at >= 0)
			fixes << line.mid(at + 12);
	}
	return fixes;
}

// Whether this process may run the program on a small file system of its own
// (a mount namespace); the reason when it may not.
inline QString noMountNamespace()
{
	if (::geteuid() != 0)
		return QStringLiteral("a mount namespace needs the super-user");
	QProcess probe;
	probe.start(QStringLiteral("unshare"), { QStringLiteral("-m"), QStringLiteral("true") });
	if (!probe.waitForFinished(PROCESS_TIMEOUT_MS) || probe.exitCode() != 0)
		return QStringLiteral("no mount namespaces here");
	return QString();
}

// Fills the file system of `path` with the file `path`, leaving about
// `leaveFree` bytes.
inline void fillDisk(const QString& path, qint64 leaveFree)
{
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) << path.toStdString();
	const QByteArray block(64 * 1024, 'f');
	while (file.write(block) == block.size())
		;
	while (file.write(block.left(4096)) == 4096)
		;
	if (leaveFree > 0)
	{
		ASSERT_TRUE(file.resize(std::max<qint64>(0, file.size() - leaveFree)));
	}
}

// The program on a data directory that is a small file system of its own
// (4 MiB of tmpfs in a mount namespace, the database copied in), after the
// shell commands `before` ran there.
inline std::unique_ptr<DaemonProcess> startOnSmallDisk(
	const QString& userData, const QString& program, const QProcessEnvironment& environment, const QString& before = QString())
{
	const QString script = QStringLiteral(
		"cp -a \"$1/db\" \"$1/db.seed\" && mount -t tmpfs -o size=4m tmpfs \"$1/db\" && cp -a \"$1/db.seed/.\" \"$1/db/\" "
		"&& %1 exec \"$2\" --verbose --userdata \"$1\"")
							   .arg(before.isEmpty() ? QString() : before + QStringLiteral(";"));
	return std::make_unique<DaemonProcess>(QStringLiteral("unshare"),
		QStringList{ QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
			QStringLiteral("-c"), script, QStringLiteral("sh"), userData, program },
		environment);
}

// A data directory whose "db" folder is a small file system of its own
// (6 MiB of tmpfs in a mount namespace that a holder process keeps, the
// database copied in), for several runs of the program in turn. The program
// and sqlite3 run inside it; its files are seen from outside through the
// holder's view of it.
class SmallDisk
{
public:
	explicit SmallDisk(const QString& userData)
		: _userData(userData)
	{
		_holder.start(QStringLiteral("unshare"),
			{ QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
				QStringLiteral("-c"),
				QStringLiteral("cp -a \"$1/db\" \"$1/db.seed\" && mount -t tmpfs -o size=6m tmpfs \"$1/db\" && cp -a "
							   "\"$1/db.seed/.\" \"$1/db/\" && rm -rf \"$1/db.seed\" && echo mounted && exec sleep 3600"),
				QStringLiteral("sh"), userData });
		QDeadlineTimer deadline(PROCESS_TIMEOUT_MS);
		while (!_holder.canReadLine() && _holder.state() != QProcess::NotRunning && !deadline.hasExpired())
			_holder.waitForReadyRead(100);
		_mounted = _holder.readLine().trimmed() == "mounted";
	}

	~SmallDisk()
	{
		_holder.kill();
		_holder.waitForFinished(PROCESS_TIMEOUT_MS);
	}

	bool mounted() const { return _mounted; }

	// The database folder as seen from outside.
	QString folder() const { return QStringLiteral("/proc/%1/root%2/db").arg(_holder.processId()).arg(_userData); }

	// Leaves about `leaveFree` bytes free, or frees what that took.
	void fill(qint64 leaveFree) { fillDisk(folder() + QStringLiteral("/filler"), leaveFree); }
	void unfill() { ASSERT_TRUE(QFile::remove(folder() + QStringLiteral("/filler"))); }

	QStringList backups() const
	{
		return QDir(folder()).entryList({ QStringLiteral("backup_*.json") }, QDir::Files, QDir::Name);
	}

	QJsonObject backup(const QString& name) const
	{
		QFile file(folder() + QLatin1Char('/') + name);
		EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
		// (after the byte order mark)
		return QJsonDocument::fromJson(file.readAll().mid(3)).object();
	}

	// The rows of a query of the stored database, as sqlite3 prints them
	// (read inside: SQLite would follow the outside path to the file below
	// the mount).
	QStringList query(const QString& sql) const
	{
		QProcess sqlite;
		sqlite.start(QStringLiteral("nsenter"),
			{ QStringLiteral("-t"), QString::number(_holder.processId()), QStringLiteral("-m"), QStringLiteral("sqlite3"),
				_userData + QStringLiteral("/db/orvexium.db"), sql });
		EXPECT_TRUE(sqlite.waitForFinished(PROCESS_TIMEOUT_MS));
		EXPECT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().toStdString();
		const QString out = QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed();
		return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
	}

	// Makes the "db" folder read-only for the programs inside (a read-only
	// bind mount over it: what a program holds open stays writable, nothing
	// new can be made there), or writable again.
	void setReadOnly(bool readOnly) const
	{
		const QString command = readOnly ? QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\"")
										 : QStringLiteral("umount \"$0\"");
		ASSERT_EQ(QProcess::execute(QStringLiteral("nsenter"),
					  { QStringLiteral("-t"), QString::number(_holder.processId()), QStringLiteral("-m"),
						  QStringLiteral("sh"), QStringLiteral("-c"), command, _userData + QStringLiteral("/db") }),
			0);
	}

	std::unique_ptr<DaemonProcess> start(const QString& program, const QProcessEnvironment& environment) const
	{
		return std::make_unique<DaemonProcess>(QStringLiteral("nsenter"),
			QStringList{ QStringLiteral("-t"), QString::number(_holder.processId()), QStringLiteral("-m"), program,
				QStringLiteral("--verbose"), QStringLiteral("--userdata"), _userData },
			environment);
	}

private:
	QString _userData;
	QProcess _holder;
	bool _mounted = false;
};

// Runs SQL on the database of a program that is not running.
inline void execSql(const QString& database, const char* sql)
{
	sqlite3* raw = nullptr;
	ASSERT_EQ(sqlite3_open(database.toUtf8().constData(), &raw), SQLITE_OK);
	char* message = nullptr;
	EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
	sqlite3_free(message);
	sqlite3_close(raw);
}

inline QJsonObject getConfig(LineClient& client)
{
	return client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } }).value("info").toObject();
}

// The settings rows of an export as "type|instance|config" (no instance for a shared section).
inline QStringList exportedRows(const QJsonObject& backup, const QString& section)
{
	QStringList rows;
	for (const QJsonValue& value : backup.value("settings").toArray())
	{
		const QJsonObject row = value.toObject();
		if (row.value("type").toString().compare(section, Qt::CaseInsensitive) != 0)
			continue;
		const QJsonValue instance = row.value("orvexium_instance");
		rows << QStringLiteral("%1|%2|%3")
					.arg(row.value("type").toString(), instance.isUndefined() ? QString() : QString::number(instance.toInt()),
						row.value("config").toString());
	}
	rows.sort();
	return rows;
}
