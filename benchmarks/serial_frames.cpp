// Frame assembly of the serial LED protocols for 1,000 LEDs (software only: the
// bytes are built, not sent). The baseline copies the same number of bytes
// with a plain memcpy.

#include <led-drivers/serial/SerialFrames.h>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int LED_COUNT = 1000;

// The channels wrap modulo 256, so the bytes vary along the strip: LED 100 gets (100, 44, 188),
// from 300 - 256 and 700 - 512.
std::vector<ColorRgb> makeLeds()
{
	std::vector<ColorRgb> leds(LED_COUNT);
	for (int i = 0; i < LED_COUNT; ++i)
		leds[size_t(i)] = ColorRgb(uint8_t(i), uint8_t(i * 3), uint8_t(i * 7));
	return leds;
}

void BM_MemcpyBaseline(benchmark::State& state)
{
	const auto leds = makeLeds();
	// 3,014 bytes: the copy fills offsets 6 to 3,005, leaving 6 bytes in front and 8 behind.
	std::vector<uint8_t> buffer(6 + 3 * LED_COUNT + 8);
	for (auto _ : state)
	{
		std::memcpy(buffer.data() + 6, leds.data(), 3 * LED_COUNT);
		benchmark::DoNotOptimize(buffer.data());
		// Makes the compiler treat the buffer as read, so it cannot drop the repeated, identical
		// copies.
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * 3 * LED_COUNT);
}
BENCHMARK(BM_MemcpyBaseline);

void BM_AdalightEzu(benchmark::State& state)
{
	const auto leds = makeLeds();
	serialframes::AdalightMode mode;
	mode.ezu = true;
	mode.whiteChannelCalibration = state.range(0) != 0;
	serialframes::Buffer buffer;
	// Built once before the loop, so the timing covers only the per-frame fill.
	serialframes::adalightCreateHeader(buffer, LED_COUNT, mode);
	for (auto _ : state)
	{
		const size_t size = serialframes::adalightFill(buffer, leds, mode);
		benchmark::DoNotOptimize(size);
		benchmark::ClobberMemory();
	}
	// Counts colour bytes only, 3,000 per frame as in the baseline, so the two rates compare
	// directly.
	state.SetBytesProcessed(int64_t(state.iterations()) * 3 * LED_COUNT);
}
BENCHMARK(BM_AdalightEzu)->Arg(0)->Arg(1)->ArgName("white");

void BM_Dmx(benchmark::State& state, const char* type)
{
	const auto leds = makeLeds();
	serialframes::DmxLayout layout;
	serialframes::dmxLayoutFor(type, LED_COUNT, layout);
	serialframes::Buffer buffer;
	serialframes::dmxCreateFrame(buffer, layout);
	for (auto _ : state)
	{
		const size_t size = serialframes::dmxFill(buffer, leds, layout);
		benchmark::DoNotOptimize(size);
		benchmark::ClobberMemory();
	}
	// Taken from the layout, not from LED_COUNT, so the rate follows the channels that the chosen
	// type has.
	state.SetBytesProcessed(int64_t(state.iterations()) * (layout.channelCount - 1));
}
BENCHMARK_CAPTURE(BM_Dmx, raw, "raw");
BENCHMARK_CAPTURE(BM_Dmx, McCrypt, "McCrypt");

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
