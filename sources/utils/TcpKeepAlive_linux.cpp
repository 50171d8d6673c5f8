// TCP keep-alive through the socket options of Linux.

#include <utils/TcpKeepAlive.h>

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace TcpKeepAlive {

// Sets the options in table order and stops at the first failure, so those set before it stay in
// force. On failure error names the option, its value and the system's reason; on success it is
// cleared.
bool enable(qintptr descriptor, QString& error)
{
	struct Option
	{
		int level;
		int name;
		const char* text;
		int value;
	};
	const Option options[] = {
		{ SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1 },
		{ IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", IDLE_SECONDS },
		{ IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", INTERVAL_SECONDS },
		{ IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", PROBE_COUNT },
	};

	for (const Option& option : options)
	{
		if (::setsockopt(static_cast<int>(descriptor), option.level, option.name, &option.value, sizeof(option.value)) != 0)
		{
			// Saved at once, because building the text may change errno.
			const int code = errno;
			error = QStringLiteral("%1 %2: %3")
						.arg(QLatin1String(option.text))
						.arg(option.value)
						.arg(qt_error_string(code));
			return false;
		}
	}
	error.clear();
	return true;
}

} // namespace TcpKeepAlive
