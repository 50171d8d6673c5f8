/*
 * Drives the instance, settings, auth and meta tables through their classes and checks what really
 * reached SQLite. A test writes through a table object, then reads back through the same interface
 * or with plain SQL on `dbPath()`, so a wrong column, type or leftover row shows even where the
 * getters would hide it. Constructing the table objects is what creates the tables and the root
 * instance, so it comes before any direct access to the file. Some tests open a second SQLite
 * connection to plant rows the classes refuse to write, or triggers that make a write fail.
 * Instance numbers tie the tables together: settings rows carry one, or NULL for sections shared
 * by all instances.
 */
#include "DbTestSupport.h"

#include <db/AuthTable.h>
#include <db/InstanceTable.h>
#include <db/MetaTable.h>
#include <db/SettingsTable.h>

#include <QJsonArray>
#include <QRegularExpression>

#include <functional>

#include <common/LogSpy.h>

namespace {
// Checks the shape only: whole seconds and a closing Z, with no fraction and no offset such as
// +01:00. A month of 99 would still match.
const QRegularExpression isoUtcTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
}

using TablesTest = DbTest;

TEST_F(TablesTest, FreshDatabaseHasTheFourTablesAndTheRootInstance)
{
	{
		// The constructors alone have to create the schema: no method is called, and the objects
		// are gone again before the file is read.
		InstanceTable instances;
		SettingsTable settings(0);
		AuthTable auth;
		MetaTable meta;
	}

	// Each entry reads name|type|not-null|default|primary key. No column is unique or NOT NULL, so
	// SQLite itself accepts repeated or NULL instance numbers; keeping them out is left to the
	// table classes.
	EXPECT_EQ(tableInfo(dbPath(), QStringLiteral("instances")),
		(QStringList{ QStringLiteral("instance|INTEGER|0|NULL|0"), QStringLiteral("friendly_name|TEXT|0|NULL|0"),
			QStringLiteral("enabled|INTEGER|0|0|0"), QStringLiteral("last_use|TEXT|0|NULL|0") }));
	EXPECT_EQ(tableInfo(dbPath(), QStringLiteral("settings")),
		(QStringList{ QStringLiteral("type|TEXT|0|NULL|0"), QStringLiteral("config|TEXT|0|NULL|0"),
			QStringLiteral("orvexium_instance|INTEGER|0|NULL|0"), QStringLiteral("updated_at|TEXT|0|NULL|0") }));
	EXPECT_EQ(tableInfo(dbPath(), QStringLiteral("auth")),
		(QStringList{ QStringLiteral("user|TEXT|0|NULL|0"), QStringLiteral("password|BLOB|0|NULL|0"),
			QStringLiteral("token|BLOB|0|NULL|0"), QStringLiteral("salt|BLOB|0|NULL|0"),
			QStringLiteral("comment|TEXT|0|NULL|0"), QStringLiteral("portal_token|TEXT|0|NULL|0"),
			QStringLiteral("id|TEXT|0|NULL|0"), QStringLiteral("created_at|TEXT|0|NULL|0"),
			QStringLiteral("last_use|TEXT|0|NULL|0") }));
	EXPECT_EQ(tableInfo(dbPath(), QStringLiteral("meta")),
		(QStringList{ QStringLiteral("uuid|TEXT|0|NULL|0"), QStringLiteral("created_at|TEXT|0|NULL|0") }));

	// The number before each colon is SQLite's storage class (1 integer, 3 text), so a number
	// stored as text would fail here. A NULL carries no prefix.
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("instances")),
		QStringList{ QStringLiteral("1:0|3:First LED instance|1:1|NULL") });
}

TEST_F(TablesTest, RootInstanceIsEnabledAgainAtEveryConstruction)
{
	InstanceTable instances;
	// Switching off instance 0 is accepted and lasts until the next InstanceTable is constructed.
	instances.setEnable(0, false);
	EXPECT_TRUE(instances.getAllInstances(true).isEmpty());

	InstanceTable again;
	const QList<QVariantMap> enabled = again.getAllInstances(true);
	ASSERT_EQ(enabled.size(), 1);
	EXPECT_EQ(enabled.first().value(QStringLiteral("instance")), QVariant(0));
	// Enabling the root instance again must update its row; a second row for instance 0 would make
	// this 2.
	EXPECT_EQ(again.getAllInstances().size(), 1);
}

