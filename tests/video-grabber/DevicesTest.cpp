// The USB grabber's view of the device nodes: which ones are capture
// devices, their modes and controls, and the choice of device and mode.

#include "VideoGrabberTestSupport.h"

using namespace videotest;

namespace {

using Node = FakeV4L2Device::Node;
using Format = FakeV4L2Device::Format;
using Size = FakeV4L2Device::Size;
using Interval = FakeV4L2Device::Interval;

struct ExpectedMode
{
	int width;
	int height;
	int fps;
	VideoPixelFormat format;
};

void expectModes(const QList<CaptureMode>& modes, const std::vector<ExpectedMode>& expected, const char* what)
{
	ASSERT_EQ(modes.size(), qsizetype(expected.size())) << what;
	for (size_t i = 0; i < expected.size(); ++i)
	{
		const CaptureMode& mode = modes[qsizetype(i)];
		EXPECT_EQ(mode.width, expected[i].width) << what << " mode " << i;
		EXPECT_EQ(mode.height, expected[i].height) << what << " mode " << i;
		EXPECT_EQ(mode.fps, expected[i].fps) << what << " mode " << i;
		EXPECT_EQ(mode.pixelFormat, expected[i].format) << what << " mode " << i;
	}
}

int linesContaining(const LogSpy& spy, const QString& text)
{
	int count = 0;
	for (const QString& line : spy.lines())
		count += line.contains(text) ? 1 : 0;
	return count;
}

// An HDMI bridge that reports ranges: YUYV at any size from 320 x 240 to
// 1920 x 1080 in steps of 8 at 60 to 30 frames per second, MJPEG at any
// size up to 1280 x 720 at 30.
Node rangeBridge()
{
	Node bridge;
	bridge.path = "/dev/video0";
	bridge.card = "HDMI Bridge";
	bridge.formats = { { V4L2_PIX_FMT_YUYV, {} }, { V4L2_PIX_FMT_MJPEG, {} } };
	FakeV4L2Device::SizeRange& stepwise = bridge.sizeRanges[V4L2_PIX_FMT_YUYV];
	stepwise.sizes = { 320, 1920, 8, 240, 1080, 8 };
	FakeV4L2Device::IntervalRange rates;
	rates.minimum = { 1, 60 };
	rates.maximum = { 1, 30 };
	stepwise.intervalRange = rates;
	FakeV4L2Device::SizeRange& continuous = bridge.sizeRanges[V4L2_PIX_FMT_MJPEG];
	continuous.type = V4L2_FRMSIZE_TYPE_CONTINUOUS;
	continuous.sizes = { 16, 1280, 1, 16, 720, 1 };
	continuous.intervals = { { 1, 30 } };
	return bridge;
}

} // namespace

class DevicesTest : public VideoGrabberTest
{
};

// Ranges of sizes and intervals become the common sizes on the range,
// largest first (1600 x 900 and 960 x 540 are off the steps of 8), with the
// common rates within the range of intervals.
TEST_F(DevicesTest, RangesOfSizesAndIntervals)
{
	_device->setNodes({ rangeBridge() });
	TestMFGrabber& g = makeGrabber(1);

	const std::vector<std::pair<int, int>> stepwiseSizes = { { 1920, 1080 }, { 1280, 960 }, { 1280, 720 }, { 1024, 768 },
		{ 800, 600 }, { 640, 480 }, { 640, 360 }, { 320, 240 } };
	const std::vector<std::pair<int, int>> continuousSizes = { { 1280, 720 }, { 960, 540 }, { 800, 600 }, { 640, 480 },
		{ 640, 360 }, { 320, 240 } };
	std::vector<ExpectedMode> expected;
	for (const auto& [width, height] : stepwiseSizes)
		for (const int fps : { 60, 50, 30 })
			expected.push_back({ width, height, fps, yuyv });
	for (const auto& [width, height] : continuousSizes)
		expected.push_back({ width, height, 30, mjpeg });
	expectModes(g._deviceProperties.value("HDMI Bridge").modes, expected, "HDMI Bridge");
}

