#include <webserver/QtHttpClientWrapper.h>

#include <webserver/HttpHeaderNames.h>
#include <webserver/QtHttpReply.h>
#include <webserver/QtHttpRequest.h>
#include <webserver/QtHttpServer.h>
#include <webserver/WebJsonRpc.h>
#include <webserver/WebOrigin.h>
#include <webserver/WebSocketClient.h>
#include <utils/ClientLimits.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/PeerLogKind.h>
#include <utils/SocketState.h>

#include <QCryptographicHash>
#include <QHostAddress>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace {

// Socket bytes taken per read; the socket itself buffers at most this much,
// so a client that is not being read is held back by TCP.
constexpr qint64 READ_CHUNK = 256 * 1024;

// What a client may still send to a connection that ends, read and dropped
// so that its last reply is not lost to a reset; one that sends more is cut.
constexpr qint64 DROPPED_AT_THE_END = 1024 * 1024;

const QByteArray BAD_REQUEST_BODY = QByteArrayLiteral("<h1>Bad Request (HTTP parsing error) !</h1>\r\n");

// Lines about malformed header lines a minute: of one address, and of all together.
constexpr int HEADER_LINES_PER_PEER = 5;
constexpr int HEADER_LINES_OF_ALL = 30;

bool mayLogBadHeader(const QString& peer, Logger* log)
{
	static PeerLogKind kind(QStringLiteral("Malformed HTTP header lines from"), Logger::WARNING,
		HEADER_LINES_PER_PEER, HEADER_LINES_OF_ALL);
	return kind.admit(peer, log);
}

} // namespace

QtHttpClientWrapper::QtHttpClientWrapper(QTcpSocket* socket, bool localConnection, QtHttpServer* parent)
	: QObject(parent)
	, _parsingStatus(AwaitingRequest)
	, _socket(socket)
	, _peerAddress(socket->peerAddress())
	, _currentRequest(nullptr)
	, _serverHandle(parent)
	, _localConnection(localConnection)
	, _websocketClient(nullptr)
	, _webJsonRpc(nullptr)
	, _webJsonRpcLocal(false)
	, _limits(parent->limits())
	, _log(Logger::getInstance(QStringLiteral("WEBSERVER"), Logger::INFO))
	, _pos(0)
	, _scanned(0)
	, _headerLines(0)
	, _haveContentLength(false)
	, _haveHost(false)
	, _expectedBody(0)
	, _receivedAny(false)
	, _headReceived(false)
	, _inParser(false)
	, _closing(false)
	, _encrypted(true)
	, _timeout(Timeout::None)
	, _timeoutMs(0)
	, _dropAllowance(DROPPED_AT_THE_END)
	, _sendAccount(
		  parent->sendBudget(), ClientLimits::peerName(socket),
		  [this]() { return _socket != nullptr ? _socket->bytesToWrite() : 0; },
		  // what waits for it goes with it
		  [this]() { cutForBudget(); })
	// the body or message being read makes room for another's, and is refused
	, _bodyAccount(parent->bodyBudget(), socket->peerAddress(), ClientLimits::peerName(socket), [this]() { refuseForBudget(); })
{
	_sinceConnected.start();
	_sinceTaken.start();
	// replies are written whole: no need to wait for more bytes to send
	_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
	_socket->setReadBufferSize(READ_CHUNK);
	connect(_socket, &QTcpSocket::readyRead, this, &QtHttpClientWrapper::onClientDataReceived);
	connect(_socket, &QTcpSocket::bytesWritten, this, [this]() {
		_sinceTaken.start();
		noteAnswerEncrypted();
		// a connection that ends goes on once its last reply is sent
		if (_closeRequested)
		{
			_closeStep.post(this, [this]() { continueClose(); });
			return;
		}
		// an unread client holds up the parser; it goes on once its replies are taken
		if (_websocketClient == nullptr && !_closing && _socket != nullptr && _socket->bytesToWrite() <= _limits.readBacklog
			&& _socket->bytesAvailable() + (_in.size() - _pos) > 0)
			continueLater();
	});

	_timer.setSingleShot(true);
	connect(&_timer, &QTimer::timeout, this, &QtHttpClientWrapper::onTimeout);
	// a client that does not take the last bytes, or does not end its side, is cut
	_closeTimer.setSingleShot(true);
	connect(&_closeTimer, &QTimer::timeout, this, [this]() {
		if (_socket != nullptr)
			_socket->abort();
	});

	if (auto* ssl = qobject_cast<QSslSocket*>(socket); ssl != nullptr && parent->useSecure())
	{
		_encrypted = false;
		connect(ssl, &QSslSocket::encrypted, this, [this]() {
			_encrypted = true;
			// the client's last bytes of the handshake have come
			_place.heard();
			updateTimeout(false);
		});
		connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this](qint64 bytes) {
			_encryptedTaken += bytes;
			// a step of the handshake answers bytes of the client that came
			if (!_encrypted)
				_place.heard();
		});
		// a failed handshake (plain HTTP to this port, a refused certificate) ends the connection
		connect(ssl, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
			if (!_encrypted)
				abortSocket();
		});
	}
	updateTimeout(false);
}

