// Every command that writes the stored settings, on the real program whose
// data directory is a small file system of its own that the test fills (or
// makes read-only): the answer is what the database said, and nothing stored
// is replaced or removed before a backup that holds it.

#include "StoredData.h"

#include <common/CompressedLut.h>
#include <common/HttpTestPeer.h>


#include <functional>
#include <vector>

namespace {

const QStringList DISK_FULL{ QStringLiteral("database or disk is full"), QStringLiteral("No space left on device") };

// A layout of `count` LEDs: a few thousand make a database of hundreds of KB.
QJsonArray layoutOf(int count)
{
	QJsonArray layout;
	for (int i = 0; i < count; ++i)
		layout.append(QJsonObject{ { "hmin", i / double(count) }, { "hmax", (i + 1) / double(count) }, { "vmin", 0 },
			{ "vmax", 0.1 }, { "group", 0 } });
	return layout;
}

QJsonObject authorize(const char* subcommand, QJsonObject members = {})
{
	members["command"] = "authorize";
	members["subcommand"] = subcommand;
	return members;
}

QJsonObject instanceCommand(const char* subcommand, int instance, const QString& name = QString())
{
	QJsonObject request{ { "command", "instance" }, { "subcommand", subcommand }, { "instance", instance } };
	if (!name.isEmpty())
		request["name"] = name;
	return request;
}

// The next message of `command` the program sends the client (a reply that
// comes later, or a notification); empty when none comes.
QJsonObject nextMessage(LineClient& client, const QString& command)
{
	QDeadlineTimer deadline(PROCESS_TIMEOUT_MS);
	while (!deadline.hasExpired())
	{
		while (client.socket().canReadLine())
		{
			const QJsonObject message = QJsonDocument::fromJson(client.socket().readLine()).object();
			if (message.value("command") == command)
				return message;
		}
		if (client.socket().state() != QAbstractSocket::ConnectedState)
			break;
		client.socket().waitForReadyRead(100);
	}
	ADD_FAILURE() << "no " << command.toStdString();
	return QJsonObject();
}

// Whether a new connection signs in with the API token.
bool signsIn(quint16 port, const QString& token)
{
	LineClient client(port);
	return client.request(authorize("login", { { "token", token } })).value("success").toBool();
}

// The stored tokens as "id|comment".
QStringList tokenList(LineClient& admin)
{
	QStringList tokens;
	for (const QJsonValue& entry : admin.request(authorize("getTokenList")).value("info").toArray())
		tokens << entry.toObject().value("id").toString() + '|' + entry.toObject().value("comment").toString();
	tokens.sort();
	return tokens;
}

QStringList pendingRequests(LineClient& admin)
{
	QStringList ids;
	for (const QJsonValue& entry : admin.request(authorize("getPendingTokenRequests")).value("info").toArray())
		ids << entry.toObject().value("id").toString();
	return ids;
}

// Whether the program lists the instance as running.
bool runs(LineClient& client, const QString& name)
{
	const QJsonObject info = client.request(QJsonObject{ { "command", "serverinfo" } }).value("info").toObject();
	for (const QJsonValue& entry : info.value("instance").toArray())
	{
		if (entry.toObject().value("friendly_name") == name)
			return entry.toObject().value("running").toBool();
	}
	return false;
}

// The refusal of a write on a full disk: not success, the reply's own
// words first, then the database's (or the file system's) reason.
void expectDiskFullRefusal(const QJsonObject& reply, const QString& words)
{
	const QString error = reply.value("error").toString();
	EXPECT_FALSE(reply.value("success").toBool()) << QJsonDocument(reply).toJson().toStdString();
	EXPECT_TRUE(error.startsWith(words)) << error.toStdString();
	EXPECT_TRUE(std::any_of(DISK_FULL.begin(), DISK_FULL.end(), [&error](const QString& reason) { return error.contains(reason); }))
		<< error.toStdString();
}

} // namespace

class StoredWrites : public LoadDb
{
protected:
	// each test runs the program on a small disk of its own
	void SetUp() override
	{
		const QString skip = noMountNamespace();
		if (!skip.isEmpty())
			GTEST_SKIP() << skip.toStdString();
		LoadDb::SetUp();
	}