// One camera with its metadata node, a multi-planar node, a node that cannot
// be opened and a grabber on the blacklist: two devices with their modes.
TEST_F(DevicesTest, CaptureNodesWithModesAndControls)
{
	Node camera;
	camera.path = "/dev/video0";
	camera.card = "USB Camera";
	camera.usbId = "046d:0825";
	camera.formats = {
		{ V4L2_PIX_FMT_YUYV, { { 640, 480, { { 1, 30 } } }, { 1920, 1080, { { 1001, 30000 } } } } },
		{ V4L2_PIX_FMT_NV12, { { 1280, 720, { { 1, 60 }, { 0, 30 } } } } },
		{ V4L2_PIX_FMT_MJPEG, { { 1920, 1080, { { 1, 30 } } } } },
		{ V4L2_PIX_FMT_UYVY, { { 640, 480, { { 1, 30 } } } } },
		{ V4L2_PIX_FMT_H264, { { 1920, 1080, { { 1, 30 } } } } },
	};
	camera.controls = { { V4L2_CID_BRIGHTNESS, 0, 255, 128 }, { V4L2_CID_HUE, -180, 180, -3 } };

	Node metadata;
	metadata.path = "/dev/video1";
	metadata.card = "USB Camera";
	metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;

	Node multiplanar = FakeV4L2Device::camera("/dev/video2", "Codec", V4L2_PIX_FMT_NV12, 1920, 1080);
	multiplanar.deviceCaps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;

	Node locked = FakeV4L2Device::camera("/dev/video3", "Locked", V4L2_PIX_FMT_YUYV, 640, 480);
	locked.openErrno = EACCES;

	Node grabber;
	grabber.path = "/dev/video4";
	grabber.card = "HDMI Grabber";
	// The blacklist compares without regard to case.
	grabber.usbId = "534D:2109";
	grabber.formats = { { V4L2_PIX_FMT_MJPEG, { { 1920, 1080, { { 1, 60 }, { 1, 30 } } }, { 1280, 720, { { 1, 60 } } } } } };

	_device->setNodes({ camera, metadata, multiplanar, locked, grabber });

	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	TestMFGrabber& g = makeGrabber(1);

	EXPECT_EQ(g.getVideoDevices(), QStringList({ "HDMI Grabber", "USB Camera" }));

	const CaptureDevice usb = g._deviceProperties.value("USB Camera");
	EXPECT_EQ(usb.symbolicLink, QStringLiteral("/dev/video0"));
	// 1001/30000 s per frame is 29.97 frames per second: 29 whole ones. An
	// interval of 0 seconds is no mode; UYVY and H264 are not offered.
	expectModes(usb.modes, { { 640, 480, 30, yuyv }, { 1920, 1080, 29, yuyv }, { 1280, 720, 60, nv12 }, { 1920, 1080, 30, mjpeg } },
		"USB Camera");
	EXPECT_EQ(usb.modes[1].numerator, 30000);
	EXPECT_EQ(usb.modes[1].denominator, 1001);
	EXPECT_TRUE(usb.brightness.enabled);
	EXPECT_EQ(usb.brightness.defaultValue, 128);
	EXPECT_FALSE(usb.contrast.enabled);
	EXPECT_FALSE(usb.saturation.enabled);
	EXPECT_TRUE(usb.hue.enabled);
	EXPECT_EQ(usb.hue.minimum, -180);
	EXPECT_EQ(usb.hue.defaultValue, -3);

	// Only the blacklisted mode goes.
	expectModes(g._deviceProperties.value("HDMI Grabber").modes, { { 1920, 1080, 30, mjpeg }, { 1280, 720, 60, mjpeg } },
		"HDMI Grabber");

	EXPECT_TRUE(log.contains("BLACKLIST HDMI Grabber 1920 x 1080 @ 60 fps MJPG (mjpeg)"));
	EXPECT_TRUE(log.contains("USB Camera 1920 x 1080 @ 29 fps YUYV (yuyv)"));
	EXPECT_TRUE(log.contains("Found capture device: USB Camera"));
	EXPECT_TRUE(log.contains("Device has 'hue' control => min: -180, max: 180, default: -3"));
	EXPECT_TRUE(log.contains("Detected 2 devices"));
	// Unsupported formats leave without a word.
	EXPECT_EQ(linesContaining(log, "UYVY"), 0);
	EXPECT_EQ(linesContaining(log, "H264"), 0);

	// The enumeration at each start is silent about modes; the skipped nodes
	// were told once.
	log.clear();
	g.enumerateMFdevices(true);
	EXPECT_EQ(g._deviceProperties.size(), 2);
	EXPECT_EQ(linesContaining(log, "fps"), 0);
	g.enumerateMFdevices(true);
	for (const char* node : { "/dev/video1", "/dev/video2", "/dev/video3" })
		EXPECT_EQ(linesContaining(log, node), 0) << node;

	// What the first enumeration said about them.
	_device->setNodes({ metadata, multiplanar, locked });
	LogSpy fresh({ GRABBER_LOG }, Logger::DEBUG);
	TestMFGrabber other(lutDirectory(), 1);
	other.enumerateMFdevices(true);
	EXPECT_EQ(linesContaining(fresh, "V4L2: /dev/video1 offers no single-planar video capture with streaming"), 1);
	EXPECT_EQ(linesContaining(fresh, "V4L2: /dev/video2 offers no single-planar video capture with streaming"), 1);
	EXPECT_EQ(linesContaining(fresh, "V4L2: /dev/video3 could not be opened (Permission denied)"), 1);
	EXPECT_TRUE(other.getVideoDevices().isEmpty());
}

