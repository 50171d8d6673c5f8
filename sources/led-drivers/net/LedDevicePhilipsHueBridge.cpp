/*
 * Talks to a Hue bridge over REST, in version 1 or 2 of its interface, and caches its lights and
 * groups in maps that the getters read. init() checks the settings, prepares the REST client and
 * has initMaps() load everything; only after that does the streaming base class start. get(),
 * put() and putAll() hand replies to checkApiError(), which can put the device in error. _useApiV2
 * selects paths, maps and authentication throughout, so both versions have parallel methods.
 * dumpJson() and maskText() take keys out of replies before these are logged.
 */
#include <led-drivers/net/LedDevicePhilipsHueBridge.h>

#include <led-drivers/net/HostPort.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <utils/Logger.h>

#include <QJsonValue>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// One flag for all devices. Relaxed access is enough, as no other data depends on when a change is
// seen.
std::atomic<bool> s_verbose{ false };

const QString API_RESOURCE = QStringLiteral("/clip/v2/resource");
const QString MASK = QStringLiteral("***");

// A value of a bridge reply as text; numbers (error types) without decimals.
QString jsonText(const QJsonValue& value)
{
	// Error types arrive as numbers; 901 becomes "901", the form that checkApiError() compares
	// with.
	if (value.isDouble())
		return QString::number(value.toDouble(), 'g', 16);
	return value.toVariant().toString();
}

QJsonValue documentValue(const QJsonDocument& doc)
{
	if (doc.isArray())
		return doc.array();
	if (doc.isObject())
		return doc.object();
	// A document that is neither array nor object gives null, which dumpJson() shows as empty
	// text.
	return QJsonValue();
}

// The name of a group or light: trimmed, without double quotes.
QString cleaned(const QJsonValue& value)
{
	return value.toString().trimmed().remove(QChar('"'));
}

QString route(const QString& a, const QString& b)
{
	return QString("%1/%2").arg(a, b);
}

QString route(const QString& a, const QString& b, const QString& c)
{
	return QString("%1/%2/%3").arg(a, b, c);
}

// The members of a version-1 "lights" or "groups" object under their numbers.
void fillById(const QJsonObject& members, QMap<quint16, QJsonObject>& map)
{
	// A reload starts empty, so members that the bridge no longer reports disappear.
	map.clear();
	for (auto it = members.begin(); it != members.end(); ++it)
		map.insert(it.key().toUShort(), it.value().toObject());
}

// The resources of one type in a version-2 reply's "data", put into the map
// under their `key` member (a later one of the same key replaces the
// earlier); returns them in their order.
QJsonArray collectResources(const QJsonDocument& doc, const QString& type, const QString& key,
	QMap<QString, QJsonObject>& map)
{
	map.clear();
	QJsonArray collected;
	// A reply without "data" counts as an empty list and leaves the map empty.
	for (const QJsonValue& item : doc["data"].toArray())
	{
		const QJsonObject resource = item.toObject();
		if (resource["type"].toString() != type)
			continue;
		map.insert(resource[key].toString(), resource);
		collected.append(resource);
	}
	return collected;
}

// Copies a value recursively, because the keys to hide can be at any depth. Scalars are returned
// unchanged.
QJsonValue withoutForeignKeys(const QJsonValue& value)
{
	if (value.isArray())
	{
		QJsonArray array;
		for (const QJsonValue& item : value.toArray())
			array.append(withoutForeignKeys(item));
		return array;
	}
	if (!value.isObject())
		return value;

	QJsonObject object;
	const QJsonObject source = value.toObject();
	for (auto it = source.begin(); it != source.end(); ++it)
	{
		// Every paired app's key.
		if (it.key() == QLatin1String("whitelist"))
			continue;
		QJsonValue member = withoutForeignKeys(it.value());
		// The key of the app that streams the group.
		if (it.key() == QLatin1String("stream") && member.isObject())
		{
			// Only a text is shortened, so a null owner still shows in the log that nobody
			// streams.
			QJsonObject stream = member.toObject();
			if (stream["owner"].isString())
				stream["owner"] = LedDevicePhilipsHueBridge::shortKey(stream["owner"].toString());
			member = stream;
		}
		object.insert(it.key(), member);
	}
	return object;
}

} // namespace

