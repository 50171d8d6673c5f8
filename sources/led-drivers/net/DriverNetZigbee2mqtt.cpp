/*
 * Drives Zigbee lamps by publishing JSON messages for the zigbee2mqtt bridge through the
 * GlobalSignals hub, with one topic per lamp. The lamp list built in init() is what the power
 * methods and write() walk, and LED i of a frame belongs to lamp i. Discovery works without that
 * list: it subscribes to the bridge's device list and polls a flag that the message handler sets
 * from the emitting thread, with a mutex guarding the payload. Messages go out as signals that
 * bring no result back, so a successful return says nothing about whether a lamp reacted.
 */
#include <led-drivers/net/DriverNetZigbee2mqtt.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <utils/ColorUtils.h>
#include <utils/GlobalSignals.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

const QString DEVICES_TOPIC = QStringLiteral("zigbee2mqtt/bridge/devices");
// %1 takes the lamp's name, so a lamp called desk is addressed as zigbee2mqtt/desk/set.
const QString LAMP_TOPIC = QStringLiteral("zigbee2mqtt/%1/set");

// Discovery waits for the bridge's device list in steps of 100 ms, 15 of them.
constexpr int DISCOVERY_POLL_MS = 100;
// Bounds the wait at about 1.5 s, which is used up in full when no list arrives.
constexpr int DISCOVERY_POLLS = 15;

constexpr int IDENTIFY_ON_MS = 300;
constexpr int IDENTIFY_COLOR_MS = 700;
// A pause after each lamp's message, so the bridge is not flooded.
constexpr int PER_LAMP_PAUSE_MS = 30;

// Every lamp gets its current brightness again after this long.
constexpr int64_t BRIGHTNESS_REFRESH_MS = 10000;
// After a power change the first refresh comes 1000 ms later.
constexpr int64_t FIRST_REFRESH_AFTER_MS = 1000;
constexpr int REPORTED_FRAMES = 25;

// One per driver object of the process: names its last will.
std::atomic<int> s_instanceCounter{ 0 };

QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString powerPayload(bool on)
{
	return compact(QJsonObject{ { QStringLiteral("state"), on ? QStringLiteral("ON") : QStringLiteral("OFF") } });
}

// Rounds before clamping: 254.6 becomes 255, and 0.4 becomes 0, which write() treats as dark.
int clampByte(double value)
{
	return std::clamp(static_cast<int>(std::lround(value)), 0, 255);
}

} // namespace

// The atomic increment gives each driver object its own number, even when two are constructed at
// the same time.
DriverNetZigbee2mqtt::DriverNetZigbee2mqtt(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
	, _instanceNumber(s_instanceCounter.fetch_add(1))
{
}

DriverNetZigbee2mqtt::~DriverNetZigbee2mqtt() = default;

LedDevice* DriverNetZigbee2mqtt::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetZigbee2mqtt(deviceConfig);
}

// ---- discovery and identification

QJsonArray DriverNetZigbee2mqtt::devicesFromList(const QByteArray& payload, QString& error)
{
	// An empty result with an empty error means a valid list without a usable lamp. The error text
	// is set only when the payload is no JSON or its top level is no array.
	QJsonArray devices;
	QJsonParseError parseError{};
	const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
	if (parseError.error != QJsonParseError::NoError)
	{
		error = QStringLiteral("Document is not an JSON");
		return devices;
	}
	if (!document.isArray())
	{
		error = QStringLiteral("Document is not an array");
		return devices;
	}

	for (const QJsonValue& entry : document.array())
	{
		const QJsonObject device = entry.toObject();
		const QString friendlyName = device.value(QLatin1String("friendly_name")).toString();
		const QJsonValue definition = device.value(QLatin1String("definition"));
		const QJsonValue exposes = definition.toObject().value(QLatin1String("exposes"));
		// toObject() yields an empty object for a value of another type, so malformed entries are
		// skipped here as well, without ending the scan.
		if (friendlyName.isEmpty() || !definition.isObject() || !exposes.isArray())
			continue;

		for (const QJsonValue& exposeValue : exposes.toArray())
		{
			const QJsonObject expose = exposeValue.toObject();
			const QJsonValue features = expose.value(QLatin1String("features"));
			if (expose.value(QLatin1String("type")).toString().compare(QLatin1String("light"), Qt::CaseInsensitive) != 0
				|| !features.isArray())
				continue;

			// The first colour feature decides the model, and the break keeps a light with both
			// from being listed twice: color_xy followed by color_hs gives one RGB entry. A light
			// with neither feature is left out.
			for (const QJsonValue& featureValue : features.toArray())
			{
				const QString name = featureValue.toObject().value(QLatin1String("name")).toString();
				QString model;
				if (name.compare(QLatin1String("color_xy"), Qt::CaseInsensitive) == 0)
					model = QStringLiteral("RGB");
				else if (name.compare(QLatin1String("color_hs"), Qt::CaseInsensitive) == 0)
					model = QStringLiteral("HSV");
				else
					continue;
				devices.append(QJsonObject{ { QStringLiteral("value"), model }, { QStringLiteral("name"), friendlyName } });
				break;
			}
		}
	}
	return devices;
}

