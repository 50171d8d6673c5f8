#pragma once

#include "AlsaHome.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <unistd.h>

namespace alsa_test {

// Writes 16-bit mono samples into TestInPaced's FIFO at 22,050 samples per
// second: the sine, or zeros once silent. What nobody reads is dropped when
// the FIFO is full.
class PacedFeeder
{
public:
	explicit PacedFeeder(int fd)
		: _fd(fd)
		, _thread([this] { run(); })
	{
	}

	~PacedFeeder()
	{
		_stop = true;
		_thread.join();
	}

	void setSilent(bool silent) { _silent = silent; }

private:
	void run()
	{
		using Clock = std::chrono::steady_clock;
		const Clock::time_point start = Clock::now();
		size_t written = 0;
		while (!_stop)
		{
			const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
			const size_t due = size_t(elapsed.count()) * 22050 / 1000;
			while (written < due)
			{
				const size_t count = std::min<size_t>(due - written, 1024);
				const std::vector<int16_t> samples =
					_silent ? std::vector<int16_t>(count, 0) : sineSamples(count, written);
				// At most a pipe's atomic size: all of it goes in, or nothing.
				const ssize_t result = ::write(_fd, samples.data(), count * sizeof(int16_t));
				if (result < 0 && errno == EAGAIN)
				{
					written = due;
					break;
				}
				written += count;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}

	int _fd;
	std::atomic<bool> _stop{ false };
	std::atomic<bool> _silent{ false };
	std::thread _thread;
};

} // namespace alsa_test
