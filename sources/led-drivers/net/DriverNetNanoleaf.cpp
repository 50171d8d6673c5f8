#include <led-drivers/net/DriverNetNanoleaf.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/HostPort.h>
#include <led-drivers/net/LampFrames.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <ssdp/SSDPDiscover.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <map>

namespace {

const QString API_BASE_PATH = QStringLiteral("/api/v1/%1/");
const QString API_EFFECT = QStringLiteral("effects");
const QString API_STATE = QStringLiteral("state");
const QString API_IDENTIFY = QStringLiteral("identify");
const QString API_EXT_CONTROL_V2 = QStringLiteral(
	"{\"write\" : {\"command\" : \"display\", \"animType\" : \"extControl\", \"extControlVersion\" : \"v2\"}}");

constexpr int SHAPE_RHYTHM = 1;

// 0 or 1 as a number, or as text holding a decimal number (other text counts as 0).
int orderSetting(const QJsonValue& value)
{
	if (value.isString())
		return value.toString().toInt(nullptr, 10);
	return value.toInt(0);
}

QByteArray compact(const QJsonObject& object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

DriverNetNanoleaf::DriverNetNanoleaf(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

DriverNetNanoleaf::~DriverNetNanoleaf() = default;

LedDevice* DriverNetNanoleaf::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetNanoleaf(deviceConfig);
}

void DriverNetNanoleaf::splitHostPort(const QString& text, int defaultPort, QString& host, int& port)
{
	const hostport::Target target = hostport::parse(text, hostport::PortPart::Allowed);
	host = target.host;
	port = target.port != 0 ? target.port : defaultPort;
}

bool DriverNetNanoleaf::init(const QJsonObject& deviceConfig)
{
	// The controller needs no refresh of unchanged frames: only a forced or
	// smoothing interval can start the refresh timer.
	QJsonObject config = deviceConfig;
	if (config["refreshTime"].toInt(0) > 0)
		Info(_log, "Device Nanoleaf does not require setting refresh time. Refresh time is ignored.");
	config["refreshTime"] = 0;

	if (!LedDevice::init(config))
		return false;

	Debug(_log, "DeviceType   : %s", QSTRING_CSTR(_activeDeviceType));
	Debug(_log, "LedCount     : %d", _ledCount);
	Debug(_log, "RefreshTime  : %d", _refreshTimerInterval_ms);

	_topDown = orderSetting(config["panelOrderTopDown"]) == 0;
	_leftRight = orderSetting(config["panelOrderLeftRight"]) == 0;
	_startPos = config["panelStartPos"].toInt(0);
	_authToken = config["token"].toString("");

	// A text that names no controller is retried like a controller that does not answer.
	const hostport::Target target = hostport::parse(config["host"].toString(""), hostport::PortPart::Allowed);
	if (!target.valid)
	{
		setInError(target.error);
		if (!target.missing)
			setupRetry(INIT_RETRY_INTERVAL_MS);
		return false;
	}
	_hostName = target.host;
	_apiPort = target.port != 0 ? target.port : _defaultApiPort;

	if (!openRestAPI(_hostName, _apiPort, _authToken) || !initLedsConfiguration())
		return false;

	config["host"] = _hostName;
	config["port"] = STREAM_CONTROL_DEFAULT_PORT;
	const bool isInitOK = ProviderUdp::init(config);
	Debug(_log, "Hostname/IP  : %s", QSTRING_CSTR(_hostName));
	Debug(_log, "Port         : %d", _port);
	return isInitOK;
}

bool DriverNetNanoleaf::openRestAPI(const QString& hostName, int port, const QString& token)
{
	if (!_restApi)
		_restApi = std::make_unique<ProviderRestApi>(hostName, port);
	else
		_restApi->setHost(hostName, port);
	_restApi->setBasePath(API_BASE_PATH.arg(token));
	_restApi->addSecret(token);
	return true;
}

bool DriverNetNanoleaf::initLedsConfiguration()
{
	// A retry reads the layout again from the start.
	_panelIds.clear();

	_restApi->setPath("");
	const httpResponse response = _restApi->get();
	if (response.error())
	{
		setInError(response.getErrorReason());
		setupRetry(INIT_RETRY_INTERVAL_MS);
		return false;
	}

	const QJsonObject description = response.getBody().object();
	_deviceModel = description["model"].toString();
	_deviceFirmwareVersion = description["firmwareVersion"].toString();
	Debug(_log, "Name           : %s", QSTRING_CSTR(description["name"].toString()));
	Debug(_log, "Model          : %s", QSTRING_CSTR(_deviceModel));
	Debug(_log, "Manufacturer   : %s", QSTRING_CSTR(description["manufacturer"].toString()));
	Debug(_log, "FirmwareVersion: %s", QSTRING_CSTR(_deviceFirmwareVersion));

	const QJsonObject layout = description["panelLayout"].toObject()["layout"].toObject();
	const int numPanels = layout["numPanels"].toInt(0);

	// Rows by y, within a row panels by x; a panel at an earlier one's place replaces it.
	std::map<int, std::map<int, int>> panelMap;
	for (const QJsonValue& value : layout["positionData"].toArray())
	{
		const QJsonObject panel = value.toObject();
		if (panel["shapeType"].toInt(0) == SHAPE_RHYTHM)
		{
			Info(_log, "Rhythm panel skipped.");
			continue;
		}
		panelMap[panel["y"].toInt(0)][panel["x"].toInt(0)] = panel["panelId"].toInt(0);
	}

	// Top row first, each row in the chosen direction; bottom up is that walk reversed.
	for (auto row = panelMap.crbegin(); row != panelMap.crend(); ++row)
	{
		if (_leftRight)
			for (auto panel = row->second.cbegin(); panel != row->second.cend(); ++panel)
				_panelIds.push_back(panel->second);
		else
			for (auto panel = row->second.crbegin(); panel != row->second.crend(); ++panel)
				_panelIds.push_back(panel->second);
	}
	if (!_topDown)
		std::reverse(_panelIds.begin(), _panelIds.end());

	_panelLedCount = static_cast<int>(_panelIds.size());
	_devConfig["hardwareLedCount"] = _panelLedCount;
	_endPos = _startPos + _ledCount - 1;
	_datagram = lampframes::nanoleafDatagram(_panelIds);

	Debug(_log, "PanelsNum      : %d", numPanels);
	Debug(_log, "PanelLedCount  : %d", _panelLedCount);
	Debug(_log, "Sort Top>Down  : %d", _topDown ? 1 : 0);
	Debug(_log, "Sort Left>Right: %d", _leftRight ? 1 : 0);
	Debug(_log, "Start Panel Pos: %d", _startPos);
	Debug(_log, "End Panel Pos  : %d", _endPos);

	if (_panelLedCount < _ledCount)
	{
		setInError(QString("Not enough panels [%1] for configured LEDs [%2] found!").arg(_panelLedCount).arg(_ledCount));
		return false;
	}
	if (_ledCount < _panelLedCount)
		Info(_log, "%s: More panels [%d] than configured LEDs [%d].", QSTRING_CSTR(_activeDeviceType), _panelLedCount,
			_ledCount);

	if (_endPos >= _panelLedCount)
	{
		setInError(QString("Start panel [%1] out of range. Start panel position can be max [%2] given [%3] panel "
						   "available!")
					   .arg(_startPos)
					   .arg(_panelLedCount - _ledCount)
					   .arg(_panelLedCount));
		return false;
	}
	return true;
}

QJsonDocument DriverNetNanoleaf::changeToExternalControlMode()
{
	Debug(_log, "Set Nanoleaf to External Control (UDP) streaming mode");
	if (!_restApi)
		return QJsonDocument();

	_restApi->setPath(API_EFFECT);
	const httpResponse response = _restApi->put(API_EXT_CONTROL_V2);
	return response.error() ? QJsonDocument() : response.getBody();
}

int DriverNetNanoleaf::open()
{
	_isDeviceReady = false;

	const QJsonDocument answer = changeToExternalControlMode();
	if (answer.isObject() && !answer.object().isEmpty())
	{
		// A port the controller does not name, or cannot stream on, is not taken over.
		setPort(answer.object()["streamControlPort"].toInt(0));
	}

	if (ProviderUdp::open() == 0)
	{
		_isDeviceReady = true;
		return 0;
	}
	return -1;
}

QString DriverNetNanoleaf::getOnOffRequest(bool isOn) const
{
	return QString("{\"%1\":{\"%2\":%3}}").arg("on", "value", isOn ? "true" : "false");
}

bool DriverNetNanoleaf::powerOn()
{
	if (_isDeviceReady && _restApi)
	{
		changeToExternalControlMode();
		_restApi->setPath(API_STATE);
		_restApi->put(getOnOffRequest(true));
	}
	return true;
}

bool DriverNetNanoleaf::powerOff()
{
	if (_isDeviceReady && _restApi)
	{
		_restApi->setPath(API_STATE);
		_restApi->put(getOnOffRequest(false));
	}
	return true;
}

int DriverNetNanoleaf::write(const std::vector<ColorRgb>& ledValues)
{
	lampframes::nanoleafSetColors(_datagram, _startPos, _endPos, ledValues);
	return writeBytes(_datagram);
}

QJsonObject DriverNetNanoleaf::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert("ledDeviceType", _activeDeviceType);

	// the controllers name their kind in the answer's search target
	SSDPDiscover discover;
	discover.setSearchFilter(QStringLiteral("%1|%2").arg(QStringLiteral("nanoleaf:nl29"), QStringLiteral("nanoleaf_aurora:light")),
		QStringLiteral("ST"));
	QJsonArray devices;
	if (discover.discoverServices(QStringLiteral("ssdp:all"), QStringLiteral("LOCATION")) > 0)
		devices = discover.getServicesJson();
	devicesDiscovered.insert("devices", devices);
	Debug(_log, "devicesDiscovered: [%s]", compact(devicesDiscovered).constData());
	return devicesDiscovered;
}

QJsonObject DriverNetNanoleaf::getProperties(const QJsonObject& params)
{
	Debug(_log, "params: [%s]", compact(maskedConfig(params)).constData());
	QJsonObject properties;

	const QString host = params["host"].toString("");
	if (!host.isEmpty())
	{
		QString hostName;
		int port = _defaultApiPort;
		splitHostPort(host, _defaultApiPort, hostName, port);
		if (hostName.isEmpty())
			return properties;

		openRestAPI(hostName, port, params["token"].toString(""));
		_restApi->setPath(params["filter"].toString(""));
		const httpResponse response = _restApi->get();
		if (response.error())
			Warning(_log, "%s get properties failed with error: '%s'", QSTRING_CSTR(_activeDeviceType),
				QSTRING_CSTR(response.getErrorReason()));

		properties.insert("properties", response.error() ? QJsonObject() : response.getBody().object());
		Debug(_log, "properties: [%s]", compact(properties).constData());
	}
	return properties;
}

void DriverNetNanoleaf::identify(const QJsonObject& params)
{
	Debug(_log, "params: [%s]", compact(maskedConfig(params)).constData());

	const QString host = params["host"].toString("");
	if (host.isEmpty())
		return;

	QString hostName;
	int port = _defaultApiPort;
	splitHostPort(host, _defaultApiPort, hostName, port);
	if (hostName.isEmpty())
		return;

	openRestAPI(hostName, port, params["token"].toString(""));
	_restApi->setPath(API_IDENTIFY);
	const httpResponse response = _restApi->put("");
	if (response.error())
		Warning(_log, "%s identification failed with error: '%s'", QSTRING_CSTR(_activeDeviceType),
			QSTRING_CSTR(response.getErrorReason()));
}

static const bool isDriverNetNanoleafRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("nanoleaf", "leds_group_2_network", DriverNetNanoleaf::construct);
