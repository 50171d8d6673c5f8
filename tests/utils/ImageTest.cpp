#include <gtest/gtest.h>

#include <utils/FrameBufferPool.h>
#include <utils/Image.h>
#include <utils/MemoryBuffer.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using Buffers = MemoryBuffer<uint8_t>;

// A picture whose every pixel is (0, 0, 0).
Image<ColorRgb> blackImage(int width, int height)
{
	Image<ColorRgb> image(width, height);
	image.clear();
	return image;
}

// A picture whose pixel (x, y) is (x, y, tag): tells where each pixel came from.
Image<ColorRgb> coordinateImage(int width, int height, uint8_t tag)
{
	Image<ColorRgb> image(width, height);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			image(x, y) = ColorRgb(uint8_t(x), uint8_t(y), tag);
	return image;
}

// One row of a picture as its red values.
std::vector<int> redRow(const Image<ColorRgb>& image, unsigned y)
{
	std::vector<int> row;
	for (unsigned x = 0; x < image.width(); ++x)
		row.push_back(image(x, y).red);
	return row;
}

std::vector<int> redColumn(const Image<ColorRgb>& image, unsigned x)
{
	std::vector<int> column;
	for (unsigned y = 0; y < image.height(); ++y)
		column.push_back(image(x, y).red);
	return column;
}

bool samePixels(const Image<ColorRgb>& a, const Image<ColorRgb>& b)
{
	return a.width() == b.width() && a.height() == b.height() && std::memcmp(a.rawData(), b.rawData(), a.size()) == 0;
}

} // namespace

// ------------------------------------------------------------- MemoryBuffer

TEST(MemoryBufferTest, ResizeKeepsTheCommonPartAndZeroEmpties)
{
	MemoryBuffer<uint8_t> empty;
	EXPECT_EQ(empty.data(), nullptr);
	EXPECT_EQ(empty.size(), 0u);

	MemoryBuffer<uint8_t> none(0);
	EXPECT_EQ(none.data(), nullptr);

	MemoryBuffer<uint8_t> buffer(4);
	ASSERT_NE(buffer.data(), nullptr);
	std::memcpy(buffer.data(), "abcd", 4);

	buffer.resize(1000);
	ASSERT_EQ(buffer.size(), 1000u);
	EXPECT_EQ(std::memcmp(buffer.data(), "abcd", 4), 0);

	buffer.resize(2);
	ASSERT_EQ(buffer.size(), 2u);
	EXPECT_EQ(std::memcmp(buffer.data(), "ab", 2), 0);

	const uint64_t before = Buffers::allocationCount();
	buffer.resize(2);
	EXPECT_EQ(Buffers::allocationCount(), before) << "the same size must not reallocate";

	buffer.resize(0);
	EXPECT_EQ(buffer.data(), nullptr);
	EXPECT_EQ(buffer.size(), 0u);

	MemoryBuffer<uint8_t> source(8);
	uint8_t* block = source.data();
	MemoryBuffer<uint8_t> moved(std::move(source));
	EXPECT_EQ(moved.data(), block);
	EXPECT_EQ(moved.size(), 8u);
	EXPECT_EQ(source.data(), nullptr);
	EXPECT_EQ(source.size(), 0u);
}

// -------------------------------------------------------------------- Image

TEST(ImageTest, ConstructionSizeAndOriginFormat)
{
	Image<ColorRgb> single;
	EXPECT_EQ(single.width(), 1u);
	EXPECT_EQ(single.height(), 1u);
	EXPECT_EQ(single.size(), 3u);
	EXPECT_EQ(single.getOriginFormat(), VideoPixelFormat::NO_CHANGE);
	EXPECT_EQ(single.getOriginFormat(), 8);

	Image<ColorRgb> frame(7, 5);
	EXPECT_EQ(frame.width(), 7u);
	EXPECT_EQ(frame.height(), 5u);
	EXPECT_EQ(frame.size(), uint64_t(7 * 5 * 3));
	ASSERT_NE(frame.rawData(), nullptr);

	// Pixel (x, y) lies at byte (y × width + x) × 3.
	frame(3, 2) = ColorRgb(1, 2, 3);
	const uint8_t* pixel = frame.rawData() + (2 * 7 + 3) * 3;
	EXPECT_EQ(pixel[0], 1);
	EXPECT_EQ(pixel[1], 2);
	EXPECT_EQ(pixel[2], 3);

	frame.setOriginFormat(VideoPixelFormat::nv12);
	EXPECT_EQ(frame.getOriginFormat(), VideoPixelFormat::nv12);
	frame.setOriginFormat(2);
	EXPECT_EQ(frame.getOriginFormat(), VideoPixelFormat::rgb24);

	// A negative size is an empty picture, not a huge allocation.
	Image<ColorRgb> negative(-4, 3);
	EXPECT_EQ(negative.width(), 0u);
	EXPECT_EQ(negative.size(), 0u);
	negative.fillBox(0, 0, 5, 5, 1, 1, 1);
	negative.gradientHBox(0, 0, 5, 5, 1, 1, 1);
	negative.gradientVBox(0, 0, 5, 5, 1, 1, 1);
	negative.clear();
}

