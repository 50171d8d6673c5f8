#include <mqtt/mqtt.h>

#include <api/OrvexAPI.h>
#include <json-utils/JsonUtils.h>
#include <json-utils/MessageText.h>
#include <mqtt/MosquittoClient.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/PeerLogGate.h>
#include <utils/UptimeClock.h>

#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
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

// Room kept at the end of the replies for the error reply that ends them;
// it names the request's command only when that is no longer than a command
// name can be, so the error always fits.
constexpr qsizetype ERROR_REPLY_ROOM = 1024;
constexpr qsizetype MAX_COMMAND_CHARS = 64;
// How much of the replies is masked and shown in the debug line.
constexpr qsizetype MASKED_PREFIX_BYTES = 4096;
constexpr int RESULT_EXCERPT_BYTES = 200;

constexpr int64_t DROP_REPORT_INTERVAL_MS = 60000;

// The kinds of lines a publisher can cause, as their summaries name them.
const QString OVERSIZED_LINES = QStringLiteral("Oversized JSON API messages dropped");
const QString RESULT_LINES = QStringLiteral("JSON results not logged");
const QString DISABLED_LINES = QStringLiteral("JSON API messages refused while API access is disabled");

// True when `json` is an array of more than `limit` elements. Only the
// commas between the array's own elements are counted, outside strings and
// nested values; the text is not checked otherwise (the parser does that),
// and the scan stops as soon as the limit is passed.
bool exceedsArrayLength(const QByteArray& json, int limit)
{
	// What the parser skips before the value: a UTF-8 byte-order mark and blanks.
	qsizetype i = json.startsWith("\xEF\xBB\xBF") ? 3 : 0;
	while (i < json.size() && QChar::isSpace(static_cast<uchar>(json[i])))
		++i;
	if (i >= json.size() || json[i] != '[')
		return false;

	int depth = 0;
	bool inString = false;
	int separators = 0;
	for (; i < json.size(); ++i)
	{
		const char c = json[i];
		if (inString)
		{
			if (c == '\\')
				++i;
			else if (c == '"')
				inString = false;
			continue;
		}
		switch (c)
		{
		case '"':
			inString = true;
			break;
		case '[':
		case '{':
			++depth;
			break;
		case ']':
		case '}':
			if (--depth <= 0)
				return false;
			break;
		case ',':
			if (depth == 1 && ++separators >= limit)
				return true;
			break;
		default:
			break;
		}
	}
	return false;
}

// An error reply of the API's envelope.
QByteArray envelopeError(const QString& error, const QString& command, int tan)
{
	QJsonObject reply;
	reply[QStringLiteral("success")] = false;
	reply[QStringLiteral("error")] = error;
	reply[QStringLiteral("command")] = command;
	reply[QStringLiteral("tan")] = tan;
	return JsonUtils::messageText(reply);
}

// The one reply to a message with too many requests.
QByteArray tooManyRequests()
{
	return '['
		+ envelopeError(QStringLiteral("A message may hold at most %1 requests: none of them was executed")
							.arg(mqtt::MAX_REQUESTS_PER_MESSAGE),
			QString(), 0)
		+ ']';
}

const char* yesNo(bool value)
{
	return value ? "YES" : "NO";
}

} // namespace

mqtt::mqtt(const QJsonDocument& mqttConfig, ClientFactory clientFactory)
	: QObject(nullptr)
	, _log(Logger::getInstance(QStringLiteral("MQTT"), Logger::INFO))
	, _clientFactory(std::move(clientFactory))
	, _peerLog(new PeerLogGate(_log, this, 5))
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

	// A name is looked up by the client when it connects, without holding
	// this thread; with TLS the certificate is checked against the name.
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
	connect(_client, &MqttClient::published, this, &mqtt::handlePublished);
	_client->connectToHost();
}

void mqtt::stop()
{
	if (_client == nullptr)
		return;

	Info(_log, "Closing MQTT");
	dropQueue();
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
	// their replies could not be sent
	dropQueue();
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
		if (_peerLog->admit(Logger::WARNING, OVERSIZED_LINES))
		{
			Warning(_log, "A JSON API message of %lld bytes exceeds the limit of %lld bytes and is dropped",
				static_cast<long long>(payload.size()), static_cast<long long>(MAX_REQUEST_BYTES));
		}
		return;
	}

	// Answered from the queue, one message per turn of the event loop: the
	// socket is read in between, so a flood cannot outrun the reading and
	// only the queue decides what is dropped.
	enqueue(payload);
	scheduleQueue();
}

void mqtt::answer(const QByteArray& payload)
{
	QByteArray reply;
	if (exceedsArrayLength(payload, MAX_REQUESTS_PER_MESSAGE))
	{
		// refused before parsing: a long array costs no more than its bytes
		reply = tooManyRequests();
	}
	else
	{
		QJsonParseError parseError{};
		const QJsonDocument request = QJsonDocument::fromJson(payload, &parseError);
		if (request.isNull())
		{
			reply = QStringLiteral("{\"success\" : false, \"error\" : \"%1 at offset: %2\"}")
						.arg(parseError.errorString())
						.arg(parseError.offset)
						.toUtf8();
		}
		else
		{
			executeJson(QStringLiteral("MQTT"), request, reply);
			// login replies carry tokens; the start is enough to follow what happens
			if (_peerLog->admit(Logger::DEBUG, RESULT_LINES))
			{
				Debug(_log, "JSON result: %s",
					QSTRING_CSTR(PeerLog::excerpt(
						JsonUtils::maskSecrets(QString::fromUtf8(reply.left(MASKED_PREFIX_BYTES))), RESULT_EXCERPT_BYTES)));
			}
		}
	}

	if (_client != nullptr)
		_client->publish(_responseTopic, reply, API_QOS);
}

