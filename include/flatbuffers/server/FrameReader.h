#pragma once

// Reads the frames of an image stream client (flatbuffers or protobuf): each
// a 4-byte big-endian length and that many bytes. The bytes of a frame are
// reserved from the server's budget (BodyBudget) when its length arrives,
// before any of it is buffered; a frame that does not fit (after the peers
// holding the most above their share have given way) is refused. Once a
// frame is handled its buffer is kept, still reserved, for the client's next
// frame (a stream of pictures of one size reuses it) and given back, with
// its reservation, when no frame has begun for KEEP_BUFFER_MS. A frame must
// keep the pace of every request being read (ClientLimits::READ_FLOOR_RATE
// over ClientLimits::READ_WINDOW_MS, ReadPace), so that bytes that stop
// coming free what they hold, and arrive whole within FRAME_BASE_MS plus a
// millisecond for every FLOOR_BYTES_PER_MS bytes of it, so that a client
// trickling a large frame at the floor does not hold its bytes for hours.
//
// It also holds its client's place: the client waits in the server's room
// until its first whole frame takes it to a place (ClientSlots), tells the
// room of every byte that arrives, and tells how the client stands for a
// newcomer when all places are taken.

#include <utils/BodyBudget.h>
#include <utils/ClientSlots.h>
#include <utils/MemoryBuffer.h>
#include <utils/ReadPace.h>

#include <QElapsedTimer>
#include <QObject>

#include <cstdint>
#include <functional>

class QAbstractSocket;
class QIODevice;
class QTimer;

class FrameReader : public QObject
{
	Q_OBJECT

public:
	// An unfinished frame may take this long, and a millisecond more for
	// every FLOOR_BYTES_PER_MS bytes of it (a 10 MB frame about 48 s).
	static constexpr int FRAME_BASE_MS = 10000;
	static constexpr int FLOOR_BYTES_PER_MS = 256;
	// The frames being read by all clients of one server together.
	static constexpr qint64 BUDGET_BYTES = 128 * 1024 * 1024;
	// A handled frame's buffer waits this long for the next frame.
	static constexpr int KEEP_BUFFER_MS = 1000;

	// What read() found.
	enum class Step
	{
		// the frame is not complete yet: more data is waited for
		Waiting,
		// a frame is complete: data() and length(), until done()
		Frame,
		// a header of length 0
		Empty,
		// a header above the greatest length: length() tells it
		TooLarge,
		// the budget has no room for the frame (logged by the budget), or
		// its memory could not be had
		Refused
	};

	// The client `peerName` at `peer` takes part in `budget` (none: no
	// bound); `close` ends the client when it has to give way to another
	// (called from inside another client's read: it must not close the
	// socket at once). `late` is called when a frame took too long, with
	// what it did not keep ("did not send its frame of N bytes within M ms").
	FrameReader(QObject* parent, BodyBudget* budget, const QHostAddress& peer, const QString& peerName,
		std::function<void()> close, uint32_t maxLength, std::function<void(const QString& what)> late);
	~FrameReader() override;

	// Takes from `device` what belongs to the frame being read (its header
	// first); call again while it returns Frame or Empty and bytes remain.
	Step read(QIODevice* device);

	uint32_t length() const { return _length; }
	const uint8_t* data() const { return _buffer.data(); }

	// A whole frame is there, handled or not.
	bool whole() const { return _length > 0 && _received == _length; }
	// The frame was handled: the reader waits for the next header.
	void done();

	// The client waits in the room of `clientSlots` until its first whole frame.
	void waitForPlace(ClientSlots* clientSlots, const void* client);
	// True when the whole frame may be handled now: the client holds a
	// place. False while it waits for one (`seated` follows, in a later
	// turn; the frame stays) or when it was refused (and cut).
	bool mayHandle(const std::function<void()>& seated) { return _place.take(seated); }

	// How long the frame of `length` bytes may take.
	static int frameTimeMs(uint32_t length);

	// Its client's connection ends from now on.
	void ending();

	// What its client reports to the server's slots once in a place
	// (ClientSlots): its last frame handled, since when it ends, with the
	// replies it has not taken (`unsent`), and whether bytes wait unread on
	// `socket` (in the socket or in the kernel) that may be a frame. A frame
	// is handled as soon as it is read whole, so part of a frame buys no
	// place.
	ClientSlots::Facts facts(qint64 unsent, QAbstractSocket* socket) const;

private:
	void release();
	// The frame's timer runs to the end of its window or of its whole time,
	// whichever comes first.
	void armDeadline();
	void onDeadline();

	BodyBudget::Account _account;
	uint32_t _maxLength;
	// 0 while waiting for a header
	uint32_t _length = 0;
	uint32_t _received = 0;
	// Holds the frame; its size is what the account holds.
	MemoryBuffer<uint8_t> _buffer;
	QTimer* _deadline;
	std::function<void(const QString&)> _late;
	ReadPace _pace;
	QElapsedTimer _sinceHeader;
	// the timer runs to the end of a window of the pace, not of the frame's whole time
	bool _deadlineIsWindow = false;
	QTimer* _keep;
	ClientSlots::Place _place;
	// since the last frame was handled; since the connection ends
	QElapsedTimer _sinceDone;
	QElapsedTimer _sinceEnding;
};