// Cards of the same name are one device (the later node); a card name that
// fills its 32 bytes has no terminator and is taken whole.
TEST_F(DevicesTest, DeviceNames)
{
	const std::string longName = "Capture Card With A Long Name 32";
	ASSERT_EQ(longName.size(), 32u);
	_device->setNodes({
		FakeV4L2Device::camera("/dev/video0", "Cam", V4L2_PIX_FMT_YUYV, 640, 480),
		FakeV4L2Device::camera("/dev/video2", "Cam", V4L2_PIX_FMT_NV12, 1280, 720),
		FakeV4L2Device::camera("/dev/video4", longName, V4L2_PIX_FMT_MJPEG, 1920, 1080),
	});

	TestMFGrabber& g = makeGrabber(1);
	EXPECT_EQ(g.getVideoDevices(), QStringList({ "Cam", QString::fromStdString(longName) }));
	EXPECT_EQ(g._deviceProperties.value("Cam").symbolicLink, QStringLiteral("/dev/video2"));
	expectModes(g._deviceProperties.value("Cam").modes, { { 1280, 720, 30, nv12 } }, "Cam");
}

// The configured device, size, rate and format against the devices' modes:
// the first exact mode, else the best guess, else nothing.
TEST_F(DevicesTest, ChoiceOfDeviceAndMode)
{
	auto node = [](const char* path, const char* card, std::vector<Format> formats) {
		Node n;
		n.path = path;
		n.card = card;
		n.formats = std::move(formats);
		return n;
	};
	const Node threeModes = node("/dev/video0", "Camera",
		{ { V4L2_PIX_FMT_YUYV, { { 640, 480, { { 1, 30 } } } } }, { V4L2_PIX_FMT_MJPEG, { { 1920, 1080, { { 1, 30 } } } } },
			{ V4L2_PIX_FMT_NV12, { { 1920, 1080, { { 1, 60 } } } } } });
	const Node guessing = node("/dev/video0", "Camera",
		{ { V4L2_PIX_FMT_NV12, { { 1920, 1080, { { 1, 60 } } } } }, { V4L2_PIX_FMT_YUYV, { { 1280, 720, { { 1, 30 } } }, { 640, 480, { { 1, 30 } } } } },
			{ V4L2_PIX_FMT_MJPEG, { { 640, 480, { { 1, 60 } } } } } });
	const Node fast = node("/dev/video0", "Camera", { { V4L2_PIX_FMT_MJPEG, { { 1280, 720, { { 1, 120 }, { 1, 30 } } } } } });
	const Node unsupported = node("/dev/video0", "Camera",
		{ { V4L2_PIX_FMT_UYVY, { { 640, 480, { { 1, 30 } } } } }, { V4L2_PIX_FMT_H264, { { 1920, 1080, { { 1, 30 } } } } } });
	const Node b = node("/dev/video0", "B camera", { { V4L2_PIX_FMT_YUYV, { { 640, 480, { { 1, 30 } } } } } });
	const Node a = node("/dev/video1", "A camera", { { V4L2_PIX_FMT_NV12, { { 640, 480, { { 1, 30 } } } } } });

	struct Case
	{
		const char* what;
		std::vector<Node> nodes;
		QString device;
		int width;
		int height;
		int fps;
		QString encoding;
		// The mode text of the mode in use; empty: nothing opened.
		QString mode;
		QString deviceInUse;
		QString line;
	};
	const Case cases[] = {
		{ "size only: the first mode of that size", { threeModes }, "auto", 1920, 1080, 0, "auto", "1920x1080x30 MJPEG", "Camera",
			"Starting MF grabber. Selected: 'Camera' 1920 x 1080 @ 30 fps mjpeg" },
		{ "format only", { threeModes }, "auto", 0, 0, 0, "NV12", "1920x1080x60 NV12", "Camera", "Searching for Camera 0 x 0 @ 0 fps (nv12)" },
		{ "size, rate and format", { threeModes }, "Camera", 1920, 1080, 60, "nv12", "1920x1080x60 NV12", "Camera", "Init Camera, 1920 x 1080 @ 60 fps (NV12) => /dev/video0" },
		{ "nothing asked: best guess", { guessing }, "auto", 0, 0, 0, "auto", "640x480x60 MJPEG", "Camera", "Forcing best guess" },
		{ "a named device without an exact mode", { guessing }, "Camera", 800, 600, 0, "auto", "640x480x60 MJPEG", "Camera",
			"Selected resolution not found in supported modes. Forcing best guess" },
		{ "above 60 fps only when asked", { fast }, "auto", 1280, 720, 0, "auto", "1280x720x30 MJPEG", "Camera", "Starting MF grabber. Selected: 'Camera' 1280 x 720 @ 30 fps mjpeg" },
		{ "asked for", { fast }, "auto", 1280, 720, 120, "auto", "1280x720x120 MJPEG", "Camera", "Init Camera, 1280 x 720 @ 120 fps (MJPG) => /dev/video0" },
		{ "no usable mode", { unsupported }, "auto", 0, 0, 0, "auto", "", "", "Could not find any capture device settings" },
		{ "ranges: best guess", { rangeBridge() }, "auto", 0, 0, 0, "auto", "800x600x60 YUYV", "HDMI Bridge", "Forcing best guess" },
		{ "ranges: the size asked for", { rangeBridge() }, "auto", 1280, 720, 30, "mjpeg", "1280x720x30 MJPEG", "HDMI Bridge",
			"Init HDMI Bridge, 1280 x 720 @ 30 fps (MJPG) => /dev/video0" },
		{ "no device", {}, "auto", 0, 0, 0, "auto", "", "", "Could not find any capture device" },
		{ "auto takes the first name", { b, a }, "auto", 0, 0, 0, "auto", "640x480x30 NV12", "A camera", "Auto discovery set to A camera" },
		{ "a missing device falls back to auto", { b }, "Other camera", 640, 480, 0, "auto", "640x480x30 YUYV", "B camera",
			"Device Other camera is not available. Changing to auto." },
	};

	for (const Case& c : cases)
	{
		_device->setNodes(c.nodes);
		LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
		TestMFGrabber g(lutDirectory(), 1);
		g.setDeviceVideoStandard(c.device);
		g.trySetWidthHeight(c.width, c.height);
		g.setFramerate(c.fps);
		g.setEncoding(c.encoding);

		const bool started = g.start();
		EXPECT_EQ(started, !c.mode.isEmpty()) << c.what;
		EXPECT_EQ(g.getVideoCurrentMode().value(0), c.mode) << c.what;
		EXPECT_EQ(g.getVideoCurrentMode().value(1), c.deviceInUse) << c.what;
		EXPECT_TRUE(log.contains(c.line)) << c.what << ": " << log.lines().join('\n').toStdString();
		if (started)
		{
			// The device is asked for exactly that mode.
			const v4l2_pix_format format = _device->lastFormat();
			EXPECT_EQ(QString("%1x%2").arg(format.width).arg(format.height), c.mode.section('x', 0, 1)) << c.what;
			EXPECT_EQ(_device->lastInterval().denominator, uint32_t(g.getActualFps())) << c.what;
		}
		if (c.device == "auto" && started)
		{
			EXPECT_EQ(g._deviceName, c.deviceInUse) << c.what << ": auto discovery stores the device it found";
		}
		g.stop();
		EXPECT_EQ(_device->openFds(), 0) << c.what;
	}
}
