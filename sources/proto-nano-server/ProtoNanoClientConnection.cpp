#include <proto-nano-server/ProtoNanoClientConnection.h>

#include <flatbuffers/server/FrameReader.h>
#include <utils/CleanEnd.h>
#include <utils/ClientLimits.h>
#include <utils/Logger.h>
#include <utils/PeerLogGate.h>

#include <message.pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace {

constexpr int MIN_PRIORITY = 50;
constexpr int MAX_PRIORITY = 250;
// Every reply fits: its longest error text is well below this.
constexpr size_t REPLY_BUFFER_SIZE = 256;

// Reads the picture's bytes straight into a picture one row high, whole RGB
// triples only: a length that is no multiple of 3 leaves it empty. A field
// sent twice replaces the first.
bool decodePictureData(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg)
{
	auto* picture = static_cast<Image<ColorRgb>*>(*arg);
	const size_t length = stream->bytes_left;
	if (length % 3 != 0 || length == 0)
	{
		*picture = Image<ColorRgb>(0, 0);
		return pb_read(stream, nullptr, length);
	}

	*picture = Image<ColorRgb>(static_cast<int>(length / 3), 1);
	if (picture->rawData() == nullptr)
		return false;
	return pb_read(stream, picture->rawData(), length);
}

} // namespace

ProtoNanoClientConnection::ProtoNanoClientConnection(QTcpSocket* socket, int timeoutSeconds, QObject* parent,
	PeerLogGate* peerLog, BodyBudget* frameBudget)
	: QObject(parent)
	, _log(Logger::getInstance(QStringLiteral("PROTOSERVER"), Logger::INFO))
	, _peerLog(peerLog != nullptr ? peerLog : new PeerLogGate(_log, this))
	, _socket(socket)
	, _clientAddress(ClientLimits::addressText(socket->peerAddress()))
	, _timer(new QTimer(this))
	, _timeout(std::max(timeoutSeconds, 1) * 1000)
	, _priority(DEFAULT_PRIORITY)
	, _frames(nullptr)
	, _closed(false)
	, _closing(false)
{
	// Armed like the flatbuffers client's timer: by the first data, and again
	// by every later arrival.
	_timer->setSingleShot(true);
	_timer->setInterval(_timeout);
	connect(_timer, &QTimer::timeout, this, &ProtoNanoClientConnection::idleTimeout);

	_frames = new FrameReader(this, frameBudget, _socket->peerAddress(), ClientLimits::peerName(_socket),
		[this]() { closeLater(); }, MAX_FRAME_SIZE, [this](const QString& what) {
			if (admitLine(Logger::WARNING, "Late frames of"))
				Warning(_log, "Client %s %s, connection closed", QSTRING_CSTR(ClientLimits::peerName(_socket)),
					QSTRING_CSTR(what));
			closeLater();
		});

	connect(_socket, &QTcpSocket::readyRead, this, &ProtoNanoClientConnection::readyRead);
	connect(_socket, &QTcpSocket::disconnected, this, &ProtoNanoClientConnection::disconnected);
}

ProtoNanoClientConnection::~ProtoNanoClientConnection() = default;

bool ProtoNanoClientConnection::admitLine(int level, const char* kind)
{
	// by address: a client that connects again is the same peer
	return _peerLog->admit(level, QStringLiteral("%1 %2").arg(QLatin1String(kind), _clientAddress));
}

void ProtoNanoClientConnection::idleTimeout()
{
	if (admitLine(Logger::WARNING, "Idle connections of"))
		Warning(_log, "Timeout (%i) has been reached. Disconnecting", _timer->interval());
	forceClose();
}

void ProtoNanoClientConnection::forceClose()
{
	if (_closed)
		return;

	// Aborted rather than closed: a close waits for unsent bytes and reports
	// the disconnection later, after the socket may already be gone.
	_socket->disconnect(this);
	_socket->abort();
	disconnected();
}

void ProtoNanoClientConnection::disconnected()
{
	if (_closed)
		return;
	_closed = true;
	if (_frames != nullptr)
		_frames->ending();

	if (admitLine(Logger::DEBUG, "Closed connections of"))
		Debug(_log, "Socket Closed");
	_timer->stop();
	_socket->disconnect(this);
	_socket->deleteLater();

	emit SignalClearGlobalInput(_priority, false);
	emit SignalClientConnectionClosed(this);
}

void ProtoNanoClientConnection::waitForPlace(ClientSlots* clientSlots)
{
	if (_frames != nullptr)
		_frames->waitForPlace(clientSlots, this);
}

ClientSlots::Facts ProtoNanoClientConnection::facts() const
{
	if (_frames == nullptr)
		return {};
	return _frames->facts(_socket != nullptr ? _socket->bytesToWrite() : 0, _closed ? nullptr : _socket);
}

void ProtoNanoClientConnection::giveWay()
{
	if (_closing || _closed)
		return;
	// nothing more of it is read or run; its replies reach it before the end
	_closing = true;
	_frames->ending();
	_timer->stop();
	CleanEnd::begin(_socket, ClientLimits::GIVE_WAY_GRACE_MS);
}

void ProtoNanoClientConnection::cut()
{
	forceClose();
}

void ProtoNanoClientConnection::turnAway(const QString& reason)
{
	// (the reply carries what fits of the reason)
	sendMessage(false, reason);
	giveWay();
}

void ProtoNanoClientConnection::closeLater()
{
	if (_closing || _closed)
		return;
	_closing = true;
	if (_frames != nullptr)
		_frames->ending();
	_timer->stop();
	QMetaObject::invokeMethod(this, &ProtoNanoClientConnection::forceClose, Qt::QueuedConnection);
}

