#include <led-drivers/net/DriverNetHomeAssistant.h>

#include <led-drivers/DiscoveryQuery.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/HostPort.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <utils/ColorUtils.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

const QString API_STATE = QStringLiteral("/api/states/%1");
const QString API_SERVICE = QStringLiteral("/api/services/light/%1");
const QString SERVICE_ON = QStringLiteral("turn_on");
const QString SERVICE_OFF = QStringLiteral("turn_off");

QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonArray& array)
{
	return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// A lamp name goes into a request path: characters that would end or
// escape the path segment, blanks, and names of dots only are refused.
bool isValidLampName(const QString& name)
{
	static const QRegularExpression forbidden(QStringLiteral("[/?#%\\s]"));
	static const QRegularExpression dotsOnly(QStringLiteral("^\\.*$"));
	return !name.contains(forbidden) && !dotsOnly.match(name).hasMatch();
}

int clampedRound(double value)
{
	return static_cast<int>(std::clamp<long>(std::lround(value), 0L, 255L));
}

const char* numberOrDisabled(int value, QByteArray& text)
{
	text = (value < 1) ? QByteArray("disabled") : QByteArray::number(value);
	return text.constData();
}

} // namespace

DriverNetHomeAssistant::DriverNetHomeAssistant(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
{
}

DriverNetHomeAssistant::~DriverNetHomeAssistant() = default;

LedDevice* DriverNetHomeAssistant::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetHomeAssistant(deviceConfig);
}

bool DriverNetHomeAssistant::init(const QJsonObject& deviceConfig)
{
	// A later init (a retry) starts from an empty lamp list.
	_lightsInfo.clear();

	if (!LedDevice::init(deviceConfig))
		return false;

	const QString hostSetting = deviceConfig["homeAssistantHost"].toString("");
	_bearerToken = deviceConfig["longLivedAccessToken"].toString("");
	_transition = deviceConfig["transition"].toInt(0);
	_constantBrightness = deviceConfig["constantBrightness"].toInt(255);
	_isRestoreOrigState = deviceConfig["restoreOriginalState"].toBool(false);
	_maxRetry = deviceConfig["maxRetry"].toInt(60);

	// The setting is host[:port]; a scheme and a path given anyway are
	// dropped, the port decides. A text that names no server is retried like
	// a server that does not answer; a missing one leaves the device off.
	QString hostAndPort = hostSetting.trimmed();
	const qsizetype schemeEnd = hostAndPort.indexOf(QStringLiteral("://"));
	if (schemeEnd >= 0)
		hostAndPort = hostAndPort.mid(schemeEnd + 3);
	const qsizetype pathStart = hostAndPort.indexOf(QLatin1Char('/'));
	if (pathStart >= 0)
		hostAndPort.truncate(pathStart);
	const hostport::Target target = hostport::parse(hostAndPort, hostport::PortPart::Allowed);
	if (!target.valid && !target.missing)
	{
		setInError(target.error);
		setupRetry(RETRY_INTERVAL_MS);
		return false;
	}
	_hostName = target.host;
	_apiPort = target.port != 0 ? target.port : API_DEFAULT_PORT;

	_restApi = std::make_unique<ProviderRestApi>(_hostName, _apiPort);
	_restApi->addHeader("Authorization", QString("Bearer %1").arg(_bearerToken));
	_restApi->addHeader("Content-Type", "application/json");
	_restApi->addSecret(_bearerToken);

	QByteArray transitionText;
	QByteArray brightnessText;
	Debug(_log, "HomeAssistantHost     : %s", QSTRING_CSTR(hostSetting));
	Debug(_log, "RestoreOriginalState  : %s", _isRestoreOrigState ? "yes" : "no");
	Debug(_log, "Transition (ms)       : %s", numberOrDisabled(_transition, transitionText));
	Debug(_log, "ConstantBrightness    : %s", numberOrDisabled(_constantBrightness, brightnessText));
	Debug(_log, "Max retry             : %d", _maxRetry);

	const QJsonArray lamps = deviceConfig["lamps"].toArray();
	for (const QJsonValue& value : lamps)
	{
		if (!value.isObject())
			continue;
		const QJsonObject lamp = value.toObject();

		HomeAssistantLamp light;
		light.name = lamp["name"].toString("");
		light.colorModel = lamp["colorModel"].toInt(HomeAssistantLamp::RGB);
		light.currentBrightness = _constantBrightness;
		if (!isValidLampName(light.name))
		{
			_lightsInfo.clear();
			setInError(QString("Invalid lamp name [%1]").arg(light.name));
			return false;
		}

		Debug(_log, "Configured lamp (%s) : %s", light.colorModel != HomeAssistantLamp::RGB ? "HSV" : "RGB",
			QSTRING_CSTR(light.name));
		_lightsInfo.append(light);
	}

	QStringList names;
	for (const HomeAssistantLamp& lamp : _lightsInfo)
		names.append(lamp.name);
	_lamps.setLamps(names);

	return !target.missing && !_bearerToken.isEmpty() && !lamps.isEmpty();
}

