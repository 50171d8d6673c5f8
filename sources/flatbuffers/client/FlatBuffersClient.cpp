#include <flatbuffers/client/FlatBuffersClient.h>

#include <flatbuffers/client/TargetAddress.h>
#include <utils/ClientLimits.h>
#include <utils/HostLookup.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/PeerLogGate.h>
#include <utils/UptimeClock.h>

#include <QHostAddress>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// What Qt may hold of a reply before it is read here: the frames are cut
// from the stream as they come, so a long one does not pile up twice.
constexpr qint64 SOCKET_READ_BUFFER = 64 * 1024;

// How much of a server's error text the log shows.
constexpr int ERROR_EXCERPT_BYTES = 200;

// A reply buffer grown past this by an unusual reply is let go afterwards.
constexpr size_t KEPT_REPLY_WORDS = 16 * 1024;

constexpr int CONNECTED_STATE = 3; // QAbstractSocket::ConnectedState and QLocalSocket::ConnectedState
constexpr int UNCONNECTED_STATE = 0;

// The shared encoding open in this thread, if any.
thread_local FlatBuffersClient::SharedEncoding* t_sharedEncoding = nullptr;

uint32_t readBigEndian32(const uint8_t* bytes)
{
	return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

QByteArray lengthHeader(size_t size)
{
	const char header[4] = { char(size >> 24), char(size >> 16), char(size >> 8), char(size) };
	return QByteArray(header, 4);
}

} // namespace

FlatBuffersClient::FlatBuffersClient(QObject* parent, const QString& origin, const QString& address, int priority,
	bool skipReplies)
	: QObject(parent)
	, _tcpSocket(nullptr)
	, _localSocket(nullptr)
	, _device(nullptr)
	, _origin(origin)
	, _priority(priority)
	, _port(0)
	, _timer(new QTimer(this))
	, _prevSocketState(UNCONNECTED_STATE)
	, _log(Logger::getInstance(QStringLiteral("FLATBUFCONN"), Logger::INFO))
	, _registered(false)
	, _awaitingReply(false)
	, _lastSendTime(0)
	, _messagesSent(0)
	, _repliesReceived(0)
	, _lastPictureMessage(0)
	, _replySize(0)
	, _replyReceived(0)
	, _header{ 0, 0, 0, 0 }
	, _headerBytes(0)
	, _replyBuffer(1)
	, _oversizeLogged(false)
	, _backlogLogged(false)
	, _malformedReplies(0)
	, _peerLog(new PeerLogGate(_log, this))
{
	const QString localName = QString::fromLatin1(LOCAL_SOCKET_NAME);
	const bool local = address == localName || address.startsWith(localName + QLatin1Char(':'));
	if (local)
	{
		_localSocket = new QLocalSocket(this);
		_localSocket->setReadBufferSize(SOCKET_READ_BUFFER);
		_device = _localSocket;
	}
	else
	{
		_tcpSocket = new QTcpSocket(this);
		_tcpSocket->setReadBufferSize(SOCKET_READ_BUFFER);
		_device = _tcpSocket;
	}

	_builder.reset(new (std::nothrow) FlatBuffersParser::Builder(FlatBuffersParser::BUILDER_INITIAL_SIZE));
	if (_builder == nullptr)
	{
		_error = QStringLiteral("Could not initialize Flatbuffers parser");
		return;
	}

	if (local)
	{
		Info(_log, "Connection using local domain socket. Ignoring port.");
		_host = localName;
	}
	else
	{
		Info(_log, "Connection using TCP socket (address != %s)", LOCAL_SOCKET_NAME);
		QString portText;
		switch (TargetAddress::split(address, _host, portText, _port))
		{
			case TargetAddress::Split::BadAddress:
				_error = QStringLiteral("FlatBuffersClient: Unable to parse address (%1)").arg(address);
				return;
			case TargetAddress::Split::BadPort:
				_error = QStringLiteral("FlatBuffersClient: Unable to parse the port (%1)").arg(portText);
				return;
			case TargetAddress::Split::Ok:
				break;
		}
	}

	uint8_t* registration = nullptr;
	size_t registrationSize = 0;
	FlatBuffersParser::encodeRegisterCommand(*_builder, _priority, _origin.toLocal8Bit().constData(), registration,
		registrationSize);
	_registration = lengthHeader(registrationSize)
		+ QByteArray(reinterpret_cast<const char*>(registration), qsizetype(registrationSize));
	_builder->Clear();

	if (_tcpSocket != nullptr)
	{
		// An address of the name that did not take the connection: the next
		// one, once the socket has settled.
		connect(_tcpSocket, &QTcpSocket::errorOccurred, this, [this]() {
			if (!_addresses.isEmpty())
				QMetaObject::invokeMethod(this, &FlatBuffersClient::connectToNextAddress, Qt::QueuedConnection);
		});
		connect(_tcpSocket, &QTcpSocket::connected, this, [this]() { _addresses.clear(); });
	}

	if (!skipReplies)
	{
		if (_tcpSocket != nullptr)
		{
			connect(_tcpSocket, &QTcpSocket::readyRead, this, &FlatBuffersClient::readData, Qt::UniqueConnection);
			connect(_tcpSocket, &QTcpSocket::connected, this, &FlatBuffersClient::connected);
		}
		else
		{
			connect(_localSocket, &QLocalSocket::readyRead, this, &FlatBuffersClient::readData, Qt::UniqueConnection);
			connect(_localSocket, &QLocalSocket::connected, this, &FlatBuffersClient::connected);
		}
	}

	if (_tcpSocket != nullptr)
		Info(_log, "Connecting to Orvexium: %s:%d", QSTRING_CSTR(_host), _port);
	else
		Info(_log, "Connecting to Orvexium local domain: %s", QSTRING_CSTR(_host));

	connectToHost();
	_timer->setInterval(RECONNECT_INTERVAL_MS);
	connect(_timer, &QTimer::timeout, this, &FlatBuffersClient::connectToHost);
	_timer->start();

	connect(this, &FlatBuffersClient::SignalImageToSend, this, &FlatBuffersClient::sendImage);
	connect(this, &FlatBuffersClient::SignalSetColor, this, &FlatBuffersClient::setColorHandler);
}

