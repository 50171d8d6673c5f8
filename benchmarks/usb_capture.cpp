// USB capture through the capture layer, fed by a fake device with natural
// frames (gradients, shapes, noise) and decoded through a smooth LUT.
//
// - Decoder_alone: the baseline, one thread decoding the same frames back to
//   back (FrameDecoder::processImage, JpegFrameDecoder::decode); frames/s.
//   As the grabber meets them, the frames lie in as many buffers as a
//   device gives, taken in turn, and the table is loaded as the grabber
//   loads it. Rates count wall-clock time, as the pool's do: on a shared
//   machine a thread's CPU time leaves out the time it waited for a core.
//   With threads:N, N such decoders side by side, each on frames of its
//   own: the rate the machine allows N decoding threads at once (memory
//   bandwidth shared), the ceiling for a pool of N workers.
// - Pool_throughput: the grabber with 1, 2 or 4 workers, frames offered as
//   fast as it takes buffers back (the fake device fills each buffer again
//   as it is given back); decoded frames/s and the share of the dequeued
//   frames that found every worker busy (drop_ratio).
// - Frame_copy: the copy of the frame into a worker, which every captured
//   frame pays before it is decoded, from the device's buffers in turn.
// - Worker_thread_start: starting and joining a thread for an empty job, the
//   price a thread per decode would pay; Worker_wake: handing the empty job
//   to a waiting thread and hearing back, what the workers pay.
// - Capture_to_led: frames paced at 60 fps, 4 workers, instance 0 without
//   smoothing sending Art-Net for 300 LEDs over loopback; the time from the
//   capture thread's DQBUF to the first datagram that shows the frame
//   (median, p99). Decode_to_led is its baseline in the same program: this
//   thread decodes the frame as a worker does (the same table, the picture
//   from the frame-buffer pool) and hands it to the instance
//   (setInputImage); the time until the datagram.
//
// Each frame carries a grey mark over LED 0's area whose level (one of
// eight, cycling) tells which frame a datagram shows. `nproc` is reported as
// a counter.

#include "ArtNetPipeline.h"
#include "BenchMain.h"
#include "NaturalFrames.h"

#include <benchmark/benchmark.h>

#include <common/FakeV4L2Device.h>

#include <grabber/GrabberWrapper.h>
#include <grabber/MFGrabber.h>
#include <led-strip/LedCalibration.h>
#include <utils/FrameDecoder.h>
#include <utils/GlobalSignals.h>
#include <utils/Image.h>
#include <utils/LutLoader.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchframes;
using namespace benchpipeline;
using testsupport::FakeV4L2Device;

constexpr int MARKS = 8;
// Frames measured per latency run: a 99th percentile of the default half
// second (some 50 frames) would be the single slowest one.
constexpr int LATENCY_SAMPLES = 300;
constexpr auto FRAME_INTERVAL = std::chrono::microseconds(16667);

int markLevel(int mark)
{
	return 40 + 24 * mark;
}

uint32_t fourccOf(VideoPixelFormat format)
{
	switch (format)
	{
		case yuyv:
			return V4L2_PIX_FMT_YUYV;
		case nv12:
			return V4L2_PIX_FMT_NV12;
		default:
			return V4L2_PIX_FMT_MJPEG;
	}
}

const char* nameOf(VideoPixelFormat format)
{
	return format == yuyv ? "yuyv" : format == nv12 ? "nv12" : "mjpeg";
}

// ------------------------------------------------------------------ frames

struct CaptureFrame
{
	VideoPixelFormat format = NO_CHANGE;
	int width = 0;
	int height = 0;
	int lineLength = 0;
	std::vector<uint8_t> bytes;
};

const std::vector<Rgb>& pictureOf(int width)
{
	static std::map<int, std::vector<Rgb>> pictures;
	std::vector<Rgb>& picture = pictures[width];
	if (picture.empty())
		picture = naturalPicture(width, width * 9 / 16);
	return picture;
}

