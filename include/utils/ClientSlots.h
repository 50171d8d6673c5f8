#pragma once

// The connections of one server and who gives way when they are too many:
// one order, the same on every server (JSON, web, image streams).
//
// A new connection waits in a room apart from the places of the clients
// being served, until its first whole request: new, silent, only pinging,
// sending part of a line, head, body or frame, or a WebSocket whose upgrade
// is all it had answered. The room is bounded (the descriptors the places
// and those closing may use leave it the rest, and at least a floor of its
// own), and so is what one address may hold of it. The room has one rule:
// when a newcomer needs a spot, the connection that has been quiet longest
// leaves, cut at once, quiet counted from the last byte of it that arrived
// (from its connection, when none did; its reader tells of each arrival,
// heard()). One whose bytes keep coming (a large first request, a TLS
// handshake going on) is never the quietest, one that sent a byte and
// stopped soon is, whatever it sent: nothing a crowd sends makes a newcomer
// that speaks quieter than the crowd. Bytes that have arrived but that its
// reader has not read yet count as arrived now. The room is shared by
// address as the places are: the quietest of the addresses holding the most
// of the room leaves (of the newcomer's own address when that holds its
// bound of the room). A connection whose whole request waits for a place
// does not leave for a newcomer, unless every spot waits so: then the
// request of an address holding the most places, the last to come, is
// answered (refused) for a newcomer of an address that holds none. A
// newcomer finds no spot only when its address holds its bound of the room
// and all of those wait, or when all of the room wait and either its
// address holds places or none of theirs does.
//
// The reader of a connection tells when its first whole request is there
// (seat()). It takes a free place; when every place is held, one gives way:
// first a client that ended on its own a while ago (cut at once), then one
// that has taken none of its replies for Timing::notReadingMs while they
// wait, the longest first, whatever its address, then the client between
// requests of the address holding the most places, when that address holds
// more than its share (the places over the addresses holding one, the
// newcomer's counted) and at least two more than the newcomer's (one, when
// the newcomer's holds none), the longest between requests first. Those
// give way cleanly, after their written replies. A client in a place whose
// request is being handled or answered, or has arrived, is never closed:
// not for a newcomer, not for the room. When nobody may give way, the
// request waits in the room for a place while the places its address
// holds and waits for, this one counted, stay within its share (none waits
// for an address more when every place is held by another address;
// seated as soon as one frees, the address holding
// the fewest first, before a request that comes meanwhile from an address
// holding more), for at most ClientLimits::PLACE_WAIT_MS; otherwise it
// is refused. When its own address holds its bound of places
// (ClientLimits::MAX_CLIENTS_PER_PEER), the same order runs among the
// clients of that address alone, where one that keeps its connection by
// design (Facts::persistent) does not give way: it would open a new one at
// once and close the next of its address, and so on. A refused request is
// answered, never cut without a word: its connection is told the reason
// (the turnAway of hold()) and ends cleanly, holding a slot among those
// closing until it is gone.
//
// Every socket counts until it is closed: a client that gives way (or is
// made to end) holds a slot among those closing, which have a bound of
// their own, for all and for one address; past it the longest closing one
// is cut at once. All stay within the server's share of the process's
// descriptors (DescriptorLimit), beside a reserve no client can take.
//
// A refusal is a warning that names the peer once per burst: further
// refusals of that address within the minute are counted, and their number
// is logged once the minute is over. Shortly after clients have left, the
// memory they held is given back to the system (FreeMemory), at most once a
// second.

#include <utils/ClientLimits.h>
#include <utils/PeerLog.h>

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <list>
#include <type_traits>
#include <utility>

class Logger;
class QTimer;

class ClientSlots : public QObject
{
	Q_OBJECT

public:
	// A child of its server, so that it lives in the server's thread (and
	// the memory is given back after its clients' objects are deleted).
	// `descriptorsPerClient`: what one connection holds of the process's
	// descriptors (its socket, and a duplicate where the server keeps one).
	ClientSlots(Logger* log, QObject* parent, qsizetype maxClients = ClientLimits::MAX_CLIENTS,
		qsizetype maxPerPeer = ClientLimits::MAX_CLIENTS_PER_PEER, int descriptorsPerClient = 1);

