#pragma once

// The MQTT client on libmosquitto, driven by the owning thread's event loop
// instead of a thread of the library's own: socket notifiers call the
// library's read and write steps (write only while it has bytes queued), a
// timer its keep-alive step. Connecting never blocks: a broker named by a
// host name is looked up asynchronously first (HostLookup), and the library
// is given the address; with TLS the certificate is still checked against
// the name, which the handshake also names (SNI). The library's callbacks
// only record what happened; the signals leave queued, so no slot runs
// inside the library.

#include <mqtt/MqttClient.h>

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSet>

class HostLookup;
struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;
class QTimer;

class MosquittoClient : public MqttClient
{
	Q_OBJECT

public:
	MosquittoClient(const Connection& connection, Logger* log, QObject* parent = nullptr);
	~MosquittoClient() override;

	void connectToHost() override;
	void disconnectFromHost() override;
	State state() const override { return _state; }

	// The error code for a result of the library and the errno that came with it.
	static int errorCodeFor(int result, int savedErrno);

protected:
	bool sendSubscribe(const QString& filter, int qos) override;
	bool sendUnsubscribe(const QString& filter) override;
	bool sendPublish(const QString& topic, const QByteArray& payload, int qos) override;

private:
	static void onConnect(struct mosquitto* mosq, void* self, int result);
	static void onDisconnect(struct mosquitto* mosq, void* self, int result);
	static void onMessage(struct mosquitto* mosq, void* self, const struct mosquitto_message* message);
	static void onPublish(struct mosquitto* mosq, void* self, int mid);

	bool createHandle();
	// The TLS context of a connection to `address`, checked against the broker's name.
	bool setUpTls(const QString& name);
	// Connects the library to the next address the broker's name led to;
	// false when none is left.
	bool connectToNextAddress();
	void readReady();
	void writeReady();
	void housekeeping();
	// After every call into the library: a closed socket ends the connection,
	// queued bytes switch the write notifier on.
	void afterLibraryCall(int result);
	void connectionEnded(int result, int savedErrno);
	// Writes what is queued, waiting for the socket at most timeoutMs.
	void flush(int timeoutMs);
	void watchSocket();
	void unwatchSocket();

	struct mosquitto* _mosq = nullptr;
	QSocketNotifier* _readNotifier = nullptr;
	QSocketNotifier* _writeNotifier = nullptr;
	QTimer* _housekeeping = nullptr;
	State _state = State::Disconnected;
	// The broker refused the CONNECT: that error is reported; the close that follows is not another.
	bool _refused = false;
	bool _closing = false;
	// Publications that left inside the library's publish call, before their id was known.
	QSet<int> _leftEarly;
	bool _publishing = false;
	// The lookup of the broker's name while one runs, and the addresses it
	// found: each is tried in turn until one takes the connection.
	QPointer<HostLookup> _lookup;
	QList<QHostAddress> _addresses;
	// Counts connection attempts: a step queued for an earlier one is dropped.
	int _attempt = 0;
};
