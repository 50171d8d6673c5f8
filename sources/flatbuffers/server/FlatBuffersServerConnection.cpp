#include <flatbuffers/server/FlatBuffersServerConnection.h>

#include <utils/CleanEnd.h>
#include <utils/ClientLimits.h>
#include <flatbuffers/server/FlatBuffersServer.h>
#include <flatbuffers/server/FrameReader.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>

#include <QLocalSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <new>

namespace {

constexpr int MIN_PRIORITY = 50;
constexpr int MAX_PRIORITY = 250;

} // namespace

FlatBuffersServerConnection::FlatBuffersServerConnection(QTcpSocket* tcpSocket, QLocalSocket* localSocket,
	int timeoutSeconds, FlatBuffersServer* parent)
	: QObject(parent)
	, _log(Logger::getInstance(QStringLiteral("FLATBUFSERVER"), Logger::INFO))
	, _server(parent)
	, _tcpSocket(tcpSocket)
	, _localSocket(localSocket)
	, _device(tcpSocket != nullptr ? static_cast<QIODevice*>(tcpSocket) : static_cast<QIODevice*>(localSocket))
	, _clientAddress(tcpSocket != nullptr ? QStringLiteral("@") + ClientLimits::addressText(tcpSocket->peerAddress())
										  : QStringLiteral("@LocalSocket"))
	, _timer(new QTimer(this))
	, _timeout(std::max(timeoutSeconds, 1) * 1000)
	, _priority(DEFAULT_PRIORITY)
	, _mode(0)
	, _frames(nullptr)
	, _closed(false)
	, _closing(false)
{
	_builder.reset(new (std::nothrow) FlatBuffersParser::Builder(FlatBuffersParser::BUILDER_INITIAL_SIZE));
	if (_builder == nullptr || _device == nullptr || _server == nullptr)
	{
		_error = QStringLiteral("Could not initialize Flatbuffers parser");
		return;
	}

	_timer->setSingleShot(true);
	_timer->setInterval(_timeout);
	connect(_timer, &QTimer::timeout, this, &FlatBuffersServerConnection::idleTimeout);

	const QHostAddress peer = _tcpSocket != nullptr ? _tcpSocket->peerAddress() : QHostAddress();
	_frames = new FrameReader(this, _server->frameBudget(), peer, peerName(), [this]() { closeLater(); },
		MAX_FRAME_SIZE, [this](const QString& what) {
			if (mayLog())
				Warning(_log, "Client %s %s, connection closed", QSTRING_CSTR(peerName()), QSTRING_CSTR(what));
			closeLater();
		});

	if (_tcpSocket != nullptr)
	{
		connect(_tcpSocket, &QTcpSocket::readyRead, this, &FlatBuffersServerConnection::readyRead);
		connect(_tcpSocket, &QTcpSocket::disconnected, this, &FlatBuffersServerConnection::disconnected);
	}
	else
	{
		connect(_localSocket, &QLocalSocket::readyRead, this, &FlatBuffersServerConnection::readyRead);
		connect(_localSocket, &QLocalSocket::disconnected, this, &FlatBuffersServerConnection::disconnected);
	}
}

FlatBuffersServerConnection::~FlatBuffersServerConnection() = default;

QString FlatBuffersServerConnection::getErrorText() const
{
	return _error;
}

QString FlatBuffersServerConnection::getClientAddress() const
{
	return _clientAddress;
}

QString FlatBuffersServerConnection::peerName() const
{
	return _tcpSocket != nullptr ? ClientLimits::peerName(_tcpSocket) : QStringLiteral("on the local socket");
}

bool FlatBuffersServerConnection::mayLog()
{
	return _server->admitPeerLine(_clientAddress);
}

void FlatBuffersServerConnection::idleTimeout()
{
	if (mayLog())
		Warning(_log, "Timeout (%i) has been reached. Disconnecting", _timer->interval());
	forceClose();
}

