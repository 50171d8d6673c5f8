/*
 * Checks topics before they reach a concrete client and keeps the books on publications that have
 * not left yet. A public subscribe, unsubscribe or publish call is validated here, then handed to
 * the matching send method, which MosquittoClient implements. That subclass reports back through
 * publicationSent, publicationLeft and forgetPublications, which must keep the byte total equal to
 * the sum of the recorded sizes.
 */
#include <mqtt/MqttClient.h>

#include <utils/Logger.h>

#include <QStringList>

#include <iterator>

namespace {

// The longest topic MQTT can carry: its length is a 16-bit field.
constexpr qsizetype MAX_TOPIC_BYTES = 65535;

// The position is the error code, so the order must follow the codes: errorName indexes this table
// directly.
const char* const SOCKET_ERROR_NAMES[] = {
	"UnknownError",
	"SocketConnectionRefusedError",
	"SocketRemoteHostClosedError",
	"SocketHostNotFoundError",
	"SocketAccessError",
	"SocketResourceError",
	"SocketTimeoutError",
	"SocketDatagramTooLargeError",
	"SocketNetworkError",
	"SocketAddressInUseError",
	"SocketAddressNotAvailableError",
	"SocketUnsupportedSocketOperationError",
	"SocketUnfinishedSocketOperationError",
	"SocketProxyAuthenticationRequiredError",
	"SocketSslHandshakeFailedError",
	"SocketProxyConnectionRefusedError",
	"SocketProxyConnectionClosedError",
	"SocketProxyConnectionTimeoutError",
	"SocketProxyNotFoundError",
	"SocketProxyProtocolError",
	"SocketOperationError",
	"SocketSslInternalError",
	"SocketSslInvalidUserDataError",
	"SocketTemporaryError",
};

const char* const MQTT_ERROR_NAMES[] = {
	"MqttUnacceptableProtocolVersionError",
	"MqttIdentifierRejectedError",
	"MqttServerUnavailableError",
	"MqttBadUserNameOrPasswordError",
	"MqttNotAuthorizedError",
	"MqttNoPingResponse",
};

// Common to topic names and filters: present, no NUL, not too long.
bool isCarriable(const QString& topic)
{
	// The limit applies to the UTF-8 form, not to the characters: 40000 letters of two bytes each
	// make 80000 bytes and are refused.
	return !topic.isEmpty() && !topic.contains(QChar(u'\0')) && topic.toUtf8().size() <= MAX_TOPIC_BYTES;
}

} // namespace

MqttClient::MqttClient(const Connection& connection, Logger* log, QObject* parent)
	: QObject(parent)
	, _connection(connection)
	, _log(log)
{
}

MqttClient::~MqttClient() = default;

// MQTT codes are counted from MqttUnacceptableProtocolVersionError: a CONNACK result of 5 arrives
// as that value plus 4 and gives "MqttNotAuthorizedError". A code outside both tables gives a null
// string.
QString MqttClient::errorName(int code)
{
	constexpr int socketErrors = static_cast<int>(std::size(SOCKET_ERROR_NAMES));
	constexpr int mqttErrors = static_cast<int>(std::size(MQTT_ERROR_NAMES));
	if (code >= 0 && code < socketErrors)
		return QString::fromLatin1(SOCKET_ERROR_NAMES[code]);
	if (code >= MqttUnacceptableProtocolVersionError && code < MqttUnacceptableProtocolVersionError + mqttErrors)
		return QString::fromLatin1(MQTT_ERROR_NAMES[code - MqttUnacceptableProtocolVersionError]);
	return QString();
}

bool MqttClient::isValidTopicName(const QString& topic)
{
	return isCarriable(topic) && !topic.contains(QLatin1Char('+')) && !topic.contains(QLatin1Char('#'));
}

bool MqttClient::isValidTopicFilter(const QString& filter)
{
	if (!isCarriable(filter))
		return false;
	const QStringList levels = filter.split(QLatin1Char('/'));
	for (qsizetype i = 0; i < levels.size(); ++i)
	{
		const QString& level = levels[i];
		if (level.contains(QLatin1Char('+')) && level != QLatin1String("+"))
			return false;
		// "#" must fill the last level alone: "a/#" passes, "#/a" and "a#" do not. Empty levels,
		// as in "a//b", are accepted.
		if (level.contains(QLatin1Char('#')) && (level != QLatin1String("#") || i != levels.size() - 1))
			return false;
	}
	return true;
}

bool MqttClient::subscribe(const QString& filter, int qos)
{
	if (!isValidTopicFilter(filter))
	{
		// The filter may be up to any length here, so the log line shows its first 256 characters
		// at most.
		Error(_log, "Refusing to subscribe to an invalid topic filter: '%s'", QSTRING_CSTR(filter.left(256)));
		return false;
	}
	return sendSubscribe(filter, qos);
}

bool MqttClient::unsubscribe(const QString& filter)
{
	if (!isValidTopicFilter(filter))
	{
		Error(_log, "Refusing to unsubscribe from an invalid topic filter: '%s'", QSTRING_CSTR(filter.left(256)));
		return false;
	}
	return sendUnsubscribe(filter);
}

bool MqttClient::publish(const QString& topic, const QByteArray& payload, int qos)
{
	if (!isValidTopicName(topic))
	{
		Error(_log, "Refusing to publish to an invalid topic: '%s'", QSTRING_CSTR(topic.left(256)));
		return false;
	}
	return sendPublish(topic, payload, qos);
}

void MqttClient::publicationSent(int id, qint64 bytes)
{
	const auto previous = _inFlight.constFind(id);
	// A reused id replaces its entry, so the old size goes first: 100 bytes, then 40 under the
	// same id, leave a total of 40.
	if (previous != _inFlight.constEnd())
		_inFlightBytes -= previous.value();
	_inFlight.insert(id, bytes);
	_inFlightBytes += bytes;
}

void MqttClient::publicationLeft(int id)
{
	const auto found = _inFlight.constFind(id);
	// An id may be unknown, since MosquittoClient also reports messages that left before they were
	// recorded; the total then stays as it is.
	if (found == _inFlight.constEnd())
		return;
	_inFlightBytes -= found.value();
	_inFlight.erase(found);
}

void MqttClient::forgetPublications()
{
	_inFlight.clear();
	_inFlightBytes = 0;
}
