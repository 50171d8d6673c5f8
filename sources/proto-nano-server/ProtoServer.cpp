#include <proto-nano-server/ProtoServer.h>

#include <utils/AcceptPause.h>
#include <utils/AcceptTurns.h>
#include <utils/ClientLimits.h>
#include <utils/ClientSlots.h>
#include <flatbuffers/server/FrameReader.h>
#include <proto-nano-server/ProtoNanoClientConnection.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/PeerLogGate.h>

#include <QHostAddress>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace {

constexpr int DEFAULT_TIMEOUT_S = 5;
constexpr int DEFAULT_PORT = 19445;

} // namespace

ProtoServer::ProtoServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config, QObject* parent)
	: QObject(parent)
	, _server(new QTcpServer(this))
	, _netOrigin(std::move(netOrigin))
	, _log(Logger::getInstance(QStringLiteral("PROTOSERVER"), Logger::INFO))
	, _timeout(DEFAULT_TIMEOUT_S)
	, _port(DEFAULT_PORT)
	, _config(config)
	, _peerLog(new PeerLogGate(_log, this))
	, _slots(new ClientSlots(_log, this))
	, _frameBudget(FrameReader::BUDGET_BYTES, _peerLog)
{
	_frameBudget.describe(_log, QStringLiteral("Frame"), QStringLiteral("frames"));
}

ProtoServer::~ProtoServer()
{
	stopServer();
	Debug(_log, "ProtoServer instance is closed");
}

quint16 ProtoServer::serverPort() const
{
	return _server->isListening() ? _server->serverPort() : 0;
}

int ProtoServer::connectionCount() const
{
	return static_cast<int>(_openConnections.size());
}

void ProtoServer::initServer()
{
	// new connections are taken in turns, beside the clients already here
	AcceptTurns::connect(_server, this, [this]() { newConnection(); });
	// without a descriptor for a new connection, accepting pauses a moment
	AcceptPause::watch(_server, _log);
	handleSettingsUpdate(settings::type::protoServer, _config);
}

void ProtoServer::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::protoServer)
		return;

	const QJsonObject obj = config.object();

	const int port = obj.value(QLatin1String("port")).toInt(DEFAULT_PORT);
	if (serverPort() != port)
	{
		stopServer();
		_port = static_cast<quint16>(port);
	}

	// a time-out below a second would close every client at once
	_timeout = std::max(obj.value(QLatin1String("timeout")).toInt(DEFAULT_TIMEOUT_S), 1);

	if (!obj.value(QLatin1String("enable")).toBool(true))
	{
		stopServer();
	}
	else if (!_server->isListening())
	{
		if (AcceptTurns::listen(_server, _port))
			Info(_log, "Started on port %d", _port);
		else
			Error(_log, "Failed to bind port %d", _port);
	}
}

void ProtoServer::newConnection()
{
	while (_server->hasPendingConnections())
	{
		QTcpSocket* socket = _server->nextPendingConnection();
		if (socket == nullptr)
			continue;

		const QHostAddress peer = socket->peerAddress();
		const QString name = ClientLimits::peerName(socket);
		// The slots name a client that keeps knocking once a minute; one
		// address takes at most its share of them.
		const bool refused = _netOrigin == nullptr || !_netOrigin->accessAllowed(peer, socket->localAddress())
			|| !_slots->enter(peer, name);
		if (refused)
		{
			// goes at once rather than with the listener
			socket->abort();
			socket->deleteLater();
			continue;
		}

		if (_peerLog->admit(Logger::DEBUG,
				QStringLiteral("Connections of %1").arg(ClientLimits::addressText(socket->peerAddress()))))
			Debug(_log, "New connection from %s", QSTRING_CSTR(socket->peerAddress().toString()));
		auto* client = new ProtoNanoClientConnection(socket, _timeout, this, _peerLog, &_frameBudget);
		GlobalSignals* hub = GlobalSignals::getInstance();
		connect(client, &ProtoNanoClientConnection::SignalClientConnectionClosed, this,
			&ProtoServer::signalClientConnectionClosedHandler);
		connect(client, &ProtoNanoClientConnection::SignalClearGlobalInput, hub, &GlobalSignals::SignalClearGlobalInput);
		connect(client, &ProtoNanoClientConnection::SignalImportFromProto, this, &ProtoServer::SignalImportFromProto);
		_openConnections.append(client);
		// it waits in the room until its first whole frame; one that gives
		// way, or whose frame finds no place (answered), ends cleanly and
		// holds a slot among those closing until its socket is gone; one
		// cut goes at once
		_slots->hold(client, peer, name, [client]() { return client->facts(); }, [client]() { client->giveWay(); },
			[client]() { client->cut(); },
			[client](const QString& reason) { client->turnAway(reason); });
		client->waitForPlace(_slots);
	}
}

void ProtoServer::signalClientConnectionClosedHandler(ProtoNanoClientConnection* client)
{
	if (_openConnections.removeAll(client) > 0)
	{
		_slots->leave(client);
		client->deleteLater();
	}
}

void ProtoServer::stopServer()
{
	if (!_server->isListening())
		return;

	const QList<ProtoNanoClientConnection*> connections = _openConnections;
	for (ProtoNanoClientConnection* connection : connections)
		connection->forceClose();

	_server->close();
	Info(_log, "Stopped");
}
