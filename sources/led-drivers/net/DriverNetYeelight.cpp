#include <led-drivers/net/DriverNetYeelight.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/HostPort.h>
#include <ssdp/SSDPDiscover.h>
#include <utils/ColorUtils.h>
#include <utils/HostLookup.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QDeadlineTimer>
#include <QJsonParseError>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Bulbs answer SSDP searches on this port instead of 1900.
constexpr quint16 SSDP_PORT = 1982;
constexpr int CONNECT_TIMEOUT_MS = 1000;
constexpr int WRITE_TIMEOUT_MS = 1000;
constexpr int REPLY_TIMEOUT_MS = 1000;
constexpr int MORE_REPLIES_TIMEOUT_MS = 500;
// A bulb that keeps sending cannot hold the driver for ever.
constexpr int MAX_REPLY_ROUNDS = 20;
constexpr int STREAM_CONNECT_TIMEOUT_MS = 1000;
// At the program's end, what is kept back from its time for the last round
// of a switch-off's commands to go out.
constexpr int END_SEND_KEEP_MS = 300;
constexpr int RETRY_INTERVAL_MS = 3000;
// What is read of a stream connection, on which the bulb is not expected to send.
constexpr qint64 STREAM_READ_BUFFER = 4096;

constexpr int LOG_MESSAGE_MAX = 1024;

const char* const PROPERTY_NAMES[] = { "power", "bright", "ct", "rgb", "hue", "sat", "color_mode", "flowing",
	"delayoff", "music_on", "name", "bg_power", "bg_flowing", "bg_ct", "bg_bright", "bg_hue", "bg_sat", "bg_rgb",
	"nl_br", "active_mode" };

// A setting given as a number or as a string holding an integer (in `base`; 0: C notation).
int intOrText(const QJsonValue& value, int fallback, int base)
{
	if (value.isDouble())
		return value.toInt(fallback);
	if (value.isString())
	{
		bool ok = false;
		const int number = value.toString().trimmed().toInt(&ok, base);
		return ok ? number : 0;
	}
	return fallback;
}

QString socketErrorText(QAbstractSocket::SocketError error, const QString& text)
{
	return QStringLiteral("(%1) %2").arg(static_cast<int>(error)).arg(text);
}

// An IPv4 address reached through the dual-stack server arrives IPv4-mapped.
QHostAddress plain(const QHostAddress& address)
{
	bool isIPv4 = false;
	const quint32 ipv4 = address.toIPv4Address(&isIPv4);
	return isIPv4 ? QHostAddress(ipv4) : address;
}

const char* effectName(int effect)
{
	return effect != 0 ? "sudden" : "smooth";
}

} // namespace

// ================================================================ YeelightLight

YeelightLight::YeelightLight(Logger* log, const QString& hostname, quint16 port)
	: _log(log)
	, _host(hostname)
	, _port(port)
	, _lastWriteTime(UptimeClock::now())
	, _name(hostname)
{
}

YeelightLight::YeelightLight(YeelightLight&& other) noexcept = default;

YeelightLight::~YeelightLight()
{
	log(3, "~YeelightLight()", "%s", "");
	_tcpSocket.reset();
	log(2, "~YeelightLight()", "void");
}

void YeelightLight::log(int level, const char* function, const char* format, ...) const
{
	if (_debugLevel < level || _log == nullptr)
		return;

	char message[LOG_MESSAGE_MAX];
	va_list arguments;
	va_start(arguments, format);
	std::vsnprintf(message, sizeof(message), format, arguments);
	va_end(arguments);

	const QString paddedFunction = QString::fromUtf8(function).leftJustified(20);
	Debug(_log, "%d|%15.15s| %s: %s", level, QSTRING_CSTR(_name), QSTRING_CSTR(paddedFunction), message);
}

void YeelightLight::setTransitionEffect(int effect)
{
	if (effect != _transitionEffect)
	{
		_transitionEffect = effect;
		_transitionEffectParam = QString::fromLatin1(effectName(effect));
	}
}

QHostAddress YeelightLight::localAddress() const
{
	return _tcpSocket != nullptr ? plain(_tcpSocket->localAddress()) : QHostAddress();
}

QHostAddress YeelightLight::peerAddress() const
{
	return _tcpSocket != nullptr ? plain(_tcpSocket->peerAddress()) : QHostAddress();
}

bool YeelightLight::open()
{
	_isInError = false;
	if (_tcpSocket == nullptr)
		_tcpSocket = std::make_unique<QTcpSocket>();

	if (_tcpSocket->state() == QAbstractSocket::ConnectedState)
	{
		log(2, "open()", "Device is already connected, skip opening: [%d]", static_cast<int>(_tcpSocket->state()));
		return true;
	}

	// an attempt that timed out may still be under way
	_tcpSocket->abort();
	// A name is looked up first, bounded and cut by the job's stop: the
	// socket's own wait would look it up without either.
	const HostLookup::Result found = HostLookup::resolve(_host);
	if (!found.found())
	{
		setInError(QStringLiteral("Host %1 not found (%2)").arg(_host, found.errorText));
		return false;
	}
	_tcpSocket->connectToHost(found.first(true), _port, QIODevice::ReadWrite);
	if (_tcpSocket->waitForConnected(CONNECT_TIMEOUT_MS))
	{
		log(2, "open()", "Successfully opened Yeelight: %s", QSTRING_CSTR(_host));
		return true;
	}

	setInError(_tcpSocket->errorString());
	return false;
}