QtHttpClientWrapper::~QtHttpClientWrapper()
{
	// the handlers first, while the account they write through is there; the
	// requests go with this object, their parent
	delete _websocketClient;
	delete _webJsonRpc;
	turns()->forget(this);
}

QString QtHttpClientWrapper::getGuid()
{
	if (_guid.isEmpty())
	{
		const QByteArray address = QByteArray::number(reinterpret_cast<quintptr>(this));
		_guid = QString::fromLatin1(QCryptographicHash::hash(address, QCryptographicHash::Md5).toHex());
	}
	return _guid;
}

void QtHttpClientWrapper::onClientDataReceived()
{
	if (_socket == nullptr || _websocketClient != nullptr)
		return;
	// the first bytes on the secure server begin the handshake: they are its
	// start, read by the TLS layer, never a request
	if (!_encrypted && !tlsStarted())
	{
		_place.heard();
		if (auto* ssl = qobject_cast<QSslSocket*>(_socket.data()))
			ssl->startServerEncryption();
		return;
	}
	// after a refusal nothing is read: what the client sends is dropped
	if (_closing)
	{
		discardInput();
		return;
	}
	// called again from inside a write of this handler (the socket had new
	// bytes ready): they are read after it, in order
	if (_inParser)
	{
		continueLater();
		return;
	}
	// this connection goes on in a later turn: new bytes do not give it
	// another one in this turn
	if (turns()->waits(this))
		return;

	bool arrived = false;
	_inParser = true;
	_turnBudget = ClientLimits::REQUESTS_PER_TURN;
	// the replies are counted for the whole turn of the loop
	if (_turnOf != turns()->turn())
	{
		_turnOf = turns()->turn();
		_turnBytes = 0;
	}
	while (_socket != nullptr && !_closing)
	{
		if (!processBuffer())
			break;
		const qint64 available = _socket->bytesAvailable();
		if (available <= 0)
			break;

		if (_pos > 0)
		{
			_in.remove(0, _pos);
			_scanned -= _pos;
			_pos = 0;
		}
		const qsizetype before = _in.size();
		_in.resize(before + static_cast<qsizetype>(std::min(available, READ_CHUNK)));
		const qint64 got = _socket->read(_in.data() + before, _in.size() - before);
		_in.resize(before + std::max<qint64>(got, 0));
		if (got <= 0)
			break;
		arrived = true;
		_receivedAny = true;
		_place.heard();
	}

	if (_closing)
	{
		_in.clear();
		_pos = 0;
		_scanned = 0;
	}
	else if (_socket != nullptr && _socket->bytesToWrite() > 0)
	{
		// a TLS socket may announce new bytes from inside: still within this handler
		_socket->flush();
	}
	// what it asked for stayed within a turn's bounds: a light one again
	if (!turns()->waits(this) && _turnBudget < ClientLimits::REQUESTS_PER_TURN)
	{
		_usedShare = _turnBytes >= _limits.replyBytesPerTurn;
		_knownLight = _knownLight || !_usedShare;
	}
	_inParser = false;
	updateTimeout(arrived);
}

