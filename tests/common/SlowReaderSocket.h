#pragma once

// A TCP connection to a loopback port whose receive buffer is as small as the
// kernel allows: what the server writes to a client that does not read backs
// up into the server after a few kilobytes rather than megabytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

namespace testsupport {

// The connected socket, or -1 (nothing left open) when the connection failed.
// `from`: the local IPv4 address to connect from (host order; 0: any), so
// that a test can be several peers on loopback (127.0.0.2 ...).
inline int connectWithSmallestReceiveBuffer(quint16 port, quint32 from = 0)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	const int smallest = 1;
	::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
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

} // namespace testsupport
