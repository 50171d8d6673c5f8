// "load-db" on the real program: a backup made by "save-db" and restored by
// an admin ends the program without a reply (exit code 0), and the next start
// runs on it; a broken backup, a request without one and a client without
// the admin right are answered, and the data in use stays.

#include "DaemonProcess.h"

#include <common/FreePort.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QTcpSocket>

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
