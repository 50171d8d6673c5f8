#pragma once

// A TCP (or UDP) port nobody uses right now, on any address: what a test gives
// a server so that test programs running side by side (and a daemon the user
// runs) never meet on a fixed port.
//
// Between the probe and the server's own bind the port is free, so two
// things keep anyone else from taking it in that moment:
// - the number lies below the kernel's range of ephemeral ports, where no
//   outgoing connection and no server bound to port 0, of any program, is
//   ever placed;
// - every test program reserves the numbers it hands out for as long as it
//   runs, with a lock on a file named after the number in a directory all
//   test programs share, and skips the numbers another program reserved.
// A number is given out once per test program.

#include <common/NumberLock.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace testsupport {

namespace freeport {

// The first port of the kernel's ephemeral range (32768 where it cannot be read).
inline int ephemeralStart()
{
	int first = 32768;
	if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
	{
		if (std::fscanf(file, "%d", &first) != 1)
			first = 32768;
		std::fclose(file);
	}
	return first;
}

// Reserves the number for the life of this process; false when another test
// program holds it. Without the shared directory nothing is reserved.
inline bool reserve(quint16 port)
{
	// the descriptor stays open: the lock goes when the program ends
	return lockNumber("/tmp/orvexium-test-ports", port) != kNumberTaken;
}

// A number below the ephemeral range (any unprivileged one where the range
// leaves too few below it) that is free for the probe and reserved for this
// program, or 0.
inline quint16 pick(bool (*isFree)(quint16))
{
	static std::mutex mutex;
	static std::set<quint16> given;
	static std::mt19937 random{ std::random_device{}() };
	const std::lock_guard<std::mutex> lock(mutex);

	int last = ephemeralStart() - 1;
	int first = std::max(10000, last - 12000);
	if (last - first < 1000)
	{
		first = 1024;
		last = 65535;
	}
	std::uniform_int_distribution<int> number(first, last);
	for (int attempt = 0; attempt < 5000; ++attempt)
	{
		const auto port = static_cast<quint16>(number(random));
		if (given.count(port) != 0 || !isFree(port) || !reserve(port))
			continue;
		given.insert(port);
		return port;
	}
	return 0;
}

} // namespace freeport

inline quint16 freePort()
{
	return freeport::pick([](quint16 port) {
		QTcpServer probe;
		return probe.listen(QHostAddress::Any, port);
	});
}

// The same for a UDP port (a number is given out once for either).
inline quint16 freeUdpPort()
{
	return freeport::pick([](quint16 port) {
		QUdpSocket probe;
		return probe.bind(QHostAddress::Any, port);
	});
}

} // namespace testsupport
