#pragma once

// The MQTT client as the program uses it: one connection to one broker with
// a client id and optional credentials and TLS, subscriptions with a QoS,
// publications and received messages. The protocol itself is the library's;
// this interface is what the program asks of it, so that the connection
// object (MosquittoClient) can be replaced by a fake in tests.
//
// A client lives in one thread and is used only there. Its outcomes arrive
// as signals: connected, disconnected, error (one of the codes below) and
// received. Topics MQTT forbids are refused here, with a log line, before they
// reach the broker (which would drop the connection).

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class Logger;

class MqttClient : public QObject
{
	Q_OBJECT

public:
	// Where and how to connect; the host is a name or an address literal.
	struct Connection
	{
		QString host;
		quint16 port = 1883;
		bool tls = false;
		// With TLS: accept a certificate that does not check out (self-signed,
		// another host name); without it the system's CAs and the host name
		// are checked.
		bool ignoreSslErrors = false;
	};

	// Error codes. Socket errors keep their numbers; a refused CONNACK and a
	// lost keep-alive are put above them.
	enum ErrorCode : int
	{
		UnknownError = 0,
		SocketConnectionRefusedError = 1,
		SocketRemoteHostClosedError = 2,
		SocketHostNotFoundError = 3,
		SocketSslHandshakeFailedError = 14,
		MqttUnacceptableProtocolVersionError = 0x10000,
		MqttIdentifierRejectedError = 0x10001,
		MqttServerUnavailableError = 0x10002,
		MqttBadUserNameOrPasswordError = 0x10003,
		MqttNotAuthorizedError = 0x10004,
		MqttNoPingResponse = 0x10005,
	};

	enum class State
	{
		Disconnected,
		Connecting,
		Connected,
	};

	MqttClient(const Connection& connection, Logger* log, QObject* parent = nullptr);
	~MqttClient() override;

	// The name of an error code ("SocketConnectionRefusedError"), empty for an unknown one.
	static QString errorName(int code);

	// May a message be published on this topic: not empty, no wildcard, no NUL, at most 65535 bytes.
	static bool isValidTopicName(const QString& topic);
	// May this filter be subscribed: not empty, "+" only as a whole level, "#" only as the whole last level.
	static bool isValidTopicFilter(const QString& filter);

	const Connection& connection() const { return _connection; }

	void setClientId(const QString& clientId) { _clientId = clientId; }
	QString clientId() const { return _clientId; }
	void setUsername(const QString& username) { _username = username; }
	void setPassword(const QByteArray& password) { _password = password; }

	// Starts a connection attempt (again, after an error); the outcome is a
	// signal. Does nothing while connecting or connected.
	virtual void connectToHost() = 0;
	// Sends what is queued (waiting at most 1 s), then DISCONNECT, and closes.
	virtual void disconnectFromHost() = 0;
	virtual State state() const = 0;
	bool isConnectedToHost() const { return state() == State::Connected; }

	// Refused with a log line (false) for a topic MQTT forbids; false as well
	// when not connected or when the library refuses.
	bool subscribe(const QString& filter, int qos);
	bool unsubscribe(const QString& filter);
	bool publish(const QString& topic, const QByteArray& payload, int qos);

	// The publications that have not left yet (QoS 0 until written to the
	// socket, QoS 1 and 2 until the broker confirmed them) and their payload
	// bytes: what a sender paces itself by. An ended connection forgets them.
	int publicationsInFlight() const { return static_cast<int>(_inFlight.size()); }
	qint64 bytesInFlight() const { return _inFlightBytes; }

signals:
	void connected();
	void disconnected();
	void error(int code);
	void received(const QString& topic, const QByteArray& payload);
	// A publication in flight has left.
	void published();

protected:
	// The checked operations of the implementation.
	virtual bool sendSubscribe(const QString& filter, int qos) = 0;
	virtual bool sendUnsubscribe(const QString& filter) = 0;
	virtual bool sendPublish(const QString& topic, const QByteArray& payload, int qos) = 0;

	// The implementation's account of its publications: one handed over under
	// `id`, one that left (an unknown id is ignored), all of them forgotten.
	void publicationSent(int id, qint64 bytes);
	void publicationLeft(int id);
	void forgetPublications();

	Connection _connection;
	Logger* _log;
	QString _clientId;
	QString _username;
	QByteArray _password;

private:
	QHash<int, qint64> _inFlight;
	qint64 _inFlightBytes = 0;
};
