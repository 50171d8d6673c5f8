// The desktop grabber over a scripted display layer: what a failing,
// unchanged or lost read does, monitors side by side built on the cached
// frame, the placeholder while a LUT is missing, and a display that answers
// only after the grabber was made.

#include "DesktopTestSupport.h"

#include <grabber/DxWrapper.h>

using namespace desktoptest;
using CaptureResult = ScreenCaptureBackend::CaptureResult;

namespace {

class DxGrabberTest : public ::testing::Test
{
protected:
	DxGrabberTest()
	{
		state->monitors = { { QStringLiteral("A"), QRect(0, 0, 640, 360) }, { QStringLiteral("B"), QRect(640, 0, 640, 360) } };
		state->colors = { { 0, RED }, { 640, BLUE } };
	}

	// A grabber on the fake, configured, started and stopped again: its
	// ticks are then run one by one with grabFrame().
	std::unique_ptr<DesktopCapture> stoppedCapture(const Settings& settings)
	{
		auto capture = std::make_unique<DesktopCapture>(std::make_unique<FakeScreenCapture>(state));
		capture->configure(settings);
		EXPECT_TRUE(capture->wrapper.start());
		capture->wrapper.stop();
		return capture;
	}

	std::shared_ptr<FakeScreenCapture::State> state = std::make_shared<FakeScreenCapture::State>();
};

Settings multiMonitor()
{
	Settings settings;
	settings.device = QStringLiteral("MULTI-MONITOR") + SCREEN;
	return settings;
}

} // namespace

// Failed reads are logged six times per monitor at most; capture goes on.
TEST_F(DxGrabberTest, FailedReadsSpendTheMessageBudget)
{
	LogSpy log({ GRABBER_LOG });
	auto capture = stoppedCapture(Settings{});
	state->script.assign(10, CaptureResult::Failed);
	for (int tick = 0; tick < 10; ++tick)
		capture->grabber->grabFrame();
	EXPECT_TRUE(capture->frames.empty());
	EXPECT_EQ(log.count(QStringLiteral("AcquireNextFrame failed. Reason: 8")), 6);

	capture->grabber->grabFrame();
	ASSERT_EQ(capture->frames.size(), 1u);
	EXPECT_TRUE(isColor(capture->frames[0], QRect(0, 0, 320, 180), RED));
}

// Side by side: an unchanged monitor takes its part from the cached frame;
// without one, and with any failing monitor, the tick gives no frame.
TEST_F(DxGrabberTest, SideBySideBuildsOnTheCachedFrame)
{
	LogSpy log({ GRABBER_LOG });
	auto capture = stoppedCapture(multiMonitor());

	state->script = { CaptureResult::NewFrame, CaptureResult::Unchanged };
	capture->grabber->grabFrame();
	EXPECT_TRUE(capture->frames.empty()) << "no cached frame yet";

	capture->grabber->grabFrame();
	ASSERT_EQ(capture->frames.size(), 1u);
	const Image<ColorRgb> first = capture->frames[0];
	ASSERT_EQ(first.width(), 640u);
	ASSERT_EQ(first.height(), 180u);
	EXPECT_TRUE(isColor(first, QRect(0, 0, 320, 180), RED));
	EXPECT_TRUE(isColor(first, QRect(320, 0, 320, 180), BLUE));

	// The left monitor unchanged, the right one now green.
	state->colors[640] = GREEN;
	state->script = { CaptureResult::Unchanged, CaptureResult::NewFrame };
	capture->grabber->grabFrame();
	ASSERT_EQ(capture->frames.size(), 2u);
	EXPECT_TRUE(isColor(capture->frames[1], QRect(0, 0, 320, 180), RED));
	EXPECT_TRUE(isColor(capture->frames[1], QRect(320, 0, 320, 180), GREEN));
	// The frame handed on before is not drawn into.
	EXPECT_TRUE(isColor(first, QRect(320, 0, 320, 180), BLUE));

	state->script = { CaptureResult::NewFrame, CaptureResult::Failed };
	capture->grabber->grabFrame();
	EXPECT_EQ(capture->frames.size(), 2u);
	EXPECT_EQ(log.count(QStringLiteral("AcquireNextFrame failed. Reason: 8")), 1);
}

