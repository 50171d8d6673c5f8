#pragma once

// The JSON API on a plain TCP port: one request per line in, one reply per
// line out. Every allowed client gets a JsonClientConnection with its own API
// object; the network-origin rule decides who may connect, and TCP keep-alive
// finds clients that vanished without closing. A client may stay connected
// and silent for days (until the room for connections that have not
// finished a request is needed); the bounds on the clients from one address,
// on the lines being read and on what waits unsent for all of them keep one
// peer from locking out others.

#include <utils/BodyBudget.h>
#include <utils/SendBudget.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>
#include <QSet>

#include <memory>

class ClientSlots;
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
	Logger* _log;
	// every accepted client that has not yet closed
	QSet<JsonClientConnection*> _openConnections;
	ClientSlots* _slots;
	SendBudget _sendBudget;
	// the lines being read by all clients
	BodyBudget _lineBudget;
	std::shared_ptr<NetOrigin> _netOrigin;
	quint16 _port;
};