// The mark covers LED 0's area (1% of the width, 10% of the height), made
// a little larger and aligned to whole JPEG blocks.
int markWidth(int width)
{
	return (width / 100 / 16 + 2) * 16;
}
int markHeight(int height)
{
	return (height / 10 / 16 + 2) * 16;
}

// The natural frame with a grey mark of that number (-1: none).
CaptureFrame makeFrame(VideoPixelFormat format, int width, int mark)
{
	CaptureFrame frame;
	frame.format = format;
	frame.width = width;
	frame.height = width * 9 / 16;
	const int mw = markWidth(width);
	const int mh = markHeight(frame.height);
	const uint8_t level = uint8_t(mark >= 0 ? markLevel(mark) : 0);

	if (format == mjpeg)
	{
		std::vector<Rgb> picture = pictureOf(width);
		if (mark >= 0)
			for (int y = 0; y < mh; ++y)
				for (int x = 0; x < mw; ++x)
					picture[size_t(y) * width + x] = Rgb{ level, level, level };
		frame.bytes = jpegOf(picture, width, frame.height, TJSAMP_422);
		frame.lineLength = width * 3;
		return frame;
	}

	static std::map<std::pair<int, int>, Frame> packed;
	Frame& base = packed[{ int(format), width }];
	if (base.bytes.empty())
		base = packFrame(format, pictureOf(width), width, frame.height);
	frame.bytes = base.bytes;
	frame.lineLength = base.lineLength;
	if (mark < 0)
		return frame;

	// The mark in YUV: luma `level`, neutral chroma.
	for (int y = 0; y < mh; ++y)
	{
		uint8_t* row = frame.bytes.data() + size_t(y) * frame.lineLength;
		if (format == yuyv)
		{
			for (int x = 0; x < mw; x += 2)
			{
				row[x * 2] = level;
				row[x * 2 + 1] = 128;
				row[x * 2 + 2] = level;
				row[x * 2 + 3] = 128;
			}
		}
		else
		{
			std::memset(row, level, size_t(mw));
			if (y % 2 == 0)
				std::memset(frame.bytes.data() + size_t(frame.height) * frame.lineLength + size_t(y / 2) * frame.lineLength, 128,
					size_t(mw));
		}
	}
	return frame;
}

// The mark's colour after decoding.
ColorRgb decodedMark(VideoPixelFormat format, int mark)
{
	const int level = markLevel(mark);
	if (format == mjpeg)
		return ColorRgb(uint8_t(level), uint8_t(level), uint8_t(level));
	const uint8_t* entry = smoothLut() + (size_t(level) + 256 * 128 + 65536 * 128) * 3;
	return ColorRgb(entry[0], entry[1], entry[2]);
}

// ------------------------------------------------------------------ set-up

// A user data directory with the smooth table as the table for YUV input
// without tone mapping (the others stay empty).
const QString& lutDirectory()
{
	static QTemporaryDir dir;
	static const bool written = [] {
		QFile file(QDir(dir.path()).filePath(QStringLiteral("lut_lin_tables.3d")));
		return file.open(QIODevice::WriteOnly) && file.resize(LutLoader::LUT_FILE_SIZE)
			&& file.seek(2 * LutLoader::LUT_TABLE_SIZE)
			&& file.write(reinterpret_cast<const char*>(smoothLut()), LutLoader::LUT_TABLE_SIZE) == LutLoader::LUT_TABLE_SIZE;
	}();
	static const QString path = written ? dir.path() : QString();
	return path;
}

// The table as the grabber has it: loaded from the user data directory.
const uint8_t* grabberLut()
{
	static LutLoader loader;
	static const bool loaded = [] {
		loader.loadLutFile(nullptr, yuyv, { QDir(lutDirectory()).filePath(QStringLiteral("lut_lin_tables.3d")) });
		return loader._lutBufferInit;
	}();
	return loaded ? loader._lut.data() : nullptr;
}

