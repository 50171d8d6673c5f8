/*
 * Drives Philips Hue lamps through their bridge, either with one REST request per light or with an
 * Entertainment stream that carries the colours of the lights in one datagram. init reads the
 * settings, chooses between the two ways and the two API versions, and fills _lights, whose order
 * decides which led colours which light. switchOn saves the lamps' states before it changes them;
 * after that write turns each frame into light colours, and switchOff ends the stream or hands
 * over to the base class. _lamps is shared by both ways: a change is noted there before it is
 * sent, so that restoreState puts back just the lamps that were touched.
 */
#include <led-drivers/net/DriverNetPhilipsHue.h>

#include <led-drivers/DiscoveryQuery.h>
#include <ssdp/SSDPDiscover.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/HostPort.h>
#include <led-drivers/net/HueFrames.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// The device's handshake attempts on the DTLS timer (time-outs 1, 2, 4, 8,
// 16 and 32 s apart: the sixth gives up, about 63 s after the start).
constexpr int HANDSHAKE_ATTEMPTS = 5;

// Waited after each of the two dark frames in stopStream; STREAM_END_PAUSE_MS is added once after
// the second, so going dark takes 5 + 5 + 25 = 35 ms of pauses.
constexpr unsigned long BLACK_FRAME_PAUSE_MS = 5;
constexpr unsigned long STREAM_END_PAUSE_MS = 25;
constexpr unsigned long STOP_RETRY_PAUSE_MS = 500;
// Counts the first attempt too: three requests with two pauses of STOP_RETRY_PAUSE_MS between
// them, so at most 1 s of waiting besides the requests.
constexpr int STOP_ATTEMPTS = 3;
constexpr unsigned long POWER_OFF_PAUSE_MS = 50;
constexpr unsigned long IDENTIFY_COLOR_MS = 1000;

const char* boolText(bool value)
{
	return value ? "true" : "false";
}

// Fixed notation keeps small values free of an exponent: 0.00004 becomes "0.0000", 0.31273 becomes
// "0.3127".
QString fixed4(double value)
{
	return QString::number(value, 'f', 4);
}

// A light id of a setting or group as text (numbers taken too).
QString idText(const QJsonValue& value)
{
	// Whole numbers come out without a decimal point, so 7 gives "7" and passes the integer check
	// in setLights, while 7.5 gives "7.5" and fails it. A value that is neither number nor text
	// gives an empty string.
	if (value.isDouble())
		return QString::number(value.toDouble(), 'g', 16);
	return value.toString();
}

// Body for a version-1 light: true gives {"on": true }.
QString powerState(bool on)
{
	return QString("{\"%1\": %2 }").arg("on", boolText(on));
}

// Version 2 nests the switch in an object of the same name: true gives {"on":{"on": true }}.
QString powerStateV2(bool on)
{
	return QString("{\"on\":{\"%1\": %2 }}").arg("on", boolText(on));
}

} // namespace

// The members of this class get their settings in init, not here, so an object is not ready for
// frames straight after construction.
DriverNetPhilipsHue::DriverNetPhilipsHue(const QJsonObject& deviceConfig)
	: LedDevicePhilipsHueBridge(deviceConfig)
{
}

DriverNetPhilipsHue::~DriverNetPhilipsHue() = default;

// Factory handed to the device registry at the end of the file; the object is created with new and
// passed to the caller.
LedDevice* DriverNetPhilipsHue::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetPhilipsHue(deviceConfig);
}

// ---- set-up ------------------------------------------------------------------------------------