bool QtHttpClientWrapper::processBuffer()
{
	while (true)
	{
		if (_socket == nullptr || _closing || _websocketClient != nullptr)
			return false;
		// the first request had to wait for a place, and has one now
		if (_parsingStatus == RequestParsed && _awaitingPlace && _place.held())
		{
			_awaitingPlace = false;
			dispatchRequest();
			continue;
		}
		// a JSON-RPC reply is still due, or a place: what follows waits unread
		if (_parsingStatus == RequestParsed)
			return false;
		// this connection had its turn: the rest after the other clients
		if (_turnBudget <= 0 || _turnBytes >= _limits.replyBytesPerTurn)
			_usedShare = true;
		if (_turnBudget <= 0 || _turnBytes >= _limits.replyBytesPerTurn || !turns()->hasRoom())
		{
			continueLater();
			return false;
		}
		// the client does not take its replies: read no further request for now
		if (_socket->bytesToWrite() > _limits.readBacklog)
			return false;

		if (_parsingStatus == AwaitingContent)
		{
			const qint64 missing = _expectedBody - _currentRequest->getRawDataSize();
			const qsizetype take = static_cast<qsizetype>(std::min<qint64>(missing, _in.size() - _pos));
			if (take > 0)
			{
				// the body is cut at its length; what follows is the next request
				_currentRequest->appendRawData(QByteArray(_in.constData() + _pos, take));
				_pos += take;
				_scanned = _pos;
				// it kept its pace: the next window from now
				if (_bodyPace.add(take) && _timeout == Timeout::Body)
					_timer.start(_timeoutMs);
			}
			if (_currentRequest->getRawDataSize() < _expectedBody)
				return true;
			_parsingStatus = RequestParsed;
			dispatchRequest();
			continue;
		}

		const qsizetype limit = (_parsingStatus == AwaitingRequest) ? _limits.maxRequestLine : _limits.maxHeaderLine;
		const qsizetype end = _in.indexOf('\n', std::max(_scanned, _pos));
		if (end < 0)
		{
			_scanned = _in.size();
			// the line end itself may still come
			if (_in.size() - _pos > limit + 2)
			{
				if (_parsingStatus == AwaitingRequest)
					refuse(414, QByteArrayLiteral("Request line too long"));
				else
					refuse(431, QByteArrayLiteral("Request header fields too large"));
				return false;
			}
			return true;
		}

		const QByteArray line(_in.constData() + _pos, end + 1 - _pos);
		_pos = end + 1;
		_scanned = _pos;

		qsizetype length = line.size() - 1;
		if (length > 0 && line[length - 1] == '\r')
			--length;
		if (length > limit)
		{
			if (_parsingStatus == AwaitingRequest)
				refuse(414, QByteArrayLiteral("Request line too long"));
			else
				refuse(431, QByteArrayLiteral("Request header fields too large"));
			return false;
		}

		processLine(line);

		if (_parsingStatus == ParsingError)
			replyParsingError();
		else if (_parsingStatus == RequestParsed)
			dispatchRequest();
	}
}

void QtHttpClientWrapper::processLine(const QByteArray& line)
{
	switch (_parsingStatus)
	{
	case AwaitingRequest:
	{
		const QStringList words = QString::fromUtf8(line).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
		if (words.size() != 3 || words.at(2) != QLatin1String(HttpHeaderNames::HTTP_VERSION))
		{
			_parsingStatus = ParsingError;
			return;
		}
		_currentRequest = new QtHttpRequest(this, _serverHandle);
		_currentRequest->setClientInfo(_socket->localAddress(), _socket->peerAddress());
		_currentRequest->setUrl(QUrl(words.at(1), QUrl::TolerantMode));
		_currentRequest->setCommand(words.at(0));
		_headerLines = 0;
		_haveContentLength = false;
		_haveHost = false;
		_parsingStatus = AwaitingHeaders;
		return;
	}
	case AwaitingHeaders:
	{
		// views into the line: only the name and the value are copied
		const QByteArrayView trimmed = QByteArrayView(line).trimmed();
		if (trimmed.isEmpty())
		{
			endOfHeaders();
			return;
		}
		const qsizetype colon = trimmed.indexOf(':');
		if (colon <= 0)
		{
			if (mayLogBadHeader(ClientLimits::addressText(_peerAddress), _log))
				Warning(_log, "Error : incorrect HTTP headers line : %s",
					QSTRING_CSTR(PeerLog::excerpt(trimmed.toByteArray())));
			_parsingStatus = ParsingError;
			return;
		}
		if (++_headerLines > _limits.maxHeaderLines)
		{
			refuse(431, QByteArrayLiteral("Request header fields too large"));
			return;
		}
		const QByteArray name = trimmed.first(colon).trimmed().toByteArray();
		QByteArray value = trimmed.sliced(colon + 1).trimmed().toByteArray();
		const bool contentLength = name.compare(HttpHeaderNames::CONTENT_LENGTH, Qt::CaseInsensitive) == 0;
		const bool host = name.compare(HttpHeaderNames::HOST, Qt::CaseInsensitive) == 0;
		// Two lengths or two hosts could be read otherwise by a proxy in front
		// (request smuggling): such a request is a bad one.
		if ((contentLength && std::exchange(_haveContentLength, true)) || (host && std::exchange(_haveHost, true)))
		{
			_parsingStatus = ParsingError;
			return;
		}
		if (contentLength)
		{
			bool ok = false;
			const int length = value.toInt(&ok, 10);
			if (ok)
				value = QByteArray::number(length);
		}
		_currentRequest->addHeader(name, value);
		return;
	}
	default:
		return;
	}
}

