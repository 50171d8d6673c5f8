#pragma once

// The server's end of a loopback connection, for tests whose server runs in
// the test program: found among the program's own descriptors; and a raw
// client's side of it: what comes until the server ends the connection.

#include <common/WaitFor.h>

#include <QDir>
#include <QTcpSocket>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace testsupport {

// A socket's end: its port, and its IPv4 address in host order (an IPv4
// address mapped into IPv6, as a server listening on both sees it, as its
// IPv4 one; 0 for any other IPv6 address).
struct SocketEnd
{
	quint16 port = 0;
	quint32 address = 0;
};

inline std::optional<SocketEnd> endOf(int fd, bool peer)
{
	sockaddr_storage end{};
	socklen_t length = sizeof(end);
	if ((peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&end), &length) != 0)
		return std::nullopt;
	if (end.ss_family == AF_INET)
	{
		const auto* v4 = reinterpret_cast<const sockaddr_in*>(&end);
		return SocketEnd{ ntohs(v4->sin_port), ntohl(v4->sin_addr.s_addr) };
	}
	if (end.ss_family == AF_INET6)
	{
		const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&end);
		const uint8_t* bytes = v6->sin6_addr.s6_addr;
		const quint32 mapped = (quint32(bytes[12]) << 24) | (quint32(bytes[13]) << 16) | (quint32(bytes[14]) << 8) | bytes[15];
		return SocketEnd{ ntohs(v6->sin6_port), IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? mapped : 0 };
	}
	return std::nullopt;
}

// The test program's own socket descriptors, each with its socket's inode
// (a socket with two descriptors is listed for each).
inline std::vector<std::pair<int, ino_t>> ownSockets()
{
	std::vector<std::pair<int, ino_t>> sockets;
	const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
	for (const QString& entry : entries)
	{
		const int fd = entry.toInt();
		struct stat status{};
		if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode))
			sockets.emplace_back(fd, status.st_ino);
	}
	return sockets;
}

// The server's end of a loopback connection, found among the test program's
// own descriptors (the server runs in this process): the socket whose local
// port is the server's and whose peer port is the client's.
class ServerEnd
{
public:
	ServerEnd(quint16 serverPort, quint16 clientPort)
	{
		for (const auto& [fd, inode] : ownSockets())
		{
			const std::optional<SocketEnd> local = endOf(fd, false);
			const std::optional<SocketEnd> peer = endOf(fd, true);
			if (local && peer && local->port == serverPort && peer->port == clientPort)
			{
				_fd = fd;
				_inode = inode;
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

// How the peer of a raw connection left it.
enum class PeerEnd
{
	Open,
	Ended,
	Reset
};

// Receives what comes on `fd` into `received`, without blocking and with
// this thread's events running, until `enough` holds for what came or the
// peer ends (or resets) the connection, for at most `timeoutMs`.
inline PeerEnd receiveOn(int fd, QByteArray& received, const std::function<bool(const QByteArray&)>& enough,
	int timeoutMs = kWaitMs)
{
	PeerEnd end = PeerEnd::Open;
	waitFor([&]() {
		char buffer[4096];
		const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
		if (got > 0)
			received.append(buffer, got);
		else if (got == 0)
			end = PeerEnd::Ended;
		else if (errno != EAGAIN && errno != EWOULDBLOCK)
			end = PeerEnd::Reset;
		return end != PeerEnd::Open || (enough && enough(received));
	}, timeoutMs);
	return end;
}

} // namespace testsupport
