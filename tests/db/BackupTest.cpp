#include "DbTestSupport.h"

#include <db/AuthTable.h>
#include <db/InstanceTable.h>
#include <db/SettingsTable.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {
QJsonObject parseObject(const char* json)
{
	return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonObject loadDb(const QJsonObject& config)
{
	return QJsonObject{ { QStringLiteral("command"), QStringLiteral("load-db") }, { QStringLiteral("config"), config } };
}
}

class BackupTest : public DbTest
{
protected:
	void SetUp() override
	{
		DbTest::SetUp();
		_instances = std::make_unique<InstanceTable>();
		quint8 index = 0;
		ASSERT_TRUE(_instances->createInstance(QStringLiteral("Second"), index));
		_instances->setLastUse(1);
		SettingsTable first(0);
		SettingsTable second(1);
		ASSERT_TRUE(first.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{\"a\":\"\\\"x\\\"\"}")));
		ASSERT_TRUE(second.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[{\"h\":1}]")));
		ASSERT_TRUE(first.createSettingsRecord(QStringLiteral("network"), QStringLiteral("{\"ipWhitelist\":[]}")));
		// Left over from an older version: not a settings type, so not exported.
		ASSERT_TRUE(first.createSettingsRecord(QStringLiteral("boblightServer"), QStringLiteral("{}")));
		AuthTable auth;
		ASSERT_TRUE(auth.createUser(QStringLiteral("Orvexium"), QStringLiteral("pw")));
	}

	void TearDown() override
	{
		_instances.reset();
		DbTest::TearDown();
	}

	QStringList instancesDump() const { return dumpTable(dbPath(), QStringLiteral("instances")); }
	QStringList settingsDump() const { return dumpTable(dbPath(), QStringLiteral("settings")); }

	std::unique_ptr<InstanceTable> _instances;
};

TEST_F(BackupTest, ExportHoldsInstancesAndKnownSettingsSections)
{
	const QJsonObject backup = _instances->getBackup();
	EXPECT_EQ(backup.keys(), (QStringList{ QStringLiteral("instances"), QStringLiteral("settings"), QStringLiteral("version") }));
	EXPECT_EQ(backup.value(QStringLiteral("version")).toString(), QStringLiteral("Orvexium_export_format_v20"));

	const QJsonArray instances = backup.value(QStringLiteral("instances")).toArray();
	ASSERT_EQ(instances.size(), 2);
	EXPECT_EQ(instances.at(1).toObject(), parseObject(R"({"enabled":0,"friendly_name":"Second","instance":1})"));

	const QJsonArray settings = backup.value(QStringLiteral("settings")).toArray();
	ASSERT_EQ(settings.size(), 3);
	EXPECT_EQ(settings.at(0).toObject(),
		parseObject(R"({"config":"{\"a\":\"\\\"x\\\"\"}","orvexium_instance":0,"type":"color"})"));
	// A global row has no instance.
	EXPECT_EQ(settings.at(2).toObject(), parseObject(R"({"config":"{\"ipWhitelist\":[]}","type":"network"})"));

	// The export blocks writes only while it runs.
	EXPECT_TRUE(_instances->saveName(1, QStringLiteral("Renamed")));
}

TEST_F(BackupTest, BackupFileIsDatedCompactJsonWithByteOrderMark)
{
	const QString path = _instances->createBackup();
	ASSERT_FALSE(path.isEmpty());
	const QFileInfo info(path);
	EXPECT_EQ(info.absolutePath(), _dbFile.absolutePath());
	EXPECT_TRUE(QRegularExpression(QStringLiteral("^backup_\\d{8}_\\d{9}\\.json$")).match(info.fileName()).hasMatch())
		<< info.fileName().toStdString();

	const QByteArray bytes = fileBytes(path);
	ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
	const QByteArray json = bytes.mid(3);
	EXPECT_FALSE(json.contains('\n'));
	EXPECT_EQ(json, QJsonDocument(_instances->getBackup()).toJson(QJsonDocument::Compact));

	struct stat status;
	ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
	EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(BackupTest, NoBackupFileWithoutADatabaseFile)
{
	_instances.reset();
	QTemporaryDir elsewhere;
	DBManager::initializeDatabase(QFileInfo(elsewhere.filePath(QStringLiteral("db/orvexium.db"))), true);
	InstanceTable memoryOnly;
	EXPECT_EQ(memoryOnly.createBackup(), QString());
	EXPECT_FALSE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("db"))));
}

