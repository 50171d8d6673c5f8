#pragma once

// The bounds every server keeps for its clients (JSON, web, image streams):
// how many may be connected at once and how many reply bytes may wait unsent
// for one that does not read, and how the warnings name a peer.

#include <utils/Logger.h>

#include <QAbstractSocket>
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

namespace ClientLimits {

// Most clients of one server at once; the next one is refused until one leaves.
constexpr qsizetype MAX_CLIENTS = 256;

// Most clients of one server from one address at once, so that one peer
// cannot take every slot (loopback is one address like any other).
constexpr qsizetype MAX_CLIENTS_PER_PEER = 32;

// Most reply bytes that may wait to be sent to one client; a reply that would
// pass it closes the connection instead of growing the memory without end.
constexpr qint64 MAX_UNSENT_BYTES = 16 * 1024 * 1024;

// Most reply bytes that may wait unsent for all clients of one server
// together (SendBudget).
constexpr qint64 MAX_UNSENT_TOTAL = 256 * 1024 * 1024;

// Above this many unsent bytes a client is behind: the streams that may skip
// (the log stream) skip. Below the smallest share of MAX_UNSENT_TOTAL, so a
// stream skips before its client is closed for what waits.
constexpr qint64 STREAM_BACKLOG = 512 * 1024;

// Above this many unsent bytes a client is not read: its further requests
// wait in the kernel, and cost nothing, until it has taken its replies.
constexpr qint64 READ_BACKLOG = 256 * 1024;

// A connection's first whole request waits at most this long for a place
// when every place is held and nobody may give way yet (ClientSlots): longer
// than a client that takes none of its replies keeps its place.
constexpr int PLACE_WAIT_MS = 15000;

// The connections that have not finished a request yet wait apart from the
// places; under a low descriptor limit the room keeps at least this many
// spots (or a third of the server's share, when that is less).
constexpr qsizetype MIN_WAITING_ROOM = 32;

// A client that gives way to a newcomer has this long to take its last
// replies and end its own side (CleanEnd); then its connection is cut.
constexpr int GIVE_WAY_GRACE_MS = 5000;

// A request being read (a JSON line, a request body, an image frame) has to
// bring READ_FLOOR_RATE bytes a second over READ_WINDOW_MS (or the rest of
// it, when less is missing), counted from the last window that did
// (ReadPace): one whose bytes stop, or trickle below, is dropped, and what
// it held is free.
constexpr int READ_WINDOW_MS = 10000;
constexpr qint64 READ_FLOOR_RATE = 1024;

// The requests of one client handled in one turn of the network thread's
// event loop; the rest wait for the next turn, after the other clients.
constexpr int REQUESTS_PER_TURN = 2;

// The address as log lines and origins name it: an IPv4 client of the
// dual-stack listener (::ffff:a.b.c.d) by its IPv4 address.
inline QString addressText(const QHostAddress& address)
{
	bool isIPv4 = false;
	const quint32 ipv4 = address.toIPv4Address(&isIPv4);
	return isIPv4 ? QHostAddress(ipv4).toString() : address.toString();
}

// A TCP peer as the warnings name it: "address:port".
inline QString peerName(const QAbstractSocket* socket)
{
	const QString address = addressText(socket->peerAddress());
	const bool ipv6 = address.contains(QLatin1Char(':'));
	return (ipv6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(address).arg(socket->peerPort());
}

// The warning for a client refused because `connected` others are served.
inline void logRefused(Logger* log, qsizetype connected, const QString& peer)
{
	Warning(log, "Client %s refused: %lld clients are connected, no more are allowed", QSTRING_CSTR(peer),
		static_cast<long long>(connected));
}

// The address part of a peerName ("a.b.c.d:port" or "[v6]:port").
inline QString addressOfPeerName(const QString& peer)
{
	if (peer.startsWith(QLatin1Char('[')))
		return peer.mid(1, peer.indexOf(QLatin1Char(']')) - 1);
	const qsizetype colon = peer.lastIndexOf(QLatin1Char(':'));
	return colon > 0 ? peer.left(colon) : peer;
}

// True when the warning about a client closed because it does not read its
// replies may be written on `log` now: the lines of one address and of all
// addresses together are limited a minute, then summed up (PeerLogKind).
// `peer` as peerName names it.
bool mayLogNotReading(Logger* log, const QString& peer);

// True when a client may join `connected` others; otherwise the refusal is
// logged as a warning naming the peer.
inline bool mayJoin(Logger* log, qsizetype connected, const QString& peer)
{
	if (connected < MAX_CLIENTS)
		return true;
	logRefused(log, connected, peer);
	return false;
}

// True when `bytes` more may wait unsent behind the `unsent` ones; otherwise
// the client is logged as one that does not read (the caller closes it).
inline bool mayQueue(Logger* log, qint64 unsent, qint64 bytes, const QString& peer)
{
	if (unsent + bytes <= MAX_UNSENT_BYTES)
		return true;
	if (mayLogNotReading(log, peer))
		Warning(log, "Client %s does not read its replies (%lld bytes unsent, at most %lld allowed), connection closed",
			QSTRING_CSTR(peer), static_cast<long long>(unsent), static_cast<long long>(MAX_UNSENT_BYTES));
	return false;
}

} // namespace ClientLimits
