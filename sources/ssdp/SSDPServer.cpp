/*
 * Owns the SSDP socket and the values its messages are built from. initServer() creates the socket
 * and has to come before start(), which binds it; stop() closes it and keeps the object for the
 * next start. Discover requests are passed on as a signal, and whoever receives it decides about
 * an answer and sends it through sendSearchResponse(). The setters only store: a changed value
 * shows in the next message built, and nothing is sent because of it.
 */
#include <ssdp/SSDPServer.h>

#include <ssdp/SsdpMessages.h>
#include <utils/Logger.h>

#include <QDateTime>
#include <QHostAddress>
#include <QSysInfo>
#include <QUdpSocket>

namespace {

// Announcements go out this often in a row: UDP may lose one.
constexpr int ANNOUNCEMENT_REPEATS = 3;

QString portText(quint16 port)
{
	return QString::number(port);
}

quint16 portValue(const QString& text)
{
	// 0 for text that is no number from 0 to 65535, so a port never set reads as 0.
	return text.toUShort();
}

} // namespace

SSDPServer::SSDPServer(QObject* parent)
	: QObject(parent)
	, _log(Logger::getInstance(QStringLiteral("SSDP"), Logger::INFO))
	, _udpSocket(nullptr)
	, _running(false)
{
}

SSDPServer::~SSDPServer()
{
	Debug(_log, "Prepare to shutdown");
	// Does no more than log if a derived class has stopped the server already.
	stop();
	Debug(_log, "SSDP server is closed");
}

void SSDPServer::initServer()
{
	Debug(_log, "Initialize the SSDP server");
	// To be called once: each call would create a further socket, and the former one would stay
	// alive as a child of this object.
	_udpSocket = new QUdpSocket(this);
	_serverHeader = ssdp::serverHeader(QSysInfo::prettyProductName(), QSysInfo::productVersion());
	connect(_udpSocket, &QUdpSocket::readyRead, this, &SSDPServer::readPendingDatagrams);
}

