/*
 * Decides when this host announces itself over SSDP and which searches it answers; the socket and
 * the messages are the base class's. initServer() finds the local address, with timed retries, and
 * startAnnouncer() then publishes the description, starts the server and sends the alive messages.
 * A search has to come from a local network, usually waits for a delay, and is answered only if
 * the server still runs. When the web server goes down, the bye-byes are sent before the socket is
 * closed.
 */
#include <ssdp/SSDPHandler.h>

#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonObject>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTimer>

namespace {

const QString SEARCH_ALL = QStringLiteral("ssdp:all");
const QString ROOT_DEVICE = QStringLiteral("upnp:rootdevice");
const QString BASIC_DEVICE = QStringLiteral("urn:schemas-upnp-org:device:basic:1");

// The default interface source; setInterfaceSource() can put another in its place.
QList<SSDPHandler::Interface> systemInterfaces()
{
	QList<SSDPHandler::Interface> interfaces;
	for (const QNetworkInterface& system : QNetworkInterface::allInterfaces())
	{
		SSDPHandler::Interface entry;
		entry.humanReadableName = system.humanReadableName();
		entry.ethernetOrWifi = system.type() == QNetworkInterface::Ethernet || system.type() == QNetworkInterface::Wifi;
		entry.up = system.flags().testFlag(QNetworkInterface::IsUp);
		entry.running = system.flags().testFlag(QNetworkInterface::IsRunning);
		for (const QNetworkAddressEntry& address : system.addressEntries())
			entry.addresses.append({ address.ip(), address.prefixLength() });
		interfaces.append(entry);
	}
	return interfaces;
}

bool isUsableIpv4(const QHostAddress& address)
{
	return address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback();
}

} // namespace

SSDPHandler::SSDPHandler(const QString& uuid, quint16 flatBufPort, quint16 protoBufPort, quint16 jsonServerPort,
	quint16 sslPort, quint16 webPort, const QString& name, QObject* parent)
	: SSDPServer(parent)
	, _log(Logger::getInstance(QStringLiteral("SSDP"), Logger::INFO))
	, _uuid(uuid)
	, _retryBudget(RETRY_BUDGET)
	, _initialized(false)
	, _retryIntervalMs(RETRY_INTERVAL_MS)
	, _interfaces(&systemInterfaces)
	, _networksReadAt(-1)
{
	setFlatBufPort(flatBufPort);
	setProtoBufPort(protoBufPort);
	setJsonServerPort(jsonServerPort);
	setSslPort(sslPort);
	setWebPort(webPort);
	setName(name);
	Debug(_log, "SSDPHandler is initialized");
}

SSDPHandler::~SSDPHandler()
{
	// The targets are filled by initServer(), so a handler that was never initialized sends
	// nothing here. The messages have to go before stop() closes the socket.
	for (const QString& target : _ssdpTargets)
		sendByeBye(target);
	stop();
	Debug(_log, "SSDPHandler is closed");
}

void SSDPHandler::setInterfaceSource(InterfaceSource source)
{
	_interfaces = std::move(source);
	// Makes the next sender check read from the new source. A local address already found is kept.
	_networksReadAt = -1;
}

void SSDPHandler::setRetryInterval(int ms)
{
	_retryIntervalMs = ms;
}

QList<int> SSDPHandler::waitingReplyDelays() const
{
	// The delays as chosen, not what is left of them, in the order the searches came.
	QList<int> delays;
	for (const QTimer* timer : _waitingReplies)
		delays.append(timer->interval());
	return delays;
}