int DriverNetHomeAssistant::write(const std::vector<ColorRgb>& ledValues)
{
	const int64_t now = UptimeClock::now();
	const int64_t lastUpdate = _lastUpdate;

	_restApi->setBasePath(API_SERVICE.arg(SERVICE_ON));

	size_t index = 0;
	for (HomeAssistantLamp& lamp : _lightsInfo)
	{
		// Lamps without a colour get nothing; colours past the last lamp are not sent.
		if (index >= ledValues.size() || !noteLampChange(static_cast<int>(index)))
			break;
		const ColorRgb& color = ledValues[index++];

		QJsonObject body;
		body["entity_id"] = lamp.name;
		if (_transition > 0)
			body["transition"] = _transition / 1000.0;

		int brightness = 0;
		if (lamp.colorModel == HomeAssistantLamp::HSV)
		{
			uint16_t hue = 0;
			float saturation = 0.0f;
			float luminance = 0.0f;
			ColorUtils::rgb2hsl(color.red, color.green, color.blue, hue, saturation, luminance);
			body["hs_color"] = QJsonArray{ hue, static_cast<int>(std::lround(saturation * 100.0)) };
			brightness = clampedRound(luminance * 255.0);
		}
		else
		{
			body["rgb_color"] = QJsonArray{ color.red, color.green, color.blue };
			brightness = clampedRound(0.2126 * color.red + 0.7152 * color.green + 0.0722 * color.blue);
		}

		bool periodic = false;
		if (_constantBrightness == 0)
		{
			lamp.currentBrightness = brightness;
			body["brightness"] = brightness;
		}
		else if (lamp.currentBrightness > 0)
		{
			if (brightness == 0)
			{
				lamp.currentBrightness = 0;
				body["brightness"] = 0;
			}
			else
			{
				periodic = true;
			}
		}
		else if (brightness > 0)
		{
			lamp.currentBrightness = _constantBrightness;
			body["brightness"] = _constantBrightness;
		}
		else
		{
			periodic = true;
		}

		// Every lamp of one frame compares with the same last refresh, so all of them refresh together.
		if (periodic && now - lastUpdate >= BRIGHTNESS_REFRESH_MS)
		{
			_lastUpdate = now;
			body["brightness"] = lamp.currentBrightness;
		}

		const httpResponse response = _restApi->post(compact(body));
		if (response.error())
		{
			setInError(response.getErrorReason());
			setupRetry(RETRY_INTERVAL_MS);
			break;
		}
	}
	return 0;
}

bool DriverNetHomeAssistant::setPowerState(bool on)
{
	if (!noteLampsChange())
		return false;

	QJsonArray entities;
	for (const HomeAssistantLamp& lamp : _lightsInfo)
		entities.append(lamp.name);

	_restApi->setBasePath(API_SERVICE.arg(on ? SERVICE_ON : SERVICE_OFF));
	const httpResponse response = _restApi->post(compact(QJsonObject{ { "entity_id", entities } }));
	if (response.error())
	{
		setInError(response.getErrorReason());
		setupRetry(RETRY_INTERVAL_MS);
		return false;
	}
	return true;
}

bool DriverNetHomeAssistant::powerOn()
{
	if (_isRestoreOrigState && !saveStates())
		return false;

	// The first frame a second or more from now sends the brightness.
	_lastUpdate = UptimeClock::now() - (BRIGHTNESS_REFRESH_MS - 1000);
	return setPowerState(true);
}

bool DriverNetHomeAssistant::powerOff()
{
	if (_isRestoreOrigState)
		return restoreState();
	return setPowerState(false);
}

bool DriverNetHomeAssistant::restoreState()
{
	if (_isRestoreOrigState)
		restoreStates();
	return true;
}

