// The canvas: its gradients, lines and pixels, and what a new or resized
// canvas holds.

#include "EffectsTestSupport.h"

#include <utils/FrameBufferPool.h>

#include <cmath>
#include <cstring>

using namespace effects_test;

namespace {

std::vector<uint8_t> stops(std::initializer_list<uint8_t> bytes)
{
	return std::vector<uint8_t>(bytes);
}

// A painter filled with one colour.
Painter filled(int width, int height, ColorRgb color)
{
	Painter painter(width, height);
	painter.fillRect(0, 0, width - 1, height - 1, color);
	return painter;
}

} // namespace

TEST(Painter, ConicalGradientWithOneColourPaintsEveryPixelTheCentreToo)
{
	Painter painter = filled(80, 45, ColorRgb(9, 9, 9));
	painter.drawConicalGradient(17, stops({ 0, 255, 0, 0, 255, 255, 255, 0, 0, 255 }), false);
	EXPECT_TRUE(allPixels(painter.image(), ColorRgb::RED));
	EXPECT_EQ(painter.image()(40, 22), ColorRgb::RED);
}

TEST(Painter, ConicalGradientPositionFollowsTheDirectionClockwiseFromUp)
{
	// A grey ramp: the position is the grey level.
	Painter painter(80, 45);
	painter.drawConicalGradient(1, stops({ 0, 0, 0, 0, 255, 255, 255, 255, 255, 255 }), true);
	const Image<ColorRgb>& image = painter.image();

	// Straight up from the centre (40, 22), and the centre itself: 1 degree
	// is position round(255 / 360) = 1.
	for (unsigned y = 0; y <= 22; ++y)
		EXPECT_EQ(image(40, y), ColorRgb(1, 1, 1)) << "row " << y;
	// Right: 91 degrees is position 64; down: 181 degrees is 128; left: 271 is 192.
	EXPECT_EQ(image(79, 22), ColorRgb(64, 64, 64));
	EXPECT_EQ(image(40, 44), ColorRgb(128, 128, 128));
	EXPECT_EQ(image(0, 22), ColorRgb(192, 192, 192));
}

TEST(Painter, InvalidStopVectorsDrawNothingButTheConicalClearStillRuns)
{
	const ColorRgb grey(70, 80, 90);
	const std::vector<std::vector<uint8_t>> invalid = { {}, stops({ 0, 255, 0, 0 }),
		stops({ 0, 255, 0, 0, 255, 255 }) };
	for (const std::vector<uint8_t>& bad : invalid)
	{
		SCOPED_TRACE(bad.size());
		Painter cleared = filled(12, 10, grey);
		cleared.drawConicalGradient(0, bad, true);
		EXPECT_TRUE(allPixels(cleared.image(), ColorRgb::BLACK));

		Painter kept = filled(12, 10, grey);
		kept.drawConicalGradient(0, bad, false);
		EXPECT_TRUE(allPixels(kept.image(), grey));

		kept.drawRadialGradient(5, 5, 10, bad);
		EXPECT_TRUE(allPixels(kept.image(), grey));
	}
}

// Nearer than the first stop (position 10 of radius 255, so 10 pixels) the
// lookup finds no pair: black with the last stop's alpha.
TEST(Painter, RadialGradientBeforeTheFirstStopTakesTheLastStopsAlpha)
{
	const ColorRgb grey(70, 80, 90);
	for (const uint8_t lastAlpha : { uint8_t(255), uint8_t(0) })
	{
		SCOPED_TRACE(int(lastAlpha));
		Painter painter = filled(41, 41, grey);
		painter.drawRadialGradient(20, 20, 255, stops({ 10, 0, 200, 0, 255, 255, 0, 200, 0, lastAlpha }));
		const Image<ColorRgb>& image = painter.image();

		const ColorRgb near = lastAlpha == 255 ? ColorRgb::BLACK : grey;
		EXPECT_EQ(image(20, 20), near) << "centre";
		EXPECT_EQ(image(29, 20), near) << "distance 9";
		EXPECT_EQ(image(20, 11), near) << "distance 9";
		// At distance 10 the first stop itself.
		EXPECT_EQ(image(30, 20), ColorRgb(0, 200, 0));
	}
}

// Stops of alpha 0 and 255 at 0 and 255; the pixel at distance 128 (position
// 128) takes 128/255 of the second colour with alpha 128, and blends.
TEST(Painter, TranslucentStopsBlendWithTheCanvas)
{
	Painter painter = filled(130, 1, ColorRgb(0, 200, 40));
	painter.drawRadialGradient(0, 0, 255, stops({ 0, 9, 9, 9, 0, 255, 255, 0, 90, 255 }));
	const Image<ColorRgb>& image = painter.image();

	// Colour (128, 0, 45) at alpha 128: old × 127/255 + colour × 128/255, truncated.
	EXPECT_EQ(image(128, 0), ColorRgb(64, 99, 42));
	// Position 0: alpha 0 leaves the pixel as it was.
	EXPECT_EQ(image(0, 0), ColorRgb(0, 200, 40));
	// Position 129: colour (129, 0, 45) at alpha 129.
	EXPECT_EQ(image(129, 0), ColorRgb(65, 98, 42));
}

