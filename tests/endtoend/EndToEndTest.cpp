// The whole LED path: a manager over a temporary database starts instance 0,
// whose Art-Net driver sends to a UDP socket of the test on 127.0.0.1. Inputs
// go in through the manager, the instance slots and the hub; what the peer
// receives is compared with what the layout, calibration, colour order and
// padding must make of them.

#include "EndToEndSupport.h"

#include <base/OrvexiumManager.h>
#include <led-strip/LedCalibration.h>
#include <utils/Image.h>
#include <utils/Logger.h>

#include <common/FakeVideoGrabber.h>
#include <common/StdoutCapture.h>

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace e2e;

namespace {

const ColorRgb RED{ 255, 0, 0 };
const ColorRgb WARM{ 200, 50, 20 };
const ColorRgb COOL{ 20, 60, 180 };

Image<ColorRgb> splitPicture(int width, int height, const ColorRgb& left, const ColorRgb& right)
{
	Image<ColorRgb> picture(width, height);
	picture.fillBox(0, 0, width / 2 - 1, height - 1, left.red, left.green, left.blue);
	picture.fillBox(width / 2, 0, width - 1, height - 1, right.red, right.green, right.blue);
	return picture;
}

// What the instance must send for these raw LED colours with its calibration.
Frame calibrated(Frame raw, const QJsonObject& colorSection)
{
	LedCalibration calibration(0, static_cast<int>(raw.size()), colorSection);
	calibration.applyCalibration(raw);
	return raw;
}

bool near(const Frame& frame, const Frame& expected, int tolerance)
{
	if (frame.size() != expected.size())
		return false;
	for (size_t i = 0; i < frame.size(); ++i)
	{
		if (std::abs(frame[i].red - expected[i].red) > tolerance
			|| std::abs(frame[i].green - expected[i].green) > tolerance
			|| std::abs(frame[i].blue - expected[i].blue) > tolerance)
			return false;
	}
	return true;
}

class EndToEnd : public RunningInstanceTest
{
protected:
	// Registers the priority and sets the picture on it, in the instance thread.
	void setPicture(int priority, const Image<ColorRgb>& picture)
	{
		OrvexiumInstance* target = instance.get();
		QMetaObject::invokeMethod(
			target,
			[target, priority, picture]() {
				if (!target->hasPriority(priority))
					target->registerInput(priority, orvexium::IMAGE, QStringLiteral("Test"));
				target->setInputImage(priority, picture, -1);
			},
			Qt::QueuedConnection);
	}

	QJsonObject colorSection()
	{
		QJsonObject color;
		inInstanceThread(instance.get(), [&]() { color = instance->getSetting(settings::color).object(); });
		return color;
	}
};

struct ColorCase
{
	const char* name;
	const char* colorOrder;
	int hardwareLedCount;
	ColorRgb sent;
	size_t colored;
	size_t total;
};

class SolidColor : public EndToEnd, public ::testing::WithParamInterface<ColorCase>
{
};

} // namespace

// A colour at priority 50 lights every LED; the device's colour order swaps
// the bytes and a larger hardware LED count pads the frame with black.
TEST_P(SolidColor, ArrivesInTheDeviceOrderAndLength)
{
	const ColorCase& c = GetParam();
	writeInstanceSettings(0, artNetDevice(peer.port(), c.colorOrder, c.hardwareLedCount), splitLayout(60));
	startManager();

	manager->setInstanceColor(0, 50, RED, -1);

	ASSERT_TRUE(peer.waitForFrame([&](const Frame& frame) {
		if (frame.size() != c.total)
			return false;
		for (size_t i = 0; i < frame.size(); ++i)
		{
			if (frame[i] != (i < c.colored ? c.sent : ColorRgb::BLACK))
				return false;
		}
		return true;
	})) << "frames received: " << peer.frames().size();
	EXPECT_EQ(currentPriority(instance.get()), 50);
}

INSTANTIATE_TEST_SUITE_P(Devices, SolidColor,
	::testing::Values(ColorCase{ "rgb", "rgb", 0, RED, 60, 60 }, ColorCase{ "grb", "grb", 0, ColorRgb{ 0, 255, 0 }, 60, 60 },
		ColorCase{ "bgr", "bgr", 0, ColorRgb{ 0, 0, 255 }, 60, 60 },
		ColorCase{ "fewerHardwareLeds", "rgb", 50, RED, 60, 60 },
		ColorCase{ "padded", "rgb", 80, RED, 60, 80 }),
	[](const ::testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.name); });

