#pragma once

// The connection slots of one server: at most a number of clients at once,
// and at most a number of them from one address, so that one peer cannot
// take every slot. A refusal is a warning that names the peer once per
// burst: further refusals of that address within the minute are counted,
// and their number is logged once the minute is over. Shortly after clients
// have left, the memory they held is given back to the system (FreeMemory),
// at most once a second.
//
// Every socket counts until it is closed. A client that ends cleanly (its
// side first, then it waits for the peer's end) gives its slot up and takes
// one among those closing, which have a bound of their own, for all and for
// one address: when it is passed, the longest closing one (of that address,
// else of the address holding the most closing ones) is cut at once. So a
// server holds at most maxClients() + maxClosing() sockets, and both bounds
// stay within the server's share of the process's descriptors
// (DescriptorLimit), beside a reserve no client can take.
//
// A client that only holds its slot may give it up to a newcomer: every
// server registers each client with hold() and a function that reports the
// same facts of it (ClientSlots::Facts: open since, its last request
// answered since, a whole request in progress, its next one arrived, one
// waiting in a queue, unsent replies, upgraded, closing since); one table
// turns them into how it stands (standingOf), the same for every server.
//
// A place is kept (Busy) while a whole request of the client is being
// handled or answered (a complete JSON line, HTTP request (head and body) or
// WebSocket message, or a frame of an image stream, while its answer is
// made; a device's answer while the job asking for it runs, within the
// answer's bound; reply bytes its client has not taken yet), and, once a
// request of it was answered, while its next whole request has arrived, in
// the program's buffers or still in the kernel's, and waits to be read: that
// one is answered. Bytes that complete nothing buy nothing: pings, pongs,
// part of a line, of a head, of a body or of a frame. A request that only
// waits in a queue for a worker keeps no place either: the client goes with
// it, unanswered. A connection that has not finished a request yet (a
// WebSocket whose upgrade alone was answered as well, or one whose first
// request has arrived but is not read yet) is New for its Timing::speakMs
// (also during a TLS handshake), then Silent, whatever it sends; between
// requests it is Idle (an HTTP keep-alive connection) or Kept (a WebSocket,
// a JSON API client), counted from its last answered request.
//
// Who goes for a newcomer when all slots are taken is decided by what a
// connection has finished. First a client that ended on its own a while ago
// (cut at once), then one that has finished no request (new, silent, only
// pings, part of a line, head or frame) or takes none of its replies, the
// oldest first, whatever its address (a new one not to its own address, and
// for its first Timing::momentMs only to a newcomer of an address holding
// fewer than its own: one that speaks a moment after it came is not closed
// for an address holding more); only when there is none, a client
// between requests of the address holding the most connections, when that
// address holds at least two more than the newcomer's (one more, when the
// newcomer's holds none: the places then go round among addresses holding
// one each), the longest between requests first. Never one that is Busy,
// and never one answered within Timing::recentMs whose address holds no
// more than its share: the slots divided among the addresses holding them
// and the newcomer's, at most the bound of one address and at least one, so
// that an address holding one slot is always within it. So a client that
// works is not closed for connections that finish nothing, however many
// addresses they come from; a newcomer that speaks at once finishes its
// request and so earns its place. When the newcomer's own address has its
// bound taken, only its clients give way (nobody else is closed for a
// newcomer that would be refused anyway): a silent one, then the idle
// keep-alive connection furthest from an answered request; a new one and
// one that keeps its slot (Kept) do not, nor one answered within
// Timing::recentMs while its address is within its share (a client closed
// for another and reopened at once would otherwise close the next one of
// its address, and so on). For the same reason a newcomer of an address
// whose client gave way for another within the time to speak makes nobody
// give way but one that ended on its own: a crowd that reopens at once
// does not close its own connections one after another, and with them the
// newcomers among them. When nobody may give way, the newcomer is refused.