void QtHttpClientWrapper::endOfHeaders()
{
	_headReceived = true;
	if (_currentRequest->hasHeader(HttpHeaderNames::TRANSFER_ENCODING))
	{
		refuse(501, QByteArrayLiteral("Transfer-Encoding is not supported"));
		return;
	}

	// a length beyond the limit is refused before any of the body is read,
	// also one too large to be read as a number here
	bool ok = false;
	const qint64 declared = _currentRequest->getHeader(HttpHeaderNames::CONTENT_LENGTH).toLongLong(&ok, 10);
	if (ok && declared > _limits.maxBody)
	{
		refuse(413, QByteArrayLiteral("Request body too large"));
		return;
	}

	const int length = _currentRequest->getHeader(HttpHeaderNames::CONTENT_LENGTH, 0);
	if (length < 1)
	{
		_parsingStatus = RequestParsed;
		return;
	}

	// the body is held until it is answered: all bodies being read together
	// have a bound
	if (!_bodyAccount.reserve(length))
	{
		refuse(503, QByteArrayLiteral("Service unavailable, too many requests are being read"));
		return;
	}
	_currentRequest->reserveRawData(length);
	// its pace is checked from now on, in windows of their own
	_bodyPace.start(_limits.bodySilenceMs, _limits.bodyFloorRate, length);
	_timeout = Timeout::None;

	if (_currentRequest->getHeader(HttpHeaderNames::EXPECT).toLower() == "100-continue")
		write(HttpHeaderNames::HTTP_VERSION + " 100 Continue" + HttpHeaderNames::CRLF + HttpHeaderNames::CRLF);
	_expectedBody = length;
	_parsingStatus = AwaitingContent;
}

void QtHttpClientWrapper::dispatchRequest()
{
	QtHttpRequest* request = _currentRequest;
	if (request == nullptr)
	{
		_parsingStatus = AwaitingRequest;
		return;
	}
	const bool upgrade = request->getHeader(HttpHeaderNames::UPGRADE).toLower() == "websocket";
	// Every request but an upgrade is answered from a place: the first one
	// takes the connection to a place, or waits for one (or was refused).
	if (!upgrade && !_place.take([this]() { continueLater(); }))
	{
		_awaitingPlace = _place.waiting();
		return;
	}
	--_turnBudget;
	// whole: it is being answered from now on
	_sinceDispatched.start();

	if (upgrade)
	{
		upgradeToWebSocket();
		return;
	}

	const QUrl url = request->getUrl();
	const QString path = url.path(QUrl::FullyDecoded);
	// the query is kept encoded: JSON-RPC cuts it into requests before decoding
	const QString rawQuery = url.hasQuery() ? url.query(QUrl::FullyEncoded) : QString();
	const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
	const QString command = request->getCommand();
	const bool jsonRpcPath = !segments.isEmpty() && segments.first() == QLatin1String("json-rpc");
	const bool jsonRpcGet =
		command == QLatin1String("GET") && jsonRpcPath && rawQuery.startsWith(QLatin1String("request="));
	const bool post = command == QLatin1String("POST");

	// A POST body is decoded as form fields only when a handler asks for them
	// (QtHttpRequest::getPostData); a JSON-RPC body is the request itself.
	if ((jsonRpcGet || post) && jsonRpcPath)
	{
		QString query;
		if (jsonRpcGet)
		{
			query = rawQuery.mid(8);
			if (query.trimmed().isEmpty())
				query = QStringLiteral("{\"command\":\"help\"}");
		}
		handleJsonRpc(query);
		return;
	}

	auto* reply = new QtHttpReply(_serverHandle);
	connect(reply, &QtHttpReply::requestSendHeaders, this, &QtHttpClientWrapper::onReplySendHeadersRequested);
	connect(reply, &QtHttpReply::requestSendData, this, &QtHttpClientWrapper::onReplySendDataRequested);
	emit _serverHandle->requestNeedsReply(request, reply);
	_parsingStatus = sendToClientWithReply(reply);
	delete reply;
}

void QtHttpClientWrapper::upgradeToWebSocket()
{
	if (_websocketClient != nullptr)
		return;

	if (isCrossSite())
	{
		refuse(403, QByteArrayLiteral("Cross-site request refused"));
		return;
	}

	disconnect(_socket, &QTcpSocket::readyRead, this, &QtHttpClientWrapper::onClientDataReceived);
	_timer.stop();
	_timeout = Timeout::None;
	_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
	_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
	// whatever came with the upgrade request, before the switch, is dropped
	_in.clear();
	_pos = 0;
	_scanned = 0;
	// no longer an HTTP connection: the bodies it read go, with their
	// reservations; the account serves the WebSocket's messages from now on
	releaseBody();
	delete std::exchange(_answeredRequest, nullptr);
	_websocketClient = new WebSocketClient(_currentRequest, _socket, requestIsLocal(), this);
	// the client has taken what it needs of the request
	delete std::exchange(_currentRequest, nullptr);
}

void QtHttpClientWrapper::handleJsonRpc(const QString& rawQuery)
{
	if (isCrossSite())
	{
		refuse(403, QByteArrayLiteral("Cross-site request refused"));
		return;
	}

	// a request counts as local only when its Host names this machine; an API
	// object made for another standing is not reused
	const bool local = requestIsLocal();
	if (_webJsonRpc != nullptr && _webJsonRpcLocal != local)
	{
		delete _webJsonRpc;
		_webJsonRpc = nullptr;
	}
	if (_webJsonRpc == nullptr)
	{
		_webJsonRpcLocal = local;
		_webJsonRpc = new WebJsonRpc(_currentRequest, _serverHandle, local, this);
	}
	_webJsonRpc->execute(_currentRequest, rawQuery);
}