// May run several times, as each retry calls it again; the part behind _initialized is done once.
// Without an address the server is still set up, but startAnnouncer() returns early.
void SSDPHandler::initServer()
{
	Debug(_log, "SSDPHandler is initializing");

	if (_localAddress.isEmpty())
		_localAddress = getLocalAddress();

	if (!_localAddress.isEmpty())
	{
		// An address was found, so a retry timer still pending does nothing when it fires.
		_retryBudget = 0;
	}
	else if (_retryBudget < 1)
	{
		Warning(_log, "Could not obtain the local address.");
	}
	else
	{
		// Counts up while the budget counts down: with the full budget left this shows attempt 1.
		Warning(_log, "Could not obtain the local address. Retry later (%i/%i)", RETRY_BUDGET + 1 - _retryBudget,
			RETRY_BUDGET);
		// The conditions are tested when the timer fires, since another call may have found the
		// address by then. With this object as context, the timer cannot call into a destroyed
		// handler.
		QTimer::singleShot(_retryIntervalMs, this, [this]() {
			if (!isRunning() && _localAddress.isEmpty() && _retryBudget > 0)
				initServer();
		});
		--_retryBudget;
	}

	if (!_initialized)
	{
		// A second pass would create another socket and connect the signal twice, so each search
		// would be handled twice.
		_initialized = true;
		setUuid(_uuid);
		_ssdpTargets = { ROOT_DEVICE, QStringLiteral("uuid:") + _uuid, QString::fromLatin1(ssdp::PRODUCT_URN) };
		SSDPServer::initServer();
		connect(this, &SSDPServer::msearchRequestReceived, this, &SSDPHandler::handleMSearchRequest);
	}

	startAnnouncer();
}

void SSDPHandler::startAnnouncer()
{
	if (_localAddress.isEmpty())
	{
		Debug(_log, "The local address is empty");
		return;
	}

	// The description goes out before the alive messages, which send readers to its URL; that URL
	// must also be set before they are built.
	emit newSsdpXmlDesc(buildDescription());
	setDescriptionUrl(getBaseAddress() + QStringLiteral("description.xml"));
	// start() also returns false when the server already runs: the description and its URL are
	// then renewed, but no alive messages are sent.
	if (start())
	{
		for (const QString& target : _ssdpTargets)
			sendAlive(target);
	}
	else
	{
		Warning(_log, "Could not start the SSDP server");
	}
}

void SSDPHandler::handleWebServerStateChange(bool newState)
{
	if (_localAddress.isEmpty())
	{
		Debug(_log, "The local address is empty");
		return;
	}

	if (newState)
	{
		startAnnouncer();
		return;
	}
	// An empty text withdraws the description.
	emit newSsdpXmlDesc(QString());
	for (const QString& target : _ssdpTargets)
		sendByeBye(target);
	stop();
}

void SSDPHandler::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	const QJsonObject object = config.object();
	// Calls the setter only if the value differs from the current one. The new value is used by
	// messages built later; nothing is announced here, and the description and its URL follow at
	// the next startAnnouncer().
	const auto update = [&object](const char* key, quint16 current, const std::function<void(quint16)>& set) {
		const int value = object.value(QLatin1String(key)).toInt(0);
		if (value != current)
			set(static_cast<quint16>(value));
	};

	switch (type)
	{
	case settings::type::general:
	{
		const QString name = object.value(QLatin1String("name")).toString();
		if (name != getName())
			setName(name);
		break;
	}
	case settings::type::jsonServer:
		update("port", getJsonServerPort(), [this](quint16 port) { setJsonServerPort(port); });
		break;
	case settings::type::webConfig:
		update("sslPort", getSslPort(), [this](quint16 port) { setSslPort(port); });
		update("port", getWebPort(), [this](quint16 port) { setWebPort(port); });
		break;
	case settings::type::flatbufServer:
		update("port", getFlatBufPort(), [this](quint16 port) { setFlatBufPort(port); });
		break;
	case settings::type::protoServer:
		update("port", getProtoBufPort(), [this](quint16 port) { setProtoBufPort(port); });
		break;
	default:
		break;
	}
}

void SSDPHandler::handleMSearchRequest(const QString& target, const QString& mx, const QString& address, quint16 port)
{
	// answers stay on this host's own networks: an off-link sender could make
	// the announcer send its answers at somebody else
	if (!isLocalSender(QHostAddress(address)))
		return;

	// A negative delay means that the answer goes out at once, without a timer.
	const int delay = ssdp::searchReplyDelayMs(mx, QRandomGenerator::global()->generate());
	if (delay < 0)
	{
		replyToSearch(target, address, port);
		return;
	}
	// Further searches are dropped without an answer, which bounds the timers a burst can create.
	if (_waitingReplies.size() >= MAX_WAITING_REPLIES)
		return;

	auto* timer = new QTimer(this);
	timer->setSingleShot(true);
	timer->setInterval(delay);
	_waitingReplies.append(timer);
	// Target, address and port are copied into the lambda, as the caller's strings are gone when
	// the timer fires. The timer is deleted later because it is still emitting its signal here.
	connect(timer, &QTimer::timeout, this, [this, timer, target, address, port]() {
		_waitingReplies.removeOne(timer);
		timer->deleteLater();
		replyToSearch(target, address, port);
	});
	timer->start();
}

