// Desktop capture on a real X server: the program starts its own Xvfb at
// 1920x1080 (without DAMAGE, so that every tick reads the screen) and skips
// with a message when there is none.
//
// One tick of the desktop grabber to a 480-wide picture, read on the CPU and
// scaled by the server ("hardware"), against two baselines: the X server's
// own copy of the whole root window (a bare xcb_shm_get_image) and a memcpy
// of a frame of that size. The CPU tick through plain GetImage (a server
// without MIT-SHM) shows what a remote display costs.
//
// Capture to LED: from the start of a tick to the Art-Net datagram of
// instance 0's 300 LEDs on loopback, the frame taking the daemon's road (the
// grabber's thread, the main thread, the instance's thread); its baseline is
// the instance's setInputImage to the datagram with a picture of the same
// size, plus the tick above.

#include "ArtNetPipeline.h"
#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <common/XvfbServer.h>

#include <grabber/DxGrabber.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QThread>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace benchpipeline;
using testsupport::XDrawing;
using testsupport::XvfbServer;

namespace {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kOutputWidth = 480;

// A picture with detail everywhere, drawn on the root window once.
Image<ColorRgb> naturalPicture()
{
	Image<ColorRgb> picture(kScreenWidth, kScreenHeight);
	for (int y = 0; y < kScreenHeight; ++y)
		for (int x = 0; x < kScreenWidth; ++x)
			picture(unsigned(x), unsigned(y)) = ColorRgb(uint8_t(x * 255 / kScreenWidth), uint8_t(y * 255 / kScreenHeight),
				uint8_t((x ^ y) & 0xff));
	return picture;
}

// The program's X servers, one with and one without MIT-SHM, started on
// first use and stopped at the end of main.
std::map<bool, std::unique_ptr<XvfbServer>> servers;

// DISPLAY names the server asked for. Null (after skipping the benchmark
// with a message) when there is none.
XvfbServer* useServer(benchmark::State& state, bool sharedMemory = true)
{
	if (!XvfbServer::available())
	{
		state.SkipWithError("Xvfb is not installed: there is no desktop to capture");
		return nullptr;
	}
	std::unique_ptr<XvfbServer>& server = servers[sharedMemory];
	if (server == nullptr)
	{
		QStringList extensions{ QStringLiteral("-extension"), QStringLiteral("DAMAGE") };
		if (!sharedMemory)
			extensions << QStringLiteral("-extension") << QStringLiteral("MIT-SHM");
		server = std::make_unique<XvfbServer>(kScreenWidth, kScreenHeight, 24, extensions);
		if (server->isRunning())
		{
			XDrawing drawing(server->display());
			drawing.putImage(0, 0, naturalPicture());
		}
	}
	if (!server->isRunning())
	{
		state.SkipWithError("Xvfb did not start: there is no desktop to capture");
		return nullptr;
	}
	qputenv("DISPLAY", server->display().toLatin1());
	qunsetenv("WAYLAND_DISPLAY");
	return server.get();
}

// A desktop grabber set up for the 480-wide picture, started and stopped
// again: its ticks are run by the benchmark.
std::unique_ptr<DxGrabber> readyGrabber(bool hardware)
{
	Logger::getInstance(QStringLiteral("DX11_SYSTEM:BENCH"))->setMinLevel(Logger::ERROR);
	auto grabber = std::make_unique<DxGrabber>(QStringLiteral("bench"), QStringLiteral("/nonexistent/orvexium"));
	grabber->setDeviceVideoStandard(QStringLiteral("auto"));
	grabber->trySetWidthHeight(kOutputWidth, kOutputWidth);
	grabber->setFramerate(10);
	grabber->enableHardwareAcceleration(hardware);
	if (!grabber->start())
		return nullptr;
	grabber->stop();
	return grabber;
}

} // namespace