// A lost display releases everything and starts again a second later.
TEST_F(DxGrabberTest, LostDisplayRestartsASecondLater)
{
	LogSpy log({ GRABBER_LOG });
	auto capture = stoppedCapture(Settings{});
	state->script = { CaptureResult::Lost };
	capture->grabber->grabFrame();
	EXPECT_TRUE(log.contains(QStringLiteral("Lost DirectX capture context. Stopping.")));
	EXPECT_FALSE(capture->grabber->isInitialized());
	EXPECT_TRUE(capture->timer("retryTimer")->isActive());
	EXPECT_EQ(capture->timer("retryTimer")->interval(), 1000);

	ASSERT_TRUE(capture->waitForNewFrames());
	EXPECT_TRUE(capture->grabber->isInitialized());
}

// The wrapper is kept when a display is named, answering or not; one that
// does not answer yet is tried every five seconds and captured once it does.
TEST_F(DxGrabberTest, DisplayThatAnswersLaterIsCaptured)
{
	struct Case
	{
		bool named;
		bool reachable;
		bool activated;
	};
	const Case cases[] = {
		{ true, true, true },
		{ true, false, true },
		{ false, false, false },
	};
	for (const Case& c : cases)
	{
		state->named = c.named;
		state->reachable = c.reachable;
		DxWrapper wrapper(DEVICE, QStringLiteral("/nonexistent/orvexium"), std::make_unique<FakeScreenCapture>(state));
		EXPECT_EQ(wrapper.isActivated(false), c.activated) << "named " << c.named << ", reachable " << c.reachable;
	}

	state->named = true;
	state->reachable = false;
	LogSpy log({ GRABBER_LOG });
	DesktopCapture capture(std::make_unique<FakeScreenCapture>(state));
	capture.configure(Settings{});
	EXPECT_FALSE(capture.wrapper.start());
	EXPECT_TRUE(log.contains(QStringLiteral("The device is temporarily unavailable. Will try in 5 seconds again.")));
	EXPECT_TRUE(capture.timer("retryTimer")->isActive());
	EXPECT_EQ(capture.timer("retryTimer")->interval(), 5000);

	state->reachable = true;
	ASSERT_TRUE(capture.waitForNewFrames());
	EXPECT_TRUE(capture.grabber->isInitialized());
	EXPECT_TRUE(isColor(capture.frames.back(), QRect(0, 0, 320, 180), RED));
}

// Tone mapping without a LUT: the placeholder and a request for the LUT take
// the place of the picture, for one monitor and for several.
TEST_F(DxGrabberTest, PlaceholderWhileTheLutIsMissing)
{
	for (const Settings& base : { Settings{}, multiMonitor() })
	{
		SCOPED_TRACE(base.device.toStdString());
		int placeholders = 0;
		int lutRequests = 0;
		GlobalSignals* hub = GlobalSignals::getInstance();
		QObject context;
		QObject::connect(hub, &GlobalSignals::SignalNewSystemImage, &context,
			[&](const QString&, const Image<ColorRgb>&) { ++placeholders; }, Qt::DirectConnection);
		QObject::connect(hub, &GlobalSignals::SignalLutRequest, &context, [&]() { ++lutRequests; }, Qt::DirectConnection);

		Settings settings = base;
		settings.toneMapping = true;
		auto capture = stoppedCapture(settings);
		capture->grabber->grabFrame();
		EXPECT_EQ(placeholders, 1);
		EXPECT_EQ(lutRequests, 1);
		EXPECT_TRUE(capture->frames.empty());
	}
}