LedDevicePhilipsHueBridge::LedDevicePhilipsHueBridge(const QJsonObject& deviceConfig)
	: ProviderUdpSSL(deviceConfig)
{
}

LedDevicePhilipsHueBridge::~LedDevicePhilipsHueBridge() = default;

bool LedDevicePhilipsHueBridge::isVerbose()
{
	return s_verbose.load(std::memory_order_relaxed);
}

void LedDevicePhilipsHueBridge::setVerbose(bool verbose)
{
	s_verbose.store(verbose, std::memory_order_relaxed);
}

bool LedDevicePhilipsHueBridge::isPathPart(const QString& text)
{
	// Empty text passes, so callers that need a real id must test for emptiness themselves.
	if (text.isEmpty())
		return true;
	bool onlyDots = true;
	for (const QChar c : text)
	{
		// These characters would end the path part, start a query or fragment, or form an escape,
		// and the request would reach another resource. A part of dots only, such as "..", is
		// refused too, because it can move up the path; "a.b" is accepted.
		if (c == u'/' || c == u'?' || c == u'#' || c == u'%' || c == u'\\' || c.isSpace() || c.unicode() < 0x20 ||
			c.unicode() == 0x7F)
			return false;
		onlyDots = onlyDots && c == u'.';
	}
	return !onlyDots;
}

QString LedDevicePhilipsHueBridge::shortKey(const QString& key)
{
	// "abcdefgh" becomes "abcd***", enough to tell two keys apart in a log.
	return key.isEmpty() ? key : key.left(4) + MASK;
}

QString LedDevicePhilipsHueBridge::dumpJson(const QJsonValue& value) const
{
	// Foreign keys can be found only by their place in the structure, so they go first. The
	// device's own keys are then replaced in the finished text, wherever they occur.
	const QJsonValue cleanedValue = withoutForeignKeys(value);
	QString text;
	if (cleanedValue.isObject())
		text = QString::fromUtf8(QJsonDocument(cleanedValue.toObject()).toJson(QJsonDocument::Compact));
	else if (cleanedValue.isArray())
		text = QString::fromUtf8(QJsonDocument(cleanedValue.toArray()).toJson(QJsonDocument::Compact));

	return maskText(text);
}

QString LedDevicePhilipsHueBridge::maskText(QString text) const
{
	// An empty search text would match at every position and fill the result with masks, hence the
	// checks.
	if (!_userName.isEmpty())
		text.replace(_userName, MASK);
	if (!_clientKey.isEmpty())
		text.replace(_clientKey, MASK, Qt::CaseInsensitive);
	if (_restApi)
		text = _restApi->maskSecrets(text);
	return text;
}

void LedDevicePhilipsHueBridge::log(const char* name, const char* format, ...) const
{
	// vsnprintf() cuts a longer value to 1023 characters and still ends it with a zero.
	char value[1024];
	va_list arguments;
	va_start(arguments, format);
	std::vsnprintf(value, sizeof(value), format, arguments);
	va_end(arguments);

	const QString paddedName = QString::fromUtf8(name).leftJustified(30, QChar(' '));
	Debug(_log, "%s: %s", QSTRING_CSTR(paddedName), value);
}

