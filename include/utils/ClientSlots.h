#pragma once

// The connection slots of one server: at most a number of clients at once,
// and at most a number of them from one address, so that one peer cannot
// take every slot. A refusal is a warning that names the peer once per
// burst: further refusals of that address within the minute are counted,
// and their number is logged once the minute is over. Shortly after clients
// have left, the memory they held is given back to the system (FreeMemory),
// at most once a second.
//
// A client that only holds its slot may give it up to a newcomer: a server
// registers each client with hold() and tells, when asked, how it stands.
// When the newcomer's address has its share taken, the longest-silent, then
// the longest-idle client of that address that may give way is closed for
// it. When all slots are taken, a silent client of any address goes first;
// then the address holding the most connections gives way (its longest
// idle client), to a newcomer whose address holds fewer: at least two fewer,
// so that the two do not trade a slot back and forth; a client idle on the
// newcomer's own address may give way to it as well. A busy client (a
// request in progress) is never closed for a newcomer, and a client that
// keeps its slot (Kept) gives way only when all slots are taken.

#include <utils/ClientLimits.h>
#include <utils/PeerLog.h>

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

class Logger;
class QTimer;

class ClientSlots : public QObject
{
	Q_OBJECT

public:
	// A child of its server, so that it lives in the server's thread (and
	// the memory is given back after its clients' objects are deleted).
	ClientSlots(Logger* log, QObject* parent, qsizetype maxClients = ClientLimits::MAX_CLIENTS,
		qsizetype maxPerPeer = ClientLimits::MAX_CLIENTS_PER_PEER);

	// How a client that holds a slot stands, for a newcomer when all are taken.
	enum class Standing
	{
		// a request in progress, or a client that may not be closed for a newcomer
		Busy,
		// between requests (an idle keep-alive connection)
		Idle,
		// has never sent a request within its time, or no longer answers
		Silent,
		// between requests, but keeps its slot while the server has room: it
		// gives way only when all slots are taken (a client of a long-lived
		// API connection that has spoken)
		Kept
	};
	struct Holding
	{
		Standing standing = Standing::Busy;
		// how long it has been idle or silent
		qint64 idleMs = 0;
	};

	// Applies to clients that come from now on.
	void setBounds(qsizetype maxClients, qsizetype maxPerPeer);

	// True when the client from `peer` takes a slot, given back with
	// release(peer) when it goes; false when it is refused (logged as a
	// warning naming `peerName`).
	bool take(const QHostAddress& peer, const QString& peerName);
	void release(const QHostAddress& peer);

	// Registers `client` (any key), which took a slot of `peer`, as one that
	// may give its slot to a newcomer: `standing` tells how it stands now,
	// `giveWay` closes it at once, its slot released (release()) before it
	// returns. unhold() when it goes; a client given way is unheld already.
	void hold(const void* client, const QHostAddress& peer, std::function<Holding()> standing,
		std::function<void()> giveWay);
	void unhold(const void* client);

	qsizetype count() const { return _count; }
	qsizetype countOf(const QHostAddress& peer) const;

private:
	void refuse(const QString& address, const QString& text);
	// Closes the client that gives way to a newcomer from `address`: one of
	// that address when its share is taken (`shareTaken`), else as the rule
	// for a full server says; true when one was closed.
	bool makeRoom(const QString& address, bool shareTaken);

	struct Holder
	{
		QString address;
		std::function<Holding()> standing;
		std::function<void()> giveWay;
	};
	void logSummaries();

	Logger* _log;
	qsizetype _maxClients;
	qsizetype _maxPerPeer;
	qsizetype _count = 0;
	// by ClientLimits::addressText; only addresses with a client
	QHash<QString, qsizetype> _perPeer;
	QHash<const void*, Holder> _holders;
	PeerLogLimiter _refusals;
	QTimer* _summaryTimer;
	QTimer* _giveBackTimer;
	// a refusal was held back since the summary timer last fired
	bool _heldBack = false;
};
