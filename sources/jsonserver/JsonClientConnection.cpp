#include <jsonserver/JsonClientConnection.h>

#include <api/OrvexAPI.h>
#include <api/RequestErrorLog.h>
#include <json-utils/MessageText.h>
#include <utils/ClientLimits.h>
#include <utils/HalfClosedSocket.h>
#include <utils/Logger.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Socket bytes taken per read: the unfinished line never grows by more than
// this beyond the limit before it is noticed.
constexpr qint64 READ_CHUNK = 1024 * 1024;

} // namespace

JsonClientConnection::JsonClientConnection(QTcpSocket* socket, bool localConnection, SendBudget* sendBudget)
	: QObject(nullptr)
	, _socket(socket)
	, _sendAccount(
		  sendBudget, ClientLimits::peerName(socket),
		  [this]() { return _socket != nullptr ? _socket->bytesToWrite() : 0; },
		  // what waits for it goes with it
		  [this]() {
			  if (_socket != nullptr)
				  _socket->abort();
		  })
	, _orvexAPI(nullptr)
	, _scanned(0)
	, _log(Logger::getInstance(QStringLiteral("JSONCLIENTCONNECTION"), Logger::INFO))
	, _lingerDescriptor(HalfClosedSocket::keep(socket->socketDescriptor()))
	, _lingering(false)
	, _lingerTimer(new QTimer(this))
{
	_lingerTimer->setSingleShot(true);
	connect(_lingerTimer, &QTimer::timeout, this, &JsonClientConnection::endLingering);

	// The socket's own buffer is left unlimited: each notification it reads
	// what the kernel holds for it (bounded by the socket's receive buffer)
	// and readRequest drains that at once, so a fast sender is still held back
	// by TCP. A limit would switch the read notifier off and on for every
	// request, which costs more than the request itself.
	connect(_socket, &QTcpSocket::disconnected, this, &JsonClientConnection::disconnected);
	connect(_socket, &QTcpSocket::readyRead, this, &JsonClientConnection::readRequest);

	_orvexAPI = new OrvexAPI(ClientLimits::addressText(socket->peerAddress()), _log, localConnection, this, false);
	connect(_orvexAPI, &OrvexAPI::SignalCallbackJsonMessage, this, &JsonClientConnection::sendMessage);
	connect(_orvexAPI, &OrvexAPI::SignalCallbackJsonLine, this, &JsonClientConnection::sendLine);
	connect(_orvexAPI, &BaseAPI::SignalPerformClientDisconnection, this, [this]() {
		if (_socket != nullptr)
			_socket->close();
	});
	// the log stream skips lines while the client is far behind
	_orvexAPI->setTransportBacklog([this]() { return _socket != nullptr ? _socket->bytesToWrite() : 0; });

	_orvexAPI->init();
}

JsonClientConnection::~JsonClientConnection()
{
	HalfClosedSocket::release(_lingerDescriptor);
}

QTcpSocket* JsonClientConnection::socket() const
{
	return _socket;
}

QString JsonClientConnection::peerName(const QTcpSocket* socket)
{
	return ClientLimits::peerName(socket);
}

bool JsonClientConnection::isWritable() const
{
	// (while closing, the socket still writes what it holds before it goes)
	const bool connected = _socket != nullptr
		&& (_socket->state() == QAbstractSocket::ConnectedState || _socket->state() == QAbstractSocket::ClosingState);
	return connected || _lingering;
}

qlonglong JsonClientConnection::sendMessage(const QJsonObject& message)
{
	if (!isWritable())
		return 0;

	QByteArray data = JsonUtils::messageText(message);
	data.append('\n');
	return sendLine(data);
}

qlonglong JsonClientConnection::sendLine(const QByteArray& data)
{
	if (!isWritable())
		return 0;

	if (_lingering)
	{
		// a client that reads no more, or is gone, ends here
		if (HalfClosedSocket::write(_lingerDescriptor, data))
			return data.size();
		endLingering();
		return -1;
	}

	// The socket's write buffer is all that waits: the connection keeps no
	// output of its own, and the kernel's send buffer has its own limit.
	if (!ClientLimits::mayQueue(_log, _socket->bytesToWrite(), data.size(), peerName(_socket))
		|| !_sendAccount.mayQueue(data.size()))
	{
		// the replies waiting for it go with the connection
		_socket->abort();
		return -1;
	}
	const qint64 taken = _socket->write(data);
	_sendAccount.update();
	// Replies to the lines being read go out together when the read ends.
	// The messages of a subscribed client's subscriptions go out now: the
	// socket would read the client's end of stream before writing what it
	// holds, and that end closes it at once, dropping the rest that the
	// client is still waiting for.
	if (!_reading && !_orvexAPI->getSubscribedCommands().isEmpty())
		_socket->flush();
	return taken;
}

