// Taking and returning a 1920 × 1080 picture through the frame-buffer pool,
// against plain heap allocations of the same size (the baselines).
//
// The "Touch" variants write one byte per 4 KiB page, as a decoder writing the
// frame would, so that fresh pages from the heap show their cost. glibc keeps
// a freed block of this size for the next request once its mmap threshold has
// adapted, so the plain malloc baseline is the allocator's best case.

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <utils/FrameBufferPool.h>
#include <utils/Image.h>

#include <cstdlib>

#include <sys/mman.h>

// Pointers are passed to DoNotOptimize as constants: the read-write form lets
// the compiler assume the pointer itself may have changed.

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr size_t FRAME_BYTES = size_t(WIDTH) * HEIGHT * 3 + 16;
constexpr size_t PAGE = 4096;

void touchPages(uint8_t* data, size_t size)
{
	for (size_t i = 0; i < size; i += PAGE)
		data[i] = uint8_t(i);
	benchmark::ClobberMemory();
}

void declareFrameSize()
{
	Image<ColorRgb> frame(WIDTH, HEIGHT);
	frame.setBufferCacheSize();
}

void BM_PoolImage(benchmark::State& state)
{
	declareFrameSize();
	for (auto _ : state)
	{
		Image<ColorRgb> image(WIDTH, HEIGHT);
		benchmark::DoNotOptimize(image.rawData());
	}
	FrameBufferPool::instance().setFrameSize(0);
}
BENCHMARK(BM_PoolImage);

void BM_PoolImageTouch(benchmark::State& state)
{
	declareFrameSize();
	for (auto _ : state)
	{
		Image<ColorRgb> image(WIDTH, HEIGHT);
		touchPages(image.rawData(), FRAME_BYTES);
	}
	FrameBufferPool::instance().setFrameSize(0);
}
BENCHMARK(BM_PoolImageTouch);

// The pool alone, without the picture handle around the buffer.
void BM_PoolBuffer(benchmark::State& state)
{
	FrameBufferPool& pool = FrameBufferPool::instance();
	pool.setFrameSize(FRAME_BYTES);
	for (auto _ : state)
	{
		FrameBufferPool::Buffer buffer = pool.request(FRAME_BYTES);
		benchmark::DoNotOptimize(buffer->data());
		pool.release(buffer);
	}
	pool.setFrameSize(0);
}
BENCHMARK(BM_PoolBuffer);

// A picture while the pool caches another size: every picture goes to the heap.
void BM_UncachedImage(benchmark::State& state)
{
	FrameBufferPool::instance().setFrameSize(0);
	for (auto _ : state)
	{
		Image<ColorRgb> image(WIDTH, HEIGHT);
		benchmark::DoNotOptimize(image.rawData());
	}
}
BENCHMARK(BM_UncachedImage);

void BM_MallocFree(benchmark::State& state)
{
	for (auto _ : state)
	{
		void* const data = std::malloc(FRAME_BYTES);
		benchmark::DoNotOptimize(data);
		std::free(data);
	}
}
BENCHMARK(BM_MallocFree);

void BM_MallocFreeTouch(benchmark::State& state)
{
	for (auto _ : state)
	{
		uint8_t* data = static_cast<uint8_t*>(std::malloc(FRAME_BYTES));
		touchPages(data, FRAME_BYTES);
		std::free(data);
	}
}
BENCHMARK(BM_MallocFreeTouch);

void BM_NewDeleteArray(benchmark::State& state)
{
	for (auto _ : state)
	{
		uint8_t* const data = new uint8_t[FRAME_BYTES];
		benchmark::DoNotOptimize(data);
		delete[] data;
	}
}
BENCHMARK(BM_NewDeleteArray);

// Fresh pages for every frame: what an allocator does that maps large blocks
// directly (glibc before its mmap threshold adapts, Windows' heap for blocks
// of this size).
void BM_MapUnmapTouch(benchmark::State& state)
{
	for (auto _ : state)
	{
		void* const mapped = mmap(nullptr, FRAME_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (mapped == MAP_FAILED)
		{
			state.SkipWithError("mmap failed");
			break;
		}
		touchPages(static_cast<uint8_t*>(mapped), FRAME_BYTES);
		munmap(mapped, FRAME_BYTES);
	}
}
BENCHMARK(BM_MapUnmapTouch);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