TEST_F(BackupTest, ExportThenRestoreGivesBackTheSameRows)
{
	const QJsonObject backup = _instances->getBackup();
	const QStringList rowsBefore =
		query(dbPath(), QStringLiteral("SELECT instance, friendly_name, enabled FROM instances ORDER BY instance"));
	const QStringList settingsBefore = query(dbPath(),
		QStringLiteral("SELECT type, config, orvexium_instance FROM settings WHERE type <> 'boblightServer' ORDER BY rowid"));
	const QStringList authBefore = dumpTable(dbPath(), QStringLiteral("auth"));

	// Change everything, then restore.
	quint8 index = 0;
	ASSERT_TRUE(_instances->createInstance(QStringLiteral("Third"), index));
	ASSERT_TRUE(_instances->deleteInstance(1));
	SettingsTable(0).createSettingsRecord(QStringLiteral("color"), QStringLiteral("{}"));

	const int backupsBefore = QDir(_dbFile.absolutePath()).entryList({ QStringLiteral("backup_*.json") }).size();
	EXPECT_EQ(_instances->restoreBackup(loadDb(backup)), QString());
	EXPECT_EQ(QDir(_dbFile.absolutePath()).entryList({ QStringLiteral("backup_*.json") }).size(), backupsBefore + 1);

	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT instance, friendly_name, enabled FROM instances ORDER BY instance")),
		rowsBefore);
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT type, config, orvexium_instance FROM settings ORDER BY rowid")),
		settingsBefore);
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT count(*) FROM instances WHERE last_use IS NOT NULL"), false),
		QStringList{ QStringLiteral("0") });
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT count(*) FROM settings WHERE updated_at IS NOT NULL"), false),
		QStringList{ QStringLiteral("0") });
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("auth")), authBefore);

	// The restored tables are final for this run: this object writes no more.
	EXPECT_FALSE(_instances->saveName(0, QStringLiteral("After restore")));
	EXPECT_EQ(_instances->getNameByIndex(0), QStringLiteral("First LED instance"));
}

TEST_F(BackupTest, RestoreConvertsValuesAndAcceptsEmptyArrays)
{
	const QJsonObject odd = parseObject(R"({"version":"Orvexium_export_format_v20",
		"instances":[{"instance":0,"friendly_name":"Zero","enabled":true},{"instance":1,"friendly_name":"One","enabled":2.5}],
		"settings":[{"type":"color","config":"{}","orvexium_instance":0}]})");
	EXPECT_EQ(_instances->restoreBackup(loadDb(odd)), QString());
	EXPECT_EQ(instancesDump(), (QStringList{ QStringLiteral("1:0|3:Zero|1:0|NULL"), QStringLiteral("1:1|3:One|1:0|NULL") }));

	InstanceTable another;
	const QJsonObject empty = parseObject(R"({"version":"Orvexium_export_format_v20","instances":[],"settings":[]})");
	EXPECT_EQ(another.restoreBackup(loadDb(empty)), QString());
	EXPECT_TRUE(instancesDump().isEmpty());
	EXPECT_TRUE(settingsDump().isEmpty());
}