FlatBuffersClient::~FlatBuffersClient()
{
	_timer->stop();
	if (_tcpSocket != nullptr)
		_tcpSocket->abort();
	if (_localSocket != nullptr)
		_localSocket->abort();
}

QString FlatBuffersClient::getErrorText() const
{
	return _error;
}

void FlatBuffersClient::setAddressCheck(AddressCheck check)
{
	_addressCheck = std::move(check);
}

void FlatBuffersClient::connectToHost()
{
	if (_localSocket != nullptr)
	{
		if (_localSocket->state() == QLocalSocket::UnconnectedState)
			_localSocket->connectToServer(_host, QIODevice::ReadWrite);
		return;
	}
	if (_tcpSocket == nullptr || _refused || _tcpSocket->state() != QAbstractSocket::UnconnectedState)
		return;

	const QHostAddress literal(_host);
	if (!literal.isNull())
	{
		_tcpSocket->connectToHost(literal, _port, QIODevice::ReadWrite);
		return;
	}

	// One lookup at a time; a name that finds no address is tried again by the timer.
	if (_lookup != nullptr)
		return;
	_lookup = HostLookup::lookup(_host, this, [this](const HostLookup::Result& result) {
		_lookup = nullptr;
		if (!result.found())
		{
			if (admitLine(Logger::WARNING, "No address for"))
				Warning(_log, "Could not look up the flatbuffers server %s: %s", QSTRING_CSTR(serverName()),
					QSTRING_CSTR(result.errorText));
			return;
		}
		_addresses = result.addresses;
		connectToNextAddress();
	});
}

