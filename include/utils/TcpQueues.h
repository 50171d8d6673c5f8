#pragma once

// What the kernel holds for a connected TCP socket beside the buffers of Qt's
// socket, and the end of its sending side alone. A server needs them to tell
// a connection whose next request has arrived from an idle one, to bound what
// waits for a client that does not read, and to close a connection without
// a reset: its side ended first, what the client still sends read and
// dropped until the client ends its own.

#include <QtGlobal>

namespace TcpQueues {

// Bytes received for the socket `descriptor` and not read yet; 0 when it
// cannot be told.
qint64 unread(qintptr descriptor);

// Bytes written to the socket that the peer has not acknowledged yet; 0
// when it cannot be told.
qint64 unsent(qintptr descriptor);

// Ends the sending side of the socket: the peer reads the end of the stream
// after what was written before. Reading goes on. False when the socket is
// not connected.
bool endSending(qintptr descriptor);

} // namespace TcpQueues
