// The desktop grabber against a real X server (Xvfb): device entries,
// pictures, monitors side by side, unchanged screens and the recovery when
// the server or a monitor goes.

#include "DesktopTestSupport.h"

#include <QStringList>

using namespace desktoptest;

namespace {

const QRect LEFT(0, 0, 640, 720);
const QRect RIGHT(640, 0, 640, 720);

// Two monitors side by side; the left one takes the server's output, so the
// server's own monitor goes.
void setLeftAndRight(XDrawing& drawing)
{
	drawing.setMonitor(QStringLiteral("L"), LEFT, true);
	drawing.setMonitor(QStringLiteral("R"), RIGHT);
}

// Four quadrants of different colours with a fine pattern over them, so that
// every pixel tells where it was taken from.
Image<ColorRgb> quadrantPicture(int width, int height)
{
	Image<ColorRgb> picture(width, height);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			const int quadrant = (x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2);
			const uint8_t pattern = uint8_t((x * 7 + y * 13) % 64);
			const ColorRgb base[] = { RED, GREEN, BLUE, WHITE };
			picture(unsigned(x), unsigned(y)) = ColorRgb(base[quadrant].red ^ pattern, base[quadrant].green ^ pattern,
				base[quadrant].blue ^ pattern);
		}
	return picture;
}

} // namespace

class X11CaptureTest : public XServerTest
{
};

// One entry per monitor, "MULTI-MONITOR" with two or more; "auto" takes the
// smallest name.
TEST_F(X11CaptureTest, MonitorsAreTheDeviceEntries)
{
	DesktopCapture capture;
	EXPECT_TRUE(capture.grabber->isDisplayOpen());
	EXPECT_EQ(capture.grabber->getVideoDevices(), QStringList{ QStringLiteral("screen") + SCREEN });

	setLeftAndRight(*drawing);
	capture.grabber->enumerateDevices();
	EXPECT_EQ(capture.grabber->getVideoDevices(),
		QStringList({ QStringLiteral("L") + SCREEN, QStringLiteral("MULTI-MONITOR") + SCREEN, QStringLiteral("R") + SCREEN }));

	drawing->fill(LEFT, RED);
	drawing->fill(RIGHT, BLUE);
	capture.configure(Settings{});
	ASSERT_TRUE(capture.wrapper.start());
	EXPECT_EQ(capture.grabber->getVideoCurrentMode().value(1), QStringLiteral("L") + SCREEN);
	ASSERT_TRUE(capture.waitForNewFrames());
	const Image<ColorRgb>& frame = capture.frames.back();
	EXPECT_EQ(frame.width(), 320u);
	EXPECT_EQ(frame.height(), 360u);
	EXPECT_TRUE(isColor(frame, QRect(0, 0, 320, 360), RED));
}

// Read on the CPU, every third pixel of the screen; scaled by the server, the
// average of each 4 × 4 block.
TEST_F(X11CaptureTest, PictureAtTheMaximumWidth)
{
	const Image<ColorRgb> drawn = quadrantPicture(1280, 720);
	drawing->putImage(0, 0, drawn);
	{
		DesktopCapture capture;
		capture.configure(Settings{});
		ASSERT_TRUE(capture.wrapper.start());
		ASSERT_TRUE(capture.waitForNewFrames());
		const Image<ColorRgb>& frame = capture.frames.back();
		ASSERT_EQ(frame.width(), 426u);
		ASSERT_EQ(frame.height(), 240u);
		int wrong = 0;
		for (unsigned y = 0; y < 240; ++y)
			for (unsigned x = 0; x < 426; ++x)
				wrong += !sameColor(frame(x, y), drawn(x * 3, y * 3));
		EXPECT_EQ(wrong, 0);
	}

	// Flat quadrants and a 1-pixel red/blue checkerboard in the last one.
	drawing->fill(QRect(0, 0, 640, 360), RED);
	drawing->fill(QRect(640, 0, 640, 360), GREEN);
	drawing->fill(QRect(0, 360, 640, 360), WHITE);
	Image<ColorRgb> checkerboard(640, 360);
	for (unsigned y = 0; y < 360; ++y)
		for (unsigned x = 0; x < 640; ++x)
			checkerboard(x, y) = ((x + y) % 2 == 0) ? RED : BLUE;
	drawing->putImage(640, 360, checkerboard);

	DesktopCapture capture;
	Settings hardware;
	hardware.hardware = true;
	capture.configure(hardware);
	ASSERT_TRUE(capture.wrapper.start());
	ASSERT_TRUE(capture.waitForNewFrames());
	const Image<ColorRgb>& frame = capture.frames.back();
	ASSERT_EQ(frame.width(), 320u);
	ASSERT_EQ(frame.height(), 180u);
	EXPECT_TRUE(isColor(frame, QRect(0, 0, 160, 90), RED));
	EXPECT_TRUE(isColor(frame, QRect(160, 0, 160, 90), GREEN));
	EXPECT_TRUE(isColor(frame, QRect(0, 90, 160, 90), WHITE));
	int notAveraged = 0;
	for (unsigned y = 90; y < 180; ++y)
		for (unsigned x = 160; x < 320; ++x)
			notAveraged += !sameColor(frame(x, y), ColorRgb(128, 0, 128), 1);
	EXPECT_EQ(notAveraged, 0);
}

