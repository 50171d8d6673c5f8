/*
 * Checks how a desktop capture wrapper reacts to component requests, settings documents and
 * captured frames, and how a holder object builds, hands out and deletes a wrapper. Requests
 * travel as global signals and settings go straight to the wrapper; the tests then read what the
 * test grabber recorded in `calls`, what was logged, or what the hub received. The listener list
 * is shared by the whole process, so the fixture has to empty it after each test. The last test
 * moves the holder to a second thread and uses its semaphore to wait until the wrapper exists.
 */
#include "GrabberTestSupport.h"

#include <grabber/GrabberHelper.h>

#include <QJsonArray>
#include <QThread>

#include <memory>

using namespace grabbertest;

namespace {

// The starting state for the settings test: hardware on, no cropping, signal detection off and 10
// fps, so that a second document can change each of these and have the change logged.
QJsonObject defaultSystemGrabber()
{
	return QJsonDocument::fromJson(R"({
		"device": "auto", "videoMode": 512, "fps": 10, "hdrToneMapping": false, "hardware": true, "monitor_nits": 200,
		"reorder_displays": 0, "cropLeft": 0, "cropRight": 0, "cropTop": 0, "cropBottom": 0, "signalDetection": false,
		"redSignalThreshold": 5, "greenSignalThreshold": 5, "blueSignalThreshold": 5, "noSignalCounterThreshold": 200,
		"sDVOffsetMin": 0.25, "sDHOffsetMin": 0.25, "sDVOffsetMax": 0.75, "sDHOffsetMax": 0.75
	})").object();
}

// Reaches every living wrapper, not a chosen one. The tests check the result on the very next line
// without running an event loop, so they rely on the signal being handled before this returns.
void request(orvexium::Components component, int index, bool listen)
{
	emit GlobalSignals::getInstance()->SignalRequestComponent(component, index, listen);
}

// The desktop listeners are one list for the process: every test leaves it
// empty, through a wrapper that is alive.
class SystemWrapperTest : public ::testing::Test
{
protected:
	// Runs before the fixture's members are destroyed, so the wrapper still hears these requests.
	// A listener left behind would make the next test see "start" where it expects "stop".
	// Removing an index that is not listed does no harm.
	void TearDown() override
	{
		for (int index : { -1, 0, 1, 2 })
			for (int i = 0; i < 3; ++i)
				request(orvexium::SYSTEMGRABBER, index, false);
	}

	TestSystemWrapper w;
};

} // namespace

// Every request starts or stops the grabber by the listeners left; an
// instance is listed once, a global request (-1) like any other index.
TEST_F(SystemWrapperTest, RunsWhileInstancesListen)
{
	request(orvexium::SYSTEMGRABBER, 0, true);
	request(orvexium::SYSTEMGRABBER, 0, true);
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("start"), QStringLiteral("start") }));
	// Index 0 was requested twice but one removal is enough to stop: the second request added no
	// second entry.
	request(orvexium::SYSTEMGRABBER, 0, false);
	EXPECT_EQ(w.grabber->calls.last(), QStringLiteral("stop"));

	// The list now goes {-1}, {-1, 1}, {-1}. Removing 1 still leaves -1, so the answer is another
	// "start"; removing 2, which was never listed, changes nothing and starts again; only removing
	// -1 empties the list and stops.
	request(orvexium::SYSTEMGRABBER, -1, true);
	request(orvexium::SYSTEMGRABBER, 1, true);
	request(orvexium::SYSTEMGRABBER, 1, false);
	EXPECT_EQ(w.grabber->calls.last(), QStringLiteral("start"));
	request(orvexium::SYSTEMGRABBER, 2, false);
	EXPECT_EQ(w.grabber->calls.last(), QStringLiteral("start"));
	request(orvexium::SYSTEMGRABBER, -1, false);
	EXPECT_EQ(w.grabber->calls.last(), QStringLiteral("stop"));

	// The list belongs to the process, not to one wrapper.
	request(orvexium::SYSTEMGRABBER, 2, true);
	{
		// Built after index 2 was listed, so its grabber never saw that request. That its only
		// call is "stop" shows that it took the entry out of a list it did not fill.
		TestSystemWrapper second;
		request(orvexium::SYSTEMGRABBER, 2, false);
		EXPECT_EQ(second.grabber->calls, QStringList{ QStringLiteral("stop") });
	}

	// Other components are not the desktop grabber's.
	const qsizetype calls = w.grabber->calls.size();
	request(orvexium::VIDEOGRABBER, 0, true);
	request(orvexium::HDR, -1, true);
	EXPECT_EQ(w.grabber->calls.size(), calls);
	EXPECT_EQ(w.grabber->getHdrToneMappingEnabled(), 0);
}

