#include <mqtt/mqtt.h>

#include <api/OrvexAPI.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/MessageText.h>
#include <mqtt/MosquittoClient.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonObject>
#include <QJsonParseError>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

const QString API_REQUEST_TOPIC = QStringLiteral("%1/JsonAPI");
const QString API_RESPONSE_TOPIC = QStringLiteral("%1/JsonAPI/response");
const QString DEFAULT_CUSTOM_TOPIC = QStringLiteral("Orvexium");

constexpr int API_QOS = 2;
constexpr int DRIVER_QOS = 0;

const char* yesNo(bool value)
{
	return value ? "YES" : "NO";
}

// The replies as one JSON array, each with its envelope members first, as
// every other transport writes them.
QByteArray replyText(const QJsonDocument& result)
{
	if (!result.isArray())
		return result.toJson(QJsonDocument::Compact);

	QByteArray text("[");
	const QJsonArray replies = result.array();
	for (qsizetype i = 0; i < replies.size(); ++i)
	{
		if (i > 0)
			text.append(',');
		// the collector holds the API's messages, all of them objects
		text.append(JsonUtils::messageText(replies.at(i).toObject()));
	}
	text.append(']');
	return text;
}

} // namespace

mqtt::mqtt(const QJsonDocument& mqttConfig, ClientFactory clientFactory)
	: QObject(nullptr)
	, _log(Logger::getInstance(QStringLiteral("MQTT"), Logger::INFO))
	, _clientFactory(std::move(clientFactory))
{
	if (!_clientFactory)
	{
		_clientFactory = [](const MqttClient::Connection& connection, Logger* log, QObject* parent) -> MqttClient* {
			return new MosquittoClient(connection, log, parent);
		};
	}

	connect(GlobalSignals::getInstance(), &GlobalSignals::SignalMqttLastWill, this, &mqtt::handleSignalMqttLastWill,
		Qt::UniqueConnection);
	handleSettingsUpdate(settings::type::mqtt, mqttConfig);
}

mqtt::~mqtt()
{
	Info(_log, "Prepare to shutdown");
	// What was queued for this object before its release is still carried out:
	// above all the shutdown's request to publish the last wills, which may
	// not have had its turn before the thread was told to end.
	if (thread() == QThread::currentThread())
		QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
	stop();
	Info(_log, "MQTT server is closed");
}

void mqtt::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::mqtt)
		return;

	const QJsonObject section = config.object();
	_enabled = section.value(QLatin1String("enable")).toBool(false);
	_host = section.value(QLatin1String("host")).toString();
	_port = section.value(QLatin1String("port")).toInt(1883);
	_username = section.value(QLatin1String("username")).toString();
	_password = section.value(QLatin1String("password")).toString();
	_isSsl = section.value(QLatin1String("is_ssl")).toBool(false);
	_ignoreSslErrors = section.value(QLatin1String("ignore_ssl_errors")).toBool(false);
	_customTopic = section.value(QLatin1String("custom_topic")).toString().trimmed();
	if (_customTopic.isEmpty())
		_customTopic = DEFAULT_CUSTOM_TOPIC;
	_disableApiAccess = section.value(QLatin1String("disableApiAccess")).toBool(false);
	_maxRetry = section.value(QLatin1String("maxRetry")).toInt(120);

	if (_initialized)
	{
		stop();
		if (_enabled)
			start(_host, _port, _username, _password, _isSsl, _ignoreSslErrors, _customTopic);
	}
	_initialized = true;
}

void mqtt::begin()
{
	if (_initialized && _enabled)
		start(_host, _port, _username, _password, _isSsl, _ignoreSslErrors, _customTopic);
}