bool DriverNetPhilipsHue::init(const QJsonObject& deviceConfig)
{
	// Kept whole because switchOn runs init again from it once the bridge's maps are loaded, and
	// setLights takes the configured light ids from it.
	_configBackup = deviceConfig;
	setVerbose(deviceConfig["verbose"].toBool(false));

	_switchOffOnBlack = deviceConfig["switchOffOnBlack"].toBool(true);
	_brightnessFactor = deviceConfig["brightnessFactor"].toDouble(1.0);
	_transitionTime = deviceConfig["transitiontime"].toInt(1);
	_isRestoreOrigState = deviceConfig["restoreOriginalState"].toBool(true);
	_maxRetry = deviceConfig["maxRetry"].toInt(60);
	const bool useEntertainmentAPI = deviceConfig["useEntertainmentAPI"].toBool(false);
	_useApiV2 = deviceConfig["useEntertainmentAPIV2"].toBool(false);
	// Compared with the brightness of a colour, which runs from 0 to 1, so a setting outside that
	// range is pulled to its nearer end.
	_blackLevel = std::clamp(deviceConfig["blackLevel"].toDouble(0.0), 0.0, 1.0);
	_onBlackTimeToPowerOff = deviceConfig["onBlackTimeToPowerOff"].toInt(100);
	_onBlackTimeToPowerOn = deviceConfig["onBlackTimeToPowerOn"].toInt(100);
	_candyGamma = deviceConfig["candyGamma"].toBool(true);
	_handshakeTimeoutMin = deviceConfig["handshakeTimeoutMin"].toInt(300);
	_handshakeTimeoutMax = deviceConfig["handshakeTimeoutMax"].toInt(1000);
	// Limited before the cast, which would otherwise wrap: 70000 becomes 65535 instead of 4464.
	// Negative values become 0, which the group check below rejects.
	_groupId = static_cast<quint16>(std::clamp(deviceConfig["groupId"].toInt(0), 0, 65535));
	_groupIdV2 = deviceConfig["entertainmentConfigurationId"].toString();
	_groupIdV2Bytes = _groupIdV2.toLatin1();
	// Holds back stream frames in write until the lights have been set up again.
	_isInitLeds = false;

	log("Max. retry count", "%d", _maxRetry);
	log("Off on Black", "%d", _switchOffOnBlack ? 1 : 0);
	log("Brightness Factor", "%f", _brightnessFactor);
	log("Transition Time", "%d", _transitionTime);
	log("Restore Original State", "%d", _isRestoreOrigState ? 1 : 0);
	log("Use Hue Entertainment API", "%d", useEntertainmentAPI ? 1 : 0);
	log("Use Hue Entertainment API V2", "%d", _useApiV2 ? 1 : 0);
	log("Brightness Threshold", "%f", _blackLevel);
	log("CandyGamma", "%d", _candyGamma ? 1 : 0);
	log("Time to power off the lamp on black", "%d", _onBlackTimeToPowerOff);
	log("Time to power on the lamp on signal", "%d", _onBlackTimeToPowerOn);
	log("SSL Handshake min", "%d", _handshakeTimeoutMin);
	log("SSL Handshake max", "%d", _handshakeTimeoutMax);

	// Choosing version 2 turns streaming on by itself, whatever useEntertainmentAPI says.
	_useEntertainmentAPI = useEntertainmentAPI || _useApiV2;
	if (_useEntertainmentAPI)
	{
		bool isGroupValid = false;
		if (_useApiV2)
		{
			log("Entertainment API Group-ID", "%s", QSTRING_CSTR(_groupIdV2));
			// The id goes into request paths.
			isGroupValid = !_groupIdV2.isEmpty() && isPathPart(_groupIdV2);
		}
		else
		{
			log("Entertainment API Group-ID", "%d", _groupId);
			isGroupValid = _groupId != 0;
		}
		if (!isGroupValid)
		{
			Error(_log, "Disabling usage of HueEntertainmentAPI: Group-ID is invalid");
			// For version 1 the device goes on with REST requests and the configured light ids.
			// Version 2 has no such second way: setLights then finds no channels and init fails.
			_useEntertainmentAPI = false;
		}
	}

	if (!LedDevicePhilipsHueBridge::init(deviceConfig))
		return false;

	_groupName = _useApiV2 ? getGroupNameV2(_groupIdV2) : getGroupName(_groupId);

	if (_isDeviceInError || !setLights())
		return false;

	// The lamps put back: each light of the streamed channels (version 2), each light driven (version 1).
	QStringList lampIds = _streamedLightsV2;
	// Version-1 ids are stored as decimal text because noteChangeOf looks them up in that form;
	// both places must keep the same spelling or a changed lamp is not found.
	if (!_useApiV2)
	{
		lampIds.clear();
		for (const PhilipsHueLight& light : _lights)
			lampIds.append(QString::number(light.id));
	}
	_lamps.setLamps(lampIds);

	_isInitLeds = true;
	if (_useEntertainmentAPI)
	{
		// Works on a copy, so the stream's own keys stay out of _configBackup. The DTLS connection
		// identifies itself with the user name and uses the client key as its pre-shared key. Keys
		// set here override entries of the same name in the device's settings.
		QJsonObject streamConfig = deviceConfig;
		streamConfig["refreshTime"] = 0;
		streamConfig["host"] = _hostName;
		streamConfig["sslport"] = _streamPort;
		streamConfig["servername"] = "Hue";
		streamConfig["forcedRefreshTime"] = STREAM_REFRESH_MS;
		streamConfig["psk"] = deviceConfig["clientkey"].toString();
		streamConfig["psk_identity"] = deviceConfig["username"].toString();
		streamConfig["seed_custom"] = DEFAULT_SEED_CUSTOM;
		streamConfig["hs_attempts"] = HANDSHAKE_ATTEMPTS;
		streamConfig["hs_timeout_min"] = _handshakeTimeoutMin;
		streamConfig["hs_timeout_max"] = _handshakeTimeoutMax;
		return ProviderUdpSSL::init(streamConfig);
	}

	// With REST every light needs its own request, so the interval grows with the number of
	// lights: five lights get five times the interval of one.
	setRefreshTime(REST_REFRESH_PER_LIGHT_MS * static_cast<int>(_lightsCount));
	return true;
}

