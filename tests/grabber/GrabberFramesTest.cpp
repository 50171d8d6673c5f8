#include "GrabberTestSupport.h"

#include <grabber/PlaceholderBitmap.h>
#include <utils/FrameDecoder.h>
#include <utils/MemoryBuffer.h>

#include <QJsonArray>

#include <cstring>
#include <thread>

using namespace grabbertest;

namespace {

// A BGRA desktop picture whose pixels tell their position.
struct Desktop
{
	int width;
	int height;
	std::vector<uint8_t> bytes;

	Desktop(int w, int h)
		: width(w)
		, height(h)
		, bytes(size_t(w) * size_t(h) * 4)
	{
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				uint8_t* p = &bytes[(size_t(y) * w + x) * 4];
				p[0] = uint8_t(x * 7 + y);   // blue
				p[1] = uint8_t(y * 3);       // green
				p[2] = uint8_t(x + y * 5);   // red
				p[3] = 0xFF;
			}
	}

	ColorRgb at(int x, int y) const
	{
		const uint8_t* p = &bytes[(size_t(y) * width + x) * 4];
		return ColorRgb(p[2], p[1], p[0]);
	}
};

std::string describe(const ColorRgb& c)
{
	return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

} // namespace

// The device list the web interface shows: devices and inputs by name, modes
// sorted by size and format, the distinct rates, sizes and formats.
TEST(GrabberInfo, DescribesDevicesAndCurrentMode)
{
	TestGrabber g;
	CaptureDevice b;
	b.symbolicLink = QStringLiteral("/dev/video2");
	b.brightness = { true, 0, 255, 128 };
	b.saturation = { true, 0, 100, 64 };
	b.modes = {
		{ 1280, 720, 60, 60, 1, nv12 },
		{ 640, 480, 120, 120, 1, yuyv },
		{ 1920, 1080, 30, 30, 1, mjpeg },
		{ 640, 480, 30, 30, 1, mjpeg },
		{ 1280, 720, 5, 5, 1, nv12 },
		{ 640, 360, 30, 30, 1, yuyv },
	};
	CaptureDevice a;
	a.symbolicLink = QStringLiteral("/dev/video0");
	a.contrast = { true, -5, 5, 0 };
	a.hue = { true, -180, 180, -3 };
	a.inputs = { { QStringLiteral("HDMI"), 1 }, { QStringLiteral("Composite"), 0 } };
	g._deviceProperties.insert(QStringLiteral("USB B"), b);
	g._deviceProperties.insert(QStringLiteral("USB A"), a);

	EXPECT_EQ(g.getJsonInfo()[QStringLiteral("current")].toObject(),
		QJsonObject({ { QStringLiteral("device"), QString() }, { QStringLiteral("videoMode"), QString() } }));
	EXPECT_EQ(g.getSignature(), QStringLiteral(" "));

	g.setMode(1920, 1080, 30, mjpeg, QStringLiteral("USB B"));
	g.open();

	auto mode = [](int w, int h, int fps, int id, const char* info) {
		return QJsonObject({ { QStringLiteral("width"), w }, { QStringLiteral("height"), h }, { QStringLiteral("fps"), fps },
			{ QStringLiteral("pixel_format_id"), id }, { QStringLiteral("pixel_format_info"), QString::fromLatin1(info) } });
	};
	const QJsonObject expected = QJsonDocument::fromJson(R"({
		"video_devices": [
			{
				"device": "USB A", "name": "/dev/video0",
				"inputs": [ { "inputName": "Composite", "inputIndex": 0 }, { "inputName": "HDMI", "inputIndex": 1 } ],
				"videoControls": {
					"BrightnessDef": "Brightness: <span class='text-danger'>NO</span>",
					"ContrastDef": "Contrast: <span class='text-info'>0</span>",
					"SaturationDef": "Saturation: <span class='text-danger'>NO</span>",
					"HueDef": "Hue: <span class='text-info'>-3</span>"
				},
				"videoModeList": [], "framerates": [], "resolutions": [], "videoCodecs": []
			},
			{
				"device": "USB B", "name": "/dev/video2",
				"inputs": [],
				"videoControls": {
					"BrightnessDef": "Brightness: <span class='text-info'>128</span>",
					"ContrastDef": "Contrast: <span class='text-danger'>NO</span>",
					"SaturationDef": "Saturation: <span class='text-info'>64</span>",
					"HueDef": "Hue: <span class='text-danger'>NO</span>"
				},
				"videoModeList": [],
				"framerates": [ "5", "30", "60", "120" ],
				"resolutions": [ "640x360", "640x480", "1280x720", "1920x1080" ],
				"videoCodecs": [ "mjpeg", "nv12", "yuyv" ]
			}
		],
		"current": { "device": "USB B", "videoMode": "1920x1080x30 MJPEG" }
	})").object();

	QJsonObject info = g.getJsonInfo();
	QJsonArray devices = info[QStringLiteral("video_devices")].toArray();
	ASSERT_EQ(devices.size(), 2);
	const QJsonArray sortedModes = {
		mode(640, 360, 30, 0, "yuyv"),
		mode(640, 480, 30, 6, "mjpeg"),
		mode(640, 480, 120, 0, "yuyv"),
		mode(1280, 720, 60, 5, "nv12"),
		mode(1280, 720, 5, 5, "nv12"),
		mode(1920, 1080, 30, 6, "mjpeg"),
	};
	EXPECT_EQ(devices[1].toObject()[QStringLiteral("videoModeList")].toArray(), sortedModes);

	// Everything but the mode list against the literal above.
	QJsonObject second = devices[1].toObject();
	second[QStringLiteral("videoModeList")] = QJsonArray();
	devices[1] = second;
	info[QStringLiteral("video_devices")] = devices;
	EXPECT_EQ(info, expected) << QJsonDocument(info).toJson().toStdString();
	EXPECT_EQ(g.getSignature(), QStringLiteral("1920x1080x30 MJPEG USB B"));
}

