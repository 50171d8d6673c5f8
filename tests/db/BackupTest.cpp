#include "DbTestSupport.h"

#include <base/SettingsCheck.h>
#include <db/AuthTable.h>
#include <db/InstanceTable.h>
#include <db/SettingsTable.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <sys/stat.h>

#include <functional>

namespace {
QJsonObject parseObject(const char* json)
{
	return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonObject loadDbAsIs(const QJsonObject& config)
{
	return QJsonObject{ { QStringLiteral("command"), QStringLiteral("load-db") }, { QStringLiteral("config"), config } };
}

// The request of a backup, of this program's format where the document names none.
QJsonObject loadDb(QJsonObject config)
{
	if (!config.contains(QStringLiteral("version")))
		config.insert(QStringLiteral("version"), QStringLiteral("Orvexium_export_format_v20"));
	return loadDbAsIs(config);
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
		// Sections as the daemon stores them: a restore checks them as the
		// start does. A profile id with quotes shows that texts are kept as
		// they are.
		const QJsonObject defaults = SettingsCheck::defaults({ "color", "leds", "network" });
		QJsonObject color = defaults.value("color").toObject();
		QJsonArray profiles = color.value("channelAdjustment").toArray();
		QJsonObject profile = profiles.first().toObject();
		profile["id"] = "\"x\"";
		profiles[0] = profile;
		color["channelAdjustment"] = profiles;
		_color = SettingsCheck::text(color);
		_leds = SettingsCheck::text(defaults.value("leds"));
		_network = SettingsCheck::text(defaults.value("network"));
		ASSERT_TRUE(first.createSettingsRecord(QStringLiteral("color"), _color));
		ASSERT_TRUE(second.createSettingsRecord(QStringLiteral("leds"), _leds));
		ASSERT_TRUE(first.createSettingsRecord(QStringLiteral("network"), _network));
		// Left over from an older version: not a settings type, so not exported
		// (a backup file, which holds the rows as stored, has it).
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
	QString _color;
	QString _leds;
	QString _network;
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
		(QJsonObject{ { "config", _color }, { "orvexium_instance", 0 }, { "type", "color" } }));
	// A global row has no instance.
	EXPECT_EQ(settings.at(2).toObject(), (QJsonObject{ { "config", _network }, { "type", "network" } }));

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
	// the rows as they are stored: the export's, and the row of a former
	// section, which a repair or upgrade the backup precedes leaves out
	QJsonObject stored = _instances->getBackup();
	QJsonArray settings = stored.value(QStringLiteral("settings")).toArray();
	settings.append(QJsonObject{ { "config", "{}" }, { "orvexium_instance", 0 }, { "type", "boblightServer" } });
	stored.insert(QStringLiteral("settings"), settings);
	EXPECT_EQ(json, QJsonDocument(stored).toJson(QJsonDocument::Compact));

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

// A change that replaces rows wholesale is made only after a backup of the
// tables as they are: where none can be written (here: no database file)
// nothing of it runs, and the reason says why; a change that needs no
// backup is stored as it is.
TEST_F(BackupTest, AChangeIsNotMadeWithoutTheBackupItNeeds)
{
	_instances.reset();
	QTemporaryDir elsewhere;
	DBManager::initializeDatabase(QFileInfo(elsewhere.filePath(QStringLiteral("db/orvexium.db"))), true);
	InstanceTable memoryOnly;
	SettingsTable settings(0);
	const auto rename = [&memoryOnly](QString& error) { return memoryOnly.saveName(0, QStringLiteral("Renamed"), &error); };

	EXPECT_EQ(memoryOnly.store(rename, DBManager::Keep::AsItIs).toStdString(),
		"Could not write a backup of the database to disk first (there is no database file): nothing was changed");
	EXPECT_EQ(memoryOnly.getNameByIndex(0), QStringLiteral("First LED instance"));

	EXPECT_EQ(memoryOnly.store(rename).toStdString(), "");
	EXPECT_EQ(memoryOnly.getNameByIndex(0), QStringLiteral("Renamed"));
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
	expectRestoredRows(
		query(dbPath(), QStringLiteral("SELECT type, config, orvexium_instance FROM settings ORDER BY rowid")),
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

// A start setting stored as a real number or as text is read as the start
// reads it (what is not 0, empty, "0" or "false" starts the instance) and
// stored as that number.
TEST_F(BackupTest, RestoreConvertsValuesAndAcceptsEmptyArrays)
{
	const QJsonObject odd = parseObject(R"({"version":"Orvexium_export_format_v20",
		"instances":[{"instance":0,"friendly_name":"Zero","enabled":"false"},{"instance":1,"friendly_name":"One","enabled":2.5},
			{"instance":2,"friendly_name":"Two","enabled":"yes"}],
		"settings":[{"type":"color","config":"{}","orvexium_instance":0}]})");
	QStringList repairs;
	EXPECT_EQ(_instances->restoreBackup(loadDb(odd), &repairs), QString());
	EXPECT_EQ(instancesDump(), (QStringList{ QStringLiteral("1:0|3:Zero|1:0|NULL"), QStringLiteral("1:1|3:One|1:1|NULL"),
								   QStringLiteral("1:2|3:Two|1:1|NULL") }));
	for (const char* repair : { "The start setting of instance 0 is no number (false): stored as 0",
			 "The start setting of instance 1 is no number (2.5): stored as 1",
			 "The start setting of instance 2 is no number (yes): stored as 1" })
		EXPECT_TRUE(repairs.contains(repair)) << repair << "\n" << repairs.join('\n').toStdString();

	InstanceTable another;
	const QJsonObject empty = parseObject(R"({"version":"Orvexium_export_format_v20","instances":[],"settings":[]})");
	EXPECT_EQ(another.restoreBackup(loadDb(empty)), QString());
	EXPECT_TRUE(instancesDump().isEmpty());
	EXPECT_TRUE(settingsDump().isEmpty());
}

// A document that cannot be rows of these tables as this program writes
// them fails as a whole, with each fault named (the member, and the entry
// of a list), and leaves both tables exactly as they were.
TEST_F(BackupTest, BadRestoreLeavesBothTablesUntouched)
{
	struct Case
	{
		const char* name;
		const char* config;
		QString error;
	};
	const Case cases[] = {
		{ "no version", R"({"instances":[],"settings":[],"version":null})", "the backup has no 'version'" },
		{ "a version of another format", R"({"instances":[],"settings":[],"version":"Orvexium_export_format_v18"})",
			"the backup's 'version' 'Orvexium_export_format_v18' is none of this program's (Orvexium_export_format_v17, "
			"Orvexium_export_format_v20)" },
		{ "a member a backup does not have",
			R"({"instances":[],"settings":[],"version":"Orvexium_export_format_v17","users":[]})",
			"the backup's member 'users' is no part of a backup" },
		{ "values no column holds",
			R"({"instances":[{"instance":true,"enabled":{}}],"settings":[{"type":"color","config":{"a":1},"orvexium_instance":[0]}],"version":"Orvexium_export_format_v20"})",
			"'instances' entry 0: 'instance' is true, which no column holds (a number or a text)\n"
			"'instances' entry 0: 'enabled' is {}, which no column holds (a number or a text)\n"
			"'settings' entry 0: 'orvexium_instance' is [0], which no column holds (a number or a text)\n"
			"'settings' entry 0: 'config' is {\"a\":1}, which is no section's text" },
		// the columns of times are refused alike, also beside values that are fine
		{ "times no column holds",
			R"({"instances":[{"instance":0,"last_use":true},{"instance":1,"LAST_USE":[1,2]}],"settings":[{"type":"color","config":"{}","orvexium_instance":0,"updated_at":[1,2]},{"type":"leds","config":"[]","orvexium_instance":1,"updated_at":{"at":1}}],"version":"Orvexium_export_format_v20"})",
			"'instances' entry 0: 'last_use' is true, which no column holds (a number or a text)\n"
			"'instances' entry 1: 'last_use' is [1,2], which no column holds (a number or a text)\n"
			"'settings' entry 0: 'updated_at' is [1,2], which no column holds (a number or a text)\n"
			"'settings' entry 1: 'updated_at' is {\"at\":1}, which no column holds (a number or a text)" },
		{ "unknown instance column",
			R"({"instances":[{"instance":0,"friendly_name":"a"},{"instance":1,"nickname":"b"}],"settings":[]})",
			"'instances' entry 1: unknown column 'nickname'" },
		{ "unknown settings column",
			R"({"instances":[{"instance":0}],"settings":[{"type":"color","config":"{}","colour":1}]})",
			"'settings' entry 0: unknown column 'colour'" },
		// which of the two was meant cannot be told: instance 3 made and instance 2 dropped, or the other way
		{ "a column given twice in names that differ in case",
			R"({"instances":[{"instance":2,"Instance":3,"friendly_name":"Dup col","enabled":0}],"settings":[{"type":"color","config":"{}","Config":"{\"a\":1}","orvexium_instance":2}]})",
			"'instances' entry 0: the column 'instance' is given 2 times ('Instance', 'instance')\n"
			"'settings' entry 0: the column 'config' is given 2 times ('Config', 'config')" },
		{ "quote in a key",
			R"({"instances":[{"instance":0,"friendly_name\" ) VALUES ( 'x' ); DROP TABLE settings; --":"a"}],"settings":[]})",
			"'instances' entry 0: unknown column 'friendly_name\" ) VALUES ( 'x' ); DROP TABLE settings; --'" },
		// a section of earlier versions ("boblightServer") is taken and left out
		{ "unknown settings type",
			R"({"instances":[{"instance":0}],"settings":[{"type":"teapotServer","config":"{}"}]})",
			"'settings' entry 0: unknown settings type 'teapotServer'" },
		{ "settings type missing", R"({"instances":[{"instance":0}],"settings":[{"config":"{}"}]})",
			"'settings' entry 0: the settings type is missing" },
		{ "settings type not text", R"({"instances":[{"instance":0}],"settings":[{"type":5,"config":"{}"}]})",
			"'settings' entry 0: unknown settings type '5'" },
		{ "instances not an array", R"({"instances":{"instance":0},"settings":[]})",
			"the backup's 'instances' entry is not an array" },
		{ "no instance list", R"({"settings":[]})", "the backup has no 'instances' list" },
		{ "element not an object", R"({"instances":[0],"settings":[]})",
			"'instances' entry 0: the entry is not an object" },
		{ "a name that is no text", R"({"instances":[{"instance":0,"friendly_name":5}],"settings":[]})",
			"'instances' entry 0: the name of instance 0 is no text" },
	};

	const QStringList instancesBefore = instancesDump();
	const QStringList settingsBefore = settingsDump();
	const QByteArray fileBefore = fileBytes(dbPath());

	for (const Case& testCase : cases)
	{
		SCOPED_TRACE(testCase.name);
		QJsonObject config = parseObject(testCase.config);
		ASSERT_FALSE(config.isEmpty());
		// a document that names a version is taken as it is, a null version standing for none
		const bool named = config.contains("version");
		if (config.value("version").isNull())
			config.remove("version");
		EXPECT_EQ(_instances->restoreBackup(named ? loadDbAsIs(config) : loadDb(config)), testCase.error);
		EXPECT_EQ(instancesDump(), instancesBefore);
		EXPECT_EQ(settingsDump(), settingsBefore);
		EXPECT_EQ(fileBytes(dbPath()), fileBefore);
	}

	// A failed restore gives the object its writes back.
	EXPECT_TRUE(_instances->saveName(1, QStringLiteral("Still writable")));
}

