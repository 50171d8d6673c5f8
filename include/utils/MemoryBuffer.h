#pragma once

// An owned block of bytes from the C heap: malloc to create, realloc to grow
// or shrink, free to release. The bytes are never initialised here. A buffer
// is handed around by pointer or by unique ownership, never copied.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

template <typename T>
class MemoryBuffer
{
	static_assert(std::is_trivially_copyable_v<T>, "MemoryBuffer holds plain bytes only");

public:
	MemoryBuffer() = default;

	explicit MemoryBuffer(size_t size)
	{
		if (size > 0)
		{
			_data = static_cast<T*>(std::malloc(size * sizeof(T)));
			countAllocation();
			_size = (_data != nullptr) ? size : 0;
		}
	}

	~MemoryBuffer()
	{
		std::free(_data);
		_data = nullptr;
		_size = 0;
	}

	MemoryBuffer(const MemoryBuffer&) = delete;
	MemoryBuffer& operator=(const MemoryBuffer&) = delete;

	MemoryBuffer(MemoryBuffer&& other) noexcept
		: _data(std::exchange(other._data, nullptr))
		, _size(std::exchange(other._size, 0))
	{
	}

	MemoryBuffer& operator=(MemoryBuffer&& other) noexcept
	{
		if (this != &other)
		{
			std::free(_data);
			_data = std::exchange(other._data, nullptr);
			_size = std::exchange(other._size, 0);
		}
		return *this;
	}

	// 0 frees the block; another size reallocates it, keeping the content up
	// to the smaller of the two sizes; the same size does nothing. When the
	// memory is not available the old block is freed and the buffer is empty.
	void resize(size_t size)
	{
		if (size == _size)
			return;

		if (size == 0)
		{
			std::free(_data);
			_data = nullptr;
			_size = 0;
			return;
		}

		T* grown = static_cast<T*>(std::realloc(_data, size * sizeof(T)));
		countAllocation();
		if (grown == nullptr)
		{
			std::free(_data);
			_data = nullptr;
			_size = 0;
			return;
		}
		_data = grown;
		_size = size;
	}

	T* data() { return _data; }
	const T* data() const { return _data; }
	size_t size() const { return _size; }

	// Number of heap requests (malloc or realloc) made by buffers of this type
	// in the process so far. Lets tests prove that a path reuses buffers.
	static uint64_t allocationCount() { return s_allocations.load(std::memory_order_relaxed); }

private:
	static void countAllocation() { s_allocations.fetch_add(1, std::memory_order_relaxed); }

	inline static std::atomic<uint64_t> s_allocations{ 0 };

	T* _data = nullptr;
	size_t _size = 0;
};