bool QtHttpClientWrapper::isCrossSite() const
{
	const QtHttpRequest* request = _currentRequest;
	return WebOrigin::isCrossSite(request->hasHeader(HttpHeaderNames::ORIGIN), request->getHeader(HttpHeaderNames::ORIGIN),
		request->hasHeader(HttpHeaderNames::SEC_FETCH_SITE), request->getHeader(HttpHeaderNames::SEC_FETCH_SITE),
		request->getHeader(HttpHeaderNames::HOST), _serverHandle->useSecure());
}

bool QtHttpClientWrapper::requestIsLocal() const
{
	return _localConnection && _currentRequest->hasHeader(HttpHeaderNames::HOST)
		&& WebOrigin::isLocalHostName(_currentRequest->getHeader(HttpHeaderNames::HOST));
}

QtHttpClientWrapper::ParsingStatus QtHttpClientWrapper::sendToClientWithReply(QtHttpReply* reply)
{
	if (reply->useChunked())
	{
		if (_socket != nullptr)
		{
			write(QByteArrayLiteral("0") + HttpHeaderNames::CRLF + HttpHeaderNames::CRLF);
			flushSocket();
		}
	}
	else
	{
		// what the reply's two signals ask for, without the round trip through them
		writeReplyHead(reply);
		writeReplyData(reply);
	}

	// answered: the connection is between requests from now on
	_sinceAnswered.start();
	if (_currentRequest != nullptr)
	{
		const bool close = _currentRequest->getHeader(HttpHeaderNames::CONNECTION).toLower() == "close";
		// not posted for deletion: that would cost every request a turn of the event loop
		// the body and its reservation go with the answer
		releaseBody();
		QtHttpRequest* previous = _answeredRequest;
		_answeredRequest = _currentRequest;
		_currentRequest = nullptr;
		delete previous;
		if (close)
			closeSocket();
	}
	return AwaitingRequest;
}

void QtHttpClientWrapper::sendReplyToClient(QtHttpReply* reply)
{
	_parsingStatus = sendToClientWithReply(reply);

	// a reply made after the parser returned: the requests that waited go on
	if (!_inParser)
	{
		QMetaObject::invokeMethod(this, &QtHttpClientWrapper::onClientDataReceived, Qt::QueuedConnection);
		updateTimeout(false);
	}
}

void QtHttpClientWrapper::releaseBody()
{
	if (_currentRequest != nullptr)
		_currentRequest->releaseRawData();
	_bodyAccount.release(_bodyAccount.held());
}

void QtHttpClientWrapper::closeConnection()
{
	if (_currentRequest != nullptr && _parsingStatus == RequestParsed)
	{
		QtHttpReply reply(_serverHandle);
		reply.setStatusCode(QtHttpReply::Forbidden);
		sendReplyToClient(&reply);
	}
	closeSocket();
}

qint64 QtHttpClientWrapper::unsent() const
{
	if (_socket == nullptr)
		return 0;
	const auto* ssl = qobject_cast<const QSslSocket*>(_socket.data());
	return _socket->bytesToWrite() + (ssl != nullptr ? ssl->encryptedBytesToWrite() : 0);
}

void QtHttpClientWrapper::queued(qint64 bytes, bool answer)
{
	_queued += std::max<qint64>(0, bytes);
	if (answer)
		_answerEnd = _queued;
}

void QtHttpClientWrapper::noteAnswerEncrypted() const
{
	const auto* ssl = qobject_cast<const QSslSocket*>(_socket.data());
	if (ssl == nullptr || ssl->mode() == QSslSocket::UnencryptedMode || _answerEncrypted >= _answerEnd
		|| _queued - ssl->bytesToWrite() < _answerEnd)
		return;
	_answerEncrypted = _answerEnd;
	_encryptedAnswerEnd = _encryptedTaken + ssl->encryptedBytesToWrite();
}

qint64 QtHttpClientWrapper::unsentAnswers() const
{
	if (_socket == nullptr)
		return 0;
	// what the socket holds still, of the last answer and those before it
	const qint64 plain = std::max<qint64>(0, std::min(_socket->bytesToWrite(), _answerEnd - (_queued - _socket->bytesToWrite())));
	const auto* ssl = qobject_cast<const QSslSocket*>(_socket.data());
	if (ssl == nullptr || ssl->mode() == QSslSocket::UnencryptedMode)
		return plain;
	noteAnswerEncrypted();
	// and what of its encrypted bytes the kernel has not taken
	const qint64 encrypted = std::min(ssl->encryptedBytesToWrite(), std::max<qint64>(0, _encryptedAnswerEnd - _encryptedTaken));
	return plain + encrypted;
}

