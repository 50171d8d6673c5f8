#pragma once

// The process's limit on open descriptors and the part of it the network
// servers' clients may take. Every socket a client makes the daemon hold is
// a descriptor; a crowd of clients must never take the ones a new thread
// (its event loop's wake-up pipe), the database, a backup or an LED device
// needs. So a reserve is kept out of reach of all clients, and the rest is
// shared by the network servers, each its part (ClientSlots bounds its
// clients by it).

#include <QString>
#include <QtGlobal>

namespace DescriptorLimit {

// Descriptors no client can take: at least this many, and a quarter of the limit.
constexpr qint64 MIN_RESERVE = 256;

// The servers that share the rest: JSON, HTTP, HTTPS, flatbuffers and protobuf.
constexpr int NETWORK_SERVERS = 5;

// The soft limit is raised at most this far.
constexpr qint64 RAISE_AT_MOST = 1 << 20;

// Raises the soft limit to the hard one (at the start of the program). The
// soft limit in force afterwards; `error` tells why it could not be raised.
qint64 raiseSoftLimit(QString& error);

// The soft limit in force; a very large number when there is none.
qint64 softLimit();

// What stays free of the clients of all servers under `limit`.
inline qint64 reserveOf(qint64 limit)
{
	return qMax(MIN_RESERVE, limit / 4);
}

// The descriptors the clients of one network server may hold under `limit`.
inline qint64 serverShareOf(qint64 limit)
{
	return qMax<qint64>(0, limit - reserveOf(limit)) / NETWORK_SERVERS;
}

// The same under the limit in force.
inline qint64 serverShare()
{
	return serverShareOf(softLimit());
}

} // namespace DescriptorLimit
