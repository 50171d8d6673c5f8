#pragma once

// One picture handed from one thread (the writer) to another (the reader)
// without a lock and without a queue: while a picture waits, newer ones are
// dropped. An atomic state guards the single slot: the writer fills it only
// after taking it from free to being written, the reader empties it only
// after taking it from written to being read, and each side gives it back
// with a store of its own. So the slot is never touched by both threads at
// once, also when the reader empties it out of turn.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <atomic>

class ImageHandOver
{
public:
	// Writer: stores the picture when the slot is free; false (the picture
	// is dropped) while another one waits or is being read.
	bool offer(const Image<ColorRgb>& image);

	// Reader: hands the waiting picture to `use`, then frees the slot (a
	// default picture takes its place, so the pixels are released); false
	// when no picture was completely written.
	template <typename Use>
	bool consume(Use&& use)
	{
		int expected = WRITTEN;
		if (!_state.compare_exchange_strong(expected, READING, std::memory_order_acquire))
			return false;
		use(static_cast<const Image<ColorRgb>&>(_slot));
		_slot = Image<ColorRgb>();
		_state.store(FREE, std::memory_order_release);
		return true;
	}

	// Reader: drops a waiting picture. One still being written stays; it is
	// taken by the next consume.
	void clear();

private:
	enum State : int
	{
		FREE,
		WRITING,
		WRITTEN,
		READING
	};

	std::atomic<int> _state{ FREE };
	Image<ColorRgb> _slot;
};
