#pragma once

// The turns of a server's connections in its thread's event loop. A
// connection that has more to handle than it may in one turn asks for a
// later one; the turns come in the order they were asked for, those of
// connections known to ask for little first, then those of connections that
// have not been handled yet, then those that used up their share, in one
// call queued to the loop at a time, which gives turns until the replies
// written in it pass a bound for all connections together. The rest wait
// for the next turn of the loop, at the front: so clients that ask for large
// replies without pause cannot make a turn of the loop long, timers (a
// colour stream) and sockets come between them, and a client that asks for
// little waits for none of them.
//
// Not thread-safe: one per server, used in the server's thread.

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QtGlobal>

#include <utils/QueuedOnce.h>

#include <deque>
#include <functional>

class TurnQueue
{
public:
	// `owner`: where the turns are queued; `bytesPerTurn`: the replies of all
	// connections in one turn of the loop.
	TurnQueue(QObject* owner, qint64 bytesPerTurn);

	void setBytesPerTurn(qint64 bytes) { _limit = bytes; }

	// What a client is known to ask for, which decides where its turn waits.
	enum class Weight
	{
		// its last turn handled requests within its share, and little waits
		Light,
		// nothing of it was handled yet: a crowd of newcomers (a flood that
		// starts) waits behind the clients known to ask for little
		Unknown,
		// its last turn used up its share, or much of its input waits
		Heavy
	};

	// The weight of a client whose last turn used up its share or not, that
	// has had requests handled within its share or not, and has `waiting`
	// bytes of input unhandled (more than `lightInput` weighs heavy).
	static Weight weigh(bool usedShare, bool knownLight, qint64 waiting, qint64 lightInput);

	// Queues `call` for `client`'s next turn, once: asking again before it
	// ran adds nothing. Dropped with `client`, which calls forget() as it goes.
	void ask(QObject* client, Weight weight, std::function<void()> call);
	// Called by a client that goes: its turn is dropped.
	void forget(const QObject* client) { _waiting.remove(client); }
	// True while `client` waits for its turn.
	bool waits(const QObject* client) const { return _waiting.contains(client); }
	// True while the replies of this turn of the loop leave room; a client
	// that finds none asks for a later turn.
	bool hasRoom() const { return _spent < _limit; }
	// Counts reply bytes written in this turn of the loop.
	void spend(qint64 bytes) { _spent += bytes; }
	// The number of the current turn: a client keeps count of what it was
	// given in a turn until the number changes, so that bytes arriving in the
	// same turn of the loop do not give it a second share.
	quint64 turn() const { return _current; }

private:
	void run();

	struct Turn
	{
		QPointer<QObject> client;
		std::function<void()> call;
	};

	QObject* _owner;
	qint64 _limit;
	qint64 _spent = 0;
	quint64 _current = 0;
	std::deque<Turn> _light;
	std::deque<Turn> _unknown;
	std::deque<Turn> _heavy;
	QSet<const QObject*> _waiting;
	QueuedOnce _run;
};