// Builds _lights from the bridge's data. Version 2 makes one entry per channel of the
// entertainment configuration, and a channel can stand for several lamps. Version 1 makes one
// entry per lamp, taken from the group when streaming and otherwise from the configured ids. False
// means that no usable light was found.
bool DriverNetPhilipsHue::setLights()
{
	if (_useApiV2)
	{
		QJsonArray channels;
		if (_useEntertainmentAPI && !_groupIdV2.isEmpty())
			channels = getGroupChannelsV2(_groupIdV2);
		if (channels.isEmpty() && _useEntertainmentAPI)
		{
			// There is no list of configured ids to fall back on here, so the empty channel list
			// ends in the error at the bottom of this branch.
			_useEntertainmentAPI = false;
			Error(_log, "Group-ID [%s] is not usable - Entertainment API usage was disabled!", QSTRING_CSTR(_groupIdV2));
		}

		_lights.clear();
		_lights.reserve(static_cast<size_t>(channels.size()));
		QStringList channelIds;
		int index = 0;
		for (const QJsonValue& item : channels)
		{
			const QJsonObject channel = item.toObject();
			const QStringList lightIds = getChannelLightIdsV2(channel);
			const int channelId = channel["channel_id"].toInt(0);
			// The position in the channel list is also the position of the led: applyColors gives
			// ledValues[i] to _lights[i].
			_lights.emplace_back(_log, channelId, channel, lightIds, index++);
			channelIds.append(QString::number(channelId));
		}

		_lightsCount = static_cast<unsigned int>(_lights.size());
		log("Light-IDs configured", "%d", static_cast<int>(_lightsCount));
		if (_lightsCount > 0)
		{
			log("Light-IDs", "%s", QSTRING_CSTR(channelIds.join(", ")));
			return true;
		}
		setInError("No light-IDs configured");
		Error(_log, "No usable lights found!");
		return false;
	}

	_lightIds.clear();
	QJsonArray ids;
	if (_useEntertainmentAPI && _groupId != 0)
		ids = getGroupLights(_groupId);
	if (ids.isEmpty())
	{
		if (_useEntertainmentAPI)
		{
			// A group without lights leads back to REST. Clearing the flag here also makes init
			// take its REST branch instead of opening the DTLS set-up.
			_useEntertainmentAPI = false;
			Error(_log, "Group-ID [%u] is not usable - Entertainment API usage was disabled!",
				static_cast<unsigned>(_groupId));
		}
		ids = _configBackup["lightIds"].toArray();
	}

	QStringList appended;
	for (const QJsonValue& value : ids)
	{
		// Accepts 12 as well as "12". Entries such as 0, 70000, 7.5 or "abc" are skipped without
		// failing the set-up, and so is an id that was already taken, as two entries for one lamp
		// would compete for its colour.
		bool isNumber = false;
		const unsigned int id = idText(value).toUInt(&isNumber, 10);
		if (!isNumber || id == 0 || id > 0xFFFF)
			continue;
		const auto lightId = static_cast<quint16>(id);
		if (std::find(_lightIds.begin(), _lightIds.end(), lightId) != _lightIds.end())
			continue;
		_lightIds.push_back(lightId);
		appended.append(QString::number(id));
	}
	// Leds are matched to lights by ascending id, not by the order in the settings: for [7, 3, 5],
	// with all three at the bridge, the first led colours light 3. The ids logged below keep the
	// configured order.
	std::sort(_lightIds.begin(), _lightIds.end());

	log("Light-IDs configured", "%d", static_cast<int>(_lightIds.size()));
	if (_lightIds.empty())
	{
		setInError("No light-IDs configured");
		return false;
	}
	log("Light-IDs", "%s", QSTRING_CSTR(appended.join(", ")));
	return updateLights(_lightsMap);
}

// Replaces _lights with the entries of _lightIds that the bridge knows. Missing ones cost a
// warning only; the call fails when none is left.
bool DriverNetPhilipsHue::updateLights(const QMap<quint16, QJsonObject>& map)
{
	_lights.clear();
	_lights.reserve(_lightIds.size());
	int index = 0;
	for (const quint16 id : _lightIds)
	{
		const auto light = map.constFind(id);
		if (light == map.constEnd())
			Warning(_log, "Configured light-ID %d is not available at this bridge", id);
		else
			_lights.emplace_back(_log, id, light.value(), index, _onBlackTimeToPowerOff, _onBlackTimeToPowerOn);
		// Moves on for a missing light as well, so the index follows _lightIds: with 3, 5 and 7
		// configured and 5 missing, light 7 still gets index 2.
		++index;
	}

	_lightsCount = static_cast<unsigned int>(_lights.size());
	if (_lightsCount == 0)
	{
		Error(_log, "No usable lights found!");
		return false;
	}
	return true;
}

// ---- frames ------------------------------------------------------------------------------------

int DriverNetPhilipsHue::write(const std::vector<ColorRgb>& ledValues)
{
	if (_lights.empty() || _lightsCount == 0)
		return -1;

	// One led per light is the minimum; further leds are ignored.
	if (ledValues.size() < _lightsCount)
	{
		Error(_log, "More light-IDs configured than leds, each light-ID requires one led!");
		return -1;
	}

	applyColors(ledValues);
	// With REST the requests have already gone out from applyColors. A streamed frame is sent on
	// every call, even when no colour changed, and holds all lights. The result 0 says that the
	// frame was accepted, not that a lamp received it.
	if (_useEntertainmentAPI && _isInitLeds)
		writeStream();
	return 0;
}