void SSDPHandler::replyToSearch(const QString& target, const QString& address, quint16 port)
{
	// a reply that waited past the announcer's stop would come after its bye-bye
	if (!isRunning())
		return;

	const QString productUrn = QString::fromLatin1(ssdp::PRODUCT_URN);
	// A search for everything gets one answer, for the product. The three known targets are
	// answered under the name they were asked by; others get no answer.
	if (target == SEARCH_ALL)
		sendSearchResponse(productUrn, address, port);
	else if (target == ROOT_DEVICE || target == BASIC_DEVICE || target == productUrn)
		sendSearchResponse(target, address, port);
}

bool SSDPHandler::isLocalSender(const QHostAddress& sender)
{
	// Text that is no valid address arrives here as a null address.
	if (sender.isNull())
		return false;
	if (sender.isLoopback())
		return true;

	// a burst of searches reads the interfaces once
	const int64_t now = UptimeClock::now();
	// Reads again if nothing was read yet, if the list is too old, or if the clock stands before
	// the last reading.
	if (_networksReadAt < 0 || now - _networksReadAt >= NETWORKS_VALID_MS || now < _networksReadAt)
	{
		_networks = _interfaces();
		_networksReadAt = now;
	}
	// The sender must share the address family and the network part: with a prefix length of 24
	// the first three bytes have to agree. Entries with a negative, unknown prefix length are
	// passed over.
	for (const Interface& interface : std::as_const(_networks))
		for (const auto& [address, prefixLength] : interface.addresses)
			if (address.protocol() == sender.protocol() && prefixLength >= 0
				&& sender.isInSubnet(address, prefixLength))
				return true;
	return false;
}

// Looks in two passes: first the real network interfaces that are in use, then all of them. Empty
// if the host has no IPv4 address besides loopback. It asks the source directly, not the list kept
// for sender checks.
QString SSDPHandler::getLocalAddress()
{
	const QList<Interface> interfaces = _interfaces();
	// the first IPv4 address that is not loopback, of the interfaces `counts` takes
	const auto firstAddress = [this, &interfaces](const std::function<bool(const Interface&)>& counts) {
		for (const Interface& interface : interfaces)
		{
			if (!counts(interface))
				continue;
			for (const auto& entry : interface.addresses)
			{
				if (isUsableIpv4(entry.first))
				{
					Debug(_log, "The local address is: %s", QSTRING_CSTR(entry.first.toString()));
					return entry.first.toString();
				}
			}
		}
		return QString();
	};

	// An interface called "Virtual Adapter" is left out here, whatever its upper or lower case,
	// but still counts in the second pass.
	const QString address = firstAddress([](const Interface& interface) {
		return interface.ethernetOrWifi && interface.up && interface.running
			   && !interface.humanReadableName.contains(QLatin1String("virtual"), Qt::CaseInsensitive);
	});
	// else any address of the host
	return !address.isEmpty() ? address : firstAddress([](const Interface&) { return true; });
}

QString SSDPHandler::getBaseAddress()
{
	// Ends with a slash, so a file name can be appended directly.
	return QStringLiteral("http://%1:%2/").arg(_localAddress).arg(getWebPort());
}

QString SSDPHandler::buildDescription()
{
	ssdp::DescriptionValues values;
	values.baseAddress = getBaseAddress();
	values.localAddress = _localAddress;
	values.uuid = _uuid;
	values.jsonServerPort = getJsonServerPort();
	values.sslPort = getSslPort();
	values.protoBufPort = getProtoBufPort();
	values.flatBufPort = getFlatBufPort();
	return ssdp::deviceDescription(values);
}
