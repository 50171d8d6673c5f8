#pragma once

// The program's connection to one MQTT broker. It carries the JSON API: a
// request published on "<topic>/JsonAPI" is handled by an API object made for
// that one message, and every reply it produced goes to
// "<topic>/JsonAPI/response". It also lends the connection to the LED drivers
// through the MQTT signals of GlobalSignals: their publications and
// subscriptions while connected, every other received message, and the last
// wills it publishes when the program shuts down.
//
// Lives in a thread of its own (made by the daemon); every slot runs there.
// The settings section "mqtt" decides whether and where it connects; after an
// error it retries up to "maxRetry" times.

#include <mqtt/MqttClient.h>
#include <utils/settings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class Logger;
class QTimer;

class mqtt : public QObject
{
	Q_OBJECT

public:
	// Makes the connection object of a start; the default makes a MosquittoClient.
	using ClientFactory = std::function<MqttClient*(const MqttClient::Connection& connection, Logger* log, QObject* parent)>;

	// A request message larger than this is dropped unread: the bound of the other JSON API transports.
	static constexpr qsizetype MAX_REQUEST_BYTES = 10 * 1024 * 1024;
	static constexpr int DEFAULT_RETRY_INTERVAL_MS = 10000;

	// Applies the section without connecting; begin connects.
	explicit mqtt(const QJsonDocument& mqttConfig, ClientFactory clientFactory = ClientFactory());
	~mqtt() override;

	// Handles the request (an object, or an array of objects) as one local
	// client and gives every reply it produced, in order, as an array.
	void executeJson(const QString& peer, const QJsonDocument& request, QJsonDocument& result);

	// For tests: the pause between reconnection attempts.
	void setRetryInterval(int intervalMs) { _retryIntervalMs = intervalMs; }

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

private:
	void startRetryTimer();
	void retryTick();
	void removeRetryTimer();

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
	QTimer* _retryTimer = nullptr;
	bool _initialized = false;
	QJsonArray _replyCollector;
	bool _disableApiAccess = false;
	QMap<QString, QStringList> _lastWills;
	Logger* _log;
	MqttClient* _client = nullptr;
	ClientFactory _clientFactory;
	QMetaObject::Connection _subscribeConnection;
	QMetaObject::Connection _publishConnection;
};