bool QtHttpClientWrapper::tlsStarted() const
{
	const auto* ssl = qobject_cast<const QSslSocket*>(_socket.data());
	return ssl != nullptr && ssl->mode() != QSslSocket::UnencryptedMode;
}

qint64 QtHttpClientWrapper::waiting() const
{
	return (_in.size() - _pos) + unread();
}

qint64 QtHttpClientWrapper::unread() const
{
	if (_socket == nullptr)
		return 0;
	const auto* ssl = qobject_cast<const QSslSocket*>(_socket.data());
	return _socket->bytesAvailable() + (ssl != nullptr ? ssl->encryptedBytesAvailable() : 0)
		+ SocketState::unreadBytes(_socket->socketDescriptor());
}

void QtHttpClientWrapper::waitForPlace(ClientSlots* clientSlots)
{
	_place = ClientSlots::Place(clientSlots, this);
}

ClientSlots::Facts QtHttpClientWrapper::facts() const
{
	ClientSlots::Facts facts;
	if (_closing || _socket == nullptr)
	{
		facts.closingMs = _sinceClosing.isValid() ? _sinceClosing.elapsed() : 0;
		return facts;
	}
	facts.finishedMs = _sinceAnswered.isValid() ? _sinceAnswered.elapsed() : -1;
	facts.unsent = unsentAnswers();
	facts.untakenMs = _sinceTaken.elapsed();
	if (_websocketClient != nullptr)
	{
		_websocketClient->addFacts(facts);
		return facts;
	}
	// A whole request is being answered (or its JSON-RPC reply waits for a
	// device or a worker). Part of a head or of a body is none.
	if (_parsingStatus == RequestParsed)
		facts.requestMs = _sinceDispatched.isValid() ? _sinceDispatched.elapsed() : 0;
	// Requests it sent wait for its next turn, or bytes came that were not
	// read yet: the parser tells what they hold once it reads them.
	facts.arrived = [this]() { return _serverHandle->turns()->waits(this) || unread() > 0; };
	return facts;
}

void QtHttpClientWrapper::giveWay()
{
	if (_websocketClient != nullptr)
		_websocketClient->goAway();
	else
		closeSocket();
}

void QtHttpClientWrapper::cut()
{
	cutForBudget();
}

void QtHttpClientWrapper::turnAway(const QString& reason)
{
	if (_closing)
		return;
	// a WebSocket whose first message finds no place is closed with the reason
	if (_websocketClient != nullptr)
	{
		_websocketClient->turnAway(reason);
		return;
	}
	// the request that found no place is answered, then the connection ends
	if (_currentRequest != nullptr)
		refuse(503, "Service unavailable, " + reason.toUtf8());
	else
		closeSocket();
}

void QtHttpClientWrapper::beginEnd()
{
	_closing = true;
	if (!_sinceClosing.isValid())
		_sinceClosing.start();
}

void QtHttpClientWrapper::refuseForBudget()
{
	// the budget has taken its bytes back already: nothing more of it is
	// read, and its answer is written in a later turn (another
	// connection's call is on the stack)
	if (_closing)
		return;
	beginEnd();
	if (_websocketClient != nullptr)
	{
		_websocketClient->refuseForBudget();
		return;
	}
	// what it still sends of its body is dropped meanwhile
	allowRestOfBody();
	releaseBody();
	_budgetRefusal.post(this, [this]() {
		if (_socket == nullptr || _sendingEnded)
			return;
		refuse(503, QByteArrayLiteral("Service unavailable, too many requests are being read"));
	});
}

void QtHttpClientWrapper::allowRestOfBody()
{
	qint64 bodyLeft = 0;
	if (_currentRequest != nullptr && _headReceived)
	{
		bool ok = false;
		const qint64 declared = _currentRequest->getHeader(HttpHeaderNames::CONTENT_LENGTH).toLongLong(&ok, 10);
		if (ok)
			bodyLeft = std::clamp<qint64>(declared - _currentRequest->getRawDataSize(), 0, 2 * _limits.maxBody);
	}
	// never less than was allowed already (a body given back has no bytes
	// left to count from)
	_dropAllowance = std::max(_dropAllowance, DROPPED_AT_THE_END + bodyLeft);
}

void QtHttpClientWrapper::replyParsingError()
{
	// the rest of what the client sent is dropped with the request, and
	// nothing that comes while the reply is written is read
	beginEnd();
	_pos = _in.size();
	_scanned = _pos;
	discardInput();

	// what follows a bad request cannot be trusted to start a new one
	QtHttpReply reply(_serverHandle);
	reply.setStatusCode(QtHttpReply::BadRequest);
	reply.addHeader(HttpHeaderNames::CONNECTION, QByteArrayLiteral("close"));
	reply.appendRawData(BAD_REQUEST_BODY);
	sendToClientWithReply(&reply);
	_parsingStatus = AwaitingRequest;
	closeSocket();
}

