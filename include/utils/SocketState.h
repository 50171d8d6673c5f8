#pragma once

// What the kernel holds for a connected TCP socket, and the end of the
// program's own side of it, below what Qt's socket classes offer.

#include <QtGlobal>

namespace SocketState {

// Bytes the peer has sent that wait in the kernel to be read; 0 when the
// descriptor is not a connected socket.
qint64 unreadBytes(qintptr descriptor);

// Bytes written to the socket that the peer has not acknowledged yet; 0
// when the descriptor is not a connected socket.
qint64 unsentBytes(qintptr descriptor);

// Ends the program's side of the connection (the peer reads the end of the
// stream after what was written before); reading goes on. False when the
// descriptor is no connected socket.
bool endWriting(qintptr descriptor);

} // namespace SocketState