bool LedDevicePhilipsHueBridge::init(const QJsonObject& deviceConfig)
{
	// A new attempt: an error of an earlier one does not fail this one.
	_isDeviceInError = false;

	// Works on a copy, as the refresh time may be set to 0 below. Both base class calls get this
	// copy, so neither sees the configured refresh time.
	QJsonObject config = deviceConfig;
	if (config["refreshTime"].toInt(0) > 0)
	{
		if (!_useEntertainmentAPI)
			Info(_log, "Device Philips Hue does not require setting refresh rate. Refresh time is ignored.");
		config["refreshTime"] = 0;
	}

	// Both keys must be stored before the first dump, because maskText() looks for them.
	_userName = config["username"].toString();
	_clientKey = config["clientkey"].toString();
	if (isVerbose())
		Debug(_log, "deviceConfig: [%s]", QSTRING_CSTR(dumpJson(maskedConfig(config))));

	// Calls the basic device setup directly, passing over ProviderUdpSSL. The streaming part is
	// initialised at the end, once the bridge has answered.
	if (!LedDevice::init(config))
		return false;

	log("DeviceType", "%s", QSTRING_CSTR(_activeDeviceType));
	log("LedCount", "%d", _ledCount);
	log("RefreshTime", "%d", _refreshTimerInterval_ms);

	// A text that names no bridge is retried like a bridge that does not answer.
	const hostport::Target target = hostport::parse(config["output"].toString(), hostport::PortPart::Allowed);
	if (!target.valid)
	{
		// Without any target there is nothing to reach later, so that case sets the error but
		// plans no retry.
		setInError(target.error);
		if (!target.missing)
			setupRetry(BRIDGE_RETRY_MS);
		return false;
	}

	_hostName = target.host;
	log("Hostname/IP", "%s", QSTRING_CSTR(_hostName));
	// -1 means that the settings name no port; it is reset here so that a port from an earlier
	// init() does not stay.
	_apiPort = -1;
	if (target.port != 0)
	{
		_apiPort = target.port;
		log("Port", "%d", _apiPort);
	}

	// The user name goes into every version-1 path.
	if (!isPathPart(_userName))
	{
		// No retry: the name comes from the settings and would fail again until they change.
		setInError("Invalid user name");
		return false;
	}

	initRestAPI(_hostName, _apiPort, _userName);
	if (initMaps())
		return ProviderUdpSSL::init(config);

	// The bridge may just be unreachable for the moment, so another attempt is scheduled.
	setupRetry(BRIDGE_RETRY_MS);
	return false;
}

bool LedDevicePhilipsHueBridge::initRestAPI(const QString& hostname, int port, const QString& user)
{
	// Version 2 has its own port, and one given in the settings is ignored.
	if (_useApiV2)
		port = _apiPortV2;

	// The client survives repeated init() calls; later ones only point it to the new host.
	if (!_restApi)
		_restApi = std::make_unique<ProviderRestApi>(hostname, port);
	else
		_restApi->setHost(hostname, port);

	// Registered before any request is made, so that maskSecrets() knows the user name from the
	// start.
	_restApi->addSecret(user);
	if (_useApiV2)
	{
		// Version 2 sends the key as a header and uses full paths. Version 1 carries the user name
		// in the base path, so its routes are relative: "lights/3/state" is appended to it.
		_restApi->setBasePath(QString());
		_restApi->addHeader("hue-application-key", user);
	}
	else
	{
		_restApi->setBasePath(QString("/api/%1/").arg(user));
	}
	return true;
}

bool LedDevicePhilipsHueBridge::initMaps()
{
	// One request returns all resources, and the maps below are filled from this single reply. In
	// version 1 the empty path reads everything under the base path.
	const QJsonDocument doc = _useApiV2 ? get(API_RESOURCE) : get(QString());
	if (isVerbose())
		Debug(_log, "doc: [%s]", QSTRING_CSTR(dumpJson(documentValue(doc))));

	if (doc.isEmpty())
		setInError("Could not read the bridge details");
	// Also catches an error that checkApiError() found in a reply that was not empty.
	if (_isDeviceInError)
		return false;

	if (_useApiV2)
	{
		setApplicationIdV2();
		// The version-2 resource list is not used for the bridge's own settings, which need a
		// request of their own.
		setBridgeConfig(get("/api/config"));
		setGroupMapV2(doc);
		setLightsMapV2(doc);
	}
	else
	{
		// Must come before the group step: an old bridge switches _useEntertainmentAPI off here,
		// and the groups are then not read.
		setBridgeConfig(doc);
		if (_useEntertainmentAPI)
			setGroupMap(doc);
		setLightsMap(doc);
	}
	return true;
}

QJsonDocument LedDevicePhilipsHueBridge::get(const QString& path)
{
	if (!_restApi)
		return QJsonDocument();

	// The path is kept in the client, so it has to be set again for every request.
	_restApi->setPath(path);
	const httpResponse response = _restApi->get();
	checkApiError(response.getBody());
	return response.getBody();
}

QJsonDocument LedDevicePhilipsHueBridge::put(const QString& path, const QString& content, bool suppressError)
{
	if (!_restApi)
		return QJsonDocument();

	_restApi->setPath(path);
	const httpResponse response = _restApi->put(content);
	// With suppressError an API error is logged as a warning and the device stays usable. The
	// reply is returned in either case.
	checkApiError(response.getBody(), suppressError);
	return response.getBody();
}

