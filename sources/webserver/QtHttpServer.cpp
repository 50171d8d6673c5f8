#include <webserver/QtHttpServer.h>

#include <webserver/QtHttpClientWrapper.h>
#include <webserver/QtHttpServerWrapper.h>
#include <utils/AcceptPause.h>
#include <utils/AcceptTurns.h>
#include <utils/ClientLimits.h>
#include <utils/ClientSlots.h>
#include <utils/TcpKeepAlive.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/PeerLogGate.h>

#include <QHostAddress>
#include <QTcpSocket>

#include <utility>

QtHttpServer::QtHttpServer(std::shared_ptr<NetOrigin> netOrigin, QObject* parent)
	: QObject(parent)
	, _useSecure(false)
	, _serverName(QStringLiteral("The Qt5 HTTP Server"))
	, _netOrigin(std::move(netOrigin))
	, _tcpServer(new QtHttpServerWrapper(this))
	, _log(Logger::getInstance(QStringLiteral("WEBSERVER"), Logger::INFO))
	, _slots(new ClientSlots(_log, this, _limits.maxClients, _limits.maxClientsPerPeer))
	, _sendBudget(_log, _limits.maxUnsentTotal)
	, _bodyBudget(_limits.maxBodyTotal, new PeerLogGate(_log, this))
	, _turns(this, _limits.replyBytesPerLoopTurn)
{
	// WebSocket messages being assembled share the budget of request bodies
	_bodyBudget.describe(_log, QStringLiteral("Request body or message"), QStringLiteral("request bodies and messages"));
	// new connections are taken in turns, beside the clients already here
	AcceptTurns::connect(_tcpServer, this, [this]() { onClientConnected(); });
	// without a descriptor for a new connection, accepting pauses a moment
	AcceptPause::watch(_tcpServer, _log);
}

QtHttpServer::~QtHttpServer()
{
	// The connections go before their sockets, and no socket reports its end
	// to this half-destroyed server.
	const QHash<QTcpSocket*, QtHttpClientWrapper*> connections = std::exchange(_socketToClient, {});
	for (auto it = connections.constBegin(); it != connections.constEnd(); ++it)
	{
		disconnect(it.key(), nullptr, this, nullptr);
		delete it.value();
		it.key()->abort();
		delete it.key();
	}
	// those that ended and wait for their deletion go now as well, while the
	// turns and budgets they leave are still there
	qDeleteAll(findChildren<QtHttpClientWrapper*>(Qt::FindDirectChildrenOnly));
}

void QtHttpServer::setLimits(const HttpLimits& limits)
{
	_limits = limits;
	_slots->setBounds(limits.maxClients, limits.maxClientsPerPeer);
	_sendBudget.setLimit(limits.maxUnsentTotal);
	_bodyBudget.setLimit(limits.maxBodyTotal);
	_turns.setBytesPerTurn(limits.replyBytesPerLoopTurn);
}

bool QtHttpServer::isListening() const
{
	return _tcpServer->isListening();
}

void QtHttpServer::start(quint16 port)
{
	if (_tcpServer->isListening())
		return;

	// A taken port is passed over: the next free one serves. The bind itself
	// is the test, so a port another program takes meanwhile is no exception.
	const quint16 requested = port;
	while (!AcceptTurns::listen(_tcpServer, port))
	{
		if (_tcpServer->serverError() != QAbstractSocket::AddressInUseError)
		{
			emit error(_tcpServer->errorString());
			return;
		}
		if (port == 65535)
		{
			emit error(QStringLiteral("No free port found from '%1' to 65535, the server does not start").arg(requested));
			return;
		}
		Warning(_log, "Port '%d' is already in use, will increment", port);
		++port;
	}
	emit started(_tcpServer->serverPort());
}

void QtHttpServer::stop()
{
	if (!_tcpServer->isListening())
		return;

	_tcpServer->close();
	const QList<QTcpSocket*> sockets = _socketToClient.keys();
	for (QTcpSocket* socket : sockets)
		socket->close();
	emit stopped();
}

void QtHttpServer::setUseSecure(bool ssl)
{
	_useSecure = ssl;
	_tcpServer->setUseSecure(ssl);
}

void QtHttpServer::setServerName(const QString& serverName)
{
	_serverName = serverName;
}

