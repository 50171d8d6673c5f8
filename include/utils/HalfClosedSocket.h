#pragma once

// Writing on to a TCP peer that has ended its own side of the connection
// ("printf ... | nc -q2 host port" still reads for two seconds). Qt's socket
// closes the whole connection when it reads the peer's end of stream; a
// duplicate of its descriptor, taken before, keeps the connection open for
// writing until the duplicate is released.

#include <QByteArray>
#include <QtGlobal>

namespace HalfClosedSocket {

// A close-on-exec duplicate of the connected socket `descriptor`; -1 when
// none can be made.
int keep(qintptr descriptor);

// Writes all of `data` without blocking and without a SIGPIPE. False when
// the peer is gone or takes less than all of it now.
bool write(int duplicate, const QByteArray& data);

// Closes the duplicate (a negative one is ignored); the connection ends when
// Qt's own descriptor is closed as well.
void release(int duplicate);

} // namespace HalfClosedSocket