// Converts each led to the gamut of its light and passes it on. Version 2 applies every colour at
// once. Version 1 with _switchOffOnBlack adds two timers per light, so that a short black does not
// switch the lamp off and a short flash does not switch it on.
void DriverNetPhilipsHue::applyColors(const std::vector<ColorRgb>& ledValues)
{
	if (_useApiV2)
	{
		for (size_t i = 0; i < _lights.size(); ++i)
		{
			PhilipsHueLight& light = _lights[i];
			const ColorRgb color = (i < ledValues.size()) ? ledValues[i] : ColorRgb::BLACK;
			light.colorRgb = color;
			const CiColor xy = PhilipsHueLight::rgbToCiColor(color, light.gamut, _candyGamma);
			// Sends a power request only for a light not yet marked as on; for the following
			// frames this returns without any traffic.
			setOnOffState(light, true);
			setColor(light, xy);
		}
		return;
	}

	const size_t count = std::min(_lights.size(), ledValues.size());
	for (size_t i = 0; i < count; ++i)
	{
		PhilipsHueLight& light = _lights[i];
		CiColor xy = PhilipsHueLight::rgbToCiColor(ledValues[i], light.gamut, _candyGamma);
		bool isApplied = true;

		if (_switchOffOnBlack)
		{
			// Nothing is applied unless a timer has run out, so the lamp holds its last colour
			// meanwhile. With both times at 100 ms: black at 1000 starts blackSince, black at 1050
			// changes nothing, black at 1100 switches off. Colour at 1200 starts colorSince, and
			// colour at 1300 switches on at half brightness; the frame after that uses the full
			// value.
			isApplied = false;
			bool isSwitchedOff = false;
			if (xy.bri <= _blackLevel)
			{
				const int64_t now = UptimeClock::now();
				if (light.blackSince != 0 && now - light.blackSince >= light.onBlackTimeToPowerOff)
				{
					// Black long enough: the light goes off.
					xy = CiColor{};
					if (light.on)
					{
						if (_useEntertainmentAPI)
						{
							// In stream mode setColor only stores the colour for the next
							// datagram, while the switch itself still goes out as a REST request.
							setColor(light, xy);
							setOnOffState(light, false);
						}
						else
						{
							setState(light, false, xy);
						}
					}
					isSwitchedOff = true;
				}
				else if (light.blackSince == 0)
				{
					light.blackSince = now;
				}
			}

			if (!isSwitchedOff && xy.bri > _blackLevel)
			{
				const int64_t now = UptimeClock::now();
				if (light.colorSince != 0 && now - light.colorSince >= light.onBlackTimeToPowerOn)
				{
					// Colour long enough: a light that is off comes back at half brightness.
					if (!light.on)
						xy.bri /= 2.0;
					isApplied = true;
				}
				else if (light.colorSince == 0)
				{
					light.colorSince = now;
				}
			}
		}

		if (isApplied)
		{
			if (_useEntertainmentAPI)
			{
				setOnOffState(light, true);
				setColor(light, xy);
			}
			else
			{
				setState(light, true, xy);
			}
		}

		// A dark frame restarts the wait for colour and a bright one the wait for black, so at
		// most one of the two timers runs at a time and only an unbroken stretch counts.
		if (xy.bri > _blackLevel)
			light.blackSince = 0;
		else
			light.colorSince = 0;
	}
}

int DriverNetPhilipsHue::restBrightness(double bri) const
{
	// Scales 0..1 to the bridge's brightness steps. With factor 1, 0.5 gives 127 and 0 gives 1;
	// with factor 2, 0.8 is capped at 254. The lower limit of 1 is applied before the factor, so a
	// factor below 0.5 can still bring the result down to 0.
	return static_cast<int>(std::lround(std::min(254.0, std::max(bri * 254.0, 1.0) * _brightnessFactor)));
}

void DriverNetPhilipsHue::setColor(PhilipsHueLight& light, CiColor color)
{
	if (light.isColorSet && light.color == color)
		return;

	// The stream packet is built from light.color, so the factor has to be in the stored value:
	// 0.8 with factor 1.5 is stored as 1.0. For REST the plain value is stored, because
	// restBrightness applies the factor when the request is written.
	if (_useEntertainmentAPI)
		color.bri = std::min(1.0, std::max(color.bri, 0.0) * _brightnessFactor);
	else
		sendColor(light, color);

	light.color = color;
	light.isColorSet = true;
}

void DriverNetPhilipsHue::sendColor(const PhilipsHueLight& light, const CiColor& color)
{
	// Noted first, because the lamp's saved state matters from the moment a request can reach it.
	// A refusal means that nothing is sent.
	if (!noteChangeOf(light))
		return;
	const QString state = QString("{\"%1\":[%2,%3],\"%4\":%5}")
							  .arg("xy", fixed4(color.x), fixed4(color.y), "bri", QString::number(restBrightness(color.bri)));
	setLightState(static_cast<unsigned int>(light.id), state);
}

// Sends just on a change of the remembered state unless force is set. light.on is updated before
// sending and does not depend on the bridge's answer.
void DriverNetPhilipsHue::setOnOffState(PhilipsHueLight& light, bool on, bool force)
{
	if (light.on == on && !force)
		return;

	light.on = on;
	sendPower(light, on);
}

// Sends the request without looking at or changing light.on; that is up to the callers. A
// version-2 channel can cover several lamps, and each gets its own request.
void DriverNetPhilipsHue::sendPower(const PhilipsHueLight& light, bool on)
{
	if (!noteChangeOf(light))
		return;
	if (_useApiV2)
	{
		for (const QString& lightId : light.lightIds)
			setLightStateV2(lightId, powerStateV2(on));
	}
	else
	{
		setLightState(static_cast<unsigned int>(light.id), powerState(on));
	}
}