void FlatBuffersServerConnection::forceClose()
{
	if (_closed)
		return;

	// Aborted rather than closed: a close waits for unsent bytes and reports
	// the disconnection later, after the socket may already be gone.
	if (_tcpSocket != nullptr)
	{
		_tcpSocket->disconnect(this);
		_tcpSocket->abort();
	}
	if (_localSocket != nullptr)
	{
		_localSocket->disconnect(this);
		_localSocket->abort();
	}
	disconnected();
}

void FlatBuffersServerConnection::disconnected()
{
	if (_closed)
		return;
	_closed = true;
	if (_frames != nullptr)
		_frames->ending();

	Debug(_log, "Socket Closed");
	_timer->stop();

	if (_tcpSocket != nullptr)
	{
		_tcpSocket->disconnect(this);
		_tcpSocket->deleteLater();
		_tcpSocket = nullptr;
	}
	if (_localSocket != nullptr)
	{
		_localSocket->disconnect(this);
		_localSocket->deleteLater();
		_localSocket = nullptr;
	}
	_device = nullptr;

	if (_priority >= MIN_PRIORITY && _priority <= MAX_PRIORITY)
		emit SignalClearGlobalInput(_priority, false);
	emit SignalClientDisconnected(this);
}

void FlatBuffersServerConnection::waitForPlace(ClientSlots* clientSlots)
{
	if (_frames != nullptr)
		_frames->waitForPlace(clientSlots, this);
}

ClientSlots::Facts FlatBuffersServerConnection::facts() const
{
	if (_frames == nullptr)
		return {};
	return _frames->facts(_device != nullptr ? _device->bytesToWrite() : 0, _closed ? nullptr : _tcpSocket);
}

void FlatBuffersServerConnection::giveWay()
{
	if (_closing || _closed || _tcpSocket == nullptr)
	{
		closeLater();
		return;
	}
	// nothing more of it is read or run; its replies reach it before the end
	_closing = true;
	_frames->ending();
	_timer->stop();
	CleanEnd::begin(_tcpSocket, ClientLimits::GIVE_WAY_GRACE_MS);
}

void FlatBuffersServerConnection::cut()
{
	forceClose();
}

void FlatBuffersServerConnection::turnAway(const QString& reason)
{
	if (!_closing && !_closed)
	{
		uint8_t* reply = nullptr;
		size_t replySize = 0;
		FlatBuffersParser::encodeErrorReply(*_builder, reason.toUtf8().constData(), reply, replySize);
		if (reply != nullptr && replySize > 0)
			sendReply(reply, replySize);
		_builder->Clear();
	}
	giveWay();
}

void FlatBuffersServerConnection::closeLater()
{
	if (_closing || _closed)
		return;
	_closing = true;
	if (_frames != nullptr)
		_frames->ending();
	_timer->stop();
	QMetaObject::invokeMethod(this, &FlatBuffersServerConnection::forceClose, Qt::QueuedConnection);
}

void FlatBuffersServerConnection::readyRead()
{
	if (_device == nullptr || _closing)
		return;

	_timer->start();

	// (a whole frame may wait for the client's place, with nothing more come)
	while (_device != nullptr && !_closing && (_device->bytesAvailable() > 0 || _frames->whole()))
	{
		switch (_frames->read(_device))
		{
			case FrameReader::Step::Waiting:
				return;

			case FrameReader::Step::Empty:
			case FrameReader::Step::TooLarge:
				if (mayLog())
					Error(_log, "The frame is too large (> %u) or too small (0), has %u byte", MAX_FRAME_SIZE,
						_frames->length());
				closeLater();
				return;

			case FrameReader::Step::Refused:
				// the budget has said why
				closeLater();
				return;

			case FrameReader::Step::Frame:
				// the first whole frame takes the client to a place, or waits for one
				if (!_frames->mayHandle([this]() { readyRead(); }))
					return;
				handleFrame(_frames->data(), _frames->length());
				_frames->done();
				break;
		}
	}
}