// Every bad document fails as a whole and leaves both tables exactly as they were.
TEST_F(BackupTest, BadRestoreLeavesBothTablesUntouched)
{
	struct Case
	{
		const char* name;
		const char* config;
	};
	const Case cases[] = {
		{ "unknown instance column",
			R"({"instances":[{"instance":0,"friendly_name":"a"},{"instance":1,"nickname":"b"}],"settings":[]})" },
		{ "unknown settings column",
			R"({"instances":[{"instance":0}],"settings":[{"type":"color","config":"{}","colour":1}]})" },
		{ "quote in a key",
			R"({"instances":[{"instance":0,"friendly_name\" ) VALUES ( 'x' ); DROP TABLE settings; --":"a"}],"settings":[]})" },
		{ "instance above 255", R"({"instances":[{"instance":256,"friendly_name":"a"}],"settings":[]})" },
		{ "negative instance", R"({"instances":[{"instance":-1,"friendly_name":"a"}],"settings":[]})" },
		{ "fractional instance", R"({"instances":[{"instance":1.5,"friendly_name":"a"}],"settings":[]})" },
		{ "instance as text", R"({"instances":[{"instance":"1","friendly_name":"a"}],"settings":[]})" },
		{ "instance missing", R"({"instances":[{"friendly_name":"a"}],"settings":[]})" },
		{ "settings instance above 255",
			R"({"instances":[{"instance":0}],"settings":[{"type":"color","config":"{}","orvexium_instance":300}]})" },
		{ "unknown settings type",
			R"({"instances":[{"instance":0}],"settings":[{"type":"boblightServer","config":"{}"}]})" },
		{ "settings type missing", R"({"instances":[{"instance":0}],"settings":[{"config":"{}"}]})" },
		{ "settings type not text", R"({"instances":[{"instance":0}],"settings":[{"type":5,"config":"{}"}]})" },
		{ "instances not an array", R"({"instances":{"instance":0},"settings":[]})" },
		{ "element not an object", R"({"instances":[0],"settings":[]})" },
	};

	const QStringList instancesBefore = instancesDump();
	const QStringList settingsBefore = settingsDump();
	const QByteArray fileBefore = fileBytes(dbPath());

	for (const Case& testCase : cases)
	{
		SCOPED_TRACE(testCase.name);
		const QString error = _instances->restoreBackup(loadDb(parseObject(testCase.config)));
		EXPECT_FALSE(error.isEmpty());
		EXPECT_EQ(instancesDump(), instancesBefore);
		EXPECT_EQ(settingsDump(), settingsBefore);
		EXPECT_EQ(fileBytes(dbPath()), fileBefore);
	}

	const QString unknownColumn = _instances->restoreBackup(loadDb(parseObject(cases[0].config)));
	EXPECT_TRUE(unknownColumn.startsWith(QStringLiteral("Failed to create record in table 'instances': ")))
		<< unknownColumn.toStdString();
	EXPECT_TRUE(unknownColumn.contains(QStringLiteral("nickname"))) << unknownColumn.toStdString();

	// A failed restore gives the object its writes back.
	EXPECT_TRUE(_instances->saveName(1, QStringLiteral("Still writable")));
}