// Gathers what differs from the remembered state of the light and sends it in as few requests as
// possible. Switching off can take two: first the colour with "on":true, then, after a pause,
// "on":false alone. An unchanged light causes no traffic.
void DriverNetPhilipsHue::setState(PhilipsHueLight& light, bool on, const CiColor& color)
{
	QString powerPart;
	QString statePart;

	if (light.on != on)
	{
		light.on = on;
		powerPart = QString("\"%1\":%2").arg("on", boolText(on));
	}

	if (light.transitionTime != _transitionTime)
	{
		light.transitionTime = _transitionTime;
		statePart += QString("\"%1\":%2,").arg("transitiontime").arg(_transitionTime);
	}

	if (!light.isColorSet || light.color != color)
	{
		// At most one colour per light every 100 ms; one that comes with a
		// change of power goes out anyway.
		const int64_t now = UptimeClock::now();
		// A colour that comes too early is not stored, so light.color still differs and a later
		// frame tries again. After an update at 1000, a new colour at 1060 is dropped and one at
		// 1100 is sent. A colour let through by a power change leaves lastColorUpdate as it was.
		bool isTaken = false;
		if (now - light.lastColorUpdate >= REST_COLOR_INTERVAL_MS)
		{
			light.lastColorUpdate = now;
			isTaken = true;
		}
		else if (!powerPart.isEmpty())
		{
			isTaken = true;
		}

		if (isTaken)
		{
			light.color = color;
			light.isColorSet = true;
			statePart += QString("\"%1\":[%2,%3],\"%4\":%5,")
							 .arg("xy", fixed4(color.x), fixed4(color.y), "bri",
								 QString::number(restBrightness(color.bri)));
		}
	}

	const bool isPowerOff = !powerPart.isEmpty() && !on;
	// The lamp is noted only if a request will follow, and once for both requests; a refusal drops
	// both.
	if ((!statePart.isEmpty() || isPowerOff) && !noteChangeOf(light))
		return;

	if (!statePart.isEmpty())
	{
		// Each piece above ends in a comma, and the last one would make the JSON invalid.
		statePart.chop(1);
		setLightState(static_cast<unsigned int>(light.id),
			"{" + QString("\"%1\":%2").arg("on", "true") + "," + statePart + "}");
	}

	if (isPowerOff)
	{
		QThread::msleep(POWER_OFF_PAUSE_MS);
		setLightState(static_cast<unsigned int>(light.id), "{" + powerPart + "}");
	}
}

// ---- power and saved states --------------------------------------------------------------------

bool DriverNetPhilipsHue::powerOn()
{
	return setPowerOfAll(true);
}

bool DriverNetPhilipsHue::powerOff()
{
	return setPowerOfAll(false);
}

bool DriverNetPhilipsHue::setPowerOfAll(bool on)
{
	// Before the device is ready nothing is sent, and this counts as success.
	if (!_isDeviceReady)
		return true;

	for (PhilipsHueLight& light : _lights)
	{
		// Sends to every light even if light.on already has this value, so that a lamp switched by
		// other means is brought into line as well.
		light.on = on;
		sendPower(light, on);
	}
	return true;
}

bool DriverNetPhilipsHue::storeState()
{
	if (!_isRestoreOrigState)
		return true;

	// A light changed and not put back shows the program's own colour: its
	// state is not read again. The end cuts the reads short.
	if (_useApiV2)
	{
		for (int lamp = 0; lamp < _lamps.count() && !isTerminated(); ++lamp)
		{
			if (!_lamps.wantsState(lamp))
				continue;
			const QJsonDocument reply = getLightStateV2(_lamps.id(lamp));
			const QJsonArray data = reply.object()["data"].toArray();
			if (!reply.isObject() || data.isEmpty())
			{
				// An empty object records that the read failed; restoreState turns an empty state
				// into a switch-off.
				_lamps.read(lamp, QJsonObject());
				continue;
			}
			const QJsonObject light = data.first().toObject();
			// Just these two parts of the reply are kept, since restoreState sends the kept object
			// back unchanged as the body of its request.
			_lamps.read(lamp, QJsonObject{ { "color", light["color"] }, { "on", light["on"] } });
		}
	}
	else if (!_lightIds.empty())
	{
		for (PhilipsHueLight& light : _lights)
		{
			if (isTerminated())
				break;
			const int lamp = _lamps.indexOf(QString::number(light.id));
			if (_lamps.wantsState(lamp))
				_lamps.read(lamp, light.saveOriginalState(getLightState(static_cast<unsigned int>(light.id)).object()));
		}
	}
	return true;
}

bool DriverNetPhilipsHue::restoreState()
{
	if (!_isRestoreOrigState)
		return true;

	// Every light changed gets its state back; one whose state is not known
	// is switched off, as without restoring. Lights never changed get nothing.
	const std::vector<int> changed = _lamps.changed();
	// answered[i] belongs to changed[i]: both branches append their requests in the order of
	// changed, and the loop at the end relies on that.
	std::vector<bool> answered;
	if (_useApiV2)
	{
		QList<QPair<QString, QString>> states;
		for (const int lamp : changed)
		{
			const QJsonObject kept = _lamps.kept(lamp);
			states.append({ _lamps.id(lamp), kept.isEmpty() ? powerStateV2(false)
															 : QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)) });
		}
		answered = setLightStatesV2(states, putBackReplyMs());
	}
	else
	{
		QList<QPair<unsigned int, QString>> states;
		for (const int lamp : changed)
		{
			const QJsonObject kept = _lamps.kept(lamp);
			states.append({ _lamps.id(lamp).toUInt(), kept.isEmpty() ? powerState(false)
																	 : QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)) });
		}
		answered = setLightStates(states, putBackReplyMs());
	}

	// A light not answered keeps its state, to be put back at the next switch-off.
	for (size_t i = 0; i < changed.size() && i < answered.size(); ++i)
	{
		if (answered[i])
			_lamps.putBack(changed[i]);
	}
	return true;
}

bool DriverNetPhilipsHue::noteChangeOf(const PhilipsHueLight& light)
{
	if (!_useApiV2)
		return noteLampChange(_lamps.indexOf(QString::number(light.id)));

	bool allowed = true;
	// The call stands to the left of && on purpose: every lamp of the channel is noted even after
	// one was refused. With the operands swapped, the first refusal would skip the rest.
	for (const QString& lightId : light.lightIds)
		allowed = noteLampChange(_lamps.indexOf(lightId)) && allowed;
	// a channel without lights of its own (an identification) changes every light
	return light.lightIds.isEmpty() ? noteLampsChange() : allowed;
}

