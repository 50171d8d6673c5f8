// Opening a capture device: picture controls, the format with the driver's
// line length, the frame interval, the buffers, and each way it can fail.

#include "VideoGrabberTestSupport.h"

#include <grabber/V4L2Capture.h>

using namespace videotest;

class OpeningTest : public VideoGrabberTest
{
};

// Controls at 0 take the device default; lines padded by the driver are
// decoded with its line length and frames are measured against it.
TEST_F(OpeningTest, ControlsAndPaddedLines)
{
	FakeV4L2Device::Node node = FakeV4L2Device::camera("/dev/video0", "Camera", V4L2_PIX_FMT_NV12, 1920, 1080, 60);
	node.linePadding = 128;
	node.controls = {
		{ V4L2_CID_BRIGHTNESS, 0, 255, 128 },
		{ V4L2_CID_CONTRAST, 0, 64, 32 },
		{ V4L2_CID_SATURATION, 0, 100, 64, EIO },
	};
	_device->setNodes({ node });

	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	HubRecorder hub;
	TestMFGrabber& g = makeGrabber(1);
	g.setBrightnessContrastSaturationHue(0, 40, 0, 7);
	ASSERT_TRUE(g.start());

	EXPECT_EQ(_device->controlValues(), (std::map<uint32_t, int32_t>{ { V4L2_CID_BRIGHTNESS, 128 }, { V4L2_CID_CONTRAST, 40 } }));
	EXPECT_TRUE(log.contains("Brightness set to: 128 (default)"));
	EXPECT_TRUE(log.contains("Contrast set to: 40 (user)"));
	EXPECT_TRUE(log.contains("Could not set saturation to: 64"));
	EXPECT_EQ(_device->lastInterval().numerator, 1u);
	EXPECT_EQ(_device->lastInterval().denominator, 60u);
	EXPECT_EQ(g._lineLength, 2048);
	// Up to the last chroma pixel; the padding after it is not needed.
	const int needed = 2048 * 1080 + 2048 * 539 + 1920;
	EXPECT_EQ(g._frameByteSize, needed);

	const std::vector<uint8_t> frame = nv12Frame(1920, 1080, 2048, 50, 200, 90, 160);
	ASSERT_TRUE(feedDecoded(frame));
	// One byte short, twice: said once, not with every frame.
	const std::vector<uint8_t> shortFrame(frame.begin(), frame.begin() + needed - 1);
	ASSERT_TRUE(feed(shortFrame));
	ASSERT_TRUE(feed(shortFrame));
	EXPECT_EQ(log.count(QStringLiteral("Frame too small: %1 != %2").arg(needed - 1).arg(needed)), 1);
	ASSERT_TRUE(feedDecoded(frame));

	const std::vector<HubRecorder::Frame> frames = hub.frames();
	ASSERT_EQ(frames.size(), 2u) << "the short frame is not decoded";
	const Image<ColorRgb>& image = frames[0].image;
	ASSERT_EQ(image.width(), 1920u);
	ASSERT_EQ(image.height(), 1080u);
	EXPECT_TRUE(sameColor(image(0, 0), lutTableColor(2, 50, 90, 160))) << describe(image(0, 0));
	EXPECT_TRUE(sameColor(image(1919, 539), lutTableColor(2, 50, 90, 160))) << describe(image(1919, 539));
	EXPECT_TRUE(sameColor(image(1919, 1079), lutTableColor(2, 200, 90, 160))) << describe(image(1919, 1079));
	EXPECT_EQ(frames[0].name, QStringLiteral("Camera"));

	g.stop();
	EXPECT_FALSE(_device->streaming());
}

// Every refusal closes the device again and says why, naming the device call.
TEST_F(OpeningTest, RefusedOpenings)
{
	struct Case
	{
		const char* what;
		std::function<void(FakeV4L2Device::Node&)> change;
		const char* line;
	};
	const Case cases[] = {
		{ "the node cannot be opened any more", [](FakeV4L2Device::Node& n) { n.openErrnos = { 0, 0, EACCES }; },
			"Could not open device (open: Permission denied)" },
		{ "the format is refused", [](FakeV4L2Device::Node& n) { n.setFormatErrno = EINVAL; },
			"Could not stream set params (VIDIOC_S_FMT: Invalid argument)" },
		{ "interlaced frames", [](FakeV4L2Device::Node& n) { n.answerField = V4L2_FIELD_INTERLACED; },
			"Could not stream set params (VIDIOC_S_FMT: the device delivers interlaced frames (field 4))" },
		{ "lines too short for the format", [](FakeV4L2Device::Node& n) { n.bytesPerLine = 1278; },
			"Could not stream set params (VIDIOC_S_FMT: line length 1278 below 1280 bytes)" },
		{ "no buffers", [](FakeV4L2Device::Node& n) { n.bufferCount = 0; },
			"Could not stream set params (VIDIOC_REQBUFS: the device gave 0 buffers)" },
	};

	for (const Case& c : cases)
	{
		FakeV4L2Device::Node node = FakeV4L2Device::camera("/dev/video0", "Camera", V4L2_PIX_FMT_YUYV, 640, 480);
		c.change(node);
		_device->setNodes({ node });

		LogSpy log({ GRABBER_LOG });
		TestMFGrabber g(lutDirectory(), 1);
		g.setDeviceVideoStandard(QStringLiteral("auto"));
		EXPECT_FALSE(g.start()) << c.what;
		EXPECT_FALSE(g.isInitialized()) << c.what;
		EXPECT_TRUE(log.contains(c.line)) << c.what << ": " << log.lines().join('\n').toStdString();
		EXPECT_EQ(_device->openFds(), 0) << c.what;
		EXPECT_EQ(_device->mappedBuffers(), 0) << c.what;
		EXPECT_FALSE(_device->streaming()) << c.what;
	}
}

// A driver that takes no frame interval is not asked for one.
TEST_F(OpeningTest, DriverWithoutFrameIntervals)
{
	FakeV4L2Device::Node node = FakeV4L2Device::camera("/dev/video0", "Camera", V4L2_PIX_FMT_YUYV, 640, 480);
	node.timePerFrame = false;
	_device->setNodes({ node });

	TestMFGrabber& g = makeGrabber(1);
	ASSERT_TRUE(g.start());
	EXPECT_EQ(_device->calls(VIDIOC_S_PARM), 0);
	EXPECT_TRUE(_device->streaming());
}

// The system's own device calls: a node that is no video device (the null
// device) opens and is refused at the capability query, with the reason.
TEST(V4L2SystemCalls, NodeThatIsNoVideoDevice)
{
	V4L2Capture capture(Logger::getInstance(QStringLiteral("V4L2_TEST")), V4L2DeviceIo::createSystem());
	EXPECT_FALSE(capture.open(QStringLiteral("/dev/null")));
	EXPECT_EQ(capture.errorText(), QStringLiteral("VIDIOC_QUERYCAP: Inappropriate ioctl for device"));
	EXPECT_FALSE(capture.isOpen());

	EXPECT_FALSE(capture.open(QStringLiteral("/nonexistent/video0")));
	EXPECT_EQ(capture.errorText(), QStringLiteral("open: No such file or directory"));
}
