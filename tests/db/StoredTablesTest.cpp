// The repair of the stored tables at start: a database holding rows the
// daemon cannot use (repeated instance rows, numbers that name no instance,
// settings of instances that are not listed, a section stored twice or under
// another spelling, a name above the bound) is brought to the rows the daemon
// uses, after a backup of it as it was, each repair said once. Its export
// (also before the repair could be stored) is taken back by a restore.

#include "DbTestSupport.h"

#include <common/LogSpy.h>

#include <db/InstanceTable.h>
#include <db/SettingsTable.h>
#include <db/StoredRows.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QJsonObject loadDb(const QJsonObject& config)
{
	return QJsonObject{ { QStringLiteral("command"), QStringLiteral("load-db") }, { QStringLiteral("config"), config } };
}

void exec(const QString& path, const QString& sql)
{
	sqlite3* raw = nullptr;
	ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &raw), SQLITE_OK);
	char* message = nullptr;
	EXPECT_EQ(sqlite3_exec(raw, sql.toUtf8().constData(), nullptr, nullptr, &message), SQLITE_OK) << message;
	sqlite3_free(message);
	sqlite3_close(raw);
}

} // namespace

class StoredTablesTest : public DbTest
{
protected:
	void SetUp() override
	{
		DbTest::SetUp();
		InstanceTable instances;
		quint8 index = 0;
		ASSERT_TRUE(instances.createInstance(QStringLiteral("one"), index));
		ASSERT_TRUE(instances.createInstance(QStringLiteral("two"), index));
		SettingsTable zero(0);
		ASSERT_TRUE(zero.createSettingsRecord(QStringLiteral("color"), QStringLiteral(R"({"in":"use"})")));
		ASSERT_TRUE(zero.createSettingsRecord(QStringLiteral("device"), QStringLiteral(R"({"hardwareLedCount":77})")));
		ASSERT_TRUE(zero.createSettingsRecord(QStringLiteral("webConfig"), QStringLiteral(R"({"port":8090})")));
		ASSERT_TRUE(SettingsTable(1).createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[]")));

		// what older versions, hand edits and old restores left
		const QString longName = QString(254, 'a') + QString::fromUtf8("\xF0\x9F\x92\xA1") + QString(44, 'b');
		exec(dbPath(), QStringLiteral("INSERT INTO instances (instance, friendly_name, enabled) VALUES "
									  "(0, 'dup zero', 1), (1, 'one again', 1), (1, 'one thrice', 0), "
									  "(999, 'no such number', 1), (NULL, 'no number', 1);"
									  "UPDATE instances SET friendly_name = '%1', enabled = 'yes' WHERE instance = 2;"
									  "INSERT INTO settings (type, config, orvexium_instance) VALUES "
									  "('leds', '[1]', 7), ('color', '{}', 7), "
									  "('color', '{\"repeat\":1}', 0), "
									  "('Device', '{\"hardwareLedCount\":12}', 1), ('DEVICE', '{}', 1), "
									  "('DEVICE', '{}', 0), ('WEBCONFIG', '{\"document_root\":12345}', NULL), "
									  "('smoothing', '{}', NULL), ('boblightServer', '{}', 0);")
								   .arg(longName));
	}

	QStringList backupFiles() const
	{
		return QDir(_dbFile.absolutePath()).entryList({ QStringLiteral("backup_*.json") }, QDir::Files);
	}

	QStringList instanceRows() const
	{
		return query(dbPath(), QStringLiteral("SELECT instance, length(friendly_name), friendly_name, enabled FROM instances "
											  "ORDER BY rowid"));
	}

	QStringList settingsRows() const
	{
		return query(dbPath(), QStringLiteral("SELECT type, config, orvexium_instance FROM settings ORDER BY rowid"));
	}
};

TEST_F(StoredTablesTest, RowsTheDaemonCannotUseAreRepairedOnceAfterABackup)
{
	const QString name254 = QString(254, 'a');
	{
		// the export is what the daemon uses, before any repair is stored
		InstanceTable table;
		const QJsonObject exported = table.getBackup();
		const StoredRows::BackupRows rows = StoredRows::checkBackup(exported);
		EXPECT_EQ(rows.refusals, QStringList()) << QJsonDocument(exported).toJson().toStdString();
		EXPECT_EQ(rows.repairs, QStringList()) << QJsonDocument(exported).toJson().toStdString();
	}

	testsupport::LogSpy log({ QStringLiteral("DB") });
	SettingsTable(0).repairStoredTables();

	EXPECT_EQ(log.lines(Logger::WARNING),
		(QStringList{
			"The name of instance 2 is longer than 255 characters (300): cut to its first 254",
			"The start setting of instance 2 is no number (yes): stored as 1",
			"The instances table lists instance 0, 1 more than once: the first row of each is kept, 3 repeated rows are "
			"removed",
			"The instances table holds 2 rows without an instance number within 0..255 (999, NULL): removed",
			"The settings table holds 2 rows of instance 7, which is not listed: removed",
			"The settings table holds 1 rows of per-instance sections without an instance number within 0..255 "
			"(smoothing): removed",
			"The 'color' settings of instance 0 are stored 2 times: the first row, which is in use, is kept",
			"The settings row 'DEVICE' of instance 0 is removed: the 'device' settings in use stay",
			"The settings row 'WEBCONFIG' is removed: the 'webConfig' settings in use stay",
			"The settings row 'Device' of instance 1 is taken as the 'device' settings (section names are case-sensitive)",
			"The settings row 'DEVICE' of instance 1 is removed: the 'device' settings in use stay",
		}))
		<< log.lines().join('\n').toStdString();

	EXPECT_EQ(instanceRows(), (QStringList{ "1:0|1:18|3:First LED instance|1:1", "1:1|1:3|3:one|1:0",
								  "1:2|1:254|3:" + name254 + "|1:1" }));
	EXPECT_EQ(settingsRows(),
		(QStringList{ "3:color|3:{\"in\":\"use\"}|1:0", "3:device|3:{\"hardwareLedCount\":77}|1:0",
			"3:webConfig|3:{\"port\":8090}|NULL", "3:leds|3:[]|1:1", "3:device|3:{\"hardwareLedCount\":12}|1:1",
			"3:boblightServer|3:{}|1:0" }));

	// the backup before the repair holds the rows as they were
	ASSERT_EQ(backupFiles().size(), 1);
	const QByteArray backup = fileBytes(QDir(_dbFile.absolutePath()).filePath(backupFiles().first()));
	EXPECT_TRUE(backup.contains("one thrice"));
	EXPECT_TRUE(backup.contains("\"repeat\\\":1"));

	// said once: the same run does not look again, the next run finds nothing
	log.clear();
	SettingsTable(0).repairStoredTables();
	DBManager::initializeDatabase(_dbFile, false);
	SettingsTable(0).repairStoredTables();
	EXPECT_TRUE(log.lines(Logger::WARNING).isEmpty()) << log.lines().join('\n').toStdString();
	EXPECT_EQ(backupFiles().size(), 1);

	// what is exported now is taken back with the same rows (their sections
	// checked as the start checks them)
	const auto rowsOfSections = [this]() {
		return query(dbPath(), QStringLiteral("SELECT type, orvexium_instance FROM settings ORDER BY rowid"));
	};
	const QStringList instancesBefore = instanceRows();
	QStringList sectionsBefore = rowsOfSections();
	sectionsBefore.removeAll("3:boblightServer|1:0");
	InstanceTable table;
	const QJsonObject exported = table.getBackup();
	EXPECT_EQ(table.restoreBackup(loadDb(exported)), QString());
	EXPECT_EQ(instanceRows(), instancesBefore);
	expectRestoredRows(rowsOfSections(), sectionsBefore);
}

// The backup written before the repair holds the rows as they were stored (an
// instance listed twice with other names, a section stored twice with other
// contents, rows spelt in another case, a start setting stored as text, a
// number that names no instance): a restore of it takes them as the start
// took them, lists the start's repairs, and leaves the rows the start left.
// Before, it was refused ("listed twice with different contents", "unknown
// settings type 'Device'", and by the command's schema "enabled" as text).
TEST_F(StoredTablesTest, TheBackupBeforeTheRepairIsTakenAsTheStartTookIt)
{
	testsupport::LogSpy log({ QStringLiteral("DB") });
	SettingsTable(0).repairStoredTables();
	const QStringList startRepairs = log.lines(Logger::WARNING);
	ASSERT_EQ(startRepairs.size(), 11) << log.lines().join('\n').toStdString();
	ASSERT_EQ(backupFiles().size(), 1);
	const QJsonObject beforeTheRepair =
		QJsonDocument::fromJson(fileBytes(QDir(_dbFile.absolutePath()).filePath(backupFiles().first())).mid(3)).object();
	ASSERT_FALSE(beforeTheRepair.isEmpty());

	const auto rowsOfSections = [this]() {
		return query(dbPath(), QStringLiteral("SELECT type, orvexium_instance FROM settings WHERE type <> 'boblightServer' "
											  "ORDER BY rowid"));
	};
	const QStringList instancesAfterTheStart = instanceRows();
	const QStringList sectionsAfterTheStart = rowsOfSections();

	InstanceTable table;
	QStringList repairs;
	ASSERT_EQ(table.restoreBackup(loadDb(beforeTheRepair), &repairs), QString());
	EXPECT_EQ(instanceRows(), instancesAfterTheStart);
	expectRestoredRows(rowsOfSections(), sectionsAfterTheStart);
	for (const QString& repair : startRepairs)
		EXPECT_EQ(repairs.count(repair), 1) << repair.toStdString() << "\n" << repairs.join('\n').toStdString();
}

// Where the repair cannot be stored, the export still holds only what the
// daemon uses, and is taken back.
TEST_F(StoredTablesTest, AnExportWithoutTheStoredRepairIsTakenBack)
{
	exec(dbPath(), QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON instances BEGIN SELECT RAISE(ABORT, 'database "
								  "or disk is full'); END;"));
	testsupport::LogSpy log({ QStringLiteral("DB") });
	SettingsTable(0).repairStoredTables();
	EXPECT_TRUE(log.lines(Logger::ERROR).contains("Could not store the repair of the tables: database or disk is full"))
		<< log.lines().join('\n').toStdString();
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT count(*) FROM instances"), false), QStringList{ "8" });

	// what runs and is shown is what the export holds: the name cut as the repair cuts it
	InstanceTable table;
	const QString cutName = QString(254, 'a');
	EXPECT_EQ(table.getNameByIndex(2), cutName);
	QStringList shownNames;
	for (const QVariantMap& row : table.getAllInstances())
		shownNames << row.value(QStringLiteral("friendly_name")).toString();
	EXPECT_EQ(shownNames, (QStringList{ "First LED instance", "one", cutName }));

	const QJsonObject exported = table.getBackup();
	QStringList names;
	for (const QJsonValue& row : exported.value(QStringLiteral("instances")).toArray())
		names << row.toObject().value(QStringLiteral("friendly_name")).toString().left(8);
	EXPECT_EQ(names, (QStringList{ "First LE", "one", "aaaaaaaa" }));
	QStringList types;
	for (const QJsonValue& row : exported.value(QStringLiteral("settings")).toArray())
		types << row.toObject().value(QStringLiteral("type")).toString();
	EXPECT_EQ(types, (QStringList{ "color", "device", "webConfig", "leds", "device" }));

	exec(dbPath(), QStringLiteral("DROP TRIGGER keep;"));
	EXPECT_EQ(table.restoreBackup(loadDb(exported)), QString());
}