// ---- switching ---------------------------------------------------------------------------------

void DriverNetPhilipsHue::stop()
{
	LedDevice::stop();
}

bool DriverNetPhilipsHue::switchOn()
{
	Info(_log, "Switching ON Philips Hue device");

	bool result = false;
	try
	{
		// A second switch-on must not open the stream again or save states, as the lamps already
		// show the program's colours.
		if (_isOn)
		{
			Debug(_log, "Philips is already enabled. Skipping.");
			result = true;
		}
		else if (isTerminated())
		{
			// nothing is switched on once the end has begun
			result = false;
		}
		else
		{
			bool isInitialised = _isDeviceInitialised;
			// The lights are set up here on the first switch-on for which initMaps succeeds. Later
			// ones reuse them.
			if (!isInitialised && initMaps())
			{
				init(_configBackup);
				_isDeviceInitialised = true;
				isInitialised = true;
			}

			if (isInitialised)
			{
				// openStream saves the lamps' states itself at the right moment. With REST
				// storeState has to come before powerOn, which already changes the lamps.
				if (_useEntertainmentAPI)
				{
					if (openStream())
						_isOn = true;
				}
				else if (storeState() && powerOn())
				{
					_isOn = true;
				}
			}

			// A failed attempt asks for another one after BRIDGE_RETRY_MS. The branch for a device
			// that is ending does not, so no retry is started during shutdown.
			result = _isOn;
			if (!_isOn)
				setupRetry(BRIDGE_RETRY_MS);
		}

		if (result && _isOn)
			Info(_log, "Philips Hue device is ON");
		else
			Warning(_log, "Could not set Philips Hue device ON");
	}
	catch (const std::exception&)
	{
		Error(_log, "Philips Hue error detected (ON)");
		Warning(_log, "Could not set Philips Hue device ON");
		result = false;
	}
	return result;
}

bool DriverNetPhilipsHue::switchOff()
{
	Info(_log, "Switching OFF Philips Hue device");

	bool result = false;
	try
	{
		if (_useEntertainmentAPI && _isStreamActive)
		{
			result = stopStream();
			// Cleared even if the bridge did not confirm the stop; otherwise the next switchOn
			// would take the device for running and skip openStream. The failure still shows in
			// the result.
			_isOn = false;
		}
		else
		{
			result = LedDevice::switchOff();
		}

		if (result && !_isOn)
			Info(_log, "Philips Hue device is OFF");
		else
			Warning(_log, "Could not set Philips Hue device OFF");
	}
	catch (const std::exception&)
	{
		Error(_log, "Philips Hue error detected (OFF)");
		Warning(_log, "Could not set Philips Hue device OFF");
		result = false;
	}
	return result;
}

// ---- the Entertainment stream ------------------------------------------------------------------

QString DriverNetPhilipsHue::ownerText() const
{
	// A version-1 owner is an app's key at the bridge.
	return _useApiV2 ? _streamOwner : shortKey(_streamOwner);
}

// Tells whether the group is streaming and, as a side effect, stores the owner of the stream in
// _streamOwner. False can also mean an error, so a caller that needs the difference has to look at
// _isDeviceInError, as openStream does.
bool DriverNetPhilipsHue::getGroupState()
{
	if (_useApiV2)
	{
		const QJsonObject group = getGroupStateV2(_groupIdV2)["data"].toArray().at(0).toObject();
		if (_isDeviceInError)
			return false;

		const QString status = group["status"].toString();
		log("Group state  ", "%s", QSTRING_CSTR(dumpJson(group)));
		log("Stream status ", "%s", QSTRING_CSTR(status));
		// An empty or unusable reply ends up here too, because reading a missing array entry or
		// key yields an empty value.
		if (status.isEmpty())
		{
			setInError("no Streaming Infos in Group found");
			return false;
		}
		_streamOwner = group["active_streamer"].toObject()["rid"].toString();
		return status == QLatin1String("active");
	}

	if (isVerbose())
		Debug(_log, "GetGroupState [%u]", static_cast<unsigned>(_groupId));
	const QJsonDocument reply = get(QString("%1/%2").arg("groups").arg(_groupId));
	if (_isDeviceInError)
		return false;

	const QJsonObject stream = reply["stream"].toObject();
	if (stream.isEmpty())
	{
		setInError("no Streaming Infos in Group found");
		return false;
	}
	_streamOwner = stream["owner"].toString();
	return stream["active"].toBool(false);
}

bool DriverNetPhilipsHue::setStreamGroupState(bool active)
{
	if (_useApiV2)
	{
		// The answer to the request is not used; the state is read back instead. A stream owned by
		// someone else counts as not active for this device, so stopping succeeds once the own
		// stream has ended, even if another app has taken over the group.
		setGroupStateV2(_groupIdV2, active);
		const bool isStreaming = getGroupState();
		_isStreamActive = isStreaming && isStreamOwner(_streamOwner);
		return active == _isStreamActive;
	}

	const char* activeText = boolText(active);
	const QJsonArray replies = setGroupState(_groupId, active).array();
	if (replies.isEmpty())
		return false;

	const QJsonObject first = replies.first().toObject();
	if (!first.contains("success"))
	{
		Warning(_log, "set stream to %s: Neither error nor success contained in Bridge response...", activeText);
		return false;
	}

	const QJsonObject success = first["success"].toObject();
	// The bridge may confirm in two forms. For group 3 it is either "/groups/3/stream/active":
	// true or "/groups/3/stream" with an object that contains "active"; the second is tried when
	// the first is absent.
	const QString activeKey = QString("/%1/%2/%3/%4").arg("groups", QString::number(_groupId), "stream", "active");
	if (success.contains(activeKey))
	{
		_isStreamActive = success[activeKey].toBool();
		return active == _isStreamActive;
	}

	const QJsonObject stream = success[QString("/%1/%2/%3").arg("groups", QString::number(_groupId), "stream")].toObject();
	if (stream.isEmpty())
	{
		setInError(QString("set stream to %1: Bridge response is not Valid").arg(activeText));
		return false;
	}
	_isStreamActive = stream["active"].toBool(false);
	return active == _isStreamActive;
}