bool mqtt::mayAnswerNow() const
{
	return _client == nullptr
		|| (_client->publicationsInFlight() < MAX_REPLIES_IN_FLIGHT && _client->bytesInFlight() < MAX_REPLY_BYTES);
}

void mqtt::enqueue(const QByteArray& payload)
{
	// the oldest go first: a client that floods the topic waits for its latest requests
	while (!_queue.isEmpty()
		&& (_queue.size() >= MAX_QUEUED_MESSAGES || _queuedBytes + payload.size() > MAX_QUEUED_BYTES))
	{
		_queuedBytes -= _queue.takeFirst().size();
		if (_dropped == 0)
			_firstDropMs = UptimeClock::now();
		++_dropped;
	}
	_queue.append(payload);
	_queuedBytes += payload.size();

	// a flood that never lets the queue run empty is still reported once a minute
	if (_dropped > 0 && UptimeClock::now() - _firstDropMs >= DROP_REPORT_INTERVAL_MS)
		reportDropped();
}

void mqtt::scheduleQueue()
{
	if (_queueScheduled || _queue.isEmpty())
		return;
	_queueScheduled = true;
	// reading, acknowledgements and the drivers' traffic go on in between
	QMetaObject::invokeMethod(this, &mqtt::handleQueue, Qt::QueuedConnection);
}

void mqtt::handleQueue()
{
	_queueScheduled = false;
	if (_queue.isEmpty() || !mayAnswerNow())
		return;

	const QByteArray payload = _queue.takeFirst();
	_queuedBytes -= payload.size();
	answer(payload);

	if (_queue.isEmpty())
		reportDropped();
	else
		scheduleQueue();
}

void mqtt::handlePublished()
{
	scheduleQueue();
}

void mqtt::reportDropped()
{
	if (_dropped == 0)
		return;
	Warning(_log,
		"%lld JSON API messages were dropped unanswered: they came faster than their replies could be sent "
		"(at most %d wait)",
		static_cast<long long>(_dropped), MAX_QUEUED_MESSAGES);
	_dropped = 0;
	_firstDropMs = 0;
}

void mqtt::dropQueue()
{
	if (!_queue.isEmpty())
	{
		Warning(_log, "%lld waiting JSON API messages were dropped unanswered: the connection ended",
			static_cast<long long>(_queue.size()));
	}
	_queue.clear();
	_queuedBytes = 0;
	reportDropped();
}

void mqtt::executeJson(const QString& peer, const QJsonDocument& request, QByteArray& replies)
{
	if (_disableApiAccess)
	{
		if (_peerLog->admit(Logger::ERROR, DISABLED_LINES))
			Error(_log, "API access is disabled in MQTT configuration");
		replies = QJsonDocument().toJson(QJsonDocument::Compact);
		return;
	}

	// The bound holds for what was parsed, whatever the text looked like.
	if (request.isArray() && request.array().size() > MAX_REQUESTS_PER_MESSAGE)
	{
		replies = tooManyRequests();
		return;
	}

	auto* api = new OrvexAPI(peer, _log, true, this, false);
	// the replies of one message go out together: this thread waits for those
	// another thread gives
	api->setWaitForAnswers(true);
	api->init();

	// The replies go straight into the text of the array; one that would
	// pass the bound ends the message (room is kept for the error reply).
	replies = QByteArray("[");
	bool first = true;
	bool full = false;
	const QMetaObject::Connection collecting = connect(api, &OrvexAPI::SignalCallbackJsonMessage, this,
		[&](const QJsonObject& reply) {
			if (full)
				return;
			const QByteArray text = JsonUtils::messageText(reply);
			if (replies.size() + text.size() + ERROR_REPLY_ROOM > _maxReplyBytes)
			{
				full = true;
				return;
			}
			if (!first)
				replies.append(',');
			replies.append(text);
			first = false;
		});

	const auto handle = [&](const QJsonObject& element) {
		api->handleMessage(QString::fromUtf8(QJsonDocument(element).toJson(QJsonDocument::Indented)), QString());
		if (!full)
			return;
		if (!first)
			replies.append(',');
		QString command = element.value(QLatin1String("command")).toString();
		if (command.size() > MAX_COMMAND_CHARS)
			command.clear();
		replies.append(envelopeError(QStringLiteral("The replies to one message may take at most %1 bytes: "
													"this reply and the requests after it were dropped")
										 .arg(_maxReplyBytes),
			command, element.value(QLatin1String("tan")).toInt(0)));
		first = false;
	};

	if (request.isObject())
	{
		handle(request.object());
	}
	else
	{
		const QJsonArray elements = request.array();
		for (const QJsonValue& element : elements)
		{
			if (full)
				break;
			if (element.isObject())
				handle(element.toObject());
		}
	}
	replies.append(']');

	disconnect(collecting);
	if (api->isInstallingLut())
		keepForLutInstall(api);
	else
		api->deleteLater();
}

void mqtt::keepForLutInstall(OrvexAPI* api)
{
	// The download belongs to the API object: it stays, a child of this
	// object, until the installation ended, and its result goes out as a
	// reply message of its own. Only one installation runs in the process,
	// so at most one such object waits.
	connect(api, &OrvexAPI::SignalCallbackJsonMessage, this, [this](const QJsonObject& reply) {
		if (reply.value(QLatin1String("command")).toString() != QLatin1String("lut-install-update"))
			return;
		if (_client != nullptr)
			_client->publish(_responseTopic, '[' + JsonUtils::messageText(reply) + ']', API_QOS);
	});
	connect(api, &OrvexAPI::SignalLutInstallEnded, api, &QObject::deleteLater);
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