bool YeelightLight::close()
{
	if (_tcpSocket != nullptr && _tcpSocket->isOpen())
	{
		log(2, "close()", "Close Yeelight: %s", QSTRING_CSTR(_host));
		_tcpSocket->close();
	}
	if (_tcpStreamSocket != nullptr && _tcpStreamSocket->isOpen())
	{
		log(2, "close()", "Close stream Yeelight: %s", QSTRING_CSTR(_host));
		_tcpStreamSocket->close();
	}
	return true;
}

QJsonDocument YeelightLight::buildCommand(const QString& method, const QJsonArray& params)
{
	++_correlationID;
	return QJsonDocument(QJsonObject{
		{ QStringLiteral("id"), _correlationID }, { QStringLiteral("method"), method }, { QStringLiteral("params"), params } });
}

int YeelightLight::writeCommand(const QJsonDocument& command, QJsonArray& result)
{
	log(3, "writeCommand()", "isON[%d], isInMusicMode[%d]", _isOn, _isInMusicMode);
	if (_debugLevel > 1)
		log(2, "writeCommand()", "%s", command.toJson(QJsonDocument::Compact).constData());

	if (_isInError || _tcpSocket == nullptr || !_tcpSocket->isOpen())
	{
		log(2, "Info:", "Skip write. Device is in error");
		return -1;
	}

	const QByteArray data = command.toJson(QJsonDocument::Compact) + "\r\n";
	if (_inBatch)
	{
		// sent by sendQueued, in the driver's rounds
		_batchQueue.append(data);
		return 0;
	}

	const qint64 bytesWritten = send(data);
	if (bytesWritten == -1)
		return -1;

	if (bytesWritten > 0)
	{
		// the bulb's command quota: a command too soon after the last one pauses for the full wait
		const int64_t elapsed = UptimeClock::now() - _lastWriteTime;
		if (elapsed < _waitTimeQuota)
		{
			log(1, "writeCommand():", "Wait %dms, elapsedTime: %dms < quotaTime: %dms", _waitTimeQuota,
				static_cast<int>(elapsed), _waitTimeQuota);
			JobStop::sleep(_waitTimeQuota);
		}
	}

	int rc = -1;
	if (_tcpSocket->state() == QAbstractSocket::ConnectedState && JobStop::waitForReadyRead(*_tcpSocket, REPLY_TIMEOUT_MS))
	{
		int rounds = 0;
		do
		{
			log(3, "Reading:", "Bytes available [%lld]", static_cast<long long>(_tcpSocket->bytesAvailable()));
			while (_tcpSocket->canReadLine() || _tcpSocket->bytesAvailable() >= MAX_REPLY_LINE)
			{
				bool notice = false;
				rc = takeReplyLine(result, notice);
			}
			log(3, "Info:", "Trying to read more responses");
		} while (++rounds < MAX_REPLY_ROUNDS && JobStop::waitForReadyRead(*_tcpSocket, MORE_REPLIES_TIMEOUT_MS));
	}
	log(3, "Info:", "No more responses available");

	if (rc == 0 || rc == -2)
		_lastWriteTime = UptimeClock::now();
	log(3, "writeCommand() rc", "%d", rc);
	return rc;
}

int YeelightLight::takeReplyLine(QJsonArray& result, bool& notice)
{
	// a line that does not end within the bound is taken in pieces, each unreadable
	const YeelightReply reply = handleResponse(_tcpSocket->readLine(MAX_REPLY_LINE));
	notice = reply.state == 2;
	switch (reply.state)
	{
	case 0:
		result = reply.result;
		return 0;
	case 1:
	{
		result = reply.result;
		const QString errorText = QStringLiteral("(%1) %2").arg(reply.errorCode).arg(reply.errorReason);
		if (reply.errorCode == -1)
		{
			log(1, "writeCommand():", "%s", QSTRING_CSTR(errorText));
			return -2;
		}
		setInError(errorText);
		return -1;
	}
	default:
		return 0;
	}
}

qint64 YeelightLight::send(const QByteArray& data)
{
	const qint64 bytesWritten = _tcpSocket->write(data);
	if (bytesWritten == -1)
	{
		setInError(QStringLiteral("Write Error: %1").arg(_tcpSocket->errorString()));
		return -1;
	}
	// out at once: a wait cut short leaves nothing behind in the socket's buffer
	_tcpSocket->flush();
	if (_tcpSocket->bytesToWrite() == 0 || JobStop::waitForBytesWritten(*_tcpSocket, WRITE_TIMEOUT_MS))
	{
		log(3, "Success:", "Bytes written   [%lld]", static_cast<long long>(bytesWritten));
		_lastSendTime = UptimeClock::now();
		return bytesWritten;
	}

	const QString errorText = socketErrorText(_tcpSocket->error(), _tcpSocket->errorString());
	log(2, "Error:", "bytesWritten: [%lld], %s", static_cast<long long>(bytesWritten), QSTRING_CSTR(errorText));
	setInError(errorText);
	return 0;
}

bool YeelightLight::isConnected() const
{
	return _tcpSocket != nullptr && _tcpSocket->state() == QAbstractSocket::ConnectedState;
}

int64_t YeelightLight::lastCommandTime() const
{
	return std::max(_lastWriteTime, _lastSendTime);
}

void YeelightLight::beginBatch()
{
	_inBatch = true;
	_batchReplies = 0;
	_batchQueue.clear();
}