TEST(Painter, PixelsOutsideAreIgnoredAndLinesClampToTheLastRow)
{
	Painter painter(12, 10);
	painter.setColor(ColorRgb::GREEN);
	painter.setPixel(-1, 0);
	painter.setPixel(12, 0);
	painter.setPixel(0, -1);
	painter.setPixel(0, 10);
	EXPECT_TRUE(allPixels(painter.image(), ColorRgb::BLACK));

	painter.setPixel(11, 9);
	EXPECT_EQ(painter.image()(11, 9), ColorRgb::GREEN);

	// Row -1 lands on the last row (9).
	Painter lines(12, 10);
	lines.setColor(ColorRgb::RED);
	lines.drawHorizontalLine(0, 11, -1);
	for (unsigned y = 0; y < 10; ++y)
		for (unsigned x = 0; x < 12; ++x)
			EXPECT_EQ(lines.image()(x, y), y == 9 ? ColorRgb::RED : ColorRgb::BLACK) << x << "," << y;

	// A vertical line and a rectangle beyond the edges stop at them; the
	// rectangle leaves the current colour alone.
	lines.drawVerticalLine(3, 0, 100);
	lines.fillRect(8, 2, 40, 4, ColorRgb::BLUE);
	EXPECT_EQ(lines.image()(3, 0), ColorRgb::RED);
	EXPECT_EQ(lines.image()(3, 8), ColorRgb::RED);
	EXPECT_EQ(lines.image()(11, 3), ColorRgb::BLUE);
	EXPECT_EQ(lines.image()(7, 3), ColorRgb::BLACK);
	lines.setPixel(0, 0);
	EXPECT_EQ(lines.image()(0, 0), ColorRgb::RED);
}

// Pixel buffers come from the frame-buffer pool uncleared; a canvas must
// still start black, and so after a resize that changes its size.
TEST(Painter, NewAndResizedCanvasesAreBlack)
{
	FrameBufferPool::instance().setFrameSize(ImageData<ColorRgb>::bufferBytes(80, 45));
	{
		// Dirty buffers for the pool.
		std::vector<Image<ColorRgb>> dirty;
		for (int i = 0; i < 3; ++i)
		{
			dirty.emplace_back(80, 45);
			std::memset(dirty.back().rawData(), 0xA5, dirty.back().size());
		}
	}
	ASSERT_GT(FrameBufferPool::instance().cachedCount(), 0u);

	Painter fresh(80, 45);
	EXPECT_TRUE(allPixels(fresh.image(), ColorRgb::BLACK));

	Painter growing(12, 10);
	growing.resize(80, 45);
	EXPECT_EQ(growing.width(), 80);
	EXPECT_EQ(growing.height(), 45);
	EXPECT_TRUE(allPixels(growing.image(), ColorRgb::BLACK));

	Painter shrinking = filled(80, 45, ColorRgb::WHITE);
	shrinking.resize(25, 25);
	EXPECT_TRUE(allPixels(shrinking.image(), ColorRgb::BLACK));

	// The same size keeps what was drawn.
	shrinking.fillRect(0, 0, 24, 24, ColorRgb::BLUE);
	shrinking.resize(25, 25);
	EXPECT_TRUE(allPixels(shrinking.image(), ColorRgb::BLUE));

	FrameBufferPool::instance().setFrameSize(0);
}

// An angle that is not a number or infinite draws the wheel at 0 degrees; a
// huge one is taken modulo a turn. None of them keeps the painter busy.
TEST(Painter, UnusableAnglesDoNotHang)
{
	const std::vector<uint8_t> ramp = stops({ 0, 0, 0, 0, 255, 255, 255, 255, 255, 255 });
	Painter atZero(80, 45);
	atZero.drawConicalGradient(0, ramp, true);

	for (const double angle : { std::nan(""), double(INFINITY), -double(INFINITY) })
	{
		Painter painter(80, 45);
		painter.drawConicalGradient(angle, ramp, true);
		EXPECT_EQ(std::memcmp(painter.image().rawData(), atZero.image().rawData(), atZero.image().size()), 0)
			<< angle;
	}

	Painter huge(80, 45);
	huge.drawConicalGradient(1e30, ramp, true);
	Painter reduced(80, 45);
	reduced.drawConicalGradient(std::fmod(1e30, 360), ramp, true);
	EXPECT_EQ(std::memcmp(huge.image().rawData(), reduced.image().rawData(), reduced.image().size()), 0);

	// A radius of 0 puts every pixel but the centre beyond it.
	Painter flat(5, 5);
	flat.drawRadialGradient(2, 2, 0, stops({ 0, 255, 0, 0, 255, 255, 0, 0, 255, 255 }));
	EXPECT_EQ(flat.image()(0, 0), ColorRgb::BLUE);
	EXPECT_EQ(flat.image()(2, 2), ColorRgb::RED);
}