std::vector<bool> LedDevicePhilipsHueBridge::putAll(const QList<QPair<QString, QString>>& requests, int replyTimeoutMs)
{
	// One entry per request in the same order, false until a good reply proves otherwise. Without
	// a client all stay false.
	std::vector<bool> answered(static_cast<size_t>(requests.size()), false);
	if (!_restApi)
		return answered;

	std::vector<ProviderRestApi::Call> calls;
	for (const auto& [path, content] : requests)
	{
		// The path is set only to compose the URL, which is stored in the call at once; the next
		// round overwrites the path.
		_restApi->setPath(path);
		calls.push_back({ QNetworkAccessManager::PutOperation, _restApi->requestUrl(), content, replyTimeoutMs });
	}
	const std::vector<httpResponse> responses = _restApi->executeAll(calls);
	for (size_t i = 0; i < responses.size() && i < answered.size(); ++i)
	{
		// Evaluated before the transport result, so that each reply is checked and its error
		// recorded even if the transfer failed as well.
		const bool apiError = checkApiError(responses[i].getBody());
		answered[i] = !responses[i].error() && !apiError;
	}
	return answered;
}

bool LedDevicePhilipsHueBridge::checkApiError(const QJsonDocument& response, bool suppressError)
{
	if (isVerbose())
		Debug(_log, "Reply: [%s]", QSTRING_CSTR(dumpJson(documentValue(response))));

	// A version-2 reply is an object, never an error list.
	const QJsonArray list = response.array();
	if (list.isEmpty())
		return false;
	// Version 1 reports errors as a list of objects; the first entry decides.
	const QJsonObject first = list.first().toObject();
	if (!first.contains("error"))
		return false;

	// The bridge may quote the request, the user name in it.
	const QJsonObject error = first["error"].toObject();
	const QString address = maskText(jsonText(error["address"]));
	const QString description = maskText(jsonText(error["description"]));
	const QString type = maskText(jsonText(error["type"]));
	log("Error Type", "%s", QSTRING_CSTR(type));
	log("Error Address", "%s", QSTRING_CSTR(address));
	log("Error Address Description", "%s", QSTRING_CSTR(description));

	// 901: an internal error of the bridge that does not concern the request.
	if (type == QLatin1String("901"))
		return false;

	const QString reason = QString("(%1) %2, Resource:%3").arg(type, description, address);
	// Suppressing affects only the device state: the caller still gets true.
	if (suppressError)
		Warning(_log, "Suppresing error: %s", QSTRING_CSTR(reason));
	else
		setInError(reason);
	return true;
}

void LedDevicePhilipsHueBridge::setApplicationIdV2()
{
	// Cleared first, so that a failed request cannot leave the id of an earlier bridge or user
	// behind.
	_applicationID.clear();
	if (_restApi)
	{
		_restApi->setPath("/auth/v1");
		const httpResponse response = _restApi->get();
		const QMap<QString, QString> headers = response.getHeaders();
		for (auto it = headers.begin(); it != headers.end(); ++it)
		{
			// Header names are case-insensitive in HTTP but a map lookup is not, hence the loop
			// over all of them.
			if (it.key().compare(QLatin1String("hue-application-id"), Qt::CaseInsensitive) == 0)
				_applicationID = it.value();
		}
	}
	Debug(_log, "Application ID is %s", QSTRING_CSTR(_applicationID));
}