// A systemGrabber document in its order of steps; "videoMode" is the maximum
// width, kept as both sizes; "hardware" missing reads false.
TEST_F(SystemWrapperTest, SystemGrabberDocumentStepsInOrder)
{
	LogSpy log({ GRABBER_LOG, QStringLiteral("SIGNAL_OLD") }, Logger::DEBUG);
	w.grabber->setMode(1920, 1080, 10, xrgb, QStringLiteral("screen"));
	w.grabber->open();
	// This document gives the second one its old values: size 512, device "auto", hardware on. It
	// must not restart the grabber itself, or `calls` below would hold more than one restart.
	w.handleSettingsUpdate(settings::systemGrabber, QJsonDocument(defaultSystemGrabber()));
	EXPECT_TRUE(w.grabber->calls.isEmpty());
	EXPECT_TRUE(w.grabber->_hardware);
	EXPECT_EQ(w.grabber->_width, 512);
	EXPECT_EQ(w.grabber->_height, 512);

	log.clear();
	// Leaves out "hardware", which was true before, so the missing key has to show up as a change
	// to disabled.
	QJsonObject second = QJsonDocument::fromJson(R"({
		"device": "screen 2", "videoMode": 640, "fps": 25, "hdrToneMapping": true, "monitor_nits": 400,
		"reorder_displays": 2, "cropLeft": 2, "cropRight": 4, "cropTop": 6, "cropBottom": 8, "signalDetection": true,
		"redSignalThreshold": 10, "greenSignalThreshold": 20, "blueSignalThreshold": 30, "noSignalCounterThreshold": 30,
		"sDVOffsetMin": 0.2, "sDHOffsetMin": 0.1, "sDVOffsetMax": 0.8, "sDHOffsetMax": 0.9
	})").object();
	w.handleSettingsUpdate(settings::systemGrabber, QJsonDocument(second));

	// The order matters: cropping is logged with the old 512 size because it is applied before the
	// new width. The thresholds are percentages of 255 cut to whole numbers: 10 gives 25.5 and so
	// 25, 20 gives 51, 30 gives 76.5 and so 76. The area is printed horizontal before vertical,
	// minimum before maximum.
	EXPECT_EQ(log.lines(), QStringList({
		QStringLiteral("Restarting video grabber is now blocked due to reloading of the configuration"),
		QStringLiteral("Cropping image: width=512 height=512; crop: left=2 right=4 top=6 bottom=8 "),
		QStringLiteral("Set new width: 640, height: 640 for capture"),
		QStringLiteral("setWidthHeight preparing to restarting video grabber 1"),
		QStringLiteral("Delayed restart of the grabber due to change of the capturing resolution"),
		QStringLiteral("Delayed restart of the grabber due to change of the framerate"),
		QStringLiteral("Signal detection is now enabled"),
		QStringLiteral("Set hardware acceleration to disabled"),
		QStringLiteral("Delayed restart of the grabber due to change of the hardware acceleration"),
		QStringLiteral("Set nits to 400"),
		QStringLiteral("Delayed restart of the grabber due to change of monitor nits value"),
		QStringLiteral("Set re-order display permutation to 2"),
		QStringLiteral("Delayed restart of the grabber due to change of monitor display-order value"),
		QStringLiteral("Signal detection area set to: 0.100000,0.200000 x 0.900000,0.800000"),
		QStringLiteral("Signal threshold set to: {25, 51, 76} and frames: 30"),
		QStringLiteral("setDeviceVideoStandard preparing to restart video grabber. Old: 'auto' new: 'screen 2'"),
		QStringLiteral("Delayed restart of the grabber due to change of selected device"),
		QStringLiteral("Planned restart of video grabber after reloading of the configuration"),
	})) << log.lines().join(QStringLiteral("\n")).toStdString();
	// Six changes each asked for a delayed restart, yet the grabber is taken down and started just
	// once, after the whole document is applied.
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("uninit"), QStringLiteral("start") }));
	EXPECT_EQ(w.grabber->getHdrToneMappingEnabled(), 1);
	EXPECT_EQ(w.grabber->_width, 640);
	EXPECT_EQ(w.grabber->_height, 640);

	// Other sections are not the desktop grabber's.
	log.clear();
	w.handleSettingsUpdate(settings::videoGrabber, QJsonDocument(defaultSystemGrabber()));
	EXPECT_TRUE(log.lines().isEmpty());
}