TEST(ImageTest, CopiesShareThePixelsAndCloneDoesNot)
{
	Image<ColorRgb> original = blackImage(4, 3);
	original.setOriginFormat(VideoPixelFormat::yuyv);

	Image<ColorRgb> copy = original;
	EXPECT_EQ(copy.rawData(), original.rawData());
	EXPECT_EQ(copy.getOriginFormat(), VideoPixelFormat::yuyv);
	copy(1, 1) = ColorRgb::WHITE;
	EXPECT_EQ(original(1, 1), ColorRgb::WHITE) << "no copy-on-write";

	Image<ColorRgb> deep = original.clone();
	EXPECT_NE(deep.rawData(), original.rawData());
	EXPECT_EQ(deep.getOriginFormat(), VideoPixelFormat::yuyv);
	EXPECT_TRUE(samePixels(deep, original));
	deep(1, 1) = ColorRgb::RED;
	EXPECT_EQ(original(1, 1), ColorRgb::WHITE);

	Image<ColorRgb> assigned;
	assigned = original;
	EXPECT_EQ(assigned.rawData(), original.rawData());

	Image<ColorRgb> target;
	target = std::move(assigned);
	EXPECT_EQ(target.rawData(), original.rawData());
	EXPECT_EQ(assigned.rawData(), nullptr);
	EXPECT_EQ(assigned.width(), 0u);
	assigned.fillBox(0, 0, 1, 1, 1, 1, 1); // a moved-from handle ignores drawing
	EXPECT_EQ(assigned.clone().rawData(), nullptr);
}

TEST(ImageTest, FillBoxClampsCornersInAnyOrder)
{
	// On a 10 × 6 picture; each coordinate is taken as 16 bits unsigned, so a
	// negative one ends at the last column or row.
	struct Case
	{
		int x1, y1, x2, y2;
		int left, right, top, bottom;
	};
	const Case cases[] = {
		{ 2, 1, 5, 3, /**/ 2, 5, 1, 3 },
		{ 5, 3, 2, 1, /**/ 2, 5, 1, 3 },	 // corners exchanged
		{ 5, 1, 2, 3, /**/ 2, 5, 1, 3 },	 // only x exchanged
		{ 4, 4, 4, 4, /**/ 4, 4, 4, 4 },	 // one pixel
		{ 7, 2, 40, 99, /**/ 7, 9, 2, 5 }, // beyond the picture
		{ -3, 0, 4, 0, /**/ 4, 9, 0, 0 },	 // -3 lands on the last column
		{ 1, -1, 1, 2, /**/ 1, 1, 2, 5 },	 // -1 lands on the last row
		{ -1, -1, -5, -5, /**/ 9, 9, 5, 5 },
		{ 65536 + 3, 0, 3, 0, /**/ 3, 3, 0, 0 }, // 16-bit wrap
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "fillBox(" << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2 << ")");
		Image<ColorRgb> image = blackImage(10, 6);
		image.fillBox(c.x1, c.y1, c.x2, c.y2, 9, 8, 7);
		for (int y = 0; y < 6; ++y)
			for (int x = 0; x < 10; ++x)
			{
				const bool inside = x >= c.left && x <= c.right && y >= c.top && y <= c.bottom;
				ASSERT_EQ(image(x, y), inside ? ColorRgb(9, 8, 7) : ColorRgb::BLACK) << "pixel " << x << "," << y;
			}
	}
}

