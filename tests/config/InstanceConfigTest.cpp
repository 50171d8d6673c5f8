#include <gtest/gtest.h>

#include "../json-utils/LogCapture.h"

#include <base/InstanceConfig.h>
#include <db/DBManager.h>
#include <db/InstanceTable.h>
#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <common/WaitFor.h>

#include <atomic>
#include <functional>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

// Every scenario runs on a thread of its own: a thread's database connection
// is bound to the database file that was current when it first used it.
//
// The process runs at most one backup per run; the first test depends on
// finding no backup made yet, which holds when each test runs in a process of
// its own (as ctest runs them) or when it runs first.

// The schema resources, for the tests that read them before any configuration does.
static void registerSchemaResources()
{
	Q_INIT_RESOURCE(schemas);
}

namespace {

QString compact(const QJsonValue& value)
{
	const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
	return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

QJsonObject rootSchema()
{
	registerSchemaResources();
	return JsonUtils::readSchema(":/orvexium-schema");
}

// The configuration the schemas give when built from nothing.
QJsonObject defaultConfiguration()
{
	QJsonSchemaChecker checker;
	checker.setSchema(rootSchema());
	return checker.correct(QJsonObject());
}

struct Emitted
{
	settings::type type;
	QJsonDocument data;
};

class InstanceConfigTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(_userData.isValid());
		ASSERT_TRUE(QDir().mkpath(_userData.path() + "/db"));
		_dbFile = QFileInfo(_userData.path() + "/db/orvexium.db");
		DBManager::initializeDatabase(_dbFile, false);
	}

	static void inThread(const std::function<void()>& work)
	{
		std::thread thread(work);
		thread.join();
	}

	QStringList backups() const { return QDir(_dbFile.absolutePath()).entryList({ "backup_*.json" }, QDir::Files); }

	// Writes the sections of `config` as rows of `instance` (on the calling thread).
	static void seed(quint8 instance, const QJsonObject& config)
	{
		SettingsTable table(instance);
		for (auto it = config.begin(); it != config.end(); ++it)
			ASSERT_TRUE(table.createSettingsRecord(it.key(), compact(it.value())));
	}

	static void record(InstanceConfig& config, QList<Emitted>& emitted)
	{
		QObject::connect(
			&config, &InstanceConfig::SignalInstanceSettingsChanged, &config,
			[&emitted](settings::type type, const QJsonDocument& data) { emitted.append({ type, data }); }, Qt::DirectConnection);
	}

	QTemporaryDir _userData;
	QFileInfo _dbFile;
};

TEST_F(InstanceConfigTest, Version2IsUpgradedAfterOneBackupPerRun)
{
	LogCapture log0("INSTANCE_CFG0");
	LogCapture log1("INSTANCE_CFG1");

	inThread([&] {
		QJsonObject config = defaultConfiguration();
		QJsonObject device = config.value("device").toObject();
		device.insert("type", "ezu_spi");
		config.insert("device", device);
		ASSERT_EQ(config.value("general").toObject().value("version").toInt(), 2);
		// a database of an earlier run: the instance table exists as well
		InstanceTable().createRootInstance();
		seed(0, config);
		ASSERT_TRUE(SettingsTable(0).createSettingsRecord("boblightServer", "{}"));

		InstanceConfig instanceConfig(false, 0);

		EXPECT_EQ(instanceConfig.getSetting(settings::general).object().value("version").toInt(), 4);
		EXPECT_EQ(instanceConfig.getSetting(settings::device).object().value("type").toString(), QString("orvexspi"));
		EXPECT_FALSE(SettingsTable(0).settingsRecordExists("boblightServer"));
	});

	ASSERT_EQ(backups().size(), 1) << backups().join(", ").toStdString();
	const QString backupPath = QDir(_dbFile.absolutePath()).filePath(backups().first());
	EXPECT_TRUE(log0.lines().contains("INFO Table upgrade required..."));
	EXPECT_TRUE(log0.lines().contains("INFO Creating DB backup first."));
	EXPECT_TRUE(log0.lines().contains("INFO The backup is saved as: " + backupPath)) << log0.lines().join('\n').toStdString();
	EXPECT_TRUE(log0.lines().contains("INFO Upgrading..."));
	EXPECT_EQ(log0.lines().last(), QString("INFO Settings database initialized"));

	// the backup holds the data as it was before the upgrade
	QFile backup(backupPath);
	ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
	const QByteArray content = backup.readAll();
	ASSERT_TRUE(content.startsWith("\xEF\xBB\xBF"));
	const QJsonObject document = QJsonDocument::fromJson(content.mid(3)).object();
	EXPECT_EQ(document.value("version").toString(), QString("Orvexium_export_format_v20"));
	bool oldDeviceSaved = false;
	for (const QJsonValue& row : document.value("settings").toArray())
		oldDeviceSaved = oldDeviceSaved || row.toObject().value("config").toString().contains("ezu_spi");
	EXPECT_TRUE(oldDeviceSaved);

	// a second repair in the same run makes no second backup
	inThread([&] {
		QJsonObject config = defaultConfiguration();
		QJsonObject general = config.value("general").toObject();
		general.insert("version", 4);
		config.insert("general", general);
		config.insert("leds", QJsonArray{ QJsonObject{ { "hmin", -1 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 1 }, { "group", 0 } } });
		seed(1, config);

		InstanceConfig instanceConfig(false, 1);
		EXPECT_EQ(instanceConfig.getSetting(settings::leds).array().first().toObject().value("hmin").toDouble(), 0.0);
	});
	EXPECT_EQ(backups().size(), 1);
	EXPECT_TRUE(log1.lines().contains("INFO Table upgrade required..."));
	EXPECT_FALSE(log1.lines().contains("INFO Creating DB backup first."));
	EXPECT_TRUE(log1.lines().contains("WARNING Config Fix: [root].leds[0].hmin: Correct too small value: -1 to: 0"))
		<< log1.lines().join('\n').toStdString();
}

