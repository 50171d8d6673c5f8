/*
 * Reads length-prefixed frames from a device, a piece per call, into a buffer whose size is booked
 * with a shared budget first. read() takes the four-byte header, then collects the body over as
 * many calls as it needs; after a Frame step the owner calls done() before the next header can be
 * read. One timer limits how long a body may take, and another gives the idle buffer back. facts()
 * summarises the connection's state for the slot logic.
 */
#include <flatbuffers/server/FrameReader.h>

#include <utils/ClientLimits.h>
#include <utils/SocketState.h>

#include <QAbstractSocket>
#include <QIODevice>
#include <QTimer>

#include <algorithm>
#include <utility>

FrameReader::FrameReader(QObject* parent, BodyBudget* budget, const QHostAddress& peer, const QString& peerName,
	std::function<void()> close, uint32_t maxLength, std::function<void(const QString&)> late)
	: QObject(parent)
	, _account(budget, peer, peerName, std::move(close))
	, _maxLength(maxLength)
	, _deadline(new QTimer(this))
	, _late(std::move(late))
	, _keep(new QTimer(this))
{
	_keep->setSingleShot(true);
	_keep->setInterval(KEEP_BUFFER_MS);
	connect(_keep, &QTimer::timeout, this, &FrameReader::release);
	_deadline->setSingleShot(true);
	connect(_deadline, &QTimer::timeout, this, &FrameReader::onDeadline);
}

FrameReader::~FrameReader()
{
	release();
}

// The total time a frame may take grows with its length: a fixed base plus one millisecond for
// each FLOOR_BYTES_PER_MS bytes, rounded down.
int FrameReader::frameTimeMs(uint32_t length)
{
	return FRAME_BASE_MS + static_cast<int>(length / FLOOR_BYTES_PER_MS);
}

void FrameReader::waitForPlace(ClientSlots* clientSlots, const void* client)
{
	_place = ClientSlots::Place(clientSlots, client);
}

FrameReader::Step FrameReader::read(QIODevice* device)
{
	// a whole frame that waited for its client's place
	if (whole())
		return Step::Frame;
	if (_length == 0)
	{
		if (device->bytesAvailable() < 4)
			return Step::Waiting;
		uint8_t header[4];
		if (device->read(reinterpret_cast<char*>(header), 4) != 4)
			return Step::Waiting;
		_place.heard();
		// The length is big-endian: bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300.
		const uint32_t length =
			(uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | uint32_t(header[3]);
		// The header is already consumed and _length stays 0, so the next call reads a new header.
		// The keep timer runs on, so empty frames do not prolong an idle buffer.
		if (length == 0)
			return Step::Empty;
		_keep->stop();
		if (length > _maxLength)
		{
			_length = length;
			release();
			return Step::TooLarge;
		}

		// the bytes are the budget's before any of them is buffered
		const qint64 held = static_cast<qint64>(_buffer.size());
		// Only growth is booked, as the kept buffer is still paid for: with 1000 bytes held, a
		// frame of 1500 reserves 500. A shorter frame gives its surplus back after the resize.
		if (length > held && !_account.reserve(length - held))
		{
			release();
			return Step::Refused;
		}
		_buffer.resize(length);
		if (_buffer.data() == nullptr)
		{
			release();
			return Step::Refused;
		}
		if (length < held)
			_account.release(held - length);
		_length = length;
		_received = 0;
		_sinceHeader.start();
		_pace.start(ClientLimits::READ_WINDOW_MS, ClientLimits::READ_FLOOR_RATE, length);
		armDeadline();
	}

	// Capped at the rest of this frame, so bytes of a following frame stay in the device.
	const qint64 wanted = std::min<qint64>(device->bytesAvailable(), qint64(_length) - _received);
	const qint64 got = wanted > 0 ? device->read(reinterpret_cast<char*>(_buffer.data()) + _received, wanted) : 0;
	if (got > 0)
	{
		_received += static_cast<uint32_t>(got);
		_place.heard();
		// it kept its pace: the next window from now
		if (_received < _length && _pace.add(got))
			armDeadline();
	}
	if (_received < _length)
		return Step::Waiting;

	_deadline->stop();
	return Step::Frame;
}

// Arms the timer for whichever ends first, the pace window or what is left of the frame's total
// time, and remembers which, so onDeadline() can name the right cause.
void FrameReader::armDeadline()
{
	const qint64 left = std::max<qint64>(0, frameTimeMs(_length) - _sinceHeader.elapsed());
	_deadlineIsWindow = _pace.windowMs() < left;
	_deadline->start(static_cast<int>(std::min<qint64>(_pace.windowMs(), left)));
}

void FrameReader::onDeadline()
{
	if (_length == 0 || whole())
		return;
	QString what;
	if (!_deadlineIsWindow)
		what = QStringLiteral("did not send its frame of %1 bytes within %2 ms").arg(_length).arg(frameTimeMs(_length));
	else
		what = QStringLiteral("sent its frame of %1 bytes at less than %2 bytes a second over %3 ms")
				   .arg(_length)
				   .arg(ClientLimits::READ_FLOOR_RATE)
				   .arg(_pace.windowMs());
	if (_late)
		_late(what);
}

// Keeps the buffer for the next frame; if no non-empty header arrives within KEEP_BUFFER_MS,
// release() frees it.
void FrameReader::done()
{
	_length = 0;
	_received = 0;
	_sinceDone.start();
	_keep->start();
}

void FrameReader::release()
{
	_deadline->stop();
	_keep->stop();
	_account.release(static_cast<qint64>(_buffer.size()));
	_buffer.resize(0);
}

void FrameReader::ending()
{
	if (!_sinceEnding.isValid())
		_sinceEnding.start();
}

ClientSlots::Facts FrameReader::facts(qint64 unsent, QAbstractSocket* socket) const
{
	ClientSlots::Facts facts;
	// Once ending() has been called, only the closing time is reported.
	if (_sinceEnding.isValid())
	{
		facts.closingMs = _sinceEnding.elapsed();
		return facts;
	}
	facts.finishedMs = _sinceDone.isValid() ? _sinceDone.elapsed() : -1;
	facts.unsent = unsent;
	// (looked for only when the other facts leave it open)
	facts.arrived = [socket]() {
		return socket != nullptr
			&& socket->bytesAvailable() + SocketState::unreadBytes(socket->socketDescriptor()) > 0;
	};
	return facts;
}