TEST(ImageTest, GradientHBoxRamps)
{
	// Red values of one row of a 30-column picture after gradientHBox.
	struct Case
	{
		int x1, x2;
		uint8_t colour;
		std::vector<int> row;
	};
	const std::vector<int> none(30, 0);
	const Case cases[] = {
		// Step 42: left ramp 42..252 (columns 6..11), full 255 (12..18), right
		// ramp from the carried-over value, capped at 255 (19..23).
		{ 10, 20, 255, { 0, 0, 0, 0, 0, 0, 42, 84, 126, 168, 210, 252, 255, 255, 255, 255, 255, 255, 255, 255, 213, 171,
			129, 87, 0, 0, 0, 0, 0, 0 } },
		// Step 10: the right ramp starts above the colour itself (70).
		{ 10, 20, 60, { 0, 0, 0, 0, 0, 0, 10, 20, 30, 40, 50, 60, 60, 60, 60, 60, 60, 60, 60, 70, 60, 50, 40, 30, 0, 0, 0,
			0, 0, 0 } },
		// Corners given right to left: the same box.
		{ 20, 10, 60, { 0, 0, 0, 0, 0, 0, 10, 20, 30, 40, 50, 60, 60, 60, 60, 60, 60, 60, 60, 70, 60, 50, 40, 30, 0, 0, 0,
			0, 0, 0 } },
		// right − left = 3: a plain filled rectangle.
		{ 10, 13, 60, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 60, 60, 60, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
		// right − left = 4: a middle of one column (12) between both ramps.
		{ 10, 14, 60, { 0, 0, 0, 0, 0, 0, 10, 20, 30, 40, 50, 60, 60, 70, 60, 50, 40, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
			0 } },
		// Ramp columns left of column 0 are skipped.
		{ 1, 12, 60, { 40, 50, 60, 60, 60, 60, 60, 60, 60, 60, 60, 70, 60, 50, 40, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
			0 } },
		// ... and so are those right of the last column.
		{ 20, 28, 60, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 20, 30, 40, 50, 60, 60, 60, 60, 60, 60, 70, 60,
			50 } },
		// A negative x lands on the last column: the box runs from x2 to the edge.
		{ -1, 22, 60, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 20, 30, 40, 50, 60, 60, 60, 60, 60, 70,
			60 } },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "gradientHBox x " << c.x1 << ".." << c.x2 << " colour " << int(c.colour));
		// Rows 1..2 of a 4-row picture: rows 0 and 3 stay black.
		Image<ColorRgb> image = blackImage(30, 4);
		image.gradientHBox(c.x1, 1, c.x2, 2, c.colour, c.colour, c.colour);
		EXPECT_EQ(redRow(image, 1), c.row);
		EXPECT_EQ(redRow(image, 2), c.row);
		EXPECT_EQ(redRow(image, 0), none);
		EXPECT_EQ(redRow(image, 3), none);
		for (int x = 0; x < 30; ++x)
			ASSERT_EQ(image(x, 1).green, image(x, 1).red);
	}
}

TEST(ImageTest, GradientHBoxPerChannelSteps)
{
	Image<ColorRgb> image = blackImage(30, 1);
	image.gradientHBox(10, 0, 20, 0, 255, 60, 5);
	// Steps 42, 10, 0: the blue ramp stays 0 and the blue middle is 5.
	EXPECT_EQ(image(6, 0), ColorRgb(42, 10, 0));
	EXPECT_EQ(image(11, 0), ColorRgb(252, 60, 0));
	EXPECT_EQ(image(15, 0), ColorRgb(255, 60, 5));
	EXPECT_EQ(image(19, 0), ColorRgb(255, 70, 0));
	EXPECT_EQ(image(23, 0), ColorRgb(87, 30, 0));
}

TEST(ImageTest, GradientVBoxIsTheTransposedHBox)
{
	struct Box
	{
		int a1, b1, a2, b2;
	};
	const Box boxes[] = { { 10, 1, 20, 2 }, { 20, 2, 10, 1 }, { 10, 0, 13, 3 }, { 10, 0, 14, 3 }, { 1, 1, 12, 2 },
		{ 20, 0, 28, 3 }, { -1, 1, 22, 2 }, { 5, -1, 9, 1 } };

	for (const Box& box : boxes)
	{
		SCOPED_TRACE(testing::Message() << "box " << box.a1 << "," << box.b1 << "," << box.a2 << "," << box.b2);
		Image<ColorRgb> horizontal = blackImage(30, 4);
		horizontal.gradientHBox(box.a1, box.b1, box.a2, box.b2, 200, 100, 50);

		Image<ColorRgb> vertical = blackImage(4, 30);
		vertical.gradientVBox(box.b1, box.a1, box.b2, box.a2, 200, 100, 50);

		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 30; ++x)
				ASSERT_EQ(vertical(y, x), horizontal(x, y)) << "at " << x << "," << y;
	}

	// The vertical ramp values, top to bottom.
	Image<ColorRgb> image = blackImage(2, 30);
	image.gradientVBox(0, 10, 1, 20, 255, 255, 255);
	const std::vector<int> expected{ 0, 0, 0, 0, 0, 0, 42, 84, 126, 168, 210, 252, 255, 255, 255, 255, 255, 255, 255,
		255, 213, 171, 129, 87, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(redColumn(image, 0), expected);
	EXPECT_EQ(redColumn(image, 1), expected);
}

