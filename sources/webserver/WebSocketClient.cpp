#include <webserver/WebSocketClient.h>

#include <api/RequestErrorLog.h>

#include <webserver/HttpHeaderNames.h>
#include <webserver/QtHttpClientWrapper.h>
#include <webserver/QtHttpRequest.h>
#include <api/OrvexAPI.h>
#include <json-utils/MessageText.h>
#include <pixmill/pixmill.h>
#include <utils/ClientLimits.h>
#include <utils/Logger.h>
#include <utils/PeerLogKind.h>
#include <utils/SocketState.h>

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr qint64 READ_CHUNK = 256 * 1024;

// Live pictures wider than this are sent at half height.
constexpr unsigned SCALE_DOWN_WIDTH = 800;

QString peerText(const QHostAddress& peer)
{
	bool isIPv4 = false;
	const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
	return isIPv4 ? QHostAddress(ipv4).toString() : peer.toString();
}

// The lines about clients closed for their silence, limited like all lines
// a peer can cause.
bool mayLogSilence(const QString& peer, Logger* log)
{
	static PeerLogKind kind(QStringLiteral("Clients closed for silence, from"), Logger::INFO, 1);
	return kind.admit(peer, log);
}

// Appends a frame's payload as sent (at `data`) to `target`, unmasked.
void appendPayload(QByteArray& target, const WebSocketFrames::FrameHeader& header, const char* data, qsizetype length)
{
	const qsizetype before = target.size();
	target.resize(before + length);
	if (header.masked)
		WebSocketFrames::unmaskCopy(target.data() + before, data, length, header.mask);
	else if (length > 0)
		std::memcpy(target.data() + before, data, static_cast<size_t>(length));
}

// The last picture encoded in this thread, kept by a handle so that its
// pixels are not reused for another picture while the JPEG is cached.
struct JpegCache
{
	Image<ColorRgb> image;
	bool scaleDown = false;
	bool valid = false;
	std::vector<uint8_t> jpeg;
	WebSocketClient::JpegFrames frames;
};

} // namespace

using namespace WebSocketFrames;

WebSocketClient::WebSocketClient(QtHttpRequest* request, QTcpSocket* socket, bool localConnection,
	QtHttpClientWrapper* parent)
	: QObject(parent)
	, _socket(socket)
	, _connection(parent)
	, _log(Logger::getInstance(QStringLiteral("WEBSOCKET"), Logger::INFO))
	, _api(nullptr)
	, _localConnection(localConnection)
	, _limits(parent->limits())
	, _sendAccount(parent->sendAccount())
	, _bodyAccount(parent->bodyAccount())
	, _messageType(Text)
	, _inContinuation(false)
	, _waitingForPayload(false)
	, _haveHeader(false)
	, _pos(0)
	, _closing(false)
	, _pingSent(false)
{
	connect(_socket, &QTcpSocket::readyRead, this, &WebSocketClient::handleWebSocketFrame);
	connect(_socket, &QTcpSocket::bytesWritten, this, &WebSocketClient::onBytesWritten);

	const QByteArray key = request->getHeader(HttpHeaderNames::SEC_WEBSOCKET_KEY);
	_client = peerText(request->getClientInfo().second);

	Debug(_log, "New connection from %s", QSTRING_CSTR(_client));

	_frameTimer.setSingleShot(true);
	connect(&_frameTimer, &QTimer::timeout, this, &WebSocketClient::onFrameTimeout);
	_idleTimer.setSingleShot(true);
	connect(&_idleTimer, &QTimer::timeout, this, &WebSocketClient::onIdleTimeout);
	_sinceReceived.start();
	_idleTimer.start(_limits.webSocketPingMs);

	const QByteArray handshake = QByteArrayLiteral("HTTP/1.1 101 Switching Protocols\r\n"
												   "Upgrade: websocket\r\n"
												   "Connection: Upgrade\r\n"
												   "Sec-WebSocket-Accept: ")
		+ acceptKey(key) + "\r\n\r\n";
	write(handshake, true);
	flush();
}