TEST_F(TablesTest, NewInstancesTakeTheLowestFreeIndex)
{
	InstanceTable instances;
	// 99 is no number this test can hand out, so the checks below show that the call wrote the
	// index.
	quint8 index = 99;
	ASSERT_TRUE(instances.createInstance(QStringLiteral("one"), index));
	EXPECT_EQ(index, 1);
	ASSERT_TRUE(instances.createInstance(QStringLiteral("two"), index));
	ASSERT_TRUE(instances.createInstance(QStringLiteral("three"), index));
	EXPECT_EQ(index, 3);
	// Leaves 0, 1 and 3. The next create has to fill the gap at 2, and only the one after it goes
	// past the highest number, to 4.
	ASSERT_TRUE(instances.deleteInstance(2));

	ASSERT_TRUE(instances.createInstance(QStringLiteral("refill"), index));
	EXPECT_EQ(index, 2);
	ASSERT_TRUE(instances.createInstance(QStringLiteral("next"), index));
	EXPECT_EQ(index, 4);

	// New instances start disabled and unused.
	QList<QVariantMap> all = instances.getAllInstances();
	ASSERT_EQ(all.size(), 5);
	EXPECT_EQ(all.at(4).value(QStringLiteral("friendly_name")), QVariant(QStringLiteral("next")));
	EXPECT_EQ(all.at(4).value(QStringLiteral("enabled")), QVariant(0));
	// The column is NULL until setLastUse runs, and that reads as an invalid variant rather than
	// an empty string.
	EXPECT_FALSE(all.at(4).value(QStringLiteral("last_use")).isValid());

	instances.setEnable(3, true);
	instances.setLastUse(3);
	all = instances.getAllInstances(true);
	// The two are the root instance, enabled since its construction, and instance 3.
	ASSERT_EQ(all.size(), 2);
	EXPECT_EQ(all.at(1).value(QStringLiteral("instance")), QVariant(3));
	EXPECT_TRUE(isoUtcTime.match(all.at(1).value(QStringLiteral("last_use")).toString()).hasMatch());

	// A name in use is refused, and the out index is left alone.
	index = 77;
	EXPECT_FALSE(instances.createInstance(QStringLiteral("one"), index));
	EXPECT_EQ(index, 77);
}

TEST_F(TablesTest, CreateInstanceFailsWhenAllIndexesAreTaken)
{
	InstanceTable instances;
	quint8 index = 0;
	// The counter is an int because a quint8 would wrap from 255 to 0 and the loop would never
	// end. With the root at 0, these 255 creates use up every number a quint8 can hold.
	for (int i = 1; i <= 255; ++i)
		ASSERT_TRUE(instances.createInstance(QStringLiteral("instance %1").arg(i), index));
	EXPECT_EQ(index, 255);

	// A search that wrapped past 255 would hand out 0 again; the row count and the root's
	// unchanged name rule that out.
	EXPECT_FALSE(instances.createInstance(QStringLiteral("one too many"), index));
	EXPECT_EQ(instances.getAllInstances().size(), 256);
	EXPECT_EQ(instances.getNameByIndex(0), QStringLiteral("First LED instance"));
}

TEST_F(TablesTest, RenamingAndLookingUpInstances)
{
	InstanceTable instances;
	quint8 index = 0;
	ASSERT_TRUE(instances.createInstance(QStringLiteral("desk"), index));

	// The check for a name in use also counts the instance's own row, so saving an unchanged name
	// returns false. Callers can't read false as "another instance has this name".
	EXPECT_FALSE(instances.saveName(index, QStringLiteral("desk")));
	EXPECT_FALSE(instances.saveName(index, QStringLiteral("First LED instance")));
	EXPECT_FALSE(instances.saveName(9, QStringLiteral("nine")));
	EXPECT_TRUE(instances.saveName(index, QStringLiteral("shelf")));
	EXPECT_EQ(instances.getNameByIndex(index), QStringLiteral("shelf"));
	// An unknown number gives this fixed text, not an empty string; use instanceExists to tell
	// whether an instance is there.
	EXPECT_EQ(instances.getNameByIndex(9), QStringLiteral("NOT FOUND"));
	EXPECT_TRUE(instances.instanceExists(index));
	EXPECT_FALSE(instances.instanceExists(9));
}

