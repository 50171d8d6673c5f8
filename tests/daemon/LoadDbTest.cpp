// "load-db" on the real program: a backup made by "save-db" and restored by
// an admin ends the program without a reply (exit code 0), and the next start
// runs on it; a broken backup, a request without one and a client without
// the admin right are answered, and the data in use stays.

#include "StoredData.h"

#include <functional>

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

int LoadDb::runToMakeASecondInstance(const QString& name)
{
	int number = -1;
	std::unique_ptr<DaemonProcess> daemon = start();
	LineClient client(_port);
	EXPECT_TRUE(client.login());
	EXPECT_TRUE(client.request(createInstance(name)).value("success").toBool());
	for (const QJsonValue& row : client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject().value("instances").toArray())
	{
		if (row.toObject().value("friendly_name") == name)
			number = row.toObject().value("instance").toInt();
	}
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
	return number;
}

// What cannot be a backup of this program (a settings type that names no
// section, a start setting or a time that is a boolean or a list, no
// version, a document that is no object) is refused, the reply naming every
// member at fault, and the program goes on answering on the data it had. Before, a fault the
// command's schema found was answered "please consult the Orvexium Log".
TEST_F(LoadDb, WhatIsNoBackupOfThisProgramIsRefusedWithEveryFaultNamed)
{
	std::unique_ptr<DaemonProcess> daemon = start();
	LineClient client(_port);
	ASSERT_TRUE(client.login());
	const QJsonObject backup = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
	ASSERT_FALSE(backup.isEmpty());

	// a device section and the web settings under names of no section, and a start setting and times no column holds
	QJsonObject foreign = backup;
	QJsonArray rows = foreign.value("settings").toArray();
	QStringList faults;
	QJsonArray instances = foreign.value("instances").toArray();
	QJsonObject first = instances.first().toObject();
	first["enabled"] = true;
	first["last_use"] = true;
	instances[0] = first;
	foreign["instances"] = instances;
	faults << "'instances' entry 0: 'enabled' is true, which no column holds (a number or a text)"
		   << "'instances' entry 0: 'last_use' is true, which no column holds (a number or a text)";
	for (int i = 0; i < rows.size(); ++i)
	{
		QJsonObject row = rows.at(i).toObject();
		const QString type = row.value("type").toString();
		if (type == "color")
		{
			row["updated_at"] = QJsonArray{ 1, 2 };
			rows[i] = row;
			faults << QString("'settings' entry %1: 'updated_at' is [1,2], which no column holds (a number or a text)").arg(i);
			continue;
		}
		if (type != "device" && type != "webConfig")
			continue;
		row["type"] = type + "s";
		rows[i] = row;
		faults << QString("'settings' entry %1: unknown settings type '%2s'").arg(i).arg(type);
	}
	foreign["settings"] = rows;
	QJsonObject unversioned = backup;
	unversioned.remove("version");
	QJsonObject twice = backup;
	QJsonArray twiceInstances = twice.value("instances").toArray();
	QJsonObject firstTwice = twiceInstances.first().toObject();
	firstTwice["Instance"] = 3;
	twiceInstances[0] = firstTwice;
	twice["instances"] = twiceInstances;

	struct Case
	{
		const char* what;
		QJsonValue backup;
		QString error;
	};
	const Case cases[] = {
		{ "sections of no name and a boolean start setting", foreign, faults.join('\n') },
		{ "no version", unversioned, "the backup has no 'version'" },
		{ "no object", QJsonArray{ backup }, "'config' is no backup (an object expected)" },
		{ "a column given twice", twice, "'instances' entry 0: the column 'instance' is given 2 times ('Instance', 'instance')" },
	};
	for (const Case& c : cases)
	{
		const QJsonObject reply = client.request(QJsonObject{ { "command", "load-db" }, { "config", c.backup } });
		EXPECT_EQ(reply.value("error").toString(), "Error occured while restoring the backup: " + c.error)
			<< c.what << "\n" << reply.value("error").toString().toStdString();
		EXPECT_TRUE(daemon->isRunning()) << c.what;
		EXPECT_EQ(client.instanceNames(), QStringList{ "First LED instance" }) << c.what;
	}
	EXPECT_FALSE(daemon->out().contains(QStringLiteral("The backup is saved as: ")));
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

std::unique_ptr<DaemonProcess> LoadDb::startAfterTheRepair()
{
	std::unique_ptr<DaemonProcess> daemon = start();
	EXPECT_TRUE(configFixes(daemon->out()).isEmpty()) << daemon->out().toStdString();
	EXPECT_FALSE(daemon->out().contains("Table upgrade required")) << daemon->out().toStdString();
	EXPECT_EQ(backupFiles(database()).size(), 1);
	return daemon;
}

// Stored data that today's bounds or its LED driver's own schema no longer
// hold (lists of 257 and 65 items, an Art-Net port of 70,000, a calibration
// quality of 150, colour profiles that repeat "default" or carry no id, 40
// LEDs with a wrong "hmin"), as an earlier version or a hand edit left it:
// the start repairs each once, keeping the first items of a list, and stores
// the repair, the calibration's section too; the next start repairs nothing
// and writes no backup. The backup taken before the repair (the only copy
// of what was repaired) is taken by "load-db", repaired the same way, and
// the reply names the same repairs (the first 32, then the count of the
// others); the program's own "save-db" is taken as it is. Before, the lists
// were emptied, the calibration was repaired at every start (one more backup
// each time), and both backups were refused.
TEST_F(LoadDb, StoredDataIsRepairedOnceAndEveryBackupOfItIsTaken)
{
	// a database the program has run on, with a second instance that is not started
	const int second = runToMakeASecondInstance(QStringLiteral("Not started"));
	ASSERT_GT(second, 0);

	const auto list = [](const QString& pattern, int count) {
		QJsonArray items;
		for (int i = 0; i < count; ++i)
			items.append(pattern.arg(i / 200).arg(i % 200));
		return items;
	};
	const auto edited = [this](const QString& type, const QJsonObject& members) {
		QJsonObject section = QJsonDocument::fromJson(storedSection(database(), type).toUtf8()).object();
		for (auto it = members.begin(); it != members.end(); ++it)
			section[it.key()] = it.value();
		return compact(section);
	};
	QJsonObject profile = QJsonDocument::fromJson(storedSection(database(), "color").toUtf8())
							  .object()
							  .value("channelAdjustment")
							  .toArray()
							  .first()
							  .toObject();
	profile["id"] = "default";
	QJsonObject withoutId = profile;
	withoutId.remove("id");
	QJsonArray layout;
	for (int i = 0; i < 40; ++i)
		layout.append(QJsonObject{ { "hmin", "x" }, { "hmax", (i + 1) / 40.0 }, { "vmin", 0 }, { "vmax", 0.1 }, { "group", 0 } });

	writeStoredSection(database(), "network", 0, edited("network", { { "ipWhitelist", list("10.1.%1.%2", 257) } }));
	writeStoredSection(database(), "effects", 0,
		edited("effects", { { "paths", list("/nonexistent/effects/%1/%2", 65) }, { "disable", list("Effect %1.%2", 257) } }));
	writeStoredSection(database(), "videoDetection", 0, edited("videoDetection", { { "quality", 150 } }));
	writeStoredSection(database(), "color", 0, edited("color", { { "channelAdjustment", QJsonArray{ profile, profile, withoutId } } }));
	writeStoredSection(database(), "leds", 0, compact(layout));
	DBManager::initializeDatabase(QFileInfo(database()), false);
	const QJsonObject device = SettingsTable(static_cast<quint8>(second)).getSettingsRecord("device").object();
	DBManager::initializeDatabase(QFileInfo(), false);
	QJsonObject artNet = device;
	artNet["type"] = "udpartnet";
	artNet["host"] = "127.0.0.1";
	artNet["port"] = 70000;
	writeStoredSection(database(), "device", second, compact(artNet));

	const QStringList expected{ "[root].network.ipWhitelist: Correct maxItems: 257 to: 256 (its first 256 items kept)",
		"[root].effects.paths: Correct maxItems: 65 to: 64 (its first 64 items kept)",
		"[root].effects.disable: Correct maxItems: 257 to: 256 (its first 256 items kept)",
		"[root].videoDetection.quality: Correct too large value: 150 to: 0",
		"[root].device.port: Correct too large value: 70000 to: 6454",
		"[root].color.channelAdjustment[1].id: repeats the id 'default' of an earlier profile: given the free id 'default 2'",
		"[root].color.channelAdjustment[2].id: the profile has no id: given the free id 'default 3'",
		"[root].leds[39].hmin: Correct value of the wrong type (number expected): x to: 0" };

	QStringList fixes;
	QJsonObject exported;
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		fixes = configFixes(daemon->out());
		for (const QString& fix : expected)
			EXPECT_EQ(fixes.count(fix), 1) << fix.toStdString() << "\n" << daemon->out().toStdString();
		EXPECT_EQ(fixes.size(), 3 + 1 + 1 + 2 + 40) << fixes.join('\n').toStdString();
		EXPECT_EQ(daemon->out().count("The backup is saved as: "), 1);

		LineClient client(_port);
		ASSERT_TRUE(client.login());
		const QJsonObject config =
			client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } }).value("info").toObject();
		const QJsonArray whitelist = config.value("network").toObject().value("ipWhitelist").toArray();
		EXPECT_EQ(whitelist.size(), 256);
		EXPECT_EQ(whitelist.last(), "10.1.1.55");
		EXPECT_EQ(config.value("videoDetection").toObject().value("quality"), 0);
		// what "getconfig" gives, the calibration's section with it, is taken back as it is
		const QJsonObject resent = client.request(setConfig(config));
		EXPECT_TRUE(resent.value("success").toBool()) << QJsonDocument(resent).toJson().toStdString();
		exported = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
		ASSERT_FALSE(exported.isEmpty());
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	const QJsonObject beforeTheRepair = theOnlyBackup(database());
	ASSERT_FALSE(beforeTheRepair.isEmpty());

	// the next start: nothing to repair, no backup; the backup before the repair is taken, repaired
	{
		std::unique_ptr<DaemonProcess> daemon = startAfterTheRepair();

		LineClient client(_port);
		ASSERT_TRUE(client.login());
		const QJsonObject reply = client.request(loadDb(beforeTheRepair));
		EXPECT_TRUE(reply.value("success").toBool()) << QJsonDocument(reply).toJson().toStdString();
		EXPECT_EQ(reply.value("command"), "load-db");
		const QJsonArray repairs = reply.value("info").toObject().value("repairs").toArray();
		ASSERT_EQ(repairs.size(), 33) << QJsonDocument(reply).toJson().toStdString();
		// the same repairs as at the start, each named with its section
		for (int i = 0; i < 32; ++i)
		{
			const QString line = repairs.at(i).toString();
			const qsizetype at = line.indexOf(": [root].");
			EXPECT_TRUE(at > 0 && fixes.contains(line.mid(at + 2))) << line.toStdString();
		}
		EXPECT_EQ(repairs.last(), QString("%1 more repairs not listed").arg(fixes.size() - 32));
		ASSERT_TRUE(daemon->waitForFinished());
		EXPECT_EQ(daemon->exitCode(), 0);
	}

	// restored repaired: the next start repairs nothing; the program's own backup is taken as it is
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		EXPECT_TRUE(configFixes(daemon->out()).isEmpty()) << daemon->out().toStdString();
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		client.send(QJsonObject{ { "command", "load-db" }, { "tan", 7 }, { "config", exported } });
		ASSERT_TRUE(daemon->waitForFinished());
		EXPECT_EQ(daemon->exitCode(), 0);
		client.socket().waitForDisconnected(PROCESS_TIMEOUT_MS);
		EXPECT_FALSE(client.socket().readAll().contains("\"tan\":7"));
	}
	std::unique_ptr<DaemonProcess> daemon = start();
	EXPECT_TRUE(configFixes(daemon->out()).isEmpty()) << daemon->out().toStdString();
	LineClient client(_port);
	EXPECT_EQ(client.instanceNames(), (QStringList{ "First LED instance", "Not started" }));
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// Sections stored as the wrong kind ("smoothing" and "effects" as []) and
// rows the start repairs (a second instance's start setting stored as text,
// its device section under "Device"): the first start rebuilds each section
// from its defaults and stores it, said once, after one backup; the second
// start repairs nothing and writes no backup. The backup written before the
// repair is taken by "load-db", the reply naming the start's repairs, and
// the start after it repairs nothing. Before, the sections were reported and
// backed up at every start and never stored, and the backup was refused.
TEST_F(LoadDb, ASectionOfTheWrongKindIsRepairedOnceAndTheBackupBeforeItIsTaken)
{
	const int second = runToMakeASecondInstance(QStringLiteral("Second room"));
	ASSERT_GT(second, 0);
	writeStoredSection(database(), "smoothing", 0, "[]");
	writeStoredSection(database(), "effects", 0, "[]");
	{
		sqlite3* raw = nullptr;
		ASSERT_EQ(sqlite3_open(database().toUtf8().constData(), &raw), SQLITE_OK);
		const QByteArray edit = QStringLiteral("UPDATE instances SET enabled = 'yes' WHERE instance = %1;"
											   "UPDATE settings SET type = 'Device' WHERE type = 'device' AND orvexium_instance = %1;")
									.arg(second)
									.toUtf8();
		ASSERT_EQ(sqlite3_exec(raw, edit.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
		sqlite3_close(raw);
	}

	const QStringList fixes{ "[root].effects: the section is stored as an array (object expected): rebuilt from its defaults",
		"[root].smoothing: the section is stored as an array (object expected): rebuilt from its defaults" };
	const QStringList rowRepairs{ QString("The start setting of instance %1 is no number (yes): stored as 1").arg(second),
		QString("The settings row 'Device' of instance %1 is taken as the 'device' settings (section names are "
				"case-sensitive)")
			.arg(second) };
	QJsonObject smoothing;
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		EXPECT_EQ(configFixes(daemon->out()), fixes) << daemon->out().toStdString();
		for (const QString& repair : rowRepairs)
			EXPECT_EQ(daemon->out().count(repair), 1) << repair.toStdString() << "\n" << daemon->out().toStdString();
		EXPECT_EQ(backupFiles(database()).size(), 1);
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		const QJsonObject config =
			client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } }).value("info").toObject();
		smoothing = config.value("smoothing").toObject();
		EXPECT_TRUE(smoothing.contains("time_ms")) << compact(config).toStdString();
		EXPECT_TRUE(config.value("effects").isObject());
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	EXPECT_EQ(storedSection(database(), "smoothing"), compact(smoothing));

	const QJsonObject beforeTheRepair = theOnlyBackup(database());
	ASSERT_FALSE(beforeTheRepair.isEmpty());
	{
		std::unique_ptr<DaemonProcess> daemon = startAfterTheRepair();

		LineClient client(_port);
		ASSERT_TRUE(client.login());
		const QJsonObject reply = client.request(loadDb(beforeTheRepair));
		EXPECT_TRUE(reply.value("success").toBool()) << QJsonDocument(reply).toJson().toStdString();
		QStringList repairs;
		for (const QJsonValue& line : reply.value("info").toObject().value("repairs").toArray())
			repairs << line.toString();
		for (const QString& repair : rowRepairs)
			EXPECT_EQ(repairs.count(repair), 1) << repair.toStdString() << "\n" << repairs.join('\n').toStdString();
		for (const QString& fix : fixes)
		{
			const QString section = fix.mid(7, fix.indexOf(':') - 7);
			EXPECT_EQ(repairs.count(QString("the '%1' settings of instance 0: %2").arg(section, fix)), 1)
				<< fix.toStdString() << "\n" << repairs.join('\n').toStdString();
		}
		ASSERT_TRUE(daemon->waitForFinished());
		EXPECT_EQ(daemon->exitCode(), 0);
	}

	std::unique_ptr<DaemonProcess> daemon = start();
	EXPECT_TRUE(configFixes(daemon->out()).isEmpty()) << daemon->out().toStdString();
	EXPECT_FALSE(daemon->out().contains("Table upgrade required")) << daemon->out().toStdString();
	EXPECT_EQ(storedSection(database(), "smoothing"), compact(smoothing));
	LineClient client(_port);
	EXPECT_EQ(client.instanceNames(), (QStringList{ "First LED instance", "Second room" }));
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// A client's save of part of the general section keeps the version of the
// stored data: the next start upgrades nothing, writes no backup, and the
// name is kept. Before, the save stored the schema's default version (2),
// and the next start upgraded the settings again after a backup.
TEST_F(LoadDb, AClientsSaveOfTheGeneralSectionKeepsTheDataVersion)
{
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		const QJsonObject saved = client.request(setConfig(QJsonObject{ { "general", QJsonObject{ { "name", "Living room" } } } }));
		EXPECT_TRUE(saved.value("success").toBool()) << QJsonDocument(saved).toJson().toStdString();
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	std::unique_ptr<DaemonProcess> daemon = start();
	EXPECT_FALSE(daemon->out().contains("Table upgrade required")) << daemon->out().toStdString();
	EXPECT_TRUE(backupFiles(database()).isEmpty());
	LineClient client(_port);
	ASSERT_TRUE(client.login());
	const QJsonObject general = client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } })
									.value("info")
									.toObject()
									.value("general")
									.toObject();
	EXPECT_EQ(general.value("name"), "Living room");
	EXPECT_EQ(general.value("version"), 4);
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// A database that holds rows the daemon cannot use (two rows for instance 0
// and for instance 1, a number that names no instance, a name of 300
// characters written by an earlier version, settings of an instance that is
// not listed, a section under another spelling, two colour profiles with one
// id) starts, answers on its JSON port and opens its web port; each repair
// is said once. Its own "save-db" is taken back by "load-db", and the next
// start finds nothing to repair. Before, the backup of such a database was
// refused ("listed twice", "which the backup does not list", "longer than
// 255 characters").
TEST_F(LoadDb, ADatabaseHoldingRowsItCannotUseStartsAndItsOwnBackupIsTakenBack)
{
	const quint16 webPort = testsupport::freePort();
	changeStoredSetting(database(), true, settings::type::webConfig, { { "port", webPort } });
	QJsonObject color = QJsonDocument::fromJson(storedSection(database(), "color").toUtf8()).object();
	const QJsonObject profile = color.value("channelAdjustment").toArray().first().toObject();
	changeStoredSetting(database(), false, settings::type::color, { { "channelAdjustment", QJsonArray{ profile, profile } } });
	DBManager::initializeDatabase(QFileInfo(database()), false);
	{
		InstanceTable tables;
	}
	DBManager::initializeDatabase(QFileInfo(), false);
	{
		sqlite3* raw = nullptr;
		ASSERT_EQ(sqlite3_open(database().toUtf8().constData(), &raw), SQLITE_OK);
		const QByteArray rows = QStringLiteral("INSERT INTO instances (instance, friendly_name, enabled) VALUES "
											   "(0, 'dup zero', 1), (1, 'one', 1), (1, 'one again', 1), "
											   "(999, 'no such number', 1), (2, '%1', 0);"
											   "INSERT INTO settings (type, config, orvexium_instance) VALUES "
											   "('leds', '[]', 5), ('Device', '{\"hardwareLedCount\":12}', 1);")
									.arg(QString(300, 'n'))
									.toUtf8();
		ASSERT_EQ(sqlite3_exec(raw, rows.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
		sqlite3_close(raw);
	}
	const QStringList names{ "First LED instance", "one", QString(255, 'n') };
	const QStringList repairs{ "The name of instance 2 is longer than 255 characters (300): cut to its first 255",
		"The instances table lists instance 0, 1 more than once",
		"The instances table holds 1 rows without an instance number within 0..255 (999): removed",
		"The settings table holds 1 rows of instance 5, which is not listed: removed",
		"The settings row 'Device' of instance 1 is taken as the 'device' settings",
		"[root].color.channelAdjustment[1].id: repeats the id 'default' of an earlier profile: given the free id "
		"'default 2'" };

	QJsonObject backup;
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		LineClient client(_port);
		EXPECT_EQ(client.instanceNames(), names);
		QTcpSocket web;
		web.connectToHost(QHostAddress::LocalHost, webPort);
		EXPECT_TRUE(web.waitForConnected(PROCESS_TIMEOUT_MS)) << daemon->out().toStdString();
		for (const QString& repair : repairs)
			EXPECT_EQ(daemon->out().count(repair), 1) << repair.toStdString() << "\n" << daemon->out().toStdString();

		ASSERT_TRUE(client.login());
		backup = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
		ASSERT_FALSE(backup.isEmpty());
		client.send(QJsonObject{ { "command", "load-db" }, { "tan", 5 }, { "config", backup } });
		ASSERT_TRUE(daemon->waitForFinished()) << daemon->out().toStdString();
		EXPECT_EQ(daemon->exitCode(), 0) << daemon->out().toStdString();
		EXPECT_TRUE(daemon->out().contains("The backup is saved as: ")) << daemon->out().toStdString();
	}

	std::unique_ptr<DaemonProcess> daemon = start();
	LineClient client(_port);
	EXPECT_EQ(client.instanceNames(), names);
	for (const QString& repair : repairs)
		EXPECT_FALSE(daemon->out().contains(repair)) << repair.toStdString();
	ASSERT_TRUE(client.login());
	const QJsonObject again = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
	EXPECT_EQ(again.value("instances"), backup.value("instances"));
	EXPECT_EQ(again.value("settings").toArray().size(), backup.value("settings").toArray().size());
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
		// the fault hooks are in the test build's own copy of the program only
		ProgramCopy withFaultHooks(QStringLiteral("orvexium-faults"));
		auto daemon = std::make_unique<DaemonProcess>(withFaultHooks.path(),
			QStringList{ QStringLiteral("--verbose"), QStringLiteral("--userdata"), userData() }, _environment);
		ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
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

	// the program users run has no such switch: with the variable still set it stores the save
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

std::unique_ptr<DaemonProcess> LoadDb::startOnItsOwnDisk()
{
	std::unique_ptr<DaemonProcess> daemon = startOnSmallDisk(userData(), _program.path(), _environment);
	EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
	return daemon;
}

// "createInstance" on a data disk that is full (a small file system of its
// own in a mount namespace, filled from outside) is answered with the write
// error, not as a name in use; once there is room again the same name is
// created.
TEST_F(LoadDb, CreateInstanceOnAFullDiskAnswersTheWriteError)
{
	const QString skip = noMountNamespace();
	if (!skip.isEmpty())
		GTEST_SKIP() << skip.toStdString();

	std::unique_ptr<DaemonProcess> started = startOnItsOwnDisk();
	DaemonProcess& daemon = *started;
	LineClient client(_port);
	ASSERT_TRUE(client.login());

	// the program's own view of its data directory
	const QString filler = QStringLiteral("/proc/%1/root%2/db/filler").arg(daemon.pid()).arg(userData());
	fillDisk(filler, 0);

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

// "deleteInstance", "saveName" and a new password on a data disk that is
// full, or was made read-only, are answered with the database's error, and
// nothing changes: the instance is still listed and running, its name and
// the password are the old ones. Before, both instance requests were
// answered as done (the instance came back at the next start, the name was
// unchanged) and the password change said no reason.
TEST_F(LoadDb, ChangesOnAFullOrReadOnlyDiskAnswerTheErrorAndChangeNothing)
{
	const QString skip = noMountNamespace();
	if (!skip.isEmpty())
		GTEST_SKIP() << skip.toStdString();

	std::unique_ptr<DaemonProcess> started = startOnItsOwnDisk();
	DaemonProcess& daemon = *started;
	LineClient client(_port);
	ASSERT_TRUE(client.login());
	ASSERT_TRUE(client.request(createInstance("Kitchen")).value("success").toBool());
	const QJsonObject instanceRequest{ { "command", "instance" }, { "instance", 1 } };
	const auto instanceCommand = [&instanceRequest](const char* subcommand, const QString& name = QString()) {
		QJsonObject request = instanceRequest;
		request["subcommand"] = subcommand;
		if (!name.isEmpty())
			request["name"] = name;
		return request;
	};
	ASSERT_TRUE(client.request(instanceCommand("startInstance")).value("success").toBool());
	const auto kitchenRuns = [&client]() {
		const QJsonObject info = client.request(QJsonObject{ { "command", "serverinfo" } }).value("info").toObject();
		for (const QJsonValue& entry : info.value("instance").toArray())
		{
			if (entry.toObject().value("friendly_name") == "Kitchen")
				return entry.toObject().value("running").toBool();
		}
		return false;
	};
	ASSERT_TRUE(kitchenRuns());

	// the program's own view of its data directory, and a shell in its mount namespace
	const QString dataDir = QStringLiteral("/proc/%1/root%2/db").arg(daemon.pid()).arg(userData());
	const auto inItsNamespace = [&daemon](const QString& command, const QString& path) {
		return QProcess::execute(QStringLiteral("nsenter"), { QStringLiteral("-t"), QString::number(daemon.pid()),
															QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), command, path });
	};
	struct Case
	{
		const char* what;
		std::function<void()> block;
		std::function<void()> unblock;
	};
	const Case cases[] = {
		{ "full", [&]() { fillDisk(dataDir + QStringLiteral("/filler"), 0); },
			[&]() { ASSERT_TRUE(QFile::remove(dataDir + QStringLiteral("/filler"))); } },
		// a read-only mount over the directory: what the program holds open stays writable, nothing new can be made
		{ "read-only",
			[&]() {
				ASSERT_EQ(inItsNamespace(QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\""), userData() + "/db"), 0);
			},
			[&]() { ASSERT_EQ(inItsNamespace(QStringLiteral("umount \"$0\""), userData() + "/db"), 0); } },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		c.block();
		struct Refusal
		{
			QJsonObject request;
			QString error;
		};
		const Refusal refusals[] = {
			{ instanceCommand("deleteInstance"), "Could not delete the instance: " },
			{ instanceCommand("saveName", "Pantry"), "Could not store the new name: " },
			{ QJsonObject{ { "command", "authorize" }, { "subcommand", "newPassword" }, { "password", PASSWORD },
				  { "newPassword", "a-new-password-1" } },
				"Failed to update user password: " },
		};
		for (const Refusal& refusal : refusals)
		{
			const QJsonObject reply = client.request(refusal.request);
			const QString error = reply.value("error").toString();
			EXPECT_FALSE(reply.value("success").toBool()) << QJsonDocument(refusal.request).toJson().toStdString();
			// the database's own words follow
			EXPECT_TRUE(error.startsWith(refusal.error) && error.size() > refusal.error.size() + 4) << error.toStdString();
		}
		c.unblock();

		EXPECT_EQ(client.instanceNames(), (QStringList{ "First LED instance", "Kitchen" }));
		EXPECT_TRUE(kitchenRuns());
		LineClient other(_port);
		EXPECT_TRUE(other.login()) << "the password is the old one";
	}
	daemon.signal(SIGTERM);
	EXPECT_TRUE(daemon.waitForFinished());
}

// The program killed right after "deleteInstance" was answered: the next
// start has the instance deleted. Before, the answer came before the
// deletion was stored, and a kill shortly after brought the instance back
// (3 times in 20). An instance created and never started has its settings
// stored with it: no start takes them for data to upgrade or writes a backup.
TEST_F(LoadDb, AnInstanceAnsweredAsDeletedStaysDeletedAfterAKill)
{
	QStringList names{ "First LED instance" };
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		for (const char* name : { "Desk strip", "Shelf strip", "Window strip" })
		{
			const QJsonObject created = client.request(createInstance(name));
			ASSERT_TRUE(created.value("success").toBool()) << QJsonDocument(created).toJson().toStdString();
			names << name;
		}
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}

	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		std::unique_ptr<DaemonProcess> daemon = start();
		EXPECT_FALSE(daemon->out().contains("Table upgrade required")) << daemon->out().toStdString();
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		ASSERT_EQ(client.instanceNames(), names);
		const QJsonObject started = client.request(
			QJsonObject{ { "command", "instance" }, { "subcommand", "startInstance" }, { "instance", names.size() - 1 } });
		ASSERT_TRUE(started.value("success").toBool()) << QJsonDocument(started).toJson().toStdString();

		const QJsonObject deleted = client.request(
			QJsonObject{ { "command", "instance" }, { "subcommand", "deleteInstance" }, { "instance", names.size() - 1 } });
		daemon->signal(SIGKILL);
		ASSERT_TRUE(deleted.value("success").toBool()) << QJsonDocument(deleted).toJson().toStdString();
		ASSERT_TRUE(daemon->waitForFinished());
		names.removeLast();
	}

	std::unique_ptr<DaemonProcess> daemon = start();
	LineClient client(_port);
	EXPECT_EQ(client.instanceNames(), names);
	EXPECT_TRUE(backupFiles(database()).isEmpty()) << backupFiles(database()).join(", ").toStdString();
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// A data disk with 8 KiB free: "load-db" of a backup of about 100 KB is
// answered with why the backup before it could not be written, no backup
// file is left (whole or cut), and the settings in use stay; on a full disk
// "setconfig" answers the database's error. Before, the restore left backup files of 0 to 32 KiB,
// cut in the middle of the JSON and looking whole, and answered without the
// reason; "setconfig" answered "Save settings failed" alone.
TEST_F(LoadDb, OnAFullDiskNoBackupFileIsLeftCutAndTheReplySaysWhy)
{
	const QString skip = noMountNamespace();
	if (!skip.isEmpty())
		GTEST_SKIP() << skip.toStdString();

	std::unique_ptr<DaemonProcess> daemon = startOnSmallDisk(userData(), _program.path(), _environment);
	ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
	LineClient client(_port);
	ASSERT_TRUE(client.login());

	// a layout of 1,500 LEDs makes the backup about 100 KB
	QJsonArray layout;
	for (int i = 0; i < 1500; ++i)
		layout.append(QJsonObject{ { "hmin", i / 1500.0 }, { "hmax", (i + 1) / 1500.0 }, { "vmin", 0 }, { "vmax", 0.1 },
			{ "group", 0 } });
	ASSERT_TRUE(client.request(setConfig(QJsonObject{ { "leds", layout } })).value("success").toBool());
	const QJsonObject config = client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } })
								   .value("info")
								   .toObject();
	const QJsonObject backup = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
	ASSERT_GT(QJsonDocument(backup).toJson(QJsonDocument::Compact).size(), 64 * 1024);

	const QString dataDir = QStringLiteral("/proc/%1/root%2/db").arg(daemon->pid()).arg(userData());
	fillDisk(dataDir + QStringLiteral("/filler"), 8 * 1024);
	const QJsonObject refused = client.request(loadDb(backup));
	EXPECT_TRUE(daemon->isRunning());
	EXPECT_TRUE(refused.value("error").toString().startsWith("Error occured while restoring the backup: "))
		<< refused.value("error").toString().toStdString();
	EXPECT_TRUE(refused.value("error").toString().contains("No space left on device"))
		<< refused.value("error").toString().toStdString();
	EXPECT_EQ(QDir(dataDir).entryList({ QStringLiteral("backup_*") }, QDir::Files | QDir::Hidden), QStringList());

	fillDisk(dataDir + QStringLiteral("/filler"), 0);
	QJsonObject general = config.value("general").toObject();
	general["name"] = "Not on a full disk";
	const QJsonObject failed = client.request(setConfig(QJsonObject{ { "general", general } }));
	EXPECT_EQ(failed.value("error"), "Save settings failed: database or disk is full") << QJsonDocument(failed).toJson().toStdString();

	ASSERT_TRUE(QFile::remove(dataDir + QStringLiteral("/filler")));
	EXPECT_EQ(client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } }).value("info"), config);
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
	// the log says why the backup before the restore is missing
	EXPECT_TRUE(daemon->out().contains("Could not create a backup: No space left on device")) << daemon->out().toStdString();
}