void WebSocketClient::startApi()
{
	_api = new OrvexAPI(_client, _log, _localConnection, this, false);
	connect(_api, &OrvexAPI::SignalCallbackJsonMessage, this, &WebSocketClient::sendMessage);
	connect(_api, &OrvexAPI::SignalCallbackJsonLine, this, &WebSocketClient::sendLine);
	connect(_api, &OrvexAPI::SignalCallbackBinaryImageMessage, this,
		&WebSocketClient::signalCallbackBinaryImageMessageHandler);
	connect(_api, &BaseAPI::SignalPerformClientDisconnection, this, [this]() { sendClose(Normal); });
	// the log stream skips lines while the client is far behind
	_api->setTransportBacklog([this]() { return _socket != nullptr ? _socket->bytesToWrite() : 0; });
	// (it may ask for the end of the connection at once: the message is not run)
	_api->init();
}

WebSocketClient::~WebSocketClient()
{
	_connection->turns()->forget(this);
}

QByteArray WebSocketClient::makeFrameHeader(uint8_t opcode, uint64_t payloadLength, bool fin)
{
	return WebSocketFrames::makeFrameHeader(opcode, payloadLength, fin);
}

void WebSocketClient::addFacts(ClientSlots::Facts& facts) const
{
	facts.persistent = true;
	// Frames wait for its next turn, or bytes came that were not read yet.
	facts.arrived = [this]() { return _connection->turns()->waits(this) || _connection->unread() > 0; };
	// (its API object is made as it takes its place)
	if (_api == nullptr)
		return;
	// Between messages since the last one was answered (or looked at).
	const qint64 answered = _api->finishedMs();
	const qint64 looked = _sinceFinished.isValid() ? _sinceFinished.elapsed() : -1;
	facts.finishedMs = answered < 0 ? looked : looked < 0 ? answered : std::min(answered, looked);
	// A device or a worker works (or is waited for) for one of its messages.
	// Pings, pongs and part of a frame or of a message are none.
	if (_api->answersPending() > 0)
		facts.requestMs = 0;
}

void WebSocketClient::goAway()
{
	sendClose(GoingAway);
}

void WebSocketClient::turnAway(const QString& reason)
{
	if (_closing)
		return;
	releaseMessage();
	_awaitingPlace = false;
	// nothing more of it is read or written meanwhile
	_closing = true;
	_budgetRefusal.post(this, [this, reason]() {
		_closing = false;
		sendClose(TryAgainLater, reason);
	});
}

void WebSocketClient::refuseForBudget()
{
	if (_closing)
		return;
	releaseMessage();
	// nothing more of it is read or written meanwhile
	_closing = true;
	_budgetRefusal.post(this, [this]() {
		_closing = false;
		sendClose(TryAgainLater);
	});
}

bool WebSocketClient::isBehind() const
{
	// the replies held back behind a device's answer wait as the unsent ones do
	const qint64 held = _api != nullptr ? _api->heldReplyBytes() : 0;
	return _socket != nullptr && _socket->bytesToWrite() + held > _limits.readBacklog;
}

void WebSocketClient::onBytesWritten()
{
	if (!_paused || isBehind())
		return;
	_paused = false;
	continueLater();
}

void WebSocketClient::continueLater()
{
	// one that has many requests waiting asks for a lot, whatever its last turn brought
	const qint64 waiting = (_in.size() - _pos) + (_socket != nullptr ? _socket->bytesAvailable() : 0);
	_connection->turns()->ask(this, TurnQueue::weigh(_usedShare, _knownLight, waiting, _limits.lightInput), [this]() { handleWebSocketFrame(); });
}