// Rows the start repairs are taken by a restore repaired the same way, each
// repair reported with the start's words: rows that name no instance within
// 0..255 go, a repeated instance or section keeps its first row, a section
// spelt in another case is taken under its name (or goes, where the name is
// given too), settings of an instance the backup does not list go, a name
// above its bound is cut. Before, each of these refused the whole backup,
// also where the daemon had written it (before a repair at start).
TEST_F(BackupTest, RowsTheStartRepairsAreTakenRepairedTheSameWay)
{
	const QString nameOf256 = QString(256, 'y');
	struct Case
	{
		const char* name;
		QString config;
		QStringList instances;
		QStringList settings;
		QString repair;
		std::function<void()> alsoCheck = nullptr;
	};
	const Case cases[] = {
		{ "instance above 255", R"({"instances":[{"instance":0},{"instance":256,"friendly_name":"a"}],"settings":[]})",
			{ "1:0|NULL" }, {},
			"The instances table holds 1 rows without an instance number within 0..255 (256): removed" },
		{ "fractional and missing numbers",
			R"({"instances":[{"instance":0},{"instance":1.5,"friendly_name":"a"},{"friendly_name":"b"}],"settings":[]})",
			{ "1:0|NULL" }, {},
			"The instances table holds 2 rows without an instance number within 0..255 (1.5, NULL): removed" },
		{ "an instance repeated as it is",
			R"({"instances":[{"instance":0,"friendly_name":"a"},{"instance":0,"friendly_name":"a"}],"settings":[]})",
			{ "1:0|3:a" }, {},
			"The instances table lists instance 0 more than once: the first row of each is kept, 1 repeated rows are "
			"removed" },
		{ "an instance listed twice with different contents",
			R"({"instances":[{"instance":0,"friendly_name":"a","enabled":1},{"instance":0,"friendly_name":"dup zero","enabled":0}],"settings":[]})",
			{ "1:0|3:a" }, {},
			"The instances table lists instance 0 more than once: the first row of each is kept, 1 repeated rows are "
			"removed" },
		{ "an instance number that is no number",
			R"({"instances":[{"instance":0},{"instance":"abc","friendly_name":"junk","enabled":1}],"settings":[]})",
			{ "1:0|NULL" }, {}, "The instances table holds 1 rows without an instance number within 0..255 (abc): removed" },
		{ "a section twice with different contents",
			R"({"instances":[{"instance":0},{"instance":1}],"settings":[{"type":"smoothing","config":"{\"enable\":true}","orvexium_instance":1},{"type":"smoothing","config":"{\"enable\":false}","orvexium_instance":1}]})",
			{ "1:0|NULL", "1:1|NULL" }, { "3:smoothing|1:1" },
			"The 'smoothing' settings of instance 1 are stored 2 times: the first row, which is in use, is kept",
			[] { EXPECT_EQ(SettingsTable(1).getSettingsRecord("smoothing").object().value("enable"), true); } },
		{ "a section spelt in another case",
			R"({"instances":[{"instance":0}],"settings":[{"type":"WEBCONFIG","config":"{}"}]})", { "1:0|NULL" },
			{ "3:webConfig|NULL" },
			"The settings row 'WEBCONFIG' is taken as the 'webConfig' settings (section names are case-sensitive)" },
		{ "a section spelt in another case besides its own",
			R"({"instances":[{"instance":0}],"settings":[{"type":"Color","config":"{}","orvexium_instance":0},{"type":"color","config":"{}","orvexium_instance":0}]})",
			{ "1:0|NULL" }, { "3:color|1:0" },
			"The settings row 'Color' of instance 0 is removed: the 'color' settings in use stay" },
		{ "a section repeated as it is",
			R"({"instances":[{"instance":0}],"settings":[{"type":"leds","config":"[]","orvexium_instance":0},{"type":"leds","config":"[]","orvexium_instance":0}]})",
			{ "1:0|NULL" }, { "3:leds|1:0" },
			"The 'leds' settings of instance 0 are stored 2 times: the first row, which is in use, is kept" },
		{ "settings of an instance not listed",
			R"({"instances":[{"instance":0}],"settings":[{"type":"leds","config":"[]","orvexium_instance":3},{"type":"color","config":"{}","orvexium_instance":300}]})",
			{ "1:0|NULL" }, {}, "The settings table holds 1 rows of instance 3, which is not listed: removed" },
		{ "a name of 256 characters",
			QString(R"({"instances":[{"instance":0},{"instance":1,"friendly_name":"%1"}],"settings":[]})").arg(nameOf256),
			{ "1:0|NULL", "1:1|3:" + nameOf256.left(255) }, {},
			"The name of instance 1 is longer than 255 characters (256): cut to its first 255" },
	};

	for (const Case& testCase : cases)
	{
		SCOPED_TRACE(testCase.name);
		InstanceTable table;
		QStringList repairs;
		const QJsonObject config = QJsonDocument::fromJson(testCase.config.toUtf8()).object();
		ASSERT_FALSE(config.isEmpty());
		EXPECT_EQ(table.restoreBackup(loadDb(config), &repairs), QString());
		EXPECT_TRUE(repairs.contains(testCase.repair)) << repairs.join('\n').toStdString();
		EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT instance, friendly_name FROM instances ORDER BY rowid")),
			testCase.instances);
		expectRestoredRows(query(dbPath(), QStringLiteral("SELECT type, orvexium_instance FROM settings ORDER BY rowid")),
			testCase.settings);
		if (testCase.alsoCheck)
			testCase.alsoCheck();
	}
}

