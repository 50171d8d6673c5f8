#pragma once

// Datagrams of 10 colours (30 bytes) to a loopback UDP port from 1,000
// addresses outside the receiver's /24 (127.0.1.1 to 127.0.4.250), which
// the origin rule refuses under the default network settings, from four
// threads: as fast as they go, or paced to a rate for all of them together.
// Sends until stopped (at most a minute, should nobody stop it).

#include <QByteArray>
#include <QElapsedTimer>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

class RefusedUdpFlood
{
public:
	static constexpr int ADDRESSES = 1000;

	// `perSecond` 0: as fast as the threads go.
	explicit RefusedUdpFlood(quint16 port, qint64 perSecond = 0)
	{
		_clock.start();
		for (int part = 0; part < THREADS; ++part)
			_threads.emplace_back([this, port, perSecond, part]() { flood(port, perSecond / THREADS, part); });
	}

	~RefusedUdpFlood() { stop(); }

	RefusedUdpFlood(const RefusedUdpFlood&) = delete;
	RefusedUdpFlood& operator=(const RefusedUdpFlood&) = delete;

	// Stops; the datagrams sent per second.
	double stop()
	{
		_stop = true;
		for (std::thread& thread : _threads)
			if (thread.joinable())
				thread.join();
		return static_cast<double>(_sent.load()) * 1000.0 / static_cast<double>(std::max<qint64>(1, _clock.elapsed()));
	}

	qint64 sent() const { return _sent.load(); }

private:
	static constexpr int THREADS = 4;

	void flood(quint16 port, qint64 perSecond, int part)
	{
		std::vector<int> sockets;
		for (int i = part; i < ADDRESSES; i += THREADS)
		{
			const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
			sockaddr_in local{};
			local.sin_family = AF_INET;
			local.sin_addr.s_addr = htonl((127u << 24) | (quint32(1 + i / 250) << 8) | quint32(1 + i % 250));
			if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0)
				sockets.push_back(fd);
			else if (fd >= 0)
				::close(fd);
		}
		sockaddr_in target{};
		target.sin_family = AF_INET;
		target.sin_port = htons(port);
		target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		const QByteArray payload(30, '\x40');
		QElapsedTimer clock;
		clock.start();
		qint64 sent = 0;
		size_t next = 0;
		while (!_stop && clock.elapsed() < 60000 && !sockets.empty())
		{
			qint64 due = 4096;
			if (perSecond > 0)
			{
				due = std::min<qint64>(due, clock.nsecsElapsed() / 1000 * perSecond / 1'000'000 - sent);
				if (due <= 0)
				{
					std::this_thread::sleep_for(std::chrono::microseconds(200));
					continue;
				}
			}
			for (qint64 i = 0; i < due; ++i)
			{
				if (::sendto(sockets[next], payload.constData(), size_t(payload.size()), 0,
						reinterpret_cast<const sockaddr*>(&target), sizeof(target)) > 0)
					++_sent;
				next = (next + 1) % sockets.size();
				++sent;
			}
		}
		for (int fd : sockets)
			::close(fd);
	}

	std::atomic<bool> _stop{ false };
	std::atomic<qint64> _sent{ 0 };
	QElapsedTimer _clock;
	std::vector<std::thread> _threads;
};

} // namespace testsupport