void WebSocketClient::handleWebSocketFrame()
{
	if (_socket == nullptr)
		return;
	// after a close frame nothing is read: what the client sends is dropped
	if (_closing)
	{
		_connection->discardInput();
		return;
	}
	// called again from inside a write of this handler (the socket had new
	// bytes ready): they are read after it, in order
	if (_inHandler)
	{
		continueLater();
		return;
	}
	// this client goes on in a later turn: new bytes do not give it another
	// one in this turn
	if (_connection->turns()->waits(this))
		return;
	_inHandler = true;

	bool received = false;
	// this client's frames for this turn, and the replies they may bring;
	// the rest wait for the next turn, after the other clients
	int budget = ClientLimits::REQUESTS_PER_TURN;
	if (_turnOf != _connection->turns()->turn())
	{
		_turnOf = _connection->turns()->turn();
		_turnBytes = 0;
	}
	bool later = false;
	while (_socket != nullptr && !_closing)
	{
		// frames already in the buffer first
		while (!_closing)
		{
			// its first message waited for a place: handed on once it has one,
			// and nothing is read before
			if (_awaitingPlace)
			{
				if (!_connection->place().held())
					break;
				_awaitingPlace = false;
				--budget;
				deliver(_heldType, std::exchange(_heldMessage, QByteArray()));
				continue;
			}
			// a client that does not take its replies is not read until it has
			if (isBehind())
			{
				_paused = true;
				_usedShare = true;
				break;
			}
			// past its own bounds, or those of the turn: the rest in a later one
			if (budget <= 0 || _turnBytes >= _limits.replyBytesPerTurn)
				_usedShare = true;
			if (budget <= 0 || _turnBytes >= _limits.replyBytesPerTurn || !_connection->turns()->hasRoom())
			{
				later = true;
				break;
			}
			if (!_haveHeader && !readFrameHeader())
				break;
			if (_closing)
				break;
			const qsizetype available = _in.size() - _pos;
			if (static_cast<uint64_t>(available) < _frameHeader.payloadLength)
			{
				_waitingForPayload = true;
				break;
			}
			_waitingForPayload = false;
			_haveHeader = false;
			const qsizetype length = static_cast<qsizetype>(_frameHeader.payloadLength);
			const qsizetype at = _pos;
			_pos += length;
			--budget;
			handleFrame(_in.constData() + at, length);
		}
		if (_closing || _socket == nullptr || _paused || later || _awaitingPlace)
			break;

		const qint64 availableOnSocket = _socket->bytesAvailable();
		if (availableOnSocket <= 0)
			break;

		if (_pos > 0)
		{
			_in.remove(0, _pos);
			_pos = 0;
		}
		// the buffer grows up to the current frame's size, which is bounded
		// and reserved
		qint64 want = std::min(availableOnSocket, READ_CHUNK);
		if (_haveHeader)
			want = std::max<qint64>(want, std::min<qint64>(availableOnSocket,
				static_cast<qint64>(_frameHeader.payloadLength) - _in.size()));
		const qsizetype before = _in.size();
		_in.resize(before + static_cast<qsizetype>(want));
		const qint64 got = _socket->read(_in.data() + before, want);
		_in.resize(before + std::max<qint64>(got, 0));
		if (got <= 0)
			break;
		received = true;
		_connection->place().heard();
		// it kept its pace: the next window from now
		if (_pace.add(got) && _frameTimer.isActive())
			_frameTimer.start(_limits.webSocketFrameMs);
	}

	if (_closing || _socket == nullptr)
	{
		_inHandler = false;
		return;
	}

	// any bytes from the client show that it is there, a pong as well; the
	// idle timer reads the time when it fires
	if (received)
	{
		_pingSent = false;
		_sinceReceived.start();
	}

	if (_pos >= _in.size())
	{
		_in.clear();
		_pos = 0;
	}
	const bool more = _in.size() > _pos || _socket->bytesAvailable() > 0;
	// what it asked for stayed within a turn's bounds: a light one again
	if (!later && !_paused && budget < ClientLimits::REQUESTS_PER_TURN)
	{
		_usedShare = _turnBytes >= _limits.replyBytesPerTurn;
		_knownLight = _knownLight || !_usedShare;
	}
	if (later && more)
		continueLater();
	updateFrameTimer(later && more);
	if (_socket->bytesToWrite() > 0)
		_socket->flush();
	_inHandler = false;
}