// After its 1000 ms the colour expires: only the black input 255 is left and
// the instance switches its LED device off, which ends with a black frame.
TEST_F(EndToEnd, ExpiredColorFallsBackToBlackAndSwitchesTheDeviceOff)
{
	writeInstanceSettings(0, artNetDevice(peer.port()), splitLayout(60));
	startManager();
	QSignalSpy requests(manager.get(), &OrvexiumManager::SignalCompStateChangeRequest);

	manager->setInstanceColor(0, 50, RED, 1000);
	ASSERT_TRUE(peer.waitForFrame([](const Frame& frame) { return allLeds(frame, 60, RED); }));

	ASSERT_TRUE(waitFor([&]() { return currentPriority(instance.get()) == 255; }));
	ASSERT_TRUE(waitFor([&]() {
		int enabled = -1;
		inInstanceThread(instance.get(), [&]() { enabled = instance->isComponentEnabled(orvexium::LEDDEVICE); });
		return enabled == 0;
	}));
	ASSERT_TRUE(waitFor([&]() { return !peer.frames().empty() && isBlack(peer.frames().back()); }));

	bool offRequested = false;
	for (const QList<QVariant>& request : requests)
	{
		if (request.at(0).value<orvexium::Components>() == orvexium::LEDDEVICE && !request.at(1).toBool())
			offRequested = true;
	}
	EXPECT_TRUE(offRequested);
}

// A picture at a priority is mapped per LED area, calibrated, and smoothed
// towards its colours step by step on the LED device's clock.
TEST_F(EndToEnd, PictureIsMappedCalibratedAndSmoothed)
{
	writeInstanceSettings(0, artNetDevice(peer.port()), splitLayout(60), true, false, 500);
	startManager();

	const QJsonObject color = colorSection();
	Frame raw(30, WARM);
	raw.insert(raw.end(), 30, COOL);
	const Frame first = calibrated(raw, color);
	ASSERT_NE(first, raw) << "the default calibration changes these colours";
	std::reverse(raw.begin(), raw.end());
	const Frame second = calibrated(raw, color);

	setPicture(100, splitPicture(64, 36, WARM, COOL));
	ASSERT_TRUE(peer.waitForFrame([&](const Frame& frame) { return near(frame, first, 1); }))
		<< "frames received: " << peer.frames().size();

	// The swapped picture: smoothing moves every LED there step by step, so at
	// least one frame lies strictly between the two.
	peer.clear();
	setPicture(100, splitPicture(64, 36, COOL, WARM));
	ASSERT_TRUE(peer.waitForFrame([&](const Frame& frame) { return near(frame, second, 1); }))
		<< "frames received: " << peer.frames().size();

	const int from = first[0].red;
	const int to = second[0].red;
	int between = 0;
	for (const Frame& frame : peer.frames())
	{
		if (frame.size() == 60 && frame[0].red > std::min(from, to) + 2 && frame[0].red + 2 < std::max(from, to))
			++between;
	}
	EXPECT_GE(between, 2) << "frames received: " << peer.frames().size();
}

