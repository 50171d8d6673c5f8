#include <jsonserver/JsonClientConnection.h>

#include <api/OrvexAPI.h>
#include <api/RequestErrorLog.h>
#include <json-utils/MessageText.h>
#include <utils/ClientLimits.h>
#include <utils/HalfClosedSocket.h>
#include <utils/Logger.h>
#include <utils/SocketState.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Socket bytes taken per read: the unfinished line never grows by more than
// this beyond the limit before it is noticed.
constexpr qint64 READ_CHUNK = 1024 * 1024;

// What the socket reads ahead from the kernel for a client that is not being
// read; the rest is held back by TCP.
constexpr qint64 PAUSED_READ_BUFFER = 64 * 1024;

} // namespace

JsonClientConnection::JsonClientConnection(QTcpSocket* socket, bool localConnection, SendBudget* sendBudget,
	BodyBudget* lineBudget)
	: QObject(nullptr)
	, _socket(socket)
	, _sendAccount(
		  sendBudget, ClientLimits::peerName(socket),
		  [this]() { return _socket != nullptr ? _socket->bytesToWrite() : 0; },
		  // what waits for it goes with it (in a later turn: the budget may
		  // be asked from inside a call of this client's socket or API object)
		  [this]() { endConnection(Ending::Abort); })
	// the lines it is sending make room for another's: the budget has taken
	// their bytes back, and the client is told why it is closed
	, _lineAccount(lineBudget, socket->peerAddress(), ClientLimits::peerName(socket), [this]() {
		_receiveBuffer = QByteArray();
		_scanned = 0;
		refuseWith(QStringLiteral("Too many requests are being read; the connection is closed"));
	})
	, _orvexAPI(nullptr)
	, _localConnection(localConnection)
	, _scanned(0)
	, _log(Logger::getInstance(QStringLiteral("JSONCLIENTCONNECTION"), Logger::INFO))
	, _lingerDescriptor(HalfClosedSocket::keep(socket->socketDescriptor()))
	, _lingering(false)
	, _lingerTimer(new QTimer(this))
	, _closeTimer(new QTimer(this))
	, _paceTimer(new QTimer(this))
{
	_paceTimer->setSingleShot(true);
	connect(_paceTimer, &QTimer::timeout, this, &JsonClientConnection::onLineLate);
	_lingerTimer->setSingleShot(true);
	connect(_lingerTimer, &QTimer::timeout, this, &JsonClientConnection::endLingering);
	_closeTimer->setSingleShot(true);
	connect(_closeTimer, &QTimer::timeout, this, [this]() {
		if (_socket != nullptr)
			_socket->abort();
	});

	// The socket's own buffer is left unlimited: each notification it reads
	// what the kernel holds for it (bounded by the socket's receive buffer)
	// and readRequest drains that at once, so a fast sender is still held back
	// by TCP. A limit would switch the read notifier off and on for every
	// request, which costs more than the request itself.
	connect(_socket, &QTcpSocket::readyRead, this, &JsonClientConnection::readRequest);
	connect(_socket, &QTcpSocket::bytesWritten, this, &JsonClientConnection::onBytesWritten);
	// The end of the connection is handled in a later turn: the socket
	// reports it from inside a write that failed, which may be a reply
	// written while a request or the API's own call is on the stack.
	connect(_socket, &QTcpSocket::disconnected, this, &JsonClientConnection::disconnected, Qt::QueuedConnection);
	_sinceTaken.start();
}

void JsonClientConnection::startApi()
{
	_orvexAPI = new OrvexAPI(ClientLimits::addressText(_socket->peerAddress()), _log, _localConnection, this, false);
	connect(_orvexAPI, &OrvexAPI::SignalCallbackJsonMessage, this, &JsonClientConnection::sendMessage);
	connect(_orvexAPI, &OrvexAPI::SignalCallbackJsonLine, this, &JsonClientConnection::sendLine);
	connect(_orvexAPI, &BaseAPI::SignalPerformClientDisconnection, this, [this]() {
		endConnection(Ending::AfterReplies);
	});
	// the log stream skips lines while the client is far behind
	_orvexAPI->setTransportBacklog([this]() { return _socket != nullptr ? _socket->bytesToWrite() : 0; });

	// (it may ask for the end of the connection at once: its line is not run)
	_orvexAPI->init();
}

