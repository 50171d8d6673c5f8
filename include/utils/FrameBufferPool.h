#pragma once

// A cache of equally sized pixel buffers, so that a steady stream of frames
// of one size reuses buffers instead of calling the heap for every frame.
//
// One pool serves the whole process (FrameBufferPool::instance()). Only
// buffers of the declared frame size are cached, at most `limit` of them, and
// an idle cache shrinks by one buffer at most every second statistics period
// (cleanup()). Every member is guarded by one mutex; no other lock is taken
// while it is held.

#include <utils/MemoryBuffer.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FrameBufferPool
{
public:
	using Buffer = std::unique_ptr<MemoryBuffer<uint8_t>>;

	static constexpr size_t DEFAULT_LIMIT = 8;

	FrameBufferPool();
	~FrameBufferPool();

	FrameBufferPool(const FrameBufferPool&) = delete;
	FrameBufferPool& operator=(const FrameBufferPool&) = delete;

	// The process-wide pool. It is built before main and stays usable until
	// the very end of the process: at exit its cached buffers are freed and it
	// stops caching, so a picture released later frees its own buffer.
	static FrameBufferPool& instance();

	// A buffer of `size` bytes: a cached one when `size` is the frame size and
	// the cache is not empty, a new one otherwise. Content is undefined.
	Buffer request(size_t size);

	// Offers a buffer back. The pool takes it (buffer becomes null) when it has
	// the frame size and the cache has room; otherwise it stays with the caller.
	void release(Buffer& buffer);

	// Declares the size of the buffers to cache. A new size empties the cache
	// and resets the statistics; the same size does nothing and returns false.
	bool setFrameSize(size_t size);

	// One statistics period: frees at most one idle buffer and returns the
	// cache report, or an empty string when nothing changed.
	std::string cleanup();

	// Frees every cached buffer and makes the pool refuse later releases.
	void shutdown();

	// Observers.
	size_t frameSize() const;
	size_t cachedCount() const;

private:
	mutable std::mutex _mutex;
	std::vector<Buffer> _cache;
	size_t _frameSize = 0;
	uint32_t _hits = 0;
	bool _needed = false;
	bool _previousNeeded = true;
	size_t _previousSize = 0;
	size_t _limit = DEFAULT_LIMIT;
	bool _closed = false;
};