void QtHttpClientWrapper::refuse(int statusCode, const QByteArray& text)
{
	// one reply: nothing that comes while it is written is read
	beginEnd();
	// the rest of a body the client is sending is read and dropped, so that
	// it gets to read the answer rather than a reset
	allowRestOfBody();
	QtHttpReply reply(_serverHandle);
	reply.setStatusCode(static_cast<QtHttpReply::StatusCode>(statusCode));
	reply.addHeader(HttpHeaderNames::CONTENT_TYPE, QByteArrayLiteral("text/html"));
	reply.addHeader(HttpHeaderNames::CONNECTION, QByteArrayLiteral("close"));
	reply.appendRawData(QByteArray::number(statusCode) + " - " + text);
	sendToClientWithReply(&reply);
	_parsingStatus = AwaitingRequest;
	closeSocket();
}

void QtHttpClientWrapper::closeSocket()
{
	beginEnd();
	if (std::exchange(_closeRequested, true) || _socket == nullptr)
		return;
	_timer.stop();
	_timeout = Timeout::None;
	// nothing of the request being read is kept for it
	releaseBody();
	_closeTimer.start(_limits.closeGraceMs);
	// not from inside a call on the socket, which may go on using it
	_closeStep.post(this, [this]() { continueClose(); });
}

void QtHttpClientWrapper::continueClose()
{
	if (_socket == nullptr || _sendingEnded)
		return;
	// the last reply first (the bytes written bring this back)
	if (unsent() > 0)
		return;
	_sendingEnded = true;
	// what the client sends until it ends its side is dropped; its end ends
	// the connection without a reset
	if (!SocketState::endWriting(_socket->socketDescriptor()))
	{
		_socket->abort();
		return;
	}
	discardInput();
}

void QtHttpClientWrapper::abortSocket()
{
	beginEnd();
	_sendingEnded = true;
	_timer.stop();
	_timeout = Timeout::None;
	releaseBody();
	// not from inside a call on the socket, which may go on using it
	_abort.post(this, [this]() {
		if (_socket != nullptr)
			_socket->abort();
	});
}

void QtHttpClientWrapper::cutForBudget()
{
	// another connection needs the room now: what this one holds goes at
	// once, unless a call on its socket is still on the stack
	if (_inParser || (_websocketClient != nullptr && _websocketClient->inHandler()) || _socket == nullptr)
	{
		abortSocket();
		return;
	}
	beginEnd();
	_sendingEnded = true;
	_timer.stop();
	_timeout = Timeout::None;
	releaseBody();
	_socket->abort();
}

void QtHttpClientWrapper::discardInput()
{
	if (_socket == nullptr || _socket->bytesAvailable() <= 0)
		return;
	_dropped += _socket->skip(_socket->bytesAvailable());
	if (_dropped > _dropAllowance)
		abortSocket();
}

void QtHttpClientWrapper::onReplySendHeadersRequested()
{
	if (auto* reply = qobject_cast<QtHttpReply*>(sender()); reply != nullptr)
		writeReplyHead(reply);
}

void QtHttpClientWrapper::onReplySendDataRequested()
{
	if (auto* reply = qobject_cast<QtHttpReply*>(sender()); reply != nullptr)
		writeReplyData(reply);
}

void QtHttpClientWrapper::writeReplyHead(QtHttpReply* reply)
{
	if (_socket == nullptr)
		return;

	if (reply->useChunked())
		reply->addHeader(HttpHeaderNames::TRANSFER_ENCODING, QByteArrayLiteral("chunked"));
	else
		reply->addHeader(HttpHeaderNames::CONTENT_LENGTH, QByteArray::number(reply->getRawDataSize()));

	QByteArray data;
	data.reserve(256);
	data += HttpHeaderNames::HTTP_VERSION;
	data += ' ';
	data += QByteArray::number(static_cast<int>(reply->getStatusCode()));
	data += ' ';
	data += QtHttpReply::getStatusTextForCode(reply->getStatusCode());
	data += HttpHeaderNames::CRLF;
	for (const auto& header : reply->headers())
	{
		data += header.first;
		data += ": ";
		data += header.second;
		data += HttpHeaderNames::CRLF;
	}
	data += HttpHeaderNames::CRLF;
	if (reply->useChunked())
	{
		write(data);
		return;
	}
	// written together with the body, in one piece
	_pendingHead = data;
}

