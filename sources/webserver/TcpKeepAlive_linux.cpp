/*
 * Switches on keep-alive probing for a TCP socket and sets its idle time, probe interval and probe
 * count.
 */
#include <webserver/TcpKeepAlive.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace TcpKeepAlive {

bool enable(qintptr socketDescriptor)
{
	if (socketDescriptor < 0)
		return false;

	const int fd = static_cast<int>(socketDescriptor);
	const int on = 1;
	const int idle = IDLE_SECONDS;
	const int interval = INTERVAL_SECONDS;
	const int probes = PROBES;
	bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
	// Each call stands before "&& ok", so one failed option does not keep the rest from being
	// tried, yet the result stays false.
	ok = (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0) && ok;
	ok = (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0) && ok;
	ok = (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0) && ok;
	return ok;
}

} // namespace TcpKeepAlive