void LedDevicePhilipsHueBridge::setBridgeConfig(const QJsonDocument& doc)
{
	// The version-2 branch gets the settings object itself, while in version 1 it is the "config"
	// member of the full reply.
	const QJsonObject config = _useApiV2 ? doc.object() : doc["config"].toObject();
	if (isVerbose())
	{
		const QByteArray line = "jsonConfigInfo: [" + dumpJson(config).toUtf8() + "]\n";
		std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
		std::fflush(stdout);
	}

	const QString name = config["name"].toString();
	_deviceModel = config["modelid"].toString();
	const QString bridgeId = config["bridgeid"].toString();
	_deviceFirmwareVersion = config["swversion"].toString();
	_deviceAPIVersion = config["apiversion"].toString();

	const QStringList version = _deviceAPIVersion.split(QChar('.'), Qt::SkipEmptyParts);
	if (!version.isEmpty())
	{
		// "1.50.0" gives 1, 50 and 0; a part that is absent or not a number becomes 0. From 1.22
		// on the bridge counts as ready for entertainment, so "1.21.9" does not. Without any
		// version text the previous numbers stay.
		_apiMajor = version.value(0).toUInt();
		_apiMinor = version.value(1).toUInt();
		_apiPatch = version.value(2).toUInt();
		if (_apiMajor > 1 || (_apiMajor == 1 && _apiMinor >= 22))
			_isEntertainmentReady = true;
	}

	// Turns the wish for streaming off for good on this object; later steps see only the changed
	// flag.
	if (_useEntertainmentAPI && !_isEntertainmentReady)
	{
		Debug(_log, "Bridge is not Entertainment API Ready - Entertainment API usage was disabled!");
		_useEntertainmentAPI = _isEntertainmentReady;
	}

	log("Bridge Name", "%s", QSTRING_CSTR(name));
	log("Model", "%s", QSTRING_CSTR(_deviceModel));
	log("Bridge-ID", "%s", QSTRING_CSTR(bridgeId));
	log("SoftwareVersion", "%s", QSTRING_CSTR(_deviceFirmwareVersion));
	log("API-Version", "%u.%u.%u", _apiMajor, _apiMinor, _apiPatch);
	log("EntertainmentReady", "%d", _isEntertainmentReady ? 1 : 0);
}

void LedDevicePhilipsHueBridge::setLightsMap(const QJsonDocument& doc)
{
	const QJsonObject lights = doc["lights"].toObject();
	if (isVerbose())
		Debug(_log, "jsonLightsInfo: [%s]", QSTRING_CSTR(dumpJson(lights)));

	// The LED count follows the bridge, not the settings, and an empty bridge puts the device in
	// error.
	setLedCount(static_cast<int>(lights.size()));
	fillById(lights, _lightsMap);

	if (_ledCount > 0)
		log("Lights in Bridge found", "%d", _ledCount);
	else
		setInError("No light-IDs found at the Philips Hue Bridge");
}

void LedDevicePhilipsHueBridge::setGroupMap(const QJsonDocument& doc)
{
	const QJsonObject groups = doc["groups"].toObject();
	if (isVerbose())
		Debug(_log, "jsonGroupsInfo: [%s]", QSTRING_CSTR(dumpJson(groups)));

	// Unlike missing lights, missing groups are no error here; the getters report an unknown group
	// when it is asked for.
	fillById(groups, _groupsMap);
}

void LedDevicePhilipsHueBridge::setLightsMapV2(const QJsonDocument& doc)
{
	const QJsonArray lights = collectResources(doc, QStringLiteral("light"), QStringLiteral("id_v1"), _lightsMapV2);
	if (isVerbose())
		Debug(_log, "jsonLightsInfo: [%s]", QSTRING_CSTR(dumpJson(lights)));

	// Counts the map rather than the list, so lights that share an "id_v1" count once.
	setLedCount(static_cast<int>(_lightsMapV2.size()));
	if (_ledCount > 0)
		log("Lights in Bridge found", "%d", _ledCount);
	else
		setInError("No light-IDs found at the Philips Hue Bridge");
}

void LedDevicePhilipsHueBridge::setGroupMapV2(const QJsonDocument& doc)
{
	// Groups are stored under their "id", the same id that getGroupNameV2() and
	// getGroupChannelsV2() look up, while lights use "id_v1".
	const QJsonArray groups =
		collectResources(doc, QStringLiteral("entertainment_configuration"), QStringLiteral("id"), _groupsMapV2);
	if (isVerbose())
		Debug(_log, "jsonGroupsInfo: [%s]", QSTRING_CSTR(dumpJson(groups)));
}

QString LedDevicePhilipsHueBridge::getGroupName(quint16 groupId) const
{
	const auto group = _groupsMap.constFind(groupId);
	// An unknown group gives an empty name and a log entry but does not put the device in error.
	if (group == _groupsMap.constEnd())
	{
		Error(_log, "Group ID %u doesn't exists on this bridge", static_cast<unsigned>(groupId));
		return QString();
	}
	return cleaned(group.value()["name"]);
}

QString LedDevicePhilipsHueBridge::getGroupNameV2(const QString& groupId) const
{
	const auto group = _groupsMapV2.constFind(groupId);
	if (group == _groupsMapV2.constEnd())
	{
		Error(_log, "Group ID %s doesn't exists on this bridge", QSTRING_CSTR(groupId));
		return QString();
	}
	return cleaned(group.value()["name"]);
}

