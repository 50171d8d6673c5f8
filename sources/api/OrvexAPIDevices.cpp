// The commands of the web interface's device wizards: finding, reading and
// identifying LED hardware through short-lived drivers ("leddevice"), and
// passing one REST request through to a Philips Hue bridge or a Home
// Assistant server in the local network ("tunnel").

#include <api/OrvexAPI.h>

#include <api/DeviceRequestPool.h>
#include <api/PendingAnswers.h>
#include <api/TunnelTarget.h>
#include <base/OrvexiumInstance.h>
#include <json-utils/JsonUtils.h>
#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <utils/HostLookup.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QMetaObject>
#include <QUrl>

#include <atomic>
#include <memory>

namespace {

const QString NO_AUTHORIZATION = QStringLiteral("No Authorization");
const QString NOT_LOCAL =
	QStringLiteral("The Philips Hue wizard supports only valid IP addresses in the LOCAL network.\n"
				   "It may be preferable to use the IP4 address instead of the host name if you are having problems "
				   "with DNS resolution.");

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

namespace {

// What one client, and all clients together, may have the LED devices, the
// drivers and the tunnel work on at once; each request holds what it names
// until it is answered.
constexpr int MAX_DEVICE_REQUESTS_PER_CLIENT = 4;
constexpr int MAX_DEVICE_REQUESTS = 64;
constexpr qsizetype MAX_HELD_BYTES = 65536;

qsizetype compactSize(const QJsonObject& object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

// What became of a tunnel call in the driver pool.
struct TunnelOutcome
{
	enum State
	{
		Dropped,
		NotLocal,
		Called
	} state = Dropped;
	bool ok = false;
	QJsonDocument body;
};

const QString CANNOT_BLINK = QStringLiteral("The LED device is not ready: the LED cannot blink");

constexpr int BOUND_MS = OrvexAPI::DEVICE_REQUEST_BOUND_MS;

// What did not answer a question to the current instance's own LED device:
// the instance's thread, which hands the question on, or the device's.
QString ownDeviceSilence(quint8 instance, bool reachedInstance)
{
	if (!reachedInstance)
		return QStringLiteral("Instance %1 did not take the request within %2 ms: its thread is busy")
			.arg(instance)
			.arg(BOUND_MS);
	return QStringLiteral("The LED device of instance %1 did not answer within %2 ms").arg(instance).arg(BOUND_MS);
}

// What did not answer a request of the worker pool: the pool, when no worker
// took it in time, else what the started job waited for.
QString workerSilence(bool started, const QString& startedSilence)
{
	if (!started)
		return QStringLiteral("No LED device worker was free within %1 ms: the device requests of other clients had "
							  "their turns first")
			.arg(BOUND_MS);
	return startedSilence;
}

using Flag = std::shared_ptr<std::atomic<bool>>;

Flag newFlag()
{
	return std::make_shared<std::atomic<bool>>(false);
}

} // namespace

void OrvexAPI::sendUnansweredReply(const QString& error, const QString& replyCommand, int tan)
{
	Warning(_log, "%s", QSTRING_CSTR(error));
	sendErrorReply(error, replyCommand, tan);
}

bool OrvexAPI::admitDeviceRequest(const QList<QPair<QString, qsizetype>>& heldMembers, const QString& replyCommand,
	int tan)
{
	QStringList tooLarge;
	for (const auto& [member, bytes] : heldMembers)
	{
		if (bytes > MAX_HELD_BYTES)
			tooLarge.append(QStringLiteral("%1: %2 bytes, more than the %3 a request to a device may hold")
								.arg(member)
								.arg(bytes)
								.arg(MAX_HELD_BYTES));
	}
	if (!tooLarge.isEmpty())
	{
		sendErrorReply(tooLarge.join(QStringLiteral("; ")), replyCommand, tan);
		return false;
	}
	if (_answers.pending() >= MAX_DEVICE_REQUESTS_PER_CLIENT
		|| PendingAnswers::pendingEverywhere() >= MAX_DEVICE_REQUESTS)
	{
		sendErrorReply(QStringLiteral("Too many LED device requests wait for their answer: send this one again "
									  "once an answer has come"),
			replyCommand, tan);
		return false;
	}
	return true;
}

void OrvexAPI::handleLedDeviceCommand(const QJsonObject& message, const QString& command, int tan)
{
	Debug(_log, "message: [%s]", QSTRING_CSTR(compactMasked(message)));

	const QString subcommand = trimmedText(message, "subcommand");
	const QString ledDeviceType = trimmedText(message, "ledDeviceType");
	const QString replyCommand = command + QLatin1Char('-') + subcommand;
	const QJsonObject params = message.value(QLatin1String("params")).toObject();
	const QJsonObject config{ { QStringLiteral("type"), ledDeviceType } };

	const bool discover = subcommand == QLatin1String("discover");
	const bool properties = subcommand == QLatin1String("getProperties");
	const bool identify = subcommand == QLatin1String("identify");
	const bool ledClock = subcommand == QLatin1String("hasLedClock");
	if (!discover && !properties && !identify && !ledClock)
	{
		sendErrorReply(QStringLiteral("Unknown or missing subcommand"), replyCommand, tan);
		return;
	}

	// reading properties and identifying a device other than the instance's
	// own make the daemon contact the host the caller names
	const bool ownDevice = ledClock || (identify && identifiesOwnDevice(ledDeviceType));
	if ((properties || (identify && !ownDevice)) && !isAdminAuthorized())
	{
		sendErrorReply(NO_AUTHORIZATION, replyCommand, tan);
		return;
	}

	if (!admitDeviceRequest({ { QStringLiteral("params"), compactSize(params) } }, replyCommand, tan))
		return;

	OrvexiumInstance* instance = _orvexium.get();
	const quint8 index = getCurrentInstanceIndex();
	const DeviceRequestPool::Asker asker{ _peerAddress, this };
	// set where the request has got to: the instance's thread, a worker
	const Flag reached = newFlag();
	if (ledClock)
	{
		// the instance asks its device in the device's thread
		const QString clockCommand = QStringLiteral("hasLedClock-update");
		auto answer = _answers.make<int>(
			[this, tan, clockCommand](const int& clock) {
				const QJsonObject info{ { QStringLiteral("hasLedClock"), clock } };
				sendSuccessDataReply(QJsonDocument(info), clockCommand, tan);
			},
			0, BOUND_MS,
			[this, tan, clockCommand, index, reached]() {
				sendUnansweredReply(ownDeviceSilence(index, reached->load()), clockCommand, tan);
			});
		QMetaObject::invokeMethod(instance, [instance, answer, reached]() {
			reached->store(true);
			instance->hasLedClock(answer);
		}, Qt::QueuedConnection);
	}
	else if (ownDevice)
	{
		// the instance's own device blinks (switched on for it when it is
		// off) or identifies itself; the reply says when it cannot
		auto answer = _answers.make<QString>(
			[this, replyCommand, tan](const QString& error) { sendErrorTextReply(error, replyCommand, tan); },
			CANNOT_BLINK, BOUND_MS,
			[this, replyCommand, tan, index, reached]() {
				sendUnansweredReply(ownDeviceSilence(index, reached->load()), replyCommand, tan);
			});
		QMetaObject::invokeMethod(instance, [instance, params, answer, reached]() {
			reached->store(true);
			instance->identifyLed(params, answer);
		}, Qt::QueuedConnection);
	}
	else if (identify)
	{
		// an empty answer: the driver's work was dropped unfinished
		auto answer = _answers.make<bool>(
			[this, replyCommand, tan](const bool& done) {
				if (done)
					sendSuccessReply(replyCommand, tan);
				else
					sendErrorReply(QStringLiteral("The LED device could not be identified"), replyCommand, tan);
			},
			false, BOUND_MS,
			[this, replyCommand, tan, reached]() {
				const QString silence = QStringLiteral("The LED device did not answer within %1 ms").arg(BOUND_MS);
				sendUnansweredReply(workerSilence(reached->load(), silence), replyCommand, tan);
			},
			true);
		DeviceRequestPool::start(asker, [config, params, answer, reached]() {
			reached->store(true);
			answer.begin();
			// a driver for this one call, never opened; an unknown type
			// gives the registry's fallback driver
			const std::unique_ptr<LedDevice> device(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
			device->identify(params);
			// work cut at the program's end is answered as dropped
			if (!JobStop::requested())
				answer(true);
		}, answer.stop(), answer.deadline());
	}
	else
	{
		const QString silence = discover
			? QStringLiteral("The LED device search did not end within %1 ms").arg(BOUND_MS)
			: QStringLiteral("The LED device did not answer within %1 ms").arg(BOUND_MS);
		auto answer = _answers.make<QJsonObject>(
			[this, replyCommand, tan](const QJsonObject& found) {
				if (found.isEmpty())
				{
					sendErrorReply(QStringLiteral("The LED device driver gave no answer"), replyCommand, tan);
					return;
				}
				Debug(_log, "response: [%s]", QSTRING_CSTR(compactMasked(found)));
				sendSuccessDataReply(QJsonDocument(found), replyCommand, tan);
			},
			QJsonObject(), BOUND_MS,
			[this, replyCommand, tan, reached, silence]() {
				sendUnansweredReply(workerSilence(reached->load(), silence), replyCommand, tan);
			},
			true);
		DeviceRequestPool::start(asker, [config, params, discover, answer, reached]() {
			reached->store(true);
			answer.begin();
			const std::unique_ptr<LedDevice> device(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
			const QJsonObject found = discover ? device->discover(params) : device->getProperties(params);
			if (!JobStop::requested())
				answer(found);
		}, answer.stop(), answer.deadline());
	}

	if (_answers.isWaiting())
		_answers.waitAll();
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
	if (!target.isValid())
	{
		Error(_log, "Could not resolve '%s' as IP local address at your Orvexium host device.", QSTRING_CSTR(host));
		sendErrorReply(NOT_LOCAL, replyCommand, tan);
		return;
	}
	if (subcommand != QLatin1String("get") && subcommand != QLatin1String("put") && subcommand != QLatin1String("post"))
	{
		sendErrorReply(QStringLiteral("Unknown command"), replyCommand, tan);
		return;
	}

	const QJsonObject header = message.value(QLatin1String("header")).toObject();
	if (!admitDeviceRequest({ { QStringLiteral("data"), data.toUtf8().size() },
								{ QStringLiteral("header"), compactSize(header) } },
			replyCommand, tan))
		return;

	// The name is looked up, and the call made, in the driver pool: this
	// thread waits for neither.
	const Flag started = newFlag();
	const Flag resolved = newFlag();
	auto answer = _answers.make<TunnelOutcome>(
		[this, replyCommand, tan](const TunnelOutcome& outcome) {
			switch (outcome.state)
			{
			case TunnelOutcome::Dropped:
				sendErrorReply(QStringLiteral("The tunnel call was dropped unfinished"), replyCommand, tan);
				return;
			case TunnelOutcome::NotLocal:
				sendErrorReply(NOT_LOCAL, replyCommand, tan);
				return;
			case TunnelOutcome::Called:
				break;
			}
			// "success" tells that the call was made; "isTunnelOk" whether it succeeded
			QJsonObject reply;
			reply[QStringLiteral("success")] = true;
			reply[QStringLiteral("command")] = replyCommand;
			reply[QStringLiteral("tan")] = tan;
			reply[QStringLiteral("isTunnelOk")] = outcome.ok;
			if (outcome.body.isArray())
				reply[QStringLiteral("info")] = outcome.body.array();
			else
				reply[QStringLiteral("info")] = outcome.body.object();
			_replies.send(reply);
		},
		TunnelOutcome{}, BOUND_MS,
		[this, replyCommand, tan, host, started, resolved]() {
			const QString silence = resolved->load()
				? QStringLiteral("The host %1 did not answer the tunnel call within %2 ms").arg(host).arg(BOUND_MS)
				: QStringLiteral("The name %1 was not looked up within %2 ms").arg(host).arg(BOUND_MS);
			sendUnansweredReply(workerSilence(started->load(), silence), replyCommand, tan);
		},
		true);

	Logger* log = _log;
	const DeviceRequestPool::Asker asker{ _peerAddress, this };
	DeviceRequestPool::start(asker, [log, host, target, subcommand, data, header, answer, started, resolved]() mutable {
		started->store(true);
		answer.begin();
		QHostAddress address;
		if (!resolveLocalAddress(host, address, log))
		{
			Error(log, "Could not resolve '%s' as IP local address at your Orvexium host device.", QSTRING_CSTR(host));
			answer(TunnelOutcome{ TunnelOutcome::NotLocal, false, QJsonDocument() });
			return;
		}
		resolved->store(true);

		// The call goes to the very address found local, and names the host.
		ProviderRestApi rest;
		if (QHostAddress(target.host()).isNull())
			rest.pinAddress(target.host(), address);
		else
			target.setHost(address.toString());
		for (const auto& [name, value] : tunnel::forwardedHeaders(header))
			rest.addHeader(name, value);

		httpResponse response;
		if (subcommand == QLatin1String("get"))
		{
			response = rest.get(target);
		}
		else
		{
			rest.addHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
			response = (subcommand == QLatin1String("put")) ? rest.put(target, data) : rest.post(target, data);
		}
		if (JobStop::requested())
			return;
		answer(TunnelOutcome{ TunnelOutcome::Called, !response.error(), response.getBody() });
	}, answer.stop(), answer.deadline());

	if (_answers.isWaiting())
		_answers.waitAll();
}

bool OrvexAPI::isLocal(const QString& host)
{
	QHostAddress address;
	return resolveLocalAddress(host, address, _log);
}

bool OrvexAPI::resolveLocalAddress(const QString& host, QHostAddress& address, Logger* log)
{
	if (!address.setAddress(host))
	{
		// A name: its first IPv4 address, else the first other one. The wait
		// ends with the job's stop or the lookups' bound.
		const HostLookup::Result found = HostLookup::resolve(host);
		if (!found.found())
			return false;
		address = found.first(true);
	}

	// an IPv4-mapped IPv6 address is its IPv4 address, also for the call
	bool isIPv4 = false;
	const quint32 ipv4 = address.toIPv4Address(&isIPv4);
	if (isIPv4)
		address = QHostAddress(ipv4);

	if (isIPv4)
		Debug(log, "IP4 prefix: %i.%i", static_cast<int>(ipv4 >> 24), static_cast<int>((ipv4 >> 16) & 0xFF));
	else if (address.protocol() == QAbstractSocket::IPv6Protocol)
		Debug(log, "IP6 prefix: %s", QSTRING_CSTR(address.toString().left(4)));

	return tunnel::isLocalNetworkAddress(address);
}