TEST_F(InstanceConfigTest, EmptyDatabaseGetsEverySectionFromTheDefaults)
{
	LogCapture log("INSTANCE_CFG0");

	inThread([&] {
		QList<Emitted> emitted;
		InstanceConfig instanceConfig(false, 0);

		const QJsonObject settings = instanceConfig.getSettings();
		EXPECT_EQ(settings.size(), 26);
		for (int type = settings::soundEffect; type <= settings::automaticToneMapping; ++type)
		{
			const QString name = settings::typeToString(static_cast<settings::type>(type));
			EXPECT_TRUE(SettingsTable(0).settingsRecordExists(name)) << name.toStdString();
			EXPECT_TRUE(settings.contains(name)) << name.toStdString();
		}

		EXPECT_EQ(compact(settings.value("leds")), QString(R"([{"group":0,"hmax":1,"hmin":0,"vmax":0.08,"vmin":0}])"));
		// new data is current data: no later start takes it for old data to upgrade
		EXPECT_EQ(settings.value("general").toObject().value("version").toInt(), 4);

		// what was built from nothing validates without a single finding
		QJsonSchemaChecker checker;
		checker.setSchema(rootSchema());
		const QPair<bool, bool> result = checker.validate(settings);
		EXPECT_TRUE(result.first);
		EXPECT_TRUE(result.second);
		EXPECT_TRUE(checker.getMessages().isEmpty()) << checker.getMessages().join('\n').toStdString();
	});

	EXPECT_TRUE(backups().isEmpty()) << "a new database needs no backup";
	// nothing was wrong: one INFO line tells what was made, not a single warning
	EXPECT_TRUE(log.lines().contains("INFO Created the default settings of instance 0")) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(log.linesStartingWith("WARNING").isEmpty()) << log.lines().join('\n').toStdString();
	EXPECT_FALSE(log.lines().contains("INFO Table upgrade required..."));

	// the next start finds nothing to do
	log.clear();
	inThread([&] { InstanceConfig instanceConfig(false, 0); });
	EXPECT_EQ(log.lines(), (QStringList{ "INFO Loading instance configuration", "INFO Settings database initialized" }));
}

// Stored data with some sections missing and one damaged: the missing ones are
// made from the defaults with one INFO line, only the damaged one is a repair.
TEST_F(InstanceConfigTest, MissingSectionsAreCreatedQuietlyAndDamagedOnesRepairedLoudly)
{
	LogCapture log("INSTANCE_CFG0");

	inThread([&] {
		QJsonObject defaults;
		{
			InstanceConfig fresh(false, 0);
			defaults = fresh.getSettings();
		}
		SettingsTable table(0);
		ASSERT_TRUE(table.deleteSettingsRecord("smoothing"));
		ASSERT_TRUE(table.deleteSettingsRecord("mqtt"));
		ASSERT_TRUE(table.createSettingsRecord("leds", R"([{"hmin":-5,"hmax":1,"vmin":0,"vmax":0.1,"group":0}])"));

		log.clear();
		InstanceConfig instanceConfig(false, 0);
		EXPECT_EQ(compact(instanceConfig.getSetting(settings::smoothing).object()), compact(defaults.value("smoothing")));
		EXPECT_EQ(compact(instanceConfig.getSetting(settings::mqtt).object()), compact(defaults.value("mqtt")));
		EXPECT_EQ(instanceConfig.getSetting(settings::leds).array().first().toObject().value("hmin").toDouble(), 0.0);
	});

	EXPECT_TRUE(log.lines().contains("INFO Created the default settings of instance 0 for the missing sections: mqtt, smoothing"))
		<< log.lines().join('\n').toStdString();
	EXPECT_EQ(log.linesStartingWith("WARNING"),
		QStringList{ "WARNING Config Fix: [root].leds[0].hmin: Correct too small value: -5 to: 0" })
		<< log.lines().join('\n').toStdString();
}

TEST_F(InstanceConfigTest, BrokenRowsAreRepairedAndLogged)
{
	LogCapture log("INSTANCE_CFG0");

	inThread([&] {
		{
			InstanceConfig fresh(false, 0);
			QJsonObject general = fresh.getSetting(settings::general).object();
			ASSERT_FALSE(general.isEmpty());
		}

		SettingsTable table(0);
		// text that is no JSON, a section of the wrong kind, values out of range and of the wrong type
		ASSERT_TRUE(table.createSettingsRecord("smoothing", "{\"enable\": tru"));
		ASSERT_TRUE(table.createSettingsRecord("color", "[1, 2, 3]"));
		ASSERT_TRUE(table.createSettingsRecord("leds",
			R"([{"hmin":0,"hmax":0.5,"vmin":0,"vmax":0.1,"group":0},{"hmin":-5,"hmax":"wide","vmin":0,"vmax":0.1,"group":1}])"));
		const QString network = table.getSettingsRecordString("network");

		log.clear();
		InstanceConfig instanceConfig(false, 0);

		EXPECT_EQ(compact(instanceConfig.getSetting(settings::leds).array()),
			QString(R"([{"group":0,"hmax":0.5,"hmin":0,"vmax":0.1,"vmin":0},{"group":1,"hmax":1,"hmin":0,"vmax":0.1,"vmin":0}])"));
		EXPECT_TRUE(instanceConfig.getSetting(settings::smoothing).isObject());
		EXPECT_TRUE(instanceConfig.getSetting(settings::color).isObject());
		EXPECT_FALSE(instanceConfig.getSetting(settings::color).object().isEmpty());
		// sections that were fine are not touched
		EXPECT_EQ(table.getSettingsRecordString("network"), network);

		QJsonSchemaChecker checker;
		checker.setSchema(rootSchema());
		EXPECT_TRUE(checker.validate(instanceConfig.getSettings()).first) << checker.getMessages().join('\n').toStdString();
	});

	EXPECT_TRUE(log.lines().contains("WARNING Config Fix: [root].leds[1].hmin: Correct too small value: -5 to: 0"))
		<< log.lines().join('\n').toStdString();
	// one line for the section of the wrong kind, none for the checks that cannot apply to it
	EXPECT_TRUE(log.lines().contains("WARNING Config Fix: [root].color: the section is stored as an array (object "
									 "expected): rebuilt from its defaults"))
		<< log.lines().join('\n').toStdString();
	EXPECT_FALSE(log.lines().join('\n').contains("only valid for")) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(log.lines().contains("WARNING Config Fix: [root].smoothing: the stored text is no JSON: the section is rebuilt"));
	EXPECT_TRUE(log.linesStartingWith("ERROR Schema Syntax Error").isEmpty());
}

