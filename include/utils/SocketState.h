#pragma once

// What the kernel holds for a connected TCP socket, and the end of the
// program's own side of it, below what Qt's socket classes offer.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

class QAbstractSocket;

namespace SocketState {

// Bytes the peer has sent that wait in the kernel to be read; 0 when the
// descriptor is not a connected socket.
qint64 unreadBytes(qintptr descriptor);

// At most `max` of the bytes that wait in the kernel to be read, left there;
// empty when none wait or the descriptor is not a connected socket.
QByteArray peekUnread(qintptr descriptor, qsizetype max);

// At most `max` of the bytes of `socket`'s peer that have arrived and that
// the program has not read yet: those the socket holds (over TLS: those it
// has decrypted), then those waiting in the kernel. Nothing is taken from
// either. Over TLS the kernel's bytes are encrypted and left out: what they
// hold is not known before the socket decrypts them.
QByteArray arrived(QAbstractSocket* socket, qsizetype max);

// At most `max` of the bytes a connection has still to read: `buffered`, the
// unread part of its own buffer, then those of arrived(). `buffered` is
// looked at in place; only when the socket or the kernel hold more are they
// joined, in `joined`, which the view then refers to.
QByteArrayView unread(QByteArrayView buffered, QAbstractSocket* socket, qsizetype max, QByteArray& joined);

// Bytes written to the socket that the peer has not acknowledged yet; 0
// when the descriptor is not a connected socket.
qint64 unsentBytes(qintptr descriptor);

// Ends the program's side of the connection (the peer reads the end of the
// stream after what was written before); reading goes on. False when the
// descriptor is no connected socket.
bool endWriting(qintptr descriptor);

} // namespace SocketState