bool WebSocketClient::unfinished() const
{
	// a message or frame begun has its pace to keep, also while the client
	// is held back for not reading (it could hold its message for ever that
	// way); bytes that are not read yet only when they are being read
	return _inContinuation || _haveHeader || (!_paused && !_awaitingPlace && _in.size() > _pos);
}

void WebSocketClient::updateFrameTimer(bool turnWaits)
{
	// whole frames that wait for their turn are no unfinished ones
	if (!unfinished() || _closing || (turnWaits && !_inContinuation && !_haveHeader))
	{
		_frameTimer.stop();
		return;
	}
	if (_frameTimer.isActive())
		return;
	const qint64 missing = _haveHeader ? static_cast<qint64>(_frameHeader.payloadLength) - (_in.size() - _pos) : -1;
	_pace.start(_limits.webSocketFrameMs, _limits.bodyFloorRate, missing);
	_frameTimer.start(_limits.webSocketFrameMs);
}

void WebSocketClient::onFrameTimeout()
{
	if (_closing || !unfinished())
		return;
	if (!_pace.kept())
	{
		sendClose(PolicyViolation, _haveHeader || _in.size() > _pos ? QStringLiteral("frame not completed in time")
																	 : QStringLiteral("message not completed in time"));
		return;
	}
	updateFrameTimer(false);
}

void WebSocketClient::releaseMessage()
{
	_messageBuffer = QByteArray();
	_heldMessage = QByteArray();
	if (_bodyAccount != nullptr)
		_bodyAccount->release(_bodyAccount->held());
}

bool WebSocketClient::readFrameHeader()
{
	if (!WebSocketFrames::readFrameHeader(_in.constData() + _pos, _in.size() - _pos, _frameHeader))
		return false;
	_pos += _frameHeader.size;
	_haveHeader = true;

	// refused before its payload is buffered; nothing of it goes to the log
	if (const QByteArray error = protocolError(_frameHeader); !error.isEmpty())
	{
		sendClose(ProtocolError, QString::fromLatin1(error));
		return false;
	}
	const uint64_t limit = static_cast<uint64_t>(_limits.maxWebSocketMessage);
	const bool isData = _frameHeader.opcode <= Binary;
	const uint64_t messageSize = (isData && _frameHeader.opcode == Continuation)
		? static_cast<uint64_t>(_messageBuffer.size()) + _frameHeader.payloadLength
		: _frameHeader.payloadLength;
	if (_frameHeader.payloadLength > limit || messageSize > limit)
	{
		sendClose(MessageTooBig, QStringLiteral("message too big"));
		return false;
	}
	// what a data frame brings is held until its message is handed on: all
	// messages and bodies being read together have a bound
	if (isData && _bodyAccount != nullptr && !_bodyAccount->reserve(static_cast<qint64>(_frameHeader.payloadLength)))
	{
		sendClose(TryAgainLater, QStringLiteral("too many messages are being read, try again later"));
		return false;
	}
	return true;
}