// A database that needs a repair, on a disk that is already full at start:
// the backup before the repair cannot be written and leaves no file, the log
// says why, no repair is stored without it, and the program starts on the
// repaired rows all the same.
TEST_F(LoadDb, TheBackupBeforeARepairOnAFullDiskLeavesNoFile)
{
	const QString skip = noMountNamespace();
	if (!skip.isEmpty())
		GTEST_SKIP() << skip.toStdString();

	// a database the program has run on, then a row it cannot use
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	{
		sqlite3* raw = nullptr;
		ASSERT_EQ(sqlite3_open(database().toUtf8().constData(), &raw), SQLITE_OK);
		ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO instances (instance, friendly_name, enabled) VALUES (0, 'dup zero', 1);",
					  nullptr, nullptr, nullptr),
			SQLITE_OK);
		sqlite3_close(raw);
	}

	std::unique_ptr<DaemonProcess> daemon = startOnSmallDisk(userData(), _program.path(), _environment,
		QStringLiteral("dd if=/dev/zero of=\"$1/db/filler\" bs=64k 2>/dev/null"));
	ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
	const QString dataDir = QStringLiteral("/proc/%1/root%2/db").arg(daemon->pid()).arg(userData());
	EXPECT_EQ(QDir(dataDir).entryList({ QStringLiteral("backup_*") }, QDir::Files | QDir::Hidden), QStringList());

	LineClient client(_port);
	EXPECT_EQ(client.instanceNames(), QStringList{ "First LED instance" });
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
	EXPECT_TRUE(daemon->out().contains("Could not create a backup: No space left on device")) << daemon->out().toStdString();
	// and no repair is stored without it
	EXPECT_TRUE(daemon->out().contains("No repair is stored before a backup of the database as it was"))
		<< daemon->out().toStdString();
}

