#pragma once

// The clean end of a TCP connection that the program ends on its own: what
// was written reaches the peer, then the program's side ends, and the socket
// closes once the peer has ended its side (Qt's disconnected follows). What
// the peer still sends meanwhile is read and dropped: a socket closed with
// unread bytes would answer with a reset, and a reset throws away what the
// peer has not read yet. A peer that does not end its side in time is cut.

class QTcpSocket;

namespace CleanEnd {

// Begins the end of `socket`'s connection in a later turn of the event loop
// (never from inside a call on the socket); after `graceMs` it is aborted.
// The caller reads nothing of the socket any more.
void begin(QTcpSocket* socket, int graceMs);

} // namespace CleanEnd
