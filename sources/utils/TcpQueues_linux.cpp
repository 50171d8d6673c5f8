// The socket queues of Linux (SIOCINQ, SIOCOUTQ) and shutdown().

#include <utils/TcpQueues.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace TcpQueues {

namespace {

// Serves both queries below: the kernel stores the count in an int, and a negative descriptor or a
// failed request gives 0.
qint64 queued(qintptr descriptor, unsigned long request)
{
	int bytes = 0;
	if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), request, &bytes) != 0)
		return 0;
	return bytes;
}

} // namespace

qint64 unread(qintptr descriptor)
{
	return queued(descriptor, SIOCINQ);
}

// For TCP this includes bytes sent but not yet acknowledged.
qint64 unsent(qintptr descriptor)
{
	return queued(descriptor, SIOCOUTQ);
}

bool endSending(qintptr descriptor)
{
	return descriptor >= 0 && ::shutdown(static_cast<int>(descriptor), SHUT_WR) == 0;
}

} // namespace TcpQueues