void QtHttpServer::setPrivateKey(const QSslKey& key)
{
	_privateKey = key;
}

void QtHttpServer::setCertificates(const QList<QSslCertificate>& certs)
{
	_certificates = certs;
}

QSslKey QtHttpServer::getPrivateKey()
{
	return _privateKey;
}

QList<QSslCertificate> QtHttpServer::getCertificates()
{
	return _certificates;
}

void QtHttpServer::onClientConnected()
{
	while (_tcpServer->hasPendingConnections())
	{
		QTcpSocket* socket = _tcpServer->nextPendingConnection();
		if (socket == nullptr)
			continue;

		const QHostAddress peer = socket->peerAddress();
		const QHostAddress local = socket->localAddress();
		if (_netOrigin == nullptr || !_netOrigin->accessAllowed(peer, local))
		{
			socket->abort();
			socket->deleteLater();
			continue;
		}

		const QString name = ClientLimits::peerName(socket);
		if (!_slots->enter(peer, name))
		{
			socket->abort();
			socket->deleteLater();
			continue;
		}

		// a client that keeps its connection open and silent for long is
		// fine; one whose machine vanished is found by the probes
		if (QString error; !TcpKeepAlive::enable(socket->socketDescriptor(), error))
			Warning(_log, "Could not enable TCP keep-alive for client %s: %s",
				QSTRING_CSTR(ClientLimits::peerName(socket)), QSTRING_CSTR(error));
		// what the kernel takes for a client that does not read counts as
		// sent: kept small, so that such a client is seen to be behind (and is
		// no longer read) after a few replies rather than after megabytes
		if (_limits.kernelSendBuffer > 0)
			socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, _limits.kernelSendBuffer);
		connect(socket, &QTcpSocket::disconnected, this, &QtHttpServer::onClientDisconnected);

		auto* sslSocket = qobject_cast<QSslSocket*>(socket);
		if (_useSecure && sslSocket != nullptr)
		{
			connect(sslSocket, &QSslSocket::sslErrors, this, &QtHttpServer::onClientSslErrors);
			connect(sslSocket, &QSslSocket::encrypted, this, &QtHttpServer::onClientSslEncrypted);
			connect(sslSocket, &QSslSocket::peerVerifyError, this, &QtHttpServer::onClientSslPeerVerifyError);
			connect(sslSocket, &QSslSocket::modeChanged, this, &QtHttpServer::onClientSslModeChanged);
			sslSocket->setLocalCertificateChain(_certificates);
			sslSocket->setPrivateKey(_privateKey);
			// no client certificate is asked for: a browser would show a picker
			sslSocket->setPeerVerifyMode(QSslSocket::VerifyNone);
			// the handshake begins with the client's first bytes (the
			// connection's reader starts it): a connection that never says a
			// word costs no TLS context, which is most of what a new
			// connection costs the server
		}

		auto* client = new QtHttpClientWrapper(socket, NetOrigin::isLocalAddress(peer, local), this);
		_socketToClient.insert(socket, client);
		// it waits in the room until its first whole request; one that gives
		// way, or whose request finds no place (answered), ends cleanly and
		// keeps a slot among those closing until its socket is gone; one cut
		// goes at once
		_slots->hold(client, peer, name, [client]() { return client->facts(); }, [client]() { client->giveWay(); },
			[client]() { client->cut(); }, [client](const QString& reason) { client->turnAway(reason); });
		client->waitForPlace(_slots);
		emit clientConnected(client->getGuid());
	}
}

void QtHttpServer::onClientDisconnected()
{
	auto* socket = qobject_cast<QTcpSocket*>(sender());
	if (socket == nullptr)
		return;

	QtHttpClientWrapper* client = _socketToClient.take(socket);
	if (client == nullptr)
		return;

	emit clientDisconnected(client->getGuid());
	// its slot is free once its socket is gone
	_slots->leave(client);
	client->deleteLater();
	socket->deleteLater();
}

void QtHttpServer::onClientSslEncrypted()
{
}

void QtHttpServer::onClientSslPeerVerifyError(const QSslError& /*err*/)
{
}

void QtHttpServer::onClientSslErrors(const QList<QSslError>& /*errors*/)
{
}

void QtHttpServer::onClientSslModeChanged(QSslSocket::SslMode /*mode*/)
{
}