bool YeelightLight::sendQueued()
{
	if (_batchQueue.isEmpty())
		return false;
	const QByteArray data = _batchQueue.takeFirst();
	if (_isInError || _tcpSocket == nullptr || !_tcpSocket->isOpen() || send(data) <= 0)
	{
		// what follows a command that did not go out is not sent either
		_batchQueue.clear();
		return false;
	}
	++_batchReplies;
	return !_batchQueue.isEmpty();
}

void YeelightLight::endBatch(const QDeadlineTimer& deadline)
{
	_inBatch = false;
	_batchQueue.clear();
	bool answered = false;
	while (_batchReplies > 0 && _tcpSocket != nullptr && _tcpSocket->state() == QAbstractSocket::ConnectedState)
	{
		if (!_tcpSocket->canReadLine() && _tcpSocket->bytesAvailable() < MAX_REPLY_LINE
			&& !JobStop::waitForReadyRead(*_tcpSocket, static_cast<int>(std::max<qint64>(0, deadline.remainingTime()))))
			break;
		while (_batchReplies > 0 && (_tcpSocket->canReadLine() || _tcpSocket->bytesAvailable() >= MAX_REPLY_LINE))
		{
			QJsonArray result;
			bool notice = false;
			const int rc = takeReplyLine(result, notice);
			if (!notice)
			{
				--_batchReplies;
				answered = answered || rc != -1;
			}
		}
	}
	_batchReplies = 0;
	if (answered)
		_lastWriteTime = UptimeClock::now();
}

YeelightReply YeelightLight::handleResponse(const QByteArray& response)
{
	log(3, "handleResponse()", "%s", "");
	YeelightReply reply;

	QJsonParseError parseError{};
	const QJsonDocument document = QJsonDocument::fromJson(response, &parseError);
	if (parseError.error != QJsonParseError::NoError)
	{
		reply.state = 1;
		reply.errorCode = -10000;
		reply.errorReason = QStringLiteral("Got invalid response");
	}
	else
	{
		const QJsonObject object = document.object();
		if (!object.contains(QLatin1String("method")))
		{
			// the reply's "id" is not compared with the command's
			const QJsonValue result = object.value(QLatin1String("result"));
			if (result.isArray())
			{
				reply.state = 0;
				reply.result = result.toArray();
			}
			else
			{
				reply.state = 1;
				const QJsonValue error = object.value(QLatin1String("error"));
				if (error.isObject())
				{
					reply.errorCode = error.toObject().value(QLatin1String("code")).toInt();
					reply.errorReason = error.toObject().value(QLatin1String("message")).toString();
				}
				else
				{
					reply.errorCode = -10010;
					reply.errorReason = QStringLiteral("No valid result message");
					log(1, "Reply:", "[%s]", response.trimmed().left(LOG_MESSAGE_MAX / 2).constData());
				}
			}
		}
		else
		{
			reply.state = 2;
		}
	}

	log(3, "handleResponse()", "yeeResponse.error [%d]", reply.state);
	return reply;
}

bool YeelightLight::streamCommand(const QJsonDocument& command)
{
	if (_debugLevel > 1)
		log(3, "streamCommand()", "%s", command.toJson(QJsonDocument::Compact).constData());

	if (_isInError || _tcpStreamSocket == nullptr || !_tcpStreamSocket->isOpen())
	{
		log(2, "Info:", "Skip write. Device is in error");
		return false;
	}

	const QByteArray data = command.toJson(QJsonDocument::Compact) + "\r\n";
	const qint64 bytesWritten = _tcpStreamSocket->write(data);
	if (bytesWritten == -1)
	{
		setInError(QStringLiteral("Streaming Error %1").arg(_tcpStreamSocket->errorString()));
		return false;
	}
	_tcpStreamSocket->flush();

	if (_tcpStreamSocket->bytesToWrite() == 0 || JobStop::waitForBytesWritten(*_tcpStreamSocket, WRITE_TIMEOUT_MS))
	{
		log(3, "Success:", "Bytes written   [%lld]", static_cast<long long>(bytesWritten));
		return true;
	}

	const QString errorText = socketErrorText(_tcpStreamSocket->error(), _tcpStreamSocket->errorString());
	log(1, "Error:", "bytesWritten: [%lld], %s", static_cast<long long>(bytesWritten), QSTRING_CSTR(errorText));
	if (_tcpStreamSocket->error() == QAbstractSocket::RemoteHostClosedError)
	{
		// the bulb left music mode: the next frame asks for it again
		log(1, "streamCommand()", "RemoteHostClosedError -  Give it a retry");
		_isInMusicMode = false;
		return true;
	}
	setInError(errorText);
	return false;
}

bool YeelightLight::isInMusicMode()
{
	if (_tcpStreamSocket == nullptr)
		return false;
	if (_tcpStreamSocket->state() == QAbstractSocket::ConnectedState)
	{
		log(3, "isInMusicMode", "Yes, as socket is in ConnectedState");
		return true;
	}
	log(1, "isInMusicMode", "No, StreamSocket state: %d", static_cast<int>(_tcpStreamSocket->state()));
	return false;
}

void YeelightLight::setStreamSocket(QTcpSocket* socket)
{
	log(3, "setStreamSocket()", "%s", "");
	if (_tcpStreamSocket != nullptr && _tcpStreamSocket != socket)
		delete _tcpStreamSocket;
	_tcpStreamSocket = socket;
	if (_tcpStreamSocket != nullptr)
		_tcpStreamSocket->setReadBufferSize(STREAM_READ_BUFFER);
}