// Baseline: the X server copies the whole root window into shared memory.
static void BM_BareShmGetImage(benchmark::State& state)
{
	if (useServer(state) == nullptr)
		return;
	xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
	const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
	const size_t bytes = size_t(kScreenWidth) * kScreenHeight * 4;
	const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
	void* memory = shmat(id, nullptr, 0);
	const xcb_shm_seg_t segment = xcb_generate_id(connection);
	std::free(xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, uint32_t(id), 0)));
	shmctl(id, IPC_RMID, nullptr);

	for (auto _ : state)
	{
		auto* reply = xcb_shm_get_image_reply(connection,
			xcb_shm_get_image(connection, screen->root, 0, 0, kScreenWidth, kScreenHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
				segment, 0),
			nullptr);
		if (reply == nullptr)
		{
			state.SkipWithError("the X server did not answer");
			break;
		}
		std::free(reply);
		benchmark::DoNotOptimize(memory);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
	shmdt(memory);
	xcb_disconnect(connection);
}
BENCHMARK(BM_BareShmGetImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: a memcpy of a frame of the screen's size.
static void BM_MemcpyFrame(benchmark::State& state)
{
	const size_t bytes = size_t(kScreenWidth) * kScreenHeight * 4;
	std::vector<uint8_t> source(bytes, 0x5a);
	std::vector<uint8_t> target(bytes);
	for (auto _ : state)
	{
		std::memcpy(target.data(), source.data(), bytes);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One tick: read the screen, make the 480-wide picture, emit it.
static void BM_DesktopTick(benchmark::State& state, bool hardware, bool sharedMemory)
{
	if (useServer(state, sharedMemory) == nullptr)
		return;
	std::unique_ptr<DxGrabber> grabber = readyGrabber(hardware);
	if (grabber == nullptr)
	{
		state.SkipWithError("the desktop grabber did not start");
		return;
	}
	int64_t frames = 0;
	QObject::connect(grabber.get(), &Grabber::SignalNewCapturedFrame, grabber.get(), [&frames](const Image<ColorRgb>& image) {
		frames += (image.width() == unsigned(kOutputWidth)) ? 1 : 0;
	});

	for (auto _ : state)
		grabber->grabFrame();
	if (frames != int64_t(state.iterations()))
		state.SkipWithError("a tick gave no 480-wide picture");
}
BENCHMARK_CAPTURE(BM_DesktopTick, cpu, false, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DesktopTick, hardware, true, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DesktopTick, cpu_plain_getimage, false, false)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline of the capture-to-LED latency: a 480x270 picture handed to the
// instance until the first LED frame that shows it.
static void BM_SetInputImageToDatagram(benchmark::State& state)
{
	Pipeline pipeline(false);
	if (!pipeline.ready())
	{
		state.SkipWithError("the instance did not start");
		return;
	}
	const Image<ColorRgb> pictures[2] = { uniformPicture(40, kOutputWidth, 270), uniformPicture(200, kOutputWidth, 270) };
	std::optional<int> previous = settleDark(pipeline, pictures[0]);
	std::vector<double> latencies;
	bool bright = true;
	for (auto _ : state)
	{
		const Clock::time_point start = Clock::now();
		const std::optional<int> red = pipeline.showAndWait(pictures[bright ? 1 : 0], bright, previous.value_or(0));
		if (!recordLatency(state, latencies, start, red))
			break;
		previous = red;
		bright = !bright;
	}
	state.counters["median_ms"] = percentile(latencies, 0.5);
}
BENCHMARK(BM_SetInputImageToDatagram)->UseManualTime()->Unit(benchmark::kMillisecond);

// Capture to LED: the screen alternates between dark and bright (drawn before
// the clock starts); from the start of the tick in the grabber's thread to
// the first LED frame that shows the change.
static void BM_CaptureToDatagram(benchmark::State& state, bool hardware)
{
	XvfbServer* server = useServer(state);
	if (server == nullptr)
		return;
	Pipeline pipeline(false, true);
	if (!pipeline.ready())
	{
		state.SkipWithError("the instance did not start");
		return;
	}
	DxGrabber* grabber = readyGrabber(hardware).release();
	if (grabber == nullptr)
	{
		state.SkipWithError("the desktop grabber did not start");
		return;
	}

	// The daemon's road: the grabber's thread, the hub in this thread, the instance's thread.
	GlobalSignals* hub = GlobalSignals::getInstance();
	QObject::connect(grabber, &Grabber::SignalNewCapturedFrame, hub, [hub](const Image<ColorRgb>& image) {
		emit hub->SignalNewSystemImage(QStringLiteral("DX11_SYSTEM:BENCH"), image);
	});
	QThread thread;
	grabber->moveToThread(&thread);
	thread.start();
	auto tick = [grabber]() { QMetaObject::invokeMethod(grabber, &DxGrabber::grabFrame, Qt::QueuedConnection); };

	XDrawing drawing(server->display());
	const QRect screen(0, 0, kScreenWidth, kScreenHeight);
	drawing.fill(screen, ColorRgb(40, 40, 40));
	tick();
	std::optional<int> previous;
	for (int i = 0; i < 50; ++i)
	{
		const std::optional<int> red = pipeline.receiver().nextFrame(300, true);
		if (!red.has_value())
			break;
		previous = red;
	}
	pipeline.receiver().drain();

	std::vector<double> latencies;
	bool bright = true;
	for (auto _ : state)
	{
		state.PauseTiming();
		drawing.fill(screen, bright ? ColorRgb(200, 200, 200) : ColorRgb(40, 40, 40));
		state.ResumeTiming();

		const Clock::time_point start = Clock::now();
		tick();
		std::optional<int> red;
		while ((red = pipeline.receiver().nextFrame(kWaitMs, true)).has_value())
			if (bright ? *red > previous.value_or(0) : *red < previous.value_or(255))
				break;
		if (!recordLatency(state, latencies, start, red))
			break;
		previous = red;
		bright = !bright;
	}
	state.counters["median_ms"] = percentile(latencies, 0.5);

	QMetaObject::invokeMethod(grabber, [grabber]() { grabber->moveToThread(QCoreApplication::instance()->thread()); },
		Qt::BlockingQueuedConnection);
	thread.quit();
	thread.wait();
	delete grabber;
}
BENCHMARK_CAPTURE(BM_CaptureToDatagram, cpu, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CaptureToDatagram, hardware, true)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	benchsupport::StdoutForResults output;
	QCoreApplication app(argc, argv);
	if (!output.initialize(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	servers.clear();
	return 0;
}