void quietLoggers()
{
	for (const char* name : { "MEDIA_FOUNDATION:AUTO", "Media Foundation:auto", "FrameDecoder" })
		Logger::getInstance(name)->setMinLevel(Logger::ERROR);
}

class BenchGrabber : public MFGrabber
{
public:
	BenchGrabber(int workers)
		: MFGrabber(QStringLiteral("auto"), lutDirectory(), workers)
	{
	}
};

class BenchWrapper : public GrabberWrapper
{
public:
	explicit BenchWrapper(int workers)
		: GrabberWrapper(QStringLiteral("Media Foundation:auto"))
	{
		attachGrabber(new BenchGrabber(workers));
	}
};

// A fake camera offering one mode, and a thread with an event loop for the
// grabber, as the daemon gives it.
class Camera
{
public:
	Camera(VideoPixelFormat format, int width)
		: _device(std::make_shared<FakeV4L2Device>())
		, _installation(_device)
	{
		quietLoggers();
		GlobalSignals::registerMetaTypes();
		_device->setNodes({ FakeV4L2Device::camera(QStringLiteral("/dev/video0"), "Bench camera", fourccOf(format),
			uint32_t(width), uint32_t(width * 9 / 16), 60) });
		_context.moveToThread(&_thread);
		_thread.start();
	}

	~Camera()
	{
		QThread* main = QThread::currentThread();
		inThread([this, main]() {
			_objects.clear();
			_context.moveToThread(main);
		});
		_thread.quit();
		_thread.wait();
	}

	template <typename F>
	void inThread(F&& call)
	{
		QMetaObject::invokeMethod(&_context, std::forward<F>(call), Qt::BlockingQueuedConnection);
	}

	// Keeps an object made in the grabber's thread until the camera goes.
	void keep(QObject* object) { _objects.emplace_back(object); }

	FakeV4L2Device& device() { return *_device; }

private:
	std::shared_ptr<FakeV4L2Device> _device;
	FakeV4L2Device::Installation _installation;
	QThread _thread;
	QObject _context;
	std::vector<std::unique_ptr<QObject>> _objects;
};

// Counts the frames the workers deliver to the hub.
class DeliveryCounter
{
public:
	DeliveryCounter()
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		_connection = QObject::connect(hub, &GlobalSignals::SignalNewVideoImage, hub,
			[this](const QString&, const Image<ColorRgb>&) {
				std::lock_guard<std::mutex> lock(_mutex);
				++_count;
				_changed.notify_all();
			},
			Qt::DirectConnection);
	}
	~DeliveryCounter() { QObject::disconnect(_connection); }

	uint64_t count()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _count;
	}

	bool waitBeyond(uint64_t count, int timeoutMs = kWaitMs)
	{
		std::unique_lock<std::mutex> lock(_mutex);
		return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return _count > count; });
	}

private:
	std::mutex _mutex;
	std::condition_variable _changed;
	uint64_t _count = 0;
	QMetaObject::Connection _connection;
};

