// Capturing: frames from the device through the decoding workers to the hub.

#include "VideoGrabberTestSupport.h"

#include <common/StdoutCapture.h>
#include <common/TestClock.h>

#include <utils/LutLoader.h>
#include <utils/MemoryBuffer.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <cstring>
#include <random>

using namespace videotest;

namespace {

constexpr int WIDTH = 64;
constexpr int HEIGHT = 32;

// A YUYV frame that tells its number by its luma.
std::vector<uint8_t> numbered(int number)
{
	return yuyvFrame(WIDTH, HEIGHT, uint8_t(10 + 10 * number), 128, 128);
}

// The numbers of the frames that reached the hub, in order.
std::vector<int> numbersAtHub(const HubRecorder& hub)
{
	std::vector<int> numbers;
	for (const HubRecorder::Frame& frame : hub.frames())
		numbers.push_back((frame.image(0, 0).red - 10) / 10);
	return numbers;
}

} // namespace

class CaptureTest : public VideoGrabberTest
{
protected:
	TestMFGrabber& startCamera(int workers, uint32_t fourcc = V4L2_PIX_FMT_YUYV, int width = WIDTH, int height = HEIGHT)
	{
		_device->setNodes({ FakeV4L2Device::camera("/dev/video0", "Camera", fourcc, uint32_t(width), uint32_t(height)) });
		TestMFGrabber& g = makeGrabber(workers);
		EXPECT_TRUE(g.start());
		return g;
	}
};

// Software decimation 3: frames 0, 3 and 6 are decoded.
TEST_F(CaptureTest, DecimationPassesEveryThirdFrame)
{
	HubRecorder hub;
	TestMFGrabber& g = startCamera(1);
	g.setFpsSoftwareDecimation(3);

	for (int number = 0; number <= 6; ++number)
	{
		if (number % 3 == 0)
			ASSERT_TRUE(feedDecoded(numbered(number))) << number;
		else
			ASSERT_TRUE(feed(numbered(number))) << number;
	}
	g.stop();
	EXPECT_EQ(numbersAtHub(hub), (std::vector<int>{ 0, 3, 6 }));
}

class WorkerPoolTest : public CaptureTest, public ::testing::WithParamInterface<int>
{
};

// Each worker holds its frame until this thread takes its result: with all
// of them busy the next frame is dropped, not queued. A single worker
// decodes in the capture thread, several in threads of their own.
TEST_P(WorkerPoolTest, FramesFindingEveryWorkerBusyAreDropped)
{
	const int workers = GetParam();
	HubRecorder hub;
	TestMFGrabber& g = startCamera(workers);
	ASSERT_EQ(g._workerManager.workerCount(), workers);

	// No event loop runs here until every worker holds a result.
	for (int number = 0; number < workers; ++number)
	{
		ASSERT_TRUE(feed(numbered(number)));
		ASSERT_TRUE(hub.waitForFrames(size_t(number) + 1)) << number;
	}
	ASSERT_TRUE(feed(numbered(workers)));

	ASSERT_TRUE(waitFor([&]() { return g.results == workers; }));
	ASSERT_TRUE(feedDecoded(numbered(workers + 1)));

	// Every decode has ended once the grabber stopped.
	g.stop();
	std::vector<int> expected;
	for (int number = 0; number < workers; ++number)
		expected.push_back(number);
	expected.push_back(workers + 1);
	std::vector<int> numbers = numbersAtHub(hub);
	std::sort(numbers.begin(), numbers.end());
	EXPECT_EQ(numbers, expected);

	for (const HubRecorder::Frame& frame : hub.frames())
	{
		if (workers == 1)
			EXPECT_EQ(frame.thread, _device->captureThread());
		else
			EXPECT_NE(frame.thread, _device->captureThread());
		EXPECT_NE(frame.thread, std::this_thread::get_id());
	}
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerPoolTest, ::testing::Values(1, 2, 4));