// A database holding a name of 100 KB and a layout of 20,000 LEDs, each
// with a value out of range, still loads within the bounds: the name cut to
// its 255 characters (not replaced by the default, which would name another
// set-up), the layout cut to its first 10,000 LEDs. The log shows the first
// repairs and counts the others instead of listing 20,000 lines, and no line
// quotes the whole name.
TEST_F(InstanceConfigTest, ADatabaseAboveTheBoundsLoadsWithinThemAndABoundedLog)
{
	LogCapture log("INSTANCE_CFG0");
	const int ledCount = 20000;

	inThread([&] {
		{
			InstanceConfig fresh(false, 0);
		}
		SettingsTable table(0);
		QJsonObject general = table.getSettingsRecord("general").object();
		general["name"] = QString(100 * 1024, 'n');
		ASSERT_TRUE(table.createSettingsRecord("general", compact(general)));
		QJsonArray leds;
		for (int i = 0; i < ledCount; ++i)
			leds.append(QJsonObject{ { "hmin", -1 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 0.1 }, { "group", 0 } });
		ASSERT_TRUE(table.createSettingsRecord("leds", compact(leds)));

		log.clear();
		InstanceConfig instanceConfig(false, 0);

		EXPECT_EQ(instanceConfig.getSetting(settings::general).object().value("name"), QString(255, 'n'));
		const QJsonArray stored = instanceConfig.getSetting(settings::leds).array();
		EXPECT_EQ(stored.size(), 10000);
		EXPECT_EQ(stored.last().toObject().value("hmin"), 0);
	});

	const QStringList fixes = log.linesStartingWith("WARNING Config Fix: ");
	ASSERT_EQ(fixes.size(), 101) << fixes.mid(0, 5).join('\n').toStdString();
	EXPECT_EQ(fixes.first(), "WARNING Config Fix: [root].general.name: Correct too long value: " + QString(64, 'n')
								 + "... to: " + QString(64, 'n') + "...");
	EXPECT_EQ(fixes.at(1), "WARNING Config Fix: [root].leds[0].hmin: Correct too small value: -1 to: 0");
	// every LED's value and the cut of the layout: 20,001 repairs after the name
	EXPECT_EQ(fixes.last(), QString("WARNING Config Fix: %1 more corrections not listed").arg(1 + ledCount + 1 - 100));
	for (const QString& line : log.lines())
		EXPECT_LT(line.size(), 1024);
}

// A database of an earlier version: a colour profile for every other LED of
// a 10,000-LED layout (a list of about 24,000 characters, above the bound of
// that version) and a name of 300 characters. The upgrade keeps the list as
// it is and cuts the name to its bound on a character boundary (a character
// outside the basic plane is two UTF-16 units and is not split); neither
// becomes a default that means something else ("*", every LED).
TEST_F(InstanceConfigTest, AnUpgradeKeepsALongLedListAndCutsANameOnACharacterBoundary)
{
	QStringList every;
	for (int led = 0; led < 10000; led += 2)
		every << QString::number(led);
	const QString ledList = every.join(',');
	ASSERT_GT(ledList.size(), 4096);
	const QString emoji = QString::fromUtf8("\xF0\x9F\x92\xA1");
	const QString longName = QString(254, 'a') + emoji + QString(44, 'b');

	inThread([&] {
		{
			InstanceConfig fresh(false, 0);
		}
		SettingsTable table(0);
		QJsonObject general = table.getSettingsRecord("general").object();
		general["name"] = longName;
		general["version"] = 3;
		ASSERT_TRUE(table.createSettingsRecord("general", compact(general)));
		QJsonObject color = table.getSettingsRecord("color").object();
		QJsonArray adjustments = color.value("channelAdjustment").toArray();
		ASSERT_FALSE(adjustments.isEmpty());
		QJsonObject profile = adjustments.first().toObject();
		profile["leds"] = ledList;
		adjustments[0] = profile;
		color["channelAdjustment"] = adjustments;
		ASSERT_TRUE(table.createSettingsRecord("color", compact(color)));

		InstanceConfig upgraded(false, 0);
		EXPECT_EQ(upgraded.getSetting(settings::general).object().value("name"), QString(254, 'a'));
		EXPECT_EQ(upgraded.getSetting(settings::general).object().value("version"), 4);
		const QJsonObject stored = upgraded.getSetting(settings::color).object();
		EXPECT_EQ(stored.value("channelAdjustment").toArray().first().toObject().value("leds"), ledList);
	});
}

// All sections of one save are one transaction: when the write of one of
// them fails (here a trigger refuses the "smoothing" row), the sections
// written before it are rolled back, nothing is announced, the call reports
// the failure; without the fault the same save stores every section.
TEST_F(InstanceConfigTest, ASaveIsStoredWholeOrNotAtAll)
{
	inThread([&] {
		InstanceConfig instanceConfig(false, 0);
		QList<Emitted> emitted;
		record(instanceConfig, emitted);
		SettingsTable table(0);
		const QJsonObject before = instanceConfig.getSettings();

		QJsonObject changed = before;
		QJsonObject general = before.value("general").toObject();
		general["name"] = "Changed";
		changed["general"] = general;
		QJsonObject color = before.value("color").toObject();
		color["imageToLedMappingType"] = "unicolor_mean";
		changed["color"] = color;
		QJsonObject smoothing = before.value("smoothing").toObject();
		smoothing["time_ms"] = smoothing.value("time_ms").toInt() + 10;
		changed["smoothing"] = smoothing;

		SqliteDatabase* db = table.getDB();
		ASSERT_EQ(sqlite3_exec(db->handle(),
					  "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.type = 'smoothing' "
					  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
					  nullptr, nullptr, nullptr),
			SQLITE_OK);
		EXPECT_FALSE(instanceConfig.saveSettings(changed));
		EXPECT_TRUE(emitted.isEmpty());
		EXPECT_EQ(instanceConfig.getSettings(), before);
		EXPECT_EQ(db->transactionDepth(), 0);

		ASSERT_EQ(sqlite3_exec(db->handle(), "DROP TRIGGER refuse;", nullptr, nullptr, nullptr), SQLITE_OK);
		EXPECT_TRUE(instanceConfig.saveSettings(changed));
		EXPECT_EQ(emitted.size(), 3);
		EXPECT_EQ(instanceConfig.getSettings(), changed);
	});
}

