// Cost of turning a frame into LED colours, next to the cost of simply
// reading the frame once (the memory-bandwidth baseline), on the same machine:
// - BM_ReferenceByteSum: one streaming pass summing every byte of the frame,
//   written as a plain loop (what the compiler makes of it);
// - BM_ReferenceByteSumSimd: the same pass with SSE2 sums of absolute
//   differences, close to what the memory system delivers;
// - BM_Mapping: the per-frame mapping of 300 or 1000 LEDs around the edge of
//   the picture (each reaching 8% into it), per mapping type, sparse on/off;
// - BM_BlackBorder: one scan per detection mode, on a letterboxed frame and
//   on an all-black frame (the worst case: every scan runs to its limit).

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <base/ImageColorAveraging.h>
#include <blackborder/BlackBorderDetector.h>
#include <led-strip/LedLayout.h>
#include <utils/Logger.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <vector>

using orvexium::BlackBorder;
using orvexium::BlackBorderDetector;
using orvexium::ImageColorAveraging;

namespace {

struct Resolution
{
	int width;
	int height;
};

constexpr Resolution RESOLUTIONS[] = { { 1920, 1080 }, { 3840, 2160 } };

// A frame with varied content: the mapping and the sum see real data, and
// the detector finds no black except where asked.
Image<ColorRgb> makeFrame(int resolution, int barRows = 0, bool allBlack = false)
{
	const Resolution r = RESOLUTIONS[resolution];
	Image<ColorRgb> frame(r.width, r.height);
	uint8_t* data = frame.rawData();
	uint32_t seed = 12345;
	for (int y = 0; y < r.height; ++y)
	{
		for (int x = 0; x < r.width; ++x)
		{
			uint8_t* pixel = data + (static_cast<size_t>(y) * r.width + x) * 3;
			seed = seed * 1664525u + 1013904223u;
			const bool black = allBlack || y < barRows || y >= r.height - barRows;
			pixel[0] = black ? 0 : static_cast<uint8_t>(32 + (seed >> 24) % 200);
			pixel[1] = black ? 0 : static_cast<uint8_t>(32 + (seed >> 16) % 200);
			pixel[2] = black ? 0 : static_cast<uint8_t>(32 + (seed >> 8) % 200);
		}
	}
	return frame;
}

const Image<ColorRgb>& frame(int resolution)
{
	static const Image<ColorRgb> frames[] = { makeFrame(0), makeFrame(1) };
	return frames[resolution];
}

// `count` LEDs around the edge of a 16:9 picture, shared out by the length of
// each edge, each reaching 8% into the picture.
std::vector<LedArea> edgeLayout(int count)
{
	const int horizontal = count * 16 / 50;
	const int vertical = (count - 2 * horizontal) / 2;
	std::vector<LedArea> leds;
	auto add = [&](double hmin, double hmax, double vmin, double vmax) {
		LedArea led;
		led.hmin = hmin;
		led.hmax = hmax;
		led.vmin = vmin;
		led.vmax = vmax;
		leds.push_back(led);
	};
	for (int i = 0; i < horizontal; ++i)
		add(double(i) / horizontal, double(i + 1) / horizontal, 0.0, 0.08);
	for (int i = 0; i < vertical; ++i)
		add(0.92, 1.0, double(i) / vertical, double(i + 1) / vertical);
	for (int i = 0; i < horizontal; ++i)
		add(double(i) / horizontal, double(i + 1) / horizontal, 0.92, 1.0);
	for (int i = 0; i < vertical; ++i)
		add(0.0, 0.08, double(i) / vertical, double(i + 1) / vertical);
	return leds;
}

Logger* quietLog()
{
	static Logger* log = [] {
		Logger* l = Logger::getInstance("BENCH_MAPPING", Logger::ERROR);
		l->setMinLevel(Logger::ERROR);
		return l;
	}();
	return log;
}

const char* RESOLUTION_NAMES[] = { "1080p", "2160p" };
const char* TYPE_NAMES[] = { "multicolor_mean", "unicolor_mean", "advanced", "weighted" };

void BM_ReferenceByteSum(benchmark::State& state)
{
	const Image<ColorRgb>& image = frame(static_cast<int>(state.range(0)));
	const uint8_t* data = image.rawData();
	const size_t size = image.size();

	for (auto _ : state)
	{
		uint64_t sum = 0;
		for (size_t i = 0; i < size; ++i)
			sum += data[i];
		benchmark::DoNotOptimize(sum);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
	state.SetLabel(RESOLUTION_NAMES[state.range(0)]);
}

void BM_ReferenceByteSumSimd(benchmark::State& state)
{
	const Image<ColorRgb>& image = frame(static_cast<int>(state.range(0)));
	const uint8_t* data = image.rawData();
	const size_t size = image.size();

	for (auto _ : state)
	{
		uint64_t sum = 0;
		size_t i = 0;
#if defined(__SSE2__)
		const __m128i zero = _mm_setzero_si128();
		__m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
		for (; i + 64 <= size; i += 64)
		{
			acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), zero));
			acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16)), zero));
			acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 32)), zero));
			acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 48)), zero));
		}
		uint64_t lanes[2];
		_mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
			_mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3)));
		sum = lanes[0] + lanes[1];