// Captured desktop frames reach the hub under the wrapper's name.
TEST_F(SystemWrapperTest, FramesAndInfo)
{
	HubRecorder hub;
	LogSpy log({ SYSTEM_WRAPPER_LOG });
	w.grabber->setMode(64, 32, 10, xrgb, QStringLiteral("screen"));
	QObject::connect(w.grabber, &Grabber::SignalNewCapturedFrame, &w, &SystemWrapper::newCapturedFrameHandler);
	// Four bytes for each of the 64 x 32 pixels, 8192 in all.
	std::vector<uint8_t> desktop(size_t(64 * 32 * 4), 0x40);
	w.grabber->processSystemFrame(desktop.data(), 0, false);
	ASSERT_EQ(hub.frames.size(), 1u);
	EXPECT_EQ(hub.frames[0].signal, QStringLiteral("system"));
	EXPECT_EQ(hub.frames[0].name, SYSTEM_WRAPPER_LOG);
	EXPECT_EQ(hub.frames[0].image.width(), 64u);

	// Inserted in reverse, to show that the modes are listed by name and not by order of
	// insertion.
	w.grabber->_deviceProperties.insert(QStringLiteral("screen 2"), CaptureDevice());
	w.grabber->_deviceProperties.insert(QStringLiteral("screen 1"), CaptureDevice());
	EXPECT_EQ(w.getJsonInfo(), QJsonObject({ { QStringLiteral("device"), QStringLiteral("DirectX11") },
								   { QStringLiteral("modes"), QJsonArray({ QStringLiteral("screen 1"), QStringLiteral("screen 2") }) } }));
	EXPECT_TRUE(w.isActivated(false));

	w.capturingExceptionHandler("duplication lost");
	EXPECT_TRUE(log.contains(QStringLiteral("Grabber signals error (duplication lost)")));
	w.setHdrToneMappingEnabled(1);
	EXPECT_EQ(w.grabber->getHdrToneMappingEnabled(), 1);
	EXPECT_TRUE(w.start());
	w.stop();
	// Also proves that neither the reported error nor the tone mapping change above started or
	// stopped the grabber.
	EXPECT_EQ(w.grabber->calls, QStringList({ QStringLiteral("start"), QStringLiteral("stop") }));
}

// The holder hands out its wrapper only as what it is.
TEST(GrabberHelper, CastsByKind)
{
	GrabberHelper empty;
	EXPECT_EQ(empty.grabberWrapper(), nullptr);
	EXPECT_EQ(empty.systemWrapper(), nullptr);
	EXPECT_EQ(empty.semaphore().available(), 0);

	GrabberHelper video;
	// Not deleted here, since the helper deletes the wrapper it holds.
	auto* videoWrapper = new TestVideoWrapper();
	video.setGrabber(videoWrapper);
	EXPECT_EQ(video.grabberWrapper(), videoWrapper);
	EXPECT_EQ(video.systemWrapper(), nullptr);

	GrabberHelper desktop;
	auto* systemWrapper = new TestSystemWrapper();
	desktop.setGrabber(systemWrapper);
	EXPECT_EQ(desktop.systemWrapper(), systemWrapper);
	EXPECT_EQ(desktop.grabberWrapper(), nullptr);

	// A wrapper deleted elsewhere is not handed out any more.
	delete systemWrapper;
	// The helper must notice the deletion by itself; a stale pointer would be handed out here and
	// deleted again when the helper goes.
	EXPECT_EQ(desktop.systemWrapper(), nullptr);
}

// The creation hand-shake on the grabber's own thread, as the daemon does
// it; the helper deletes its wrapper in that thread.
TEST(GrabberHelper, BuildsAndDeletesTheWrapperInItsThread)
{
	auto* helper = new GrabberHelper();
	auto* thread = new QThread();
	// Done before the thread starts, so that the lambda connected below, which has the helper as
	// its context, runs in the new thread.
	helper->moveToThread(thread);
	std::atomic<QThread*> builtIn{ nullptr };
	QObject::connect(thread, &QThread::started, helper, &GrabberHelper::SignalCreateGrabber);
	QObject::connect(helper, &GrabberHelper::SignalCreateGrabber, helper, [helper, &builtIn]() {
		// The first release says that building has begun, the second that the wrapper is set. The
		// semaphore starts at 0, so the test has to acquire twice before it may ask for the
		// wrapper.
		helper->semaphore().release();
		auto* wrapper = new TestVideoWrapper();
		builtIn = QThread::currentThread();
		helper->setGrabber(wrapper);
		helper->semaphore().release();
	});
	// Wrappers destroyed by earlier tests may have left a thread here, which would end the wait
	// below too early.
	TestVideoWrapper::destroyedIn = nullptr;

	thread->start();
	helper->semaphore().acquire();
	helper->semaphore().acquire();
	ASSERT_NE(helper->grabberWrapper(), nullptr);
	EXPECT_EQ(builtIn.load(), thread);
	EXPECT_EQ(helper->grabberWrapper()->thread(), thread);

	// A revival asked for from here runs there.
	QMetaObject::invokeMethod(helper->grabberWrapper(), "revive", Qt::QueuedConnection);

	// Queued behind the revival for the same thread, so the wrapper is still there when that runs.
	QMetaObject::invokeMethod(helper, [helper]() { delete helper; }, Qt::QueuedConnection);
	ASSERT_TRUE(waitFor([]() { return TestVideoWrapper::destroyedIn.load() != nullptr; }));
	EXPECT_EQ(TestVideoWrapper::destroyedIn.load(), thread);
	// Only after the deletion was seen: quitting earlier could end the event loop with the queued
	// deletion still waiting. The thread object itself may be deleted only once the thread has
	// finished.
	thread->quit();
	thread->wait();
	delete thread;
}
