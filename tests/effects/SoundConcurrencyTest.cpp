// One thread evaluates buffers into the shared record while two music
// animations poll it and draw in their own threads, as the capture thread
// and two effect threads do. Every band gets the same sum, so every band has
// the same peak level after each evaluation: an equaliser frame drawn from
// one evaluation has eight bars of equal height. A frame that mixed two
// evaluations would not. (Built with ThreadSanitizer, the test also shows
// that the record is only touched under its lock.)

#include "EffectsTestSupport.h"

#include <effects/Animation4Music_TestEq.h>

#include <QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace effects_test;

namespace {

// The height of each band's bar, from its top row in the band's column.
std::vector<int> barHeights(const Image<ColorRgb>& image)
{
	std::vector<int> heights;
	for (unsigned band = 0; band < 8; ++band)
	{
		const unsigned x = band * 10 + 5;
		int height = 0;
		for (unsigned y = 0; y < image.height(); ++y)
			height += image(x, y) != ColorRgb::BLACK;
		heights.push_back(height);
	}
	return heights;
}

} // namespace

TEST(SoundConcurrency, EachFrameIsDrawnFromOneEvaluation)
{
	constexpr int FRAMES = 300;
	SoundSource sound;
	std::atomic<bool> drawing{ true };
	std::atomic<int> evaluations{ 0 };

	std::thread capture([&] {
		// Loud and quiet buffers in turn, so the levels keep changing.
		static const int sums[] = { 4000, 300, 2500, 50, 3500, 900 };
		for (int i = 0; drawing; ++i)
		{
			{
				QMutexLocker locker(&sound.lock);
				sound.result.clearBandSums();
				for (int band = 0; band < SoundCaptureResult::BANDS; ++band)
					sound.result.addToBand(band, sums[i % 6]);
				sound.result.evaluate();
			}
			++evaluations;
			std::this_thread::yield();
		}
	});

	std::atomic<int> mixedFrames{ 0 };
	std::atomic<int> distinctHeights{ 0 };
	auto draw = [&](int& frames) {
		Animation4Music_TestEq equalizer;
		Painter painter(2, 2);
		equalizer.init(painter, 10);
		sound.connect(equalizer);

		const QDeadlineTimer deadline(60000);
		std::vector<int> previous;
		while (frames < FRAMES && !deadline.hasExpired())
		{
			Image<ColorRgb> image(80, 45);
			if (!equalizer.getImage(image))
			{
				std::this_thread::yield();
				continue;
			}
			++frames;
			const std::vector<int> heights = barHeights(image);
			if (std::adjacent_find(heights.begin(), heights.end(), std::not_equal_to<int>()) != heights.end())
				++mixedFrames;
			if (heights != previous)
				++distinctHeights;
			previous = heights;
		}
	};

	int framesOne = 0;
	int framesTwo = 0;
	std::thread one(draw, std::ref(framesOne));
	std::thread two(draw, std::ref(framesTwo));
	one.join();
	two.join();
	drawing = false;
	capture.join();

	EXPECT_EQ(framesOne, FRAMES);
	EXPECT_EQ(framesTwo, FRAMES);
	EXPECT_EQ(mixedFrames, 0);
	EXPECT_GT(distinctHeights, 10) << "the levels changed while drawing";
	EXPECT_GT(evaluations, 10);
}
