#pragma once

// The program's process-wide objects in a temporary user data directory
// (instance 0 runs), and API objects made in the test's thread whose replies
// are collected in order.

#include <api/AccessManager.h>
#include <api/OrvexAPI.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <gtest/gtest.h>

#include <common/WaitFor.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <ostream>
#include <memory>

namespace apitest {

using testsupport::kWaitMs;
constexpr const char* kInitialPassword = "first-password-1";

using testsupport::waitFor;

// Built once per test program, released in the program's own order at the end.
class Daemon : public ::testing::Environment
{
public:
	static Daemon& get()
	{
		static Daemon* daemon = static_cast<Daemon*>(::testing::AddGlobalTestEnvironment(new Daemon));
		return *daemon;
	}

	void SetUp() override
	{
		qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, kInitialPassword);
		GlobalSignals::registerMetaTypes();
		QDir(_dir.path()).mkpath("db");
		DBManager::initializeDatabase(QFileInfo(_dir.filePath("db/orvexium.db")), false);
		_daemon = std::make_unique<OrvexiumDaemon>(_dir.path(), nullptr, false);
		ASSERT_TRUE(waitFor([this]() { return manager() != nullptr && manager()->IsInstanceRunning(0); }))
			<< "instance 0 of the test daemon does not run";
	}

	void TearDown() override
	{
		_daemon->freeObjects();
		_daemon.reset();
	}

	std::shared_ptr<OrvexiumManager> manager()
	{
		std::shared_ptr<OrvexiumManager> manager;
		_daemon->getInstanceManager(manager);
		return manager;
	}

	std::shared_ptr<AccessManager> accessManager()
	{
		std::shared_ptr<AccessManager> accessManager;
		_daemon->getAccessManager(accessManager);
		return accessManager;
	}

private:
	QTemporaryDir _dir;
	std::unique_ptr<OrvexiumDaemon> _daemon;
};

// One client: its API object and every message it sent, in order.
class Client
{
public:
	explicit Client(bool local = true, bool noListener = false, const QString& peer = QStringLiteral("127.0.0.1"))
		: api(peer, Logger::getInstance("APITEST"), local, nullptr, noListener)
	{
		QObject::connect(&api, &OrvexAPI::SignalCallbackJsonMessage, [this](const QJsonObject& message) {
			messages.append(message);
		});
		QObject::connect(&api, &BaseAPI::SignalPerformClientDisconnection, [this]() { ++disconnections; });
		api.init();
	}

	// Sends one request and returns the one reply it produced at once.
	QJsonObject request(const QString& text, const QString& header = QString())
	{
		const qsizetype before = messages.size();
		api.handleMessage(text, header);
		EXPECT_EQ(messages.size(), before + 1) << "request: " << text.toStdString();
		return messages.size() > before ? messages.at(before) : QJsonObject();
	}

	QJsonObject request(const QJsonObject& object, const QString& header = QString())
	{
		return request(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)), header);
	}

	// Waits for the first message after `from` with that command.
	QJsonObject waitMessage(const QString& command, qsizetype from = 0)
	{
		QJsonObject found;
		waitFor([&]() {
			for (qsizetype i = from; i < messages.size(); ++i)
			{
				if (messages.at(i).value("command").toString() == command)
				{
					found = messages.at(i);
					return true;
				}
			}
			return false;
		});
		return found;
	}

	OrvexAPI api;
	QList<QJsonObject> messages;
	int disconnections = 0;
};

inline QJsonObject errorReply(const QString& error, const QString& command, int tan)
{
	return QJsonObject{ { "success", false }, { "error", error }, { "command", command }, { "tan", tan } };
}

inline QJsonObject successReply(const QString& command, int tan)
{
	return QJsonObject{ { "success", true }, { "command", command }, { "tan", tan } };
}

} // namespace apitest

// Readable failures: objects print as their JSON text.
inline void PrintTo(const QJsonObject& object, std::ostream* os)
{
	*os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
