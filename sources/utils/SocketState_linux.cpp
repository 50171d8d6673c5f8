// Socket queues and half-closing on Linux.

#include <utils/SocketState.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace SocketState {

// Bytes received but not yet read; a negative descriptor or a failed call gives 0.
qint64 unreadBytes(qintptr descriptor)
{
	int unread = 0;
	if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), FIONREAD, &unread) != 0)
		return 0;
	return unread;
}

// For TCP this includes bytes sent but not yet acknowledged.
qint64 unsentBytes(qintptr descriptor)
{
	int unsent = 0;
	if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), SIOCOUTQ, &unsent) != 0)
		return 0;
	return unsent;
}

// Ends only the sending side; received data can still be read.
bool endWriting(qintptr descriptor)
{
	return descriptor >= 0 && ::shutdown(static_cast<int>(descriptor), SHUT_WR) == 0;
}

} // namespace SocketState