QJsonObject YeelightLight::getProperties()
{
	log(3, "getProperties()", "%s", "");
	QJsonArray propertyNames;
	for (const char* name : PROPERTY_NAMES)
		propertyNames.append(QString::fromLatin1(name));

	QJsonObject properties;
	QJsonArray result;
	if (writeCommand(buildCommand(QStringLiteral("get_prop"), propertyNames), result) >= 0 && !result.isEmpty())
	{
		const qsizetype count = std::min(result.size(), propertyNames.size());
		for (qsizetype i = 0; i < count; ++i)
		{
			const QString name = propertyNames.at(i).toString();
			properties.insert(name, result.at(i));
			log(1, "Property:", "%s = %s", QSTRING_CSTR(name), QSTRING_CSTR(result.at(i).toVariant().toString()));
		}
	}
	log(2, "getProperties()", "QJsonObject");
	return properties;
}

void YeelightLight::mapProperties(const QJsonObject& properties)
{
	log(3, "mapProperties()", "%s", "");
	_originalStateProperties = properties;
	if (_name.isEmpty())
	{
		_name = properties.value(QLatin1String("name")).toString();
		if (_name.isEmpty())
			_name = _host;
	}
	_model = properties.value(QLatin1String("model")).toString();
	_fw_ver = properties.value(QLatin1String("fw_ver")).toString();
	_power = properties.value(QLatin1String("power")).toString();
	_colorRgbValue = properties.value(QLatin1String("rgb")).toString().toInt(nullptr, 10);
	_bright = properties.value(QLatin1String("bright")).toString().toInt(nullptr, 10);
	_ct = properties.value(QLatin1String("ct")).toString().toInt(nullptr, 10);
	log(2, "mapProperties() rc", "void");
}

bool YeelightLight::setPower(bool on, int effect, int duration, int mode)
{
	log(3, "setPower()", "isON[%d], isInMusicMode[%d]", _isOn, _isInMusicMode);
	const bool wasInMusicMode = _isInMusicMode;
	setMusicMode(false);
	if (!on && wasInMusicMode && _tcpStreamSocket != nullptr)
		_tcpStreamSocket->close();

	const QJsonArray params{ on ? QStringLiteral("on") : QStringLiteral("off"), QString::fromLatin1(effectName(effect)),
		duration, mode };
	QJsonArray result;
	const bool ok = writeCommand(buildCommand(QStringLiteral("set_power"), params), result) >= 0;
	if (ok)
	{
		_isOn = on;
		if (!on)
			_isInMusicMode = false;
	}
	log(2, "setPower() rc", "%d, isON[%d], isInMusicMode[%d]", ok, _isOn, _isInMusicMode);
	return ok;
}

bool YeelightLight::setMusicMode(bool on, const QHostAddress& address, int port)
{
	QJsonArray result;
	bool ok = true;
	if (on)
	{
		const QJsonArray params{ 1, plain(address).toString(), port };
		if (writeCommand(buildCommand(QStringLiteral("set_music"), params), result) < 0)
			ok = false;
		else
			_isInMusicMode = true;
	}
	else
	{
		const bool wasInError = _isInError;
		writeCommand(buildCommand(QStringLiteral("set_music"), QJsonArray{ 0 }), result);
		if (!wasInError && _isInError)
		{
			Warning(_log, "Ignoring Yeelight error when turning off music mode");
			_isInError = false;
		}
		_isInMusicMode = false;
	}
	log(2, "setMusicMode() rc", "%d, isInMusicMode[%d]", ok, _isInMusicMode);
	return ok;
}

void YeelightLight::applyBrightnessRule(int percent, const char* function, int& brightness, int& duration) const
{
	if (percent < _brightnessMin)
	{
		if (_isBrightnessSwitchOffMinimum)
		{
			brightness = 0;
			duration = _transitionDuration + _extraTimeDarkness;
			log(2, function, "Turn off, brightness [%d] < _brightnessMin [%d], _isBrightnessSwitchOffMinimum [%d]",
				percent, _brightnessMin, _isBrightnessSwitchOffMinimum);
		}
		else
		{
			brightness = _brightnessMin;
			duration = _transitionDuration;
			log(2, function, "Set brightness[%d] to minimum brightness [%d], if not _isBrightnessSwitchOffMinimum [%d]",
				percent, _brightnessMin, _isBrightnessSwitchOffMinimum);
		}
		return;
	}

	brightness = std::min(_brightnessMax, static_cast<int>(std::max(_brightnessMin, percent) * _brightnessFactor));
	duration = _transitionDuration;
}

bool YeelightLight::sendScene(const QJsonArray& params)
{
	const QJsonDocument command = buildCommand(QStringLiteral("set_scene"), params);
	if (_isInMusicMode)
		return streamCommand(command);
	QJsonArray result;
	return writeCommand(command, result) >= 0;
}

bool YeelightLight::setColorRGB(const ColorRgb& color)
{
	int value = color.red * 65536 + color.green * 256 + color.blue;
	if (value == 0)
		value = 1;
	if (value == _lastRGBValue)
		return true;

	const int percent = std::max({ color.red, color.green, color.blue }) * 100 / 255;
	int brightness = 0;
	int duration = 0;
	applyBrightnessRule(percent, "setColorRGB()", brightness, duration);
	log(3, "Set Color RGB:", "{%u,%u,%u} -> [%d], [%d], [%d], [%d]", color.red, color.green, color.blue, value,
		brightness, _transitionEffect, duration);

	QJsonArray params{ QStringLiteral("color"), value, brightness };
	if (_transitionEffect == 0)
	{
		params.append(_transitionEffectParam);
		params.append(duration);
	}
	const bool ok = sendScene(params);
	if (ok)
		_lastRGBValue = value;
	return ok;
}

