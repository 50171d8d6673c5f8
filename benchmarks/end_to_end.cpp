// The whole LED path on loopback: a 1920x1080 picture handed to instance 0
// with setInputImage until the Art-Net datagrams of its 300 LEDs arrive at a
// UDP socket of this program. Latency (median and 99th percentile, ms) and the
// frames per second that arrive while pictures are fed continuously, with
// smoothing off and on. The baseline is the loopback itself: one datagram of
// the same size sent from this thread to the same socket.

#include "ArtNetPipeline.h"
#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QUdpSocket>

#include <chrono>
#include <optional>
#include <vector>

using namespace benchpipeline;

// Each iteration alternates the picture between dark and bright and measures
// until the first frame that shows the change.
static void BM_EndToEndLatency(benchmark::State& state, bool smoothing)
{
	Pipeline pipeline(smoothing);
	if (!pipeline.ready())
	{
		state.SkipWithError("the instance did not start");
		return;
	}
	const Image<ColorRgb> pictures[2] = { uniformPicture(40), uniformPicture(200) };
	std::optional<int> previous = settleDark(pipeline, pictures[0]);
	if (!previous.has_value())
	{
		state.SkipWithError("no frame arrived");
		return;
	}

	std::vector<double> latencies;
	bool bright = true;
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		const std::optional<int> red = pipeline.showAndWait(pictures[bright ? 1 : 0], bright, *previous);
		if (!recordLatency(state, latencies, start, red))
			break;

		state.PauseTiming();
		// With smoothing the output settles before the next change.
		previous = smoothing ? settleDark(pipeline, pictures[bright ? 1 : 0]) : red;
		if (!previous.has_value())
			previous = red;
		bright = !bright;
		state.ResumeTiming();
	}
	state.counters["median_ms"] = percentile(latencies, 0.5);
	state.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK_CAPTURE(BM_EndToEndLatency, no_smoothing, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EndToEndLatency, smoothing, true)->UseManualTime()->Unit(benchmark::kMillisecond);

// Pictures are fed continuously, a new one for each frame that arrives; the
// counter is the number of complete frames arriving per second.
static void BM_EndToEndThroughput(benchmark::State& state, bool smoothing)
{
	Pipeline pipeline(smoothing);
	if (!pipeline.ready())
	{
		state.SkipWithError("the instance did not start");
		return;
	}
	const Image<ColorRgb> pictures[2] = { uniformPicture(40), uniformPicture(200) };
	if (!settleDark(pipeline, pictures[0]).has_value())
	{
		state.SkipWithError("no frame arrived");
		return;
	}

	// Two pictures in flight: the instance maps the next one while the device
	// sends the previous one.
	int64_t frames = 0;
	size_t next = 1;
	const Clock::time_point start = Clock::now();
	pipeline.setPicture(pictures[1]);
	pipeline.setPicture(pictures[0]);
	for (auto _ : state)
	{
		if (!pipeline.receiver().nextFrame().has_value())
		{
			state.SkipWithError("no frame arrived");
			break;
		}
		++frames;
		pipeline.setPicture(pictures[next]);
		next ^= 1;
	}
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	state.counters["fps"] = seconds > 0.0 ? static_cast<double>(frames) / seconds : 0.0;
}
BENCHMARK_CAPTURE(BM_EndToEndThroughput, no_smoothing, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EndToEndThroughput, smoothing, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one datagram of the same size through loopback to the same kind of socket.
static void BM_LoopbackDatagram(benchmark::State& state)
{
	ArtNetReceiver receiver;
	QUdpSocket sender;
	QByteArray datagram(18 + kLedCount * 3, '\1');
	datagram[16] = static_cast<char>((kLedCount * 3) >> 8);
	datagram[17] = static_cast<char>((kLedCount * 3) & 0xFF);
	for (auto _ : state)
	{
		sender.writeDatagram(datagram, QHostAddress::LocalHost, receiver.port());
		if (!receiver.nextFrame().has_value())
		{
			state.SkipWithError("no datagram arrived");
			break;
		}
	}
}
BENCHMARK(BM_LoopbackDatagram)->Unit(benchmark::kMicrosecond)->UseRealTime();

ORVEXIUM_BENCHMARK_MAIN_WITH_EVENT_LOOP()