// Saving the device section replaces the driver (new target, new colour
// order); saving the layout rebuilds the mapping of the next picture.
TEST_F(EndToEnd, SavedDeviceAndLayoutTakeEffect)
{
	writeInstanceSettings(0, artNetDevice(peer.port()), splitLayout(60));
	startManager();
	const QJsonObject color = colorSection();

	Frame raw(30, WARM);
	raw.insert(raw.end(), 30, COOL);
	setPicture(100, splitPicture(64, 36, WARM, COOL));
	ASSERT_TRUE(peer.waitForFrame([&](const Frame& frame) { return frame == calibrated(raw, color); }));

	ArtNetPeer second;
	OrvexiumInstance* target = instance.get();
	const QString device = compact(artNetDevice(second.port(), QStringLiteral("bgr")));
	QMetaObject::invokeMethod(target, [target, device]() { target->setSetting(settings::device, device); },
		Qt::QueuedConnection);

	Frame swapped = calibrated(raw, color);
	for (ColorRgb& led : swapped)
		std::swap(led.red, led.blue);
	ASSERT_TRUE(second.waitForFrame([&](const Frame& frame) { return frame == swapped; }))
		<< "frames at the new target: " << second.frames().size();

	// Ten LEDs, all over the right half of the picture.
	QJsonArray rightOnly;
	for (int i = 0; i < 10; ++i)
		rightOnly.append(QJsonObject{ { "hmin", 0.5 }, { "hmax", 1.0 }, { "vmin", 0.0 }, { "vmax", 1.0 } });
	const QString leds = compact(rightOnly);
	QMetaObject::invokeMethod(target, [target, leds]() { target->setSetting(settings::leds, leds); },
		Qt::QueuedConnection);
	setPicture(100, splitPicture(64, 36, WARM, COOL));

	Frame right = calibrated(Frame(10, COOL), color);
	for (ColorRgb& led : right)
		std::swap(led.red, led.blue);
	ASSERT_TRUE(second.waitForFrame([&](const Frame& frame) { return frame == right; }))
		<< "frames at the new target: " << second.frames().size();
}

// Frames arrive from a decoding thread at 60 per second while the instance
// thread is busy: only the latest one is shown, no queue of frames builds up,
// and when the frames stop the watchdog makes the input inactive and asks the
// grabber once for a revival.
TEST_F(EndToEnd, VideoFramesLatestWinsAndSilenceIsNoticed)
{
	writeInstanceSettings(0, artNetDevice(peer.port()), splitLayout(60), false, true);
	testsupport::FakeVideoGrabber grabber;
	startManager();
	OrvexiumInstance* target = instance.get();

	std::vector<Image<ColorRgb>> shown;
	QObject receiver;
	QObject::connect(target, &OrvexiumInstance::SignalInstanceImageUpdated, &receiver,
		[&](const Image<ColorRgb>& image) { shown.push_back(image); });

	auto frame = [](int k) {
		Image<ColorRgb> image(32, 18);
		image.fillBox(0, 0, 31, 17, static_cast<uint8_t>(100 + k), 0, 0);
		return image;
	};

	// The first frame makes the video input the visible one.
	ASSERT_TRUE(waitFor([&]() {
		emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("Test capture"), frame(0));
		return currentPriority(target) == 240;
	}));
	// The instance thread has run its queue, and the pictures it announced
	// have reached this thread.
	inInstanceThread(target, []() {});
	ASSERT_TRUE(testsupport::runQueuedCalls(&receiver));
	shown.clear();

	QSemaphore release;
	QMetaObject::invokeMethod(target, [&release]() { release.acquire(); }, Qt::QueuedConnection);

	constexpr int kFrames = 60;
	std::thread decoder([&]() {
		for (int k = 1; k <= kFrames; ++k)
		{
			emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("Test capture"), frame(k));
			std::this_thread::sleep_for(std::chrono::milliseconds(16));
		}
	});
	decoder.join();
	release.release();

	// Everything queued before this call has run when it returns, and the
	// pictures announced by then have reached this thread.
	inInstanceThread(target, []() {});
	ASSERT_TRUE(testsupport::runQueuedCalls(&receiver));
	ASSERT_EQ(shown.size(), 1u);
	EXPECT_EQ(shown.front()(0, 0).red, 100 + kFrames);
	const Frame last = calibrated(Frame(60, ColorRgb{ static_cast<uint8_t>(100 + kFrames), 0, 0 }), colorSection());
	EXPECT_TRUE(peer.waitForFrame([&](const Frame& sent) { return sent == last; }));

	// Silence: the input goes inactive and one revival is asked for, right
	// after, in the same watchdog tick.
	ASSERT_TRUE(waitFor([&]() { return currentPriority(target) == 255; }));
	EXPECT_EQ(grabber.revivalsDelivered(), 1);

	// Later ticks ask for none: shown again behind the video control's back,
	// the input goes inactive at such a tick.
	inInstanceThread(target, [&]() { target->setInputImage(240, frame(0), -1, true); });
	ASSERT_EQ(currentPriority(target), 240);
	ASSERT_TRUE(waitFor([&]() { return currentPriority(target) == 255; })) << "the watchdog stopped";
	EXPECT_EQ(grabber.revivalsDelivered(), 1);
}