bool YeelightLight::setColorHSV(const ColorRgb& color)
{
	if (color == _color)
		return true;

	uint16_t hue = 0;
	uint8_t saturation = 0;
	uint8_t value = 0;
	ColorUtils::rgb2hsv(color.red, color.green, color.blue, hue, saturation, value);
	const int percent = value * 100 / 255;
	const int saturationPercent = saturation * 100 / 255;
	int brightness = 0;
	int duration = 0;
	applyBrightnessRule(percent, "setColorHSV()", brightness, duration);
	log(2, "Set Color HSV:", "{%u,%u,%u}, [%d], [%d]", hue, saturationPercent, brightness, _transitionEffect, duration);

	QJsonArray params{ QStringLiteral("hsv"), hue, saturationPercent, brightness };
	if (_transitionEffect == 0)
	{
		params.append(_transitionEffectParam);
		params.append(duration);
	}
	const bool ok = sendScene(params);
	if (ok)
	{
		_isOn = brightness != 0;
		_color = color;
	}
	log(3, "setColorHSV() rc", "%d, isON[%d], isInMusicMode[%d]", ok, _isOn, _isInMusicMode);
	return ok;
}

bool YeelightLight::restoreState(int rgb, int bright)
{
	log(3, "restoreState()", "%s", "");
	const bool ok = sendScene(QJsonArray{ QStringLiteral("color"), rgb, bright });
	log(2, "restoreState() rc", "%d", ok);
	return ok;
}

void YeelightLight::setInError(const QString& message)
{
	_isInError = true;
	Error(_log, "Yeelight device '%s' signals error: '%s'", QSTRING_CSTR(_name), QSTRING_CSTR(message));
}

// ================================================================ DriverNetYeelight

DriverNetYeelight::DriverNetYeelight(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
	, _interfaceSource(&LocalInterfaces::systemInterfaces)
{
}

DriverNetYeelight::~DriverNetYeelight() = default;

LedDevice* DriverNetYeelight::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetYeelight(deviceConfig);
}

bool DriverNetYeelight::init(const QJsonObject& deviceConfig)
{
	// Frames are written as they come: no refresh timer of the user's.
	setRefreshTime(0);
	if (deviceConfig.value(QLatin1String("refreshTime")).toInt(0) > 0)
		Info(_log, "Yeelights do not require setting refresh time. Refresh time is ignored.");

	QJsonObject baseConfig = deviceConfig;
	baseConfig.insert(QStringLiteral("refreshTime"), 0);
	if (!LedDevice::init(baseConfig))
		return false;

	Debug(_log, "DeviceType        : %s", QSTRING_CSTR(getActiveDeviceType()));
	Debug(_log, "LedCount          : %d", _ledCount);
	Debug(_log, "RefreshTime       : %d", _refreshTimerInterval_ms);

	_outputColorModel = intOrText(deviceConfig.value(QLatin1String("colorModel")), 1, 10);
	_transitionEffect = intOrText(deviceConfig.value(QLatin1String("transEffect")), 0, 0);
	_transitionDuration = deviceConfig.value(QLatin1String("transTime")).toInt(50);
	_extraTimeDarkness = deviceConfig.value(QLatin1String("extraTimeDarkness")).toInt(0);
	_brightnessMin = deviceConfig.value(QLatin1String("brightnessMin")).toInt(0);
	_isBrightnessSwitchOffMinimum = deviceConfig.value(QLatin1String("brightnessSwitchOffOnMinimum")).toBool(true);
	_brightnessMax = deviceConfig.value(QLatin1String("brightnessMax")).toInt(100);
	_brightnessFactor = deviceConfig.value(QLatin1String("brightnessFactor")).toDouble(1.0);
	_isRestoreOrigState = deviceConfig.value(QLatin1String("restoreOriginalState")).toBool(false);
	_maxRetry = deviceConfig.value(QLatin1String("maxRetry")).toInt(60);
	_waitTimeQuota = deviceConfig.value(QLatin1String("quotaWait")).toInt(0);
	_debuglevel = intOrText(deviceConfig.value(QLatin1String("debugLevel")), 0, 10);

	Debug(_log, "colorModel        : %s", _outputColorModel == 1 ? "RGB" : "HSV");
	Debug(_log, "Transitioneffect  : %s", effectName(_transitionEffect));
	Debug(_log, "Transitionduration: %d", _transitionDuration);
	Debug(_log, "Extra time darkn. : %d", _extraTimeDarkness);
	Debug(_log, "Brightn. Min      : %d", _brightnessMin);
	Debug(_log, "Brightn. Min Off  : %d", _isBrightnessSwitchOffMinimum);
	Debug(_log, "Brightn. Max      : %d", _brightnessMax);
	Debug(_log, "Brightn. Factor   : %.2f", _brightnessFactor);
	Debug(_log, "RestoreOrigState  : %d", _isRestoreOrigState);
	Debug(_log, "Max retry         : %d", _maxRetry);
	Debug(_log, "Wait time (quota) : %d", _waitTimeQuota);
	Debug(_log, "Debuglevel        : %d", _debuglevel);

	// Only entries with a host are bulbs: LED i goes to the i-th of them.
	QList<YeelightAddress> configured;
	const QJsonArray lights = deviceConfig.value(QLatin1String("lights")).toArray();
	for (const QJsonValue& entry : lights)
	{
		const QJsonObject light = entry.toObject();
		const QString host = light.value(QLatin1String("host")).toString();
		// a ":port" after the host is not used
		const hostport::Target target = hostport::parse(host, hostport::PortPart::Allowed);
		if (target.missing)
			continue;
		if (!target.valid)
		{
			// retried like a bulb that does not answer
			setInError(target.error);
			setupRetry(RETRY_INTERVAL_MS);
			return false;
		}
		YeelightAddress address;
		address.host = target.host;
		address.port = light.value(QLatin1String("port")).toInt(DEFAULT_PORT);
		Debug(_log, "Light [%u] - %s (%s:%d)", static_cast<unsigned>(configured.size()),
			QSTRING_CSTR(light.value(QLatin1String("name")).toString()), QSTRING_CSTR(host), address.port);
		configured.append(address);
	}
	Debug(_log, "Light configured  : %d", static_cast<int>(configured.size()));

	if (configured.size() < _ledCount)
	{
		setInError(QStringLiteral("Not enough Yeelights [%1] for configured LEDs [%2] found!")
					   .arg(configured.size())
					   .arg(_ledCount));
		return false;
	}
	if (configured.size() > _ledCount)
	{
		Warning(_log, "More Yeelights defined [%d] than configured LEDs [%d].", static_cast<int>(configured.size()),
			_ledCount);
	}

	_lightsAddressList = configured.mid(0, _ledCount);
	return updateLights(_lightsAddressList);
}

