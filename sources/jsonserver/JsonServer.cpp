#include <jsonserver/JsonServer.h>

#include <jsonserver/JsonClientConnection.h>
#include <utils/AcceptPause.h>
#include <utils/AcceptTurns.h>
#include <utils/ClientLimits.h>
#include <utils/ClientSlots.h>
#include <utils/TcpKeepAlive.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/PeerLogGate.h>

#include <QHostAddress>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// The kernel's send buffer of a client socket (it doubles the value for its
// own bookkeeping): room for a few large replies, far from the megabytes
// automatic tuning gives a loopback or LAN peer.
constexpr int KERNEL_SEND_BUFFER = 128 * 1024;

} // namespace

JsonServer::JsonServer(std::shared_ptr<NetOrigin> netOrigin, const QJsonDocument& config)
	: QObject(nullptr)
	, _server(new QTcpServer(this))
	, _log(Logger::getInstance(QStringLiteral("JSONSERVER"), Logger::INFO))
	// each client holds its socket and a duplicate of it (for a client that
	// ended its side and still listens)
	, _slots(new ClientSlots(_log, this, ClientLimits::MAX_CLIENTS, ClientLimits::MAX_CLIENTS_PER_PEER, 2))
	, _sendBudget(_log)
	, _lineBudget(JsonClientConnection::MAX_UNHANDLED_TOTAL, new PeerLogGate(_log, this))
	, _netOrigin(std::move(netOrigin))
	, _port(0)
{
	Debug(_log, "Created new instance");
	_lineBudget.describe(_log, QStringLiteral("Request line"), QStringLiteral("request lines"));

	// new connections are taken in turns, beside the clients already here
	AcceptTurns::connect(_server, this, [this]() { newConnection(); });
	// without a descriptor for a new connection, accepting pauses a moment
	AcceptPause::watch(_server, _log);

	handleSettingsUpdate(settings::type::jsonServer, config);
}

JsonServer::~JsonServer()
{
	Debug(_log, "The instance is deleted");

	const QSet<JsonClientConnection*> connections = std::exchange(_openConnections, {});
	for (JsonClientConnection* client : connections)
		delete client;
}

void JsonServer::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::jsonServer)
		return;

	const int port = config.object().value(QLatin1String("port")).toInt(0);
	if (port == _port)
		return;

	_port = static_cast<quint16>(port);
	stop();
	start();
}

void JsonServer::stop()
{
	if (!_server->isListening())
		return;

	_server->close();
	Info(_log, "Stopped");
}

void JsonServer::start()
{
	if (_server->isListening())
		return;

	if (!AcceptTurns::listen(_server, _port))
		Error(_log, "Could not bind to port '%d', please use an available port", _port);
	else
		Info(_log, "Started on port %d", _port);
}

void JsonServer::newConnection()
{
	// a refused socket goes at once rather than with the server
	const auto refuse = [](QTcpSocket* socket) {
		socket->abort();
		socket->deleteLater();
	};

	while (_server->hasPendingConnections())
	{
		QTcpSocket* socket = _server->nextPendingConnection();
		if (socket == nullptr)
			continue;

		if (_netOrigin == nullptr || !_netOrigin->accessAllowed(socket->peerAddress(), socket->localAddress()))
		{
			// refused without a word (the origin rule has logged why)
			refuse(socket);
			continue;
		}

		const QHostAddress peer = socket->peerAddress();
		const QString name = ClientLimits::peerName(socket);
		if (!_slots->enter(peer, name))
		{
			refuse(socket);
			continue;
		}

		Debug(_log, "New connection from: %s ", QSTRING_CSTR(socket->peerAddress().toString()));

		// a client that keeps its connection open and silent for days is
		// fine; one whose machine vanished is found by the probes
		if (QString error; !TcpKeepAlive::enable(socket->socketDescriptor(), error))
			Warning(_log, "Could not enable TCP keep-alive for client %s: %s",
				QSTRING_CSTR(JsonClientConnection::peerName(socket)), QSTRING_CSTR(error));

		// what the kernel takes for a client that does not read counts as
		// sent: kept small, so such a client is seen to be behind (and is no
		// longer read) after a few replies rather than after megabytes
		socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, KERNEL_SEND_BUFFER);

		auto* client = new JsonClientConnection(socket, NetOrigin::isLocalAddress(peer, socket->localAddress()),
			&_sendBudget, &_lineBudget);
		_openConnections.insert(client);
		connect(client, &JsonClientConnection::SignalClientConnectionClosed, this, &JsonServer::signalClientConnectionClosedHandler);
		// it waits in the room until its first whole line; one that gives
		// way, or whose line finds no place (answered), ends cleanly and
		// holds a slot among those closing until its socket is gone; one cut
		// goes at once
		_slots->hold(client, peer, name, [client]() { return client->facts(); }, [client]() { client->giveWay(); },
			[client]() { client->cut(); }, [client](const QString& reason) { client->turnAway(reason); });
		client->waitForPlace(_slots);

		// a peer gone before its connection was made reports no end of its own
		if (socket->state() != QAbstractSocket::ConnectedState)
			signalClientConnectionClosedHandler(client);
	}
}

void JsonServer::signalClientConnectionClosedHandler(JsonClientConnection* client)
{
	if (client == nullptr || !_openConnections.contains(client))
		return;
	// its slot is free once it has gone
	_slots->leave(client);
	_openConnections.remove(client);

	Debug(_log, "Connection closed");

	// the closed socket is released with its connection, not kept until the server ends
	if (QTcpSocket* socket = client->socket(); socket != nullptr)
		socket->deleteLater();
	client->deleteLater();
}
