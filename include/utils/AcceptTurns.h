#pragma once

// A listener's new connections are taken in turns: Qt's TCP server accepts
// until its queue of pending connections is full, and a handler connected
// directly takes each one as it is accepted, so a flood of new connections
// arriving faster than they are taken keeps the thread's loop from
// everything else (the clients already connected, the calls queued for the
// thread) for as long as it lasts. Here the handler runs in a later turn of
// the loop and takes what is pending, at most PER_TURN: the listener accepts
// again only after that, and those beyond wait in the kernel's queue. That
// queue is the largest the system gives (KERNEL_QUEUE), so that a burst of
// connects waits there rather than being dropped and tried again by its
// clients a second or more later.
//
// Every client of these servers speaks first (a request, a TLS hello), so a
// listener opened with listen() asks the kernel to hand a connection over
// only once its first bytes have come, or after SILENT_S without any: a
// crowd that connects and stays silent waits in the kernel's queue, holding
// no descriptor and no spot of the waiting room, while a newcomer that
// speaks is taken with its request there, however fast the crowd comes. A
// connection still silent then is taken as any other (the room's rule
// decides), and one that ends silent is taken with its end. When the
// kernel's queue is full it hands over at once (its SYN cookies).

#include <QtGlobal>

#include <functional>
#include <limits>

class QObject;
class QTcpServer;

namespace AcceptTurns {

// The most new connections taken in one turn of the loop.
constexpr int PER_TURN = 16;

// The listen queue asked for: the kernel gives its own largest instead
// (net.core.somaxconn on Linux; Winsock's maximum for SOMAXCONN).
constexpr int KERNEL_QUEUE = std::numeric_limits<int>::max();

// How long the kernel keeps a silent connection before handing it over, in
// seconds (it counts in retransmissions of its handshake: the first, after
// one second). Short, so that a crowd connecting faster than the queue holds
// for that long (the queue over this) still fits.
constexpr int SILENT_S = 1;

// Listens on `port` of every address, the kernel holding silent connections
// (SILENT_S); false as QTcpServer::listen(), its error in the server.
bool listen(QTcpServer* server, quint16 port);

// Calls `take` (in `receiver`'s thread, dropped with it) in a later turn
// after new connections were accepted; it takes them with
// nextPendingConnection() while hasPendingConnections(). The server listens
// with KERNEL_QUEUE from its next listen() on.
void connect(QTcpServer* server, QObject* receiver, std::function<void()> take);

} // namespace AcceptTurns