bool DriverNetYeelight::updateLights(const QList<YeelightAddress>& addresses)
{
	if (addresses.isEmpty())
		return false;

	_lights.clear();
	_lights.reserve(static_cast<size_t>(addresses.size()));
	QStringList lampIds;
	for (const YeelightAddress& address : addresses)
	{
		Debug(_log, "Add Yeelight %s:%d", QSTRING_CSTR(address.host), address.port);
		_lights.emplace_back(_log, address.host, static_cast<quint16>(std::clamp(address.port, 0, 65535)));
		lampIds.append(QStringLiteral("%1:%2").arg(address.host).arg(address.port));
	}
	_lightsCount = static_cast<int>(_lights.size());
	_lamps.setLamps(lampIds);
	return true;
}

int DriverNetYeelight::open()
{
	_isDeviceReady = false;

	if (!_lights.empty() && startMusicModeServer())
	{
		int opened = 0;
		for (YeelightLight& light : _lights)
		{
			light.setTransitionEffect(_transitionEffect);
			light.setTransitionDuration(_transitionDuration);
			light.setExtraTimeDarkness(_extraTimeDarkness);
			light.setBrightnessMin(_brightnessMin);
			light.setBrightnessSwitchOffMinimum(_isBrightnessSwitchOffMinimum);
			light.setBrightnessMax(_brightnessMax);
			light.setBrightnessFactor(_brightnessFactor);
			light.setQuotaWaitTime(_waitTimeQuota);
			light.setDebugLevel(_debuglevel);
			if (light.open())
				++opened;
			else
				Error(_log, "Failed to open [%s]", QSTRING_CSTR(light.getName()));
		}

		if (opened > 0)
			_isDeviceReady = true;
		else
			setInError(QStringLiteral("All Yeelights failed to be opened!"));
	}

	if (!_isDeviceReady)
	{
		setupRetry(RETRY_INTERVAL_MS);
		return -1;
	}
	return 0;
}

int DriverNetYeelight::close()
{
	stopMusicModeServer();
	return 0;
}

void DriverNetYeelight::stopMusicModeServer()
{
	_isDeviceReady = false;
	for (YeelightLight& light : _lights)
		light.close();
	if (_tcpMusicModeServer != nullptr)
	{
		Debug(_log, "Stop MusicModeServer");
		_tcpMusicModeServer->close();
	}
}

bool DriverNetYeelight::startMusicModeServer()
{
	if (_tcpMusicModeServer == nullptr)
		_tcpMusicModeServer = new QTcpServer(this);

	if (!_tcpMusicModeServer->isListening())
	{
		if (_tcpMusicModeServer->listen(QHostAddress::Any, 0))
		{
			_musicModeServerAddress = LocalInterfaces::musicModeAddress(_interfaceSource());
			if (_musicModeServerAddress.isNull())
				Debug(_log, "No network interface qualifies for the music mode server: each bulb is told the local "
							"address of its command connection");
		}
		else
		{
			const QString errorText =
				socketErrorText(_tcpMusicModeServer->serverError(), _tcpMusicModeServer->errorString());
			Error(_log, "Error: MusicModeServer: %s", QSTRING_CSTR(errorText));
			setInError(errorText);
			Error(_log, "Failed to start music mode server");
		}
	}

	if (!_tcpMusicModeServer->isListening())
		return false;

	_musicModeServerPort = _tcpMusicModeServer->serverPort();
	Debug(_log, "The music mode server is running at %s:%d", QSTRING_CSTR(_musicModeServerAddress.toString()),
		_musicModeServerPort);
	return true;
}