void WebSocketClient::handleFrame(const char* data, qsizetype length)
{
	const uint8_t opcode = _frameHeader.opcode;
	switch (opcode)
	{
	case Close:
		sendClose(Normal);
		return;
	case Ping:
	{
		// the answer waits with everything else for a client that does not read
		QByteArray frame = makeFrameHeader(Pong, static_cast<uint64_t>(length), true);
		appendPayload(frame, _frameHeader, data, length);
		if (mayWrite(frame.size()))
			write(frame);
		return;
	}
	case Pong:
		// an answer to the server's ping, or a heartbeat of the client's own
		// (which the protocol allows): a sign of life either way
		return;
	case Continuation:
	case Text:
	case Binary:
		break;
	default:
		// refused with the header already
		sendClose(ProtocolError, QStringLiteral("protocol error: reserved opcode %1").arg(opcode));
		return;
	}

	if (_inContinuation && opcode != Continuation)
	{
		sendClose(PolicyViolation, QStringLiteral("protocol violation, somebody sends frames in between continued frames"));
		return;
	}
	if (opcode == Text && !_frameHeader.masked)
	{
		sendClose(PolicyViolation, QStringLiteral("protocol violation, unmasked text frames not allowed"));
		return;
	}

	if (opcode != Continuation)
	{
		_messageBuffer.clear();
		_messageType = opcode;
	}
	else if (!_inContinuation)
	{
		_messageBuffer.clear();
		_messageType = Binary;
	}
	// unmasked straight into the message
	appendPayload(_messageBuffer, _frameHeader, data, length);
	_inContinuation = !_frameHeader.fin;

	if (!_frameHeader.fin)
		return;

	const QByteArray message = std::exchange(_messageBuffer, QByteArray());
	// the first whole message takes the connection to a place; until it has
	// one the message waits, still reserved (or it was refused, and is cut)
	if (!_connection->place().take([this]() { continueLater(); }))
	{
		if (_connection->place().waiting())
		{
			_awaitingPlace = true;
			_heldMessage = message;
			_heldType = _messageType;
		}
		return;
	}
	deliver(_messageType, message);
}

void WebSocketClient::deliver(uint8_t type, const QByteArray& message)
{
	// handed on: its reservation goes, its memory with the handling
	if (_bodyAccount != nullptr)
		_bodyAccount->release(_bodyAccount->held());
	// the API object of a client is made once it has a place
	if (_api == nullptr)
	{
		startApi();
		if (_closing)
			return;
	}
	if (type == Text)
	{
		_api->handleMessage(QString::fromUtf8(message), QString());
	}
	else
	{
		handleBinaryMessage(message);
		// no input of the system: done with once looked at
		_sinceFinished.start();
	}
}

