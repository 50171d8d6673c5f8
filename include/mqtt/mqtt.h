#pragma once

// The program's connection to one MQTT broker. It carries the JSON API: a
// request published on "<topic>/JsonAPI" is handled by an API object made for
// that one message, and every reply it produced goes to
// "<topic>/JsonAPI/response" (a LUT installation keeps its object until the
// installation ended and its result went out the same way). It also lends
// the connection to the LED drivers through the MQTT signals of
// GlobalSignals: their publications and subscriptions while connected, every
// other received message, and the last wills it publishes when the program
// shuts down.
//
// One message costs a bounded amount: at most MAX_REQUESTS_PER_MESSAGE
// requests, replies of at most MAX_REPLY_BYTES. Request messages wait in a
// bounded queue and are answered one per turn of the event loop, at the pace
// their replies leave: while MAX_REPLIES_IN_FLIGHT replies are on their way
// none is answered. A full queue drops its oldest and the log says how many
// it dropped.
//
// Lives in a thread of its own (made by the daemon); every slot runs there.
// The settings section "mqtt" decides whether and where it connects; after an
// error it retries up to "maxRetry" times.

#include <mqtt/MqttClient.h>
#include <utils/ClientLimits.h>
#include <utils/settings.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class PeerLogGate;

class Logger;
class OrvexAPI;
class QTimer;

class mqtt : public QObject
{
	Q_OBJECT

public:
	// Makes the connection object of a start; the default makes a MosquittoClient.
	using ClientFactory = std::function<MqttClient*(const MqttClient::Connection& connection, Logger* log, QObject* parent)>;

	// A request message larger than this is dropped unread: the bound of the other JSON API transports.
	static constexpr qsizetype MAX_REQUEST_BYTES = 10 * 1024 * 1024;
	// Most requests in one message (an array); a longer one is answered with
	// one error and none of its requests is executed.
	static constexpr int MAX_REQUESTS_PER_MESSAGE = 100;
	// Most bytes of the replies to one message: as many as one JSON client may
	// leave unsent. The requests after the one whose reply passes it are not executed.
	static constexpr qint64 MAX_REPLY_BYTES = ClientLimits::MAX_UNSENT_BYTES;
	// The next message is answered only while fewer replies than this, and
	// fewer than MAX_REPLY_BYTES, are on their way to the broker.
	static constexpr int MAX_REPLIES_IN_FLIGHT = 16;
	// Messages that wait meanwhile: at most this many and this many bytes.
	static constexpr int MAX_QUEUED_MESSAGES = 1000;
	static constexpr qint64 MAX_QUEUED_BYTES = 16 * 1024 * 1024;
	static constexpr int DEFAULT_RETRY_INTERVAL_MS = 10000;

	// Applies the section without connecting; begin connects.
	explicit mqtt(const QJsonDocument& mqttConfig, ClientFactory clientFactory = ClientFactory());
	~mqtt() override;

	// Handles the request (an object, or an array of objects) as one local
	// client and gives every reply it produced, in order, as the text of one
	// JSON array of at most MAX_REPLY_BYTES (and one closing error reply when
	// the replies did not fit). An array of more than MAX_REQUESTS_PER_MESSAGE
	// elements gets one error and none of it is executed. A "lut-install"
	// among the requests reports its result later, as a message of its own.
	void executeJson(const QString& peer, const QJsonDocument& request, QByteArray& replies);

	// Request messages waiting for earlier replies to leave.
	int queuedMessages() const { return static_cast<int>(_queue.size()); }

	// For tests: the pause between reconnection attempts.
	void setRetryInterval(int intervalMs) { _retryIntervalMs = intervalMs; }
	// For tests: the bound of the replies to one message (MAX_REPLY_BYTES).
	void setMaxReplyBytes(qint64 bytes) { _maxReplyBytes = bytes; }

	QString requestTopic() const { return _requestTopic; }
	QString responseTopic() const { return _responseTopic; }

public slots:
	void begin();
	void start(QString host, int port, QString username, QString password, bool is_ssl, bool ignore_ssl_errors,
		QString customTopic);
	void stop();
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void handleSignalMqttSubscribe(bool subscribe, const QString& topic);
	void handleSignalMqttPublish(const QString& topic, const QString& payload);
	void handleSignalMqttLastWill(const QString& id, const QStringList& pairs);

private slots:
	void connected();
	void error(int code);
	void received(const QString& topic, const QByteArray& payload);
	void disconnected();
	void handlePublished();

private:
	void startRetryTimer();
	void retryTick();
	void removeRetryTimer();

	// Keeps the API object of a message whose "lut-install" still runs,
	// publishes its "lut-install-update" on the response topic and deletes
	// it when the installation ended.
	void keepForLutInstall(OrvexAPI* api);

	// Answers one request message and publishes the reply.
	void answer(const QByteArray& payload);
	bool mayAnswerNow() const;
	void enqueue(const QByteArray& payload);
	void scheduleQueue();
	void handleQueue();
	// The warning for the messages dropped since the last one.
	void reportDropped();
	void dropQueue();

	QString _requestTopic;
	QString _responseTopic;
	QString _customTopic;
	bool _enabled = false;
	QString _host;
	int _port = 1883;
	QString _username;
	QString _password;
	bool _isSsl = false;
	bool _ignoreSslErrors = false;
	int _maxRetry = 0;
	int _retryCounter = 0;
	int _retryIntervalMs = DEFAULT_RETRY_INTERVAL_MS;
	qint64 _maxReplyBytes = MAX_REPLY_BYTES;
	QTimer* _retryTimer = nullptr;
	bool _initialized = false;
	bool _disableApiAccess = false;
	QMap<QString, QStringList> _lastWills;
	Logger* _log;
	MqttClient* _client = nullptr;
	ClientFactory _clientFactory;
	QMetaObject::Connection _subscribeConnection;
	QMetaObject::Connection _publishConnection;

	QList<QByteArray> _queue;
	qint64 _queuedBytes = 0;
	bool _queueScheduled = false;
	// Messages dropped since the last warning, and when the first of them went.
	qint64 _dropped = 0;
	int64_t _firstDropMs = 0;

	// Lines a publisher can cause at will, by kind: five a minute, then a
	// summary of what was held back.
	PeerLogGate* _peerLog;
};