TEST_F(InstanceConfigTest, SaveSettingsWritesOnlyWhatChanged)
{
	LogCapture log("INSTANCE_CFG0");

	inThread([&] {
		InstanceConfig instanceConfig(false, 0);
		QList<Emitted> emitted;
		record(instanceConfig, emitted);
		SettingsTable table(0);
		const QJsonObject stored = instanceConfig.getSettings();

		// identical: nothing written, nothing emitted
		EXPECT_TRUE(instanceConfig.saveSettings(stored));
		EXPECT_TRUE(emitted.isEmpty());

		// one changed section: one write, one signal
		QJsonObject changed = stored;
		QJsonArray leds = stored.value("leds").toArray();
		leds.append(QJsonObject{ { "hmin", 0.5 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 0.1 }, { "group", 0 } });
		changed.insert("leds", leds);
		EXPECT_TRUE(instanceConfig.saveSettings(changed));
		ASSERT_EQ(emitted.size(), 1);
		EXPECT_EQ(emitted.first().type, settings::leds);
		EXPECT_EQ(emitted.first().data.array(), leds);
		EXPECT_EQ(table.getSettingsRecordString("leds"), compact(leds));
		emitted.clear();

		// invalid without correction: refused, nothing stored
		QJsonObject withoutGeneral = changed;
		withoutGeneral.remove("general");
		withoutGeneral.insert("leds", QJsonArray{ QJsonObject{ { "hmin", 0 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 1 }, { "group", 0 } } });
		log.clear();
		EXPECT_FALSE(instanceConfig.saveSettings(withoutGeneral, false));
		EXPECT_TRUE(emitted.isEmpty());
		EXPECT_EQ(table.getSettingsRecordString("leds"), compact(leds));
		EXPECT_EQ(log.lines(), QStringList{ "ERROR Failed to save configuration, errors during validation" });

		QJsonObject withUnknown = changed;
		withUnknown.insert("bogus", QJsonObject{ { "a", 1 } });
		EXPECT_FALSE(instanceConfig.saveSettings(withUnknown, false));
		EXPECT_TRUE(emitted.isEmpty());

		// with correction: the unknown member goes, the rest is stored
		log.clear();
		withUnknown.insert("leds", QJsonArray{ QJsonObject{ { "hmin", 0 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 1 }, { "group", 0 } } });
		EXPECT_TRUE(instanceConfig.saveSettings(withUnknown, true));
		EXPECT_TRUE(log.lines().contains("WARNING Fixing json data!"));
		EXPECT_TRUE(log.lines().contains("WARNING Config Fix: [root].bogus: Removed property: bogus")) << log.lines().join('\n').toStdString();
		ASSERT_EQ(emitted.size(), 1);
		EXPECT_EQ(emitted.first().type, settings::leds);
		EXPECT_FALSE(table.settingsRecordExists("bogus"));
		emitted.clear();

		// with correction a missing required section comes back from the
		// defaults, with the version of the stored data
		QJsonObject general = instanceConfig.getSetting(settings::general).object();
		general.insert("name", "Living room");
		ASSERT_TRUE(table.createSettingsRecord("general", compact(general)));
		EXPECT_TRUE(instanceConfig.saveSettings(withoutGeneral, true));
		QJsonObject defaultGeneral = defaultConfiguration().value("general").toObject();
		defaultGeneral.insert("version", 4);
		EXPECT_EQ(instanceConfig.getSetting(settings::general).object(), defaultGeneral);
	});
}

// The signal calibration's section is written by the calibration alone: a
// save that would change a stored one is refused with the reason, and
// nothing of it is stored (before, the save was answered as done and the
// section stayed as it was); a save that leaves it as stored goes through.
TEST_F(InstanceConfigTest, StoredSignalCalibrationOnlyChangesThroughSaveSetting)
{
	inThread([&] {
		InstanceConfig instanceConfig(false, 0);
		QList<Emitted> emitted;
		record(instanceConfig, emitted);

		QJsonObject calibration = instanceConfig.getSetting(settings::videoDetection).object();
		ASSERT_GE(compact(calibration).size(), 8);
		calibration.insert("quality", 77);
		const QString calibrationText = compact(calibration);

		instanceConfig.saveSetting(settings::videoDetection, calibrationText);
		ASSERT_EQ(emitted.size(), 1);
		EXPECT_EQ(emitted.first().type, settings::videoDetection);
		EXPECT_EQ(emitted.first().data.object(), calibration);
		emitted.clear();

		QJsonObject config = instanceConfig.getSettings();
		QJsonObject general = config.value("general").toObject();
		general.insert("name", "Sent along");
		config.insert("general", general);
		QJsonObject other = calibration;
		other.insert("quality", 12);
		config.insert("videoDetection", other);
		QString error;
		EXPECT_FALSE(instanceConfig.saveSettings(config, true, &error));
		EXPECT_EQ(error, "[root].videoDetection: written by the signal calibration; a save of the settings does not change it");
		EXPECT_TRUE(emitted.isEmpty());
		EXPECT_EQ(SettingsTable(0).getSettingsRecordString("videoDetection"), calibrationText);
		EXPECT_NE(SettingsTable(0).getSettingsRecord("general").object().value("name"), "Sent along");

		config.insert("videoDetection", calibration);
		EXPECT_TRUE(instanceConfig.saveSettings(config, true));
		EXPECT_EQ(SettingsTable(0).getSettingsRecord("general").object().value("name"), "Sent along");
		EXPECT_EQ(SettingsTable(0).getSettingsRecordString("videoDetection"), calibrationText);
	});
}

