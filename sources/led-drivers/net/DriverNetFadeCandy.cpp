#include <led-drivers/net/DriverNetFadeCandy.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/HostPort.h>
#include <led-drivers/net/LampFrames.h>
#include <utils/HostLookup.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QTcpSocket>

#include <algorithm>

namespace {

// A server that stops reading: frames are dropped once this much waits unsent
// (at least a few frames' worth), rather than piling up without end.
constexpr qint64 MIN_UNSENT_BOUND = 64 * 1024;
constexpr qint64 UNSENT_FRAMES = 4;

} // namespace

DriverNetFadeCandy::DriverNetFadeCandy(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
{
}

DriverNetFadeCandy::~DriverNetFadeCandy() = default;

LedDevice* DriverNetFadeCandy::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetFadeCandy(deviceConfig);
}

bool DriverNetFadeCandy::init(const QJsonObject& deviceConfig)
{
	if (!LedDevice::init(deviceConfig))
		return false;

	if (_ledCount > MAX_LEDS)
	{
		setInError(QString("More LED configured than allowed (%1)").arg(MAX_LEDS));
		return false;
	}

	// A text that names no server is retried like a server that does not answer.
	const hostport::Target target =
		hostport::parse(deviceConfig["output"].toString("127.0.0.1"), hostport::PortPart::NotAllowed);
	if (!target.valid)
	{
		setInError(target.error);
		if (!target.missing)
			setupRetry(OPEN_RETRY_INTERVAL_MS);
		return false;
	}
	_host = target.host;
	_port = deviceConfig["port"].toInt(OPC_DEFAULT_PORT);
	// A port outside the 16-bit range would wrap to another one.
	if (_port < 1 || _port > 65535)
	{
		setInError(QString("Invalid target port [%1]!").arg(_port));
		return false;
	}

	_channel = deviceConfig["channel"].toInt(0);
	_gamma = deviceConfig["gamma"].toDouble(1.0);
	_ditheringDisabled = !deviceConfig["dither"].toBool(false);
	_interpolationDisabled = !deviceConfig["interpolation"].toBool(false);
	_manualLed = deviceConfig["manualLed"].toBool(false);
	_ledOn = deviceConfig["ledOn"].toBool(false);
	_setFcConfig = deviceConfig["setFcConfig"].toBool(false);

	_whitePointRed = 1.0;
	_whitePointGreen = 1.0;
	_whitePointBlue = 1.0;
	const QJsonArray whitePoint = deviceConfig["whitepoint"].toArray();
	if (whitePoint.size() == 3)
	{
		_whitePointRed = whitePoint[0].toDouble() / 255.0;
		_whitePointGreen = whitePoint[1].toDouble() / 255.0;
		_whitePointBlue = whitePoint[2].toDouble() / 255.0;
	}

	// The header keeps the channel's low byte.
	_opcMessage = lampframes::opcPixelMessage(static_cast<uint8_t>(_channel & 0xFF), _ledCount);

	if (_client == nullptr)
		_client = new QTcpSocket(this);
	return true;
}

bool DriverNetFadeCandy::tryConnect()
{
	if (_client != nullptr && _client->state() == QAbstractSocket::UnconnectedState)
	{
		// A name is looked up first, bounded: the socket's own wait would look
		// it up without a bound.
		const HostLookup::Result found = HostLookup::resolve(_host);
		if (!found.found())
		{
			Warning(_log, "fadecandy/opc: %s not found (%s)", QSTRING_CSTR(_host), QSTRING_CSTR(found.errorText));
			return false;
		}
		_client->connectToHost(found.first(true), static_cast<quint16>(_port), QIODevice::ReadWrite);
		if (_client->waitForConnected(CONNECT_TIMEOUT_MS))
		{
			Info(_log, "fadecandy/opc: connected to %s:%d on channel %d", QSTRING_CSTR(_host), _port, _channel);
			if (_setFcConfig)
				sendFadeCandyConfiguration();
		}
	}
	return _client != nullptr && _client->state() == QAbstractSocket::ConnectedState;
}

int DriverNetFadeCandy::open()
{
	_isDeviceReady = false;
	if (tryConnect())
	{
		_isDeviceReady = true;
		return 0;
	}

	setInError("Failed to open device.");
	setupRetry(OPEN_RETRY_INTERVAL_MS);
	return -1;
}

int DriverNetFadeCandy::close()
{
	_isDeviceReady = false;
	if (_client != nullptr)
		_client->close();
	return 0;
}

int DriverNetFadeCandy::write(const std::vector<ColorRgb>& ledValues)
{
	// Frames longer than the LED count give only their first LED-count colours.
	lampframes::opcSetPixels(_opcMessage, ledValues);

	if (!tryConnect())
		return -1;

	if (_client->bytesToWrite() > std::max(MIN_UNSENT_BOUND, UNSENT_FRAMES * _opcMessage.size()))
		return -1;

	const qint64 written = _client->write(_opcMessage);
	_client->flush();
	return (written != _opcMessage.size() || _client->state() != QAbstractSocket::ConnectedState) ? -1 : 0;
}

void DriverNetFadeCandy::sendFadeCandyConfiguration()
{
	Debug(_log, "send configuration to fadecandy");

	sendSysEx(lampframes::FADECANDY_SYSTEM_ID, lampframes::FADECANDY_COLOR_CORRECTION,
		lampframes::fadeCandyColorCorrection(_gamma, _whitePointRed, _whitePointGreen, _whitePointBlue));

	const char firmwareConfig = static_cast<char>(
		lampframes::fadeCandyFirmwareConfig(_ditheringDisabled, _interpolationDisabled, _manualLed, _ledOn));
	sendSysEx(lampframes::FADECANDY_SYSTEM_ID, lampframes::FADECANDY_FIRMWARE_CONFIG, QByteArray(1, firmwareConfig));
}

qint64 DriverNetFadeCandy::sendSysEx(uint16_t systemId, uint16_t messageId, const QByteArray& payload)
{
	if (_client == nullptr || _client->state() != QAbstractSocket::ConnectedState)
		return -1;

	const QByteArray message = lampframes::opcSystemExclusive(systemId, messageId, payload);
	if (message.isEmpty())
		return -1;
	const qint64 written = _client->write(message);
	_client->flush();
	return written;
}

static const bool isDriverNetFadeCandyRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("fadecandy", "leds_group_2_network", DriverNetFadeCandy::construct);