void FlatBuffersClient::connectToNextAddress()
{
	if (_refused || _addresses.isEmpty() || _tcpSocket->state() != QAbstractSocket::UnconnectedState)
		return;
	const QHostAddress address = _addresses.takeFirst();
	if (_addressCheck && !_addressCheck(address))
	{
		_refused = true;
		_addresses.clear();
		_timer->stop();
		return;
	}
	_tcpSocket->connectToHost(address, _port, QIODevice::ReadWrite);
}

void FlatBuffersClient::connected()
{
	// What was unanswered on an earlier connection is never answered.
	resetReplies();
	if (_tcpSocket != nullptr)
		_tcpSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

	_device->write(_registration);
	++_messagesSent;
	if (_tcpSocket != nullptr)
		_tcpSocket->flush();
	else
		_localSocket->flush();
}

void FlatBuffersClient::resetReplies()
{
	_messagesSent = 0;
	_repliesReceived = 0;
	_lastPictureMessage = 0;
	_awaitingReply = false;
	_replySize = 0;
	_replyReceived = 0;
	_headerBytes = 0;
	_malformedReplies = 0;
}

void FlatBuffersClient::readData()
{
	// Reads until nothing is left, a part of a header included.
	for (;;)
	{
		if (_replySize == 0)
		{
			const qint64 got = _device->read(reinterpret_cast<char*>(_header) + _headerBytes, 4 - _headerBytes);
			if (got <= 0)
				return;
			_headerBytes += int(got);
			if (_headerBytes < 4)
				continue;
			_headerBytes = 0;

			const uint32_t length = readBigEndian32(_header);
			if (length > MAX_FRAME_SIZE)
			{
				if (admitLine(Logger::ERROR, "Malformed replies from"))
					Error(_log, "The reply is too large (> %u), has %u byte", MAX_FRAME_SIZE, length);
				dropConnection();
				return;
			}
			if (length == 0)
			{
				if (!handleReply(0))
					return;
				continue;
			}
			if (_replyBuffer.size() * 4 < length)
				_replyBuffer.resize((size_t(length) + 3) / 4);
			_replySize = length;
			_replyReceived = 0;
		}

		const qint64 got = _device->read(reinterpret_cast<char*>(_replyBuffer.data()) + _replyReceived,
			qint64(_replySize - _replyReceived));
		if (got <= 0)
			return;
		_replyReceived += uint32_t(got);
		if (_replyReceived < _replySize)
			continue;

		const uint32_t length = _replySize;
		_replySize = 0;
		_replyReceived = 0;
		if (!handleReply(length))
			return;
	}
}

bool FlatBuffersClient::handleReply(uint32_t size)
{
	// Every reply answers the oldest unanswered message; the flow of pictures
	// waits for the answer to the last one sent.
	// the decoder clears it for a reply that verifies, with or without an error
	bool unverified = true;
	std::string serverError;
	const bool ok = FlatBuffersParser::decodeReply(reinterpret_cast<const uint8_t*>(_replyBuffer.data()), size,
		unverified, _registered, _priority, &serverError);
	const bool wellFormed = !unverified;
	++_repliesReceived;
	_awaitingReply = _repliesReceived < _lastPictureMessage;

	if (_replyBuffer.size() > KEPT_REPLY_WORDS)
		std::vector<uint32_t>(1).swap(_replyBuffer);

	if (wellFormed)
	{
		// The server refused that message (a picture it cannot take, say):
		// said, and the connection stays for the next ones.
		if (!ok && admitLine(Logger::ERROR, "Error replies from"))
			Error(_log, "Flatbuffers server %s refused a message: %s", QSTRING_CSTR(serverName()),
				QSTRING_CSTR(PeerLog::excerpt(QByteArray::fromStdString(serverError), ERROR_EXCERPT_BYTES)));
		_malformedReplies = 0;
		return true;
	}

	if (admitLine(Logger::ERROR, "Malformed replies from"))
		Error(_log, "Unable to parse reply");
	// A server that answers with garbage again and again is not listened to
	// any longer: one connection costs a few lines of work, not a stream.
	if (++_malformedReplies < MAX_MALFORMED_REPLIES)
		return true;
	if (admitLine(Logger::WARNING, "Connections closed for malformed replies to"))
		Warning(_log, "Flatbuffers server %s sent %d malformed replies in a row: disconnected, connecting again in %d ms",
			QSTRING_CSTR(serverName()), _malformedReplies, RECONNECT_INTERVAL_MS);
	dropConnection();
	return false;
}