// With several workers, a frame the decoder reads top-down is decoded while
// it is copied into the worker, right behind the copy. Every pixel of each
// frame (random bytes, padded lines) is what the decoder makes of the whole
// frame; the frames differ, so a row decoded before its copy would show the
// previous frame's bytes.
TEST_F(CaptureTest, FramesDecodedBehindTheirCopyAreWhole)
{
	LutLoader table;
	table.loadLutFile(nullptr, yuyv, { QDir(lutDirectory()).filePath(testsupport::kLutFileName) });
	ASSERT_TRUE(table._lutBufferInit);

	struct Case
	{
		uint32_t fourcc;
		VideoPixelFormat format;
	};
	std::mt19937 random(11);
	for (const Case& c : { Case{ V4L2_PIX_FMT_NV12, nv12 }, Case{ V4L2_PIX_FMT_YUYV, yuyv } })
	{
		HubRecorder hub;
		FakeV4L2Device::Node node = FakeV4L2Device::camera("/dev/video0", "Camera", c.fourcc, 1280, 720);
		node.linePadding = 64;
		_device->setNodes({ node });
		TestMFGrabber& g = makeGrabber(2);
		ASSERT_TRUE(g.start());
		const int line = g._lineLength;
		const size_t size = FrameDecoder::frameSize(c.format, 1280, 720, line);
		ASSERT_GT(size, 0u);

		std::vector<std::vector<uint8_t>> frames;
		for (int number = 0; number < 3; ++number)
		{
			std::vector<uint8_t> frame(size);
			for (uint8_t& b : frame)
				b = uint8_t(random());
			ASSERT_TRUE(feedDecoded(frame)) << number;
			frames.push_back(std::move(frame));
		}
		g.stop();

		const std::vector<HubRecorder::Frame> delivered = hub.frames();
		ASSERT_EQ(delivered.size(), frames.size());
		for (size_t i = 0; i < frames.size(); ++i)
		{
			Image<ColorRgb> whole;
			FrameDecoder::processImage(0, 0, 0, 0, frames[i].data(), nullptr, 1280, 720, line, c.format, table._lut.data(), whole,
				false, frames[i].size());
			const Image<ColorRgb>& image = delivered[i].image;
			ASSERT_EQ(image.width(), whole.width());
			ASSERT_EQ(image.height(), whole.height());
			EXPECT_EQ(std::memcmp(image.rawData(), whole.rawData(), size_t(whole.size())), 0) << "frame " << i << " " << c.fourcc;
		}
	}
}

// Without signal detection the worker delivers the picture itself and the
// grabber only counts a 1 × 1 notice; the minute's report says "(direct)".
TEST_F(CaptureTest, DirectDeliveryAndTheMinuteReport)
{
	testsupport::TestClock clock(120000);
	HubRecorder hub;
	TestMFGrabber& g = startCamera(2);

	for (int number = 0; number < 3; ++number)
		ASSERT_TRUE(feedDecoded(numbered(number)));
	EXPECT_TRUE(g._frameStatDirect);
	EXPECT_EQ(g._frameStatCount, 3);
	ASSERT_EQ(hub.frameCount(), 3u);
	for (const HubRecorder::Frame& frame : hub.frames())
	{
		EXPECT_EQ(frame.name, QStringLiteral("Camera"));
		EXPECT_EQ(frame.image.width(), unsigned(WIDTH));
		EXPECT_EQ(frame.image.height(), unsigned(HEIGHT));
	}
	EXPECT_TRUE(hub.reports().empty());

	clock.advance(60000);
	ASSERT_TRUE(feedDecoded(numbered(3)));
	const std::vector<PerformanceReport> reports = hub.reports();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0].type, int(orvexium::VIDEO_GRABBER));
	EXPECT_EQ(reports[0].id, -1);
	EXPECT_EQ(reports[0].name, QStringLiteral("Camera (direct)"));
	EXPECT_EQ(reports[0].token, 3);
	EXPECT_EQ(reports[0].param3, 3);
	EXPECT_EQ(reports[0].param4, 0);
	EXPECT_DOUBLE_EQ(reports[0].param1, 3.0 / 60.0);
	// The new window holds the frame that opened it.
	EXPECT_EQ(g._frameStatCount, 1);
}

