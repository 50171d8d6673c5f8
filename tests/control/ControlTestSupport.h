#pragma once

// The daemon core (instance 0 runs) with a JSON TCP server in a
// "NetworkThread" of its own, instance 0 driving an Art-Net receiver on
// loopback with three LEDs and neutral colour calibration, TCP clients that
// keep every line they receive (replies and update messages alike), and
// in-process API objects where a test reads the object itself.

#include <base/InstanceConfig.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <utils/ColorRgb.h>
#include <utils/DiscoveryRecord.h>
#include <utils/Logger.h>

#include <api/ApiTestSupport.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>
#include <endtoend/EndToEndSupport.h>
#include <jsonserver/JsonServerFixture.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>

namespace controltest {

using testsupport::kInitialPassword;
using testsupport::waitFor;

constexpr int kLeds = 3;

// Runs `call` in the instance's thread and waits for it.
template <typename F>
void inInstance(OrvexiumInstance* instance, F&& call)
{
	QMetaObject::invokeMethod(instance, std::forward<F>(call), Qt::BlockingQueuedConnection);
}

// Stores one settings section of an instance as the configuration commands do.
inline void saveSection(OrvexiumInstance* instance, settings::type type, const QJsonDocument& section)
{
	const QString text = QString::fromUtf8(section.toJson(QJsonDocument::Compact));
	inInstance(instance, [instance, type, text]() { instance->setSetting(type, text); });
}

// Everything the tests of this program share, built once after the daemon core.
class Environment : public ::testing::Environment
{
public:
	static Environment& get()
	{
		testsupport::TestDaemon::get();
		static Environment* environment =
			static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));
		return *environment;
	}

	void SetUp() override
	{
		// the registry's and the API's log lines are INFO
		Logger::setLogLevel(Logger::INFO);

		artNet = std::make_unique<e2e::ArtNetPeer>(kLeds);
		server = std::make_unique<jsontest::ServerInThread>(jsontest::freePort());

		OrvexiumInstance* zero = instance(0).get();
		// the layout first: the device takes its LED count when it is made
		saveSection(zero, settings::type::leds, QJsonDocument(e2e::splitLayout(kLeds)));
		saveSection(zero, settings::type::device, QJsonDocument(e2e::artNetDevice(artNet->port())));
		saveSection(zero, settings::type::smoothing, QJsonDocument(QJsonObject{ { "enable", false } }));
		saveSection(zero, settings::type::foregroundEffect, QJsonDocument(QJsonObject{ { "enable", false } }));
		saveSection(zero, settings::type::backgroundEffect, QJsonDocument(QJsonObject{ { "enable", false } }));
		saveSection(zero, settings::type::videoControl,
			QJsonDocument(QJsonObject{ { "videoInstanceEnable", false }, { "videoInstancePriority", 240 } }));
		saveSection(zero, settings::type::systemControl,
			QJsonDocument(QJsonObject{ { "systemInstanceEnable", false }, { "systemInstancePriority", 245 } }));
		// LEDs show the colours they are given: no minimum, no gamma
		const QJsonObject neutral{ { "id", "default" }, { "leds", "*" }, { "backlightThreshold", 0 }, { "gammaRed", 1.0 },
			{ "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
		saveSection(zero, settings::type::color, QJsonDocument(QJsonObject{ { "channelAdjustment", QJsonArray{ neutral } } }));
	}

	// The instance named "second", made and started on the first call.
	std::shared_ptr<OrvexiumInstance> secondInstance()
	{
		std::shared_ptr<OrvexiumManager> instances = manager();
		const auto indexOf = [&instances]() {
			for (const QVariantMap& row : instances->getInstanceData())
			{
				if (row.value("friendly_name").toString() == QLatin1String("second"))
					return row.value("instance").toInt();
			}
			return -1;
		};
		if (indexOf() < 0)
		{
			instances->createInstance(QStringLiteral("second"), false);
			// quiet from its start: no boot or background effect
			InstanceConfig config(false, static_cast<quint8>(indexOf()));
			config.saveSetting(settings::type::foregroundEffect, QStringLiteral(R"({"enable":false})"));
			config.saveSetting(settings::type::backgroundEffect, QStringLiteral(R"({"enable":false})"));
		}
		const auto index = static_cast<quint8>(indexOf());
		if (!instances->IsInstanceRunning(index))
		{
			instances->startInstance(index);
			EXPECT_TRUE(waitFor([&]() { return instances->IsInstanceRunning(index); })) << "the second instance does not start";
		}
		return instance(index);
	}

	void TearDown() override
	{
		server.reset();
		artNet.reset();
	}

	static std::shared_ptr<OrvexiumManager> manager() { return testsupport::TestDaemon::get().manager(); }

	static std::shared_ptr<OrvexiumInstance> instance(quint8 index) { return manager()->getOrvexiumInstance(index); }

	quint16 port() const { return server->port(); }

	std::unique_ptr<e2e::ArtNetPeer> artNet;
	std::unique_ptr<jsontest::ServerInThread> server;
};

// A line client of the JSON server that keeps every message in order.
class Session
{
public:
	explicit Session(quint16 port = Environment::get().port())
	{
		QObject::connect(&_socket, &QTcpSocket::readyRead, [this]() { drain(); });
		_socket.connectToHost(QHostAddress::LocalHost, port);
		EXPECT_TRUE(waitFor([this]() { return _socket.state() == QAbstractSocket::ConnectedState; }))
			<< "the JSON server does not accept the connection";
	}

	// Sends the request under a fresh tan and waits for its reply (an empty
	// object when none comes).
	QJsonObject request(QJsonObject request)
	{
		const int tan = _nextTan++;
		request["tan"] = tan;
		send(request);
		const std::optional<QJsonObject> reply = waitMessage([tan](const QJsonObject& message) {
			return message.contains("success") && message.value("tan").toInt() == tan
				&& !message.value("command").toString().endsWith("-ledstream-update");
		});
		EXPECT_TRUE(reply.has_value()) << "no reply to " << QJsonDocument(request).toJson(QJsonDocument::Compact).constData();
		return reply.value_or(QJsonObject());
	}

	void send(const QJsonObject& request) { sendLine(QJsonDocument(request).toJson(QJsonDocument::Compact)); }

	void sendLine(const QByteArray& line)
	{
		_socket.write(line + "\n");
		_socket.flush();
	}

	// The first message from index `from` on for which `match` holds.
	std::optional<QJsonObject> waitMessage(const std::function<bool(const QJsonObject&)>& match, qsizetype from = 0)
	{
		std::optional<QJsonObject> found;
		waitFor([&]() {
			for (qsizetype i = from; i < messages.size(); ++i)
			{
				if (match(messages.at(i)))
				{
					found = messages.at(i);
					return true;
				}
			}
			return false;
		});
		return found;
	}

	// The first update message with that command from index `from` on.
	std::optional<QJsonObject> waitUpdate(const QString& command, qsizetype from = 0)
	{
		return waitMessage([&command](const QJsonObject& m) { return m.value("command").toString() == command; }, from);
	}

	// The messages with that command from index `from` on.
	QList<QJsonObject> received(const QString& command, qsizetype from = 0) const
	{
		QList<QJsonObject> found;
		for (qsizetype i = from; i < messages.size(); ++i)
		{
			if (messages.at(i).value("command").toString() == command)
				found.append(messages.at(i));
		}
		return found;
	}

	qsizetype mark() const { return messages.size(); }

	// Logs in as the built-in user: the client gets admin rights.
	bool login()
	{
		return request(QJsonObject{ { "command", "authorize" }, { "subcommand", "login" },
						   { "password", kInitialPassword } })
			.value("success")
			.toBool();
	}

	QTcpSocket& socket() { return _socket; }

	QList<QJsonObject> messages;

private:
	void drain()
	{
		while (_socket.canReadLine())
		{
			const QByteArray line = _socket.readLine();
			messages.append(QJsonDocument::fromJson(line).object());
		}
	}

	QTcpSocket _socket;
	int _nextTan = 100;
};

// In-process API objects (made in the test's thread) and the reply forms.
using apitest::Client;
using apitest::errorReply;
using apitest::jsonText;
using apitest::successReply;

// The entry of the priority list of a serverinfo document or a
// "priorities-update" for that priority; empty when it is not listed.
inline QJsonObject priorityEntry(const QJsonObject& info, int priority)
{
	for (const QJsonValue& entry : info.value("priorities").toArray())
	{
		if (entry.toObject().value("priority").toInt() == priority)
			return entry.toObject();
	}
	return {};
}

// A WLED controller as the network announces it.
inline DiscoveryRecord wledRecord(const QString& address, const QString& host)
{
	DiscoveryRecord record;
	record.type = DiscoveryRecord::WLED;
	record.hostName = host;
	record.address = address;
	record.port = 80;
	record.isExists = true;
	return record;
}

// Clears every input of the instance below 254 and waits until it did.
inline void clearInputs(OrvexiumInstance* instance)
{
	inInstance(instance, [instance]() { instance->clear(-1, false); });
}

} // namespace controltest