void reportMachine(benchmark::State& state)
{
	state.counters["nproc"] = double(std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------- baselines

// The frame in as many buffers as the device gives, as the grabber finds it.
std::vector<std::vector<uint8_t>> deviceBuffers(const CaptureFrame& frame)
{
	return std::vector<std::vector<uint8_t>>(size_t(V4L2Capture::BUFFER_COUNT), frame.bytes);
}

// A decoder on its own, with the frame in buffers of its own taken in turn.
class LoneDecoder
{
public:
	LoneDecoder(const CaptureFrame& frame, const uint8_t* lut)
		: _frame(frame)
		, _buffers(deviceBuffers(frame))
		, _lut(lut)
	{
	}

	void decodeNext()
	{
		const std::vector<uint8_t>& bytes = _buffers[_next++ % _buffers.size()];
		if (_frame.format == mjpeg)
			_jpeg.decode(bytes.data(), bytes.size(), 0, 0, 0, 0, false, false, nullptr, _image);
		else
			FrameDecoder::processImage(0, 0, 0, 0, bytes.data(), nullptr, _frame.width, _frame.height, _frame.lineLength,
				_frame.format, _lut, _image, false, bytes.size());
		benchmark::DoNotOptimize(_image.rawData());
		benchmark::ClobberMemory();
	}

	bool decoded() const { return int(_image.width()) == _frame.width; }

private:
	const CaptureFrame& _frame;
	std::vector<std::vector<uint8_t>> _buffers;
	const uint8_t* _lut;
	size_t _next = 0;
	JpegFrameDecoder _jpeg;
	Image<ColorRgb> _image;
};

void decoderAlone(benchmark::State& state, VideoPixelFormat format, int width)
{
	const CaptureFrame frame = makeFrame(format, width, -1);
	const uint8_t* lut = grabberLut();
	if (lut == nullptr)
	{
		state.SkipWithError("no table");
		return;
	}
	LoneDecoder decoder(frame, lut);
	for (auto _ : state)
		decoder.decodeNext();
	if (!decoder.decoded())
		state.SkipWithError("decoding failed");
	state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	reportMachine(state);
}

// N lone decoders at once, each on a thread and frames of its own, counted
// as the pool's deliveries are.
void decodersSideBySide(benchmark::State& state, VideoPixelFormat format, int width, int threads)
{
	const CaptureFrame frame = makeFrame(format, width, -1);
	const uint8_t* lut = grabberLut();
	if (lut == nullptr)
	{
		state.SkipWithError("no table");
		return;
	}
	std::mutex mutex;
	std::condition_variable changed;
	uint64_t count = 0;
	std::atomic<bool> running{ true };
	std::vector<std::thread> decoders;
	for (int i = 0; i < threads; ++i)
		decoders.emplace_back([&]() {
			LoneDecoder decoder(frame, lut);
			while (running.load())
			{
				decoder.decodeNext();
				std::lock_guard<std::mutex> lock(mutex);
				++count;
				changed.notify_all();
			}
		});

	auto waitBeyond = [&](uint64_t seen) {
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&]() { return count > seen; });
	};
	// Every decoder has its buffers and its picture before the clock starts.
	bool ready = waitBeyond(uint64_t(threads));
	uint64_t before = 0;
	{
		std::lock_guard<std::mutex> lock(mutex);
		before = count;
	}
	const auto begin = std::chrono::steady_clock::now();
	uint64_t waited = before;
	for (auto _ : state)
	{
		if (!ready || !waitBeyond(waited++))
		{
			state.SkipWithError("decoding stopped");
			break;
		}
	}
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	uint64_t after = 0;
	{
		std::lock_guard<std::mutex> lock(mutex);
		after = count;
	}
	running = false;
	for (std::thread& decoder : decoders)
		decoder.join();

	state.counters["fps"] = seconds > 0.0 ? double(after - before) / seconds : 0.0;
	reportMachine(state);
}

// What every frame costs before decoding: its copy into a worker's kept buffer.
void frameCopy(benchmark::State& state, VideoPixelFormat format, int width)
{
	const CaptureFrame frame = makeFrame(format, width, -1);
	const std::vector<std::vector<uint8_t>> buffers = deviceBuffers(frame);
	std::vector<uint8_t> copy(frame.bytes.size() + 1);
	size_t next = 0;
	for (auto _ : state)
	{
		std::memcpy(copy.data(), buffers[next++ % buffers.size()].data(), frame.bytes.size());
		benchmark::DoNotOptimize(copy.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.bytes.size()));
	reportMachine(state);
}

class EmptyJob : public QThread
{
protected:
	void run() override {}
};

void workerThreadStart(benchmark::State& state)
{
	EmptyJob job;
	for (auto _ : state)
	{
		job.start();
		job.wait();
	}
	reportMachine(state);
}

