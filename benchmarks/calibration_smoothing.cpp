// Per-frame cost of the LED colour chain: calibration of a whole frame in
// cube and classic mode, and one smoothing step (linear and alternative) on
// the LED device clock. The baseline is a plain copy of the same LED buffer:
// - BM_CopyLedBuffer: std::vector assignment (the C library's memcpy, which
//   picks the widest vector unit of the machine at run time);
// - BM_CopyLedBufferSse2: the same copy 16 bytes at a time, the vector width
//   the smoothing step itself is built for (portable x86-64 baseline).
// The linear tick runs twice: with time frozen (every channel moves by one,
// the slowest settling), and with time advancing 40 ms per tick towards
// targets 200 ms away (the general multiply path, k between 52 and 128).

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <base/Smoothing.h>
#include <led-strip/LedCalibration.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <chrono>
#include <cstring>
#include <vector>

namespace {

std::vector<ColorRgb> makeFrame(size_t count, int seed)
{
	std::vector<ColorRgb> frame(count);
	for (size_t i = 0; i < count; ++i)
	{
		const size_t v = i * 7 + static_cast<size_t>(seed) * 101;
		frame[i] = ColorRgb(static_cast<uint8_t>(v % 256), static_cast<uint8_t>((v * 3) % 256),
			static_cast<uint8_t>((v * 11) % 256));
	}
	return frame;
}

void quietLogs()
{
	for (const char* name : { "SMOOTHING0", "LED_CALIBRATION0", "COLORSPACE_CALIBRATION0" })
		Logger::getInstance(name)->setMinLevel(Logger::ERROR);
}

// The stand-in for the owning instance: only the members smoothing connects to.
class BenchInstance : public QObject
{
	Q_OBJECT

signals:
	void SignalUpdateLeds(const std::vector<ColorRgb>& ledValues);
	void SignalSmoothingRestarted(int suggestedInterval);
	void SignalRequestComponent(orvexium::Components component, bool enabled);

public slots:
	void setNewComponentState(orvexium::Components, bool) {}
	void update() {}
};

// Time stands still, so every tick is a step (never the settled state).
int64_t frozenNow()
{
	return 0;
}

// Time that the benchmark loop advances itself.
int64_t steppedTime = 0;
int64_t steppedNow()
{
	return steppedTime;
}

} // namespace