// Stored data that today's bounds or an LED driver's own schema no longer
// hold (lists one item or more above their bound, a device port of 70,000,
// a WLED switch that is a text, a Philips Hue switch that is "yes", a
// calibration quality of 150) is repaired at the start, each repair said
// once: a list keeps its first items (before, it was emptied), a device
// member gets its driver's default. The repair is stored, the calibration's
// section too, so the next start repairs nothing and writes no backup
// (before, the calibration was repaired at every start and every start
// wrote one more backup).
TEST_F(InstanceConfigTest, StoredDataAboveTodaysBoundsIsRepairedOnceKeepingWhatFits)
{
	const auto list = [](const QString& pattern, int count) {
		QJsonArray items;
		for (int i = 0; i < count; ++i)
			items.append(pattern.arg(i));
		return items;
	};
	const QJsonArray addresses = list(QStringLiteral("10.0.0.%1"), 257);
	const QJsonArray paths = list(QStringLiteral("/srv/effects/%1"), 65);
	const QJsonArray disabled = list(QStringLiteral("Effect %1"), 257);
	const auto first = [](QJsonArray items, qsizetype count) {
		while (items.size() > count)
			items.removeLast();
		return items;
	};

	struct Case
	{
		quint8 instance;
		const char* section;
		QJsonObject with;
		const char* member;
		QJsonValue stored;
		QJsonValue repaired;
		QString fix;
	};
	const Case cases[] = {
		{ 0, "network", {}, "ipWhitelist", addresses, first(addresses, 256),
			"[root].network.ipWhitelist: Correct maxItems: 257 to: 256 (its first 256 items kept)" },
		{ 0, "effects", {}, "paths", paths, first(paths, 64),
			"[root].effects.paths: Correct maxItems: 65 to: 64 (its first 64 items kept)" },
		{ 0, "effects", {}, "disable", disabled, first(disabled, 256),
			"[root].effects.disable: Correct maxItems: 257 to: 256 (its first 256 items kept)" },
		{ 0, "device", { { "type", "udpartnet" }, { "host", "127.0.0.1" } }, "port", 70000, 6454,
			"[root].device.port: Correct too large value: 70000 to: 6454" },
		{ 1, "device", { { "type", "wled" }, { "host", "127.0.0.1" } }, "brightnessMax", "x", true,
			"[root].device.brightnessMax: Correct value of the wrong type (boolean expected): x to: True" },
		{ 2, "device", { { "type", "philipshue" }, { "host", "127.0.0.1" } }, "useEntertainmentAPI", "yes", true,
			"[root].device.useEntertainmentAPI: Correct value of the wrong type (boolean expected): yes to: True" },
		{ 0, "videoDetection", {}, "quality", 150, 0, "[root].videoDetection.quality: Correct too large value: 150 to: 0" },
	};

	inThread([&] {
		quint8 index = 0;
		InstanceTable instances;
		ASSERT_TRUE(instances.createInstance("wled", index));
		ASSERT_TRUE(instances.createInstance("hue", index));
		{
			InstanceConfig fresh(true, 0);
		}
		for (const Case& c : cases)
		{
			SettingsTable table(c.instance);
			QJsonObject section = table.getSettingsRecord(c.section).object();
			for (auto it = c.with.begin(); it != c.with.end(); ++it)
				section.insert(it.key(), it.value());
			section.insert(c.member, c.stored);
			ASSERT_TRUE(table.createSettingsRecord(c.section, compact(section)));
		}
	});

	// the loggers of the global configuration and of the instances it checks
	LogCapture logs[3] = { LogCapture("INSTANCE_CFG"), LogCapture("INSTANCE_CFG1"), LogCapture("INSTANCE_CFG2") };
	DBManager::initializeDatabase(_dbFile, false);
	inThread([&] {
		InstanceConfig global(true, 0);
		for (const Case& c : cases)
		{
			EXPECT_EQ(SettingsTable(c.instance).getSettingsRecord(c.section).object().value(c.member), c.repaired)
				<< c.section << "." << c.member;
		}
	});
	for (const Case& c : cases)
	{
		EXPECT_EQ(logs[c.instance].lines().count("WARNING Config Fix: " + c.fix), 1)
			<< c.fix.toStdString() << "\n" << logs[c.instance].lines().join('\n').toStdString();
	}
	EXPECT_EQ(backups().size(), 1);

	// the next start: nothing to repair, no backup
	for (LogCapture& log : logs)
		log.clear();
	DBManager::initializeDatabase(_dbFile, false);
	inThread([&] { InstanceConfig global(true, 0); });
	for (const LogCapture& log : logs)
	{
		EXPECT_TRUE(log.linesStartingWith("WARNING").isEmpty()) << log.lines().join('\n').toStdString();
		EXPECT_FALSE(log.lines().contains("INFO Table upgrade required...")) << log.lines().join('\n').toStdString();
	}
	EXPECT_EQ(backups().size(), 1);
}

// A section stored as the wrong kind (an array where an object is due, or
// the other way round) is rebuilt from its defaults, stored and reported
// once, whether its schema requires it or not; the next start repairs
// nothing and writes no backup. Before, a section without "required" was
// reported at every start (twice), backed up each time and never stored.
TEST_F(InstanceConfigTest, ASectionOfTheWrongKindIsRebuiltAndStoredOnce)
{
	const QStringList names{ "color", "effects", "leds", "smoothing", "webConfig" };
	const QHash<QString, QString> stored{ { "color", "[1,2,3]" }, { "effects", "[]" }, { "leds", "{}" },
		{ "smoothing", "[]" }, { "webConfig", "[1,2]" } };
	QJsonObject defaults;
	inThread([&] {
		InstanceTable().createRootInstance();
		{
			InstanceConfig fresh(true, 0);
			for (const QString& name : names)
				defaults.insert(name, fresh.getSettings().value(name));
		}
		SettingsTable table(0);
		for (auto it = stored.begin(); it != stored.end(); ++it)
			ASSERT_TRUE(table.createSettingsRecord(it.key(), it.value()));
	});

	// the daemon's configuration and instance 0's, as at start
	LogCapture logs[2] = { LogCapture("INSTANCE_CFG"), LogCapture("INSTANCE_CFG0") };
	for (int start = 0; start < 2; ++start)
	{
		SCOPED_TRACE(start);
		DBManager::initializeDatabase(_dbFile, false);
		inThread([&] {
			InstanceConfig global(true, 0);
			InstanceConfig instance(false, 0);
			for (const QString& name : names)
			{
				EXPECT_EQ(instance.getSettings().value(name), defaults.value(name)) << name.toStdString();
				EXPECT_EQ(SettingsTable(0).getSettingsRecordString(name), compact(defaults.value(name))) << name.toStdString();
			}
		});
		EXPECT_EQ(backups().size(), 1);
	}
	QStringList expected;
	for (const QString& name : names)
	{
		const bool array = name == "leds";
		expected << QString("WARNING Config Fix: [root].%1: the section is stored as %2 (%3 expected): rebuilt from its "
							"defaults")
						.arg(name, array ? "an object" : "an array", array ? "array" : "object");
	}
	EXPECT_EQ(logs[0].linesStartingWith("WARNING"), expected) << logs[0].lines().join('\n').toStdString();
	EXPECT_TRUE(logs[1].linesStartingWith("WARNING").isEmpty()) << logs[1].lines().join('\n').toStdString();
}

// The version of the stored data is the daemon's: a client's save of part of
// the general section keeps it, and the next start finds nothing to upgrade;
// a save that would set another version is refused, saying why. Before, the
// save stored the schema's default (2) and the next start upgraded the
// client's settings again, after one more backup.
TEST_F(InstanceConfigTest, ASaveKeepsTheVersionOfTheStoredData)
{
	LogCapture log("INSTANCE_CFG0");
	inThread([&] {
		InstanceConfig instanceConfig(false, 0);
		ASSERT_EQ(instanceConfig.getSetting(settings::general).object().value("version"), 4);

		EXPECT_TRUE(instanceConfig.saveSections(QJsonObject{ { "general", QJsonObject{ { "name", "Living room" } } } }));
		EXPECT_EQ(instanceConfig.getSetting(settings::general).object().value("version"), 4);
		EXPECT_EQ(instanceConfig.getSetting(settings::general).object().value("name"), "Living room");

		QString error;
		EXPECT_FALSE(instanceConfig.saveSections(
			QJsonObject{ { "general", QJsonObject{ { "name", "Kitchen" }, { "version", 2 } } } }, &error));
		EXPECT_EQ(error, "[root].general.version: the version of the stored data is the daemon's own (4); a save of the "
						 "settings does not change it");
		EXPECT_EQ(instanceConfig.getSetting(settings::general).object().value("name"), "Living room");
	});

	log.clear();
	DBManager::initializeDatabase(_dbFile, false);
	inThread([&] {
		InstanceConfig instanceConfig(false, 0);
		EXPECT_EQ(instanceConfig.getSetting(settings::general).object().value("name"), "Living room");
	});
	EXPECT_FALSE(log.lines().contains("INFO Table upgrade required...")) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(log.linesStartingWith("WARNING").isEmpty()) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(backups().isEmpty());
}