void FlatBuffersServerConnection::handleFrame(const uint8_t* data, uint32_t length)
{
	// The decoder changes its copy of the priority for a clear and a
	// registration; the connection's own changes only by an accepted one.
	int priority = _priority;
	std::string origin;
	int duration = -1;
	FlatBuffersParser::FlatbuffersTransientImage image{};
	uint8_t rgb[3] = { 0, 0, 0 };
	uint8_t* reply = nullptr;
	size_t replySize = 0;

	const int result = FlatBuffersParser::decodeClientMessage(*_builder, data, length, priority,
		origin, duration, image, rgb, reply, replySize);

	switch (result)
	{
		case FlatBuffersParser::COLOR_COMMAND:
		{
			// The instance puts the colour in place of whatever this priority
			// showed (a picture of this client included), without clearing
			// it first: a clear would show the inputs below for a moment.
			if (duration < 1)
			{
				_timer->stop();
			}
			else
			{
				_timer->setInterval(duration);
				_timer->start();
			}
			_mode = 1;
			if (_origin.isEmpty())
				_origin = QStringLiteral("Forwarder%1").arg(_clientAddress);
			const std::vector<ColorRgb> color{ ColorRgb{ rgb[0], rgb[1], rgb[2] } };
			emit SignalSetGlobalColor(_priority, color, duration, orvexium::Components::FLATBUFSERVER, _origin);
			break;
		}

		case FlatBuffersParser::IMAGE_COMMAND:
		{
			// After a colour, the picture takes the colour's place in the
			// instance (no clear, see above); the colour's time-out ends.
			if (_mode == 1)
			{
				_timer->setInterval(_timeout);
				_timer->start();
			}
			_mode = 2;
			const QString refusal = _server->handlerImageReceived(_priority, &image, duration,
				orvexium::Components::FLATBUFSERVER, _origin, _clientAddress);
			if (!refusal.isEmpty())
				FlatBuffersParser::encodeErrorReply(*_builder, refusal.toUtf8().constData(), reply, replySize);
			break;
		}

		case FlatBuffersParser::CLEAR_COMMAND:
			emit SignalClearGlobalInput(priority, false);
			break;

		case FlatBuffersParser::REGISTER_COMMAND:
			handleRegistration(priority, origin);
			break;

		default:
			if (mayLog())
				Error(_log, "An flatbuffers error has occured");
			break;
	}

	if (reply != nullptr && replySize > 0)
		sendReply(reply, replySize);
	_builder->Clear();
}

void FlatBuffersServerConnection::handleRegistration(int priority, const std::string& origin)
{
	if (priority < MIN_PRIORITY || priority > MAX_PRIORITY)
	{
		if (mayLog())
		{
			Error(_log,
				"Register request from client %s contains invalid priority %d. Valid priority for Flatbuffer "
				"connections is between 50 and 250.",
				QSTRING_CSTR(_clientAddress), priority);
		}
		return;
	}

	// What the client showed at its old priority goes; it would stay there
	// without an owner until cleared by hand.
	if (priority != _priority)
	{
		if (_mode != 0)
			emit SignalClearGlobalInput(_priority, false);
		// A colour's time-out ends with the colour.
		if (_mode == 1)
			_timer->setInterval(_timeout);
		_mode = 0;
		_priority = priority;
	}
	// The name is the peer's text: kept as readable UTF-8 without control
	// characters and cut to a bound; the logger escapes what a line must not carry.
	const QString name = PeerLog::cleanName(QByteArray::fromStdString(origin), MAX_ORIGIN_BYTES);
	_origin = QStringLiteral("%1%2").arg(name, _clientAddress);
}

void FlatBuffersServerConnection::sendReply(const uint8_t* reply, size_t size)
{
	// The picture's handling may have closed the client.
	if (_device == nullptr)
		return;

	if (!ClientLimits::mayQueue(_log, _device->bytesToWrite(), 4 + qint64(size), peerName()))
	{
		closeLater();
		return;
	}

	const uint8_t header[4] = { uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size) };
	_device->write(reinterpret_cast<const char*>(header), 4);
	_device->write(reinterpret_cast<const char*>(reply), qint64(size));
	if (_tcpSocket != nullptr)
		_tcpSocket->flush();
	else if (_localSocket != nullptr)
		_localSocket->flush();
}