// The LUT fingerprint XORs the little-endian words at its 384 places; any
// other byte of the table leaves it alone.
TEST(GrabberInfo, LutFingerprint)
{
	TestGrabber g;
	EXPECT_FALSE(g.getJsonInfo().contains(QStringLiteral("lutFastCRC")));

	g._lut.resize(LutLoader::LUT_BUFFER_SIZE);
	std::memset(g._lut.data(), 0, g._lut.size());
	auto put = [&](size_t offset, uint32_t value) {
		for (int i = 0; i < 4; ++i)
			g._lut.data()[offset + i] = uint8_t(value >> (8 * i));
	};
	auto crc = [&]() { return g.getJsonInfo()[QStringLiteral("lutFastCRC")].toString(); };

	EXPECT_EQ(crc(), QStringLiteral("0x   0"));

	// j = 0, k = 0 and j = 127, k = 2: 50,135,136 and 50,135,136 − 127 × 391,680 + 2 × 192.
	put(50135136, 0x12345678u);
	put(391776 + 384, 0x0000ABCDu);
	// Bytes between the sampled words do not count.
	put(50135136 + 4, 0xFFFFFFFFu);
	put(50135136 + 192 - 4, 0xFFFFFFFFu);
	put(50135136 - 391680 / 2, 0xFFFFFFFFu);
	EXPECT_EQ(crc(), QStringLiteral("0x1234FDB5"));

	std::memset(g._lut.data(), 0, g._lut.size());
	put(50135136 - 64 * 391680 + 192, 0xABu);
	EXPECT_EQ(crc(), QStringLiteral("0x  AB"));
}