void FlatBuffersClient::dropConnection()
{
	// the reconnect timer connects again
	if (_tcpSocket != nullptr)
		_tcpSocket->abort();
	else
		_localSocket->abort();
	resetReplies();
}

QString FlatBuffersClient::serverName() const
{
	return _tcpSocket != nullptr ? QStringLiteral("%1:%2").arg(_host).arg(_port) : _host;
}

bool FlatBuffersClient::admitLine(int level, const char* kind)
{
	return _peerLog->admit(level, QStringLiteral("%1 %2").arg(QLatin1String(kind), serverName()));
}

void FlatBuffersClient::sendImage(const Image<ColorRgb>& image)
{
	const int64_t now = UptimeClock::now();

	if (_device == nullptr || !_error.isEmpty())
		return;
	const int state = _tcpSocket != nullptr ? int(_tcpSocket->state()) : int(_localSocket->state());
	if (state != CONNECTED_STATE)
		return;

	const int64_t elapsed = now - _lastSendTime;
	if (_awaitingReply && elapsed < PICTURE_RELEASE_MS)
		return;

	// A server takes no message above its bound: it would close the
	// connection instead, again and again.
	const auto tooLarge = [this, &image](uint64_t bytes) {
		if (bytes <= MAX_FRAME_SIZE)
			return false;
		if (!_oversizeLogged)
			Error(_log, "A picture of %ux%u does not fit a flatbuffers message (%llu bytes, at most %u): not sent",
				image.width(), image.height(), static_cast<unsigned long long>(bytes), MAX_FRAME_SIZE);
		_oversizeLogged = true;
		return true;
	};
	if (tooLarge(image.size()))
		return;

	// A server that never answers would have this said every second.
	if (_lastSendTime != 0 && elapsed > SLOW_PICTURE_MS && admitLine(Logger::WARNING, "Slow network to"))
	{
		if (elapsed >= PICTURE_RELEASE_MS)
			Warning(_log, "Critical low network performance for Flatbuffers stream (frame sent time: %ims)",
				static_cast<int>(elapsed));
		else
			Warning(_log, "Poor network performance for Flatbuffers stream (frame sent time: %ims)",
				static_cast<int>(elapsed));
	}
	_lastSendTime = now;

	uint8_t* buffer = nullptr;
	size_t size = 0;
	if (t_sharedEncoding != nullptr)
		t_sharedEncoding->message(image, buffer, size);
	else
		FlatBuffersParser::encodeImageCommand(*_builder, image.rawData(), size_t(image.size()), int(image.width()),
			int(image.height()), buffer, size);
	if (!tooLarge(size))
	{
		_oversizeLogged = false;
		sendMessage(buffer, size, true);
	}
	_builder->Clear();
}

FlatBuffersClient::SharedEncoding::SharedEncoding(FlatBuffersParser::Builder& builder)
	: _previous(t_sharedEncoding)
	, _encoded(false)
	, _builder(builder)
	, _buffer(nullptr)
	, _size(0)
{
	t_sharedEncoding = this;
}

FlatBuffersClient::SharedEncoding::~SharedEncoding()
{
	t_sharedEncoding = _previous;
	_builder.Clear();
}