TEST(ImageTest, InsertHorizontal)
{
	// A 6 × 3 target, a 4 × 4 source; the source is taller, so 3 rows are copied.
	struct Case
	{
		int x;
		// for each target column: the source column it shows, or -1 if untouched
		std::vector<int> columns;
	};
	const Case cases[] = {
		{ 0, { 0, 1, 2, 3, -1, -1 } },
		{ 2, { -1, -1, 0, 1, 2, 3 } },
		{ 3, { -1, -1, -1, 0, 1, 2 } }, // wider than the room left: cut on the right
		{ 5, { -1, -1, -1, -1, -1, 0 } },
		{ 6, { -1, -1, -1, -1, -1, -1 } }, // at the width: nothing
		{ 9, { -1, -1, -1, -1, -1, -1 } },
		{ -2, { 2, 3, -1, -1, -1, -1 } }, // left of column 0: cut on the left
		{ -3, { 3, -1, -1, -1, -1, -1 } },
		{ -4, { -1, -1, -1, -1, -1, -1 } },
		{ -100, { -1, -1, -1, -1, -1, -1 } },
	};

	const Image<ColorRgb> source = coordinateImage(4, 4, 77);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "x = " << c.x);
		Image<ColorRgb> target = blackImage(6, 3);
		target.insertHorizontal(c.x, source);
		for (int y = 0; y < 3; ++y)
			for (int x = 0; x < 6; ++x)
			{
				const ColorRgb expected =
					c.columns[x] < 0 ? ColorRgb::BLACK : ColorRgb(uint8_t(c.columns[x]), uint8_t(y), 77);
				ASSERT_EQ(target(x, y), expected) << "at " << x << "," << y;
			}
	}

	// A shorter source fills only its own rows.
	Image<ColorRgb> target = blackImage(4, 4);
	target.insertHorizontal(0, coordinateImage(4, 2, 5));
	EXPECT_EQ(target(3, 1), ColorRgb(3, 1, 5));
	EXPECT_EQ(target(3, 2), ColorRgb::BLACK);
}

TEST(ImageTest, CheckSignalSumsTheChannelDistances)
{
	Image<ColorRgb> image = blackImage(3, 2);
	image(2, 1) = ColorRgb(100, 50, 10);

	struct Case
	{
		uint8_t r, g, b;
		int tolerance;
		bool expected;
	};
	const Case cases[] = {
		{ 100, 50, 10, 0, true },
		{ 101, 50, 10, 0, false },
		{ 99, 50, 10, 0, false },
		{ 101, 49, 11, 3, true },
		{ 101, 49, 11, 2, false },
		{ 0, 0, 0, 160, true },
		{ 0, 0, 0, 159, false },
	};
	for (const Case& c : cases)
		EXPECT_EQ(image.checkSignal(2, 1, c.r, c.g, c.b, c.tolerance), c.expected)
			<< int(c.r) << "," << int(c.g) << "," << int(c.b) << " tolerance " << c.tolerance;
}

TEST(ImageTest, ClearZeroesEveryPixel)
{
	Image<ColorRgb> image = coordinateImage(5, 4, 200);
	image.clear();
	for (uint64_t i = 0; i < image.size(); ++i)
		ASSERT_EQ(image.rawData()[i], 0);
}

