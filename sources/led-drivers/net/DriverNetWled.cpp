#include <led-drivers/net/DriverNetWled.h>

#include <led-drivers/DiscoveryQuery.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/HostPort.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QJsonObject>

namespace {

constexpr int WIFI_SIGNAL_GOOD = 80;

const char* boolText(bool value)
{
	return value ? "true" : "false";
}

} // namespace

DriverNetWled::DriverNetWled(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

DriverNetWled::~DriverNetWled() = default;

LedDevice* DriverNetWled::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetWled(deviceConfig);
}

bool DriverNetWled::init(const QJsonObject& deviceConfig)
{
	Debug(_log, "Initializing WLED");
	_originalStateProperties = QJsonDocument();

	if (!LedDevice::init(deviceConfig))
		return false;

	Debug(_log, "DeviceType     : %s", QSTRING_CSTR(_activeDeviceType));
	Debug(_log, "LedCount       : %d", _ledCount);

	_isBrightnessOverwrite = deviceConfig["brightnessMax"].toBool(true);
	Debug(_log, "Override brightness : %s", boolText(_isBrightnessOverwrite));
	_brightnessLevel = deviceConfig["brightnessMaxLevel"].toInt(255);
	Debug(_log, "Set brightness level: %i", _brightnessLevel);
	_isRestoreSavedState = deviceConfig["restoreOriginalState"].toBool(false);
	Debug(_log, "Restore WLED   : %s", boolText(_isRestoreSavedState));
	_maxRetry = deviceConfig["maxRetry"].toInt(60);
	Debug(_log, "Max retry      : %d", _maxRetry);

	// "name" or "name:port", the port being the REST interface's. A text that
	// names no controller is retried like a controller that does not answer.
	const hostport::Target target = hostport::parse(deviceConfig["host"].toString(), hostport::PortPart::Allowed);
	if (!target.valid)
	{
		setInError(target.error);
		if (!target.missing)
			setupRetry(WLED_POWER_ON_RETRY_MS);
		return false;
	}
	_hostName = target.host;
	_apiPort = target.port != 0 ? target.port : WLED_DEFAULT_API_PORT;

	// A later init (after a first one failed, say on a name not resolvable
	// yet) points the existing client at the host and sets up UDP again.
	const bool created = !_restApi;
	if (created)
		_restApi = std::make_unique<ProviderRestApi>(_hostName, _apiPort);
	else
		_restApi->setHost(_hostName, _apiPort);
	_restApi->setBasePath("/json");
	Debug(_log, "[%d]", created ? 1 : 0);

	QJsonObject udpConfig = deviceConfig;
	udpConfig["host"] = _hostName;
	udpConfig["port"] = _udpPort;
	const bool isInitOK = ProviderUdp::init(udpConfig);
	Debug(_log, "Hostname/IP  : %s", QSTRING_CSTR(_hostName));
	Debug(_log, "Port         : %d", _udpPort);

	Debug(_log, "[%d]", isInitOK ? 1 : 0);
	return isInitOK;
}

QString DriverNetWled::buildStateRequest(bool isOn) const
{
	if (!isOn && _isRestoreSavedState && !_originalStateProperties.isEmpty())
		return QString::fromUtf8(_originalStateProperties.toJson(QJsonDocument::Compact));

	const QString brightness =
		(_isBrightnessOverwrite && isOn) ? QString(",\"bri\":%1").arg(_brightnessLevel) : QString();
	const QString on = QString::fromLatin1(boolText(isOn));
	return QString("{\"on\":%1,\"live\":%1%2}").arg(on, brightness);
}