	// A data directory of its own, its "db" a small file system of its own.
	std::unique_ptr<SmallDisk> disk()
	{
		auto disk = std::make_unique<SmallDisk>(userData());
		EXPECT_TRUE(disk->mounted());
		return disk;
	}

	std::unique_ptr<DaemonProcess> startOn(const SmallDisk& disk)
	{
		std::unique_ptr<DaemonProcess> daemon = disk.start(_program.path(), _environment);
		EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_port))) << daemon->out().toStdString();
		return daemon;
	}
};

// Three instances of 3,000 LEDs each, and a disk with room for a restore of
// a small backup but not for the backup of the database before it: the
// restore is refused with the reason and nothing changes; once there is room
// the backup is written first and then the restore is taken. Before, the
// restore was stored without its backup: the three instances were gone.
TEST_F(StoredWrites, ALoadDbWithoutRoomForItsBackupChangesNothing)
{
	QJsonObject oneInstance;
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		LineClient client(_port);
		ASSERT_TRUE(client.login());
		oneInstance = client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
		ASSERT_TRUE(client.request(createInstance("Second")).value("success").toBool());
		ASSERT_TRUE(client.request(createInstance("Third")).value("success").toBool());
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	const QString layout = compact(layoutOf(3000));
	for (int instance : { 0, 1, 2 })
		writeStoredSection(database(), "leds", instance, layout);

	const std::unique_ptr<SmallDisk> small = disk();
	std::unique_ptr<DaemonProcess> daemon = startOn(*small);
	LineClient client(_port);
	ASSERT_TRUE(client.login());
	const QStringList instances{ "First LED instance", "Second", "Third" };
	ASSERT_EQ(client.instanceNames(), instances);
	const auto layouts = [&small]() {
		return small->query("SELECT orvexium_instance || '|' || json_array_length(config) FROM settings WHERE type = "
							"'leds' ORDER BY orvexium_instance");
	};
	ASSERT_EQ(layouts(), (QStringList{ "0|3000", "1|3000", "2|3000" }));

	// room for the restore (which changes at most the pages the database
	// has) but not for the backup of the database as it is
	const qint64 backupSize =
		QJsonDocument(client.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject()).toJson(QJsonDocument::Compact).size();
	const qint64 databaseSize = QFileInfo(small->folder() + QStringLiteral("/orvexium.db")).size();
	const qint64 leaveFree = backupSize - 24 * 1024;
	ASSERT_GT(leaveFree, databaseSize + 24 * 1024) << "backup " << backupSize << ", database " << databaseSize;
	small->fill(leaveFree);

	const QJsonObject refused = client.request(loadDb(oneInstance));
	EXPECT_EQ(refused.value("error").toString(),
		"Error occured while restoring the backup: Could not write a backup of the database to disk first (No space "
		"left on device): nothing was changed")
		<< QJsonDocument(refused).toJson().toStdString();
	EXPECT_TRUE(daemon->isRunning());
	EXPECT_EQ(client.instanceNames(), instances);
	EXPECT_EQ(layouts(), (QStringList{ "0|3000", "1|3000", "2|3000" }));
	EXPECT_EQ(small->backups(), QStringList());

	// with room the backup is written first, and the restore is taken
	small->unfill();
	client.send(loadDb(oneInstance));
	ASSERT_TRUE(daemon->waitForFinished());
	EXPECT_EQ(daemon->exitCode(), 0);
	ASSERT_EQ(small->backups().size(), 1);
	EXPECT_EQ(small->backup(small->backups().first()).value("instances").toArray().size(), 3);
	EXPECT_EQ(small->query("SELECT count(*) FROM instances"), QStringList{ "1" });
	EXPECT_TRUE(daemon->out().contains("Could not create a backup: No space left on device")) << daemon->out().toStdString();
}