void ProtoNanoClientConnection::readyRead()
{
	if (_closed || _closing)
		return;

	_timer->start();

	// Every complete frame of this arrival is handled, in order.
	// (a whole frame may wait for the client's place, with nothing more come)
	while (!_closed && !_closing && (_socket->bytesAvailable() > 0 || _frames->whole()))
	{
		switch (_frames->read(_socket))
		{
			case FrameReader::Step::Waiting:
				return;

			case FrameReader::Step::Empty:
				// an empty message lacks the required command
				if (admitLine(Logger::ERROR, "Undecodable messages of"))
					Error(_log, "Error while decoding the message");
				break;

			case FrameReader::Step::TooLarge:
				if (admitLine(Logger::ERROR, "Oversized frames of"))
					Error(_log, "The frame is too large (> %u), has %u byte. Client %s is disconnected", MAX_FRAME_SIZE,
						_frames->length(), QSTRING_CSTR(ClientLimits::peerName(_socket)));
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
				processData(_frames->data(), size_t(_frames->length()));
				_frames->done();
				break;
		}
	}
}

bool ProtoNanoClientConnection::decodeRequest(const uint8_t* data, size_t size, Request& out)
{
	out.picture = Image<ColorRgb>(0, 0);
	proto_ProtoRequest request = proto_ProtoRequest_init_default;
	request.imageRequest.data.funcs.decode = &decodePictureData;
	request.imageRequest.data.arg = &out.picture;

	pb_istream_t stream = pb_istream_from_buffer(data, size);
	if (!pb_decode(&stream, proto_ProtoRequest_fields, &request))
		return false;

	out.hasImage = request.has_imageRequest;
	out.priority = request.imageRequest.priority;
	out.width = request.imageRequest.width;
	out.height = request.imageRequest.height;
	out.duration = request.imageRequest.has_duration ? request.imageRequest.duration : -1;
	out.hasClear = request.has_clearRequest;
	out.clearPriority = request.clearRequest.priority;
	return true;
}

void ProtoNanoClientConnection::processData(const uint8_t* data, size_t size)
{
	Request request;
	if (!decodeRequest(data, size, request))
	{
		if (admitLine(Logger::ERROR, "Undecodable messages of"))
			Error(_log, "Error while decoding the message");
		return;
	}

	if (!request.hasImage && !request.hasClear)
	{
		if (admitLine(Logger::WARNING, "Unsupported requests of"))
			Warning(_log, "Unsupported request");
		return;
	}

	if (request.hasImage)
		handleImageCommand(request);

	if (request.hasClear && !_closed && !_closing)
	{
		emit SignalClearGlobalInput(request.clearPriority, false);
		sendMessage(true);
	}
}

void ProtoNanoClientConnection::handleImageCommand(Request& request)
{
	const int priority = request.priority;
	const int width = request.width;
	const int height = request.height;
	const int duration = request.duration;
	Image<ColorRgb>& picture = request.picture;
	if (priority < MIN_PRIORITY || priority > MAX_PRIORITY)
	{
		sendMessage(false, QStringLiteral("The priority %1 is not in the valid priority range between 50 and 250.")
			.arg(priority));
		if (admitLine(Logger::ERROR, "Refused pictures of"))
			Error(_log, "The priority %d is not in the proto-connection range between 50 and 250.", priority);
		return;
	}

	if (priority != _priority)
	{
		emit SignalClearGlobalInput(_priority, false);
		_origin = QStringLiteral("Proto@") + _clientAddress;
		_priority = priority;
	}

	// The sizes come from the network: both must be positive and their
	// product is taken in 64 bits.
	if (width <= 0 || height <= 0 || int64_t(width) * height * 3 != int64_t(picture.size()))
	{
		const QString text = QStringLiteral("Size of image data does not match with the width and height");
		sendMessage(false, text);
		if (admitLine(Logger::ERROR, "Refused pictures of"))
			Error(_log, "%s", QSTRING_CSTR(text));
		return;
	}

	// the same number of pixels: the bytes stay where they are
	picture.resize(width, height);
	emit SignalImportFromProto(priority, duration, picture, _origin);
	sendMessage(true);
}

void ProtoNanoClientConnection::sendMessage(bool success, const QString& error)
{
	if (_closed || _closing)
		return;

	proto_ProtoReply reply = proto_ProtoReply_init_default;
	reply.type = 1;
	reply.has_success = true;
	reply.success = success;
	const QByteArray errorText = error.toUtf8();
	if (!success)
	{
		reply.has_error = true;
		const size_t length = std::min<size_t>(size_t(errorText.size()), sizeof(reply.error) - 1);
		std::memcpy(reply.error, errorText.constData(), length);
		reply.error[length] = '\0';
	}

	uint8_t buffer[4 + REPLY_BUFFER_SIZE];
	pb_ostream_t stream = pb_ostream_from_buffer(buffer + 4, REPLY_BUFFER_SIZE);
	if (!pb_encode(&stream, proto_ProtoReply_fields, &reply))
	{
		Warning(_log, "Failed to send reply");
		return;
	}

	const size_t size = stream.bytes_written;
	const qint64 unsent = _socket->bytesToWrite();
	if (unsent + 4 + qint64(size) > ClientLimits::MAX_UNSENT_BYTES)
	{
		// mayQueue logs why the client goes
		if (admitLine(Logger::WARNING, "Unread replies of"))
			ClientLimits::mayQueue(_log, unsent, 4 + qint64(size), ClientLimits::peerName(_socket));
		closeLater();
		return;
	}

	buffer[0] = uint8_t(size >> 24);
	buffer[1] = uint8_t(size >> 16);
	buffer[2] = uint8_t(size >> 8);
	buffer[3] = uint8_t(size);
	_socket->write(reinterpret_cast<const char*>(buffer), qint64(size + 4));
	_socket->flush();
}