QJsonArray LedDevicePhilipsHueBridge::getGroupLights(quint16 groupId)
{
	const auto group = _groupsMap.constFind(groupId);
	if (group == _groupsMap.constEnd())
	{
		Error(_log, "Group ID %d doesn't exists on this bridge", groupId);
		return QJsonArray();
	}
	// Only groups of this type can be streamed to, so an ordinary room gives an empty list even if
	// it has lights.
	if (group.value()["type"].toString() != QLatin1String("Entertainment"))
	{
		Error(_log, "Group ID %d is not an entertainment group", groupId);
		return QJsonArray();
	}

	const QJsonArray lights = group.value()["lights"].toArray();
	const QString name = cleaned(group.value()["name"]);
	log("Entertainment Group found", "[%d] %s", groupId, QSTRING_CSTR(name));
	log("Lights in Group", "%d", static_cast<int>(lights.size()));
	Info(_log, "Entertainment Group [%d] \"%s\" with %d Lights found", groupId, QSTRING_CSTR(name),
		static_cast<int>(lights.size()));
	return lights;
}

QJsonArray LedDevicePhilipsHueBridge::getGroupChannelsV2(const QString& groupId)
{
	const auto group = _groupsMapV2.constFind(groupId);
	if (group == _groupsMapV2.constEnd())
	{
		Error(_log, "Group ID %s doesn't exists on this bridge", QSTRING_CSTR(groupId));
		return QJsonArray();
	}

	const QJsonArray channels = group.value()["channels"].toArray();
	const QString name = cleaned(group.value()["name"]);
	log("Entertainment Group found", "[%s] %s", QSTRING_CSTR(groupId), QSTRING_CSTR(name));
	log("Channels in Group", "%d", static_cast<int>(channels.size()));
	Info(_log, "Entertainment Group [%s] \"%s\" with %d channels found", QSTRING_CSTR(groupId), QSTRING_CSTR(name),
		static_cast<int>(channels.size()));
	return channels;
}

QStringList LedDevicePhilipsHueBridge::getChannelLightIdsV2(const QJsonObject& channel)
{
	// Follows each member of the channel from its entertainment service to the device that owns
	// it, and from there to that device's lights. This costs up to two requests per member. A
	// member whose chain breaks is skipped and the others still count.
	QStringList lightIds;
	for (const QJsonValue& member : channel["members"].toArray())
	{
		const QJsonObject service = member["service"].toObject();
		if (service["rtype"].toString() != QLatin1String("entertainment"))
			continue;

		// Resource ids become parts of request paths.
		const QString serviceId = service["rid"].toString();
		// isPathPart() accepts empty text, which would request the whole list here, so emptiness
		// is tested separately.
		if (serviceId.isEmpty() || !isPathPart(serviceId))
			continue;
		// If the request failed, at(0) gives an undefined value and then an empty object, so the
		// owner check below skips the member.
		const QJsonObject entertainment =
			get(route(API_RESOURCE, "entertainment", serviceId))["data"].toArray().at(0).toObject();

		const QJsonObject owner = entertainment["owner"].toObject();
		const QString deviceId = owner["rid"].toString();
		if (owner["rtype"].toString() != QLatin1String("device") || deviceId.isEmpty() || !isPathPart(deviceId))
			continue;

		const QJsonObject device = get(route(API_RESOURCE, "device", deviceId))["data"].toArray().at(0).toObject();
		for (const QJsonValue& item : device["services"].toArray())
		{
			const QJsonObject deviceService = item.toObject();
			if (deviceService["rtype"].toString() != QLatin1String("light"))
				continue;
			const QString lightId = deviceService["rid"].toString();
			lightIds.append(lightId);
			// The returned list belongs to this channel, but _streamedLightsV2 grows over all
			// calls and holds each light once, even if several channels share it.
			if (!_streamedLightsV2.contains(lightId))
				_streamedLightsV2.append(lightId);
		}
	}
	return lightIds;
}

QJsonDocument LedDevicePhilipsHueBridge::getLightState(unsigned int lightId)
{
	if (isVerbose())
		Debug(_log, "GetLightState [%u]", lightId);
	return get(route("lights", QString::number(lightId)));
}