// The same empty job handed to a thread that waits for it, as the workers do.
void workerWake(benchmark::State& state)
{
	std::mutex lock;
	std::condition_variable changed;
	bool waiting = false;
	bool done = false;
	bool quit = false;
	std::thread worker([&]() {
		std::unique_lock<std::mutex> held(lock);
		for (;;)
		{
			changed.wait(held, [&]() { return waiting || quit; });
			if (quit)
				return;
			waiting = false;
			done = true;
			changed.notify_all();
		}
	});
	for (auto _ : state)
	{
		std::unique_lock<std::mutex> held(lock);
		done = false;
		waiting = true;
		changed.notify_all();
		changed.wait(held, [&]() { return done; });
	}
	{
		std::lock_guard<std::mutex> held(lock);
		quit = true;
	}
	changed.notify_all();
	worker.join();
	reportMachine(state);
}

// ---------------------------------------------------------------- the pool

void poolThroughput(benchmark::State& state, VideoPixelFormat format, int width, int workers)
{
	const CaptureFrame frame = makeFrame(format, width, -1);
	Camera camera(format, width);
	DeliveryCounter delivered;
	bool started = false;
	camera.inThread([&]() {
		auto* grabber = new BenchGrabber(workers);
		camera.keep(grabber);
		grabber->setDeviceVideoStandard(QStringLiteral("auto"));
		started = grabber->start();
	});
	if (!started)
	{
		state.SkipWithError("the grabber did not start");
		return;
	}

	// A buffer is filled again as soon as the grabber gives it back.
	camera.device().startEndlessFrames(frame.bytes);
	if (!delivered.waitBeyond(0))
	{
		camera.device().stopEndlessFrames();
		state.SkipWithError("no frame was decoded");
		return;
	}
	const uint64_t dequeuedBefore = camera.device().dequeued();
	const uint64_t deliveredBefore = delivered.count();
	const auto begin = std::chrono::steady_clock::now();
	uint64_t waited = deliveredBefore;
	for (auto _ : state)
	{
		if (!delivered.waitBeyond(waited++))
		{
			state.SkipWithError("decoding stopped");
			break;
		}
	}
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	const double decoded = double(delivered.count() - deliveredBefore);
	const double dequeued = double(camera.device().dequeued() - dequeuedBefore);
	camera.device().stopEndlessFrames();

	state.counters["fps"] = seconds > 0.0 ? decoded / seconds : 0.0;
	state.counters["drop_ratio"] = dequeued > 0.0 ? std::max(0.0, 1.0 - decoded / dequeued) : 0.0;
	reportMachine(state);
}

// ------------------------------------------------------------ to the LEDs

// The eight marks as LED 0 shows them after the instance's calibration.
std::vector<int> markReds(VideoPixelFormat format, const QJsonObject& colorSection)
{
	std::vector<int> reds;
	for (int mark = 0; mark < MARKS; ++mark)
	{
		std::vector<ColorRgb> leds(kLedCount, decodedMark(format, mark));
		LedCalibration calibration(0, kLedCount, colorSection);
		calibration.applyCalibration(leds);
		reds.push_back(leds[0].red);
	}
	return reds;
}

// The mark whose red lies nearest, within half the smallest distance
// between two marks; -1 for none.
int markOf(int red, const std::vector<int>& reds)
{
	int spacing = 255;
	for (size_t a = 0; a < reds.size(); ++a)
		for (size_t b = a + 1; b < reds.size(); ++b)
			spacing = std::min(spacing, std::abs(reds[a] - reds[b]));
	for (int mark = 0; mark < MARKS; ++mark)
		if (2 * std::abs(red - reds[size_t(mark)]) < spacing)
			return mark;
	return -1;
}

std::vector<CaptureFrame> markedFrames(VideoPixelFormat format, int width)
{
	std::vector<CaptureFrame> frames;
	for (int mark = 0; mark < MARKS; ++mark)
		frames.push_back(makeFrame(format, width, mark));
	return frames;
}