bool DriverNetPhilipsHue::startStream()
{
	Debug(_log, "Start entertainment stream");
	const bool isStarted = setStreamGroupState(true);
	if (isStarted)
	{
		Debug(_log, "The stream has started.");
		// Every new stream counts its packets from 0 again; writeStream raises the number for each
		// version-2 packet.
		_streamSequence.store(0);
	}
	else
	{
		Error(_log, "The stream has NOT started.");
	}
	return isStarted;
}

// Ends the stream in a fixed order: dark frames while the connection still exists, then the
// connection, then the group's state at the bridge, and the lamps' own states last.
bool DriverNetPhilipsHue::stopStream()
{
	// Skipped when the original states are to be restored, as the lamps get their old colours back
	// anyway.
	if (!_lights.empty() && _isDeviceReady && _useEntertainmentAPI && !_isRestoreOrigState)
	{
		// The lights go dark before the stream ends.
		for (PhilipsHueLight& light : _lights)
		{
			light.color = CiColor{};
			light.isColorSet = true;
		}
		// Sent twice because a UDP datagram can get lost without notice.
		writeStream();
		QThread::msleep(BLACK_FRAME_PAUSE_MS);
		writeStream();
		QThread::msleep(BLACK_FRAME_PAUSE_MS);
		QThread::msleep(STREAM_END_PAUSE_MS);
	}

	closeNetwork();

	int attempts = 1;
	bool isStopped = setStreamGroupState(false);
	while (!isStopped && attempts < STOP_ATTEMPTS && !isTerminated())
	{
		Debug(_log, "Stop entertainment stream. Retrying...");
		QThread::msleep(STOP_RETRY_PAUSE_MS);
		++attempts;
		isStopped = setStreamGroupState(false);
	}
	// Shutting down: there is no time for more attempts.
	if (!isStopped && isTerminated())
		isStopped = true;

	// Runs whether or not the bridge confirmed the stop, so a failed stop does not leave the lamps
	// in the program's colours.
	putLampsBack();

	if (!isStopped)
	{
		Error(_log, "The stream has NOT stopped.");
		return false;
	}
	Debug(_log, "The stream has stopped");
	return true;
}

// Checks who uses the group, stops a stream of its own that is still active, then starts a new one
// and connects. A stream of another owner is left alone and makes the call fail.
bool DriverNetPhilipsHue::openStream()
{
	const bool isActive = getGroupState();
	if (!_isDeviceInError)
	{
		bool isFree = true;
		if (isActive)
		{
			if (isStreamOwner(_streamOwner))
			{
				Debug(_log, "Group: \"%s\" [%u/%s] is in use, try to stop stream", QSTRING_CSTR(_groupName),
					static_cast<unsigned>(_groupId), QSTRING_CSTR(_groupIdV2));
				// stopping the stream puts back the lights it changed
				if (stopStream())
				{
					Debug(_log, "Stream successful stopped");
				}
				else
				{
					Error(_log, "Group: \"%s\" [%u/%s] couldn't stop by user: \"%s\" - Entertainment API not usable",
						QSTRING_CSTR(_groupName), static_cast<unsigned>(_groupId), QSTRING_CSTR(_groupIdV2),
						QSTRING_CSTR(ownerText()));
					isFree = false;
				}
			}
			else
			{
				Error(_log,
					"Group: \"%s\" [%u/%s] is in use and owned by other user: \"%s\" - Entertainment API not usable",
					QSTRING_CSTR(_groupName), static_cast<unsigned>(_groupId), QSTRING_CSTR(_groupIdV2),
					QSTRING_CSTR(ownerText()));
				isFree = false;
			}
		}

		if (isFree && startStream())
		{
			// Comes before initNetwork, since after that frames can reach the lamps and their own
			// states could no longer be read. The group has to be streaming first, because the
			// bridge accepts the DTLS handshake only then.
			storeState();
			const bool isConnected = initNetwork();
			if (isConnected)
				Info(_log, "Philips Hue Entertaiment API successful connected! Start Streaming.");
			else
				Error(_log, "Philips Hue Entertaiment API not connected!");
			// A failed connection undoes nothing here. switchOn schedules a retry, and if the
			// bridge still reports the stream as active, that retry finds it as its own and stops
			// it first.
			return isConnected;
		}
	}

	Error(_log, "Philips Hue Entertaiment API could not initialisized!");
	return false;
}

// Packs the stored colours of all lights into _streamPacket, which is reused from frame to frame.
// A refused note returns before fetch_add, so no sequence number is used up.
void DriverNetPhilipsHue::writeStream()
{
	// the lights change once a datagram can reach them
	if (canWriteBytes() && !noteLampsChange())
		return;
	if (_useApiV2)
		hueframes::v2Packet(_streamPacket, _groupIdV2Bytes, _streamSequence.fetch_add(1), _lights);
	else
		hueframes::v1Packet(_streamPacket, _lights);
	writeBytes(static_cast<unsigned int>(_streamPacket.size()), _streamPacket.data());
}