QJsonObject DriverNetZigbee2mqtt::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert(QStringLiteral("ledDeviceType"), QStringLiteral("zigbee2mqtt"));

	{
		// The reset comes before the connection is made, so a payload kept from an earlier run
		// cannot pass for the answer to this one.
		QMutexLocker lock(&_discoveryMutex);
		_discoveryDone.store(false);
		_discoveryPayload.clear();
		_discoveryListening = true;
	}

	GlobalSignals* hub = GlobalSignals::getInstance();
	// The direct connection runs the handler in the thread that emits the signal, so the list can
	// arrive while this thread sleeps in the polling loop and needs no event loop here. The unique
	// flag prevents a second connection when powerOn() has already made one.
	connect(hub, &GlobalSignals::SignalMqttReceived, this, &DriverNetZigbee2mqtt::handlerSignalMqttReceived,
		static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
	// again, so that the broker sends the retained list anew
	emit hub->SignalMqttSubscribe(false, DEVICES_TOPIC);
	emit hub->SignalMqttSubscribe(true, DEVICES_TOPIC);

	for (int polls = 0; polls < DISCOVERY_POLLS && !_discoveryDone.load(std::memory_order_acquire); ++polls)
	{
		// A false return ends the wait early; a list that has arrived by then is still evaluated
		// below.
		if (!JobStop::sleep(DISCOVERY_POLL_MS))
			break;
	}

	disconnect(hub, &GlobalSignals::SignalMqttReceived, this, &DriverNetZigbee2mqtt::handlerSignalMqttReceived);
	emit hub->SignalMqttSubscribe(false, DEVICES_TOPIC);

	QString payload;
	bool received = false;
	{
		// a message being handled right now in the MQTT thread finishes first
		QMutexLocker lock(&_discoveryMutex);
		// Flag and payload are read under the same lock that ends listening, so they belong
		// together and a later message changes neither.
		_discoveryListening = false;
		received = _discoveryDone.load();
		payload = _discoveryPayload;
	}

	QJsonArray devices;
	if (!received)
	{
		Error(_log, "Could not find any Zigbee2mqtt devices. Check Orvexium MQTT network / MQTT broker / Zigbee2mqtt "
					"configuration");
	}
	else
	{
		QString error;
		devices = devicesFromList(payload.toUtf8(), error);
		if (!error.isEmpty())
			Error(_log, "%s", QSTRING_CSTR(error));
	}

	// Inserted on failure too, so the result has a devices array in every case, if need be an
	// empty one.
	devicesDiscovered.insert(QStringLiteral("devices"), devices);
	Debug(_log, "devicesDiscovered: [%s]", QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}

// Runs in the emitting thread. Only the first device list after discover() starts listening is
// kept; at other times the messages are dropped.
void DriverNetZigbee2mqtt::handlerSignalMqttReceived(const QString& topic, const QString& payload)
{
	if (topic != DEVICES_TOPIC)
		return;

	QMutexLocker lock(&_discoveryMutex);
	if (!_discoveryListening || _discoveryDone.load())
		return;
	_discoveryPayload = payload;
	// Set after the payload is stored; the release pairs with the acquire load in the polling
	// loop.
	_discoveryDone.store(true, std::memory_order_release);
}

// Blocks the caller for about a second while the lamp goes on, turns red and goes off. The results
// of the sleeps are ignored, so the off message follows in any case, and the lamp ends up off
// whatever its state was before.
void DriverNetZigbee2mqtt::identify(const QJsonObject& params)
{
	const QString name = params.value(QLatin1String("name")).toString();
	const QString type = params.value(QLatin1String("type")).toString();
	if (name.isEmpty() || type.isEmpty())
		return;

	Debug(_log, "Testing lamp %s (%s)", QSTRING_CSTR(name), QSTRING_CSTR(type));
	const QString topic = LAMP_TOPIC.arg(name);
	// Both forms mean full red, since hue 360 is the same angle as 0. RGB is the model name that
	// devicesFromList() reports under "value".
	const QJsonObject testColor = (type == QLatin1String("RGB"))
		? QJsonObject{ { "r", 255 }, { "g", 0 }, { "b", 0 } }
		: QJsonObject{ { "hue", 360 }, { "saturation", 100 } };

	GlobalSignals* hub = GlobalSignals::getInstance();
	emit hub->SignalMqttPublish(topic, powerPayload(true));
	JobStop::sleep(IDENTIFY_ON_MS);
	emit hub->SignalMqttPublish(topic, compact(QJsonObject{ { "brightness", 255 }, { "color", testColor } }));
	JobStop::sleep(IDENTIFY_COLOR_MS);
	emit hub->SignalMqttPublish(topic, powerPayload(false));
}

// ---- lifecycle

bool DriverNetZigbee2mqtt::init(const QJsonObject& deviceConfig)
{
	if (!LedDevice::init(deviceConfig))
		return false;

	_transition = deviceConfig.value(QLatin1String("transition")).toInt(0);
	// A missing key means 255; 0 lets the brightness follow the colour of each frame.
	_constantBrightness = deviceConfig.value(QLatin1String("constantBrightness")).toInt(255);
	const auto numberOrDisabled = [](int value) {
		return value < 1 ? QStringLiteral("disabled") : QString::number(value);
	};
	Debug(_log, "Transition (ms)       : %s", QSTRING_CSTR(numberOrDisabled(_transition)));
	Debug(_log, "ConstantBrightness    : %s", QSTRING_CSTR(numberOrDisabled(_constantBrightness)));

	const QJsonArray lamps = deviceConfig.value(QLatin1String("lamps")).toArray();
	_lamps.clear();
	for (const QJsonValue& entry : lamps)
	{
		// Skipped entries take no LED: for an object, a number and another object, the second
		// object becomes lamp 1.
		if (!entry.isObject())
			continue;
		const QJsonObject lampConfig = entry.toObject();
		Zigbee2mqttLamp lamp;
		lamp.name = lampConfig.value(QLatin1String("name")).toString();
		lamp.colorModel = lampConfig.value(QLatin1String("colorModel")).toInt(0);
		// The lamp starts out counted as lit, so with a constant brightness the first dark frame
		// sends brightness 0, while a bright one sends none until the refresh.
		lamp.currentBrightness = _constantBrightness;
		Debug(_log, "Configured lamp (%s) : %s", lamp.colorModel != 0 ? "HSV" : "RGB", QSTRING_CSTR(lamp.name));
		// MQTT carries no wildcard in a topic it publishes to: the client refuses this lamp's messages
		if (lamp.name.contains(QLatin1Char('+')) || lamp.name.contains(QLatin1Char('#')))
			Error(_log, "The lamp name '%s' contains '+' or '#', which no MQTT topic may hold: the lamp gets no messages",
				QSTRING_CSTR(lamp.name));
		_lamps.push_back(lamp);
	}

	return !lamps.isEmpty();
}

bool DriverNetZigbee2mqtt::powerOn()
{
	return sendPowerState(true);
}

bool DriverNetZigbee2mqtt::powerOff()
{
	return sendPowerState(false);
}

// The last will is a flat list alternating topic and off payload, four strings for two lamps.
// Switching off sends an empty list under the same id.
bool DriverNetZigbee2mqtt::sendPowerState(bool on)
{
	GlobalSignals* hub = GlobalSignals::getInstance();
	QStringList lastWill;
	for (const Zigbee2mqttLamp& lamp : _lamps)
	{
		const QString topic = LAMP_TOPIC.arg(lamp.name);
		emit hub->SignalMqttPublish(topic, powerPayload(on));
		if (on)
			lastWill << topic << powerPayload(false);
	}

	if (!_lamps.empty())
	{
		const QString id = QStringLiteral("DriverNetZigbee2mqtt:%1").arg(_instanceNumber);
		if (on)
		{
			emit hub->SignalMqttLastWill(id, lastWill);
			connect(hub, &GlobalSignals::SignalMqttReceived, this, &DriverNetZigbee2mqtt::handlerSignalMqttReceived,
				static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
		}
		else
		{
			emit hub->SignalMqttLastWill(id, QStringList());
			disconnect(hub, &GlobalSignals::SignalMqttReceived, this, &DriverNetZigbee2mqtt::handlerSignalMqttReceived);
		}
	}

	_logCounter = 0;
	// Backdates the refresh by 9000 ms: a power change at 50000 stores 41000, so the 10000 ms are
	// reached at 51000.
	_lastBrightnessRefresh = UptimeClock::now() - (BRIGHTNESS_REFRESH_MS - FIRST_REFRESH_AFTER_MS);
	return true;
}

// ---- frames

int DriverNetZigbee2mqtt::write(const std::vector<ColorRgb>& ledValues)
{
	const int64_t start = UptimeClock::now();
	// Copied before the loop because the refresh branch overwrites the member. Compared with the
	// member itself, the first lamp's refresh would make the difference 0 for the lamps after it.
	const int64_t lastRefresh = _lastBrightnessRefresh;
	GlobalSignals* hub = GlobalSignals::getInstance();

	// lamp i takes LED i; lamps beyond the frame get nothing
	const size_t count = std::min(_lamps.size(), ledValues.size());
	for (size_t i = 0; i < count; ++i)
	{
		Zigbee2mqttLamp& lamp = _lamps[i];
		const ColorRgb& color = ledValues[i];

		QJsonObject payload;
		if (_transition > 0)
			payload.insert(QStringLiteral("transition"), _transition / 1000.0);

		int candidate = 0;
		if (lamp.colorModel != 0)
		{
			uint16_t hue = 0;
			float saturation = 0.0f;
			float lightness = 0.0f;
			ColorUtils::rgb2hsl(color.red, color.green, color.blue, hue, saturation, lightness);
			payload.insert(QStringLiteral("color"),
				QJsonObject{ { "hue", hue }, { "saturation", static_cast<int>(std::lround(saturation * 100.0f)) } });
			// A lightness of 0.5, as pure red has, gives 127.5 and rounds to 128.
			candidate = clampByte(lightness * 255.0);
		}
		else
		{
			payload.insert(QStringLiteral("color"),
				QJsonObject{ { "r", color.red }, { "g", color.green }, { "b", color.blue } });
			// The weights add up to 1, so white gives 255. Blue counts little: a pure blue of 6
			// gives 0.43 and is dark, while 7 gives 0.51 and rounds to 1.
			candidate = clampByte(0.2126 * color.red + 0.7152 * color.green + 0.0722 * color.blue);
		}

		// With a constant brightness a lamp is only switched between dark and
		// that brightness; every 10 s all lamps get theirs again.
		if (_constantBrightness == 0)
		{
			lamp.currentBrightness = candidate;
			payload.insert(QStringLiteral("brightness"), candidate);
		}
		else if (lamp.currentBrightness > 0 && candidate == 0)
		{
			// Sent once on the change; further dark frames carry no brightness until the refresh.
			lamp.currentBrightness = 0;
			payload.insert(QStringLiteral("brightness"), 0);
		}
		else if (lamp.currentBrightness <= 0 && candidate > 0)
		{
			lamp.currentBrightness = _constantBrightness;
			payload.insert(QStringLiteral("brightness"), _constantBrightness);
		}
		else if (start - lastRefresh >= BRIGHTNESS_REFRESH_MS)
		{
			// Repeats the tracked value, so a dark lamp gets 0 again. A lamp that has just
			// switched took a branch above and already carries its brightness.
			_lastBrightnessRefresh = start;
			payload.insert(QStringLiteral("brightness"), lamp.currentBrightness);
		}

		emit hub->SignalMqttPublish(LAMP_TOPIC.arg(lamp.name), compact(payload));
		// Sets a floor for the frame time: ten lamps take at least 300 ms.
		QThread::msleep(PER_LAMP_PAUSE_MS);
	}

	if (_logCounter < REPORTED_FRAMES)
	{
		// The time includes the pauses between lamps. sendPowerState() resets the counter, so
		// reporting starts over after each power change.
		++_logCounter;
		Info(_log, "The communication took: %ims (%i/%i)", static_cast<int>(UptimeClock::now() - start), _logCounter,
			REPORTED_FRAMES);
	}
	return 0;
}

// The initialiser runs during static initialisation and registers construct() under the type name
// that discover() also reports.
static const bool isDriverNetZigbee2mqttRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("zigbee2mqtt", "leds_group_2_network", DriverNetZigbee2mqtt::construct);
