#pragma once

// A running daemon core in a temporary user data directory (instance 0 runs),
// a JsonServer in a "NetworkThread" of its own as in the program, and line
// clients on loopback whose waits keep the main thread's events running (the
// API objects call the instance manager in the main thread).

#include <json-utils/MessageText.h>
#include <jsonserver/JsonServer.h>
#include <utils/ClientSlots.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/settings.h>

#include <gtest/gtest.h>

#include <common/FreePort.h>
#include <common/ServerEnd.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace jsontest {

using testsupport::kWaitMs;
using testsupport::kInitialPassword;

using testsupport::waitFor;

using testsupport::freePort;

inline QJsonDocument portConfig(quint16 port)
{
	return QJsonDocument(QJsonObject{ { "port", port } });
}

using DaemonCore = testsupport::TestDaemon;

// A JsonServer living in its own thread, as the daemon runs it.
class ServerInThread
{
public:
	explicit ServerInThread(quint16 port)
		: _port(port)
	{
		_netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance("NETWORK"));
		_server = new JsonServer(_netOrigin, portConfig(port));
		_thread.setObjectName("NetworkThread");
		_server->moveToThread(&_thread);
		_thread.start();
	}

	~ServerInThread()
	{
		runInServerThread([this]() { delete _server; });
		_thread.quit();
		waitFor([this]() { return _thread.isFinished(); });
		_thread.wait();
	}

	// Runs `call` in the server's thread and waits for it with the main
	// thread's events running: an API object of the server may be waiting for
	// the main thread at that moment, so blocking here could deadlock.
	template <typename F>
	void runInServerThread(F call)
	{
		auto done = std::make_shared<std::atomic<bool>>(false);
		QMetaObject::invokeMethod(_server, [call, done]() {
			call();
			*done = true;
		}, Qt::QueuedConnection);
		waitFor([done]() { return done->load(); });
	}

	quint16 port() const { return _port; }

	// The network section as the origin rule sees it.
	void setNetwork(const QJsonObject& network)
	{
		QMetaObject::invokeMethod(_netOrigin.get(), "settingsChangedHandler", Qt::DirectConnection,
			Q_ARG(settings::type, settings::type::network), Q_ARG(QJsonDocument, QJsonDocument(network)));
	}

	// Holds the server's thread up until `release` is set (at most kWaitMs),
	// so that what clients send meanwhile waits in the kernel, unread; true
	// once it is held.
	bool holdUp(const std::shared_ptr<std::atomic<bool>>& release)
	{
		auto held = std::make_shared<std::atomic<bool>>(false);
		QMetaObject::invokeMethod(_server, [held, release]() {
			*held = true;
			const QDeadlineTimer deadline(kWaitMs);
			while (!*release && !deadline.hasExpired())
				QThread::msleep(1);
		}, Qt::QueuedConnection);
		return waitFor([held]() { return held->load(); });
	}

	// Runs `call` with the server's connection slots, in its thread.
	void withClientSlots(const std::function<void(ClientSlots&)>& call)
	{
		runInServerThread([this, call]() { call(*_server->findChild<ClientSlots*>()); });
	}

	void setPort(quint16 port)
	{
		_port = port;
		runInServerThread([this, port]() { _server->handleSettingsUpdate(settings::type::jsonServer, portConfig(port)); });
	}

private:
	quint16 _port;
	std::shared_ptr<NetOrigin> _netOrigin;
	JsonServer* _server;
	QThread _thread;
};

// A line client on loopback, optionally from another local address.
class LineClient
{
public:
	LineClient()
	{
		QObject::connect(&_socket, &QTcpSocket::connected, [this]() {
			_connected = true;
			_localPort = _socket.localPort();
		});
	}

	// True once the connection was made, even when the server closes it at once.
	bool connectTo(quint16 port, const QHostAddress& from = QHostAddress(), const QHostAddress& to = QHostAddress::LocalHost)
	{
		if (!from.isNull() && !_socket.bind(from, 0))
			return false;
		_socket.connectToHost(to, port);
		return waitFor([this]() { return _connected || _socket.state() == QAbstractSocket::UnconnectedState; })
			&& _connected;
	}

	void send(const QByteArray& bytes)
	{
		_socket.write(bytes);
		_socket.flush();
	}

	// The next reply line, parsed; nothing when none arrives or it is no object.
	std::optional<QJsonObject> reply(int timeoutMs = kWaitMs)
	{
		if (!waitFor([this]() { return _socket.canReadLine(); }, timeoutMs))
			return std::nullopt;
		const QByteArray line = _socket.readLine();
		EXPECT_TRUE(line.endsWith("\n")) << line.toStdString();
		QJsonParseError error{};
		const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
		EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
		// replies are compact, one line, the envelope's members first in their order
		EXPECT_EQ(line, JsonUtils::messageText(doc.object()) + "\n");
		return doc.object();
	}

	bool waitClosed(int timeoutMs = kWaitMs)
	{
		return waitFor([this]() { return _socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
	}

	qint64 bytesAvailable() const { return _socket.bytesAvailable(); }
	// The client's port, kept after the socket was closed.
	quint16 localPort() const { return _localPort; }
	QTcpSocket& socket() { return _socket; }

private:
	QTcpSocket _socket;
	bool _connected = false;
	quint16 _localPort = 0;
};

using testsupport::ServerEnd;
using testsupport::serverEndOf;

} // namespace jsontest