// A backup an earlier version wrote: colour profiles that repeat the id
// "default" or carry none (the earlier web interface gave every new profile
// "default"), values above today's bounds, data of version 2 with a row of
// the boblight server, which that version still had. It is taken, repaired
// and upgraded as the start repairs and upgrades it (the upgrade deletes the
// boblight server's row), each repair reported; sections without a fault
// keep their text. Before, it was refused ("the profile id 'default' is used
// by profile 0 already", "unknown settings type 'boblightServer'").
TEST_F(BackupTest, ABackupOfAnEarlierVersionIsTakenRepairedAsTheStartRepairs)
{
	const QJsonObject defaults = SettingsCheck::defaults({ "color", "general", "network", "smoothing" });
	QJsonObject color = defaults.value("color").toObject();
	QJsonObject profile = color.value("channelAdjustment").toArray().first().toObject();
	profile["id"] = "default";
	QJsonObject withoutId = profile;
	withoutId.remove("id");
	color["channelAdjustment"] = QJsonArray{ profile, profile, withoutId };
	QJsonObject general = defaults.value("general").toObject();
	general["version"] = 2;
	QJsonArray whitelist;
	for (int i = 0; i < 300; ++i)
		whitelist.append(QStringLiteral("192.168.1.%1").arg(i));
	QJsonObject network = defaults.value("network").toObject();
	network["ipWhitelist"] = whitelist;
	QJsonObject smoothing = defaults.value("smoothing").toObject();
	smoothing["time_ms"] = 999999;

	const QJsonObject backup{ { "version", "Orvexium_export_format_v17" },
		{ "instances", QJsonArray{ QJsonObject{ { "instance", 0 }, { "friendly_name", "Living room" }, { "enabled", 1 } } } },
		{ "settings",
			QJsonArray{ QJsonObject{ { "type", "color" }, { "config", SettingsCheck::text(color) }, { "orvexium_instance", 0 } },
				QJsonObject{ { "type", "general" }, { "config", SettingsCheck::text(general) }, { "orvexium_instance", 0 } },
				QJsonObject{ { "type", "network" }, { "config", SettingsCheck::text(network) } },
				QJsonObject{ { "type", "smoothing" }, { "config", SettingsCheck::text(smoothing) }, { "orvexium_instance", 0 } },
				QJsonObject{ { "type", "mqtt" }, { "config", "{\"enable\": tru" } },
				QJsonObject{ { "type", "boblightServer" }, { "config", R"({"enable":false,"port":19333,"priority":128})" },
					{ "orvexium_instance", 0 } } } } };

	QStringList repairs;
	ASSERT_EQ(_instances->restoreBackup(loadDb(backup), &repairs), QString());
	for (const QString& repair :
		QStringList{ "the settings of instance 0 are of data version 2: upgraded to version 4",
			"'settings' entry 5: the 'boblightServer' settings of instance 0 are of a section that earlier versions had "
			"and this one no longer reads: left out",
			"the 'color' settings of instance 0: [root].color.channelAdjustment[1].id: repeats the id 'default' of an "
			"earlier profile: given the free id 'default 2'",
			"the 'color' settings of instance 0: [root].color.channelAdjustment[2].id: the profile has no id: given the "
			"free id 'default 3'",
			"the 'smoothing' settings of instance 0: [root].smoothing.time_ms: Correct too large value: 999999 to: 150",
			"the 'mqtt' settings: [root].mqtt: the stored text is no JSON: the section is rebuilt",
			"the 'network' settings: [root].network.ipWhitelist: Correct maxItems: 300 to: 256 (its first 256 items kept)" })
	{
		EXPECT_EQ(repairs.count(repair), 1) << repair.toStdString() << "\n" << repairs.join('\n').toStdString();
	}
	// the sections without a fault are not repairs
	for (const QString& repair : std::as_const(repairs))
		EXPECT_FALSE(repair.contains("'general'")) << repair.toStdString();

	QStringList ids;
	for (const QJsonValue& stored : SettingsTable(0).getSettingsRecord("color").object().value("channelAdjustment").toArray())
		ids << stored.toObject().value("id").toString();
	EXPECT_EQ(ids, (QStringList{ "default", "default 2", "default 3" }));
	EXPECT_EQ(SettingsTable(0).getSettingsRecord("general").object().value("version"), 4);
	EXPECT_EQ(SettingsTable(0).getSettingsRecord("network").object().value("ipWhitelist").toArray().size(), 256);
	EXPECT_EQ(SettingsTable(0).getSettingsRecord("network").object().value("ipWhitelist").toArray().last(), "192.168.1.255");
	EXPECT_TRUE(SettingsTable(0).getSettingsRecord("mqtt").isObject());
	EXPECT_FALSE(SettingsTable(0).settingsRecordExists("boblightServer"));
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT friendly_name FROM instances"), false), QStringList{ "Living room" });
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