QTcpSocket* DriverNetYeelight::acceptStreamFrom(const QHostAddress& bulb, int& errorNumber, QString& errorText)
{
	QDeadlineTimer deadline(STREAM_CONNECT_TIMEOUT_MS);
	while (true)
	{
		while (_tcpMusicModeServer->hasPendingConnections())
		{
			QTcpSocket* socket = _tcpMusicModeServer->nextPendingConnection();
			if (plain(socket->peerAddress()).isEqual(bulb))
				return socket;
			// only the bulb may stream to its light
			Warning(_log, "Closing a music mode connection from %s: the bulb is at %s",
				QSTRING_CSTR(plain(socket->peerAddress()).toString()), QSTRING_CSTR(bulb.toString()));
			socket->abort();
			delete socket;
		}

		bool timedOut = false;
		if (!JobStop::waitForNewConnection(*_tcpMusicModeServer, static_cast<int>(deadline.remainingTime()), &timedOut))
			break;
	}

	errorNumber = static_cast<int>(_tcpMusicModeServer->serverError());
	errorText = socketErrorText(_tcpMusicModeServer->serverError(), _tcpMusicModeServer->errorString());
	return nullptr;
}

int DriverNetYeelight::write(const std::vector<ColorRgb>& ledValues)
{
	int lightsInError = 0;
	// light i takes LED i; never beyond the frame
	const size_t count = std::min(_lights.size(), ledValues.size());
	for (size_t i = 0; i < count; ++i)
	{
		YeelightLight& light = _lights[i];
		const ColorRgb& color = ledValues[i];

		if (light.isInError())
		{
			++lightsInError;
			continue;
		}
		// nothing changes a bulb once the end has begun (but its black)
		if (!noteLampChange(static_cast<int>(i)))
			break;

		const bool inMusicMode = light.isInMusicMode();
		light.setInMusicMode(inMusicMode);
		light.log(3, "isInMusicMode()", "%d", inMusicMode);
		if (!inMusicMode)
		{
			const QHostAddress address =
				_musicModeServerAddress.isNull() ? light.localAddress() : _musicModeServerAddress;
			if (address.isNull())
				Error(_log, "Failed to resolve IP for music mode server");
			if (!light.setMusicMode(true, address, _musicModeServerPort))
				continue;

			int errorNumber = 0;
			QString errorText;
			QTcpSocket* stream = acceptStreamFrom(light.peerAddress(), errorNumber, errorText);
			if (stream != nullptr)
			{
				light.setStreamSocket(stream);
			}
			else if (errorNumber == QAbstractSocket::TemporaryError)
			{
				Info(_log, "Ignore write Error [%s]: _tcpMusicModeServer: %s", QSTRING_CSTR(light.getName()),
					QSTRING_CSTR(errorText));
				continue;
			}
			else
			{
				Warning(_log, "write Error [%s]: _tcpMusicModeServer: %s", QSTRING_CSTR(light.getName()),
					QSTRING_CSTR(errorText));
				light.setInError(QStringLiteral("Failed to get stream socket"));
			}
		}

		if (_outputColorModel == 1)
			light.setColorRGB(color);
		else
			light.setColorHSV(color);
	}

	int rc = 0;
	if (lightsInError >= _lightsCount)
	{
		setInError(QStringLiteral("All Yeelights in error - stopping device!"));
		rc = -1;
	}
	if (_isDeviceInError)
		setupRetry(RETRY_INTERVAL_MS);
	return rc;
}

bool DriverNetYeelight::powerOn()
{
	if (!_isDeviceReady)
		return true;

	for (size_t i = 0; i < _lights.size(); ++i)
	{
		YeelightLight& light = _lights[i];
		if (light.isInError())
			continue;
		const bool inMusicMode = light.isInMusicMode();
		light.setInMusicMode(inMusicMode);
		if (inMusicMode)
			continue;
		// nothing is switched on once the end has begun
		if (!noteLampChange(static_cast<int>(i)))
			break;
		light.setPower(true, 0, 5000, 2);
	}
	return true;
}

bool DriverNetYeelight::powerOff()
{
	if (!_isDeviceReady)
		return true;

	writeBlack(2);
	std::vector<int> all(_lights.size());
	for (size_t i = 0; i < all.size(); ++i)
		all[i] = static_cast<int>(i);
	switchOffTogether(all, [this](int, YeelightLight& light) { light.setPower(false, _transitionEffect, 1000, 2); });
	return true;
}

void DriverNetYeelight::switchOffTogether(const std::vector<int>& lights, const std::function<void(int, YeelightLight&)>& commands)
{
	std::vector<YeelightLight*> bulbs;
	for (const int index : lights)
	{
		if (index < 0 || static_cast<size_t>(index) >= _lights.size())
			continue;
		YeelightLight& light = _lights[static_cast<size_t>(index)];
		light.beginBatch();
		commands(index, light);
		bulbs.push_back(&light);
	}

	// One command of every bulb a round: the bulbs go off in the time of
	// one. A bulb's next command waits for its quota since its last one, as
	// far as the program's end leaves time for the rounds still to come.
	while (true)
	{
		int rounds = 0;
		int64_t wait = 0;
		const int64_t now = UptimeClock::now();
		for (const YeelightLight* light : bulbs)
		{
			if (light->queuedCommands() == 0)
				continue;
			rounds = std::max(rounds, light->queuedCommands());
			wait = std::max(wait, light->lastCommandTime() + light->quotaWaitTime() - now);
		}
		if (rounds == 0)
			break;
		const int left = JobStop::remaining(-1, END_SEND_KEEP_MS);
		if (left >= 0)
			wait = std::min<int64_t>(wait, left / rounds);
		if (wait > 0)
			JobStop::sleep(static_cast<int>(wait));
		for (YeelightLight* light : bulbs)
			light->sendQueued();
	}

	const QDeadlineTimer deadline(REPLY_TIMEOUT_MS);
	for (YeelightLight* light : bulbs)
		light->endBatch(deadline);
}