QJsonDocument LedDevicePhilipsHueBridge::getLightStateV2(const QString& lightId)
{
	if (isVerbose())
		Debug(_log, "GetLightState [%s]", QSTRING_CSTR(lightId));
	// A malformed id is answered with an empty document, without a request.
	if (!isPathPart(lightId))
		return QJsonDocument();
	return get(route(API_RESOURCE, "light", lightId));
}

void LedDevicePhilipsHueBridge::setLightState(unsigned int lightId, const QString& state)
{
	// Uses the list form with a single entry; the result is dropped, so a caller that needs it
	// must use setLightStates().
	setLightStates({ { lightId, state } });
}

void LedDevicePhilipsHueBridge::setLightStateV2(const QString& lightId, const QString& state)
{
	setLightStatesV2({ { lightId, state } });
}

std::vector<bool> LedDevicePhilipsHueBridge::setLightStates(
	const QList<QPair<unsigned int, QString>>& states, int replyTimeoutMs)
{
	QList<QPair<QString, QString>> requests;
	for (const auto& [lightId, state] : states)
	{
		if (isVerbose())
			Debug(_log, "SetLightState [%u]: %s", lightId, QSTRING_CSTR(state));
		requests.append({ route("lights", QString::number(lightId), "state"), state });
	}
	// The result has one entry per state, in the order given.
	return putAll(requests, replyTimeoutMs);
}

std::vector<bool> LedDevicePhilipsHueBridge::setLightStatesV2(
	const QList<QPair<QString, QString>>& states, int replyTimeoutMs)
{
	QList<QPair<QString, QString>> requests;
	// the state of each request
	std::vector<size_t> sent;
	// Ids unfit for a path are not sent, so requests can be fewer than states. "sent" keeps the
	// original index: if the second of three ids is bad, it holds 0 and 2, the two answers go to
	// those places and entry 1 stays false.
	for (qsizetype i = 0; i < states.size(); ++i)
	{
		const auto& [lightId, state] = states.at(i);
		if (isVerbose())
			Debug(_log, "SetLightState [%s]: %s", QSTRING_CSTR(lightId), QSTRING_CSTR(state));
		if (isPathPart(lightId))
		{
			requests.append({ route(API_RESOURCE, "light", lightId), state });
			sent.push_back(static_cast<size_t>(i));
		}
	}
	const std::vector<bool> answers = putAll(requests, replyTimeoutMs);
	std::vector<bool> answered(static_cast<size_t>(states.size()), false);
	for (size_t k = 0; k < sent.size() && k < answers.size(); ++k)
		answered[sent[k]] = answers[k];
	return answered;
}

QJsonDocument LedDevicePhilipsHueBridge::setGroupState(quint16 groupId, bool isActive)
{
	// Gives {"stream":{"active":true}} or the same with false.
	const QString state = QString("{\"%1\":{\"%2\":%3}}").arg("stream", "active", isActive ? "true" : "false");
	// The last argument keeps a refusal from putting the device in error; the caller judges the
	// returned reply.
	return put(route("groups", QString::number(groupId)), state, true);
}

QJsonDocument LedDevicePhilipsHueBridge::getGroupStateV2(const QString& groupId)
{
	if (isVerbose())
		Debug(_log, "GetGroupState [%s]", QSTRING_CSTR(groupId));
	return get(route(API_RESOURCE, "entertainment_configuration", groupId));
}

QJsonDocument LedDevicePhilipsHueBridge::setGroupStateV2(const QString& groupId, bool isActive)
{
	if (isVerbose())
		Debug(_log, "SetGroupState [%s]: %s", QSTRING_CSTR(groupId), isActive ? "on" : "off");
	// Version 2 takes a command, "start" or "stop", instead of a flag. As in version 1, a refusal
	// is only logged as a warning.
	const QString state = QString("{\"action\":\"%1\"}").arg(isActive ? "start" : "stop");
	return put(route(API_RESOURCE, "entertainment_configuration", groupId), state, true);
}

bool LedDevicePhilipsHueBridge::isStreamOwner(const QString& owner) const
{
	// The bridge names the streaming app by its application id in version 2 and by its user name
	// in version 1. An empty owner means that nobody streams, and must not match an id that was
	// never read.
	return !owner.isEmpty() && owner == (_useApiV2 ? _applicationID : _userName);
}
