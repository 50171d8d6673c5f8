#include <base/NetworkForwarder.h>

#include <base/ForwarderJsonSender.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <flatbuffers/client/FlatBuffersClient.h>
#include <flatbuffers/client/TargetAddress.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PeerLogGate.h>
#include <utils/ThreadCall.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QNetworkInterface>

#include <algorithm>
#include <mutex>

namespace {

constexpr int DEFAULT_JSON_PORT = 19444;
constexpr int DEFAULT_FLATBUFFERS_PORT = 19400;

// Whether a connection to `address` reaches this host: a loopback address
// (all of 127.0.0.0/8), the unspecified address, or an address of one of
// this host's interfaces.
bool isThisHost(const QHostAddress& address)
{
	if (address.isNull())
		return false;
	if (address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv4)
		|| address == QHostAddress(QHostAddress::AnyIPv6))
		return true;
	const QList<QHostAddress> own = QNetworkInterface::allAddresses();
	for (const QHostAddress& candidate : own)
	{
		if (candidate.isEqual(address, QHostAddress::TolerantConversion))
			return true;
	}
	return false;
}

// Whether `host`, an address or a name, reaches this host as far as can be
// told without a lookup: an address of this host, this host's own name or
// "localhost". Other names are looked up by the client that connects, which
// checks the addresses then (the forwarder's thread never waits for a
// resolver).
bool reachesThisHost(const QString& host)
{
	const QHostAddress literal(host);
	if (!literal.isNull())
		return isThisHost(literal);

	if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
		|| host.compare(QHostInfo::localHostName(), Qt::CaseInsensitive) == 0)
		return true;
	const QString domain = QHostInfo::localDomainName();
	if (!domain.isEmpty()
		&& host.compare(QHostInfo::localHostName() + QLatin1Char('.') + domain, Qt::CaseInsensitive) == 0)
		return true;
	return false;
}

} // namespace

// The picture tap runs in instance 0's thread while this object may be going
// away in its own: the tap reaches the forwarder only under the lock, and the
// destructor forgets the forwarder under it, so it waits for a tap in progress.
struct NetworkForwarder::ImageTapGate
{
	std::mutex mutex;
	NetworkForwarder* forwarder;
};

NetworkForwarder::NetworkForwarder()
	: QObject(nullptr)
	, _log(Logger::getInstance(QStringLiteral("NETFORWARDER"), Logger::INFO))
	, _enabled(false)
	, _priority(FORWARDER_PRIORITY)
	, _peerLog(new PeerLogGate(_log, this))
	, _gate(std::make_shared<ImageTapGate>())
{
	_gate->forwarder = this;
}

NetworkForwarder::~NetworkForwarder()
{
	{
		std::lock_guard<std::mutex> lock(_gate->mutex);
		_gate->forwarder = nullptr;
	}
	if (const std::shared_ptr<OrvexiumInstance> instance = _instance.lock())
		disconnect(instance.get(), nullptr, this, nullptr);
	Debug(_log, "NetworkForwarder has been removed");
}

void NetworkForwarder::startedHandler()
{
	std::shared_ptr<OrvexiumManager> manager;
	emit GlobalSignals::getInstance()->SignalGetInstanceManager(manager);
	if (manager == nullptr)
	{
		Error(_log, "Instance manager is already removed");
		return;
	}

	std::shared_ptr<OrvexiumInstance> instance;
	OrvexiumManager* target = manager.get();
	ThreadCall::blocking(target, [target, &instance]() { instance = target->getOrvexiumInstance(0); });
	if (instance == nullptr)
	{
		Error(_log, "Could not get first instance");
		return;
	}
	_instance = instance;

	connect(this, &NetworkForwarder::SignalForwardImage, this, &NetworkForwarder::signalForwardImageHandler,
		Qt::QueuedConnection);
	connect(instance.get(), &OrvexiumInstance::SignalInstanceSettingsChanged, this,
		&NetworkForwarder::handleSettingsUpdate);
	connect(instance.get(), &OrvexiumInstance::SignalRequestComponent, this,
		&NetworkForwarder::handleCompStateChangeRequest);
	connect(instance.get(), &OrvexiumInstance::SignalColorIsSet, this, &NetworkForwarder::signalColorIsSetHandler);
	// Connected for good, not per set of targets: a request comes through this
	// thread's queue before or after a change of the targets, never while the
	// tap is away, and finds the senders of its time.
	connect(instance.get(), &OrvexiumInstance::SignalForwardJsonMessage, this, &NetworkForwarder::forwardJsonMessage);

	handleCompStateChangeRequest(orvexium::FORWARDER, true);
}

