#pragma once

// The connection slots of one server: at most a number of clients at once,
// and at most a number of them from one address, so that one peer cannot
// take every slot. A refusal is a warning that names the peer once per
// burst: further refusals of that address within the minute are counted,
// and their number is logged once the minute is over. Shortly after clients
// have left, the memory they held is given back to the system (FreeMemory),
// at most once a second.

#include <utils/ClientLimits.h>
#include <utils/PeerLog.h>

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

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

	// Applies to clients that come from now on.
	void setBounds(qsizetype maxClients, qsizetype maxPerPeer);

	// True when the client from `peer` takes a slot, given back with
	// release(peer) when it goes; false when it is refused (logged as a
	// warning naming `peerName`).
	bool take(const QHostAddress& peer, const QString& peerName);
	void release(const QHostAddress& peer);

	qsizetype count() const { return _count; }
	qsizetype countOf(const QHostAddress& peer) const;

private:
	void refuse(const QString& address, const QString& text);
	void logSummaries();

	Logger* _log;
	qsizetype _maxClients;
	qsizetype _maxPerPeer;
	qsizetype _count = 0;
	// by ClientLimits::addressText; only addresses with a client
	QHash<QString, qsizetype> _perPeer;
	PeerLogLimiter _refusals;
	QTimer* _summaryTimer;
	QTimer* _giveBackTimer;
	// a refusal was held back since the summary timer last fired
	bool _heldBack = false;
};
