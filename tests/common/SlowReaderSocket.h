#pragma once

// A TCP connection to a loopback port whose receive buffer is as small as the
// kernel allows: what the server writes to a client that does not read backs
// up into the server after a few kilobytes rather than megabytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QtGlobal>

#include <cerrno>

namespace testsupport {

// A TCP connection to 127.0.0.1:`port`, or -1 (nothing left open) when it
// failed. `from`: the local IPv4 address to connect from (host order; 0:
// any), so that a test can be several peers on loopback (127.0.0.2 ...);
// `smallestReceiveBuffer`: as small a receive buffer as the kernel allows.
inline int connectFrom(quint16 port, quint32 from, bool smallestReceiveBuffer)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (smallestReceiveBuffer)
	{
		const int smallest = 1;
		::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
	}
	if (from != 0)
	{
		sockaddr_in local{};
		local.sin_family = AF_INET;
		local.sin_addr.s_addr = htonl(from);
		if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
		{
			::close(fd);
			return -1;
		}
	}
	sockaddr_in server{};
	server.sin_family = AF_INET;
	server.sin_port = htons(port);
	server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0)
	{
		::close(fd);
		return -1;
	}
	return fd;
}

// The address 127.0.0.`last` in host order, for `connectFrom`.
inline quint32 loopbackHost(int last)
{
	return (127u << 24) | static_cast<quint32>(last);
}

inline int connectWithSmallestReceiveBuffer(quint16 port, quint32 from = 0)
{
	return connectFrom(port, from, true);
}

// Sends `bytes` over and over on a non-blocking socket, from `offset` on, as
// much as the connection takes now; false once the connection has failed.
inline bool sendRepeating(int fd, const QByteArray& bytes, qsizetype& offset)
{
	for (;;)
	{
		const ssize_t written = ::send(fd, bytes.constData() + offset, static_cast<size_t>(bytes.size() - offset), MSG_NOSIGNAL);
		if (written < 0)
			return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
		offset = (offset + written) % bytes.size();
	}
}

} // namespace testsupport