void captureToLed(benchmark::State& state, VideoPixelFormat format, int width)
{
	// When the capture thread took which mark.
	struct Taken
	{
		int mark;
		std::chrono::steady_clock::time_point at;
		bool shown = false;
	};
	std::mutex takenMutex;
	std::vector<Taken> taken;
	const std::vector<CaptureFrame> frames = markedFrames(format, width);
	Camera camera(format, width);
	camera.device().setOnDequeue([&](const uint8_t* source) {
		const auto now = std::chrono::steady_clock::now();
		for (int mark = 0; mark < MARKS; ++mark)
			if (frames[size_t(mark)].bytes.data() == source)
			{
				std::lock_guard<std::mutex> lock(takenMutex);
				taken.push_back({ mark, now });
			}
	});

	// The grabber listens before the instance asks for video.
	camera.inThread([&]() {
		auto* wrapper = new BenchWrapper(4);
		camera.keep(wrapper);
		wrapper->setDeviceVideoStandard(QStringLiteral("auto"));
	});
	Pipeline pipeline(false, false, true);
	if (!pipeline.ready())
	{
		state.SkipWithError("the instance did not start");
		return;
	}
	const std::vector<int> reds = markReds(format, pipeline.colorSection());

	std::atomic<bool> feeding{ true };
	std::thread feeder([&]() {
		auto next = std::chrono::steady_clock::now();
		for (size_t i = 0; feeding.load(); ++i)
		{
			std::this_thread::sleep_until(next);
			next += FRAME_INTERVAL;
			camera.device().pushFrame(frames[i % MARKS].bytes);
		}
	});

	std::vector<double> latencies;
	for (auto _ : state)
	{
		bool measured = false;
		while (!measured)
		{
			const std::optional<int> red = pipeline.receiver().nextFrame();
			const auto arrival = std::chrono::steady_clock::now();
			if (!red.has_value())
				break;
			const int mark = markOf(*red, reds);
			if (mark < 0)
				continue;
			std::lock_guard<std::mutex> lock(takenMutex);
			for (auto frame = taken.rbegin(); frame != taken.rend(); ++frame)
			{
				if (frame->mark != mark || frame->at > arrival)
					continue;
				// The latest frame of this mark; repeated datagrams of it count once.
				if (!frame->shown)
				{
					frame->shown = true;
					const double seconds = std::chrono::duration<double>(arrival - frame->at).count();
					latencies.push_back(seconds * 1000.0);
					state.SetIterationTime(seconds);
					measured = true;
				}
				break;
			}
		}
		if (!measured)
		{
			state.SkipWithError("no frame arrived");
			break;
		}
	}
	feeding = false;
	feeder.join();

	size_t shown = 0;
	{
		std::lock_guard<std::mutex> lock(takenMutex);
		for (const Taken& frame : taken)
			shown += frame.shown ? 1 : 0;
		state.counters["not_shown_ratio"] = taken.empty() ? 0.0 : 1.0 - double(shown) / double(taken.size());
	}
	state.counters["median_ms"] = percentile(latencies, 0.5);
	state.counters["p99_ms"] = percentile(latencies, 0.99);
	reportMachine(state);
}

