// The grabber's frame gate on 1920x1080 frames.
//
// Manual signal detection on an all-dark frame, where every pixel of the
// detection rectangle (the default middle quarter) must be read, through the
// whole gate (statistics, detection, hand-over to the hub), beside a plain
// byte sum of the same rectangle: the least any check of those pixels costs.
// Target: the gate takes at most 1.5 times the sum.
//
// Automatic signal detection: recognition of the "no signal" board with a
// loaded calibration of 304 test points, per frame, on a picture and on the
// board itself.

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <grabber/Grabber.h>
#include <utils/Image.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

// A grabber without a device: only the base's frame paths run.
class GateGrabber : public Grabber
{
public:
	GateGrabber()
		: Grabber(QStringLiteral("/nonexistent"), QStringLiteral("bench_grabber"))
	{
		_actualWidth = WIDTH;
		_actualHeight = HEIGHT;
		_actualFPS = 60;
		_actualVideoFormat = nv12;
		_actualDeviceName = QStringLiteral("USB Video");
		_initialized = true;
	}

	bool init() override { return true; }
	void uninit() override {}
	bool start() override { return true; }
	void stop() override {}
	void setHdrToneMappingEnabled(int mode) override { _hdrToneMappingEnabled = mode; }
	void newWorkerFrameHandler(unsigned, Image<ColorRgb>, quint64, qint64) override {}
	void newWorkerFrameErrorHandler(unsigned, QString, quint64) override {}
};

Image<ColorRgb> filled(uint8_t r, uint8_t g, uint8_t b)
{
	Image<ColorRgb> image(WIDTH, HEIGHT);
	image.fillBox(0, 0, WIDTH - 1, HEIGHT - 1, r, g, b);
	return image;
}

// Colours the board shows at (x, y).
ColorRgb boardColor(int x, int y)
{
	return ColorRgb(uint8_t(x * 3 + y), uint8_t(y * 5 + 17), uint8_t(x + y * 7));
}

void BM_GateManualDarkFrame(benchmark::State& state)
{
	GateGrabber grabber;
	grabber.setSignalDetectionEnable(true);
	// 5 % per channel, as the settings' default; the signal is never lost
	// here, so every frame is read completely and handed on.
	grabber.setSignalThreshold(0.05, 0.05, 0.05, 1 << 30);
	const Image<ColorRgb> dark = filled(3, 2, 4);

	quint64 count = 0;
	for (auto _ : state)
		grabber.handleNewFrame(0, dark, ++count, 0);

	state.SetBytesProcessed(int64_t(state.iterations()) * (WIDTH / 2) * (HEIGHT / 2) * 3);
}
BENCHMARK(BM_GateManualDarkFrame)->Unit(benchmark::kMicrosecond);

// The baseline: every byte of the same rectangle summed.
void BM_BaselineRectangleSum(benchmark::State& state)
{
	const Image<ColorRgb> dark = filled(3, 2, 4);
	const int x0 = WIDTH / 4, x1 = WIDTH * 3 / 4, y0 = HEIGHT / 4, y1 = HEIGHT * 3 / 4;
	const size_t rowBytes = size_t(WIDTH) * 3;
	const size_t segment = size_t(x1 - x0) * 3;

	for (auto _ : state)
	{
		const uint8_t* pixels = dark.rawData();
		uint64_t sum = 0;
		for (int y = y0; y < y1; ++y)
		{
			const uint8_t* row = pixels + size_t(y) * rowBytes + size_t(x0) * 3;
			uint32_t rowSum = 0;
			for (size_t i = 0; i < segment; ++i)
				rowSum += row[i];
			sum += rowSum;
		}
		benchmark::DoNotOptimize(sum);
	}

	state.SetBytesProcessed(int64_t(state.iterations()) * (WIDTH / 2) * (HEIGHT / 2) * 3);
}
BENCHMARK(BM_BaselineRectangleSum)->Unit(benchmark::kMicrosecond);

// Recognition with a loaded 304-point calibration; 0: a picture (no point
// matches), 1: the board (every point matches, the signal is lost).
void BM_AutomaticRecognition(benchmark::State& state)
{
	GateGrabber grabber;
	grabber.setAutoSignalParams(false, 9, 90, 1000, 0);

	QList<DetectionAutomatic::SignalPoint> points = DetectionAutomatic::buildTestPoints(WIDTH, HEIGHT);
	for (DetectionAutomatic::SignalPoint& p : points)
	{
		const ColorRgb c = boardColor(p.x, p.y);
		p.red = c.red;
		p.green = c.green;
		p.blue = c.blue;
	}
	grabber.loadCalibration(grabber.getSignature(), 100, WIDTH, HEIGHT, points, points);

	Image<ColorRgb> frame = filled(40, 90, 160);
	if (state.range(0) == 1)
		for (const DetectionAutomatic::SignalPoint& p : points)
			frame(unsigned(p.x), unsigned(p.y)) = boardColor(p.x, p.y);

	int64_t now = 1000;
	for (auto _ : state)
		benchmark::DoNotOptimize(grabber.checkSignalDetectionAutomatic(frame, now += 16));

	state.counters["points"] = double(points.size());
}
BENCHMARK(BM_AutomaticRecognition)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