#endif
		for (; i < size; ++i)
			sum += data[i];
		benchmark::DoNotOptimize(sum);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
	state.SetLabel(RESOLUTION_NAMES[state.range(0)]);
}

void BM_Mapping(benchmark::State& state)
{
	const int resolution = static_cast<int>(state.range(0));
	const int ledCount = static_cast<int>(state.range(1));
	const int type = static_cast<int>(state.range(2));
	const bool sparse = state.range(3) != 0;

	const Image<ColorRgb>& image = frame(resolution);
	std::array<uint16_t, 256> squares{};
	for (int i = 0; i < 256; ++i)
		squares[i] = static_cast<uint16_t>(i * i);

	const ImageColorAveraging averaging(
		quietLog(), type, sparse, image.width(), image.height(), 0, 0, edgeLayout(ledCount));
	std::vector<ColorRgb> colors;

	for (auto _ : state)
	{
		averaging.process(colors, image, squares.data());
		benchmark::DoNotOptimize(colors.data());
		benchmark::ClobberMemory();
	}
	state.SetLabel(std::string(RESOLUTION_NAMES[resolution]) + " " + std::to_string(ledCount) + " LEDs "
		+ TYPE_NAMES[type] + (sparse ? " sparse" : ""));
}

void BM_BlackBorder(benchmark::State& state)
{
	const int resolution = static_cast<int>(state.range(0));
	const int mode = static_cast<int>(state.range(1));
	const bool allBlack = state.range(2) != 0;

	const Image<ColorRgb> image = makeFrame(resolution, RESOLUTIONS[resolution].height / 8, allBlack);
	const BlackBorderDetector detector(0.05);

	using Scan = BlackBorder (BlackBorderDetector::*)(const Image<ColorRgb>&) const;
	const Scan scans[] = { &BlackBorderDetector::process, &BlackBorderDetector::process_classic,
		&BlackBorderDetector::process_osd, &BlackBorderDetector::process_letterbox };
	const char* names[] = { "default", "classic", "osd", "letterbox" };

	for (auto _ : state)
	{
		BlackBorder border = (detector.*scans[mode])(image);
		benchmark::DoNotOptimize(border);
	}
	state.SetLabel(std::string(RESOLUTION_NAMES[resolution]) + " " + names[mode] + (allBlack ? " all black" : " letterbox"));
}

void mappingArguments(benchmark::internal::Benchmark* b)
{
	for (int resolution : { 0, 1 })
		for (int leds : { 300, 1000 })
			for (int type : { 0, 1, 2, 3 })
				for (int sparse : { 0, 1 })
					b->Args({ resolution, leds, type, sparse });
}

void blackBorderArguments(benchmark::internal::Benchmark* b)
{
	for (int resolution : { 0, 1 })
		for (int mode : { 0, 1, 2, 3 })
			for (int allBlack : { 0, 1 })
				b->Args({ resolution, mode, allBlack });
}

} // namespace

BENCHMARK(BM_ReferenceByteSum)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceByteSumSimd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mapping)->Apply(mappingArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlackBorder)->Apply(blackBorderArguments)->Unit(benchmark::kMicrosecond);

ORVEXIUM_BENCHMARK_MAIN()