TEST(ImageTest, ResizeTakesANewBufferOnlyToGrow)
{
	Image<ColorRgb> image(20, 10);
	Image<ColorRgb> sharer = image;

	uint64_t before = Buffers::allocationCount();
	uint8_t* pixels = image.rawData();
	image.resize(20, 10);
	image.resize(10, 20); // the same pixel count
	image.resize(5, 5);
	EXPECT_EQ(image.rawData(), pixels);
	EXPECT_EQ(Buffers::allocationCount(), before);
	EXPECT_EQ(image.width(), 5u);
	EXPECT_EQ(image.height(), 5u);
	EXPECT_EQ(sharer.width(), 5u) << "the size belongs to the shared pixels";

	// Growing past the old pixel count (even within the larger buffer) takes a new one.
	before = Buffers::allocationCount();
	image.resize(6, 6);
	EXPECT_EQ(Buffers::allocationCount(), before + 1);
	image.resize(100, 100);
	EXPECT_EQ(Buffers::allocationCount(), before + 2);
	EXPECT_EQ(image.size(), uint64_t(100 * 100 * 3));
	image.fillBox(0, 0, 99, 99, 1, 2, 3); // the whole new buffer is writable
	EXPECT_EQ(image(99, 99), ColorRgb(1, 2, 3));
}

// ---------------------------------------------------------- FrameBufferPool

namespace {

FrameBufferPool::Buffer makeBuffer(size_t size)
{
	return std::make_unique<MemoryBuffer<uint8_t>>(size);
}

} // namespace

TEST(FrameBufferPoolTest, CachesOnlyTheFrameSizeUpToTheLimit)
{
	FrameBufferPool pool;
	EXPECT_EQ(pool.frameSize(), 0u);
	EXPECT_FALSE(pool.setFrameSize(0));
	EXPECT_TRUE(pool.setFrameSize(100));
	EXPECT_FALSE(pool.setFrameSize(100));

	// Another size is left with the caller.
	FrameBufferPool::Buffer other = makeBuffer(99);
	pool.release(other);
	EXPECT_NE(other, nullptr);
	EXPECT_EQ(pool.cachedCount(), 0u);

	// The frame size is taken, up to 8 buffers.
	std::vector<uint8_t*> cached;
	for (int i = 0; i < 9; ++i)
	{
		FrameBufferPool::Buffer buffer = makeBuffer(100);
		uint8_t* data = buffer->data();
		pool.release(buffer);
		if (i < 8)
		{
			EXPECT_EQ(buffer, nullptr);
			cached.push_back(data);
		}
		else
		{
			EXPECT_NE(buffer, nullptr) << "a ninth buffer is not kept";
		}
	}
	EXPECT_EQ(pool.cachedCount(), 8u);

	// Requests take from the back (a stack); another size always allocates.
	const uint64_t before = Buffers::allocationCount();
	FrameBufferPool::Buffer taken = pool.request(100);
	EXPECT_EQ(taken->data(), cached.back());
	EXPECT_EQ(Buffers::allocationCount(), before);
	FrameBufferPool::Buffer fresh = pool.request(101);
	EXPECT_EQ(fresh->size(), 101u);
	EXPECT_EQ(Buffers::allocationCount(), before + 1);
	EXPECT_EQ(pool.cachedCount(), 7u);

	// A new frame size empties the cache; a buffer of the old size is refused.
	EXPECT_TRUE(pool.setFrameSize(200));
	EXPECT_EQ(pool.cachedCount(), 0u);
	pool.release(taken);
	EXPECT_NE(taken, nullptr);

	// After shutdown nothing is kept.
	FrameBufferPool::Buffer late = makeBuffer(200);
	pool.shutdown();
	pool.release(late);
	EXPECT_NE(late, nullptr);
}

TEST(FrameBufferPoolTest, CleanupShrinksAnIdleCacheEveryOtherPeriod)
{
	FrameBufferPool pool;
	pool.setFrameSize(64);
	EXPECT_EQ(pool.cleanup(), "Video cache: size: 0, hits: 0, needed: 0, cleanup: 0, limit: 8")
		<< "the carried flag starts set, so the first period reports";
	EXPECT_EQ(pool.cleanup(), "") << "nothing changed";

	for (int i = 0; i < 3; ++i)
	{
		FrameBufferPool::Buffer buffer = makeBuffer(64);
		pool.release(buffer);
	}

	// Each row is one period without requests; both flags are clear now.
	const char* const reports[] = {
		"Video cache: size: 2, hits: 0, needed: 0, cleanup: 1, limit: 8", // idle: frees one
		"Video cache: size: 2, hits: 0, needed: 0, cleanup: 0, limit: 8", // rests; the carried flag changed
		"Video cache: size: 1, hits: 0, needed: 0, cleanup: 1, limit: 8",
		"Video cache: size: 1, hits: 0, needed: 0, cleanup: 0, limit: 8",
		"Video cache: size: 0, hits: 0, needed: 0, cleanup: 1, limit: 8",
		"Video cache: size: 0, hits: 0, needed: 0, cleanup: 0, limit: 8",
		"",
		"",
	};
	for (const char* expected : reports)
		EXPECT_EQ(pool.cleanup(), expected);
}