// MJPEG: a quarter frame at half scale; 4:4:4 cannot go through the LUT,
// which tone mapping needs, but decodes without it.
TEST_F(CaptureTest, MjpegFrames)
{
	LogSpy log({ GRABBER_LOG });
	HubRecorder hub;
	_device->setNodes({ FakeV4L2Device::camera("/dev/video0", "Camera", V4L2_PIX_FMT_MJPEG, 1920, 1080) });
	TestMFGrabber& g = makeGrabber(2);
	g.setQFrameDecimation(1);
	ASSERT_TRUE(g.start());

	const ColorRgb color(200, 100, 50);
	const std::vector<uint8_t> frame422 = jpegFrame(1920, 1080, color, TJSAMP_422);
	const std::vector<uint8_t> frame444 = jpegFrame(1920, 1080, color, TJSAMP_444);

	ASSERT_TRUE(feedDecoded(frame422));
	ASSERT_EQ(hub.frameCount(), 1u);
	Image<ColorRgb> image = hub.frames()[0].image;
	EXPECT_EQ(image.width(), 960u);
	EXPECT_EQ(image.height(), 540u);
	EXPECT_TRUE(sameColor(image(480, 270), color, 3)) << describe(image(480, 270));

	g.setHdrToneMappingEnabled(1);
	ASSERT_TRUE(feedDecoded(frame444));
	EXPECT_EQ(g.errors, 1);
	EXPECT_TRUE(log.contains("Unsupported MJPEG/YUV format. Please contact Orvexium developers! (info: UNSUPPORTED YUV DECODER: 0)"));

	// 4:2:2 goes through the tone-mapping table: (255 − Y, U, V) of the
	// JPEG's own YUV, about (124, 86, 182) for this colour.
	ASSERT_TRUE(feedDecoded(frame422));
	ASSERT_EQ(hub.frameCount(), 2u);
	image = hub.frames()[1].image;
	EXPECT_TRUE(sameColor(image(480, 270), lutTableColor(1, 124, 86, 182), 3)) << describe(image(480, 270));

	g.setHdrToneMappingEnabled(0);
	ASSERT_TRUE(feedDecoded(frame444));
	ASSERT_EQ(hub.frameCount(), 3u);
	image = hub.frames()[2].image;
	EXPECT_EQ(image.width(), 960u);
	EXPECT_TRUE(sameColor(image(480, 270), color, 3)) << describe(image(480, 270));
}

// V4L2's RGB rows run top-down: the picture arrives upright, and the crop
// cuts the rows it names.
TEST_F(CaptureTest, RgbFramesUpright)
{
	auto rowColor = [](int row) { return ColorRgb(uint8_t(row * 7), uint8_t(255 - row * 5), uint8_t(row)); };
	struct Case
	{
		uint32_t fourcc;
		int bytesPerPixel;
	};
	for (const Case& c : { Case{ V4L2_PIX_FMT_BGR24, 3 }, Case{ V4L2_PIX_FMT_XBGR32, 4 }, Case{ V4L2_PIX_FMT_BGR32, 4 } })
	{
		HubRecorder hub;
		TestMFGrabber& g = startCamera(1, c.fourcc);
		const std::vector<uint8_t> frame = bgrFrame(WIDTH, HEIGHT, c.bytesPerPixel, rowColor);
		ASSERT_TRUE(feedDecoded(frame));
		g.setCropping(0, 0, 2, 6);
		ASSERT_TRUE(feedDecoded(frame));
		g.stop();

		const std::vector<HubRecorder::Frame> frames = hub.frames();
		ASSERT_EQ(frames.size(), 2u);
		const Image<ColorRgb>& whole = frames[0].image;
		const Image<ColorRgb>& cropped = frames[1].image;
		ASSERT_EQ(whole.height(), unsigned(HEIGHT));
		ASSERT_EQ(cropped.height(), unsigned(HEIGHT - 8));
		for (int y = 0; y < HEIGHT; ++y)
			EXPECT_TRUE(sameColor(whole(5, unsigned(y)), rowColor(y))) << "row " << y << ": " << describe(whole(5, unsigned(y)));
		for (int y = 0; y < HEIGHT - 8; ++y)
			EXPECT_TRUE(sameColor(cropped(5, unsigned(y)), rowColor(y + 2))) << "cropped row " << y;
	}
}

// Without a LUT a YUV frame shows the placeholder and asks for the table;
// once the file is there, the next frame loads it.
TEST_F(CaptureTest, MissingLutShowsThePlaceholderUntilTheTableIsThere)
{
	_device->setNodes({ FakeV4L2Device::camera("/dev/video0", "Camera", V4L2_PIX_FMT_YUYV, WIDTH, HEIGHT) });
	HubRecorder hub;
	TestMFGrabber& g = makeGrabber(1, emptyDirectory());
	ASSERT_TRUE(g.start());
	EXPECT_FALSE(g._lutBufferInit);

	ASSERT_TRUE(feed(numbered(1)));
	ASSERT_TRUE(waitFor([&]() { return hub.lutRequests() == 1; }));
	ASSERT_EQ(hub.frameCount(), 1u);
	const Image<ColorRgb> placeholder = hub.frames()[0].image;
	EXPECT_EQ(placeholder.width(), unsigned(WIDTH));
	EXPECT_EQ(placeholder.height(), unsigned(HEIGHT));
	EXPECT_EQ(hub.frames()[0].name, QStringLiteral("Camera"));

	ASSERT_TRUE(QFile::link(QDir(lutDirectory()).filePath(testsupport::kLutFileName),
		QDir(emptyDirectory()).filePath(testsupport::kLutFileName)));
	ASSERT_TRUE(feed(numbered(2)));
	ASSERT_TRUE(waitFor([&]() { return g._lutBufferInit; }));
	ASSERT_TRUE(feedDecoded(numbered(3)));

	EXPECT_EQ(hub.lutRequests(), 1);
	ASSERT_EQ(hub.frameCount(), 2u);
	EXPECT_TRUE(sameColor(hub.frames()[1].image(0, 0), lutTableColor(2, 40, 128, 128)));
}