// All monitors side by side, in the order "reorder_displays" picks.
TEST_F(X11CaptureTest, MonitorsSideBySide)
{
	setLeftAndRight(*drawing);
	drawing->fill(LEFT, RED);
	drawing->fill(RIGHT, BLUE);

	DesktopCapture capture;
	Settings settings;
	settings.device = QStringLiteral("MULTI-MONITOR") + SCREEN;
	capture.configure(settings);
	ASSERT_TRUE(capture.wrapper.start());

	struct Order
	{
		int reorder;
		ColorRgb left;
		ColorRgb right;
	};
	const Order orders[] = { { 0, RED, BLUE }, { 1, BLUE, RED }, { 2, RED, BLUE } };
	for (const Order& order : orders)
	{
		SCOPED_TRACE(order.reorder);
		settings.reorder = order.reorder;
		capture.configure(settings);
		// A frame of the new order: the left half in its colour.
		ASSERT_TRUE(capture.waitForFrame([&](const Image<ColorRgb>& frame) {
			return frame.width() == 640 && frame.height() == 360 && isColor(frame, QRect(0, 0, 320, 360), order.left);
		}));
		EXPECT_TRUE(isColor(capture.frames.back(), QRect(320, 0, 320, 360), order.right));
	}
}

// A screen nobody draws on is not read again: the last frame is repeated,
// the very same pixels. A drawing makes a new frame.
TEST_F(X11CaptureTest, UnchangedScreenRepeatsTheCachedFrame)
{
	drawing->fill(QRect(0, 0, 1280, 720), GREEN);
	DesktopCapture capture;
	Settings settings;
	settings.fps = 120;
	capture.configure(settings);
	ASSERT_TRUE(capture.wrapper.start());
	EXPECT_EQ(capture.timer("grabTimer")->interval(), 8);

	ASSERT_TRUE(capture.waitForNewFrames(4));
	const uint8_t* first = capture.frames.front().rawData();
	for (const Image<ColorRgb>& frame : capture.frames)
		EXPECT_EQ(frame.rawData(), first);

	drawing->fill(QRect(0, 0, 1280, 720), RED);
	ASSERT_TRUE(capture.waitForFrame([](const Image<ColorRgb>& frame) { return isColor(frame, QRect(0, 0, 426, 240), RED); }));
	EXPECT_NE(capture.frames.back().rawData(), first);

	settings.fps = 10;
	capture.configure(settings);
	EXPECT_EQ(capture.timer("grabTimer")->interval(), 100);
}

// The server goes: the grabber stops, tries every five seconds, and captures
// again once a server runs on the display. The outage is said once, however
// often the display is tried, and the return of capture is said as well.
TEST_F(X11CaptureTest, ServerRestartResumesCapture)
{
	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	DesktopCapture capture;
	capture.configure(Settings{});
	ASSERT_TRUE(capture.wrapper.start());
	ASSERT_TRUE(capture.waitForNewFrames());

	drawing.reset();
	server.stop();
	ASSERT_TRUE(waitFor([&]() { return log.contains(QStringLiteral("Lost DirectX capture context. Stopping.")); }));
	ASSERT_TRUE(waitFor([&]() {
		return log.count(QStringLiteral("The device is still unavailable. Will try in 5 seconds again.")) >= 2;
	}));
	EXPECT_EQ(capture.timer("retryTimer")->interval(), 5000);
	EXPECT_EQ(log.lines(Logger::ERROR), QStringList{ QStringLiteral("Lost DirectX capture context. Stopping.") });

	ASSERT_TRUE(server.start()) << server.error().toStdString();
	drawing = std::make_unique<XDrawing>(server.display());
	ASSERT_TRUE(drawing->ok());
	drawing->fill(QRect(0, 0, 1280, 720), BLUE);
	ASSERT_TRUE(capture.waitForFrame([](const Image<ColorRgb>& frame) { return isColor(frame, QRect(0, 0, 426, 240), BLUE); }));
	EXPECT_EQ(log.lines().filter(QStringLiteral("is back: capture resumes")).size(), 1);
	EXPECT_EQ(log.lines(Logger::ERROR).size(), 1);
}