// The gate between a decoded frame and the hub.
TEST(GrabberGate, DeliversOnlyWhatDetectionLetsThrough)
{
	HubRecorder hub;
	LogSpy autoLog({ QStringLiteral("SIGNAL_AUTO") });
	TestGrabber g;
	g.setDeviceVideoStandard(QStringLiteral("USB Video"));
	const Image<ColorRgb> bright = filledImage(64, 36, ColorRgb(200, 10, 10));
	const Image<ColorRgb> black = filledImage(64, 36, ColorRgb(0, 0, 0));

	// A statistics notice: counted, flagged, never forwarded, whatever the detection.
	g.setSignalDetectionEnable(true);
	g.handleNewFrame(0, Image<ColorRgb>(1, 1), 1, 0);
	g.handleNewFrame(0, Image<ColorRgb>(64, 1), 2, 0);
	EXPECT_EQ(g._frameStatCount, 2);
	EXPECT_TRUE(g._frameStatDirect);
	EXPECT_TRUE(hub.frames.empty());

	// Without any detection the worker delivers frames itself; here they are dropped.
	g.setSignalDetectionEnable(false);
	g.resetFrameStatistics(0);
	g.handleNewFrame(0, bright, 3, 0);
	EXPECT_EQ(g._frameStatCount, 1);
	EXPECT_FALSE(g._frameStatDirect);
	EXPECT_TRUE(hub.frames.empty());

	// Manual detection: the dark frame that makes the signal lost is withheld.
	g.setSignalDetectionEnable(true);
	g.setSignalThreshold(0, 0, 0, 1);
	g.handleNewFrame(0, black, 4, 0);
	g.handleNewFrame(0, bright, 5, 0);
	ASSERT_EQ(hub.frames.size(), 1u);
	EXPECT_EQ(hub.frames[0].signal, QStringLiteral("video"));
	EXPECT_EQ(hub.frames[0].name, QStringLiteral("USB Video"));
	EXPECT_EQ(hub.frames[0].image.rawData(), bright.rawData());

	// Automatic detection takes precedence: without a calibration it lets the
	// dark frame through and says so once.
	g.setAutoSignalDetectionEnable(true);
	g.handleNewFrame(0, black, 6, 0);
	g.handleNewFrame(0, black, 7, 0);
	EXPECT_EQ(hub.frames.size(), 3u);
	EXPECT_EQ(autoLog.count(QStringLiteral("Don't have a calibration data. Please run the calibration procedure in the panel grabber tab.")), 1);

	// A running calibration takes the frames even with automatic detection off.
	g.setAutoSignalDetectionEnable(false);
	g.setSignalDetectionEnable(false);
	g.setMode(64, 36, 30, nv12, QStringLiteral("USB Video"));
	g.open();
	g.startCalibration(1000);
	EXPECT_EQ(g.getHdrToneMappingEnabled(), 0);
	g.handleNewFrame(0, bright, 8, 0, 1300);
	EXPECT_EQ(hub.frames.size(), 4u);
	EXPECT_EQ(g.getCalibrationInfo()[QStringLiteral("status")].toString(), QStringLiteral("Capturing SDR frames"));
}