// Switching the tone mapping while capturing replaces the table between
// frames; the same mode again changes nothing.
TEST_F(CaptureTest, ToneMappingSwitchWhileCapturing)
{
	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	HubRecorder hub;
	TestMFGrabber& g = startCamera(2);
	QSignalSpy states(&g, &Grabber::SignalSetNewComponentStateToAllInstances);
	const std::vector<uint8_t> frame = yuyvFrame(WIDTH, HEIGHT, 60, 100, 150);

	ASSERT_TRUE(feedDecoded(frame));
	g.setHdrToneMappingEnabled(1);
	EXPECT_TRUE(log.contains("setHdrToneMappingMode replacing LUT and restarting"));
	ASSERT_TRUE(feedDecoded(frame));
	g.setHdrToneMappingEnabled(1);
	EXPECT_TRUE(log.contains("setHdrToneMappingMode nothing changed: Fullscreen"));
	g.setHdrToneMappingEnabled(0);
	ASSERT_TRUE(feedDecoded(frame));

	const std::vector<HubRecorder::Frame> frames = hub.frames();
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_TRUE(sameColor(frames[0].image(3, 3), lutTableColor(2, 60, 100, 150)));
	EXPECT_TRUE(sameColor(frames[1].image(3, 3), lutTableColor(1, 60, 100, 150)));
	EXPECT_TRUE(sameColor(frames[2].image(3, 3), lutTableColor(2, 60, 100, 150)));

	ASSERT_EQ(states.size(), 2);
	EXPECT_EQ(states[0][0].value<orvexium::Components>(), orvexium::HDR);
	EXPECT_TRUE(states[0][1].toBool());
	EXPECT_FALSE(states[1][1].toBool());
}

// A table handed over while capturing (as the LUT calibrator does) is copied
// between frames and used from the next frame on; capture goes on.
TEST_F(CaptureTest, TableHandedOverWhileCapturing)
{
	HubRecorder hub;
	TestMFGrabber& g = startCamera(2);
	const std::vector<uint8_t> frame = yuyvFrame(WIDTH, HEIGHT, 60, 100, 150);
	ASSERT_TRUE(feedDecoded(frame));

	MemoryBuffer<uint8_t> table(size_t(LutLoader::LUT_TABLE_SIZE));
	for (size_t i = 0; i < table.size(); i += 3)
	{
		table.data()[i] = 7;
		table.data()[i + 1] = 8;
		table.data()[i + 2] = 9;
	}
	g.signalSetLutHandler(&table);
	ASSERT_TRUE(feedDecoded(frame));
	ASSERT_TRUE(feedDecoded(frame));

	const std::vector<HubRecorder::Frame> frames = hub.frames();
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_TRUE(sameColor(frames[0].image(3, 3), lutTableColor(2, 60, 100, 150)));
	EXPECT_TRUE(sameColor(frames[1].image(3, 3), ColorRgb(7, 8, 9))) << describe(frames[1].image(3, 3));
	EXPECT_TRUE(sameColor(frames[2].image(3, 3), ColorRgb(7, 8, 9)));
}

// A device that goes away ends the capture loop; stop and start resume it.
TEST_F(CaptureTest, UnpluggedDeviceEndsCaptureUntilRestarted)
{
	LogSpy log({ GRABBER_LOG });
	HubRecorder hub;
	TestMFGrabber& g = startCamera(1);
	ASSERT_TRUE(feedDecoded(numbered(0)));

	StdoutCapture printed;
	_device->unplug();
	ASSERT_TRUE(waitFor([&]() { return log.contains("V4L2: VIDIOC_DQBUF failed: No such device (errno 19); capture stops"); }));
	EXPECT_TRUE(printed.finish().contains(QStringLiteral("Source Reader error: 0x13")));
	EXPECT_TRUE(g.isInitialized());

	_device->replug();
	g.stop();
	ASSERT_TRUE(g.start());
	ASSERT_TRUE(feedDecoded(numbered(1)));
	EXPECT_EQ(numbersAtHub(hub), (std::vector<int>{ 0, 1 }));
}