// createToken, renameToken, deleteToken and answerRequest on a disk that is
// full or read-only: each answers the database's error and what it answered
// holds: no token is handed out (to the admin or to the client whose request
// was accepted) that would not sign in, the renamed token keeps its comment,
// the token not deleted still signs in, and the request waits for another
// answer, which gives its client a token that signs in once there is room.
// Before, each answered success: the tokens handed out did not sign in, the
// deleted one still did.
TEST_F(StoredWrites, TokenCommandsOnAFullOrReadOnlyDiskAnswerTheDatabasesError)
{
	const std::unique_ptr<SmallDisk> small = disk();
	std::unique_ptr<DaemonProcess> daemon = startOn(*small);
	LineClient admin(_port);
	ASSERT_TRUE(admin.login());
	const QJsonObject kept = admin.request(authorize("createToken", { { "comment", "kept token" } })).value("info").toObject();
	const QString keptToken = kept.value("token").toString();
	const QString keptId = kept.value("id").toString();
	ASSERT_TRUE(signsIn(_port, keptToken));
	const QStringList tokens = tokenList(admin);

	struct Case
	{
		const char* what;
		std::function<void()> block;
		std::function<void()> unblock;
	};
	const Case cases[] = {
		{ "full", [&]() { small->fill(0); }, [&]() { small->unfill(); } },
		// what the program holds open stays writable, nothing new can be made (a journal)
		{ "read-only", [&]() { small->setReadOnly(true); }, [&]() { small->setReadOnly(false); } },
	};
	int request = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LineClient requester(_port);
		const QString requestId = QStringLiteral("req%1").arg(++request, 2, 10, QLatin1Char('0'));
		requester.send(authorize("requestToken", { { "comment", "a program asks" }, { "id", requestId }, { "tan", 7 } }));
		ASSERT_EQ(nextMessage(admin, "authorize-tokenRequest").value("info").toObject().value("id"), requestId);

		c.block();
		const QJsonObject made = admin.request(authorize("createToken", { { "comment", "on a full disk" } }));
		EXPECT_FALSE(made.value("success").toBool());
		EXPECT_FALSE(made.contains("info")) << "no token is handed out";
		EXPECT_TRUE(made.value("error").toString().startsWith("Failed to create the token: ")) << made.value("error").toString().toStdString();
		const QJsonObject renamed = admin.request(authorize("renameToken", { { "id", keptId }, { "comment", "renamed" } }));
		EXPECT_TRUE(renamed.value("error").toString().startsWith("Failed to rename the token: ")) << renamed.value("error").toString().toStdString();
		const QJsonObject deleted = admin.request(authorize("deleteToken", { { "id", keptId } }));
		EXPECT_TRUE(deleted.value("error").toString().startsWith("Failed to delete the token: ")) << deleted.value("error").toString().toStdString();
		const QJsonObject answered = admin.request(authorize("answerRequest", { { "id", requestId }, { "accept", true } }));
		EXPECT_TRUE(answered.value("error").toString().startsWith("Failed to create the token: ")) << answered.value("error").toString().toStdString();
		for (const QJsonObject& reply : { made, renamed, deleted, answered })
			EXPECT_GT(reply.value("error").toString().section(": ", 1).size(), 4) << "the database's words follow";
		c.unblock();

		EXPECT_EQ(tokenList(admin), tokens);
		EXPECT_TRUE(signsIn(_port, keptToken)) << "the token not deleted";
		EXPECT_EQ(pendingRequests(admin), QStringList{ requestId });

		// the request's next answer is stored, and its token signs in
		EXPECT_TRUE(admin.request(authorize("answerRequest", { { "id", requestId }, { "accept", true } })).value("success").toBool());
		const QJsonObject granted = nextMessage(requester, "authorize-requestToken");
		EXPECT_EQ(granted.value("tan"), 7);
		EXPECT_TRUE(signsIn(_port, granted.value("info").toObject().value("token").toString()));
		ASSERT_TRUE(admin.request(authorize("deleteToken", { { "id", requestId } })).value("success").toBool());
	}
	EXPECT_TRUE(admin.request(authorize("deleteToken", { { "id", keptId } })).value("success").toBool());
	EXPECT_FALSE(signsIn(_port, keptToken));
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// A database of data version 1 that holds a row of the retired boblight
// server: the start's upgrade leaves that row out only after a backup that
// holds it, says so as a restore says it, and the backup holds every row the
// database held. Without room for the backup at the start, the row stays
// stored until the first save that can write the backup. Before, the row was
// deleted before the backup (which then lacked it) and whatever the backup
// did, and nothing said so.
TEST_F(StoredWrites, TheUpgradeLeavesARetiredSectionOutOnlyAfterABackupHoldingIt)
{
	{
		std::unique_ptr<DaemonProcess> daemon = start();
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());
	}
	writeStoredSection(database(), "leds", 0, compact(layoutOf(3000)));
	execSql(database(), "UPDATE settings SET config = json_set(config, '$.version', 1) WHERE type = 'general';"
						"INSERT INTO settings (type, config, orvexium_instance) VALUES "
						"('boblightServer', '{\"enable\":false,\"port\":19333,\"priority\":128}', 0);");

	const QString leftOut = "The 'boblightServer' settings of instance 0 are of a section that earlier versions had "
							"and this one no longer reads: left out";
	for (const bool roomAtStart : { false, true })
	{
		SCOPED_TRACE(roomAtStart ? "room for the backup at the start" : "64 KB free at the start");
		const std::unique_ptr<SmallDisk> small = disk();
		const QStringList rows =
			small->query("SELECT type || '|' || ifnull(orvexium_instance, '') FROM settings ORDER BY rowid");
		ASSERT_TRUE(rows.contains("boblightServer|0"));
		const auto retired = [&small]() { return small->query("SELECT count(*) FROM settings WHERE type = 'boblightServer'"); };
		const auto version = [&small]() {
			return small->query("SELECT json_extract(config, '$.version') FROM settings WHERE type = 'general'");
		};

		if (!roomAtStart)
			small->fill(64 * 1024);
		std::unique_ptr<DaemonProcess> daemon = startOn(*small);
		EXPECT_TRUE(daemon->out().contains(leftOut)) << daemon->out().toStdString();
		if (!roomAtStart)
		{
			EXPECT_TRUE(daemon->out().contains("Could not create a backup: No space left on device")) << daemon->out().toStdString();
			EXPECT_EQ(retired(), QStringList{ "1" });
			EXPECT_EQ(version(), QStringList{ "1" });
			EXPECT_EQ(small->backups(), QStringList());

			// the first save that can write the backup stores the upgrade
			small->unfill();
			LineClient client(_port);
			ASSERT_TRUE(client.login());
			const QJsonObject saved = client.request(setConfig(QJsonObject{ { "general", QJsonObject{ { "name", "Room again" } } } }));
			EXPECT_TRUE(saved.value("success").toBool()) << QJsonDocument(saved).toJson().toStdString();
		}
		EXPECT_EQ(retired(), QStringList{ "0" });
		EXPECT_EQ(version(), QStringList{ "4" });

		// the backup before the upgrade holds every row as it was stored
		ASSERT_EQ(small->backups().size(), 1);
		QStringList inBackup;
		for (const QJsonValue& row : small->backup(small->backups().first()).value("settings").toArray())
		{
			const QJsonValue instance = row.toObject().value("orvexium_instance");
			inBackup << row.toObject().value("type").toString() + '|'
							+ (instance.isUndefined() ? QString() : QString::number(instance.toInt()));
		}
		EXPECT_EQ(inBackup, rows);
		daemon->signal(SIGTERM);
		ASSERT_TRUE(daemon->waitForFinished());

		// the next start has nothing left to upgrade
		std::unique_ptr<DaemonProcess> next = startOn(*small);
		EXPECT_FALSE(next->out().contains("Table upgrade required")) << next->out().toStdString();
		EXPECT_EQ(small->backups().size(), 1);
		next->signal(SIGTERM);
		EXPECT_TRUE(next->waitForFinished());
	}
}

