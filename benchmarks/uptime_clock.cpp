// Cost of reading UptimeClock, which every frame's statistics and every
// smoothing step do: now() and nowHighResolution() next to the monotonic clock
// read directly (the baseline). The only difference is the check for a test
// time, one relaxed atomic load.

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <utils/UptimeClock.h>

#include <chrono>

namespace {

void BM_SteadyClockBaseline(benchmark::State& state)
{
	const auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
	{
		const auto elapsed = std::chrono::steady_clock::now() - start;
		benchmark::DoNotOptimize(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
	}
}
BENCHMARK(BM_SteadyClockBaseline);

void BM_UptimeClockNow(benchmark::State& state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(UptimeClock::now());
}
BENCHMARK(BM_UptimeClockNow);

void BM_UptimeClockNowHighResolution(benchmark::State& state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(UptimeClock::nowHighResolution());
}
BENCHMARK(BM_UptimeClockNowHighResolution);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
