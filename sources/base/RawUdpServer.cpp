#include <base/RawUdpServer.h>

#include <base/OrvexiumInstance.h>
#include <utils/ColorRgb.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include <QHostAddress>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <vector>

namespace {

constexpr int DEFAULT_PORT = 5568;
constexpr int DEFAULT_PRIORITY = 109;

// The sender as the input's origin names it: an IPv4 sender reaching the
// dual-stack socket (::ffff:a.b.c.d) by its IPv4 address.
QString senderText(const QHostAddress& address)
{
	bool isIPv4 = false;
	const quint32 ipv4 = address.toIPv4Address(&isIPv4);
	return isIPv4 ? QHostAddress(ipv4).toString() : address.toString();
}

} // namespace

RawUdpServer::RawUdpServer(const QJsonDocument& config, OrvexiumInstance* ownerInstance,
	std::shared_ptr<NetOrigin> netOrigin)
	: QObject(nullptr)
	, _server(new QUdpSocket(this))
	, _log(Logger::getInstance(QStringLiteral("RAW_UDP_SERVER"), Logger::INFO))
	, _port(0)
	, _priority(0)
	, _running(false)
	, _ownerInstance(ownerInstance)
	, _config(config)
	, _dataTimer(new QTimer(this))
	, _origins(std::move(netOrigin))
{
	connect(_server, &QUdpSocket::readyRead, this, &RawUdpServer::readPendingDatagrams);
	connect(_dataTimer, &QTimer::timeout, this, &RawUdpServer::dataTimeout);
	_dataTimer->setSingleShot(true);
	_dataTimer->setInterval(DATA_TIMEOUT_MS);

	handleSettingsUpdate(settings::type::rawUdpServer, _config);
}

RawUdpServer::~RawUdpServer()
{
	if (_running)
		stopSocket();
	std::printf("RawUdpServer exits now\n");
	std::fflush(stdout);
}

quint16 RawUdpServer::boundPort() const
{
	return _running ? _server->localPort() : 0;
}

void RawUdpServer::initServer()
{
	// The constructor has made the connections already; this applies the
	// stored section again.
	handleSettingsUpdate(settings::type::rawUdpServer, _config);
}

void RawUdpServer::stopSocket()
{
	_server->abort();
	_running = false;
	LogWithContext(_log, Logger::INFO, "RawUdpServer::stopServer", "Stopped");
}

void RawUdpServer::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::rawUdpServer)
		return;

	const QJsonObject obj = config.object();
	const int newPort = obj.value(QLatin1String("port")).toInt(DEFAULT_PORT);
	if (_running && _server->localPort() != static_cast<quint16>(newPort))
		stopSocket();

	const int newPriority = obj.value(QLatin1String("priority")).toInt(DEFAULT_PRIORITY);
	// The old priority's input would otherwise keep its last colours for
	// ever: its time-out is endless and the silence timer follows the new one.
	if (newPriority != _priority && _priority != 0 && _ownerInstance != nullptr
		&& _ownerInstance->getComponentForPriority(_priority) == orvexium::Components::RAWUDPSERVER)
	{
		_dataTimer->stop();
		_ownerInstance->setInputInactive(static_cast<quint8>(_priority));
	}

	_port = newPort;
	_priority = newPriority;
	const bool enable = obj.value(QLatin1String("enable")).toBool(true);

	if (enable)
	{
		if (!_running)
		{
			if (_server->bind(QHostAddress::Any, static_cast<quint16>(_port)))
			{
				_running = true;
				LogWithContext(_log, Logger::INFO, "RawUdpServer::startServer",
					"Started on port %d. Using network interface: %s", _server->localPort(),
					QSTRING_CSTR(_server->localAddress().toString()));
			}
			else
			{
				Error(_log, "Failed to bind port %d", _port);
			}
		}
		return;
	}

	if (_running && _ownerInstance != nullptr)
		_ownerInstance->setInputInactive(static_cast<quint8>(_priority));
	_dataTimer->stop();
	if (_running)
		stopSocket();
}

void RawUdpServer::readPendingDatagrams()
{
	for (int turn = 0; turn < DATAGRAMS_PER_TURN; ++turn)
	{
		if (!_server->hasPendingDatagrams())
			return;
		// a longer one is cut, and dropped for its length
		const QNetworkDatagram datagram = _server->receiveDatagram(MAX_DATAGRAM_SIZE + 1);
		const QByteArray payload = datagram.data();
		const qsizetype length = payload.size();
		if (length == 0 || length % 3 != 0 || length > MAX_DATAGRAM_SIZE)
			continue;

		if (!_origins.accessAllowed(datagram.senderAddress(), datagram.destinationAddress()) || _ownerInstance == nullptr)
			continue;

		if (_ownerInstance->getComponentForPriority(_priority) != orvexium::Components::RAWUDPSERVER)
			_ownerInstance->registerInput(_priority, orvexium::Components::RAWUDPSERVER,
				senderText(datagram.senderAddress()), QString(), 0);

		std::vector<ColorRgb> colors;
		colors.reserve(size_t(length / 3));
		const auto* bytes = reinterpret_cast<const uint8_t*>(payload.constData());
		for (qsizetype offset = 0; offset < length; offset += 3)
			colors.push_back(ColorRgb{ bytes[offset], bytes[offset + 1], bytes[offset + 2] });

		_ownerInstance->setInputLeds(_priority, colors, -1, true);
		_dataTimer->start();
	}
	// The rest is read in a later turn, after what else waits for this
	// thread: the socket announces it again then. The socket's announcement
	// is the only way in here: a read queued besides it could take the last
	// datagrams between the event loop's look at the socket and the
	// announcement, which would then find nothing to read, and a socket
	// whose announcement read nothing announces nothing more.
}

void RawUdpServer::dataTimeout()
{
	if (_ownerInstance != nullptr)
		_ownerInstance->setInputInactive(static_cast<quint8>(_priority));
}