// A captured monitor that goes is waited for, and captured again when it is back.
TEST_F(X11CaptureTest, DeletedMonitorIsWaitedFor)
{
	LogSpy log({ GRABBER_LOG });
	setLeftAndRight(*drawing);
	drawing->fill(RIGHT, BLUE);
	DesktopCapture capture;
	Settings settings;
	settings.device = QStringLiteral("R") + SCREEN;
	capture.configure(settings);
	ASSERT_TRUE(capture.wrapper.start());
	ASSERT_TRUE(capture.waitForFrame([](const Image<ColorRgb>& frame) { return isColor(frame, QRect(0, 0, 320, 360), BLUE); }));

	drawing->deleteMonitor(QStringLiteral("R"));
	ASSERT_TRUE(waitFor([&]() { return log.contains(QStringLiteral("Lost DirectX capture context. Stopping.")); }));
	ASSERT_TRUE(waitFor([&]() {
		return log.contains(QStringLiteral("User selected 'R|X11 screen 0' device is currently not available and the 'auto' "
										   "discovery is disabled. Retry in 5.0 sec..."));
	}));

	drawing->fill(RIGHT, RED);
	drawing->setMonitor(QStringLiteral("R"), RIGHT);
	ASSERT_TRUE(capture.waitForFrame([](const Image<ColorRgb>& frame) { return isColor(frame, QRect(0, 0, 320, 360), RED); }));
}

// Servers without the extensions the fast paths use, and a screen whose
// pixels are not BGRX.
class X11ServerKindTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!XvfbServer::available())
			GTEST_SKIP() << "Xvfb is not installed";
		qunsetenv("WAYLAND_DISPLAY");
	}

	void use(XvfbServer& server)
	{
		ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
		qputenv("DISPLAY", server.display().toLatin1());
	}
};

// Without MIT-SHM the screen is read with plain GetImage (one warning), the
// same picture; without DAMAGE every tick reads it again.
TEST_F(X11ServerKindTest, WithoutSharedMemoryOrDamage)
{
	XvfbServer server(1280, 720, 24,
		{ QStringLiteral("-extension"), QStringLiteral("MIT-SHM"), QStringLiteral("-extension"), QStringLiteral("DAMAGE") });
	use(server);
	XDrawing drawing(server.display());
	const Image<ColorRgb> drawn = quadrantPicture(1280, 720);
	drawing.putImage(0, 0, drawn);

	LogSpy log({ GRABBER_LOG });
	DesktopCapture capture;
	capture.configure(Settings{});
	ASSERT_TRUE(capture.wrapper.start());
	ASSERT_TRUE(capture.waitForNewFrames(3));
	const QStringList warnings = log.lines(Logger::WARNING);
	ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
	EXPECT_TRUE(warnings[0].contains(QStringLiteral("plain GetImage")));

	const Image<ColorRgb>& frame = capture.frames.back();
	int wrong = 0;
	for (unsigned y = 0; y < frame.height(); ++y)
		for (unsigned x = 0; x < frame.width(); ++x)
			wrong += !sameColor(frame(x, y), drawn(x * 3, y * 3));
	EXPECT_EQ(wrong, 0);
	EXPECT_NE(capture.frames[1].rawData(), capture.frames[2].rawData());
}

// Without RENDER "hardware" falls back to the CPU path, said once.
TEST_F(X11ServerKindTest, WithoutRenderTheCpuScales)
{
	XvfbServer server(1280, 720, 24, { QStringLiteral("-extension"), QStringLiteral("RENDER") });
	use(server);
	LogSpy log({ GRABBER_LOG });
	DesktopCapture capture;
	Settings settings;
	settings.hardware = true;
	capture.configure(settings);
	ASSERT_TRUE(capture.wrapper.start());
	ASSERT_TRUE(capture.waitForNewFrames());
	EXPECT_EQ(capture.frames.back().width(), 426u);
	EXPECT_EQ(log.count(QStringLiteral("The X11 display has no RENDER 0.6 or later: the picture is scaled on the CPU")), 1);
	EXPECT_TRUE(log.contains(QStringLiteral("The DX11 device has been initialized. Hardware acceleration is disabled")));
}

// A 16-bit screen is refused when capture starts.
TEST_F(X11ServerKindTest, SixteenBitScreenIsRefused)
{
	XvfbServer server(1280, 720, 16);
	use(server);
	LogSpy log({ GRABBER_LOG });
	DesktopCapture capture;
	capture.configure(Settings{});
	EXPECT_FALSE(capture.wrapper.start());
	const QStringList errors = log.lines(Logger::ERROR);
	ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
	EXPECT_TRUE(errors[0].contains(QStringLiteral("only 24/32-bit TrueColor screens with 8-bit BGRX pixels")));
	EXPECT_FALSE(capture.grabber->isInitialized());
	EXPECT_FALSE(capture.timer("retryTimer")->isActive());
}