void mqtt::start(QString host, int port, QString username, QString password, bool is_ssl, bool ignore_ssl_errors,
	QString customTopic)
{
	if (_client != nullptr)
		return;

	_requestTopic = API_REQUEST_TOPIC.arg(customTopic);
	_responseTopic = API_RESPONSE_TOPIC.arg(customTopic);

	// the password itself is never logged
	Info(_log, "Starting the MQTT connection. Address: %s:%i. Protocol: %s. Authentication: %s, Ignore errors: %s",
		QSTRING_CSTR(host), port, is_ssl ? "SSL" : "NO SSL", yesNo(!username.isEmpty() || !password.isEmpty()),
		yesNo(ignore_ssl_errors));
	if (_disableApiAccess)
		Info(_log, "MQTT access to Orvexium API is disabled by user");
	else
		Info(_log, "MQTT topic: %s, MQTT response: %s", QSTRING_CSTR(_requestTopic), QSTRING_CSTR(_responseTopic));

	MqttClient::Connection connection;
	connection.host = host;
	connection.port = static_cast<quint16>(std::clamp(port, 0, 65535));
	connection.tls = is_ssl;
	connection.ignoreSslErrors = is_ssl && ignore_ssl_errors;

	// With TLS the name stays: the certificate is checked against it.
	if (!is_ssl && QHostAddress(host).isNull())
	{
		Info(_log, "The search for the name translated to the IP address has started...");
		const QHostInfo answer = QHostInfo::fromName(host);
		if (!answer.addresses().isEmpty())
			connection.host = answer.addresses().first().toString();
		Info(_log, "The search for IP has finished: %s => %s", QSTRING_CSTR(host), QSTRING_CSTR(connection.host));
	}

	_client = _clientFactory(connection, _log, this);
	_client->setClientId(QStringLiteral("Orvexium:%1").arg(QHostInfo::localHostName()));
	if (!username.isEmpty())
		_client->setUsername(username);
	if (!password.isEmpty())
		_client->setPassword(password.toLocal8Bit());

	connect(_client, &MqttClient::error, this, &mqtt::error);
	connect(_client, &MqttClient::connected, this, &mqtt::connected);
	connect(_client, &MqttClient::received, this, &mqtt::received);
	connect(_client, &MqttClient::disconnected, this, &mqtt::disconnected);
	_client->connectToHost();
}

void mqtt::stop()
{
	if (_client == nullptr)
		return;

	Info(_log, "Closing MQTT");
	disconnect(_client, nullptr, this, nullptr);
	_client->disconnectFromHost();
	_client->deleteLater();
	_client = nullptr;
}

void mqtt::connected()
{
	Info(_log, "Connected");

	// once, however often the client reports a connection
	GlobalSignals* hub = GlobalSignals::getInstance();
	disconnect(_subscribeConnection);
	disconnect(_publishConnection);
	_subscribeConnection = connect(hub, &GlobalSignals::SignalMqttSubscribe, this, &mqtt::handleSignalMqttSubscribe);
	_publishConnection = connect(hub, &GlobalSignals::SignalMqttPublish, this, &mqtt::handleSignalMqttPublish);

	removeRetryTimer();

	if (!_disableApiAccess && _client != nullptr)
		_client->subscribe(_requestTopic, API_QOS);
}

void mqtt::disconnected()
{
	Info(_log, "Disconnected");
	disconnect(_subscribeConnection);
	disconnect(_publishConnection);
}

void mqtt::error(int code)
{
	Error(_log, "Error: %s", QSTRING_CSTR(MqttClient::errorName(code)));
	startRetryTimer();
}

void mqtt::received(const QString& topic, const QByteArray& payload)
{
	if (topic != _requestTopic || payload.isEmpty())
	{
		emit GlobalSignals::getInstance()->SignalMqttReceived(topic, QString::fromUtf8(payload));
		return;
	}

	if (payload.size() > MAX_REQUEST_BYTES)
	{
		Warning(_log, "A JSON API message of %lld bytes exceeds the limit of %lld bytes and is dropped",
			static_cast<long long>(payload.size()), static_cast<long long>(MAX_REQUEST_BYTES));
		return;
	}

	QJsonParseError parseError{};
	const QJsonDocument request = QJsonDocument::fromJson(payload, &parseError);
	QByteArray reply;
	if (request.isNull())
	{
		reply = QStringLiteral("{\"success\" : false, \"error\" : \"%1 at offset: %2\"}")
					.arg(parseError.errorString())
					.arg(parseError.offset)
					.toUtf8();
	}
	else
	{
		QJsonDocument result;
		executeJson(QStringLiteral("MQTT"), request, result);
		reply = replyText(result);
		// login replies carry tokens
		Debug(_log, "JSON result: %s", QSTRING_CSTR(JsonUtils::maskSecrets(QString::fromUtf8(reply))));
	}

	if (_client != nullptr)
		_client->publish(_responseTopic, reply, API_QOS);
}