// Every command that writes, on a full disk: each answers the database's
// error (the file system's, for the backup a restore writes first), and
// nothing stored changes: the database holds what it held, the instances
// run as they did, the token and the password are the old ones, the token
// request still waits and no LUT whose hardware settings were not stored
// is put in place.
TEST_F(StoredWrites, EveryCommandThatWritesAnswersTheErrorOfAFullDiskAndChangesNothing)
{
	const std::unique_ptr<SmallDisk> small = disk();
	std::unique_ptr<DaemonProcess> daemon = startOn(*small);
	LineClient admin(_port);
	ASSERT_TRUE(admin.login());
	ASSERT_TRUE(admin.request(createInstance("Kitchen")).value("success").toBool());
	ASSERT_TRUE(admin.request(createInstance("Pantry")).value("success").toBool());
	ASSERT_TRUE(admin.request(instanceCommand("startInstance", 1)).value("success").toBool());
	const QJsonObject token = admin.request(authorize("createToken", { { "comment", "kept token" } })).value("info").toObject();
	LineClient requester(_port);
	requester.send(authorize("requestToken", { { "comment", "a program asks" }, { "id", "req42" } }));
	ASSERT_EQ(nextMessage(admin, "authorize-tokenRequest").value("info").toObject().value("id"), "req42");
	const QJsonObject backup = admin.request(QJsonObject{ { "command", "save-db" } }).value("info").toObject();
	QJsonObject general = admin.request(QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" } })
							  .value("info")
							  .toObject()
							  .value("general")
							  .toObject();
	general["name"] = "Not on a full disk";
	// the LUT goes beside the database, on a disk with room
	testsupport::HttpTestPeer lutPeer;
	lutPeer.on("GET", "/lut_lin_tables.3d.zst", testsupport::HttpTestPeer::withType("application/zstd", testsupport::compressedZeroLut()));
	const QJsonObject lutInstall{ { "command", "lut-install" }, { "subcommand", lutPeer.url() },
		{ "hardware_brightness", 11 }, { "hardware_contrast", 22 }, { "hardware_saturation", 33 }, { "now", 0 } };

	const QStringList stored = small->query(".dump");
	small->fill(0);
	struct Write
	{
		QJsonObject request;
		QString words;
		// The message that answers later, when the reply only accepts the request.
		const char* later = nullptr;
	};
	const Write writes[] = {
		{ setConfig(QJsonObject{ { "general", general } }), "Save settings failed: " },
		{ lutInstall, "Could not store the LUT's hardware settings: ", "lut-install-update" },
		{ loadDb(backup), "Error occured while restoring the backup: " },
		{ createInstance("Cellar"), "Could not store the new instance: " },
		{ instanceCommand("saveName", 1, "Larder"), "Could not store the new name: " },
		{ instanceCommand("deleteInstance", 1), "Could not delete the instance: " },
		{ instanceCommand("startInstance", 2), "Can't start Orvexium instance index 2: " },
		{ instanceCommand("stopInstance", 1), "Can't stop Orvexium instance index 1: " },
		{ authorize("createToken", { { "comment", "on a full disk" } }), "Failed to create the token: " },
		{ authorize("renameToken", { { "id", token.value("id") }, { "comment", "renamed" } }), "Failed to rename the token: " },
		{ authorize("deleteToken", { { "id", token.value("id") } }), "Failed to delete the token: " },
		{ authorize("answerRequest", { { "id", "req42" }, { "accept", true } }), "Failed to create the token: " },
		{ authorize("newPassword", { { "password", PASSWORD }, { "newPassword", "a-new-password-1" } }),
			"Failed to update user password: " },
	};
	for (const Write& write : writes)
	{
		SCOPED_TRACE(QJsonDocument(write.request).toJson(QJsonDocument::Compact).left(120).toStdString());
		QJsonObject answer = admin.request(write.request);
		if (write.later != nullptr)
		{
			EXPECT_TRUE(answer.value("success").toBool()) << QJsonDocument(answer).toJson().toStdString();
			const QJsonObject info = nextMessage(admin, write.later).value("info").toObject();
			answer = QJsonObject{ { "success", info.value("status").toInt() == 1 }, { "error", info.value("error") } };
		}
		expectDiskFullRefusal(answer, write.words);
	}
	small->unfill();
	EXPECT_EQ(lutPeer.requestCount(), 1u) << "the LUT was downloaded";
	const QStringList luts = QDir(userData()).entryList({ "lut_lin_tables*" }, QDir::AllEntries | QDir::Hidden);
	EXPECT_TRUE(luts.isEmpty()) << "no LUT put in place: " << luts.join(' ').toStdString();

	EXPECT_EQ(small->query(".dump"), stored);
	EXPECT_TRUE(daemon->isRunning());
	EXPECT_EQ(admin.instanceNames(), (QStringList{ "First LED instance", "Kitchen", "Pantry" }));
	EXPECT_TRUE(runs(admin, "Kitchen"));
	EXPECT_FALSE(runs(admin, "Pantry"));
	EXPECT_TRUE(signsIn(_port, token.value("token").toString()));
	EXPECT_EQ(pendingRequests(admin), QStringList{ "req42" });
	LineClient other(_port);
	EXPECT_TRUE(other.login()) << "the password is the old one";
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}
