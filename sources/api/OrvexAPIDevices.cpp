// The commands of the web interface's device wizards: finding, reading and
// identifying LED hardware through short-lived drivers ("leddevice"), and
// passing one REST request through to a Philips Hue bridge or a Home
// Assistant server in the local network ("tunnel").

#include <api/OrvexAPI.h>

#include <api/TunnelTarget.h>
#include <base/OrvexiumInstance.h>
#include <json-utils/JsonUtils.h>
#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <utils/Logger.h>

#include <QHostInfo>
#include <QJsonArray>
#include <QMetaObject>
#include <QUrl>

#include <memory>

namespace {

const QString NO_AUTHORIZATION = QStringLiteral("No Authorization");

QString trimmedText(const QJsonObject& message, const char* key)
{
	return message.value(QLatin1String(key)).toString().trimmed();
}

QString compactMasked(const QJsonObject& object)
{
	return JsonUtils::maskSecrets(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// The types whose identification runs on the current instance's own device.
bool identifiesOwnDevice(const QString& type)
{
	return type == QLatin1String("philipshuev2") || type == QLatin1String("blink");
}

} // namespace

// ---------------------------------------------------------------- leddevice

void OrvexAPI::handleLedDeviceCommand(const QJsonObject& message, const QString& command, int tan)
{
	Debug(_log, "message: [%s]", QSTRING_CSTR(compactMasked(message)));

	const QString subcommand = trimmedText(message, "subcommand");
	const QString ledDeviceType = trimmedText(message, "ledDeviceType");
	const QString replyCommand = command + QLatin1Char('-') + subcommand;
	const QJsonObject params = message.value(QLatin1String("params")).toObject();
	const QJsonObject config{ { QStringLiteral("type"), ledDeviceType } };

	// A driver for this one call, never opened; an unknown type gives the
	// registry's fallback driver.
	const auto temporaryDriver = [&config]() { return std::unique_ptr<LedDevice>(orvexium::leds::CONSTRUCT_LED_DEVICE(config)); };

	if (subcommand == QLatin1String("discover") || subcommand == QLatin1String("getProperties"))
	{
		const bool discover = subcommand == QLatin1String("discover");
		// reading properties makes the daemon contact the host the caller names
		if (!discover && !isAdminAuthorized())
		{
			sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
			return;
		}
		const std::unique_ptr<LedDevice> device = temporaryDriver();
		const QJsonObject answer = discover ? device->discover(params) : device->getProperties(params);
		Debug(_log, "response: [%s]", QSTRING_CSTR(compactMasked(answer)));
		sendSuccessDataReply(QJsonDocument(answer), replyCommand, tan);
	}
	else if (subcommand == QLatin1String("identify"))
	{
		if (identifiesOwnDevice(ledDeviceType))
		{
			// the instance's own device blinks (switched on for it when it is
			// off); the reply says when it cannot
			QString error;
			QMetaObject::invokeMethod(_orvexium.get(), "identifyLed", queryConnection(_orvexium.get()),
				Q_RETURN_ARG(QString, error), Q_ARG(QJsonObject, params));
			if (!error.isEmpty())
			{
				sendErrorReply(error, replyCommand, tan);
				return;
			}
		}
		else
		{
			// any other driver contacts the device the caller names
			if (!isAdminAuthorized())
			{
				sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
				return;
			}
			temporaryDriver()->identify(params);
		}
		sendSuccessReply(replyCommand, tan);
	}
	else if (subcommand == QLatin1String("hasLedClock"))
	{
		int hasLedClock = 0;
		OrvexiumInstance* instance = _orvexium.get();
		QMetaObject::invokeMethod(instance, [instance, &hasLedClock]() { hasLedClock = instance->hasLedClock(); },
			queryConnection(instance));
		sendSuccessDataReply(QJsonDocument(QJsonObject{ { QStringLiteral("hasLedClock"), hasLedClock } }),
			QStringLiteral("hasLedClock-update"), tan);
	}
	else
	{
		sendErrorReply(QStringLiteral("Unknown or missing subcommand"), replyCommand, tan);
	}
}

// ---------------------------------------------------------------- tunnel

void OrvexAPI::handleTunnel(const QJsonObject& message, const QString& command, int tan)
{
	const QString subcommand = trimmedText(message, "subcommand");
	const QString replyCommand = command + QLatin1Char('-') + subcommand;

	if (!isAdminAuthorized())
	{
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		return;
	}

	const QString service = trimmedText(message, "service");
	const QString ip = trimmedText(message, "ip");
	const QString path = trimmedText(message, "path");
	const QString data = trimmedText(message, "data");
	const bool hue = service == QLatin1String("hue");

	if (!hue && service != QLatin1String("home_assistant"))
	{
		sendErrorReply(QStringLiteral("Service not supported"), replyCommand, tan);
		return;
	}
	if (!tunnel::isPathAllowed(path) || ip.contains(QLatin1Char('/')))
	{
		sendErrorReply(QStringLiteral("Invalid path"), replyCommand, tan);
		return;
	}

	const QUrl given(QStringLiteral("http://") + ip, QUrl::TolerantMode);
	const QString host = given.host(QUrl::FullyDecoded);
	if (!given.isValid() || host.isEmpty())
	{
		sendErrorReply(QStringLiteral("Invalid Philips Hue bridge address"), replyCommand, tan);
		return;
	}

	// the bridge's version-2 interface speaks HTTPS on its default port; only
	// Home Assistant keeps the port the caller named
	const QString scheme = path.startsWith(QLatin1String("/clip/v2")) ? QStringLiteral("https://") : QStringLiteral("http://");
	const QString portPart =
		(!hue && given.port() != -1) ? QLatin1Char(':') + QString::number(given.port()) : QString();
	QUrl target(scheme + QStringLiteral("placeholder") + portPart + path, QUrl::TolerantMode);
	target.setHost(host);
	Debug(_log, "Tunnel request for: %s", QSTRING_CSTR(tunnel::loggedTarget(target.toString(), hue)));

	// The call goes to the very address found local: the name is not looked up twice.
	QHostAddress address;
	if (!target.isValid() || !resolveLocalAddress(host, address))
	{
		Error(_log, "Could not resolve '%s' as IP local address at your Orvexium host device.", QSTRING_CSTR(host));
		sendErrorReply(QStringLiteral("The Philips Hue wizard supports only valid IP addresses in the LOCAL network.\n"
									  "It may be preferable to use the IP4 address instead of the host name if you are "
									  "having problems with DNS resolution."),
			replyCommand, tan);
		return;
	}
	target.setHost(address.toString());

	ProviderRestApi rest;
	for (const auto& [name, value] : tunnel::forwardedHeaders(message.value(QLatin1String("header")).toObject()))
		rest.addHeader(name, value);

	httpResponse response;
	if (subcommand == QLatin1String("get"))
	{
		response = rest.get(target);
	}
	else if (subcommand == QLatin1String("put") || subcommand == QLatin1String("post"))
	{
		rest.addHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
		response = (subcommand == QLatin1String("put")) ? rest.put(target, data) : rest.post(target, data);
	}
	else
	{
		sendErrorReply(QStringLiteral("Unknown command"), replyCommand, tan);
		return;
	}

	// "success" tells that the call was made; "isTunnelOk" whether it succeeded
	const QJsonDocument body = response.getBody();
	QJsonObject reply;
	reply[QStringLiteral("success")] = true;
	reply[QStringLiteral("command")] = replyCommand;
	reply[QStringLiteral("tan")] = tan;
	reply[QStringLiteral("isTunnelOk")] = !response.error();
	if (body.isArray())
		reply[QStringLiteral("info")] = body.array();
	else
		reply[QStringLiteral("info")] = body.object();
	emit SignalCallbackJsonMessage(reply);
}

bool OrvexAPI::isLocal(const QString& host)
{
	QHostAddress address;
	return resolveLocalAddress(host, address);
}

bool OrvexAPI::resolveLocalAddress(const QString& host, QHostAddress& address)
{
	if (!address.setAddress(host))
	{
		// a name: its first IPv4 address, else the first other one
		const QHostInfo info = QHostInfo::fromName(host);
		const QList<QHostAddress> found = info.addresses();
		if (info.error() != QHostInfo::NoError || found.isEmpty())
			return false;
		address = found.first();
		for (const QHostAddress& candidate : found)
		{
			if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
			{
				address = candidate;
				break;
			}
		}
	}

	// an IPv4-mapped IPv6 address is its IPv4 address, also for the call
	bool isIPv4 = false;
	const quint32 ipv4 = address.toIPv4Address(&isIPv4);
	if (isIPv4)
		address = QHostAddress(ipv4);

	if (isIPv4)
		Debug(_log, "IP4 prefix: %i.%i", static_cast<int>(ipv4 >> 24), static_cast<int>((ipv4 >> 16) & 0xFF));
	else if (address.protocol() == QAbstractSocket::IPv6Protocol)
		Debug(_log, "IP6 prefix: %s", QSTRING_CSTR(address.toString().left(4)));

	return tunnel::isLocalNetworkAddress(address);
}