#include <utils/ClientLimits.h>
#include <utils/PeerLog.h>

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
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
	// `descriptorsPerClient`: what one client holds of the process's
	// descriptors (its socket, and a duplicate where the server keeps one).
	ClientSlots(Logger* log, QObject* parent, qsizetype maxClients = ClientLimits::MAX_CLIENTS,
		qsizetype maxPerPeer = ClientLimits::MAX_CLIENTS_PER_PEER, int descriptorsPerClient = 1);

	// How a client that holds a slot stands, for a newcomer when all are taken.
	enum class Standing
	{
		// a whole request being handled or answered, or arrived and waiting
		// to be read, or a client that may not be closed for a newcomer
		Busy,
		// between requests (an idle keep-alive connection)
		Idle,
		// has never finished a request within its time, or no longer reads:
		// it goes before all that finished one, the oldest first
		Silent,
		// between requests, but keeps its slot while the server has room: it
		// gives way only when all slots are taken (a client of a long-lived
		// API connection)
		Kept,
		// ends on its own, and has had the time to take its last reply: it
		// goes first, at once
		Closing,
		// has not finished a request yet and is within its time to speak: it
		// goes with the silent ones, the oldest first, when all slots are
		// taken, but not for its own address, nor in its first moment for an
		// address holding as many as its own or more
		New
	};
	struct Holding
	{
		Standing standing = Standing::Busy;
		// how long it has been idle (since its last answered request), new,
		// silent (since it was opened, or took none of its replies) or closing
		qint64 idleMs = 0;
	};

	// Whether a whole next request of a connection has arrived: either known
	// already, or looked up only when the table asks (looking may peek into
	// the kernel's queue of the socket and scan up to
	// ClientLimits::ARRIVED_WINDOW bytes, which is wasted on a client whose
	// other facts decide how it stands). A look runs at most once; its
	// answer is kept. It runs while the connection's facts are being judged,
	// so it may refer to the connection.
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
	// in milliseconds up to now, -1 for what has not happened.
	struct Facts
	{
		// since it was opened
		qint64 openMs = 0;
		// since its last request was answered (for an upgraded connection:
		// since the upgrade); -1 while none was
		qint64 finishedMs = -1;
		// since a whole request of it is being answered: its answer being
		// made, or waiting for a device while the job asking for it runs
		// (within the answer's bound). Bytes that complete no request are
		// none.
		qint64 requestMs = -1;
		// a whole request has arrived (in the connection's buffer, the
		// socket's or the kernel's) and waits to be read: after one was
		// answered, it is not between requests, and that request is answered
		// too. Part of one is none. Asked only after the facts above have
		// not decided already.
		Arrival arrived;
		// a whole request of it waits in a queue for a worker, and nothing
		// else of it is in progress: it has spoken, but keeps no place
		bool queued = false;
		// reply bytes its client has not taken, and since when it took none
		qint64 unsent = 0;
		qint64 untakenMs = 0;
		// a connection whose client stays between requests by design (an
		// upgraded WebSocket, a JSON API client) rather than an HTTP
		// keep-alive connection: it keeps its slot while there is room
		bool upgraded = false;
		// since it began to end on its own
		qint64 closingMs = -1;
	};

	// The times of the table. Tests shorten or lengthen them.
	struct Timing
	{
		// a new connection has this long to finish its first request
		qint64 speakMs = 2000;
		// a client that took none of its replies for this long no longer reads
		qint64 notReadingMs = 30000;
		// a client ending on its own has had this long for its last reply
		qint64 closingMs = 1000;
		// a client answered within this long works: within its address's
		// share it does not give way
		qint64 recentMs = 5000;
		// a new connection's first moment, for its first words (a TLS
		// handshake, a slow link): it gives way then only to a newcomer of an
		// address holding fewer than its own
		qint64 momentMs = 500;
	};

	// The one table: how a client with these facts stands.
	static Holding standingOf(const Facts& facts, const Timing& timing);
	void setTiming(const Timing& timing) { _timing = timing; }
	// How long a new connection may stay without a finished request before it counts as silent.
	void setSpeakMs(qint64 ms) { _timing.speakMs = ms; }
	const Timing& timing() const { return _timing; }

	// Applies to clients that come from now on; within the server's share of
	// the descriptors.
	void setBounds(qsizetype maxClients, qsizetype maxPerPeer);
	// The bounds in effect: clients served at once, of them from one address,
	// and clients closing.
	qsizetype maxClients() const { return _maxClients; }
	qsizetype maxPerPeer() const { return _maxPerPeer; }
	qsizetype maxClosing() const { return _maxClosing; }

	// True when the client from `peer` takes a slot; false when it is
	// refused (logged as a warning naming `peerName`). A slot taken is given
	// back with release(peer) when its client is not made after all, and
	// with leave() once the client was registered with hold().
	bool take(const QHostAddress& peer, const QString& peerName);
	void release(const QHostAddress& peer);

	// Registers `client` (any key), which took a slot of `peer`: `facts`
	// tells how it stands now; `giveWay` begins its clean end for a newcomer
	// (it keeps a slot among those closing until it leaves); `cut` ends it
	// at once, its socket closed within this turn of the event loop or the
	// next, also while its clean end is under way (a clean end asked for
	// again changes nothing, so it could not stand in for a cut).
	void hold(const void* client, const QHostAddress& peer, std::function<Facts()> facts,
		std::function<void()> giveWay, std::function<void()> cut);
	// The client's socket is closed (or is with the client's end now): its
	// slot is free. Nothing for a client that was cut or left already.
	void leave(const void* client);

	// Clients served, and closing ones.
	qsizetype count() const { return _count; }
	qsizetype closingCount() const { return _closingCount; }
	qsizetype countOf(const QHostAddress& peer) const;
	qsizetype closingOf(const QHostAddress& peer) const;

