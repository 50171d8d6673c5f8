#include <mqtt/MosquittoClient.h>

#include <utils/HostLookup.h>
#include <utils/Logger.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <poll.h>

namespace {

constexpr int KEEP_ALIVE_S = 60;
// How often the library checks the keep-alive (sends PINGREQ, notices a lost broker).
constexpr int HOUSEKEEPING_MS = 1000;
// What one read or write step may process before the event loop gets its turn again.
constexpr int PACKETS_PER_STEP = 64;
constexpr int FLUSH_BEFORE_DISCONNECT_MS = 1000;

// The library names the address it connects to in the handshake; the
// broker's name, kept in the context's host check, is named instead.
void nameServerInHandshake(const SSL* ssl, int where, int /*value*/)
{
	if ((where & SSL_CB_HANDSHAKE_START) == 0)
		return;
	auto* connection = const_cast<SSL*>(ssl);
	const char* name = X509_VERIFY_PARAM_get0_host(SSL_get0_param(connection), 0);
	if (name != nullptr)
		SSL_set_tlsext_host_name(connection, name);
}

void initLibrary()
{
	static std::once_flag once;
	std::call_once(once, []() { mosquitto_lib_init(); });
}

} // namespace

MosquittoClient::MosquittoClient(const Connection& connection, Logger* log, QObject* parent)
	: MqttClient(connection, log, parent)
{
	initLibrary();
}

MosquittoClient::~MosquittoClient()
{
	delete _lookup;
	unwatchSocket();
	if (_mosq != nullptr)
		mosquitto_destroy(_mosq);
}

int MosquittoClient::errorCodeFor(int result, int savedErrno)
{
	switch (result)
	{
	case MOSQ_ERR_ERRNO:
		if (savedErrno == ECONNREFUSED)
			return SocketConnectionRefusedError;
		if (savedErrno == ECONNRESET || savedErrno == EPIPE)
			return SocketRemoteHostClosedError;
		return UnknownError;
	case MOSQ_ERR_CONN_LOST:
		return SocketRemoteHostClosedError;
	case MOSQ_ERR_EAI:
	case MOSQ_ERR_LOOKUP:
		return SocketHostNotFoundError;
	case MOSQ_ERR_TLS:
	case MOSQ_ERR_TLS_HANDSHAKE:
		return SocketSslHandshakeFailedError;
	case MOSQ_ERR_KEEPALIVE:
		return MqttNoPingResponse;
	default:
		return UnknownError;
	}
}

bool MosquittoClient::createHandle()
{
	const QByteArray id = _clientId.toUtf8();
	_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
	if (_mosq == nullptr)
		return false;

	mosquitto_connect_callback_set(_mosq, &MosquittoClient::onConnect);
	mosquitto_disconnect_callback_set(_mosq, &MosquittoClient::onDisconnect);
	mosquitto_message_callback_set(_mosq, &MosquittoClient::onMessage);
	mosquitto_publish_callback_set(_mosq, &MosquittoClient::onPublish);

	// Small packets answer each other (PUBREC, PUBREL, replies): none waits for
	// the acknowledgement of the one before.
	mosquitto_int_option(_mosq, MOSQ_OPT_TCP_NODELAY, 1);

	if (!_username.isEmpty() || !_password.isEmpty())
	{
		const QByteArray user = _username.toUtf8();
		mosquitto_username_pw_set(_mosq, user.isEmpty() ? nullptr : user.constData(),
			_password.isEmpty() ? nullptr : _password.constData());
	}

	return !_connection.tls || setUpTls(_connection.host);
}

bool MosquittoClient::setUpTls(const QString& name)
{
	SSL_CTX* context = SSL_CTX_new(TLS_client_method());
	if (context == nullptr)
		return false;

	// The library connects to an address: the certificate must name the
	// broker as the settings do. The system's CAs, unless errors are ignored.
	X509_VERIFY_PARAM* check = SSL_CTX_get0_param(context);
	const QHostAddress literal(name);
	const QByteArray text = name.toUtf8();
	const bool named = literal.isNull() ? X509_VERIFY_PARAM_set1_host(check, text.constData(), 0) == 1
										: X509_VERIFY_PARAM_set1_ip_asc(check, text.constData()) == 1;
	bool ready = named;
	if (_connection.ignoreSslErrors)
	{
		SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
	}
	else
	{
		ready = ready && SSL_CTX_set_default_verify_paths(context) == 1;
		SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
	}
	if (literal.isNull())
		SSL_CTX_set_info_callback(context, &nameServerInHandshake);

	// The library takes its own reference and applies nothing of its own.
	ready = ready && mosquitto_int_option(_mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) == MOSQ_ERR_SUCCESS
		&& mosquitto_void_option(_mosq, MOSQ_OPT_SSL_CTX, context) == MOSQ_ERR_SUCCESS;
	SSL_CTX_free(context);
	return ready;
}