// A start on a full disk whose repair cannot be stored works on the
// repaired settings it logged: "getconfig" and "save-db" give them, and
// "setconfig" takes the device section as "getconfig" gave it; once there
// is room that save stores the repair with it. Before, the run served the
// stored value (a file driver's output path stored as a number; a raw UDP
// port of 70,000 alike), exported it and refused it back ("string
// expected") until the next start.
TEST_F(LoadDb, ARepairThatCannotBeStoredAtStartIsUsedAndStoredByTheNextSave)
{
	const QString skip = noMountNamespace();
	if (!skip.isEmpty())
		GTEST_SKIP() << skip.toStdString();

	// a database the program has run on, then a device member its driver does not allow
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	QJsonObject device = QJsonDocument::fromJson(storedSection(database(), "device").toUtf8()).object();
	device["type"] = "file";
	device["output"] = 12345;
	writeStoredSection(database(), "device", 0, compact(device));

	std::unique_ptr<DaemonProcess> daemon = startOnSmallDisk(userData(), _program.path(), _environment,
		QStringLiteral("dd if=/dev/zero of=\"$1/db/filler\" bs=64k 2>/dev/null"));
	ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
	EXPECT_TRUE(configFixes(daemon->out()).contains(
		"[root].device.output: Correct value of the wrong type (string expected): 12345 to: /dev/null"))
		<< daemon->out().toStdString();
	EXPECT_TRUE(daemon->out().contains("No repair is stored before a backup of the database as it was"))
		<< daemon->out().toStdString();

	LineClient client(_port);
	ASSERT_TRUE(client.login());
	const QJsonObject config =
		client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } }).value("info").toObject();
	EXPECT_EQ(config.value("device").toObject().value("output"), "/dev/null");
	QJsonValue exported;
	for (const QJsonValue& row : client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject().value("settings").toArray())
	{
		if (row.toObject().value("type") == "device" && row.toObject().value("orvexium_instance") == 0)
			exported = QJsonDocument::fromJson(row.toObject().value("config").toString().toUtf8()).object().value("output");
	}
	EXPECT_EQ(exported, "/dev/null");

	const QString dataDir = QStringLiteral("/proc/%1/root%2/db").arg(daemon->pid()).arg(userData());
	ASSERT_TRUE(QFile::remove(dataDir + QStringLiteral("/filler")));
	const QJsonObject resent = client.request(setConfig(QJsonObject{ { "device", config.value("device") } }));
	EXPECT_TRUE(resent.value("success").toBool()) << QJsonDocument(resent).toJson().toStdString();
	// the stored row, read in the program's mount namespace (SQLite would
	// follow /proc/<pid>/root to the file outside it)
	QProcess stored;
	stored.start(QStringLiteral("nsenter"), { QStringLiteral("-t"), QString::number(daemon->pid()), QStringLiteral("-m"),
												QStringLiteral("sqlite3"), userData() + QStringLiteral("/db/orvexium.db"),
												QStringLiteral("SELECT config FROM settings WHERE type = 'device' AND orvexium_instance = 0") });
	ASSERT_TRUE(stored.waitForFinished(PROCESS_TIMEOUT_MS));
	EXPECT_EQ(QJsonDocument::fromJson(stored.readAllStandardOutput().trimmed()).object().value("output"), "/dev/null")
		<< stored.readAllStandardError().toStdString();
	EXPECT_EQ(client.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } }).value("info"), config);
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// Read-only mode (the database file exists and cannot be written; changes
// live in memory until the program ends): "load-db" is refused with the
// reason and the program goes on. Before, it was taken, the program ended
// and the restore was gone.
TEST_F(LoadDb, ALoadDbInReadOnlyModeIsRefusedWithTheReason)
{
	ASSERT_TRUE(QFile::setPermissions(database(), QFileDevice::ReadOwner | QFileDevice::ReadGroup));
	std::unique_ptr<DaemonProcess> daemon = start();
	ASSERT_TRUE(daemon->out().contains("readonlyMode = enabled")) << daemon->out().toStdString();
	LineClient client(_port);
	ASSERT_TRUE(client.login());
	const QJsonObject backup = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
	ASSERT_FALSE(backup.isEmpty());

	const QJsonObject refused = client.request(loadDb(backup));
	EXPECT_EQ(refused.value("error"),
		"Error occured while restoring the backup: The settings database is read-only (its file cannot be written): a "
		"restored backup would be lost when the program ends");
	EXPECT_TRUE(daemon->isRunning());
	EXPECT_EQ(client.instanceNames(), QStringList{ "First LED instance" });
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// Section rows spelt in another case ("Device" of the running instance and
// of one that is not running, "Network"), and a section of the instance that
// is not running stored as [], on a disk that is full at start: the run uses
// the rows under their sections' names (raw UDP with 77 and 78 LEDs, a
// whitelist of 20) and makes no default beside them; the first save after
// space was freed writes the backup first and then stores every repair
// held since the start, of both instances and of the tables; the next start
// repairs nothing, and the backup restored gives the same settings.
// Before, the run used the default device ("file"), the save wrote it
// beside the user's row, and the next start removed the user's.
TEST_F(LoadDb, RowsSpeltInAnotherCaseOnAFullDiskAreUsedAndStoredWholeByTheNextSave)
{
	const QString skip = noMountNamespace();
	if (!skip.isEmpty())
		GTEST_SKIP() << skip.toStdString();

	ASSERT_EQ(runToMakeASecondInstance("Kitchen"), 1);
	QJsonObject device = QJsonDocument::fromJson(storedSection(database(), "device").toUtf8()).object();
	device["type"] = "udpraw";
	device["host"] = "127.0.0.9";
	device["port"] = 5568;
	device["colorOrder"] = "bgr";
	device["refreshTime"] = 0;
	device["hardwareLedCount"] = 77;
	writeStoredSection(database(), "device", 0, compact(device));
	device["hardwareLedCount"] = 78;
	writeStoredSection(database(), "device", 1, compact(device));
	writeStoredSection(database(), "smoothing", 1, "[]");
	QJsonObject network = QJsonDocument::fromJson(storedSection(database(), "network").toUtf8()).object();
	QJsonArray whitelist;
	for (int i = 1; i <= 20; ++i)
		whitelist.append(QStringLiteral("198.51.100.%1").arg(i));
	network["ipWhitelist"] = whitelist;
	writeStoredSection(database(), "network", 0, compact(network));
	execSql(database(), "UPDATE settings SET type = 'Device' WHERE type = 'device';"
						"UPDATE settings SET type = 'Network' WHERE type = 'network';");

	SmallDisk disk(userData());
	ASSERT_TRUE(disk.mounted());
	const auto ledCount = [](const QJsonObject& config) { return config.value("device").toObject().value("hardwareLedCount").toInt(); };
	QJsonObject config;
	{
		disk.fill(0);
		std::unique_ptr<DaemonProcess> daemon = disk.start(_program.path(), _environment);
		ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
		EXPECT_TRUE(daemon->out().contains("Could not create a backup: No space left on device")) << daemon->out().toStdString();
		EXPECT_TRUE(daemon->out().contains("The settings row 'Device' of instance 0 is taken as the 'device' settings"))
			<< daemon->out().toStdString();
		LineClient client(_port);
		ASSERT_TRUE(client.login());

		// what runs, is shown and exported while nothing can be stored
		config = getConfig(client);
		EXPECT_EQ(config.value("device").toObject().value("type"), "udpraw");
		EXPECT_EQ(ledCount(config), 77);
		EXPECT_EQ(config.value("network").toObject().value("ipWhitelist"), whitelist);
		const QJsonObject exported = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
		const QStringList devices = exportedRows(exported, "device");
		ASSERT_EQ(devices.size(), 2) << devices.join('\n').toStdString();
		EXPECT_TRUE(devices.at(0).startsWith("device|0|") && devices.at(0).contains("\"hardwareLedCount\":77")) << devices.at(0).toStdString();
		EXPECT_TRUE(devices.at(1).startsWith("device|1|") && devices.at(1).contains("\"hardwareLedCount\":78")) << devices.at(1).toStdString();
		const QStringList networks = exportedRows(exported, "network");
		ASSERT_EQ(networks.size(), 1);
		EXPECT_TRUE(networks.first().startsWith("network||") && networks.first().contains("198.51.100.20")) << networks.first().toStdString();
		const QStringList smoothing = exportedRows(exported, "smoothing");
		EXPECT_TRUE(smoothing.size() == 2 && smoothing.at(1).startsWith("smoothing|1|{")) << smoothing.join('\n').toStdString();
		EXPECT_EQ(disk.backups(), QStringList());

		// a save the full disk refuses leaves what runs as it was
		QJsonObject smoothingSent = config.value("smoothing").toObject();
		smoothingSent["time_ms"] = 200;
		const QJsonObject refused = client.request(setConfig(QJsonObject{ { "smoothing", smoothingSent } }));
		EXPECT_EQ(refused.value("error"), "Save settings failed: database or disk is full")
			<< QJsonDocument(refused).toJson().toStdString();
		EXPECT_EQ(getConfig(client), config);

		// the first save that succeeds: the backup first, then every repair with the save
		disk.unfill();
		const QJsonObject saved = client.request(setConfig(QJsonObject{ { "smoothing", smoothingSent } }));
		EXPECT_TRUE(saved.value("success").toBool()) << QJsonDocument(saved).toJson().toStdString();
		ASSERT_EQ(disk.backups().size(), 1);
		EXPECT_EQ(exportedRows(disk.backup(disk.backups().first()), "device").join('\n').count("Device|"), 2);
		EXPECT_EQ(disk.query("SELECT type || '|' || orvexium_instance || '|' || json_extract(config, '$.hardwareLedCount') "
							 "FROM settings WHERE lower(type) = 'device' ORDER BY orvexium_instance"),
			(QStringList{ "device|0|77", "device|1|78" }));
		EXPECT_EQ(disk.query("SELECT type || '|' || json_array_length(config, '$.ipWhitelist') FROM settings WHERE "
							 "lower(type) = 'network'"),
			QStringList{ "network|20" });
		EXPECT_EQ(disk.query("SELECT json_type(config) FROM settings WHERE type = 'smoothing' ORDER BY orvexium_instance"),
			(QStringList{ "object", "object" }));

		// the instance that was not running starts on its own device
		ASSERT_TRUE(client.request(QJsonObject{ { "command", "instance" }, { "subcommand", "startInstance" }, { "instance", 1 } })
						.value("success")
						.toBool());
		ASSERT_TRUE(client.request(QJsonObject{ { "command", "instance" }, { "subcommand", "switchTo" }, { "instance", 1 } })
						.value("success")
						.toBool());
		EXPECT_EQ(ledCount(getConfig(client)), 78);
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
		EXPECT_TRUE(daemon->out().contains("The repairs held since the start are stored")) << daemon->out().toStdString();
	}

	const auto expectNothingRepaired = [](DaemonProcess& daemon) {
		for (const char* line : { "Table upgrade required", "is taken as", "Created the default settings" })
			EXPECT_FALSE(daemon.out().contains(line)) << line << "\n" << daemon.out().toStdString();
	};
	QJsonObject backup;
	{
		std::unique_ptr<DaemonProcess> daemon = disk.start(_program.path(), _environment);
		ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
		expectNothingRepaired(*daemon);
		EXPECT_EQ(disk.backups().size(), 1);
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		EXPECT_EQ(ledCount(getConfig(client)), 77);

		// the backup written before the repair, taken back as the start took it
		const QJsonObject reply = client.request(loadDb(disk.backup(disk.backups().first())));
		EXPECT_TRUE(reply.value("info").toObject().value("repairs").toVariant().toStringList().contains(
			"The settings row 'Device' of instance 0 is taken as the 'device' settings (section names are case-sensitive)"))
			<< QJsonDocument(reply).toJson().toStdString();
		ASSERT_TRUE(daemon->waitForFinished());
	}
	std::unique_ptr<DaemonProcess> daemon = disk.start(_program.path(), _environment);
	ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
	expectNothingRepaired(*daemon);
	LineClient client(_port);
	ASSERT_TRUE(client.login());
	EXPECT_EQ(ledCount(getConfig(client)), 77);
	EXPECT_EQ(disk.query("SELECT type || '|' || orvexium_instance || '|' || json_extract(config, '$.hardwareLedCount') "
						 "FROM settings WHERE lower(type) = 'device' ORDER BY orvexium_instance"),
		(QStringList{ "device|0|77", "device|1|78" }));
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// A start that cannot write its backup (64 KB free beside a database of
// over 200 KB) stores no repair: the repeated instance row ("Second copy")
// and the section stored as [] stay stored as they were while the run
// uses the repaired ones; a save that still cannot write the backup stores
// only what it was sent; the first save after the backup could be written
// stores the repairs, the backup holding what they changed. Before, the
// repair was stored at start and what it changed was kept nowhere.
TEST_F(LoadDb, WithoutItsBackupNoRepairIsStored)
{
	const QString skip = noMountNamespace();
	if (!skip.isEmpty())
		GTEST_SKIP() << skip.toStdString();

	ASSERT_EQ(runToMakeASecondInstance("Second"), 1);
	QJsonArray layout;
	for (int i = 0; i < 3000; ++i)
		layout.append(QJsonObject{ { "hmin", i / 3000.0 }, { "hmax", (i + 1) / 3000.0 }, { "vmin", 0 }, { "vmax", 0.1 },
			{ "group", 0 } });
	writeStoredSection(database(), "leds", 0, compact(layout));
	writeStoredSection(database(), "smoothing", 0, "[]");
	execSql(database(), "INSERT INTO instances (instance, friendly_name, enabled) VALUES (1, 'Second copy', 0);");
	ASSERT_GT(QFileInfo(database()).size(), 200 * 1024);

	SmallDisk disk(userData());
	ASSERT_TRUE(disk.mounted());
	disk.fill(64 * 1024);
	std::unique_ptr<DaemonProcess> daemon = disk.start(_program.path(), _environment);
	ASSERT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
	EXPECT_TRUE(daemon->out().contains("Could not create a backup: No space left on device")) << daemon->out().toStdString();
	LineClient client(_port);
	ASSERT_TRUE(client.login());

	const QStringList storedAsItWas{ "First LED instance", "Second", "Second copy", "[]" };
	const auto stored = [&disk]() {
		return disk.query("SELECT friendly_name FROM instances ORDER BY rowid")
			   + disk.query("SELECT config FROM settings WHERE type = 'smoothing' AND orvexium_instance = 0");
	};
	const auto savesName = [&client](const char* name) {
		const QJsonObject saved = client.request(setConfig(QJsonObject{ { "general", QJsonObject{ { "name", name } } } }));
		EXPECT_TRUE(saved.value("success").toBool()) << QJsonDocument(saved).toJson().toStdString();
	};
	EXPECT_EQ(stored(), storedAsItWas);
	EXPECT_EQ(client.instanceNames(), (QStringList{ "First LED instance", "Second" }));
	const QJsonValue smoothing = getConfig(client).value("smoothing");
	EXPECT_EQ(smoothing.toObject().value("time_ms"), 150);
	EXPECT_EQ(disk.backups(), QStringList());

	savesName("Still no room");
	EXPECT_EQ(stored(), storedAsItWas);
	EXPECT_EQ(disk.query("SELECT json_extract(config, '$.name') FROM settings WHERE type = 'general' AND orvexium_instance = 0"),
		QStringList{ "Still no room" });
	EXPECT_EQ(disk.backups(), QStringList());

	disk.unfill();
	savesName("Room again");
	ASSERT_EQ(disk.backups().size(), 1);
	const QJsonObject backup = disk.backup(disk.backups().first());
	EXPECT_TRUE(QJsonDocument(backup).toJson().contains("Second copy"));
	EXPECT_TRUE(exportedRows(backup, "smoothing").contains("smoothing|0|[]")) << exportedRows(backup, "smoothing").join('\n').toStdString();
	EXPECT_EQ(stored(), (QStringList{ "First LED instance", "Second", compact(smoothing) }));
	daemon->signal(SIGTERM);
	ASSERT_TRUE(daemon->waitForFinished());

	std::unique_ptr<DaemonProcess> next = disk.start(_program.path(), _environment);
	ASSERT_TRUE(next->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << next->out().toStdString();
	EXPECT_FALSE(next->out().contains("Table upgrade required")) << next->out().toStdString();
	EXPECT_EQ(disk.backups().size(), 1);
	next->signal(SIGTERM);
	EXPECT_TRUE(next->waitForFinished());
}

// A backup that leaves an instance without its "general" section (left
// out, or named as another section in another case) is taken as the start
// would take it: the section is made from its defaults and upgraded, and
// the reply says so; the next start makes nothing, repairs and upgrades
// nothing and writes no backup. Before, the restore took it as it was and
// the next start made the section, upgraded the instance and wrote a backup.
TEST_F(LoadDb, ARestoreThatLeavesAnInstanceWithoutGeneralIsCompletedAsTheStartWould)
{
	ASSERT_EQ(runToMakeASecondInstance("Second"), 1);
	struct Case
	{
		const char* what;
		std::function<void(QJsonArray& rows, qsizetype general)> change;
	};
	const Case cases[] = {
		{ "left out", [](QJsonArray& rows, qsizetype general) { rows.removeAt(general); } },
		{ "named as another section",
			[](QJsonArray& rows, qsizetype general) {
				QJsonObject row = rows.at(general).toObject();
				row["type"] = "Smoothing";
				rows[general] = row;
			} },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		{
			std::unique_ptr<DaemonProcess> daemon = start();
			LineClient client(_port);
			ASSERT_TRUE(client.login());
			QJsonObject backup = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
			QJsonArray rows = backup.value("settings").toArray();
			qsizetype general = -1;
			for (qsizetype i = 0; i < rows.size(); ++i)
			{
				if (rows.at(i).toObject().value("type") == "general" && rows.at(i).toObject().value("orvexium_instance") == 1)
					general = i;
			}
			ASSERT_GE(general, 0);
			c.change(rows, general);
			backup["settings"] = rows;

			const QJsonObject reply = client.request(loadDb(backup));
			const QStringList repairs = reply.value("info").toObject().value("repairs").toVariant().toStringList();
			EXPECT_TRUE(repairs.contains("the settings of instance 1 lack these sections, made from their defaults: general"))
				<< QJsonDocument(reply).toJson().toStdString();
			ASSERT_TRUE(daemon->waitForFinished());
		}
		const qsizetype backups = backupFiles(database()).size();
		std::unique_ptr<DaemonProcess> daemon = start();
		for (const char* line : { "Table upgrade required", "Created the default settings", "Config Fix" })
			EXPECT_FALSE(daemon->out().contains(line)) << line << "\n" << daemon->out().toStdString();
		EXPECT_EQ(backupFiles(database()).size(), backups);
		daemon->signal(SIGTERM);
		EXPECT_TRUE(daemon->waitForFinished());
	}
}