private:
	struct Holder
	{
		QString address;
		std::function<Facts()> facts;
		std::function<void()> giveWay;
		std::function<void()> cut;
		// gave way: holds a slot among those closing since then (UptimeClock)
		bool closing = false;
		int64_t closingAt = 0;
	};

	void refuse(const QString& address, const QString& text);
	// Makes room for a newcomer from `address`: one of that address when its
	// share is taken (`shareTaken`), else as the rule for a full server says;
	// true when one gave up its slot.
	bool makeRoom(const QString& address, bool shareTaken);
	// The slots an address may hold and still be within its share, with
	// `addresses` holding them (or coming for one).
	qsizetype shareOf(qsizetype addresses) const;
	// A client of `address` gave way for a newcomer at `now` (UptimeClock).
	void noteGaveWay(const QString& address, int64_t now);
	// Moves the client into the closing ones, then keeps those within their bounds.
	void beginClosing(const void* client);
	void trimClosing(const QString& address);
	// The closing client of `address` (any, when empty) that has closed the longest.
	const void* longestClosing(const QString& address) const;
	// Ends the client at once; its slot is free.
	void cut(const void* client);
	void addTo(QHash<QString, qsizetype>& counts, qsizetype& total, const QString& address, qsizetype delta);
	void logSummaries();

	Logger* _log;
	int _descriptorsPerClient;
	qsizetype _maxClients = 0;
	qsizetype _maxPerPeer = 0;
	qsizetype _maxClosing = 0;
	qsizetype _maxClosingPerPeer = 0;
	// the reduction to the descriptors' share has been logged
	bool _shareLogged = false;
	qsizetype _count = 0;
	qsizetype _closingCount = 0;
	// by ClientLimits::addressText; only addresses with a client
	QHash<QString, qsizetype> _perPeer;
	QHash<QString, qsizetype> _closingPerPeer;
	QHash<const void*, Holder> _holders;
	// when a client of an address last gave way for a newcomer (UptimeClock);
	// those older than the time to speak are dropped when there are many,
	// and how many were left the last time
	QHash<QString, int64_t> _gaveWayAt;
	qsizetype _gaveWayKept = 0;
	PeerLogLimiter _refusals;
	QTimer* _summaryTimer;
	QTimer* _giveBackTimer;
	Timing _timing;
	// a refusal was held back since the summary timer last fired
	bool _heldBack = false;
};
