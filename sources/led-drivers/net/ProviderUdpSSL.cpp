/*
 * Streams LED data over DTLS, authenticated by a pre-shared key. init reads the key and the
 * target, and initNetwork creates the socket and the QDtls object and starts the handshake. From
 * there the event loop drives it: readDatagrams and handshakeTimeout carry the handshake on until
 * the link is encrypted, and writeBytes drops data until then. Failures seen in signal handlers go
 * through queueError to errorHandling, which closes the connection and sets up a retry.
 * _connection numbers the connections, so that a late error cannot hit a newer one.
 */
#include <led-drivers/net/ProviderUdpSSL.h>

#include <led-drivers/net/HostPort.h>
#include <utils/HostLookup.h>
#include <utils/Logger.h>

#include <QDtls>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QUdpSocket>

#include <algorithm>

ProviderUdpSSL::ProviderUdpSSL(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
{
}

ProviderUdpSSL::~ProviderUdpSSL()
{
	closeNetwork();
}

bool ProviderUdpSSL::init(const QJsonObject& deviceConfig)
{
	if (!LedDevice::init(deviceConfig))
		return false;

	_psk = deviceConfig["psk"].toString();
	_pskIdentity = deviceConfig["psk_identity"].toString();
	// Without the setting the current count stays. A negative count becomes 0, with which the
	// first handshake timeout already gives up.
	if (deviceConfig.contains("hs_attempts"))
		_handshakeAttempts = std::max(0, deviceConfig["hs_attempts"].toInt(DEFAULT_HANDSHAKE_ATTEMPTS));

	const hostport::Target target =
		hostport::parse(deviceConfig["host"].toString(_defaultHost), hostport::PortPart::NotAllowed);
	if (!target.valid)
	{
		setInError(target.error);
		setupRetry(ERROR_RETRY_MS);
		return false;
	}
	const QString host = target.host;
	QHostAddress address;
	if (address.setAddress(host))
	{
		_address = address;
		Debug(_log, "Successfully parsed %s as an ip address.", QSTRING_CSTR(_address.toString()));
	}
	else
	{
		Debug(_log, "Failed to parse [%s] as an ip address.", QSTRING_CSTR(host));
		const HostLookup::Result found = HostLookup::resolve(host);
		if (found.found())
		{
			_address = found.first();
			Debug(_log, "Successfully parsed %s as a hostname.", QSTRING_CSTR(host));
		}
		else
		{
			Debug(_log, "Failed to parse [%s] as a hostname.", QSTRING_CSTR(host));
			setInError(QString("Invalid target address [%1]!").arg(host));
			// A name that does not resolve yet (the network still coming up) may later.
			setupRetry(ERROR_RETRY_MS);
			return false;
		}
	}

	const QJsonValue portValue = deviceConfig["sslport"];
	// A missing port means the default, and a value that is not a number becomes -1 and is
	// refused. The check also makes the later narrowing to quint16 lossless.
	const double port = portValue.isUndefined() ? DEFAULT_SSL_PORT : portValue.toDouble(-1);
	if (!(port >= 1 && port <= 65535) || port != static_cast<int>(port))
	{
		setInError(QString("Invalid target port [%1]!").arg(portValue.toVariant().toString()));
		return false;
	}
	_port = static_cast<int>(port);

	Debug(_log, "UDP SSL using %s:%u", QSTRING_CSTR(_address.toString()), static_cast<unsigned>(_port));
	return true;
}

QStringList ProviderUdpSSL::getCiphersuites() const
{
	// initNetwork offers each name listed here and fails if the installed SSL library lacks even
	// one of them.
	return { QStringLiteral("PSK-AES128-GCM-SHA256") };
}

bool ProviderUdpSSL::initNetwork()
{
	// Closing first detaches the old pair from the handlers; the new number then makes errors
	// still queued for that pair stale.
	closeNetwork();
	++_connection;

	_dtls = new QDtls(QSslSocket::SslClientMode, this);
	_socket = new QUdpSocket(this);
	_attemptsLeft = _handshakeAttempts;

	QSslConfiguration configuration = QSslConfiguration::defaultDtlsConfiguration();
	QList<QSslCipher> ciphers;
	for (const QString& name : getCiphersuites())
	{
		const QSslCipher cipher(name);
		if (cipher.isNull())
		{
			Error(_log, "You system is missing support for %s cipher. Please install OpenSSL 1.1.1 or higher (3.x).",
				QSTRING_CSTR(name));
			closeNetwork();
			setInError("Cannot initialize the neccesery ciphers. Please install OpenSSL 1.1.1 or higher (3.x)");
			return false;
		}
		ciphers.append(cipher);
	}
	configuration.setCiphers(ciphers);
	// A pure pre-shared-key suite involves no server certificate, so a valid one cannot be
	// demanded; the shared key proves the peer instead.
	configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
	_dtls->setDtlsConfiguration(configuration);
	_dtls->setPeer(_address, static_cast<quint16>(_port), QString());

	// The handlers are attached before connecting and before the handshake, because both can
	// already raise signals, and without an answer to pskRequired the key exchange fails.
	connect(_dtls, &QDtls::pskRequired, this, &ProviderUdpSSL::pskRequired);
	connect(_dtls, &QDtls::handshakeTimeout, this, &ProviderUdpSSL::handshakeTimeout);
	connect(_socket, &QUdpSocket::errorOccurred, this,
		[this](QAbstractSocket::SocketError error) { queueError(QString("Socket error nr: %1").arg(int(error))); });
	connect(_socket, &QUdpSocket::readyRead, this, &ProviderUdpSSL::readDatagrams);

	// Connected to the bridge: only its datagrams reach the socket, and a
	// closed port is reported at once instead of after the handshake's timeouts.
	_socket->connectToHost(_address, static_cast<quint16>(_port));

	// If connecting failed, the socket's handler may have queued an error as well. closeNetwork
	// clears _dtls, so that queued error is dropped and the failure is reported once, here.
	if (_socket->state() != QAbstractSocket::ConnectedState || !_dtls->doHandshake(_socket))
	{
		closeNetwork();
		setInError("Failed to initiate the handshake");
		setupRetry(ERROR_RETRY_MS);
		return false;
	}

	Debug(_log, "Starting the handshake");
	return true;
}

int ProviderUdpSSL::closeNetwork()
{
	// Can be called at any time and repeatedly, as both pointers are checked and then cleared.
	// DTLS is ended before the socket closes, because its closing message or abort still has to go
	// out through that socket.
	_streamReady = false;

	if (_dtls != nullptr)
	{
		// Detached first, so that nothing raised while shutting down comes back into the handlers
		// of this object.
		disconnect(_dtls, nullptr, this, nullptr);
		if (_socket != nullptr)
		{
			if (_dtls->isConnectionEncrypted())
				_dtls->shutdown(_socket);
			else if (_dtls->handshakeState() == QDtls::HandshakeInProgress)
				_dtls->abortHandshake(_socket);
		}
		// Deleted from the event loop, since a method of the object may still be on the call
		// stack.
		_dtls->deleteLater();
		_dtls = nullptr;
	}

	if (_socket != nullptr)
	{
		disconnect(_socket, nullptr, this, nullptr);
		if (_socket->state() == QAbstractSocket::ConnectedState)
			_socket->close();
		_socket->deleteLater();
		_socket = nullptr;
	}
	return 0;
}

void ProviderUdpSSL::readDatagrams()
{
	// Qt does not emit readyRead again while a datagram is left unread, so the loop empties the
	// queue.
	while (_dtls != nullptr && _socket != nullptr && _socket->hasPendingDatagrams())
	{
		// A datagram is at most 64 KiB, the bound of this buffer.
		QByteArray datagram(std::max<qint64>(0, _socket->pendingDatagramSize()), Qt::Uninitialized);
		const qint64 size = _socket->readDatagram(datagram.data(), datagram.size());
		if (size < 0)
			return;
		datagram.resize(size);

		if (!_dtls->isConnectionEncrypted())
		{
			if (datagram.isEmpty())
				continue;
			Debug(_log, "Welcome datagram received. Proceeding with a handshake");
			if (!_dtls->doHandshake(_socket, datagram))
			{
				queueError("Failed to continue the handshake");
				return;
			}
			// doHandshake also returns true when more messages have to follow, so only the
			// encrypted state shows that the handshake is finished.
			if (_dtls->isConnectionEncrypted())
			{
				Debug(_log, "Established encrypted connection");
				_streamReady = true;
			}
			continue;
		}

		// The peer sends no data on an open stream: what comes is read and
		// dropped, except that a close or a fatal alert ends the connection,
		// which then is opened again.
		_dtls->decryptDatagram(_socket, datagram);
		const QDtlsError error = _dtls->dtlsError();
		if (error == QDtlsError::RemoteClosedConnectionError || error == QDtlsError::TlsFatalError ||
			!_dtls->isConnectionEncrypted())
		{
			queueError(_dtls->dtlsErrorString());
			return;
		}
	}
}

void ProviderUdpSSL::handshakeTimeout()
{
	if (_dtls == nullptr || _socket == nullptr)
		return;

	// With 5 attempts, the first five timeouts log 1/5 to 5/5 and resend, and the sixth gives up.
	if (_attemptsLeft <= 0)
	{
		queueError("Another timeout. Give up");
		return;
	}

	Debug(_log, "Timeout. Resuming handshake (%i/%i)", _handshakeAttempts - _attemptsLeft + 1, _handshakeAttempts);
	--_attemptsLeft;
	if (!_dtls->handleTimeout(_socket))
		queueError("Failed to resume the handshake after timeout");
}

void ProviderUdpSSL::pskRequired(QSslPreSharedKeyAuthenticator* authenticator)
{
	Debug(_log, "The server requested our PSK identity");
	// Qt reads both values as soon as this handler returns, so they must be set here directly. The
	// key is configured as hex text: "0aff" becomes two bytes.
	authenticator->setIdentity(_pskIdentity.toUtf8());
	authenticator->setPreSharedKey(QByteArray::fromHex(_psk.toLatin1()));
}

bool ProviderUdpSSL::canWriteBytes() const
{
	// _streamReady stays set until closeNetwork. A stream that lost its encryption therefore still
	// reaches the write, whose failure starts the retry instead of frames vanishing silently.
	return _dtls != nullptr && _socket != nullptr && (_streamReady || _dtls->isConnectionEncrypted());
}

void ProviderUdpSSL::writeBytes(unsigned int size, const uint8_t* data)
{
	if (!canWriteBytes())
		return;

	_streamReady = true;
	// Wraps the caller's buffer without copying; it only has to live until the write below
	// returns.
	const QByteArray datagram =
		QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
	if (_dtls->writeDatagramEncrypted(_socket, datagram) < 0)
		errorHandling(_dtls->dtlsErrorString());
}

void ProviderUdpSSL::queueError(const QString& message)
{
	// Handled after the signal handler that found it has returned; an error
	// of a connection that has been replaced meanwhile is dropped.
	const quint64 connection = _connection;
	QMetaObject::invokeMethod(
		this,
		[this, connection, message]() {
			// If connection 3 queues two errors, the first closes it and clears _dtls, so the
			// second does nothing. If connection 4 has been opened meanwhile, the numbers differ
			// and the error is dropped too.
			if (connection == _connection && _dtls != nullptr)
				errorHandling(message);
		},
		Qt::QueuedConnection);
}

void ProviderUdpSSL::errorHandling(QString message)
{
	// Closed before the retry is set up, so writeBytes drops frames until a new connection is
	// encrypted.
	closeNetwork();
	setInError(message);
	setupRetry(ERROR_RETRY_MS);
}