void MosquittoClient::connectToHost()
{
	if (_state != State::Disconnected)
		return;

	if (_mosq == nullptr && !createHandle())
	{
		Error(_log, "The MQTT client could not be created");
		QMetaObject::invokeMethod(this, [this]() { emit error(UnknownError); }, Qt::QueuedConnection);
		return;
	}

	_state = State::Connecting;
	_refused = false;
	_closing = false;
	++_attempt;

	const QHostAddress literal(_connection.host);
	if (!literal.isNull())
	{
		_addresses = { literal };
		connectToNextAddress();
		return;
	}

	// The library would look the name up itself, holding this thread.
	Info(_log, "The search for the name translated to the IP address has started...");
	_lookup = HostLookup::lookup(_connection.host, this, [this](const HostLookup::Result& result) {
		const QHostAddress address = result.first();
		Info(_log, "The search for IP has finished: %s => %s", QSTRING_CSTR(_connection.host),
			QSTRING_CSTR(result.found() ? address.toString() : _connection.host));
		if (_state != State::Connecting)
			return;
		if (!result.found())
		{
			Debug(_log, "No address for the broker %s: %s", QSTRING_CSTR(_connection.host),
				QSTRING_CSTR(result.errorText));
			connectionEnded(MOSQ_ERR_EAI, 0);
			return;
		}
		_addresses = result.addresses;
		connectToNextAddress();
	});
}

bool MosquittoClient::connectToNextAddress()
{
	if (_addresses.isEmpty())
		return false;
	const QByteArray host = _addresses.takeFirst().toString().toUtf8();
	errno = 0;
	const int result = mosquitto_connect_async(_mosq, host.constData(), _connection.port, KEEP_ALIVE_S);
	const int savedErrno = errno;
	if (result != MOSQ_ERR_SUCCESS)
	{
		connectionEnded(result, savedErrno);
		return true;
	}
	watchSocket();
	afterLibraryCall(MOSQ_ERR_SUCCESS);
	return true;
}

void MosquittoClient::disconnectFromHost()
{
	if (_mosq == nullptr)
		return;

	_closing = true;
	delete _lookup;
	_addresses.clear();
	if (_state == State::Connected)
	{
		flush(FLUSH_BEFORE_DISCONNECT_MS);
		if (mosquitto_socket(_mosq) >= 0)
			mosquitto_disconnect(_mosq);
	}
	unwatchSocket();
	const bool wasConnected = (_state == State::Connected);
	_state = State::Disconnected;
	// a fresh handle for a later connection; this one's socket closes with it
	mosquitto_destroy(_mosq);
	_mosq = nullptr;
	forgetPublications();
	if (wasConnected)
		QMetaObject::invokeMethod(this, [this]() { emit disconnected(); }, Qt::QueuedConnection);
}

bool MosquittoClient::sendSubscribe(const QString& filter, int qos)
{
	if (_mosq == nullptr || _state != State::Connected)
		return false;
	const int result = mosquitto_subscribe(_mosq, nullptr, filter.toUtf8().constData(), qos);
	afterLibraryCall(result);
	return result == MOSQ_ERR_SUCCESS;
}

bool MosquittoClient::sendUnsubscribe(const QString& filter)
{
	if (_mosq == nullptr || _state != State::Connected)
		return false;
	const int result = mosquitto_unsubscribe(_mosq, nullptr, filter.toUtf8().constData());
	afterLibraryCall(result);
	return result == MOSQ_ERR_SUCCESS;
}

bool MosquittoClient::sendPublish(const QString& topic, const QByteArray& payload, int qos)
{
	if (_mosq == nullptr || _state != State::Connected)
		return false;
	// A QoS 0 message may be written, and reported as gone, before the call returns.
	int id = 0;
	_leftEarly.clear();
	_publishing = true;
	const int result = mosquitto_publish(_mosq, &id, topic.toUtf8().constData(), static_cast<int>(payload.size()),
		payload.constData(), qos, false);
	_publishing = false;
	if (result == MOSQ_ERR_SUCCESS && !_leftEarly.contains(id))
		publicationSent(id, payload.size());
	_leftEarly.clear();
	afterLibraryCall(result);
	return result == MOSQ_ERR_SUCCESS;
}

// ---- library callbacks (inside a read, write or housekeeping step of this thread)

void MosquittoClient::onConnect(struct mosquitto* /*mosq*/, void* self, int result)
{
	auto* client = static_cast<MosquittoClient*>(self);
	if (result == 0)
	{
		client->_state = State::Connected;
		QMetaObject::invokeMethod(client, [client]() { emit client->connected(); }, Qt::QueuedConnection);
		return;
	}

	// CONNACK return codes 1..5 of MQTT 3.1.1
	client->_refused = true;
	const int code = (result >= 1 && result <= 5) ? MqttUnacceptableProtocolVersionError + result - 1 : UnknownError;
	QMetaObject::invokeMethod(client, [client, code]() { emit client->error(code); }, Qt::QueuedConnection);
}

void MosquittoClient::onDisconnect(struct mosquitto* /*mosq*/, void* self, int result)
{
	auto* client = static_cast<MosquittoClient*>(self);
	client->connectionEnded(result, errno);
}