bool JsonClientConnection::subscribed() const
{
	return _orvexAPI != nullptr && !_orvexAPI->getSubscribedCommands().isEmpty();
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
	if (_ended)
		return false;
	// (while closing, the socket still writes what it holds before it goes)
	const bool connected = _socket != nullptr
		&& (_socket->state() == QAbstractSocket::ConnectedState || _socket->state() == QAbstractSocket::ClosingState);
	return connected || _lingering || endedItsSideJustNow();
}

bool JsonClientConnection::endedItsSideJustNow() const
{
	// The socket has read the client's end of stream and closed, and the
	// end is handled in a later turn (disconnected): a message made in
	// between (an update that a request of the client caused) still reaches
	// it through the connection's remaining half.
	return !_ended && !_lingering && _lingerDescriptor >= 0 && _socket != nullptr
		&& _socket->state() == QAbstractSocket::UnconnectedState
		&& _socket->error() == QAbstractSocket::RemoteHostClosedError;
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
	if (endedItsSideJustNow())
	{
		// (a client that is gone is let go by the end's own handling)
		return HalfClosedSocket::write(_lingerDescriptor, data) ? data.size() : -1;
	}

	// The socket's write buffer is all that waits: the connection keeps no
	// output of its own, and the kernel's send buffer has its own limit.
	if (!ClientLimits::mayQueue(_log, _socket->bytesToWrite(), data.size(), peerName(_socket))
		|| !_sendAccount.mayQueue(data.size()))
	{
		// the replies waiting for it go with the connection
		endConnection(Ending::Abort);
		return -1;
	}
	// the time it takes none of its replies counts from the first one waiting
	if (_socket->bytesToWrite() == 0)
		_sinceTaken.restart();
	const qint64 taken = _socket->write(data);
	_sendAccount.update();
	// Replies to the lines being read go out together when the read ends.
	// The messages of a subscribed client's subscriptions go out now: the
	// socket would read the client's end of stream before writing what it
	// holds, and that end closes it at once, dropping the rest that the
	// client is still waiting for.
	if (!_reading && subscribed())
		_socket->flush();
	return taken;
}

void JsonClientConnection::waitForPlace(ClientSlots* clientSlots)
{
	_place = ClientSlots::Place(clientSlots, this);
}

ClientSlots::Facts JsonClientConnection::facts() const
{
	ClientSlots::Facts facts;
	// a client of the API stays connected between requests
	facts.persistent = true;
	// one that is going (or writing on to a client that ended its side),
	// since it began to
	if (_socket == nullptr || _ended || _lingering || _socket->state() != QAbstractSocket::ConnectedState)
	{
		if (!_sinceEnded.isValid())
			_sinceEnded.start();
		facts.closingMs = _sinceEnded.elapsed();
		return facts;
	}
	// A whole line waits for its turn, or bytes came that were not read yet.
	facts.arrived = [this]() {
		return hasWholeLine() || _socket->bytesAvailable() > 0 || SocketState::unreadBytes(_socket->socketDescriptor()) > 0;
	};
	// (its API object is made as it takes its place)
	if (_orvexAPI == nullptr)
		return facts;
	facts.finishedMs = _orvexAPI->finishedMs();
	facts.unsent = _socket->bytesToWrite();
	facts.untakenMs = _sinceTaken.elapsed();
	// A device or a worker works (or is waited for) for one of its requests;
	// what its replies leave unsent counts above. A line still arriving buys
	// nothing: a client trickling a line keeps no place that way.
	if (_orvexAPI->answersPending() > 0)
		facts.requestMs = 0;
	return facts;
}

void JsonClientConnection::giveWay()
{
	// the replies written so far reach it, then the end of the stream
	endConnection(Ending::AfterReplies);
}

void JsonClientConnection::cut()
{
	endConnection(Ending::Abort);
	// the socket and the API object may be on the stack while a request is
	// read: the queued end aborts it then
	if (!_reading)
		finishEnding();
}

void JsonClientConnection::turnAway(const QString& reason)
{
	// (through the remaining half, when the client ended its side as its
	// line waited: the end is then done with)
	const bool endedItsSide = std::exchange(_endedWhileWaiting, false);
	refuseWith(QStringLiteral("%1; the connection is closed").arg(reason));
	if (endedItsSide)
		endLingering();
}