QJsonDocument NetworkForwarder::instanceSetting(OrvexiumInstance* instance, settings::type type) const
{
	QJsonDocument section;
	ThreadCall::blocking(instance, [instance, type, &section]() { section = instance->getSetting(type); });
	return section;
}

void NetworkForwarder::announceState(OrvexiumInstance* instance, bool state) const
{
	QMetaObject::invokeMethod(
		instance, [instance, state]() { instance->setNewComponentState(orvexium::FORWARDER, state); },
		Qt::QueuedConnection);
}

void NetworkForwarder::handleCompStateChangeRequest(orvexium::Components component, bool enable)
{
	if (component != orvexium::FORWARDER || enable == _enabled)
		return;

	const std::shared_ptr<OrvexiumInstance> instance = _instance.lock();
	if (instance == nullptr)
		return;

	const QJsonDocument section = instanceSetting(instance.get(), settings::type::forwarder);
	_enabled = enable;
	handleSettingsUpdate(settings::type::forwarder, section);
	Info(_log, "Forwarder has changed state to %s", _enabled ? "enabled" : "disabled");
}

void NetworkForwarder::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::forwarder)
		return;

	const std::shared_ptr<OrvexiumInstance> instance = _instance.lock();
	if (instance == nullptr)
		return;

	// Everything from scratch: targets, clients, senders, the picture tap and
	// the waiting picture.
	_jsonTargets.clear();
	_flatbufferTargets.clear();
	for (FlatBuffersClient* client : _clients)
		client->deleteLater();
	_clients.clear();
	// Gone at once with their waiting requests and connections: nothing
	// queued before reaches a target the change removed.
	qDeleteAll(_jsonSenders);
	_jsonSenders.clear();

	disconnect(_imageTap);

	_imageSlot.clear();

	const QJsonObject settings = config.object();
	if (!settings.value(QLatin1String("enable")).toBool(false) || !_enabled)
	{
		_enabled = false;
		announceState(instance.get(), false);
		return;
	}

	const QJsonValue json = settings.value(QLatin1String("json"));
	if (!json.isNull() && !json.isUndefined())
	{
		const QJsonObject jsonServer = instanceSetting(instance.get(), settings::type::jsonServer).object();
		for (const QJsonValue& target : json.toArray())
			addJsonSlave(target.toString(), jsonServer);
	}

	const QJsonValue flat = settings.value(QLatin1String("flat"));
	if (!flat.isNull() && !flat.isUndefined())
	{
		const QJsonObject flatbufServer = instanceSetting(instance.get(), settings::type::flatbufServer).object();
		for (const QJsonValue& target : flat.toArray())
			addFlatbufferSlave(target.toString(), flatbufServer);
	}

	if (!_jsonTargets.isEmpty())
	{
		Info(_log, "Forward now to json targets '%s'", QSTRING_CSTR(_jsonTargets.join(QStringLiteral(", "))));
		for (const QString& target : std::as_const(_jsonTargets))
			_jsonSenders.append(new ForwarderJsonSender(target, _log, _peerLog, this));
	}

	if (!_flatbufferTargets.isEmpty())
	{
		const std::shared_ptr<ImageTapGate> gate = _gate;
		_imageTap = connect(
			instance.get(), &OrvexiumInstance::SignalInstanceImageUpdated, this,
			[gate](const Image<ColorRgb>& image) {
				std::lock_guard<std::mutex> lock(gate->mutex);
				if (gate->forwarder != nullptr)
					gate->forwarder->handlerInstanceImageUpdated(image);
			},
			Qt::DirectConnection);
	}

	announceState(instance.get(), true);
}