bool SSDPServer::start()
{
	Info(_log, "Starting the SSDP server");
	// False in two cases, already running and not initialized, so the result alone does not say
	// that the server is down.
	if (_running || _udpSocket == nullptr)
		return false;
	// Sharing lets other programs on this host listen on the SSDP port at the same time.
	if (!_udpSocket->bind(QHostAddress::AnyIPv4, ssdp::DEFAULT_PORT,
			QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
		return false;
	// without the group only unicast requests arrive
	_udpSocket->joinMulticastGroup(QHostAddress(QString::fromLatin1(ssdp::GROUP_ADDRESS)));
	_running = true;
	return true;
}

void SSDPServer::stop()
{
	Info(_log, "Stopping the SSDP server");
	// _running is set only after a successful bind, so the socket exists here. A repeated stop
	// just logs.
	if (_running)
	{
		_udpSocket->close();
		_running = false;
	}
}

void SSDPServer::readPendingDatagrams()
{
	// Reads until nothing is left, because the socket does not signal again for datagrams it has
	// already reported.
	while (_udpSocket->hasPendingDatagrams())
	{
		const qint64 size = _udpSocket->pendingDatagramSize();
		// Tested before the buffer is allocated. The datagram still has to be taken off the
		// socket, or the loop would meet it again.
		if (size < 0 || size > ssdp::MAX_DATAGRAM_BYTES)
		{
			// dropped unread
			_udpSocket->readDatagram(nullptr, 0);
			continue;
		}
		QByteArray datagram(static_cast<qsizetype>(size), Qt::Uninitialized);
		QHostAddress sender;
		quint16 senderPort = 0;
		const qint64 read = _udpSocket->readDatagram(datagram.data(), size, &sender, &senderPort);
		if (read < 0)
			continue;
		datagram.truncate(static_cast<qsizetype>(read));

		const QMap<QString, QString> headers = ssdp::parseHeaders(datagram, ssdp::NameCase::Lower);
		// The quotes belong to the value. Messages without this header, such as the announcements
		// of other devices, give an empty string and are passed over.
		if (headers.value(QStringLiteral("man")) != QLatin1String("\"ssdp:discover\""))
			continue;
		// Missing "st" or "mx" headers go on as empty text; the receiver has to deal with them.
		emit msearchRequestReceived(headers.value(QStringLiteral("st")), headers.value(QStringLiteral("mx")),
			sender.toString(), senderPort);
	}
}

ssdp::AnnouncedValues SSDPServer::announced() const
{
	// Gathered anew for each message, so the setters' latest values count.
	return ssdp::AnnouncedValues{ _descAddress, _serverHeader, _uuid, _fbsPort, _jssPort, _name };
}

void SSDPServer::sendToGroup(const QByteArray& message, int times)
{
	// Without initServer() there is no socket and nothing is sent. _running is not asked for, so
	// this does not depend on a successful start().
	if (_udpSocket == nullptr)
		return;
	const QHostAddress group(QString::fromLatin1(ssdp::GROUP_ADDRESS));
	for (int i = 0; i < times; ++i)
		_udpSocket->writeDatagram(message, group, ssdp::DEFAULT_PORT);
}

void SSDPServer::sendAlive(const QString& target)
{
	sendToGroup(ssdp::aliveMessage(announced(), target), ANNOUNCEMENT_REPEATS);
}

void SSDPServer::sendByeBye(const QString& target)
{
	// A bye-bye needs only the uuid and the target, none of the other announced values.
	sendToGroup(ssdp::byeByeMessage(_uuid, target), ANNOUNCEMENT_REPEATS);
}

void SSDPServer::sendSearchResponse(const QString& st, const QString& senderIp, quint16 senderPort)
{
	if (_udpSocket == nullptr)
		return;
	// The date is that of the sending, not of the request, which may have waited.
	const QByteArray message =
		ssdp::searchResponse(announced(), st, ssdp::httpDate(QDateTime::currentDateTimeUtc()));
	// Goes to the asker alone, at the port the request came from, and once, unlike the
	// announcements.
	_udpSocket->writeDatagram(message, QHostAddress(senderIp), senderPort);
}

void SSDPServer::setFlatBufPort(quint16 port)
{
	// Kept as text, the form in which announced() hands it to the messages; the getter turns it
	// back into a number.
	_fbsPort = portText(port);
}

quint16 SSDPServer::getFlatBufPort() const
{
	return portValue(_fbsPort);
}

void SSDPServer::setProtoBufPort(quint16 port)
{
	_pbsPort = portText(port);
}

quint16 SSDPServer::getProtoBufPort() const
{
	return portValue(_pbsPort);
}

void SSDPServer::setJsonServerPort(quint16 port)
{
	_jssPort = portText(port);
}

quint16 SSDPServer::getJsonServerPort() const
{
	return portValue(_jssPort);
}

void SSDPServer::setSslPort(quint16 port)
{
	_sslPort = portText(port);
}

quint16 SSDPServer::getSslPort() const
{
	return portValue(_sslPort);
}

void SSDPServer::setWebPort(quint16 port)
{
	// Not among the announced values: it is read back through getWebPort(), for instance to build
	// the description's URL.
	_webPort = portText(port);
}

quint16 SSDPServer::getWebPort() const
{
	return portValue(_webPort);
}

void SSDPServer::setName(const QString& name)
{
	_name = name;
}

QString SSDPServer::getName() const
{
	return _name;
}

void SSDPServer::setUuid(const QString& uuid)
{
	// Part of the alive and bye-bye messages, so it must be set before the first of them.
	_uuid = uuid;
}

void SSDPServer::setDescriptionUrl(const QString& url)
{
	// Alive messages and search answers carry this URL, so it has to be set before they are sent.
	_descAddress = url;
}