void JsonClientConnection::endConnection(Ending ending)
{
	if (_ended && (_ending == Ending::Abort || ending == Ending::AfterReplies))
		return;
	_ended = true;
	_ending = ending;
	if (!_sinceEnded.isValid())
		_sinceEnded.start();
	_paceTimer->stop();
	_paused = false;
	_receiveBuffer = QByteArray();
	_scanned = 0;
	releaseHandled();
	_end.post(this, [this]() { finishEnding(); });
}

void JsonClientConnection::finishEnding()
{
	if (_ending == Ending::Abort)
	{
		// The duplicate of the descriptor goes as well: it would keep the
		// connection open. One that writes on to a client that ended its
		// side ends here.
		if (_lingering)
		{
			endLingering();
			return;
		}
		HalfClosedSocket::release(std::exchange(_lingerDescriptor, -1));
		if (_socket != nullptr && _socket->state() == QAbstractSocket::ConnectedState)
			_socket->abort();
		return;
	}
	if (_socket == nullptr || _socket->state() != QAbstractSocket::ConnectedState)
		return;
	// what the client still sends is read and dropped until it ends its side
	_socket->setReadBufferSize(0);
	_socket->skip(_socket->bytesAvailable());
	_closeTimer->start(CLOSE_GRACE_MS);
	if (_socket->bytesToWrite() > 0)
		_socket->flush();
	endWritingWhenSent();
}

void JsonClientConnection::endWritingWhenSent()
{
	if (_endedWriting || _socket == nullptr || _socket->state() != QAbstractSocket::ConnectedState
		|| _socket->bytesToWrite() > 0)
		return;
	_endedWriting = true;
	if (!SocketState::endWriting(_socket->socketDescriptor()))
		endConnection(Ending::Abort);
}

bool JsonClientConnection::isBehind() const
{
	// the replies held back behind a device's answer wait as the unsent ones do
	const qint64 held = _orvexAPI != nullptr ? _orvexAPI->heldReplyBytes() : 0;
	return _socket != nullptr && _socket->bytesToWrite() + held > ClientLimits::READ_BACKLOG;
}

void JsonClientConnection::onBytesWritten()
{
	_sinceTaken.restart();
	if (_ended)
	{
		if (_ending == Ending::AfterReplies && _closeTimer->isActive())
			endWritingWhenSent();
		return;
	}
	if (!_paused || isBehind())
		return;
	// the socket reads from the kernel again, and what waits is handled
	_paused = false;
	if (_socket != nullptr)
		_socket->setReadBufferSize(0);
	continueLater();
}

void JsonClientConnection::continueLater()
{
	_continue.post(this, [this]() { readRequest(); });
}

bool JsonClientConnection::hasWholeLine() const
{
	return _receiveBuffer.indexOf('\n', _scanned) >= 0;
}

void JsonClientConnection::readRequest()
{
	if (_ended)
	{
		// refused: what still comes is dropped unread
		if (_socket != nullptr)
			_socket->skip(_socket->bytesAvailable());
		return;
	}
	if (_reading)
		return;
	// A request may be handled while more bytes arrive; the socket does not
	// announce them again while this slot runs, so read until it is empty,
	// or until this client had its turn: the rest then waits for the next.
	_reading = true;
	int budget = ClientLimits::REQUESTS_PER_TURN;
	qint64 readNow = 0;
	while (!_ended && _socket != nullptr && _socket->state() == QAbstractSocket::ConnectedState)
	{
		// a client that does not take its replies is not read: its requests
		// wait (in the kernel, once the socket's small buffer is full) until
		// the written bytes bring it back
		if (isBehind())
		{
			_paused = true;
			_socket->setReadBufferSize(PAUSED_READ_BUFFER);
			break;
		}
		if (!handleLines(budget))
			break;
		// its first line waits for a place: nothing more is read meanwhile
		if (_place.waiting())
		{
			_socket->setReadBufferSize(PAUSED_READ_BUFFER);
			break;
		}
		// fell behind with the lines handled: paused above
		if (isBehind())
			continue;
		if (budget <= 0)
		{
			if (hasWholeLine() || _socket->bytesAvailable() > 0)
				continueLater();
			break;
		}
		if (_socket->bytesAvailable() <= 0)
			break;

		// what it holds of lines not handled yet counts against the bound of all
		const qint64 chunk = std::min(_socket->bytesAvailable(), READ_CHUNK);
		if (!_lineAccount.reserve(_receiveBuffer.size() + chunk - _lineAccount.held()))
		{
			refuseWith(QStringLiteral("Too many requests are being read; the connection is closed"));
			break;
		}
		const qsizetype before = _receiveBuffer.size();
		_receiveBuffer.resize(before + static_cast<qsizetype>(chunk));
		const qint64 got = _socket->read(_receiveBuffer.data() + before, _receiveBuffer.size() - before);
		_receiveBuffer.resize(before + std::max<qint64>(got, 0));
		releaseHandled();
		if (got <= 0)
			break;
		_receivedAny = true;
		readNow += got;
		_place.heard();
	}
	paceLine(readNow);

	// The replies go out now rather than from the socket's queued flush: a
	// client that half-closes after its request ("printf ... | nc") has its
	// end of stream read in the same turn of the event loop, and the socket
	// then closes at once, dropping whatever it had not written yet.
	_reading = false;
	if (_socket != nullptr && _socket->bytesToWrite() > 0)
		_socket->flush();
}