bool DriverNetYeelight::storeState()
{
	// the end cuts the reads short: nothing is switched on after it
	for (size_t i = 0; i < _lights.size() && !isTerminated(); ++i)
	{
		// a bulb changed and not put back shows the program's own colour
		const int lamp = static_cast<int>(i);
		if (_isRestoreOrigState && !_lamps.wantsState(lamp))
			continue;
		YeelightLight& light = _lights[i];
		light.log(3, "storeState()", "%s", "");
		const QJsonObject properties = light.getProperties();
		light.mapProperties(properties);
		// a bulb that does not answer has no known state
		_lamps.read(lamp, properties.isEmpty() ? QJsonObject()
											   : QJsonObject{ { "power", light.getPower() }, { "rgb", light.savedRgb() },
													 { "bright", light.savedBright() } });
		light.log(2, "storeState() rc", "void");
	}
	return true;
}

bool DriverNetYeelight::restoreState()
{
	const std::vector<int> changed = _lamps.changed();
	// Whatever the bulb was doing (a command cut short, a stream being set
	// up), it is put back over its command connection unless it streams.
	std::vector<bool> toldToStream(_lights.size(), false);
	for (const int lamp : changed)
	{
		if (lamp < 0 || static_cast<size_t>(lamp) >= _lights.size())
			continue;
		YeelightLight& light = _lights[static_cast<size_t>(lamp)];
		toldToStream[static_cast<size_t>(lamp)] = light.inMusicModeFlag();
		light.setInMusicMode(light.isInMusicMode());
		if (light.isInError() || !light.isConnected())
			light.open();
	}

	switchOffTogether(changed, [this, &toldToStream](int lamp, YeelightLight& light) {
		// told to stream, it never did: back to commands first
		if (toldToStream[static_cast<size_t>(lamp)] && !light.inMusicModeFlag())
			light.setMusicMode(false);
		const QJsonObject kept = _lamps.kept(lamp);
		if (kept.isEmpty())
		{
			// changed without a known state: switched off, as without restoring
			light.setPower(false, _transitionEffect, 1000, 2);
			return;
		}
		light.restoreState(kept["rgb"].toInt(), kept["bright"].toInt());
		if (kept["power"].toString() != QLatin1String("on"))
			light.setPower(false, _transitionEffect, 1000, 2);
	});

	// a bulb that failed keeps its state, to be put back at the next switch-off
	for (const int lamp : changed)
	{
		if (lamp >= 0 && static_cast<size_t>(lamp) < _lights.size() && !_lights[static_cast<size_t>(lamp)].isInError())
			_lamps.putBack(lamp);
	}
	return true;
}

// ---- discovery and identification on short-lived drivers

QJsonObject DriverNetYeelight::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert(QStringLiteral("ledDeviceType"), QStringLiteral("yeelight"));

	// bulbs answer an SSDP search on their own port, each once per address
	SSDPDiscover discover;
	discover.setPort(SSDP_PORT);
	discover.setUniqueKeys(true);
	discover.setSearchFilter(QStringLiteral("yeelight(.*)"), QStringLiteral("Location"));
	QJsonArray devices;
	if (discover.discoverServices(QStringLiteral("wifi_bulb"), QStringLiteral("LOCATION")) > 0)
		devices = discover.getServicesJson();
	devicesDiscovered.insert(QStringLiteral("devices"), devices);
	Debug(_log, "devicesDiscovered: [%s]", QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}

QJsonObject DriverNetYeelight::getProperties(const QJsonObject& params)
{
	Debug(_log, "params: [%s]", QJsonDocument(params).toJson(QJsonDocument::Compact).constData());
	const QString host = params.value(QLatin1String("hostname")).toString();
	const int port = params.value(QLatin1String("port")).toInt(DEFAULT_PORT);
	Debug(_log, "apiHost [%s], apiPort [%d]", QSTRING_CSTR(host), port);

	QJsonObject properties;
	if (!host.isEmpty())
	{
		YeelightLight light(_log, host, static_cast<quint16>(std::clamp(port, 0, 65535)));
		if (light.open())
		{
			properties.insert(QStringLiteral("properties"), light.getProperties());
			light.close();
		}
	}
	Debug(_log, "properties: [%s]", QJsonDocument(properties).toJson(QJsonDocument::Compact).constData());
	return properties;
}

void DriverNetYeelight::identify(const QJsonObject& params)
{
	Debug(_log, "params: [%s]", QJsonDocument(params).toJson(QJsonDocument::Compact).constData());
	const QString host = params.value(QLatin1String("hostname")).toString();
	const int port = params.value(QLatin1String("port")).toInt(DEFAULT_PORT);
	Debug(_log, "apiHost [%s], apiPort [%d]", QSTRING_CSTR(host), port);

	if (host.isEmpty())
		return;
	YeelightLight light(_log, host, static_cast<quint16>(std::clamp(port, 0, 65535)));
	if (!light.open())
		return;

	light.log(3, "identify()", "%s", "");
	// a colour flow: 500 ms of colour 100 at brightness 100, 500 ms of 0xFF0010 at brightness 10
	const QJsonArray params_{ QStringLiteral("cf"), 6, 0, QStringLiteral("500,1,100,100,500,1,16711696,10") };
	QJsonArray result;
	const int rc = light.writeCommand(light.buildCommand(QStringLiteral("set_scene"), params_), result);
	light.log(2, "identify() rc", "%d", rc >= 0 ? 1 : 0);
	light.close();
}

static const bool isDriverNetYeelightRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("yeelight", "leds_group_2_network", DriverNetYeelight::construct);