// ---- discovery and identification --------------------------------------------------------------

QJsonObject DriverNetPhilipsHue::discover(const QJsonObject& /*params*/)
{
	// The result holds the device type and an array "devices", which is empty when neither the
	// registry nor the network search finds a bridge. The search runs only if the registry has no
	// entry.
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert("ledDeviceType", _activeDeviceType);

	QJsonArray devices;
	for (const DiscoveryRecord& record : orvexium::leds::askDiscoveryRegistry(_discoveryWrapper, "getPhilipsHUE"))
	{
		// mDNS announces the bridge's HTTPS port; its version-1 interface answers on 80.
		devices.append(QJsonObject{ { "ip", record.address }, { "port", record.port == 443 ? 80 : record.port } });
	}
	if (devices.isEmpty())
	{
		// the registry knows none (yet): ask the network, bridges name themselves in their SERVER header
		SSDPDiscover discover;
		discover.setSearchFilter(QStringLiteral("(.*)IpBridge(.*)"), QStringLiteral("SERVER"));
		if (discover.discoverServices(QStringLiteral("upnp:rootdevice"), QStringLiteral("LOCATION")) > 0)
			devices = discover.getServicesJson();
	}
	devicesDiscovered.insert("devices", devices);

	Debug(_log, "devicesDiscovered: [%s]", QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}

QJsonObject DriverNetPhilipsHue::getProperties(const QJsonObject& params)
{
	QJsonObject properties;

	// An unusable host or user name gives an empty object, without any request.
	const hostport::Target address = hostport::parse(params["host"].toString(), hostport::PortPart::Allowed);
	if (!address.valid)
		return properties;

	const QString user = params["user"].toString();
	if (!isPathPart(user))
	{
		Warning(_log, "%s get properties failed with error: '%s'", QSTRING_CSTR(_activeDeviceType), "Invalid user name");
		return properties;
	}

	// A port of 0 means that the host text named none; -1 is passed on in that case.
	initRestAPI(address.host, address.port != 0 ? address.port : -1, user);
	_restApi->setPath(params["filter"].toString());
	const httpResponse response = _restApi->get();
	if (response.error())
		Warning(_log, "%s get properties failed with error: '%s'", QSTRING_CSTR(_activeDeviceType),
			QSTRING_CSTR(response.getErrorReason()));

	// Added after a failed request too, so a caller finds the key "properties" whenever host and
	// user name were accepted.
	properties.insert("properties", response.getBody().object());
	return properties;
}

void DriverNetPhilipsHue::identify(const QJsonObject& params)
{
	// The copy is for the log alone; the user name is a key to the bridge and is masked there,
	// while params keeps the real value for the request below.
	QJsonObject shown = params;
	if (shown.contains("user"))
		shown["user"] = QStringLiteral("***");
	Debug(_log, "Device: [%s], params: [%s]", _isOn ? "ON" : "OFF",
		QJsonDocument(shown).toJson(QJsonDocument::Compact).constData());

	if (_isOn && _useApiV2)
	{
		// Red, green and blue on the channel, a second each, then the stream goes on.
		const std::vector<PhilipsHueLight> savedLights = _lights;
		// write works on _lights, so the list is swapped for a single entry and put back
		// afterwards with its colours. The entry has no lamp ids: it causes no power requests, and
		// noteChangeOf counts it as a change of every lamp. The calling thread is blocked for
		// about 3 s.
		const unsigned int savedCount = _lightsCount;
		const int channelId = params["channelId"].toInt(0);

		_lights.clear();
		_lights.emplace_back(_log, channelId, QJsonObject(), QStringList(), channelId);
		_lightsCount = 1;
		for (const ColorRgb& color : { ColorRgb::RED, ColorRgb::GREEN, ColorRgb::BLUE })
		{
			write(std::vector<ColorRgb>{ color });
			QThread::msleep(IDENTIFY_COLOR_MS);
		}
		_lights = savedLights;
		_lightsCount = savedCount;
		return;
	}

	const hostport::Target address = hostport::parse(params["host"].toString(), hostport::PortPart::Allowed);
	if (!address.valid)
		return;

	const QString user = params["user"].toString();
	if (!isPathPart(user))
	{
		Warning(_log, "%s identification failed with error: '%s'", QSTRING_CSTR(_activeDeviceType), "Invalid user name");
		return;
	}

	const int lightId = params["lightId"].toInt(0);
	initRestAPI(address.host, address.port != 0 ? address.port : -1, user);
	_restApi->setPath(QString("%1/%2/%3").arg("lights", QString::number(lightId), "state"));
	// Gives {"on":true,"alert":"select"}: the lamp is switched on and does one breathe cycle,
	// which also shows on a lamp that was off.
	const QString body = "{" + QString("\"%1\":%2,").arg("on", "true") + QString("\"%1\":\"%2\"").arg("alert", "select") + "}";
	const httpResponse response = _restApi->put(body);
	if (response.error())
		Warning(_log, "%s identification failed with error: '%s'", QSTRING_CSTR(_activeDeviceType),
			QSTRING_CSTR(response.getErrorReason()));
}

// The constant exists for its initialiser, which registers construct under "philipshue" when the
// program's static objects are set up.
static const bool isDriverNetPhilipsHueRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("philipshue", "leds_group_2_network", DriverNetPhilipsHue::construct);