	// How a client that holds a place stands, for a newcomer when all are taken.
	enum class Standing
	{
		// a request being handled or answered, or arrived, or bytes its
		// reader has not looked at yet, or a client ending whose last reply
		// is on its way: never closed for another
		Busy,
		// between requests: it gives way to a newcomer of an address holding
		// fewer, when its own holds more than its share
		BetweenRequests,
		// has taken none of its replies for a while: it gives way first
		NotReading,
		// ends on its own, and has had the time to take its last reply: it
		// goes before all, at once
		Closing
	};
	struct Holding
	{
		Standing standing = Standing::Busy;
		// how long it has been between requests, not reading or closing
		qint64 forMs = 0;
	};

	// Whether a whole next request of a client has arrived: either known
	// already, or looked up only when the order asks (a look may ask the
	// kernel), which is wasted on a client whose other facts decide. A look
	// runs at most once; its answer is kept. It runs while the client's
	// facts are being judged, so it may refer to the connection.
	class Arrival
	{
	public:
		Arrival() = default;
		Arrival(bool arrived)
			: _known(arrived)
		{
		}
		template <typename Look>
			requires(!std::is_same_v<std::decay_t<Look>, bool> && std::is_invocable_r_v<bool, Look&>)
		Arrival(Look look)
			: _look(std::move(look))
		{
		}

		explicit operator bool() const
		{
			if (_look)
				_known = std::exchange(_look, nullptr)();
			return _known;
		}

	private:
		mutable bool _known = false;
		mutable std::function<bool()> _look;
	};

	// What a connection reports of itself, the same on every server: times
	// in milliseconds up to now, -1 for what has not happened. In the room
	// only `arrived` counts (its bytes have come: it was heard just now).
	struct Facts
	{
		// since its last request was answered
		qint64 finishedMs = -1;
		// since a request of it is in progress: being handled, answered, or
		// waiting for a device or a worker (within the answer's bound)
		qint64 requestMs = -1;
		// a whole request of it waits to be handled, or bytes have come that
		// its reader has not looked at yet (they may complete one). Part of
		// a request its reader holds is none. Asked only after the facts
		// above have not decided already.
		Arrival arrived;
		// reply bytes its client has not taken, and since when it took none
		qint64 unsent = 0;
		qint64 untakenMs = 0;
		// since it began to end on its own
		qint64 closingMs = -1;
		// a client that keeps its connection between requests by design and
		// opens a new one at once when it is closed (a WebSocket, a JSON API
		// client), rather than an HTTP keep-alive connection or an image
		// stream: it never gives way to a newcomer of its own address
		bool persistent = false;
	};

	// The times of the order. Tests shorten them.
	struct Timing
	{
		// a client that took none of its replies for this long while they
		// wait no longer reads
		qint64 notReadingMs = 10000;
		// a client ending on its own has had this long for its last reply
		qint64 closingMs = 1000;
		// a request waits this long in the room for a place, at most
		qint64 placeWaitMs = ClientLimits::PLACE_WAIT_MS;
	};

	// How a client in a place with these facts stands.
	static Holding standingOf(const Facts& facts, const Timing& timing);
	void setTiming(const Timing& timing) { _timing = timing; }
	const Timing& timing() const { return _timing; }

	// Applies to clients that come from now on; within the server's share of
	// the descriptors.
	void setBounds(qsizetype maxClients, qsizetype maxPerPeer);
	// The bounds in effect: places, of them for one address, connections of
	// all kinds (room, places and closing), those closing, and what one
	// address may hold of the room.
	qsizetype maxClients() const { return _maxClients; }
	qsizetype maxPerPeer() const { return _maxPerPeer; }
	qsizetype maxConnections() const { return _maxConnections; }
	qsizetype maxClosing() const { return _maxClosing; }
	qsizetype maxWaitingPerPeer() const { return _maxRoomPerPeer; }
	// Places held by clients that are not counted here (a server's clients
	// on a local socket): they count against maxClients() all the same.
	void setHeldElsewhere(qsizetype held) { _heldElsewhere = held; }