namespace {

int failures = 0;

void check(bool condition, const char* what)
{
	if (!condition)
	{
		std::fprintf(stderr, "check failed: %s\n", what);
		++failures;
	}
}

// The release lines of one instance, in the order they were printed.
QStringList releaseLines(const QString& output, int index)
{
	QStringList lines;
	const QString marker = QStringLiteral("->");
	for (const QString& line : output.split('\n'))
	{
		if (line.contains(QStringLiteral("Releasing Orvexium%1%2").arg(index).arg(marker)))
			lines.append(line.mid(line.indexOf(QStringLiteral("[ "))));
	}
	return lines;
}

[[noreturn]] void runExitScenario()
{
	TempDatabase db;
	ArtNetPeer first;
	ArtNetPeer second;
	writeInstanceSettings(0, artNetDevice(first.port()), splitLayout(60));

	auto manager = std::make_unique<OrvexiumManager>(db.path());
	check(manager->createInstance(QStringLiteral("Second")), "second instance created");
	writeInstanceSettings(1, artNetDevice(second.port()), splitLayout(20));
	check(manager->startInstance(0) && manager->startInstance(1), "both started");
	check(waitFor([&]() { return manager->IsInstanceRunning(0) && manager->IsInstanceRunning(1); }), "both running");

	manager->setInstanceColor(-1, 50, RED, -1);
	check(first.waitForFrame([](const Frame& frame) { return allLeds(frame, 60, RED); }), "red at the first peer");
	check(second.waitForFrame([](const Frame& frame) { return allLeds(frame, 20, RED); }), "red at the second peer");

	StdoutCapture capture;
	OrvexiumInstance::signalTerminateTriggered();
	manager->stopAllonExit();
	const QString output = capture.finish();

	check(OrvexiumInstance::getTotalRunningCount() == 0, "no instance left");
	const QStringList expected{ "[ 1/9] Releasing Orvexium%1->UdpServer...", "[ 2/9] Releasing Orvexium%1->VideoControl...",
		"[ 3/9] Releasing Orvexium%1->SystemControl...", "[ 4/9] Releasing Orvexium%1->EffectEngine...",
		"[ 5/9] Releasing Orvexium%1->ColorCalibration...", "[ 6/9] Releasing Orvexium%1->InstanceConfiguration...",
		"[ 7/9] Releasing Orvexium%1->LED driver wrapper...", "[ 8/9] Releasing Orvexium%1->ComponentController...",
		"[ 9/9] Releasing Orvexium%1->Muxer..." };
	for (int index : { 0, 1 })
	{
		QStringList lines;
		for (const QString& line : expected)
			lines.append(line.arg(index));
		const QStringList printed = releaseLines(output, index);
		if (printed != lines)
			std::fprintf(stderr, "instance %d printed:\n%s\n", index, QSTRING_CSTR(printed.join('\n')));
		check(printed == lines, "nine release lines in order");
	}
	check(output.indexOf("Running instances: 2, starting instances: 0") >= 0, "counts logged");
	check(output.indexOf("All instances are closed now") > output.lastIndexOf("[ 9/9]"), "closed after the release");
	check(output.contains("VideoControl exits now") && output.contains("SystemControl exits now"), "exit lines");

	// The drivers are gone: a marker behind their last datagrams proves all have arrived.
	check(first.receiveUpToMarker() && second.receiveUpToMarker(), "markers arrived");
	check(!first.frames().empty() && isBlack(first.frames().back()), "last frame of the first device black");
	check(!second.frames().empty() && isBlack(second.frames().back()), "last frame of the second device black");

	manager.reset();
	std::fprintf(stderr, failures == 0 ? "exit scenario passed\n" : "exit scenario failed\n");
	std::fflush(stderr);
	std::_Exit(failures == 0 ? 0 : 1);
}

} // namespace

// The terminate flag is never cleared, so the shutdown runs in a child process.
TEST(EndToEndExitDeathTest, ReleasesInOrderAndLeavesTheLedsBlack)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(runExitScenario(), ::testing::ExitedWithCode(0), "exit scenario passed");
}