// An instance that an earlier version created without its settings is new
// data, not data of an old version: its first start makes its defaults of
// the current version without an upgrade and without a backup (before, every
// such start was taken for an upgrade and wrote one more backup).
TEST_F(InstanceConfigTest, AnInstanceStoredWithoutSettingsGetsCurrentDefaultsWithoutAnUpgrade)
{
	inThread([&] {
		InstanceConfig fresh(true, 0);
		quint8 index = 0;
		ASSERT_TRUE(InstanceTable().createInstance("created, not started", index));
		ASSERT_EQ(index, 1);
	});

	LogCapture log("INSTANCE_CFG1");
	DBManager::initializeDatabase(_dbFile, false);
	inThread([&] {
		InstanceConfig global(true, 0);
		EXPECT_EQ(SettingsTable(1).getSettingsRecord("general").object().value("version"), 4);
	});
	EXPECT_TRUE(log.lines().contains("INFO Created the default settings of instance 1")) << log.lines().join('\n').toStdString();
	EXPECT_FALSE(log.lines().contains("INFO Table upgrade required...")) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(backups().isEmpty()) << backups().join(", ").toStdString();
}

TEST_F(InstanceConfigTest, SaveSettingRefusesTextThatIsNoJson)
{
	LogCapture log("INSTANCE_CFG0");
	inThread([&] {
		InstanceConfig instanceConfig(false, 0);
		QList<Emitted> emitted;
		record(instanceConfig, emitted);
		const QString stored = SettingsTable(0).getSettingsRecordString("mqtt");

		log.clear();
		instanceConfig.saveSetting(settings::mqtt, R"({"password": "s3cr3t-pw", "host": )");

		EXPECT_TRUE(emitted.isEmpty());
		EXPECT_EQ(SettingsTable(0).getSettingsRecordString("mqtt"), stored);
	});
	ASSERT_FALSE(log.linesStartingWith("ERROR Could not save the config: mqtt = ").isEmpty()) << log.lines().join('\n').toStdString();
	for (const QString& line : log.lines())
		EXPECT_FALSE(line.contains("s3cr3t-pw")) << line.toStdString();
}

TEST_F(InstanceConfigTest, GlobalSectionsAreSharedBetweenInstances)
{
	inThread([&] {
		InstanceConfig first(false, 0);
		InstanceConfig second(false, 1);
		QList<Emitted> fromFirst;
		QList<Emitted> fromSecond;
		record(first, fromFirst);
		record(second, fromSecond);

		QJsonObject network = second.getSetting(settings::network).object();
		network.insert("localApiAuth", true);
		second.saveSetting(settings::network, compact(network));
		EXPECT_EQ(first.getSetting(settings::network).object(), network);
		EXPECT_EQ(fromSecond.size(), 1);
		EXPECT_TRUE(fromFirst.isEmpty());

		// per-instance sections stay apart
		const QJsonArray leds{ QJsonObject{ { "hmin", 0.25 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 1 }, { "group", 0 } } };
		second.saveSetting(settings::leds, compact(leds));
		EXPECT_NE(first.getSetting(settings::leds).array(), leds);
		EXPECT_EQ(second.getSetting(settings::leds).array(), leds);
	});
}

TEST_F(InstanceConfigTest, LedsWithoutGroupLoadWithGroupZero)
{
	inThread([&] {
		// a new database, then the upgrade of its version: from here on nothing is due
		for (int start = 0; start < 2; ++start)
			InstanceConfig startUp(false, 0);

		// an otherwise valid layout of an older version
		const QString old = R"([{"hmax":1,"hmin":0,"vmax":0.1,"vmin":0}])";
		ASSERT_TRUE(SettingsTable(0).createSettingsRecord("leds", old));

		InstanceConfig instanceConfig(false, 0);
		// loaded with the group, but no repair was due, so the stored text is as it was...
		EXPECT_EQ(SettingsTable(0).getSettingsRecordString("leds"), old);
		// ...and the member is stored once the configuration is written back
		EXPECT_TRUE(instanceConfig.saveSettings(instanceConfig.getSettings(), true));
		EXPECT_EQ(SettingsTable(0).getSettingsRecordString("leds"), QString(R"([{"group":0,"hmax":1,"hmin":0,"vmax":0.1,"vmin":0}])"));
	});
}

// A stored member of the wrong type is repaired with one line that names what
// it was and what it became; the checks that only apply to the right type
// say nothing of it.
TEST_F(InstanceConfigTest, AStoredMemberOfTheWrongTypeIsOneLineWithItsOldAndNewValue)
{
	LogCapture log("INSTANCE_CFG0");
	inThread([&] {
		{
			InstanceConfig fresh(false, 0);
		}
		SettingsTable table(0);
		QJsonObject web = table.getSettingsRecord("webConfig").object();
		web["port"] = "8090x";
		ASSERT_TRUE(table.createSettingsRecord("webConfig", compact(web)));

		log.clear();
		InstanceConfig instanceConfig(false, 0);
		EXPECT_EQ(instanceConfig.getSetting(settings::webConfig).object().value("port"), 8090);
	});
	EXPECT_EQ(log.linesStartingWith("WARNING"),
		QStringList{ "WARNING Config Fix: [root].webConfig.port: Correct value of the wrong type (integer expected): 8090x to: 8090" })
		<< log.lines().join('\n').toStdString();
}

// A stored colour section whose profiles repeat an id (an earlier interface
// gave every new profile the id "default") gets a free id for each repeat at
// start, said once: an adjustment addresses a profile by its id, and a save
// of the section is refused while an id repeats.
TEST_F(InstanceConfigTest, ARepeatedProfileIdGetsAFreeIdAtStartSaidOnce)
{
	LogCapture log("INSTANCE_CFG0");
	inThread([&] {
		{
			InstanceConfig fresh(false, 0);
		}
		SettingsTable table(0);
		QJsonObject color = table.getSettingsRecord("color").object();
		QJsonObject profile = color.value("channelAdjustment").toArray().first().toObject();
		QJsonArray profiles;
		for (const char* id : { "default", "default", "default 2", "tv", "tv" })
		{
			profile["id"] = id;
			profiles.append(profile);
		}
		color["channelAdjustment"] = profiles;
		ASSERT_TRUE(table.createSettingsRecord("color", compact(color)));

		log.clear();
		for (int start = 0; start < 2; ++start)
		{
			InstanceConfig instanceConfig(false, 0);
			QStringList ids;
			for (const QJsonValue& stored : instanceConfig.getSetting(settings::color).object().value("channelAdjustment").toArray())
				ids << stored.toObject().value("id").toString();
			EXPECT_EQ(ids, (QStringList{ "default", "default 3", "default 2", "tv", "tv 2" }));
		}
	});
	EXPECT_EQ(log.linesStartingWith("WARNING"),
		(QStringList{ "WARNING Config Fix: [root].color.channelAdjustment[1].id: repeats the id 'default' of an earlier "
					  "profile: given the free id 'default 3'",
			"WARNING Config Fix: [root].color.channelAdjustment[4].id: repeats the id 'tv' of an earlier profile: given "
			"the free id 'tv 2'" }))
		<< log.lines().join('\n').toStdString();
}