	// A new connection from `peer`: true when it takes a spot in the room
	// (the quietest there may leave for it), false when it is refused
	// (logged as a warning naming `peerName`). A spot taken is given back
	// with release(peer) when the connection is not made after all, and with
	// leave() once it was registered with hold().
	bool enter(const QHostAddress& peer, const QString& peerName);
	void release(const QHostAddress& peer);

	// Registers `client` (any key), which entered for `peer` (named
	// `peerName` in the warnings): `facts` tells
	// how it stands once it holds a place; `giveWay` begins its clean end
	// for a newcomer (it keeps a slot among those closing until it leaves);
	// `cut` ends it at once, its socket closed within this turn of the event
	// loop or the next, also while its clean end is under way (a clean end
	// asked for again changes nothing, so it could not stand in for a cut);
	// `turnAway` answers its first whole request, which finds no place, with
	// the reason ("N clients are connected, no more are allowed") and ends
	// it cleanly (it keeps a slot among those closing until it leaves): none
	// cuts it instead. It comes from inside seat() as well, and from another
	// connection's enter().
	void hold(const void* client, const QHostAddress& peer, const QString& peerName, std::function<Facts()> facts,
		std::function<void()> giveWay, std::function<void()> cut,
		std::function<void(const QString& reason)> turnAway = nullptr);

	// Bytes of `client` have arrived (its reader has read them, or its TLS
	// handshake went a step further): in the room it is quiet from now on.
	// Nothing for a client that holds a place or waits for one.
	void heard(const void* client);

	// What became of a client's first whole request.
	enum class Seat
	{
		// it holds a place: the request is handled now
		Taken,
		// it waits in the room for a place, its request kept unread;
		// `seated` follows (in a later turn) once it has one
		Waiting,
		// refused: it has been answered with the reason (or cut) and ends
		Refused
	};
	// The reader of `client` has its first whole request: a place for it.
	// Nothing for a client that holds one already (Taken).
	Seat seat(const void* client, std::function<void()> seated);

	// The client's socket is closed (or is with the client's end now): what
	// it held is free. Nothing for a client that was cut or left already.
	void leave(const void* client);

	// A connection's side of it: it waits in the room until its reader has
	// a first whole request, then asks for a place once. Without slots (a
	// connection made alone) it holds one from the start.
	class Place
	{
	public:
		Place() = default;
		Place(ClientSlots* clientSlots, const void* client)
			: _slots(clientSlots)
			, _client(client)
		{
		}

		// True when the client holds a place: its whole request is handled
		// now. False while it waits for one (`seated` follows, in a later
		// turn, once it has it) or when it was refused (and answered).
		bool take(const std::function<void()>& seated);
		bool held() const { return _slots == nullptr || _held; }
		bool waiting() const { return _waiting; }
		// Bytes of the client have arrived (ClientSlots::heard()).
		void heard() const
		{
			if (!_held && !_waiting && _slots != nullptr)
				_slots->heard(_client);
		}

	private:
		QPointer<ClientSlots> _slots;
		const void* _client = nullptr;
		bool _held = false;
		bool _waiting = false;
	};

	// Clients in places, in the room (and of them waiting for a place with a
	// request), and closing ones.
	qsizetype count() const { return _count; }
	qsizetype waitingCount() const { return _roomCount; }
	// The room has no spot left for a newcomer without one leaving.
	bool roomFull() const;
	qsizetype waitingForPlaceCount() const { return _waitingForPlace; }
	qsizetype closingCount() const { return _closingCount; }
	qsizetype countOf(const QHostAddress& peer) const;
	qsizetype waitingOf(const QHostAddress& peer) const;
	qsizetype closingOf(const QHostAddress& peer) const;

private:
	enum class Where
	{
		Room,
		Place,
		Closing
	};
	struct Holder
	{
		QString address;
		QString name;
		std::function<Facts()> facts;
		std::function<void()> giveWay;
		std::function<void()> cut;
		std::function<void(const QString&)> turnAway;
		Where where = Where::Room;
		// in the room: its spot in the order of quiet (the quietest first)
		// and since when it is quiet; a whole request waiting for a place
		// since then (UptimeClock), with what follows once it has one
		std::list<const void*>::iterator inRoom;
		int64_t heardAt = 0;
		int64_t waitingSince = -1;
		std::function<void()> seated;
		// in a place: since then; closing: since then (UptimeClock)
		int64_t since = 0;
	};

