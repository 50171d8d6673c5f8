#include <utils/HostTunnel.h>

#include <utils/SecretCompare.h>

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <utility>

namespace {

const QByteArray HEAD_END = QByteArrayLiteral("\r\n\r\n");
const QByteArray LINE_END = QByteArrayLiteral("\r\n");
// The user of every tunnel's credential; the password is what is secret.
const QString USER = QStringLiteral("orvexium");
const QByteArray CHALLENGE = QByteArrayLiteral("Proxy-Authenticate: Basic realm=\"orvexium\"\r\n");
// Answers without the credential before a connection is closed: the first
// lets Qt's client send it on the same connection.
constexpr int MOST_CHALLENGES = 1;

// A password of 192 random bits from the system's source, as text.
QString randomPassword()
{
	std::array<quint32, 6> words{};
	QRandomGenerator::system()->fillRange(words.data(), words.size());
	return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), sizeof(words))
								   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Whether the header lines of a request head (after its first line, without
// the blank line) carry `credential` as their Basic proxy authorization.
bool authorized(const QByteArray& headers, const QByteArray& credential)
{
	for (const QByteArray& line : headers.split('\n'))
	{
		const qsizetype colon = line.indexOf(':');
		if (colon < 0 || line.left(colon).trimmed().toLower() != "proxy-authorization")
			continue;
		const QByteArray value = line.mid(colon + 1).trimmed();
		const qsizetype blank = value.indexOf(' ');
		return blank > 0 && value.left(blank).toLower() == "basic"
			&& SecretCompare::equal(value.mid(blank + 1).trimmed(), credential);
	}
	return false;
}

class Leg;

} // namespace

struct HostTunnelRooms
{
	// Connections that showed the credential (at most MAX_LEGS).
	int placed = 0;
	// Connections that have not yet shown it, oldest first (at most MAX_WAITING).
	std::list<Leg*> waiting;
};

namespace {

// What every connection of one tunnel is checked against and carried to.
struct Route
{
	QByteArray authority;
	QByteArray credential;
	QHostAddress address;
	quint16 port = 0;
	int idleMs = HostTunnel::IDLE_MS;
};

// One connection of the client, carried to the address once its CONNECT
// request carried the tunnel's credential and named its host and port.
class Leg : public QObject
{
public:
	Leg(QTcpSocket* client, const Route& route, std::shared_ptr<HostTunnelRooms> rooms, QObject* parent)
		: QObject(parent)
		, _client(client)
		, _route(route)
		, _rooms(std::move(rooms))
		, _timer(new QTimer(this))
	{
		_rooms->waiting.push_back(this);
		_client->setParent(this);
		_client->setReadBufferSize(HostTunnel::BUFFER_BYTES);
		// each piece goes on as it comes: a request's head and body are two
		// pieces, which the peers' delayed acknowledgements would hold apart
		_client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
		connect(_client, &QTcpSocket::readyRead, this, &Leg::fromClient);
		connect(_client, &QTcpSocket::bytesWritten, this, [this]() {
			carried();
			pump(_server, _client);
		});
		connect(_client, &QTcpSocket::disconnected, this, &Leg::clientClosed);
		connect(_client, &QTcpSocket::errorOccurred, this, &Leg::clientClosed);
		// One bound at a time: for the head, then for silence.
		_timer->setSingleShot(true);
		connect(_timer, &QTimer::timeout, this, &Leg::timedOut);
		_timer->start(HostTunnel::HEAD_MS);
	}

	~Leg() override
	{
		leaveWaiting();
		if (_placed)
			--_rooms->placed;
	}

	// Closes a connection that has not shown the credential, to make room
	// for a newer one.
	void giveWay()
	{
		refuse("503 Service Unavailable");
	}

private:
	enum class State
	{
		Head,
		Connecting,
		Carrying,
		Ending
	};

	void fromClient()
	{
		if (_state == State::Head)
			readHead();
		else if (_state == State::Carrying)
			pump(_client, _server);
	}

