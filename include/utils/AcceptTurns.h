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

// Calls `take` (in `receiver`'s thread, dropped with it) in a later turn
// after new connections were accepted; it takes them with
// nextPendingConnection() while hasPendingConnections(). The server listens
// with KERNEL_QUEUE from its next listen() on.
void connect(QTcpServer* server, QObject* receiver, std::function<void()> take);

} // namespace AcceptTurns
