#pragma once

// The JSON API on a plain TCP port: one request per line in, one reply per
// line out. Every allowed client gets a JsonClientConnection with its own API
// object; the network-origin rule decides who may connect, and TCP keep-alive
// finds clients that vanished without closing.

#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>
#include <QSet>

#include <memory>

class JsonClientConnection;
class Logger;
class NetOrigin;
class QTcpServer;

class JsonServer : public QObject
{
	Q_OBJECT

public:
	// Starts listening on the "port" of the jsonServer section at once.
	JsonServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config);
	~JsonServer() override;

public slots:
	// A new "port" of the jsonServer section restarts the listener; open
	// connections stay. Other sections are ignored.
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);

private slots:
	void newConnection();
	void signalClientConnectionClosedHandler(JsonClientConnection* client);

private:
	void stop();
	void start();

	QTcpServer* _server;
	QSet<JsonClientConnection*> _openConnections;
	Logger* _log;
	std::shared_ptr<NetOrigin> _netOrigin;
	quint16 _port;
};