	void readHead()
	{
		_head += _client->read(HostTunnel::MAX_HEAD_BYTES - _head.size());
		const qsizetype end = _head.indexOf(HEAD_END);
		if (end < 0)
		{
			if (_head.size() >= HostTunnel::MAX_HEAD_BYTES)
				refuse("400 Bad Request");
			return;
		}

		const qsizetype firstLineEnd = _head.indexOf(LINE_END);
		const qsizetype headersStart = firstLineEnd + LINE_END.size();
		const QByteArray headers = _head.mid(headersStart, std::max<qsizetype>(0, end - headersStart));
		// The credential first: whoever lacks it learns nothing of the tunnel.
		if (!authorized(headers, _route.credential))
		{
			challenge(end);
			return;
		}
		// "CONNECT host:port HTTP/1.1": only the tunnel's own host and port
		const QList<QByteArray> words = _head.left(firstLineEnd).split(' ');
		if (words.size() != 3 || words[0] != "CONNECT" || words[1].toLower() != _route.authority)
		{
			refuse("403 Forbidden");
			return;
		}
		// the client's own connection takes a place
		leaveWaiting();
		if (_rooms->placed >= HostTunnel::MAX_LEGS)
		{
			refuse("503 Service Unavailable");
			return;
		}
		++_rooms->placed;
		_placed = true;
		// bytes sent before the answer belong to the connection
		_early = _head.mid(end + HEAD_END.size());
		_head.clear();

		_state = State::Connecting;
		_timer->start(_route.idleMs);
		_server = new QTcpSocket(this);
		_server->setReadBufferSize(HostTunnel::BUFFER_BYTES);
		_server->setSocketOption(QAbstractSocket::LowDelayOption, 1);
		connect(_server, &QTcpSocket::connected, this, &Leg::serverConnected);
		connect(_server, &QTcpSocket::readyRead, this, [this]() { pump(_server, _client); });
		connect(_server, &QTcpSocket::bytesWritten, this, [this]() {
			carried();
			pump(_client, _server);
		});
		connect(_server, &QTcpSocket::disconnected, this, &Leg::serverClosed);
		connect(_server, &QTcpSocket::errorOccurred, this, &Leg::serverClosed);
		_server->connectToHost(_route.address, _route.port);
	}

	// A head without the credential, which ends at `end`: Qt's client sends
	// its CONNECT without it until it is asked for it, then again with it on
	// the same connection. Asked once; then the connection is closed.
	void challenge(qsizetype end)
	{
		if (_challenges >= MOST_CHALLENGES)
		{
			refuse("407 Proxy Authentication Required", CHALLENGE);
			return;
		}
		++_challenges;
		_client->write(
			QByteArrayLiteral("HTTP/1.1 407 Proxy Authentication Required\r\n") + CHALLENGE + "Content-Length: 0\r\n\r\n");
		// what came after this head is the start of the next one
		_head.remove(0, end + HEAD_END.size());
		if (!_head.isEmpty() || _client->bytesAvailable() > 0)
			readHead();
	}

	// Bytes went out on one side: the connection is in use.
	void carried()
	{
		if (_state == State::Carrying || _state == State::Ending)
			_timer->start(_route.idleMs);
	}

	void timedOut()
	{
		switch (_state)
		{
		case State::Head:
			refuse("408 Request Timeout");
			break;
		case State::Connecting:
			// the client reads this as a host that did not answer
			refuse("504 Gateway Timeout");
			break;
		case State::Carrying:
		case State::Ending:
			// nothing went either way for the whole bound: both sides go
			_state = State::Ending;
			if (_server != nullptr)
			{
				_server->disconnect(this);
				_server->abort();
			}
			_client->disconnect(this);
			_client->abort();
			finish();
			break;
		}
	}

	void serverConnected()
	{
		_state = State::Carrying;
		_timer->start(_route.idleMs);
		_client->write(QByteArrayLiteral("HTTP/1.1 200 Connection established\r\n\r\n"));
		if (!_early.isEmpty())
			_server->write(std::exchange(_early, QByteArray()));
		pump(_client, _server);
		pump(_server, _client);
	}

	// Moves what `from` has read to `to`, as far as `to` has room; a side that
	// closed and has nothing left closes the other.
	void pump(QTcpSocket* from, QTcpSocket* to)
	{
		if (_state != State::Carrying && _state != State::Ending)
			return;
		if (from == nullptr || to == nullptr)
			return;
		while (from->bytesAvailable() > 0 && to->bytesToWrite() < HostTunnel::BUFFER_BYTES)
		{
			const QByteArray piece = from->read(HostTunnel::BUFFER_BYTES - to->bytesToWrite());
			if (piece.isEmpty() || to->write(piece) != piece.size())
				break;
		}
		if (from->state() == QAbstractSocket::UnconnectedState && from->bytesAvailable() == 0)
			endSide(to);
	}