void MosquittoClient::onMessage(struct mosquitto* /*mosq*/, void* self, const struct mosquitto_message* message)
{
	auto* client = static_cast<MosquittoClient*>(self);
	const QString topic = QString::fromUtf8(message->topic);
	const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
	QMetaObject::invokeMethod(
		client, [client, topic, payload]() { emit client->received(topic, payload); }, Qt::QueuedConnection);
}

void MosquittoClient::onPublish(struct mosquitto* /*mosq*/, void* self, int mid)
{
	auto* client = static_cast<MosquittoClient*>(self);
	if (client->_publishing)
		client->_leftEarly.insert(mid);
	client->publicationLeft(mid);
	QMetaObject::invokeMethod(client, [client]() { emit client->published(); }, Qt::QueuedConnection);
}

// ---- event loop steps

void MosquittoClient::readReady()
{
	if (_mosq == nullptr)
		return;
	errno = 0;
	afterLibraryCall(mosquitto_loop_read(_mosq, PACKETS_PER_STEP));
}

void MosquittoClient::writeReady()
{
	if (_mosq == nullptr)
		return;
	errno = 0;
	afterLibraryCall(mosquitto_loop_write(_mosq, PACKETS_PER_STEP));
}

void MosquittoClient::housekeeping()
{
	if (_mosq == nullptr)
		return;
	errno = 0;
	afterLibraryCall(mosquitto_loop_misc(_mosq));
}

void MosquittoClient::afterLibraryCall(int result)
{
	if (_mosq == nullptr)
		return;
	const int savedErrno = errno;
	// Some failures (a TLS handshake) close the socket without the disconnect callback.
	if (_state != State::Disconnected && mosquitto_socket(_mosq) < 0)
		connectionEnded(result != MOSQ_ERR_SUCCESS ? result : MOSQ_ERR_CONN_LOST, savedErrno);
	if (_writeNotifier != nullptr)
		_writeNotifier->setEnabled(mosquitto_want_write(_mosq));
}

void MosquittoClient::connectionEnded(int result, int savedErrno)
{
	if (_state == State::Disconnected)
		return;

	const bool wasConnected = (_state == State::Connected);
	unwatchSocket();
	// An address that did not take the connection: the next one the name led
	// to, once the library's call that noticed it has returned.
	if (!wasConnected && !_refused && !_closing && result != MOSQ_ERR_SUCCESS && !_addresses.isEmpty())
	{
		QMetaObject::invokeMethod(
			this,
			[this, attempt = _attempt]() {
				if (attempt == _attempt && _state == State::Connecting && !_closing)
					connectToNextAddress();
			},
			Qt::QueuedConnection);
		return;
	}
	_addresses.clear();
	_state = State::Disconnected;
	// QoS 0 messages not yet written are gone; what the library sends again
	// after a reconnection is no longer counted.
	forgetPublications();

	if (result != MOSQ_ERR_SUCCESS && !_refused && !_closing)
	{
		const int code = errorCodeFor(result, savedErrno);
		QMetaObject::invokeMethod(this, [this, code]() { emit error(code); }, Qt::QueuedConnection);
	}
	if (wasConnected)
		QMetaObject::invokeMethod(this, [this]() { emit disconnected(); }, Qt::QueuedConnection);
}

void MosquittoClient::flush(int timeoutMs)
{
	QDeadlineTimer deadline(timeoutMs);
	while (_mosq != nullptr && mosquitto_socket(_mosq) >= 0 && mosquitto_want_write(_mosq) && !deadline.hasExpired())
	{
		pollfd writable{ mosquitto_socket(_mosq), POLLOUT, 0 };
		const int ready = ::poll(&writable, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
		if (ready < 0 && errno != EINTR)
			break;
		if (ready > 0 && mosquitto_loop_write(_mosq, PACKETS_PER_STEP) != MOSQ_ERR_SUCCESS)
			break;
	}
}

void MosquittoClient::watchSocket()
{
	unwatchSocket();
	const int fd = mosquitto_socket(_mosq);
	if (fd < 0)
		return;

	_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
	connect(_readNotifier, &QSocketNotifier::activated, this, &MosquittoClient::readReady);
	_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
	_writeNotifier->setEnabled(false);
	connect(_writeNotifier, &QSocketNotifier::activated, this, &MosquittoClient::writeReady);
	_housekeeping = new QTimer(this);
	connect(_housekeeping, &QTimer::timeout, this, &MosquittoClient::housekeeping);
	_housekeeping->start(HOUSEKEEPING_MS);
}

void MosquittoClient::unwatchSocket()
{
	// The socket may be closed already: the notifiers stop now (before its
	// number is reused) and go once the step that noticed it has returned.
	for (QSocketNotifier** notifier : { &_readNotifier, &_writeNotifier })
	{
		if (*notifier != nullptr)
		{
			(*notifier)->setEnabled(false);
			(*notifier)->disconnect(this);
			(*notifier)->deleteLater();
			*notifier = nullptr;
		}
	}
	if (_housekeeping != nullptr)
	{
		_housekeeping->stop();
		_housekeeping->deleteLater();
		_housekeeping = nullptr;
	}
}