void mqtt::executeJson(const QString& peer, const QJsonDocument& request, QJsonDocument& result)
{
	if (_disableApiAccess)
	{
		Error(_log, "API access is disabled in MQTT configuration");
		return;
	}

	auto* api = new OrvexAPI(peer, _log, true, this, false);
	api->init();
	_replyCollector = QJsonArray();
	const QMetaObject::Connection collecting = connect(api, &OrvexAPI::SignalCallbackJsonMessage, this,
		[this](const QJsonObject& reply) { _replyCollector.append(reply); });

	if (request.isObject())
	{
		api->handleMessage(QString::fromUtf8(request.toJson(QJsonDocument::Indented)), QString());
	}
	else
	{
		for (const QJsonValue& element : request.array())
		{
			if (element.isObject())
				api->handleMessage(QString::fromUtf8(QJsonDocument(element.toObject()).toJson(QJsonDocument::Indented)),
					QString());
		}
	}

	result = QJsonDocument(_replyCollector);
	disconnect(collecting);
	api->deleteLater();
}

void mqtt::handleSignalMqttPublish(const QString& topic, const QString& payload)
{
	if (_client != nullptr)
		_client->publish(topic, payload.toUtf8(), DRIVER_QOS);
}

void mqtt::handleSignalMqttSubscribe(bool subscribe, const QString& topic)
{
	if (_client == nullptr)
		return;
	if (subscribe)
		_client->subscribe(topic, DRIVER_QOS);
	else
		_client->unsubscribe(topic);
}

void mqtt::handleSignalMqttLastWill(const QString& id, const QStringList& pairs)
{
	if (!id.isEmpty())
	{
		if (pairs.isEmpty())
			_lastWills.remove(id);
		else if (pairs.size() % 2 == 0)
			_lastWills.insert(id, pairs);
		return;
	}

	for (auto it = _lastWills.cbegin(); it != _lastWills.cend(); ++it)
	{
		const QStringList& will = it.value();
		for (qsizetype i = 0; i + 1 < will.size(); i += 2)
			handleSignalMqttPublish(will.at(i), will.at(i + 1));
	}
	_lastWills.clear();
}

// ---- reconnection

void mqtt::startRetryTimer()
{
	if (_maxRetry <= 0 || _retryTimer != nullptr)
		return;

	Info(_log, "Prepare to retry in %i seconds (limit: %i)", _retryIntervalMs / 1000, _maxRetry);
	_retryCounter = 0;
	_retryTimer = new QTimer(this);
	_retryTimer->setInterval(_retryIntervalMs);
	connect(_retryTimer, &QTimer::timeout, this, &mqtt::retryTick);
	_retryTimer->start();
}

void mqtt::retryTick()
{
	if (_client != nullptr && !_client->isConnectedToHost())
	{
		++_retryCounter;
		if (_retryCounter <= _maxRetry)
		{
			Info(_log, "Retrying %i/%i", _retryCounter, _maxRetry);
			_client->connectToHost();
			return;
		}
	}
	removeRetryTimer();
}

void mqtt::removeRetryTimer()
{
	if (_retryTimer == nullptr)
		return;

	Info(_log, "Removing retry timer");
	_retryTimer->stop();
	_retryTimer->disconnect(this);
	_retryTimer->deleteLater();
	_retryTimer = nullptr;
}