// A backup whose rows contradict each other, or whose names are above the
// bound that creating and renaming keep to, is refused with what is wrong
// named, before anything is written: no backup file, no row changed. Before,
// a repeated instance number was restored and every later start hung.
TEST_F(BackupTest, ABackupThatContradictsItselfIsRefusedBeforeAnythingIsWritten)
{
	const QString longName = QString(100000, 'x');
	const QString nameOf256 = QString(256, 'y');
	struct Case
	{
		const char* name;
		QString config;
		QString error;
	};
	const Case cases[] = {
		{ "repeated instance",
			R"({"instances":[{"instance":0,"friendly_name":"a","enabled":1},{"instance":0,"friendly_name":"dup zero","enabled":1}],"settings":[]})",
			"'instances': instance 0 is listed twice" },
		{ "repeated instance, disabled",
			R"({"instances":[{"instance":0},{"instance":1,"enabled":1},{"instance":1,"enabled":0}],"settings":[]})",
			"'instances': instance 1 is listed twice" },
		{ "section twice for one instance",
			R"({"instances":[{"instance":0},{"instance":1}],"settings":[{"type":"color","config":"{}","orvexium_instance":1},{"type":"color","config":"{}","orvexium_instance":1}]})",
			"'settings': the 'color' settings of instance 1 are listed twice" },
		// one rule for section names everywhere: a name that is not exactly a section's is none
		{ "a section spelt in another case",
			R"({"instances":[{"instance":0}],"settings":[{"type":"color","config":"{}","orvexium_instance":0},{"type":"Color","config":"{}","orvexium_instance":0}]})",
			"'settings' entry 1: unknown settings type 'Color' (section names are case-sensitive: 'color')" },
		// every fault is named, so that a backup is mended in one pass
		{ "three faults",
			R"({"instances":[{"instance":0},{"instance":0}],"settings":[{"type":"WEBCONFIG","config":"{}"},{"type":"leds","config":"[]","orvexium_instance":4}]})",
			"'settings' entry 0: unknown settings type 'WEBCONFIG' (section names are case-sensitive: 'webConfig')\n"
			"'instances': instance 0 is listed twice\n"
			"'settings': the 'leds' settings of instance 4, which the backup does not list" },
		{ "shared section twice",
			R"({"instances":[{"instance":0}],"settings":[{"type":"network","config":"{}"},{"type":"network","config":"{}","orvexium_instance":0}]})",
			"'settings': the 'network' settings are listed twice" },
		{ "settings of an instance not listed",
			R"({"instances":[{"instance":0}],"settings":[{"type":"leds","config":"[]","orvexium_instance":3}]})",
			"'settings': the 'leds' settings of instance 3, which the backup does not list" },
		{ "a name of 100,000 characters",
			QString(R"({"instances":[{"instance":0,"friendly_name":"%1"}],"settings":[]})").arg(longName),
			"'instances': the name of instance 0 is longer than 255 characters" },
		{ "a name of 256 characters",
			QString(R"({"instances":[{"instance":0},{"instance":1,"friendly_name":"%1"}],"settings":[]})").arg(nameOf256),
			"'instances': the name of instance 1 is longer than 255 characters" },
		{ "a name that is no text", R"({"instances":[{"instance":0,"friendly_name":5}],"settings":[]})",
			"'instances': the name of instance 0 is no text" },
	};

	const QStringList instancesBefore = instancesDump();
	const QStringList settingsBefore = settingsDump();
	const QByteArray fileBefore = fileBytes(dbPath());
	const auto backupFiles = [this]() {
		return QDir(_dbFile.absolutePath()).entryList({ QStringLiteral("backup_*.json") }, QDir::Files);
	};

	for (const Case& testCase : cases)
	{
		SCOPED_TRACE(testCase.name);
		const QJsonObject config = QJsonDocument::fromJson(testCase.config.toUtf8()).object();
		ASSERT_FALSE(config.isEmpty());
		EXPECT_EQ(_instances->restoreBackup(loadDb(config)), testCase.error);
		EXPECT_EQ(instancesDump(), instancesBefore);
		EXPECT_EQ(settingsDump(), settingsBefore);
		EXPECT_EQ(fileBytes(dbPath()), fileBefore);
		EXPECT_TRUE(backupFiles().isEmpty());
	}

	// a name of 255 characters is restored whole
	const QString nameOf255 = QString(255, 'z');
	const QJsonObject fits = QJsonDocument::fromJson(
		QString(R"({"instances":[{"instance":0,"friendly_name":"%1"}],"settings":[]})").arg(nameOf255).toUtf8())
								 .object();
	EXPECT_EQ(_instances->restoreBackup(loadDb(fits)), QString());
	EXPECT_EQ(_instances->getNameByIndex(0), nameOf255);
}

// In read-only mode the restored tables would live in memory only and be gone
// when the program ends: the restore is refused, saying why, and nothing is
// written (no backup file, no row).
TEST_F(BackupTest, ARestoreInReadOnlyModeIsRefusedWithTheReason)
{
	const QJsonObject backup = _instances->getBackup();
	_instances.reset();
	DBManager::initializeDatabase(_dbFile, true);
	InstanceTable readOnly;
	quint8 index = 0;
	ASSERT_TRUE(readOnly.createInstance(QStringLiteral("only in memory"), index));

	EXPECT_EQ(readOnly.restoreBackup(loadDb(backup)),
		QStringLiteral("The settings database is read-only (its file cannot be written): a restored backup would be lost "
					   "when the program ends"));
	EXPECT_TRUE(readOnly.instanceExists(index));
	EXPECT_TRUE(QDir(_dbFile.absolutePath()).entryList({ QStringLiteral("backup_*.json") }, QDir::Files).isEmpty());
}
