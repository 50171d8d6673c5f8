#include <mqtt/MosquittoClient.h>

#include <utils/Logger.h>

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>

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

// SSL_VERIFY_NONE of OpenSSL: the certificate is not checked.
constexpr int TLS_VERIFY_NONE = 0;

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

	if (_connection.tls)
	{
		// the system's CAs; the host name is checked unless errors are ignored
		mosquitto_int_option(_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
		if (_connection.ignoreSslErrors)
		{
			mosquitto_tls_opts_set(_mosq, TLS_VERIFY_NONE, nullptr, nullptr);
			mosquitto_tls_insecure_set(_mosq, true);
		}
	}
	return true;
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
	const QByteArray host = _connection.host.toUtf8();
	errno = 0;
	const int result = mosquitto_connect_async(_mosq, host.constData(), _connection.port, KEEP_ALIVE_S);
	const int savedErrno = errno;
	if (result != MOSQ_ERR_SUCCESS)
	{
		connectionEnded(result, savedErrno);
		return;
	}
	watchSocket();
	afterLibraryCall(MOSQ_ERR_SUCCESS);
}

void MosquittoClient::disconnectFromHost()
{
	if (_mosq == nullptr)
		return;

	_closing = true;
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
	_state = State::Disconnected;
	unwatchSocket();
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