bool NetworkForwarder::splitTarget(const QString& target, QString& host, quint16& port) const
{
	QString portText;
	switch (TargetAddress::split(target, host, portText, port))
	{
		case TargetAddress::Split::BadAddress:
			Error(_log, "Unable to parse address (%s)", QSTRING_CSTR(target));
			return false;
		case TargetAddress::Split::BadPort:
			Error(_log, "Unable to parse port number (%s)", QSTRING_CSTR(portText));
			return false;
		case TargetAddress::Split::Ok:
			break;
	}
	return true;
}

void NetworkForwarder::addJsonSlave(const QString& target, const QJsonObject& jsonServer)
{
	QString host;
	quint16 port = 0;
	if (!splitTarget(target, host, port))
		return;

	// Any way back to this host's own JSON server forwards every request to
	// itself again. (A name other than this host's never connects: JSON
	// targets are used as numeric addresses.)
	if (port == jsonServer.value(QLatin1String("port")).toInt(DEFAULT_JSON_PORT) && reachesThisHost(host))
	{
		Error(_log, "Loop between JsonServer and Forwarder! (%s)", QSTRING_CSTR(target));
		return;
	}

	if (_enabled && !_jsonTargets.contains(target))
		_jsonTargets.append(target);
}

void NetworkForwarder::addFlatbufferSlave(const QString& target, const QJsonObject& flatbufServer)
{
	// The client resolves names: this host's own name reaches it as well.
	bool ownPort = false;
	if (target != QLatin1String(FlatBuffersClient::LOCAL_SOCKET_NAME))
	{
		QString host;
		quint16 port = 0;
		if (!splitTarget(target, host, port))
			return;

		ownPort = port == flatbufServer.value(QLatin1String("port")).toInt(DEFAULT_FLATBUFFERS_PORT);
		if (ownPort && reachesThisHost(host))
		{
			Error(_log, "Loop between Flatbuffer Server and Forwarder! (%s)", QSTRING_CSTR(target));
			return;
		}
	}

	if (!_enabled || _flatbufferTargets.contains(target))
		return;

	auto* client = new FlatBuffersClient(this, QStringLiteral("Forwarder"), target, _priority, false);
	if (!client->getErrorText().isEmpty())
	{
		Error(_log, "Could not initialize client: %s", QSTRING_CSTR(client->getErrorText()));
		client->deleteLater();
		return;
	}
	if (ownPort)
	{
		// A name that leads back to this host is found out once it is looked
		// up: the client then never connects.
		Logger* log = _log;
		client->setAddressCheck([log, target](const QHostAddress& address) {
			if (!isThisHost(address))
				return true;
			Error(log, "Loop between Flatbuffer Server and Forwarder! (%s)", QSTRING_CSTR(target));
			return false;
		});
	}
	_flatbufferTargets.append(target);
	_clients.append(client);
}

void NetworkForwarder::forwardJsonMessage(const QJsonObject& message)
{
	if (!_enabled || _jsonSenders.isEmpty())
		return;
	// one text for every target: the bytes are shared, not copied
	const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
	for (ForwarderJsonSender* sender : std::as_const(_jsonSenders))
		sender->forward(line);
}

void NetworkForwarder::handlerInstanceImageUpdated(const Image<ColorRgb>& ret)
{
	// The previous picture has not been handed on yet: this one is dropped.
	if (!_imageSlot.offer(ret))
		return;
	emit SignalForwardImage();
}

void NetworkForwarder::signalForwardImageHandler()
{
	_imageSlot.consume([this](const Image<ColorRgb>& image) {
		// every client sends the same message: it is encoded once
		const FlatBuffersClient::SharedEncoding encoding(_pictureBuilder);
		for (FlatBuffersClient* client : _clients)
			emit client->SignalImageToSend(image);
	});
}

void NetworkForwarder::signalColorIsSetHandler(ColorRgb color, int duration)
{
	for (FlatBuffersClient* client : _clients)
		emit client->SignalSetColor(color, duration);
}