bool JsonClientConnection::handleLines(int& budget)
{
	qsizetype start = 0;
	bool open = true;
	// every byte of the buffer was searched: what remains is one unfinished line
	bool searchedAll = false;
	// a client behind with its replies has its next request wait (not when
	// it has ended its side: what it sent before is answered at once)
	while (budget > 0 && (_lingering || !isBehind()))
	{
		const qsizetype end = _receiveBuffer.indexOf('\n', std::max(_scanned, start));
		if (end < 0)
		{
			searchedAll = true;
			break;
		}

		qsizetype length = end - start;
		if (length > 0 && _receiveBuffer[end - 1] == '\r')
			--length;
		if (length > MAX_LINE_LENGTH)
		{
			refuseOversized(length);
			return false;
		}
		// its first whole line takes it to a place; until it has one the
		// line waits (or it was refused, and is answered)
		if (!_place.take([this]() {
				// its side ended as it waited: what it sent is answered now
				if (std::exchange(_endedWhileWaiting, false))
				{
					disconnected();
					return;
				}
				if (_socket != nullptr)
					_socket->setReadBufferSize(0);
				continueLater();
			}))
		{
			if (_ended)
			{
				open = false;
				break;
			}
			_receiveBuffer.remove(0, start);
			_scanned = 0;
			releaseHandled();
			return true;
		}
		// the API object of a client is made once it has a place
		if (_orvexAPI == nullptr)
		{
			startApi();
			if (_ended)
			{
				open = false;
				break;
			}
		}

		// the line end stays in the text: the JSON parser takes it as white space
		const QString line = QString::fromUtf8(_receiveBuffer.constData() + start, end + 1 - start);
		start = end + 1;
		_scanned = start;
		_lineEnded = true;
		--budget;
		_orvexAPI->handleMessage(line, QString());

		// the request may have ended the connection: nothing after it is run
		if (_ended || (!_lingering && (_socket == nullptr || _socket->state() != QAbstractSocket::ConnectedState)))
		{
			open = false;
			break;
		}
	}

	if (!open)
	{
		_receiveBuffer = QByteArray();
		_scanned = 0;
		releaseHandled();
		return false;
	}
	_receiveBuffer.remove(0, start);
	_scanned = searchedAll ? _receiveBuffer.size() : 0;
	releaseHandled();
	if (searchedAll && _receiveBuffer.size() > MAX_LINE_LENGTH)
	{
		refuseOversized(_receiveBuffer.size());
		return false;
	}
	return true;
}

void JsonClientConnection::handleRemainingLines()
{
	if (_socket != nullptr && _socket->bytesAvailable() > 0 && _socket->bytesAvailable() <= READ_CHUNK)
		_receiveBuffer.append(_socket->readAll());
	// once: what the client sent before its end, bounded by what was read
	int budget = static_cast<int>(std::min<qsizetype>(_receiveBuffer.count('\n'), 1 << 20));
	handleLines(budget);
}

void JsonClientConnection::releaseHandled()
{
	_lineAccount.release(_lineAccount.held() - _receiveBuffer.size());
}

void JsonClientConnection::refuseWith(const QString& error)
{
	if (isWritable())
	{
		const QJsonObject reply{ { QStringLiteral("success"), false }, { QStringLiteral("error"), error },
			{ QStringLiteral("command"), QString() }, { QStringLiteral("tan"), 0 } };
		sendMessage(reply);
	}
	endConnection(_lingering ? Ending::Abort : Ending::AfterReplies);
}