void decodeToLed(benchmark::State& state, VideoPixelFormat format, int width)
{
	const std::vector<CaptureFrame> frames = markedFrames(format, width);
	Pipeline pipeline(false);
	if (!pipeline.ready())
	{
		state.SkipWithError("the instance did not start");
		return;
	}
	const std::vector<int> reds = markReds(format, pipeline.colorSection());
	const uint8_t* lut = grabberLut();
	if (lut == nullptr)
	{
		state.SkipWithError("no table");
		return;
	}
	JpegFrameDecoder jpeg;

	std::vector<double> latencies;
	int mark = 0;
	for (auto _ : state)
	{
		mark = (mark + 1) % MARKS;
		const CaptureFrame& frame = frames[size_t(mark)];
		const auto begin = std::chrono::steady_clock::now();
		Image<ColorRgb> image;
		if (format == mjpeg)
			jpeg.decode(frame.bytes.data(), frame.bytes.size(), 0, 0, 0, 0, false, false, nullptr, image);
		else
			FrameDecoder::processImage(0, 0, 0, 0, frame.bytes.data(), nullptr, frame.width, frame.height, frame.lineLength, format,
				lut, image, false, frame.bytes.size());
		image.setBufferCacheSize();
		pipeline.setPicture(image);

		bool arrived = false;
		while (!arrived)
		{
			const std::optional<int> red = pipeline.receiver().nextFrame();
			if (!red.has_value())
				break;
			arrived = markOf(*red, reds) == mark;
		}
		if (!arrived)
		{
			state.SkipWithError("no frame arrived");
			break;
		}
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
		latencies.push_back(seconds * 1000.0);
		state.SetIterationTime(seconds);
	}
	state.counters["median_ms"] = percentile(latencies, 0.5);
	state.counters["p99_ms"] = percentile(latencies, 0.99);
	reportMachine(state);
}

// -------------------------------------------------------------- register

std::string sizeName(int width)
{
	return width == 1920 ? "1080p" : "2160p";
}

int registerAll()
{
	struct Source
	{
		VideoPixelFormat format;
		int width;
	};
	const Source pool[] = { { nv12, 1920 }, { nv12, 3840 }, { yuyv, 1920 }, { yuyv, 3840 }, { mjpeg, 1920 } };
	for (const Source& source : pool)
	{
		const std::string name = std::string(nameOf(source.format)) + "/" + sizeName(source.width);
		benchmark::RegisterBenchmark(("Decoder_alone/" + name).c_str(), decoderAlone, source.format, source.width)
			->Unit(benchmark::kMillisecond)
			->UseRealTime();
		for (int threads : { 2, 4 })
			benchmark::RegisterBenchmark(("Decoder_alone/" + name + "/threads:" + std::to_string(threads)).c_str(),
				decodersSideBySide, source.format, source.width, threads)
				->Unit(benchmark::kMillisecond)
				->UseRealTime();
		benchmark::RegisterBenchmark(("Frame_copy/" + name).c_str(), frameCopy, source.format, source.width)
			->Unit(benchmark::kMillisecond)
			->UseRealTime();
		for (int workers : { 1, 2, 4 })
			benchmark::RegisterBenchmark(("Pool_throughput/" + name + "/workers:" + std::to_string(workers)).c_str(),
				poolThroughput, source.format, source.width, workers)
				->Unit(benchmark::kMillisecond)
				->UseRealTime();
	}
	benchmark::RegisterBenchmark("Worker_thread_start", workerThreadStart)->Unit(benchmark::kMicrosecond)->UseRealTime();
	benchmark::RegisterBenchmark("Worker_wake", workerWake)->Unit(benchmark::kMicrosecond)->UseRealTime();

	const Source paced[] = { { nv12, 3840 }, { mjpeg, 1920 }, { mjpeg, 3840 } };
	for (const Source& source : paced)
	{
		const std::string name = std::string(nameOf(source.format)) + "/" + sizeName(source.width);
		benchmark::RegisterBenchmark(("Decode_to_led/" + name).c_str(), decodeToLed, source.format, source.width)
			->UseManualTime()
			->Iterations(LATENCY_SAMPLES)
			->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark(("Capture_to_led/" + name).c_str(), captureToLed, source.format, source.width)
			->UseManualTime()
			->Iterations(LATENCY_SAMPLES)
			->Unit(benchmark::kMillisecond);
	}
	return 0;
}

const int registered = registerAll();

} // namespace

ORVEXIUM_BENCHMARK_MAIN_WITH_EVENT_LOOP()