// An empty list of colour profiles is replaced by one profile of the
// defaults at every start that meets it, whether or not anything else of
// the settings needs a repair ("setconfig" refuses it). Before, it stayed
// when nothing else was wrong and was replaced when another member was.
TEST_F(InstanceConfigTest, AnEmptyProfileListIsReplacedWhateverElseIsRepaired)
{
	for (const bool otherFault : { false, true })
	{
		SCOPED_TRACE(otherFault ? "beside another fault" : "alone");
		QTemporaryDir userData;
		ASSERT_TRUE(QDir().mkpath(userData.path() + "/db"));
		DBManager::initializeDatabase(QFileInfo(userData.path() + "/db/orvexium.db"), false);
		LogCapture log("INSTANCE_CFG0");
		inThread([&] {
			QJsonObject defaultProfile;
			{
				InstanceConfig fresh(false, 0);
				defaultProfile = fresh.getSetting(settings::color).object().value("channelAdjustment").toArray().first().toObject();
			}
			SettingsTable table(0);
			QJsonObject color = table.getSettingsRecord("color").object();
			color["channelAdjustment"] = QJsonArray();
			ASSERT_TRUE(table.createSettingsRecord("color", compact(color)));
			if (otherFault)
			{
				ASSERT_TRUE(table.createSettingsRecord("leds",
					R"([{"hmin":0,"hmax":1,"vmin":0,"vmax":0.08,"group":0,"oldMember":1}])"));
			}

			log.clear();
			for (int start = 0; start < 2; ++start)
			{
				InstanceConfig instanceConfig(false, 0);
				EXPECT_EQ(instanceConfig.getSetting(settings::color).object().value("channelAdjustment"),
					QJsonArray{ defaultProfile });
			}
		});
		const QStringList fixes = log.linesStartingWith("WARNING Config Fix: [root].color");
		ASSERT_EQ(fixes.size(), 2) << log.lines().join('\n').toStdString();
		EXPECT_EQ(fixes.first(), "WARNING Config Fix: [root].color.channelAdjustment: Remove empty array");
		EXPECT_TRUE(fixes.last().startsWith("WARNING Config Fix: [root].color.channelAdjustment: Create property: "
											"channelAdjustment with value: "))
			<< fixes.last().toStdString();
	}
}

// The global configuration, made first at start, checks and repairs the
// stored settings of every listed instance, also those that are not started:
// every row the daemon holds is then one it takes, and so is every backup of
// them. An instance without a fault says nothing.
TEST_F(InstanceConfigTest, TheGlobalConfigurationChecksEveryListedInstance)
{
	LogCapture log1("INSTANCE_CFG1");
	LogCapture log2("INSTANCE_CFG2");
	inThread([&] {
		quint8 index = 0;
		InstanceTable instances;
		ASSERT_TRUE(instances.createInstance("not started", index));
		ASSERT_TRUE(instances.createInstance("fine", index));
		{
			InstanceConfig first(false, 1);
			InstanceConfig second(false, 2);
		}
		ASSERT_TRUE(SettingsTable(1).createSettingsRecord("leds", R"([{"hmin":-5,"hmax":1,"vmin":0,"vmax":0.1,"group":0}])"));

		log1.clear();
		log2.clear();
		InstanceConfig global(true, 0);
		EXPECT_EQ(SettingsTable(1).getSettingsRecord("leds").array().first().toObject().value("hmin"), 0);
	});
	EXPECT_TRUE(log1.lines().contains("WARNING Config Fix: [root].leds[0].hmin: Correct too small value: -5 to: 0"))
		<< log1.lines().join('\n').toStdString();
	EXPECT_TRUE(log2.lines().isEmpty()) << log2.lines().join('\n').toStdString();
}

// A save while another connection holds the database (reading, or writing
// for a moment) waits for it and is stored. Before, a save that had read
// inside its transaction failed at once with "database is locked" when
// another connection was writing: SQLite does not wait where waiting could
// deadlock.
TEST_F(InstanceConfigTest, ASaveWaitsForAnotherConnectionInsteadOfFailing)
{
	inThread([] { InstanceConfig fresh(false, 0); });

	struct Case
	{
		const char* what;
		const char* hold;
	};
	const Case cases[] = {
		{ "while another connection reads", "BEGIN; SELECT count(*) FROM settings;" },
		{ "while another connection writes",
			"BEGIN IMMEDIATE; UPDATE settings SET updated_at = updated_at WHERE type = 'general';" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::atomic<long> saverThread{ 0 };
		std::atomic<bool> go{ false };
		std::atomic<bool> done{ false };
		bool saved = false;
		std::thread saver([&] {
			InstanceConfig instanceConfig(false, 0);
			QJsonObject changed = instanceConfig.getSettings();
			QJsonObject general = changed.value("general").toObject();
			general["name"] = c.what;
			changed["general"] = general;
			saverThread = static_cast<long>(::syscall(SYS_gettid));
			while (!go)
				std::this_thread::yield();
			saved = instanceConfig.saveSettings(changed);
			done = true;
		});

		sqlite3* other = nullptr;
		ASSERT_EQ(sqlite3_open(_dbFile.absoluteFilePath().toUtf8().constData(), &other), SQLITE_OK);
		ASSERT_TRUE(testsupport::waitFor([&] { return saverThread != 0; }));
		ASSERT_EQ(sqlite3_exec(other, c.hold, nullptr, nullptr, nullptr), SQLITE_OK);
		go = true;

		// the save either waits for the lock (its thread sleeps between tries) or has ended
		const auto sleeping = [&saverThread]() {
			QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(saverThread.load()));
			if (!file.open(QIODevice::ReadOnly))
				return false;
			const long call = file.readLine(64).split(' ').value(0).toLong();
#ifdef SYS_nanosleep
			if (call == SYS_nanosleep)
				return true;
#endif
			return call == SYS_clock_nanosleep;
		};
		EXPECT_TRUE(testsupport::waitFor([&] { return done || sleeping(); }));
		EXPECT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
		sqlite3_close(other);
		saver.join();

		EXPECT_TRUE(saved);
		inThread([&] { EXPECT_EQ(SettingsTable(0).getSettingsRecord("general").object().value("name"), c.what); });
	}
}