bool DriverNetHomeAssistant::saveStates()
{
	for (int index = 0; index < _lightsInfo.size(); ++index)
	{
		// a lamp changed and not put back shows the program's own colour
		if (!_lamps.wantsState(index))
			continue;
		const HomeAssistantLamp& lamp = _lightsInfo.at(index);
		_restApi->setBasePath(API_STATE.arg(lamp.name));
		const httpResponse response = _restApi->get();
		if (response.error())
		{
			setInError(response.getErrorReason());
			setupRetry(RETRY_INTERVAL_MS);
			return false;
		}

		const QJsonDocument body = response.getBody();
		if (body.isEmpty() || !body.isObject())
		{
			Error(_log, "The current state of the light %s is unknown", QSTRING_CSTR(lamp.name));
			_lamps.read(index, QJsonObject());
			continue;
		}

		const QJsonObject state = body.object();
		const bool known = state.contains("state") && !state["state"].isNull();
		const bool on = known && state["state"].toString("off").compare("on", Qt::CaseInsensitive) == 0;

		int brightness = -1;
		QJsonArray color;
		if (state["attributes"].isObject())
		{
			const QJsonObject attributes = state["attributes"].toObject();
			const QJsonValue brightnessValue = attributes["brightness"];
			brightness = (brightnessValue.isUndefined() || brightnessValue.isNull()) ? -1 : brightnessValue.toInt();

			if (lamp.colorModel == HomeAssistantLamp::RGB && attributes["rgb_color"].isArray())
				color = attributes["rgb_color"].toArray();
			else if (lamp.colorModel == HomeAssistantLamp::HSV && attributes["hs_color"].isArray())
				color = attributes["hs_color"].toArray();
		}
		// What puts the lamp back: nothing when the server names no state.
		QJsonObject kept;
		if (known)
		{
			kept["on"] = on;
			if (brightness >= 0)
				kept["brightness"] = brightness;
			if (!color.isEmpty())
				kept["color"] = color;
		}
		_lamps.read(index, kept);

		const QString stateText = !known ? QString() : on ? QStringLiteral("state: ON") : QStringLiteral("state: OFF");
		const QString brightnessText = !known ? QString() : QString("brightness: %1").arg(brightness);
		const QString colorText =
			(lamp.colorModel == HomeAssistantLamp::RGB ? QStringLiteral("rgb: ") : QStringLiteral("hs: ")) +
			compact(color);
		Info(_log, "Saving state of %s: %s", QSTRING_CSTR(lamp.name),
			QSTRING_CSTR(QStringList({ stateText, brightnessText, colorText }).join(", ")));
	}
	return true;
}

void DriverNetHomeAssistant::restoreStates()
{
	std::vector<ProviderRestApi::Call> calls;
	// the lamps each call puts back
	std::vector<std::vector<int>> putBack;
	QJsonArray unknown;
	std::vector<int> unknownLamps;
	for (const int index : _lamps.changed())
	{
		if (index >= _lightsInfo.size())
			continue;
		const HomeAssistantLamp& lamp = _lightsInfo.at(index);
		const QJsonObject kept = _lamps.kept(index);
		if (!kept.contains("on"))
		{
			unknown.append(lamp.name);
			unknownLamps.push_back(index);
			continue;
		}

		QJsonObject body;
		body["entity_id"] = lamp.name;
		if (kept.contains("brightness"))
			body["brightness"] = kept["brightness"];
		if (kept.contains("color"))
			body[lamp.colorModel == HomeAssistantLamp::HSV ? "hs_color" : "rgb_color"] = kept["color"];

		const QString text = compact(body);
		Info(_log, "Restoring state of %s: %s", QSTRING_CSTR(lamp.name), QSTRING_CSTR(text));
		_restApi->setBasePath(API_SERVICE.arg(kept["on"].toBool() ? SERVICE_ON : SERVICE_OFF));
		calls.push_back({ QNetworkAccessManager::PostOperation, _restApi->requestUrl(), text, putBackReplyMs() });
		putBack.push_back({ index });
	}
	if (!unknown.isEmpty())
	{
		// changed without a known state: switched off, as without restoring
		const QString text = compact(QJsonObject{ { "entity_id", unknown } });
		Info(_log, "Switching off the lamps whose state is not known: %s", QSTRING_CSTR(compact(unknown)));
		_restApi->setBasePath(API_SERVICE.arg(SERVICE_OFF));
		calls.push_back({ QNetworkAccessManager::PostOperation, _restApi->requestUrl(), text, putBackReplyMs() });
		putBack.push_back(unknownLamps);
	}

	// A lamp whose call failed keeps its state, to be put back at the next switch-off.
	const std::vector<httpResponse> responses = _restApi->executeAll(calls);
	for (size_t call = 0; call < responses.size() && call < putBack.size(); ++call)
	{
		if (!responses[call].error())
		{
			for (const int index : putBack[call])
				_lamps.putBack(index);
		}
	}
}

QJsonObject DriverNetHomeAssistant::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert("ledDeviceType", _activeDeviceType);

	QJsonArray deviceList;
	for (const DiscoveryRecord& record : orvexium::leds::askDiscoveryRegistry(_discoveryWrapper, "getHomeAssistant"))
	{
		// The server's API is on its default port, whatever port the record holds.
		const QString value = QString("%1:%2").arg(record.address).arg(API_DEFAULT_PORT);
		QJsonObject device;
		device.insert("value", value);
		device.insert("name", QString("%1 (%2)").arg(value, record.hostName));
		deviceList.append(device);
	}
	devicesDiscovered.insert("devices", deviceList);

	Debug(_log, "devicesDiscovered: [%s]", QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}

static const bool isDriverNetHomeAssistantRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("home_assistant", "leds_group_2_network", DriverNetHomeAssistant::construct);
