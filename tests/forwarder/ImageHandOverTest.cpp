// The one-slot picture hand-over between two threads: one picture waits,
// newer ones are dropped, never queued; the slot is never shared.

#include <base/ImageHandOver.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

Image<ColorRgb> picture(uint8_t value)
{
	Image<ColorRgb> image(2, 2);
	for (unsigned y = 0; y < 2; ++y)
		for (unsigned x = 0; x < 2; ++x)
			image(x, y) = ColorRgb(value, value, value);
	return image;
}

// The value of a picture of one value, -1 when its pixels differ.
int valueOf(const Image<ColorRgb>& image)
{
	const uint8_t* bytes = image.rawData();
	for (uint64_t i = 1; i < image.size(); ++i)
		if (bytes[i] != bytes[0])
			return -1;
	return bytes[0];
}

int take(ImageHandOver& slot)
{
	int value = -2;
	slot.consume([&value](const Image<ColorRgb>& image) { value = valueOf(image); });
	return value;
}

} // namespace

TEST(ImageHandOver, OnePictureWaitsAndNewerOnesAreDropped)
{
	ImageHandOver slot;
	EXPECT_EQ(take(slot), -2) << "nothing waits";

	EXPECT_TRUE(slot.offer(picture(1)));
	EXPECT_FALSE(slot.offer(picture(2)));
	EXPECT_FALSE(slot.offer(picture(3)));
	EXPECT_EQ(take(slot), 1);
	EXPECT_EQ(take(slot), -2);

	// a picture taken in while another is being read is dropped as well
	slot.offer(picture(4));
	bool droppedWhileReading = false;
	slot.consume([&](const Image<ColorRgb>&) { droppedWhileReading = !slot.offer(picture(5)); });
	EXPECT_TRUE(droppedWhileReading);

	// a rebuild drops the waiting picture and frees the slot
	EXPECT_TRUE(slot.offer(picture(6)));
	slot.clear();
	EXPECT_EQ(take(slot), -2);
	EXPECT_TRUE(slot.offer(picture(7)));
	EXPECT_EQ(take(slot), 7);
}

TEST(ImageHandOver, AWriterAndAReaderNeverShareTheSlot)
{
	ImageHandOver slot;
	const int pictures = 20000;
	std::atomic<bool> done{ false };
	std::atomic<int> accepted{ 0 };

	std::thread writer([&]() {
		for (int i = 0; i < pictures; ++i)
			accepted += slot.offer(picture(uint8_t(i % 251))) ? 1 : 0;
		done = true;
	});

	int taken = 0;
	int broken = 0;
	while (!done || taken < accepted)
	{
		slot.consume([&](const Image<ColorRgb>& image) {
			++taken;
			broken += valueOf(image) < 0 ? 1 : 0;
		});
	}
	writer.join();

	EXPECT_EQ(broken, 0);
	EXPECT_EQ(taken, accepted.load());
	EXPECT_GT(accepted.load(), 0);
}