TEST_F(TablesTest, DeletingAnInstanceRemovesItsOwnSettingsOnly)
{
	InstanceTable instances;
	quint8 index = 0;
	ASSERT_TRUE(instances.createInstance(QStringLiteral("second"), index));
	SettingsTable first(0);
	SettingsTable second(index);
	first.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[0]"));
	second.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[1]"));
	second.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{}"));
	// "network" is a shared section: although written through `second`, its row belongs to no
	// instance and has to survive the delete below.
	second.createSettingsRecord(QStringLiteral("network"), QStringLiteral("{}"));

	EXPECT_FALSE(instances.deleteInstance(7));
	// Four rows: "leds" of instance 0, "leds" and "color" of the second instance, and the shared
	// "network". Deleting an unknown instance must not touch any of them.
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("settings")).size(), 4);

	EXPECT_TRUE(instances.deleteInstance(index));
	EXPECT_FALSE(instances.instanceExists(index));
	EXPECT_FALSE(second.settingsRecordExists(QStringLiteral("leds")));
	EXPECT_FALSE(second.settingsRecordExists(QStringLiteral("color")));
	EXPECT_TRUE(first.settingsRecordExists(QStringLiteral("leds")));
	EXPECT_TRUE(first.settingsRecordExists(QStringLiteral("network")));
}