struct UpgradeCase
{
	const char* name;
	const char* config;
	bool changed;
	const char* upgraded;
	const char* logLine;
};

void PrintTo(const UpgradeCase& c, std::ostream* os)
{
	*os << c.name;
}

class InstanceConfigUpgrade : public InstanceConfigTest, public ::testing::WithParamInterface<UpgradeCase>
{};

TEST_P(InstanceConfigUpgrade, MigratesInMemory)
{
	const UpgradeCase& c = GetParam();
	LogCapture log("INSTANCE_CFG0");

	inThread([&] {
		InstanceConfig instanceConfig(false, 0);
		QJsonObject config = QJsonDocument::fromJson(c.config).object();

		log.clear();
		EXPECT_EQ(instanceConfig.upgradeDB(config), c.changed);
		EXPECT_EQ(compact(config), compact(QJsonDocument::fromJson(c.upgraded).object()));
	});

	if (c.logLine != nullptr)
		EXPECT_EQ(log.lines(), QStringList{ c.logLine });
	else
		EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, InstanceConfigUpgrade,
	::testing::Values(
		UpgradeCase{ "noVersion", R"({"general": {}, "device": {"type": "ezu_spi"}})", false,
			R"({"general": {}, "device": {"type": "ezu_spi"}})", "WARNING Could not read DB version" },
		UpgradeCase{ "versionNotInteger", R"({"general": {"version": "2"}})", false, R"({"general": {"version": "2"}})",
			"WARNING Could not read DB version" },
		UpgradeCase{ "backlightFromVersion1",
			R"({"general": {"version": 1}, "color": {"channelAdjustment": [{"backlightThreshold": 3}, {"backlightThreshold": 1}, {"id": "x"}]}})",
			true,
			R"({"general": {"version": 4}, "color": {"channelAdjustment": [{"backlightThreshold": 2}, {"backlightThreshold": 1}, {"id": "x"}]}})",
			"INFO DB has been upgraded to version: 2" },
		UpgradeCase{ "version0WithoutAdjustments", R"({"general": {"version": 0}})", true, R"({"general": {"version": 4}})", nullptr },
		UpgradeCase{ "spiRenamedFromVersion3", R"({"general": {"version": 3}, "device": {"type": "ezu_spi", "rate": 5}})", true,
			R"({"general": {"version": 4}, "device": {"type": "orvexspi", "rate": 5}})", nullptr },
		UpgradeCase{ "version4Stays", R"({"general": {"version": 4}, "device": {"type": "ezu_spi"}})", false,
			R"({"general": {"version": 4}, "device": {"type": "ezu_spi"}})", nullptr }),
	[](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

} // namespace

// A backup whose settings lack a section that the start would make (an
// instance's "general" left out, or only given under the name of another
// section in another case; a shared section left out) is completed by the
// restore as the start completes it, each completion listed; the next start
// then makes, repairs and upgrades nothing and writes no backup. Before, the
// restore took the rows as they were, and the next start made the section,
// upgraded the instance from the default data version and wrote a backup.
TEST_F(InstanceConfigTest, ARestoreThatLacksASectionIsCompletedAsTheStartWould)
{
	struct Case
	{
		const char* what;
		QString type;
		int instance;
		// the type the row gets instead; empty: the row is left out
		QString renamed;
		QString repair;
	};
	const QString generalOfOne = "the settings of instance 1 lack these sections, made from their defaults: general";
	const Case cases[] = {
		{ "general left out", "general", 1, QString(), generalOfOne },
		{ "general named as the smoothing", "general", 1, "Smoothing", generalOfOne },
		{ "general named as the device", "general", 1, "DEVICE", generalOfOne },
		{ "general named as the layout", "general", 1, "LEDS", generalOfOne },
		{ "general of the first instance left out", "general", 0, QString(),
			"the settings of instance 0 lack these sections, made from their defaults: general" },
		{ "a shared section left out", "network", -1, QString(),
			"the shared settings lack these sections, made from their defaults: network" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		QTemporaryDir dir;
		ASSERT_TRUE(QDir().mkpath(dir.path() + "/db"));
		const QFileInfo file(dir.path() + "/db/orvexium.db");
		LogCapture global("INSTANCE_CFG");
		LogCapture first("INSTANCE_CFG1");
		QStringList repairs;
		qsizetype backupsAfterRestore = -1;
		inThread([&] {
			DBManager::initializeDatabase(file, false);
			{
				InstanceTable instances;
				quint8 index = 0;
				ASSERT_TRUE(instances.createInstance("Second", index));
				InstanceConfig configuration(true, 0);
				QJsonObject backup = instances.getBackup();
				QJsonArray rows = backup.value("settings").toArray();
				const qsizetype before = rows.size();
				for (qsizetype i = 0; i < rows.size(); ++i)
				{
					QJsonObject row = rows.at(i).toObject();
					if (row.value("type") != c.type || row.value("orvexium_instance").toInt(-1) != c.instance)
						continue;
					if (c.renamed.isEmpty())
					{
						rows.removeAt(i);
					}
					else
					{
						row["type"] = c.renamed;
						rows[i] = row;
					}
					break;
				}
				ASSERT_EQ(rows.size(), before - (c.renamed.isEmpty() ? 1 : 0));
				backup["settings"] = rows;
				ASSERT_EQ(instances.restoreBackup(QJsonObject{ { "command", "load-db" }, { "config", backup } }, &repairs), "");
			}
			backupsAfterRestore = QDir(file.absolutePath()).entryList({ "backup_*.json" }, QDir::Files).size();

			// the next run
			DBManager::initializeDatabase(file, false);
			global.clear();
			first.clear();
			InstanceConfig configuration(true, 0);
			DBManager::initializeDatabase(QFileInfo(), false);
		});
		EXPECT_TRUE(repairs.contains(c.repair)) << repairs.join('\n').toStdString();
		for (const QStringList& lines : { global.lines(), first.lines() })
		{
			EXPECT_TRUE(lines.filter("Created the default settings").isEmpty()) << lines.join('\n').toStdString();
			EXPECT_TRUE(lines.filter("Table upgrade required").isEmpty()) << lines.join('\n').toStdString();
		}
		EXPECT_EQ(QDir(file.absolutePath()).entryList({ "backup_*.json" }, QDir::Files).size(), backupsAfterRestore);
	}
}