	void clientClosed()
	{
		if (_state != State::Carrying && _state != State::Ending)
		{
			// nothing carried yet: nothing to hand on
			finish();
			return;
		}
		_state = State::Ending;
		pump(_client, _server);
	}

	void serverClosed()
	{
		if (_state == State::Connecting)
		{
			// the client reads this as a host that refused
			refuse("503 Service Unavailable");
			return;
		}
		if (_state != State::Carrying && _state != State::Ending)
			return;
		_state = State::Ending;
		pump(_server, _client);
	}

	// The other side closed and everything it sent was handed on: this side
	// closes once it has sent it.
	void endSide(QTcpSocket* side)
	{
		if (side->state() != QAbstractSocket::UnconnectedState)
			side->disconnectFromHost();
		const bool clientDone = _client->state() == QAbstractSocket::UnconnectedState;
		const bool serverDone = _server == nullptr || _server->state() == QAbstractSocket::UnconnectedState;
		if (clientDone && serverDone)
			finish();
	}

	void leaveWaiting()
	{
		_rooms->waiting.remove(this);
	}

	void refuse(const char* status, const QByteArray& headers = QByteArray())
	{
		leaveWaiting();
		_state = State::Ending;
		_timer->stop();
		if (_server != nullptr)
		{
			_server->disconnect(this);
			_server->abort();
		}
		_client->disconnect(this);
		_client->write(QByteArrayLiteral("HTTP/1.1 ") + status + "\r\n" + headers
			+ "Content-Length: 0\r\nConnection: close\r\n\r\n");
		connect(_client, &QTcpSocket::disconnected, this, &Leg::finish);
		connect(_client, &QTcpSocket::errorOccurred, this, &Leg::finish);
		_client->disconnectFromHost();
		if (_client->state() == QAbstractSocket::UnconnectedState)
			finish();
	}

	void finish()
	{
		if (_finished)
			return;
		_finished = true;
		leaveWaiting();
		_client->disconnect(this);
		if (_server != nullptr)
			_server->disconnect(this);
		deleteLater();
	}

	QTcpSocket* _client;
	QTcpSocket* _server = nullptr;
	const Route _route;
	std::shared_ptr<HostTunnelRooms> _rooms;
	QTimer* _timer;
	State _state = State::Head;
	QByteArray _head;
	QByteArray _early;
	int _challenges = 0;
	bool _placed = false;
	bool _finished = false;
};

} // namespace

HostTunnel::HostTunnel(const QString& host, quint16 port, const QHostAddress& address, QObject* parent, int idleMs)
	: QObject(parent)
	, _server(new QTcpServer(this))
	, _authority(QUrl::toAce(host).toLower() + ':' + QByteArray::number(port))
	, _address(address)
	, _port(port)
	, _idleMs(idleMs)
	, _password(randomPassword())
	, _credential((USER + QLatin1Char(':') + _password).toLatin1().toBase64())
	, _rooms(std::make_shared<HostTunnelRooms>())
{
	connect(_server, &QTcpServer::newConnection, this, &HostTunnel::acceptLegs);
	_server->listen(QHostAddress::LocalHost, 0);
}

HostTunnel::~HostTunnel() = default;

bool HostTunnel::isListening() const
{
	return _server->isListening();
}

QNetworkProxy HostTunnel::proxy() const
{
	QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), _server->serverPort(), USER, _password);
	// A tunnel for every scheme, and the name is the tunnel's to resolve:
	// the client neither looks it up nor takes the proxy for a cache.
	proxy.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
	return proxy;
}

void HostTunnel::acceptLegs()
{
	while (QTcpSocket* client = _server->nextPendingConnection())
	{
		// the oldest of those yet to show the credential makes room
		if (_rooms->waiting.size() >= static_cast<size_t>(MAX_WAITING))
			_rooms->waiting.front()->giveWay();
		new Leg(client, Route{ _authority, _credential, _address, _port, _idleMs }, _rooms, this);
	}
}