void JsonClientConnection::readRequest()
{
	// A request may be handled while more bytes arrive; the socket does not
	// announce them again while this slot runs, so read until it is empty.
	_reading = true;
	while (_socket != nullptr && _socket->state() == QAbstractSocket::ConnectedState && _socket->bytesAvailable() > 0)
	{
		const qsizetype before = _receiveBuffer.size();
		_receiveBuffer.resize(before + static_cast<qsizetype>(std::min(_socket->bytesAvailable(), READ_CHUNK)));
		const qint64 got = _socket->read(_receiveBuffer.data() + before, _receiveBuffer.size() - before);
		_receiveBuffer.resize(before + std::max<qint64>(got, 0));
		if (got <= 0)
			break;

		handleLines();
	}

	// The replies go out now rather than from the socket's queued flush: a
	// client that half-closes after its request ("printf ... | nc") has its
	// end of stream read in the same turn of the event loop, and the socket
	// then closes at once, dropping whatever it had not written yet.
	_reading = false;
	if (_socket != nullptr && _socket->bytesToWrite() > 0)
		_socket->flush();
}

void JsonClientConnection::handleLines()
{
	qsizetype start = 0;
	while (true)
	{
		const qsizetype end = _receiveBuffer.indexOf('\n', std::max(_scanned, start));
		if (end < 0)
			break;

		qsizetype length = end - start;
		if (length > 0 && _receiveBuffer[end - 1] == '\r')
			--length;
		if (length > MAX_LINE_LENGTH)
		{
			closeOversized(length);
			return;
		}

		// the line end stays in the text: the JSON parser takes it as white space
		const QString line = QString::fromUtf8(_receiveBuffer.constData() + start, end + 1 - start);
		start = end + 1;
		_scanned = start;
		_orvexAPI->handleMessage(line, QString());

		// the request may have ended the connection
		if (_socket == nullptr || _socket->state() != QAbstractSocket::ConnectedState)
		{
			_receiveBuffer.clear();
			_scanned = 0;
			return;
		}
	}

	_receiveBuffer.remove(0, start);
	_scanned = _receiveBuffer.size();
	if (_receiveBuffer.size() > MAX_LINE_LENGTH)
		closeOversized(_receiveBuffer.size());
}

void JsonClientConnection::closeOversized(qsizetype length)
{
	// a malformed request like any other: its lines are limited per address and in all
	if (RequestErrorLog::admit(ClientLimits::addressText(_socket->peerAddress()), _log))
		Warning(_log, "Client %s sent a line of more than %lld bytes (%lld so far), connection closed",
			QSTRING_CSTR(peerName(_socket)), static_cast<long long>(MAX_LINE_LENGTH), static_cast<long long>(length));
	_receiveBuffer = QByteArray();
	_scanned = 0;
	_socket->abort();
}

void JsonClientConnection::disconnected()
{
	// The client ended its side (or is gone: the first write tells); with
	// subscriptions it may still be listening.
	if (_socket != nullptr && _socket->error() == QAbstractSocket::RemoteHostClosedError && _lingerDescriptor >= 0
		&& !_orvexAPI->getSubscribedCommands().isEmpty())
	{
		Debug(_log, "Client %s ended its side; its subscriptions go on for %d ms", QSTRING_CSTR(peerName(_socket)),
			LINGER_MS);
		_lingering = true;
		_lingerTimer->start(LINGER_MS);
		return;
	}
	endLingering();
}

void JsonClientConnection::endLingering()
{
	_lingering = false;
	_lingerTimer->stop();
	HalfClosedSocket::release(std::exchange(_lingerDescriptor, -1));
	emit SignalClientConnectionClosed(this);
}
