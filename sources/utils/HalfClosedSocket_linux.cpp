// Duplicated socket descriptors and non-blocking writes of Linux.

#include <utils/HalfClosedSocket.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace HalfClosedSocket {

int keep(qintptr descriptor)
{
	if (descriptor < 0)
		return -1;
	// The copy has its own lifetime: closing the original descriptor leaves it open, and a program
	// started by exec does not inherit it.
	return ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
}

bool write(int duplicate, const QByteArray& data)
{
	if (duplicate < 0)
		return false;

	qsizetype sent = 0;
	while (sent < data.size())
	{
		const ssize_t written =
			::send(duplicate, data.constData() + sent, static_cast<size_t>(data.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (written < 0 && errno == EINTR)
			continue;
		// With MSG_DONTWAIT a full send buffer ends up here instead of blocking, so part of the
		// data may already be sent.
		if (written <= 0)
			return false;
		sent += written;
	}
	return true;
}

void release(int duplicate)
{
	if (duplicate >= 0)
		::close(duplicate);
}

} // namespace HalfClosedSocket