// The pool stops after a worker was claimed for a frame and before its job
// runs: the job gives the worker back, so capture goes on once the pool runs
// again, and after a stop and start of the grabber as well.
TEST_F(CaptureTest, StopBetweenClaimAndRun)
{
	HubRecorder hub;
	TestMFGrabber& g = startCamera(1);

	uint64_t pollsAtStop = 0;
	_device->setOnRequeue([&](uint64_t polls) {
		g._workerManager.stop();
		pollsAtStop = polls;
	});
	ASSERT_TRUE(feed(numbered(0)));
	_device->setOnRequeue({});
	// The capture thread waits for the next frame: the job has ended.
	ASSERT_TRUE(_device->waitForPolls(pollsAtStop + 1));
	EXPECT_EQ(hub.frameCount(), 0u);

	// Again active without freeing any worker.
	g._workerManager.start(false);
	ASSERT_TRUE(feedDecoded(numbered(1)));

	g.stop();
	ASSERT_TRUE(g.start());
	ASSERT_TRUE(feedDecoded(numbered(2)));
	EXPECT_EQ(numbersAtHub(hub), (std::vector<int>{ 1, 2 }));
}

// A crop made for another size (automatic size accepts any) takes the whole
// frame and is reported once; a crop that fits cuts the frame.
TEST_F(CaptureTest, CropThatDoesNotFitTakesTheWholeFrame)
{
	LogSpy log({ GRABBER_LOG });
	HubRecorder hub;
	TestMFGrabber& g = startCamera(1);

	g.setCropping(40, 40, 0, 0);
	ASSERT_TRUE(feedDecoded(numbered(0)));
	ASSERT_TRUE(feedDecoded(numbered(1)));
	EXPECT_EQ(log.count("Rejecting invalid crop values: left: 40, right: 40, top: 0, bottom: 0, higher than height/width 32/64"), 1);

	g.setCropping(8, 8, 4, 4);
	ASSERT_TRUE(feedDecoded(numbered(2)));

	const std::vector<HubRecorder::Frame> frames = hub.frames();
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_EQ(frames[1].image.width(), unsigned(WIDTH));
	EXPECT_EQ(frames[1].image.height(), unsigned(HEIGHT));
	EXPECT_EQ(frames[2].image.width(), unsigned(WIDTH - 16));
	EXPECT_EQ(frames[2].image.height(), unsigned(HEIGHT - 8));
}

// Buffers without a frame are reported once until a frame comes between; a
// byte count beyond the buffer is cut to it.
TEST_F(CaptureTest, EmptyBrokenAndOverlongBuffers)
{
	LogSpy log({ GRABBER_LOG });
	HubRecorder hub;
	startCamera(1);

	const uint64_t before = _device->requeued();
	ASSERT_TRUE(_device->waitForQueuedBuffer());
	ASSERT_TRUE(_device->pushEmpty());
	ASSERT_TRUE(_device->waitForQueuedBuffer());
	ASSERT_TRUE(_device->pushFrame(numbered(0), V4L2_BUF_FLAG_ERROR));
	ASSERT_TRUE(_device->waitForRequeued(before + 2));
	EXPECT_EQ(log.count("Received empty image frame: Warning: receive empty sample"), 1);

	ASSERT_TRUE(_device->waitForQueuedBuffer());
	const int results = _grabber->results;
	ASSERT_TRUE(_device->pushFrame(numbered(1), 0, 1 << 30));
	ASSERT_TRUE(waitFor([&]() { return _grabber->results > results; }));
	EXPECT_EQ(numbersAtHub(hub), (std::vector<int>{ 1 }));

	ASSERT_TRUE(_device->waitForQueuedBuffer());
	ASSERT_TRUE(_device->pushEmpty());
	ASSERT_TRUE(_device->waitForRequeued(before + 4));
	EXPECT_EQ(log.count("Received empty image frame: Warning: receive empty sample"), 2);
}

// A result for a worker the pool does not have releases nothing.
TEST_F(CaptureTest, ResultsOfUnknownWorkers)
{
	LogSpy log({ GRABBER_LOG });
	TestMFGrabber& g = startCamera(4);
	g.newWorkerFrameHandler(4, Image<ColorRgb>(), 7, 0);
	g.newWorkerFrameErrorHandler(5, QStringLiteral("broken"), 8);
	EXPECT_TRUE(log.contains("Frame index = 7, index out of range"));
	EXPECT_TRUE(log.contains("Frame index = 8, index out of range"));
}