bool DriverNetWled::powerOn()
{
	if (!_restApi)
		return false;

	_restApi->setPath("");
	httpResponse response = _restApi->get();
	if (!response.error() && response.getBody().isEmpty())
	{
		response.setError(true);
		response.setErrorReason("Empty WLED config");
	}

	if (!response.error())
	{
		const QJsonDocument body = response.getBody();
		if (body.isObject())
		{
			const QJsonObject info = body["info"].toObject();
			const QJsonObject leds = info["leds"].toObject();
			const QJsonObject wifi = info["wifi"].toObject();
			QJsonObject state = body["state"].toObject();

			if (_isRestoreSavedState)
			{
				state["live"] = false;
				_originalStateProperties = QJsonDocument(state);
			}

			const int ledCount = leds["count"].toInt(0);
			const int maxPower = leds["maxpwr"].toInt(0);
			const int signal = wifi["signal"].toInt(0);
			// A port the controller cannot stream on is not taken over.
			const int udpPort = info["udpport"].toInt(_udpPort);
			if (udpPort >= 1 && udpPort <= 65535)
				_udpPort = udpPort;

			// One substitution for all fields: texts from the controller are not scanned for placeholders.
			const QString infoText =
				QString("WLED info => wifi quality: %1, wifi channel: %2, leds: %3, arch: %4, ver: %5, uptime: %6s, "
						"port: %7, power limit: %8mA")
					.arg(QString::number(signal) + (signal < WIFI_SIGNAL_GOOD ? "% (LOW)" : "%"),
						QString::number(wifi["channel"].toInt(0)), QString::number(ledCount), info["arch"].toString(),
						info["ver"].toString(), QString::number(info["uptime"].toInt(0)), QString::number(_udpPort),
						QString::number(maxPower));

			if (signal >= WIFI_SIGNAL_GOOD && maxPower < 1 && ledCount == _ledCount)
			{
				Info(_log, "%s", QSTRING_CSTR(infoText));
			}
			else
			{
				Warning(_log, "%s", QSTRING_CSTR(infoText));
				if (maxPower > 0)
					Error(_log, "Serious warning: the power limiter in WLED is set which may lead to unexpected side "
								"effects. Use the right cabling & power supply with the appropriate power, not this "
								"half-measure.");
			}

			if (ledCount != _ledCount)
				Warning(_log, "The number of LEDs defined in Orvexium (%i) is different from that defined in WLED (%i)",
					_ledCount, ledCount);

			_infoSuffix = QString("  %1%").arg(signal);
			setPort(_udpPort);
		}
		else
		{
			Warning(_log, "Could not read WLED config");
		}

		_restApi->setPath("/state");
		response = _restApi->put(buildStateRequest(true));
	}

	if (response.error())
	{
		setInError(response.getErrorReason());
		setupRetry(WLED_POWER_ON_RETRY_MS);
		return false;
	}
	return true;
}

bool DriverNetWled::powerOff()
{
	_infoSuffix.clear();
	if (!_isDeviceReady)
		return true;

	writeBlack(2);

	if (!_restApi)
		return false;
	_restApi->setPath("/state");
	const httpResponse response = _restApi->put(buildStateRequest(false));
	if (response.error())
	{
		setInError(response.getErrorReason());
		return false;
	}
	return true;
}

int DriverNetWled::write(const std::vector<ColorRgb>& ledValues)
{
	// A frame of another size changes the LED count; the next one is sent.
	if (static_cast<int>(ledValues.size()) != _ledCount)
	{
		setLedCount(static_cast<int>(ledValues.size()));
		return 0;
	}

	int result = 0;
	uint8_t* datagram = _datagram.data() + DATAGRAM_LEAD - netframes::wledHeaderSize(ledValues.size());
	const size_t datagrams = netframes::wledDatagramCount(ledValues.size());
	for (size_t k = 0; k < datagrams; ++k)
	{
		const size_t size = netframes::wledDatagram(datagram, ledValues, k);
		if (writeBytes(static_cast<unsigned int>(size), datagram) != 0)
			result = -1;
	}
	return result;
}

QJsonObject DriverNetWled::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert("ledDeviceType", QStringLiteral("wled"));

	QJsonArray deviceList;
	for (const DiscoveryRecord& record : orvexium::leds::askDiscoveryRegistry(_discoveryWrapper, "getWLED"))
	{
		QJsonObject device;
		device.insert("value", QString("%1").arg(record.address));
		device.insert("name", QString("%1 (%2)").arg(record.address, record.hostName));
		deviceList.append(device);
	}
	devicesDiscovered.insert("devices", deviceList);

	Debug(_log, "devicesDiscovered: [%s]", QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}

static const bool isDriverNetWledRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("wled", "leds_group_2_network", DriverNetWled::construct);
