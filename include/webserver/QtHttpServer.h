#pragma once

// A small HTTP/1.1 server on Qt's TCP server and TLS sockets. It keeps the
// live connections, hands JSON-RPC requests and WebSocket upgrades to their
// handlers (through the connection objects) and every other request to its
// owner through requestNeedsReply, whose handler fills in the reply before
// the signal returns. It bounds the connections in all and from one address,
// and what waits unsent for all of them. Everything lives in the owner's
// thread.

#include <utils/BodyBudget.h>
#include <webserver/HttpLimits.h>
#include <utils/SendBudget.h>
#include <webserver/TurnQueue.h>

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QSslError>
#include <QSslKey>
#include <QSslSocket>
#include <QString>

#include <memory>

class ClientSlots;
class Logger;
class NetOrigin;
class QTcpSocket;
class QtHttpClientWrapper;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServerWrapper;

class QtHttpServer : public QObject
{
	Q_OBJECT

public:
	QtHttpServer(std::shared_ptr<NetOrigin> netOrigin, QObject* parent = nullptr);
	~QtHttpServer() override;

	QString getServerName() const { return _serverName; }
	bool isListening() const;
	bool useSecure() const { return _useSecure; }

	const HttpLimits& limits() const { return _limits; }
	// Applies to connections made from now on.
	void setLimits(const HttpLimits& limits);

	// What waits unsent for all connections: each one's bytes count against it.
	SendBudget* sendBudget() { return &_sendBudget; }
	// The request bodies being read by all connections.
	BodyBudget* bodyBudget() { return &_bodyBudget; }
	// The turns of the connections that have more to handle.
	TurnQueue* turns() { return &_turns; }

	int connectionCount() const { return static_cast<int>(_socketToClient.size()); }

public slots:
	void start(quint16 port = 0);
	void stop();
	void setUseSecure(bool ssl = true);
	void setServerName(const QString& serverName);
	void setPrivateKey(const QSslKey& key);
	void setCertificates(const QList<QSslCertificate>& certs);
	QSslKey getPrivateKey();
	QList<QSslCertificate> getCertificates();

signals:
	void started(quint16 port);
	void stopped();
	void error(const QString& msg);
	void clientConnected(const QString& guid);
	void clientDisconnected(const QString& guid);
	void requestNeedsReply(QtHttpRequest* request, QtHttpReply* reply);

private slots:
	void onClientConnected();
	void onClientDisconnected();
	void onClientSslEncrypted();
	void onClientSslPeerVerifyError(const QSslError& err);
	void onClientSslErrors(const QList<QSslError>& errors);
	void onClientSslModeChanged(QSslSocket::SslMode mode);

private:
	bool _useSecure;
	QSslKey _privateKey;
	QList<QSslCertificate> _certificates;
	QString _serverName;
	std::shared_ptr<NetOrigin> _netOrigin;
	QtHttpServerWrapper* _tcpServer;
	QHash<QTcpSocket*, QtHttpClientWrapper*> _socketToClient;
	HttpLimits _limits;
	Logger* _log;
	ClientSlots* _slots;
	SendBudget _sendBudget;
	BodyBudget _bodyBudget;
	TurnQueue _turns;
};