static void BM_CopyLedBuffer(benchmark::State& state)
{
	const std::vector<ColorRgb> source = makeFrame(static_cast<size_t>(state.range(0)), 1);
	std::vector<ColorRgb> target(source.size());
	for (auto _ : state)
	{
		target.assign(source.begin(), source.end());
		benchmark::DoNotOptimize(target.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyLedBuffer)->Arg(300)->Arg(1000)->Arg(10000);

static void BM_CopyLedBufferSse2(benchmark::State& state)
{
	const std::vector<ColorRgb> source = makeFrame(static_cast<size_t>(state.range(0)), 1);
	std::vector<ColorRgb> target(source.size());
	const size_t bytes = source.size() * sizeof(ColorRgb);
	for (auto _ : state)
	{
		const uint8_t* from = reinterpret_cast<const uint8_t*>(source.data());
		uint8_t* to = reinterpret_cast<uint8_t*>(target.data());
		size_t i = 0;
#if defined(__SSE2__)
		for (; i + 16 <= bytes; i += 16)
			_mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
				_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
#endif
		std::memcpy(to + i, from + i, bytes - i);
		benchmark::DoNotOptimize(target.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyLedBufferSse2)->Arg(300)->Arg(1000)->Arg(10000);

// Each iteration copies a fresh frame and calibrates it in place.
static void BM_Calibration(benchmark::State& state, bool classic)
{
	quietLogs();
	const int ledCount = static_cast<int>(state.range(0));
	const QJsonObject profile{ { "id", "bench" }, { "leds", "*" }, { "classic_config", classic },
		{ "red", QJsonArray{ 240, 10, 0 } }, { "green", QJsonArray{ 0, 230, 20 } }, { "yellow", QJsonArray{ 250, 200, 0 } },
		{ "gammaRed", 1.5 }, { "gammaGreen", 1.6 }, { "gammaBlue", 1.4 }, { "brightness", 90 },
		{ "brightnessCompensation", 50 }, { "backlightThreshold", 3 }, { "backlightColored", true },
		{ "temperatureRed", 250 }, { "saturationGain", 1.1 }, { "luminanceGain", 1.0 } };
	const LedCalibration calibration(0, ledCount, QJsonObject{ { "channelAdjustment", QJsonArray{ profile } } });

	const std::vector<ColorRgb> source = makeFrame(static_cast<size_t>(ledCount), 2);
	std::vector<ColorRgb> frame(source.size());
	for (auto _ : state)
	{
		frame.assign(source.begin(), source.end());
		calibration.applyCalibration(frame);
		benchmark::DoNotOptimize(frame.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Calibration, cube, false)->Arg(300)->Arg(10000);
BENCHMARK_CAPTURE(BM_Calibration, classic, true)->Arg(300)->Arg(10000);

// One clock tick with every channel on its way to a new target.
static void BM_SmoothingTick(benchmark::State& state, const char* type)
{
	quietLogs();
	const size_t ledCount = static_cast<size_t>(state.range(0));
	BenchInstance instance;
	const QJsonObject settings{ { "enable", true }, { "type", type }, { "time_ms", 5000 }, { "updateFrequency", 50 },
		{ "continuousOutput", false } };
	Smoothing* smoothing = new Smoothing(QJsonDocument(settings), &instance, 0);
	smoothing->setTimeSource(&frozenNow);

	const std::vector<ColorRgb> frames[2] = { makeFrame(ledCount, 3), makeFrame(ledCount, 4) };
	smoothing->UpdateLedValues(frames[0]);
	smoothing->updateLeds(); // the first frame is taken as it is
	smoothing->UpdateLedValues(frames[1]);

	// With time frozen each step moves a channel by one; a new target every
	// 128 ticks keeps the channels moving.
	int64_t ticks = 0;
	for (auto _ : state)
	{
		smoothing->updateLeds();
		if ((++ticks & 127) == 0)
		{
			state.PauseTiming();
			smoothing->UpdateLedValues(frames[(ticks >> 7) & 1]);
			state.ResumeTiming();
		}
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_SmoothingTick, linear, "linear")->Arg(1000)->Arg(10000);

// Linear ticks 40 ms apart towards a new target 200 ms away every fourth
// tick: the steps use k of 52, 64, 86 and 128 in turn, never settling.
static void BM_SmoothingTickMovingTime(benchmark::State& state)
{
	quietLogs();
	const size_t ledCount = static_cast<size_t>(state.range(0));
	BenchInstance instance;
	const QJsonObject settings{ { "enable", true }, { "type", "linear" }, { "time_ms", 200 }, { "updateFrequency", 25 },
		{ "continuousOutput", false } };
	Smoothing* smoothing = new Smoothing(QJsonDocument(settings), &instance, 0);
	steppedTime = 1000;
	smoothing->setTimeSource(&steppedNow);

	const std::vector<ColorRgb> frames[2] = { makeFrame(ledCount, 3), makeFrame(ledCount, 4) };
	smoothing->UpdateLedValues(frames[0]);
	smoothing->updateLeds(); // the first frame is taken as it is
	smoothing->UpdateLedValues(frames[1]);

	// Only the tick is timed (by hand: pausing the timer every fourth tick
	// would cost more than the tick); the two clock reads are included.
	int64_t ticks = 0;
	for (auto _ : state)
	{
		steppedTime += 40;
		const auto start = std::chrono::steady_clock::now();
		smoothing->updateLeds();
		const auto end = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(end - start).count());
		if ((++ticks & 3) == 0)
			smoothing->UpdateLedValues(frames[(ticks >> 2) & 1]);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SmoothingTickMovingTime)->Arg(1000)->Arg(10000)->UseManualTime();

// The linear step alone on the same buffers, for one k: what a tick costs
// without its locks, clock read and signal.
static void BM_LinearStepOnly(benchmark::State& state)
{
	const size_t ledCount = static_cast<size_t>(state.range(0));
	const unsigned k = static_cast<unsigned>(state.range(1));
	const std::vector<ColorRgb> targets[2] = { makeFrame(ledCount, 3), makeFrame(ledCount, 4) };
	std::vector<ColorRgb> current = targets[0];
	int64_t steps = 0;
	for (auto _ : state)
	{
		// Alternate targets so the channels never settle.
		const std::vector<ColorRgb>& target = targets[(++steps >> 3) & 1];
		Smoothing::linearStepChannels(reinterpret_cast<uint8_t*>(current.data()),
			reinterpret_cast<const uint8_t*>(target.data()), current.size() * 3, k);
		benchmark::DoNotOptimize(current.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinearStepOnly)->Args({ 1000, 1 })->Args({ 1000, 64 })->Args({ 10000, 1 })->Args({ 10000, 64 });
BENCHMARK_CAPTURE(BM_SmoothingTick, alternative, "alternative")->Arg(1000)->Arg(10000);

ORVEXIUM_BENCHMARK_MAIN()

#include "calibration_smoothing.moc"