void WebSocketClient::handleBinaryMessage(const QByteArray& data)
{
	// no input of the system: only checked for its shape, then dropped
	if (data.size() < 4)
		return;
	const int width = (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
	if (width == 0)
		return;
	if ((data.size() - 4) % width != 0 && RequestErrorLog::admit(peerText(_socket->peerAddress()), _log))
		Error(_log, "data size is not multiple of width");
}

qlonglong WebSocketClient::sendMessage(const QJsonObject& obj)
{
	if (_socket == nullptr || _closing || _socket->state() != QAbstractSocket::ConnectedState)
		return 0;

	QByteArray frame(HEADER_ROOM, Qt::Uninitialized);
	frame.reserve(256);
	JsonUtils::appendMessageText(frame, obj);
	frame.append('\n');
	return sendText(frame);
}

qlonglong WebSocketClient::sendLine(const QByteArray& line)
{
	if (_socket == nullptr || _closing || _socket->state() != QAbstractSocket::ConnectedState)
		return 0;

	// Header and text in one piece: written apart, the text could wait for
	// the acknowledgement of the header's small segment.
	QByteArray frame(HEADER_ROOM, Qt::Uninitialized);
	frame.reserve(HEADER_ROOM + line.size());
	frame.append(line);
	return sendText(frame);
}

qlonglong WebSocketClient::sendText(QByteArray& frame)
{
	const qsizetype size = frame.size() - HEADER_ROOM;

	qlonglong written = 0;
	if (size > MAX_FRAME_PAYLOAD)
		written = sendFrames(makeFrames(Text, frame.constData() + HEADER_ROOM, size), size);
	else
	{
		const QByteArray header = makeFrameHeader(Text, static_cast<uint64_t>(size), true);
		const qsizetype unused = HEADER_ROOM - header.size();
		std::memcpy(frame.data() + unused, header.constData(), static_cast<size_t>(header.size()));
		// dropping bytes at the front only moves the array's start
		frame.remove(0, unused);
		written = sendFrames({ frame }, size);
	}
	return written;
}

qlonglong WebSocketClient::signalCallbackBinaryImageMessageHandler(Image<ColorRgb> image)
{
	if (_socket == nullptr || _closing || _socket->state() != QAbstractSocket::ConnectedState)
		return 0;

	// a client that does not keep up misses pictures, which are not even encoded
	if (_socket->bytesToWrite() > _limits.pictureBacklog)
		return 0;

	const JpegFrames& jpeg = jpegOf(image, image.width() > SCALE_DOWN_WIDTH);
	if (jpeg.size == 0)
		return 0;

	return sendFrames(jpeg.frames, jpeg.size);
}

const WebSocketClient::JpegFrames& WebSocketClient::jpegOf(Image<ColorRgb>& image, bool scaleDown)
{
	thread_local JpegCache cache;
	const bool same = cache.valid && cache.scaleDown == scaleDown && cache.image.rawData() == image.rawData()
		&& cache.image.width() == image.width() && cache.image.height() == image.height();
	if (!same)
	{
		cache.image = image;
		cache.scaleDown = scaleDown;
		cache.valid = true;
		pixmill::encodeJpeg(cache.jpeg, image, scaleDown);
		cache.frames.size = static_cast<qsizetype>(cache.jpeg.size());
		cache.frames.frames = cache.jpeg.empty()
			? QList<QByteArray>()
			: makeFrames(Binary, reinterpret_cast<const char*>(cache.jpeg.data()), cache.frames.size);
	}
	return cache.frames;
}

QList<QByteArray> WebSocketClient::makeFrames(uint8_t opcode, const char* data, qsizetype size)
{
	QList<QByteArray> frames;
	qsizetype offset = 0;
	do
	{
		const qsizetype chunk = std::min(MAX_FRAME_PAYLOAD, size - offset);
		const bool fin = offset + chunk >= size;
		QByteArray frame = makeFrameHeader(offset == 0 ? opcode : static_cast<uint8_t>(Continuation),
			static_cast<uint64_t>(chunk), fin);
		frame.append(data + offset, chunk);
		frames.append(frame);
		offset += chunk;
	} while (offset < size);
	return frames;
}

qlonglong WebSocketClient::sendFrames(const QList<QByteArray>& frames, qsizetype size)
{
	qint64 bytes = 0;
	for (const QByteArray& frame : frames)
		bytes += frame.size();
	if (!mayWrite(bytes))
		return -1;

	// each frame in one piece, which the socket keeps without copying it
	qsizetype written = 0;
	for (const QByteArray& frame : frames)
	{
		const qint64 result = _socket->write(frame);
		_connection->queued(result, true);
		if (result <= 0)
		{
			flush();
			Error(_log, "Error writing bytes to socket: %s", QSTRING_CSTR(_socket->errorString()));
			break;
		}
		WebSocketFrames::FrameHeader header;
		WebSocketFrames::readFrameHeader(frame.constData(), frame.size(), header);
		written += static_cast<qsizetype>(result) - header.size;
		_turnBytes += result;
		_connection->turns()->spend(result);
	}
	if (_sendAccount != nullptr)
		_sendAccount->update();

	flush();
	if (written < size)
	{
		Error(_log, "Error writing bytes to socket %lld bytes from %lld written", static_cast<long long>(written),
			static_cast<long long>(size));
		return -1;
	}
	return written;
}

bool WebSocketClient::mayWrite(qint64 bytes)
{
	if (_socket == nullptr || _closing)
		return false;

	if (_socket->bytesToWrite() + bytes > _limits.maxUnsent)
	{
		const QString peer = peerText(_socket->peerAddress());
		if (ClientLimits::mayLogNotReading(_log, ClientLimits::peerName(_socket)))
			Warning(_log, "Client %s does not read: %lld bytes wait unsent, connection closed", QSTRING_CSTR(peer),
				static_cast<long long>(_socket->bytesToWrite()));
		sendClose(PolicyViolation, QStringLiteral("too much data waits unread"));
		return false;
	}
	if (_sendAccount != nullptr && !_sendAccount->mayQueue(bytes))
	{
		// the budget has logged why; what waits goes with the connection
		_closing = true;
		_frameTimer.stop();
		_idleTimer.stop();
		releaseMessage();
		_connection->abortSocket();
		return false;
	}
	return true;
}

void WebSocketClient::write(const QByteArray& bytes, bool answer)
{
	if (_socket == nullptr)
		return;
	_connection->queued(_socket->write(bytes), answer);
	_turnBytes += bytes.size();
	_connection->turns()->spend(bytes.size());
	if (_sendAccount != nullptr)
		_sendAccount->update();
}

void WebSocketClient::sendPing()
{
	if (_socket == nullptr || _closing)
		return;
	const QByteArray ping = makeFrameHeader(Ping, 0, true);
	if (!mayWrite(ping.size()))
		return;
	write(ping);
	flush();
	_pingSent = true;
	_sincePing.start();
}

qint64 WebSocketClient::answerWindow() const
{
	return std::max<qint64>(0, _limits.webSocketIdleMs - _limits.webSocketPingMs);
}

void WebSocketClient::onIdleTimeout()
{
	if (_closing)
		return;
	const qint64 quiet = _sinceReceived.elapsed();
	if (!_pingSent)
	{
		if (quiet < _limits.webSocketPingMs)
		{
			_idleTimer.start(static_cast<int>(_limits.webSocketPingMs - quiet));
			return;
		}
		sendPing();
		_idleTimer.start(static_cast<int>(answerWindow()));
		return;
	}
	// the client has the whole window to answer from when the ping left, also
	// when the loop came late to send it (a busy turn, a loaded machine)
	const qint64 left = std::max(_limits.webSocketIdleMs - quiet, answerWindow() - _sincePing.elapsed());
	if (left > 0)
	{
		_idleTimer.start(static_cast<int>(left));
		return;
	}
	// what it sent and was not read yet (the answer among it, when the timer
	// came first in this turn) shows it is there; not so for one held back
	// because it takes none of its replies
	if (!_paused && _connection->waiting() + (_in.size() - _pos) > 0)
	{
		continueLater();
		_idleTimer.start(static_cast<int>(std::max<qint64>(1, answerWindow())));
		return;
	}
	const QString peer = _socket != nullptr ? peerText(_socket->peerAddress()) : QString();
	if (mayLogSilence(peer, _log))
		Info(_log, "Client %s sent nothing for %d s, connection closed", QSTRING_CSTR(peer),
			_limits.webSocketIdleMs / 1000);
	sendClose(Normal);
}

void WebSocketClient::sendClose(int status, const QString& reason)
{
	if (_closing || _socket == nullptr)
		return;

	Debug(_log, "send close: %d %s", status, QSTRING_CSTR(reason));
	// a client can break the protocol on every connection it opens: its
	// lines are limited per address like those of its bad requests
	if (!reason.isEmpty() && RequestErrorLog::admit(peerText(_socket->peerAddress()), _log))
		Error(_log, "%s", QSTRING_CSTR(reason));

	_closing = true;
	_frameTimer.stop();
	_idleTimer.stop();
	releaseMessage();

	// the last frame is written whatever waits: the connection ends after it,
	// in a later turn (not from inside a call on the socket); a client that
	// does not take what is unsent is cut
	const QByteArray payload = closePayload(static_cast<uint16_t>(status), reason.toUtf8().left(123));
	write(makeFrameHeader(Close, static_cast<uint64_t>(payload.size()), true) + payload);
	_connection->closeSocket();
}

void WebSocketClient::flush()
{
	if (_socket == nullptr)
		return;
	const bool inHandler = std::exchange(_inHandler, true);
	_socket->flush();
	_inHandler = inHandler;
}