void QtHttpClientWrapper::writeReplyData(QtHttpReply* reply)
{
	if (_socket == nullptr || _sendingEnded || _socket->state() != QAbstractSocket::ConnectedState)
	{
		_pendingHead.clear();
		return;
	}

	QByteArray data = std::exchange(_pendingHead, QByteArray());
	if (reply->useChunked())
	{
		data += QByteArray::number(reply->getRawDataSize(), 16) + HttpHeaderNames::CRLF + reply->getRawData()
			+ HttpHeaderNames::CRLF;
		reply->resetRawData();
	}
	else
	{
		data += reply->getRawData();
	}
	write(data);
	flushSocket();
}

void QtHttpClientWrapper::flushSocket()
{
	if (_socket == nullptr || _sendingEnded)
		return;
	// a TLS socket may announce new bytes of the client from inside: they
	// are read after this, not within it
	const bool inParser = std::exchange(_inParser, true);
	_socket->flush();
	_inParser = inParser;
}

void QtHttpClientWrapper::write(const QByteArray& data)
{
	if (_socket == nullptr || _sendingEnded)
		return;
	if (!_sendAccount.mayQueue(data.size()))
	{
		abortSocket();
		return;
	}
	_socket->write(data);
	queued(data.size(), true);
	_turnBytes += data.size();
	turns()->spend(data.size());
	_sendAccount.update();
}

void QtHttpClientWrapper::continueLater()
{
	// one that has many requests waiting asks for a lot, whatever its last turn brought
	const qint64 waiting = (_in.size() - _pos) + (_socket != nullptr ? _socket->bytesAvailable() : 0);
	turns()->ask(this, TurnQueue::weigh(_usedShare, _knownLight, waiting, _limits.lightInput), [this]() { onClientDataReceived(); });
}

TurnQueue* QtHttpClientWrapper::turns()
{
	return _serverHandle->turns();
}

void QtHttpClientWrapper::updateTimeout(bool bytesArrived)
{
	Timeout wanted = Timeout::Idle;
	int ms = _limits.keepAliveIdleMs;
	if (_closing || _websocketClient != nullptr || _socket == nullptr)
	{
		wanted = Timeout::None;
	}
	else if (!_encrypted)
	{
		wanted = Timeout::TlsHandshake;
		ms = _limits.tlsHandshakeMs;
	}
	else if (_socket->bytesToWrite() > _limits.readBacklog)
	{
		// its requests wait for it to take its replies: not the request's
		// time, but the client's reading is what counts
		wanted = Timeout::Taking;
		ms = _limits.requestHeadMs;
	}
	else if (turns()->waits(this))
	{
		// the server comes back to it in a later turn
		wanted = Timeout::None;
	}
	else if (_parsingStatus == AwaitingContent)
	{
		wanted = Timeout::Body;
		ms = _limits.bodySilenceMs;
	}
	else if (_parsingStatus == AwaitingHeaders
		|| (_parsingStatus == AwaitingRequest && (_in.size() > _pos || !_headReceived)))
	{
		// a new connection has this long for its first request as well
		wanted = Timeout::RequestHead;
		ms = _limits.requestHeadMs;
	}

	if (wanted == Timeout::None)
	{
		_timer.stop();
		_timeout = wanted;
		return;
	}
	// silence between requests is counted from the last bytes, which only
	// note the time: the timer checks it when it fires; a request head's time
	// from its first byte; a body's pace in windows, each from the last kept
	if (bytesArrived)
		_sinceActivity.start();
	if (wanted != _timeout || !_timer.isActive())
	{
		_timeout = wanted;
		_timeoutMs = ms;
		_sinceActivity.start();
		_timer.start(ms);
	}
}

void QtHttpClientWrapper::onTimeout()
{
	// bytes came (or were taken) since the timer was started: the silence began later
	if (_timeout == Timeout::Idle || _timeout == Timeout::Taking)
	{
		const qint64 silent = _timeout == Timeout::Idle ? _sinceActivity.elapsed() : _sinceTaken.elapsed();
		if (silent < _timeoutMs)
		{
			_timer.start(static_cast<int>(_timeoutMs - silent));
			return;
		}
	}

	switch (_timeout)
	{
	case Timeout::TlsHandshake:
		abortSocket();
		break;
	case Timeout::RequestHead:
		// a connection that never said a word gets none either
		if (!_receivedAny)
			closeSocket();
		else
			refuse(408, QByteArrayLiteral("Request timeout"));
		break;
	case Timeout::Body:
		// a body that keeps its pace has another window
		if (_parsingStatus == AwaitingContent && _bodyPace.kept())
		{
			_bodyPace.start(_timeoutMs, _limits.bodyFloorRate, _expectedBody - _currentRequest->getRawDataSize());
			_timer.start(_timeoutMs);
			break;
		}
		refuse(408, QByteArrayLiteral("Request timeout"));
		break;
	case Timeout::Idle:
		// a JSON-RPC request whose reply never came, or a connection left open
		closeSocket();
		break;
	case Timeout::Taking:
		// takes none of its replies: what waits for it goes with it
		abortSocket();
		break;
	case Timeout::None:
		break;
	}
}
