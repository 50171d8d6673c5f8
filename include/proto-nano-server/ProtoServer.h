#pragma once

// The protobuf image server: listens on TCP (off unless enabled) and gives
// every allowed client a ProtoNanoClientConnection (at most
// ClientLimits::MAX_CLIENTS at once, and ClientLimits::MAX_CLIENTS_PER_PEER
// of them from one address; when they are taken, a client that only holds
// its slot gives way to a newcomer). The frames being read by all clients
// together take at most FrameReader::BUDGET_BYTES. Pictures travel on to the
// flatbuffers server through SignalImportFromProto, which applies the HDR
// tone mapping; clear requests go straight to the signal hub.
//
// Lives in "FlatProtoThread" with its connections.

#include <utils/BodyBudget.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QList>
#include <QObject>

#include <memory>

class ClientSlots;
class Logger;
class NetOrigin;
class PeerLogGate;
class ProtoNanoClientConnection;
class QTcpServer;

class ProtoServer : public QObject
{
	Q_OBJECT

public:
	ProtoServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config, QObject* parent = nullptr);
	~ProtoServer() override;

	// The TCP port listened on, 0 while not listening.
	quint16 serverPort() const;
	int connectionCount() const;

signals:
	void SignalImportFromProto(int priority, int duration, const Image<ColorRgb>& image,
		const QString& clientDescription);

public slots:
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void initServer();

private slots:
	void newConnection();
	void signalClientConnectionClosedHandler(ProtoNanoClientConnection* client);

private:
	void stopServer();

	QTcpServer* _server;
	std::shared_ptr<NetOrigin> _netOrigin;
	Logger* _log;
	int _timeout;
	quint16 _port;
	const QJsonDocument _config;
	QList<ProtoNanoClientConnection*> _openConnections;
	// the lines clients cause, limited per client address across its connections
	PeerLogGate* _peerLog;
	// at most ClientLimits::MAX_CLIENTS at once, ClientLimits::MAX_CLIENTS_PER_PEER of one address
	ClientSlots* _slots;
	BodyBudget _frameBudget;
};
