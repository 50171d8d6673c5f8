/*
 * Passes single images through one slot; an offer made while the slot is not FREE is refused.
 */
#include <base/ImageHandOver.h>

bool ImageHandOver::offer(const Image<ColorRgb>& image)
{
	int expected = FREE;
	if (!_state.compare_exchange_strong(expected, WRITING, std::memory_order_acquire))
		return false;
	_slot = image;
	_state.store(WRITTEN, std::memory_order_release);
	return true;
}

void ImageHandOver::clear()
{
	consume([](const Image<ColorRgb>&) {});
}
