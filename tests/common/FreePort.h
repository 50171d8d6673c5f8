#pragma once

// A TCP port nobody listens on right now, on any address: what a test gives
// a server so that test programs running side by side (and a daemon the user
// runs) never meet on a fixed port.
//
// The kernel hands a port just released to the next probe again, so two
// calls in a row could name the same port for two servers of one test.
// A number is therefore given out once per test program: a probe that gets
// a number given before tries again (the earlier probes stay bound meanwhile,
// so the kernel moves on).

#include <QHostAddress>
#include <QTcpServer>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace testsupport {

inline quint16 freePort()
{
	static std::mutex mutex;
	static std::set<quint16> given;
	const std::lock_guard<std::mutex> lock(mutex);

	std::vector<std::unique_ptr<QTcpServer>> tried;
	for (int attempt = 0; attempt < 1000; ++attempt)
	{
		auto probe = std::make_unique<QTcpServer>();
		if (!probe->listen(QHostAddress::Any, 0))
			continue;
		const quint16 port = probe->serverPort();
		if (given.insert(port).second)
			return port;
		tried.push_back(std::move(probe));
	}
	return 0;
}

} // namespace testsupport