	void refuse(const QString& address, const QString& text);
	// All connections.
	qsizetype connections() const { return _roomCount + _count + _closingCount; }
	// Frees a spot in the room for a newcomer from `address`, among the
	// connections of that address only when it holds its bound of the room
	// (`ownOnly`); false when none may leave.
	bool makeRoomInRoom(const QString& address, bool ownOnly);
	// The quietest in the room that does not wait for a place, of `address`
	// (when empty: of the addresses holding the most of those); one whose
	// bytes wait unread is heard now and passed over.
	const void* quietestInRoom(const QString& address);
	// Every spot waits with a whole request: the one of the address holding
	// the most places that came last is answered, for a newcomer of
	// `address`, which holds none; false when there is none such.
	bool turnAwayWaiterFor(const QString& address);
	// Frees a place for a newcomer of `address`, among the clients of that
	// address only when it holds its bound (`ownOnly`): true when one gave way.
	bool makePlace(const QString& address, bool ownOnly = false);
	// The request of `client` may wait for a place: its address holds fewer
	// places (with those it waits for) than its share.
	bool mayWait(const void* client) const;
	// A request of an address holding fewer places than `address` waits.
	bool fewerWaitThan(const QString& address) const;
	// An address holding `holds` places holds more than its share, with
	// `addresses` holding them.
	bool aboveShare(qsizetype holds, qsizetype addresses) const;
	// Refuses the request of the client in the room: it is answered with
	// the reason and ends (or is cut, when it cannot be answered).
	void refuseSeat(const void* client);
	// The reason a request of `address` finds no place.
	QString noPlaceReason(const QString& address) const;
	// The client moves from the room to a place.
	void takePlace(const void* client);
	// Seats the waiting ones that may have a place now, refuses those that
	// may no longer wait.
	void seatWaiting();
	void scheduleSeating();
	// Moves the client into the closing ones, then keeps those within their bounds.
	void beginClosing(const void* client);
	void trimClosing(const QString& address);
	// The closing client of `address` (any, when empty) that has closed the longest.
	const void* longestClosing(const QString& address) const;
	// Ends the client at once; what it held is free.
	void cut(const void* client);
	void addTo(QHash<QString, qsizetype>& counts, qsizetype& total, const QString& address, qsizetype delta);
	void logSummaries();

	Logger* _log;
	int _descriptorsPerClient;
	qsizetype _maxClients = 0;
	qsizetype _maxPerPeer = 0;
	qsizetype _maxClosing = 0;
	qsizetype _maxClosingPerPeer = 0;
	qsizetype _maxConnections = 0;
	qsizetype _maxRoomPerPeer = 0;
	qsizetype _heldElsewhere = 0;
	// the reduction to the descriptors' share has been logged
	bool _shareLogged = false;
	qsizetype _count = 0;
	qsizetype _roomCount = 0;
	qsizetype _closingCount = 0;
	qsizetype _waitingForPlace = 0;
	// by ClientLimits::addressText; only addresses with a client
	QHash<QString, qsizetype> _perPeer;
	QHash<QString, qsizetype> _roomPerPeer;
	QHash<QString, qsizetype> _closingPerPeer;
	QHash<QString, qsizetype> _waitingPerPeer;
	QHash<const void*, Holder> _holders;
	// the room, the quietest first
	std::list<const void*> _room;
	PeerLogLimiter _refusals;
	QTimer* _summaryTimer;
	QTimer* _giveBackTimer;
	// looks again for places while requests wait for one
	QTimer* _seatTimer;
	Timing _timing;
	// a refusal was held back since the summary timer last fired
	bool _heldBack = false;
};
