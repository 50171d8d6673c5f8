#include <utils/HostTunnel.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace {

const QByteArray HEAD_END = QByteArrayLiteral("\r\n\r\n");

// One connection of the client, carried to the address once its CONNECT
// request named the tunnel's host and port.
class Leg : public QObject
{
public:
	Leg(QTcpSocket* client, const QByteArray& authority, const QHostAddress& address, quint16 port,
		std::function<void()> gone, QObject* parent)
		: QObject(parent)
		, _client(client)
		, _authority(authority)
		, _address(address)
		, _port(port)
		, _gone(std::move(gone))
	{
		_client->setParent(this);
		_client->setReadBufferSize(HostTunnel::BUFFER_BYTES);
		// each piece goes on as it comes: a request's head and body are two
		// pieces, which the peers' delayed acknowledgements would hold apart
		_client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
		connect(_client, &QTcpSocket::readyRead, this, &Leg::fromClient);
		connect(_client, &QTcpSocket::bytesWritten, this, [this]() { pump(_server, _client); });
		connect(_client, &QTcpSocket::disconnected, this, &Leg::clientClosed);
		connect(_client, &QTcpSocket::errorOccurred, this, &Leg::clientClosed);
		QTimer::singleShot(HostTunnel::HEAD_MS, this, [this]() {
			if (_state == State::Head)
				refuse("408 Request Timeout");
		});
	}

	~Leg() override
	{
		if (_gone)
			_gone();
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

		// "CONNECT host:port HTTP/1.1": only the tunnel's own host and port
		const QList<QByteArray> words = _head.left(_head.indexOf("\r\n")).split(' ');
		if (words.size() != 3 || words[0] != "CONNECT" || words[1].toLower() != _authority)
		{
			refuse("403 Forbidden");
			return;
		}
		// bytes sent before the answer belong to the connection
		_early = _head.mid(end + HEAD_END.size());
		_head.clear();

		_state = State::Connecting;
		_server = new QTcpSocket(this);
		_server->setReadBufferSize(HostTunnel::BUFFER_BYTES);
		_server->setSocketOption(QAbstractSocket::LowDelayOption, 1);
		connect(_server, &QTcpSocket::connected, this, &Leg::serverConnected);
		connect(_server, &QTcpSocket::readyRead, this, [this]() { pump(_server, _client); });
		connect(_server, &QTcpSocket::bytesWritten, this, [this]() { pump(_client, _server); });
		connect(_server, &QTcpSocket::disconnected, this, &Leg::serverClosed);
		connect(_server, &QTcpSocket::errorOccurred, this, &Leg::serverClosed);
		_server->connectToHost(_address, _port);
	}

	void serverConnected()
	{
		_state = State::Carrying;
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

	void refuse(const char* status)
	{
		_state = State::Ending;
		if (_server != nullptr)
		{
			_server->disconnect(this);
			_server->abort();
		}
		_client->disconnect(this);
		_client->write(QByteArrayLiteral("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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
		_client->disconnect(this);
		if (_server != nullptr)
			_server->disconnect(this);
		deleteLater();
	}

	QTcpSocket* _client;
	QTcpSocket* _server = nullptr;
	QByteArray _authority;
	QHostAddress _address;
	quint16 _port;
	std::function<void()> _gone;
	State _state = State::Head;
	QByteArray _head;
	QByteArray _early;
	bool _finished = false;
};

} // namespace

HostTunnel::HostTunnel(const QString& host, quint16 port, const QHostAddress& address, QObject* parent)
	: QObject(parent)
	, _server(new QTcpServer(this))
	, _authority(QUrl::toAce(host).toLower() + ':' + QByteArray::number(port))
	, _address(address)
	, _port(port)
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
	QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), _server->serverPort());
	// A tunnel for every scheme, and the name is the tunnel's to resolve:
	// the client neither looks it up nor takes the proxy for a cache.
	proxy.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
	return proxy;
}

void HostTunnel::acceptLegs()
{
	while (QTcpSocket* client = _server->nextPendingConnection())
	{
		if (*_legs >= MAX_LEGS)
		{
			client->abort();
			client->deleteLater();
			continue;
		}
		++*_legs;
		// the count outlives the tunnel: its legs go after it
		new Leg(client, _authority, _address, _port, [legs = _legs]() { --*legs; }, this);
	}
}
