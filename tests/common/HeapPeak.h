#pragma once

// The heap the test program holds, and the highest it climbed while a piece
// of a test ran: "memory flat" as a number. Counts what is allocated and not
// yet freed (AddressSanitizer's count in the sanitizer build, malloc's
// otherwise), so memory a sanitizer keeps in quarantine and pages of mapped
// files are not part of it.
//
//     testsupport::HeapPeak peak;          // starts sampling
//     ... the work ...
//     EXPECT_LT(peak.growth(), 64 << 20);   // stops sampling

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <malloc.h>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace testsupport {

inline int64_t heapInUse()
{
	if (__sanitizer_get_current_allocated_bytes != nullptr)
		return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
	const struct mallinfo2 info = mallinfo2();
	return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

class HeapPeak
{
public:
	HeapPeak()
		: _baseline(heapInUse())
		, _peak(_baseline)
		, _sampler([this]() {
			while (!_stop.load())
			{
				sample();
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
		})
	{
	}

	~HeapPeak() { stop(); }

	HeapPeak(const HeapPeak&) = delete;
	HeapPeak& operator=(const HeapPeak&) = delete;

	// The highest heap seen above the start, in bytes; sampling ends with the first call.
	int64_t growth()
	{
		stop();
		return _peak.load() - _baseline;
	}

private:
	void sample()
	{
		const int64_t now = heapInUse();
		int64_t seen = _peak.load();
		while (now > seen && !_peak.compare_exchange_weak(seen, now))
		{
		}
	}

	void stop()
	{
		if (_sampler.joinable())
		{
			_stop = true;
			_sampler.join();
			sample();
		}
	}

	const int64_t _baseline;
	std::atomic<int64_t> _peak;
	std::atomic<bool> _stop{ false };
	std::thread _sampler;
};

} // namespace testsupport
