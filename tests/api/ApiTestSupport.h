#pragma once

// The program's process-wide objects in a temporary user data directory
// (instance 0 runs), and API objects made in the test's thread whose replies
// are collected in order.

#include <api/OrvexAPI.h>
#include <base/OrvexiumInstance.h>
#include <utils/Logger.h>

#include <gtest/gtest.h>

#include <common/TestDaemon.h>
#include <common/WaitFor.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <ostream>
#include <string>

namespace apitest {

using testsupport::kWaitMs;
using testsupport::kInitialPassword;

using testsupport::waitFor;

using Daemon = testsupport::TestDaemon;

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

// An object as its JSON text, for failure messages.
inline std::string jsonText(const QJsonObject& object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace apitest

// Readable failures: objects print as their JSON text.
inline void PrintTo(const QJsonObject& object, std::ostream* os)
{
	*os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