void JsonClientConnection::refuseOversized(qsizetype length)
{
	// a malformed request like any other: its lines are limited per address and in all
	if (RequestErrorLog::admit(ClientLimits::addressText(_socket->peerAddress()), _log))
		Warning(_log, "Client %s sent a line of more than %lld bytes (%lld so far), connection closed",
			QSTRING_CSTR(peerName(_socket)), static_cast<long long>(MAX_LINE_LENGTH), static_cast<long long>(length));
	// the error reply is the last thing the client gets (the lines behind
	// the long one are not run), then the end of the stream
	refuseWith(QStringLiteral("The request is longer than %1 bytes; the connection is closed").arg(MAX_LINE_LENGTH));
}

void JsonClientConnection::disconnected()
{
	// The client ended its side (or is gone: the first write tells); with
	// subscriptions it may still be listening. A refused one is done with.
	const bool endedItsSide =
		!_ended && _socket != nullptr && _socket->error() == QAbstractSocket::RemoteHostClosedError;
	// requests still waiting for their turn are answered through the
	// connection's remaining half
	if (endedItsSide && _lingerDescriptor >= 0 && (hasWholeLine() || _socket->bytesAvailable() > 0))
	{
		_lingering = true;
		handleRemainingLines();
		_lingering = false;
		// its first line waits for a place: answered once it has one, or
		// refused (turnAway), through the remaining half
		if (_place.waiting() && !_ended)
		{
			_endedWhileWaiting = true;
			_paceTimer->stop();
			return;
		}
	}
	if (endedItsSide && !_ended && _lingerDescriptor >= 0 && subscribed())
	{
		Debug(_log, "Client %s ended its side; its subscriptions go on for %d ms", QSTRING_CSTR(peerName(_socket)),
			LINGER_MS);
		_lingering = true;
		// it counts as closing from now on
		if (!_sinceEnded.isValid())
			_sinceEnded.start();
		_lingerTimer->start(LINGER_MS);
		return;
	}
	endLingering();
}

void JsonClientConnection::endLingering()
{
	_lingering = false;
	_lingerTimer->stop();
	_closeTimer->stop();
	_paceTimer->stop();
	HalfClosedSocket::release(std::exchange(_lingerDescriptor, -1));
	emit SignalClientConnectionClosed(this);
}

void JsonClientConnection::paceLine(qint64 readNow)
{
	// Only a line the client is still sending has a pace to keep: whole
	// lines that wait (for their turn, for a place, for the client to take
	// its replies) are the server's to handle, and so is the rest of a line
	// while the server does not read (the client takes none of its replies):
	// its window begins when reading goes on.
	const bool unfinished = !_ended && !_lingering && !_paused && !_receiveBuffer.isEmpty() && !hasWholeLine();
	if (!unfinished)
	{
		_paceTimer->stop();
		_lineEnded = false;
		return;
	}
	const int windowMs = ClientLimits::READ_WINDOW_MS;
	// a line begun since the last look: its first window from now, with what
	// came of it so far
	if (std::exchange(_lineEnded, false) || !_paceTimer->isActive())
	{
		_linePace.start(windowMs, ClientLimits::READ_FLOOR_RATE, -1);
		_paceTimer->start(windowMs);
		readNow = _receiveBuffer.size();
	}
	// it kept its pace: the next window from now
	if (readNow > 0 && _linePace.add(readNow))
		_paceTimer->start(windowMs);
}

void JsonClientConnection::onLineLate()
{
	if (_ended || _lingering || _paused || _socket == nullptr || _receiveBuffer.isEmpty() || hasWholeLine())
		return;
	// bytes that stopped coming free what they hold; a malformed request like
	// any other, its lines limited per address and in all
	if (RequestErrorLog::admit(ClientLimits::addressText(_socket->peerAddress()), _log))
		Warning(_log, "Client %s sent less than %lld bytes a second of its request over %d ms (%lld bytes so far), connection closed",
			QSTRING_CSTR(peerName(_socket)), static_cast<long long>(ClientLimits::READ_FLOOR_RATE),
			ClientLimits::READ_WINDOW_MS, static_cast<long long>(_receiveBuffer.size()));
	refuseWith(QStringLiteral("The request did not arrive in time (at least %1 bytes a second); the connection is closed")
			.arg(ClientLimits::READ_FLOOR_RATE));
}
