#pragma once

// The server's end of a loopback connection, for tests whose server runs in
// the test program: found among the program's own descriptors.

#include <common/WaitFor.h>

#include <QDir>
#include <QTcpSocket>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace testsupport {

// The server's end of a loopback connection, found among the test program's
// own descriptors (the server runs in this process): the socket whose local
// port is the server's and whose peer port is the client's.
class ServerEnd
{
public:
	ServerEnd(quint16 serverPort, quint16 clientPort)
	{
		const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
		for (const QString& entry : entries)
		{
			const int fd = entry.toInt();
			struct stat status{};
			if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
				continue;
			if (portOf(fd, ::getsockname) == serverPort && portOf(fd, ::getpeername) == clientPort)
			{
				_fd = fd;
				_inode = status.st_ino;
				return;
			}
		}
	}

	bool found() const { return _fd >= 0; }
	int descriptor() const { return _fd; }

	// The descriptor still refers to the socket found (its number may be
	// taken by another file once the server closed it).
	bool isOpen() const
	{
		struct stat status{};
		return _fd >= 0 && ::fstat(_fd, &status) == 0 && status.st_ino == _inode;
	}

	// The server has read every byte that `client` wrote so far: nothing is
	// left in the client's buffers or unacknowledged, nothing waits to be read.
	bool hasRead(QTcpSocket& client) const
	{
		int unsent = -1;
		int unread = -1;
		return client.bytesToWrite() == 0 && ::ioctl(static_cast<int>(client.socketDescriptor()), TIOCOUTQ, &unsent) == 0
			&& unsent == 0 && isOpen() && ::ioctl(_fd, FIONREAD, &unread) == 0 && unread == 0;
	}

private:
	using NameCall = int (*)(int, sockaddr*, socklen_t*);

	static int portOf(int fd, NameCall call)
	{
		sockaddr_storage address{};
		socklen_t length = sizeof(address);
		if (call(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
			return -1;
		if (address.ss_family == AF_INET)
			return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
		if (address.ss_family == AF_INET6)
			return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
		return -1;
	}

	int _fd = -1;
	ino_t _inode = 0;
};

// The local port of a connected socket.
inline quint16 localPortOf(int fd)
{
	sockaddr_in local{};
	socklen_t length = sizeof(local);
	return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : 0;
}

// Waits until the server has accepted the connection of the client's port.
inline std::optional<ServerEnd> serverEndOf(quint16 serverPort, quint16 clientPort)
{
	std::optional<ServerEnd> end;
	waitFor([&]() {
		end.emplace(serverPort, clientPort);
		return end->found();
	});
	return end->found() ? end : std::nullopt;
}

} // namespace testsupport