TEST_F(TablesTest, GlobalSectionsAreSharedPerInstanceSectionsAreNot)
{
	SettingsTable first(0);
	SettingsTable second(1);

	ASSERT_TRUE(first.createSettingsRecord(QStringLiteral("network"), QStringLiteral("{\"a\":1}")));
	ASSERT_TRUE(second.createSettingsRecord(QStringLiteral("network"), QStringLiteral("{\"a\":2}")));
	ASSERT_TRUE(first.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[1]")));
	ASSERT_TRUE(second.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[2]")));
	// Creating a record that exists replaces it, so the five writes here leave three rows.
	ASSERT_TRUE(second.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[3]")));

	EXPECT_EQ(first.getSettingsRecordString(QStringLiteral("network")), QStringLiteral("{\"a\":2}"));
	EXPECT_EQ(first.getSettingsRecord(QStringLiteral("leds")).array().at(0).toInt(), 1);
	EXPECT_EQ(second.getSettingsRecord(QStringLiteral("leds")).array().at(0).toInt(), 3);

	const QStringList rows =
		query(dbPath(), QStringLiteral("SELECT type, config, orvexium_instance FROM settings ORDER BY rowid"), false);
	// The shared section is stored with NULL, not with the number of the object that wrote it.
	// This is why both objects find the same row.
	EXPECT_EQ(rows, (QStringList{ QStringLiteral("network|{\"a\":2}|NULL"), QStringLiteral("leds|[1]|0"),
						QStringLiteral("leds|[3]|1") }));
	// The `false` leaves out the storage class prefix; with "3:" in front, the anchored pattern
	// could not match.
	for (const QString& time : query(dbPath(), QStringLiteral("SELECT updated_at FROM settings"), false))
		EXPECT_TRUE(isoUtcTime.match(time).hasMatch()) << time.toStdString();

	EXPECT_TRUE(first.deleteSettingsRecord(QStringLiteral("leds")));
	// False means there was no row to delete, not that the database failed.
	EXPECT_FALSE(first.deleteSettingsRecord(QStringLiteral("leds")));
	EXPECT_TRUE(second.settingsRecordExists(QStringLiteral("leds")));

	// Removes the rows numbered 1 only; the NULL row of "network" is outside its reach.
	second.deleteInstanceSettings();
	EXPECT_FALSE(second.settingsRecordExists(QStringLiteral("leds")));
	EXPECT_TRUE(second.settingsRecordExists(QStringLiteral("network")));
}

TEST_F(TablesTest, SettingsRecordThatIsNotJsonReadsAsNullDocument)
{
	SettingsTable settings(0);
	// The text is stored without being parsed, so broken JSON is noticed only when it is read.
	ASSERT_TRUE(settings.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{broken")));
	EXPECT_TRUE(settings.getSettingsRecord(QStringLiteral("color")).isNull());
	// A missing record gives the same null document as a broken one. To tell them apart, ask
	// settingsRecordExists or read the string.
	EXPECT_TRUE(settings.getSettingsRecord(QStringLiteral("smoothing")).isNull());
	EXPECT_EQ(settings.getSettingsRecordString(QStringLiteral("smoothing")), QString());
}

TEST(SettingsTableNames, GlobalSections)
{
	for (const char* name : { "jsonServer", "protoServer", "flatbufServer", "network", "webConfig", "logger",
			 "videoDetection", "mqtt", "automaticToneMapping", "grabberV4L2" })
		EXPECT_TRUE(SettingsTable::isSettingGlobal(QString::fromLatin1(name))) << name;
	// Names are compared case-sensitively: "Network" is not "network" and would be treated as a
	// per-instance section.
	for (const char* name : { "leds", "color", "device", "Network", "rawUdpServer", "" })
		EXPECT_FALSE(SettingsTable::isSettingGlobal(QString::fromLatin1(name))) << name;
}

TEST_F(TablesTest, InstallationUuidIsMadeOnceAndStable)
{
	MetaTable meta;
	const QString uuid = meta.getUUID();
	// The 5 that opens the third group marks a name-based UUID, computed from its input by a hash
	// and not random, which is what lets the same value be made again below.
	EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
					.match(uuid)
					.hasMatch())
		<< uuid.toStdString();
	EXPECT_EQ(meta.getUUID(), uuid);
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("meta")).size(), 1);

	// Made from the machine, so deleting it makes the same one again.
	ASSERT_TRUE(meta.deleteRecord({ { QStringLiteral("uuid"), uuid } }));
	// A new object is asked so that the answer cannot come from a value kept in `meta`.
	EXPECT_EQ(MetaTable().getUUID(), uuid);
	const QStringList created = query(dbPath(), QStringLiteral("SELECT created_at FROM meta"), false);
	ASSERT_EQ(created.size(), 1);
	EXPECT_TRUE(isoUtcTime.match(created.first()).hasMatch());
}

// A database that already holds two rows for one instance number (restored
// by an older version, or edited by hand) lists each number once, the first
// row of it, and says so once; a name above the bound is refused by create
// and rename alike.
TEST_F(TablesTest, RepeatedInstanceRowsAreListedOnceAndReportedOnce)
{
	InstanceTable instances;
	quint8 index = 0;
	ASSERT_TRUE(instances.createInstance(QStringLiteral("one"), index));
	const QString insert = QStringLiteral("INSERT INTO instances (instance, friendly_name, enabled) VALUES %1;");
	// The rows go in over a separate connection because createInstance picks the number itself and
	// could never repeat one.
	sqlite3* raw = nullptr;
	ASSERT_EQ(sqlite3_open(dbPath().toUtf8().constData(), &raw), SQLITE_OK);
	const QByteArray rows =
		insert.arg(QStringLiteral("(0, 'dup zero', 1), (1, 'dup one', 0), (300, 'no such number', 1), (NULL, 'none', 1)"))
			.toUtf8();
	ASSERT_EQ(sqlite3_exec(raw, rows.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(raw);

	// Attached before the first listing of the planted rows, since the report comes only once and
	// would otherwise be missed.
	testsupport::LogSpy log({ QStringLiteral("DB") });
	for (int round = 0; round < 3; ++round)
	{
		const QList<QVariantMap> listed = instances.getAllInstances();
		ASSERT_EQ(listed.size(), 2);
		EXPECT_EQ(listed.at(0).value(QStringLiteral("friendly_name")), QStringLiteral("First LED instance"));
		EXPECT_EQ(listed.at(1).value(QStringLiteral("friendly_name")), QStringLiteral("one"));
	}
	// the enabled duplicate of the disabled instance 1 does not start it
	EXPECT_EQ(instances.getAllInstances(true).size(), 1);
	// Three listings and one filtered listing give one error. Its count of 4 covers both kinds of
	// unusable row: the two repeats (0 and 1) and the two without a valid number (300 and NULL).
	const QStringList errors = log.lines(Logger::ERROR);
	ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
	EXPECT_TRUE(errors.first().startsWith(QStringLiteral("The instances table holds 4 rows that repeat")))
		<< errors.first().toStdString();

	EXPECT_FALSE(instances.createInstance(QString(256, 'n'), index));
	QString error;
	EXPECT_FALSE(instances.createInstance(QStringLiteral("one"), index, &error));
	EXPECT_EQ(error, QStringLiteral("Instance name 'one' is already in use"));
	EXPECT_FALSE(instances.saveName(1, QString(256, 'n')));
	// The bound is inclusive: 255 characters are stored, 256 are refused.
	EXPECT_TRUE(instances.saveName(1, QString(255, 'n')));
}

// A write that fails is answered with its own reason, not as a name in use
// (here a trigger refuses the insert as a full disk would; the program's
// test fills a real one), and the name stays free.
TEST_F(TablesTest, CreateInstanceReportsAFailedWrite)
{
	InstanceTable instances;
	sqlite3* raw = nullptr;
	ASSERT_EQ(sqlite3_open(dbPath().toUtf8().constData(), &raw), SQLITE_OK);
	// A trigger belongs to the database file, so one created on this connection also stops inserts
	// made through `instances`. RAISE(ABORT) undoes the statement and passes its text on as the
	// SQLite error message, which ends up in `error`.
	ASSERT_EQ(sqlite3_exec(raw,
				  "CREATE TRIGGER full BEFORE INSERT ON instances BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
				  nullptr, nullptr, nullptr),
		SQLITE_OK);

	quint8 index = 0;
	QString error;
	EXPECT_FALSE(instances.createInstance(QStringLiteral("kitchen"), index, &error));
	EXPECT_EQ(error, QStringLiteral("Could not store the new instance: database or disk is full"));
	EXPECT_FALSE(instances.getAllInstances().size() > 1);

	ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER full;", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(raw);
	EXPECT_TRUE(instances.createInstance(QStringLiteral("kitchen"), index, &error));
	// The failed attempt used up no number: the retry still gets 1.
	EXPECT_EQ(index, 1);
}

// A delete or a rename the database cannot store (here a trigger refuses it
// as a full disk would; the program's test fills a real one) is reported with
// its reason and changes nothing: not the instance's row, not its settings.
// A new instance is stored together with the settings given for it.
TEST_F(TablesTest, DeleteAndRenameReportAFailedWriteAndChangeNothing)
{
	InstanceTable instances;
	quint8 index = 0;
	ASSERT_TRUE(instances.createInstance(QStringLiteral("kitchen"), index, nullptr,
		QJsonObject{ { "leds", QJsonArray{ QJsonObject{ { "hmin", 0 } } } }, { "color", QJsonObject{ { "a", 1 } } } }));
	// The sections passed to createInstance are stored as compact JSON under the new number, one
	// row each.
	EXPECT_EQ(SettingsTable(index).getSettingsRecordString(QStringLiteral("leds")), QStringLiteral(R"([{"hmin":0}])"));
	EXPECT_EQ(SettingsTable(index).getSettingsRecordString(QStringLiteral("color")), QStringLiteral(R"({"a":1})"));
	const QStringList instancesBefore = dumpTable(dbPath(), QStringLiteral("instances"));
	const QStringList settingsBefore = dumpTable(dbPath(), QStringLiteral("settings"));

	// One write that has to fail: `trigger` is the event that completes the CREATE TRIGGER
	// statement, `write` the call under test, `error` the exact reason expected.
	struct Case
	{
		const char* trigger;
		std::function<bool(QString&)> write;
		QString error;
	};
	// Deleting an instance touches two tables, so each is blocked in turn. Whichever delete runs
	// first, one of the two cases fails after the other table was already changed, and only a
	// rollback of both leaves the dumps equal.
	const Case cases[] = {
		{ "BEFORE DELETE ON settings", [&](QString& error) { return instances.deleteInstance(index, &error); },
			"Could not delete the instance: database or disk is full" },
		{ "BEFORE DELETE ON instances", [&](QString& error) { return instances.deleteInstance(index, &error); },
			"Could not delete the instance: database or disk is full" },
		{ "BEFORE UPDATE ON instances", [&](QString& error) { return instances.saveName(index, QStringLiteral("pantry"), &error); },
			"Could not store the new name: database or disk is full" },
	};
	sqlite3* raw = nullptr;
	ASSERT_EQ(sqlite3_open(dbPath().toUtf8().constData(), &raw), SQLITE_OK);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.trigger);
		const QByteArray create = QByteArray("CREATE TRIGGER full ") + c.trigger
								  + " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;";
		ASSERT_EQ(sqlite3_exec(raw, create.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
		QString error;
		EXPECT_FALSE(c.write(error));
		EXPECT_EQ(error, c.error);
		EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("instances")), instancesBefore);
		EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("settings")), settingsBefore);
		// Each round reuses the trigger name, so a trigger left behind would make the next CREATE
		// fail and would block the writes after the loop.
		ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER full;", nullptr, nullptr, nullptr), SQLITE_OK);
	}
	sqlite3_close(raw);

	QString error;
	EXPECT_FALSE(instances.deleteInstance(9, &error));
	EXPECT_EQ(error, QStringLiteral("There is no instance 9"));
	EXPECT_FALSE(instances.saveName(index, QStringLiteral("kitchen"), &error));
	EXPECT_EQ(error, QStringLiteral("Instance name 'kitchen' is already in use"));
	// With the triggers gone the same calls succeed, so the failures left no open transaction or
	// half-done state in `instances`.
	EXPECT_TRUE(instances.saveName(index, QStringLiteral("pantry")));
	EXPECT_TRUE(instances.deleteInstance(index));
	EXPECT_FALSE(SettingsTable(index).settingsRecordExists(QStringLiteral("leds")));
}