void FlatBuffersClient::SharedEncoding::message(const Image<ColorRgb>& image, uint8_t*& buffer, size_t& size)
{
	// The picture held here keeps its pixels from being handed out again, so
	// the same pixels at the same size are the same picture.
	if (!_encoded || _picture.rawData() != image.rawData() || _picture.width() != image.width()
		|| _picture.height() != image.height())
	{
		_picture = image;
		FlatBuffersParser::encodeImageCommand(_builder, image.rawData(), size_t(image.size()), int(image.width()),
			int(image.height()), _buffer, _size);
		_encoded = true;
	}
	buffer = _buffer;
	size = _size;
}

void FlatBuffersClient::setColorHandler(ColorRgb color, int duration)
{
	if (!_error.isEmpty())
		return;

	uint8_t* buffer = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeColorCommand(*_builder, color.red, color.green, color.blue, duration, buffer, size);
	sendMessage(buffer, size, false);
	_builder->Clear();
}

bool FlatBuffersClient::checkState()
{
	const int state = _tcpSocket != nullptr ? int(_tcpSocket->state()) : int(_localSocket->state());
	if (state != _prevSocketState)
	{
		_registered = false;
		// A server that takes the connection and drops it again would have
		// these said every few seconds.
		if (state == UNCONNECTED_STATE && admitLine(Logger::INFO, "No connection to"))
		{
			if (_tcpSocket != nullptr)
				Info(_log, "No connection to Orvexium: %s:%d", QSTRING_CSTR(_host), _port);
			else
				Info(_log, "No connection to Orvexium domain: %s", QSTRING_CSTR(_host));
		}
		else if (state == CONNECTED_STATE && admitLine(Logger::INFO, "Connected to"))
		{
			if (_tcpSocket != nullptr)
				Info(_log, "Connected to Orvexium: %s:%d", QSTRING_CSTR(_host), _port);
			else
				Info(_log, "Connected to Orvexium domain: %s", QSTRING_CSTR(_host));
		}
		else if (state != UNCONNECTED_STATE && state != CONNECTED_STATE && admitLine(Logger::DEBUG, "Connecting to"))
		{
			if (_tcpSocket != nullptr)
				Debug(_log, "Connecting to Orvexium: %s:%d", QSTRING_CSTR(_host), _port);
			else
				Debug(_log, "Connecting to Orvexium domain: %s", QSTRING_CSTR(_host));
		}
		_prevSocketState = state;
	}
	return state == CONNECTED_STATE;
}

bool FlatBuffersClient::sendMessage(const uint8_t* buffer, size_t size, bool picture)
{
	if (!checkState())
		return false;

	// While not registered the registration goes first, on the same connection,
	// so the message itself is not lost.
	const qint64 bytes = (_registered ? 0 : _registration.size()) + 4 + qint64(size);
	const qint64 unsent = _device->bytesToWrite();
	if (unsent + bytes > ClientLimits::MAX_UNSENT_BYTES)
	{
		if (!_backlogLogged && admitLine(Logger::WARNING, "Unread messages to"))
			Warning(_log, "Flatbuffers server %s does not read (%lld bytes wait unsent): messages are dropped",
				QSTRING_CSTR(serverName()), static_cast<long long>(unsent));
		_backlogLogged = true;
		return false;
	}
	_backlogLogged = false;

	if (!_registered)
	{
		_device->write(_registration);
		++_messagesSent;
	}
	_device->write(lengthHeader(size));
	_device->write(reinterpret_cast<const char*>(buffer), qint64(size));
	++_messagesSent;
	if (picture)
		_lastPictureMessage = _messagesSent;
	_awaitingReply = _repliesReceived < _lastPictureMessage;

	if (_tcpSocket != nullptr)
		_tcpSocket->flush();
	else
		_localSocket->flush();
	return true;
}
