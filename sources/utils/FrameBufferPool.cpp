#include <utils/FrameBufferPool.h>

#include <utility>

FrameBufferPool::FrameBufferPool()
{
	// The cache never holds more than the limit, so returning a buffer never
	// grows the vector.
	_cache.reserve(DEFAULT_LIMIT);
}

FrameBufferPool::~FrameBufferPool() = default;

namespace {

// The process-wide pool is never destroyed: pictures held by other static
// objects may be released after this file's statics are gone. The exit guard
// below frees its cached buffers instead and stops it from caching more.
FrameBufferPool& processPool()
{
	static FrameBufferPool* const pool = new FrameBufferPool();
	return *pool;
}

struct ProcessPoolGuard
{
	// Built during static initialisation, so the pool exists before main.
	ProcessPoolGuard() { processPool(); }
	~ProcessPoolGuard() { processPool().shutdown(); }
};

ProcessPoolGuard processPoolGuard;

} // namespace

FrameBufferPool& FrameBufferPool::instance()
{
	return processPool();
}

FrameBufferPool::Buffer FrameBufferPool::request(size_t size)
{
	{
		std::lock_guard<std::mutex> lock(_mutex);
		if (size == _frameSize && !_cache.empty())
		{
			++_hits;
			Buffer buffer = std::move(_cache.back());
			_cache.pop_back();
			if (_cache.size() < 2)
				_needed = true;
			return buffer;
		}
	}
	return std::make_unique<MemoryBuffer<uint8_t>>(size);
}

void FrameBufferPool::release(Buffer& buffer)
{
	// A buffer whose allocation failed is not worth keeping.
	if (!buffer || buffer->data() == nullptr)
		return;

	std::lock_guard<std::mutex> lock(_mutex);
	if (!_closed && buffer->size() == _frameSize && _cache.size() < _limit)
		_cache.push_back(std::move(buffer));
}

bool FrameBufferPool::setFrameSize(size_t size)
{
	std::vector<Buffer> dropped;
	{
		std::lock_guard<std::mutex> lock(_mutex);
		if (size == _frameSize)
			return false;

		// Buffers of the old size are freed after the lock is released; the
		// cache keeps its reserved capacity.
		dropped.reserve(_cache.size());
		for (Buffer& buffer : _cache)
			dropped.push_back(std::move(buffer));
		_cache.clear();

		_hits = 0;
		_needed = false;
		_previousNeeded = true;
		_limit = DEFAULT_LIMIT;
		_frameSize = size;
		_previousSize = 0;
	}
	return true;
}

std::string FrameBufferPool::cleanup()
{
	Buffer dropped;
	size_t cached;
	uint32_t hits;
	bool needed;
	bool cleaned = false;
	bool changed;
	size_t limit;
	{
		std::lock_guard<std::mutex> lock(_mutex);
		changed = (_previousNeeded != _needed) || (_cache.size() != _previousSize);

		// An idle cache gives back one buffer, and then rests for one period.
		if (!_needed && !_previousNeeded && !_cache.empty())
		{
			dropped = std::move(_cache.back());
			_cache.pop_back();
			cleaned = true;
			_previousNeeded = true;
		}
		else
		{
			_previousNeeded = _needed;
		}

		_previousSize = _cache.size();
		cached = _cache.size();
		hits = _hits;
		needed = _needed;
		limit = _limit;
		_hits = 0;
		_needed = false;
	}

	if (!changed && !cleaned)
		return {};

	return "Video cache: size: " + std::to_string(cached) + ", hits: " + std::to_string(hits) +
		", needed: " + std::to_string(needed ? 1 : 0) + ", cleanup: " + std::to_string(cleaned ? 1 : 0) +
		", limit: " + std::to_string(limit);
}

void FrameBufferPool::shutdown()
{
	std::vector<Buffer> dropped;
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_closed = true;
		dropped.swap(_cache);
	}
}

size_t FrameBufferPool::frameSize() const
{
	std::lock_guard<std::mutex> lock(_mutex);
	return _frameSize;
}

size_t FrameBufferPool::cachedCount() const
{
	std::lock_guard<std::mutex> lock(_mutex);
	return _cache.size();
}