TEST(FrameBufferPoolTest, CleanupReportsHitsAndKeepsANeededCache)
{
	FrameBufferPool pool;
	pool.setFrameSize(64);
	for (int i = 0; i < 3; ++i)
	{
		FrameBufferPool::Buffer buffer = makeBuffer(64);
		pool.release(buffer);
	}
	pool.cleanup(); // size 3 reported, carried flag cleared

	// Two hits: the first leaves two buffers (not needed), the second leaves
	// one, which marks the cache as needed.
	FrameBufferPool::Buffer a = pool.request(64);
	FrameBufferPool::Buffer b = pool.request(64);
	pool.release(a);
	pool.release(b);
	EXPECT_EQ(pool.cleanup(), "Video cache: size: 3, hits: 2, needed: 1, cleanup: 0, limit: 8");
	// The needed flag carried over keeps the cache one more period.
	EXPECT_EQ(pool.cleanup(), "Video cache: size: 3, hits: 0, needed: 0, cleanup: 0, limit: 8");
	EXPECT_EQ(pool.cleanup(), "Video cache: size: 2, hits: 0, needed: 0, cleanup: 1, limit: 8");

	// Emptying the cache is needed; the request that finds it empty goes to the heap.
	FrameBufferPool::Buffer c = pool.request(64);
	FrameBufferPool::Buffer d = pool.request(64);
	FrameBufferPool::Buffer e = pool.request(64); // from the heap
	EXPECT_EQ(pool.cleanup(), "Video cache: size: 0, hits: 2, needed: 1, cleanup: 0, limit: 8");
}

// Through the process-wide pool, as a capture source uses it.
class ProcessPoolTest : public testing::Test
{
protected:
	void TearDown() override { FrameBufferPool::instance().setFrameSize(0); }
};

TEST_F(ProcessPoolTest, SteadyFramesReuseBuffersWithoutHeapCalls)
{
	constexpr int W = 1920, H = 1080;
	{
		Image<ColorRgb> first(W, H);
		EXPECT_TRUE(first.setBufferCacheSize());
		EXPECT_FALSE(first.setBufferCacheSize()) << "the same size again changes nothing";
		EXPECT_EQ(FrameBufferPool::instance().frameSize(), size_t(W) * H * 3 + 16);
	}

	// Warm-up: up to three frames alive at once, as decoder, queue and consumer hold them.
	auto cycle = [] {
		Image<ColorRgb> decoded(W, H);
		decoded(0, 0) = ColorRgb::RED;
		Image<ColorRgb> queued = decoded; // handed on without copying pixels
		Image<ColorRgb> next(W, H);
		Image<ColorRgb> third(W, H);
		third = next;
	};
	cycle();
	cycle();

	const uint64_t before = Buffers::allocationCount();
	for (int i = 0; i < 200; ++i)
		cycle();
	EXPECT_EQ(Buffers::allocationCount(), before) << "pixel buffers must come from the pool";

	// A frame of another size still works, from the heap.
	Image<ColorRgb> other(640, 480);
	EXPECT_EQ(Buffers::allocationCount(), before + 1);
}

TEST_F(ProcessPoolTest, ThreadsShareThePool)
{
	Image<ColorRgb> frame(64, 48);
	frame.setBufferCacheSize();

	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([t] {
			for (int i = 0; i < 500; ++i)
			{
				Image<ColorRgb> image(64, 48);
				image.fillBox(0, 0, 63, 47, uint8_t(t), uint8_t(i), 0);
				Image<ColorRgb> copy = image;
				if (copy(63, 47) != ColorRgb(uint8_t(t), uint8_t(i), 0))
					ADD_FAILURE() << "another thread wrote into this picture";
				if (i % 50 == 0)
					Image<ColorRgb>::cleanupBufferCache();
			}
		});
	for (std::thread& thread : threads)
		thread.join();

	EXPECT_LE(FrameBufferPool::instance().cachedCount(), FrameBufferPool::DEFAULT_LIMIT);
}