// A desktop frame is scaled down by the smallest whole divisor that fits the
// maximum width and cut by the crop; a crop that leaves 16 pixels or fewer is
// ignored and the whole frame is taken from its top-left corner.
TEST(GrabberDesktop, ScalesAndCropsTheFrame)
{
	struct Case
	{
		const char* name;
		int width, height, maximum;
		unsigned left, right, top, bottom;
		int outWidth, outHeight, startX, startY, divisor;
	};
	const Case cases[] = {
		{ "1920 to at most 512", 1920, 1080, 512, 0, 0, 0, 0, 480, 270, 0, 0, 4 },
		{ "1280 to at most 512", 1280, 720, 512, 0, 0, 0, 0, 426, 240, 0, 0, 3 },
		{ "narrower than the maximum", 400, 300, 512, 0, 0, 0, 0, 400, 300, 0, 0, 1 },
		{ "cropped before scaling", 1280, 720, 512, 100, 80, 20, 10, 366, 230, 100, 20, 3 },
		{ "crop leaving 16 columns", 200, 100, 512, 92, 92, 10, 10, 200, 100, 0, 0, 1 },
		{ "crop leaving 16 rows", 200, 100, 512, 10, 10, 42, 42, 200, 100, 0, 0, 1 },
		{ "crop leaving 17 columns", 200, 100, 512, 92, 91, 0, 0, 17, 100, 92, 0, 1 },
		{ "crop beyond any frame", 200, 100, 0, 0xFFFFFFFEu, 0, 0, 0, 200, 100, 0, 0, 1 },
		{ "no maximum width", 1920, 1080, 0, 0, 0, 0, 0, 1920, 1080, 0, 0, 1 },
		{ "negative maximum width", 640, 360, -5, 0, 0, 0, 0, 640, 360, 0, 0, 1 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestGrabber g;
		g._width = c.maximum;
		g._height = c.maximum;
		g.setCropping(c.left, c.right, c.top, c.bottom);
		g.setMode(c.width, c.height, 10, xrgb, QStringLiteral("screen"));
		if (c.left == 0 && c.right == 0 && c.top == 0 && c.bottom == 0)
		{
			int targetWidth = 0, targetHeight = 0;
			EXPECT_EQ(g.getTargetSystemFrameDimension(c.width, c.height, targetWidth, targetHeight), c.divisor);
			EXPECT_EQ(targetWidth, c.outWidth);
			EXPECT_EQ(targetHeight, c.outHeight);
		}

		std::vector<Image<ColorRgb>> frames;
		QObject::connect(&g, &Grabber::SignalNewCapturedFrame, &g, [&](const Image<ColorRgb>& image) { frames.push_back(image); });
		const Desktop desktop(c.width, c.height);
		g.processSystemFrame(desktop.bytes.data(), 0, false);

		ASSERT_EQ(frames.size(), 1u);
		const Image<ColorRgb>& out = frames[0];
		ASSERT_EQ(int(out.width()), c.outWidth);
		ASSERT_EQ(int(out.height()), c.outHeight);
		for (int y : { 0, c.outHeight / 2, c.outHeight - 1 })
			for (int x : { 0, c.outWidth / 3, c.outWidth - 1 })
				EXPECT_EQ(describe(out(unsigned(x), unsigned(y))), describe(desktop.at(c.startX + x * c.divisor, c.startY + y * c.divisor)))
					<< "at " << x << "," << y;
	}
}

// The desktop frame goes through the LUT only with tone mapping on, a loaded
// table and the caller's consent; manual detection gates it, the automatic
// one does not take part.
TEST(GrabberDesktop, LutAndDetection)
{
	TestGrabber g;
	g._width = g._height = 512;
	g.setMode(64, 32, 10, xrgb, QStringLiteral("screen"));
	g._lut.resize(LutLoader::LUT_BUFFER_SIZE);
	std::memset(g._lut.data(), 7, g._lut.size());
	std::vector<Image<ColorRgb>> frames;
	QObject::connect(&g, &Grabber::SignalNewCapturedFrame, &g, [&](const Image<ColorRgb>& image) { frames.push_back(image); });
	const Desktop desktop(64, 32);

	for (int mode : { 0, 1 })
		for (bool loaded : { false, true })
			for (bool useLut : { false, true })
			{
				SCOPED_TRACE(testing::Message() << "mode " << mode << " loaded " << loaded << " useLut " << useLut);
				g._hdrToneMappingEnabled = mode;
				g._lutBufferInit = loaded;
				frames.clear();
				g.processSystemFrame(desktop.bytes.data(), 0, useLut);
				ASSERT_EQ(frames.size(), 1u);
				const ColorRgb expected = (mode == 1 && loaded && useLut) ? ColorRgb(7, 7, 7) : desktop.at(5, 3);
				EXPECT_EQ(describe(frames[0](5, 3)), describe(expected));
			}

	// A stride wider than the row: rows are read from their own starts.
	std::vector<uint8_t> padded(size_t(64 * 4 + 32) * 32, 0xEE);
	for (int y = 0; y < 32; ++y)
		std::memcpy(&padded[size_t(y) * (64 * 4 + 32)], &desktop.bytes[size_t(y) * 64 * 4], 64 * 4);
	g._hdrToneMappingEnabled = 0;
	frames.clear();
	g.processSystemFrame(padded.data(), 64 * 4 + 32, true);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(describe(frames[0](63, 31)), describe(desktop.at(63, 31)));

	LogSpy autoLog({ QStringLiteral("SIGNAL_AUTO") });
	g.setAutoSignalDetectionEnable(true);
	g.setSignalDetectionEnable(true);
	g.setSignalThreshold(0, 0, 0, 1);
	g.setSignalDetectionOffset(0, 0, 1, 1);
	std::vector<uint8_t> black(size_t(64 * 32 * 4), 0);
	frames.clear();
	g.processSystemFrame(black.data(), 0, false);
	EXPECT_TRUE(frames.empty());
	g.processSystemFrame(desktop.bytes.data(), 0, false);
	EXPECT_EQ(frames.size(), 1u);
	EXPECT_TRUE(autoLog.lines().isEmpty());
}

// The placeholder: a colour pair per 2.4 s over a 9.6 s cycle, the bitmap's
// drawn cells in the foreground colour, then a request for the LUT.
TEST(GrabberPlaceholder, DrawsTheBitmapAndAsksForTheLut)
{
	HubRecorder hub;
	TestGrabber g;
	g.setDeviceVideoStandard(QStringLiteral("USB Video"));
	g.setMode(640, 320, 30, nv12, QStringLiteral("USB Video"));

	struct Pair
	{
		ColorRgb background;
		ColorRgb foreground;
	};
	const Pair pairs[] = {
		{ ColorRgb(255, 255, 255), ColorRgb(0, 0, 0) },
		{ ColorRgb(255, 0, 0), ColorRgb(0, 0, 0) },
		{ ColorRgb(0, 255, 0), ColorRgb(0, 0, 0) },
		{ ColorRgb(0, 0, 255), ColorRgb(255, 255, 255) },
	};

	// The bitmap as stored: bottom row first, most significant bit first, 0 drawn.
	auto drawn = [](int column, int row) {
		const uint8_t byte = placeholder::BITMAP[(31 - row) * 8 + column / 8];
		return (byte & (0x80 >> (column % 8))) == 0;
	};
	int drawnCells = 0;
	for (int row = 0; row < 32; ++row)
		for (int column = 0; column < 64; ++column)
			drawnCells += drawn(column, row) ? 1 : 0;
	ASSERT_GT(drawnCells, 100);

	const int64_t base = 3 * 9600;
	for (int phase = 0; phase <= 8; ++phase)
	{
		for (int64_t offset : { int64_t(0), int64_t(1199) })
		{
			const int64_t now = base + phase * 1200 + offset;
			SCOPED_TRACE(testing::Message() << "at " << now << " ms");
			hub.frames.clear();
			g.sendPleaseWaitFrame(phase % 2 == 0, now);

			ASSERT_EQ(hub.frames.size(), 2u);
			EXPECT_EQ(hub.frames[0].signal, phase % 2 == 0 ? QStringLiteral("video") : QStringLiteral("system"));
			EXPECT_EQ(hub.frames[0].name, QStringLiteral("USB Video"));
			EXPECT_EQ(hub.frames[1].signal, QStringLiteral("lutRequest"));

			const Image<ColorRgb>& image = hub.frames[0].image;
			ASSERT_EQ(image.width(), 640u);
			ASSERT_EQ(image.height(), 320u);
			const Pair& pair = pairs[(phase % 8) / 2];
			// Cells are 10 × 10 pixels; their centres tell drawn from background.
			for (int row = 0; row < 32; ++row)
				for (int column = 0; column < 64; ++column)
				{
					const ColorRgb expected = drawn(column, row) ? pair.foreground : pair.background;
					const ColorRgb actual = image(unsigned(column * 10 + 5), unsigned(row * 10 + 5));
					ASSERT_EQ(describe(actual), describe(expected)) << "cell " << column << "," << row;
				}
		}
	}

	// Without a mode in use there is nothing to draw; the LUT is asked for all the same.
	TestGrabber closed;
	hub.frames.clear();
	closed.sendPleaseWaitFrame(true, base);
	ASSERT_EQ(hub.frames.size(), 1u);
	EXPECT_EQ(hub.frames[0].signal, QStringLiteral("lutRequest"));
}

// A revival restarts the device unless the silence comes from signal
// detection or another revival runs.
TEST(GrabberRevive, RestartsOnlyAStalledDevice)
{
	const QString restarts = QStringLiteral("The video control requested for the grabber restart due to signal lost");
	const QString byDetection = QStringLiteral("The video control requested for the grabber restart due to signal lost, but "
											   "it's caused by signal detection. No restart.");
	const QString busy = QStringLiteral("The video control requested for the grabber restart due to signal lost, but other "
										"instance already handled it");
	LogSpy log({ GRABBER_LOG });
	const QStringList restart = { QStringLiteral("stop"), QStringLiteral("start") };

	{
		SCOPED_TRACE("no detection");
		TestGrabber g;
		g.revive();
		EXPECT_EQ(g.calls, restart);
		EXPECT_EQ(log.lines(), QStringList{ restarts });
	}
	{
		SCOPED_TRACE("manual detection: lost until a signal was detected");
		TestGrabber g;
		g.setSignalDetectionEnable(true);
		g.setSignalThreshold(0, 0, 0, 1);
		log.clear();
		g.revive();
		EXPECT_TRUE(g.calls.isEmpty());
		g.checkSignalDetectionManual(filledImage(8, 8, ColorRgb(0, 0, 0)));
		g.checkSignalDetectionManual(filledImage(8, 8, ColorRgb(9, 9, 9)));
		g.revive();
		EXPECT_EQ(g.calls, restart);
		EXPECT_EQ(log.lines(), QStringList({ byDetection, restarts }));
	}
	{
		SCOPED_TRACE("automatic detection");
		TestGrabber g;
		g.setAutoSignalDetectionEnable(true);
		log.clear();
		g.revive();
		EXPECT_EQ(g.calls, restart);
		EXPECT_EQ(log.lines(), QStringList{ restarts });
	}
	{
		SCOPED_TRACE("another revival holds the semaphore");
		TestGrabber g;
		ASSERT_TRUE(g._semaphore.tryAcquire());
		log.clear();
		g.revive();
		EXPECT_TRUE(g.calls.isEmpty());
		EXPECT_EQ(log.lines(), QStringList{ busy });
		g._semaphore.release();
	}
}

// A new LUT handed over through the hub is copied while decoding is paused;
// the sender waits for the copy. A table that does not fit is refused and
// the old one stays.
TEST(GrabberLut, NewTableIsCopiedWhileDecodingPauses)
{
	LogSpy log({ GRABBER_LOG });
	TestGrabber g;

	g.signalSetLutHandler(nullptr);
	MemoryBuffer<uint8_t> small(10);
	g.signalSetLutHandler(&small);
	EXPECT_EQ(log.lines(), QStringList({ QStringLiteral("Could not set LUT: current size = 0, incoming size = 0"),
							   QStringLiteral("Could not set LUT: current size = 0, incoming size = 10") }));

	g._lut.resize(16);
	std::memset(g._lut.data(), 0x11, 16);
	g._lutBufferInit = false;
	MemoryBuffer<uint8_t> table(16);
	std::memset(table.data(), 0xAB, 16);

	// The sender lives in another thread; the grabber copies in its own.
	std::atomic<bool> sent{ false };
	std::atomic<int> resumesWhenSent{ -1 };
	std::thread sender([&]() {
		emit GlobalSignals::getInstance()->SignalSetLut(&table);
		resumesWhenSent = g.decodingResumes.load();
		sent = true;
	});
	ASSERT_TRUE(waitFor([&]() { return sent.load(); }));
	sender.join();

	EXPECT_EQ(resumesWhenSent.load(), 1);
	EXPECT_EQ(g.decodingPauses.load(), 1);
	EXPECT_EQ(g.lutByteAtPause, 0x11);
	EXPECT_EQ(g.lutByteAtResume, 0xAB);
	EXPECT_EQ(std::vector<uint8_t>(g._lut.data(), g._lut.data() + 16), std::vector<uint8_t>(16, 0xAB));
	EXPECT_FALSE(g._lutBufferInit);
	EXPECT_TRUE(log.contains(QStringLiteral("The byte array loaded into LUT")));

	MemoryBuffer<uint8_t> large(32);
	std::memset(large.data(), 0x22, 32);
	g._lutBufferInit = true;
	g.signalSetLutHandler(&large);
	EXPECT_TRUE(log.contains(QStringLiteral("Could not set LUT: current size = 16, incoming size = 32")));
	EXPECT_EQ(g._lut.data()[15], 0xAB);
	EXPECT_TRUE(g._lutBufferInit);
	EXPECT_EQ(g.decodingPauses.load(), 1);
}
