// The instance's life: start with the LEDs kept off, the boot and background
// effects, smoothing on the LED device's clock, and the release order.

#include "InstanceTestSupport.h"

#include <QSignalSpy>
#include <QThread>

using namespace instance_test;
using namespace orvexium;

TEST(InstanceNameTest, EmptyNameBecomesTheIndexName)
{
	const int before = OrvexiumInstance::getTotalRunningCount();
	{
		OrvexiumInstance unnamed(3, false, QString());
		OrvexiumInstance named(4, false, "Living room");
		EXPECT_EQ(unnamed.getName(), "INSTANCE3");
		EXPECT_EQ(named.getName(), "Living room");
		EXPECT_EQ(OrvexiumInstance::getTotalRunningCount(), before + 2);
	}
	EXPECT_EQ(OrvexiumInstance::getTotalRunningCount(), before);
}

TEST_F(InstanceTest, StartsWithTheLedsKeptOff)
{
	LogLines log("ORVEXIUM0");
	createInstance(true);
	QSignalSpy started(_instance.get(), &OrvexiumInstance::SignalInstanceJustStarted);
	_instance->start();

	EXPECT_EQ(started.count(), 1);
	EXPECT_EQ(_instance->isComponentEnabled(ALL), 0);
	EXPECT_TRUE(log.contains(
		"WARNING The user has disabled LEDs auto-start in the configuration (interface: 'General' tab)"));
	EXPECT_EQ(log.lines().last(), "INFO The instance is running");

	// The driver is not started, and a source does not switch it on: the
	// instance refuses instead of asking for the LED device.
	QSignalSpy requests(_instance.get(), &OrvexiumInstance::SignalRequestComponent);
	_instance->setColor(50, { ColorRgb::RED });
	ASSERT_TRUE(testsupport::waitFor(
		[&] { return log.contains("WARNING Components are disabled: ignoring switching LED-Device on"); }))
		<< log.lines().join('\n').toStdString();
	ASSERT_TRUE(testsupport::runQueuedCalls(_instance.get()));
	EXPECT_FALSE(requests.contains(QList<QVariant>{ QVariant::fromValue(LEDDEVICE), true }));
	EXPECT_EQ(_instance->isComponentEnabled(LEDDEVICE), 0);
	EXPECT_EQ(frameCount(), 0u);

	// Switching the instance off and on (what the shell does) starts the LED device.
	emit _instance->SignalRequestComponent(ALL, false);
	emit _instance->SignalRequestComponent(ALL, true);
	waitForLedDevice(true);
	expectLastFrame(std::vector<ColorRgb>(10, ColorRgb::RED));
}

TEST_F(InstanceTest, BootColourRunsOnceForAtMostItsDefaultDuration)
{
	seed(settings::foregroundEffect,
		compact(QJsonObject{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 0, 0, 255 } },
			{ "effect", "Rainbow swirl fast" }, { "duration_ms", -1 } }));
	LogLines log("ORVEXIUM0");
	OrvexiumInstance& instance = startInstance();

	// Started from the event loop once the LED device is on.
	ASSERT_TRUE(testsupport::waitFor([&] { return instance.hasPriority(0); })) << "no boot colour";
	EXPECT_TRUE(log.contains("WARNING Boot effect duration 'infinity' is forbidden, set to default value 3000 ms"));
	EXPECT_TRUE(log.contains("INFO Boot effect: color set to [0, 0, 255]"));
	EXPECT_EQ(instance.getComponentForPriority(0), COLOR);
	expectLastFrame(std::vector<ColorRgb>(10, ColorRgb::BLUE));

	QJsonObject info;
	instance.putJsonInfo(info, false);
	const QJsonObject boot = info["priorities"].toArray().at(0).toObject();
	EXPECT_EQ(boot["priority"].toInt(), 0);
	EXPECT_GT(boot["duration_ms"].toInt(), 0);
	EXPECT_LE(boot["duration_ms"].toInt(), 3000);

	// Neither switching the LED device off and on nor saving the section repeats it.
	instance.clear(0);
	waitForLedDevice(false);
	emit instance.SignalRequestComponent(LEDDEVICE, true);
	waitForLedDevice(true);
	instance.setSetting(settings::foregroundEffect,
		compact(QJsonObject{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 0, 255, 0 } } }));
	// Switching the LED device on queued a look at the section: it has run once this marker does.
	ASSERT_TRUE(testsupport::runQueuedCalls(&instance));
	EXPECT_FALSE(instance.hasPriority(0));
	EXPECT_EQ(log.lines().filter("Boot effect: color set").size(), 1);
}

TEST_F(InstanceTest, BackgroundEffectFollowsItsSettings)
{
	seed(settings::backgroundEffect, compact(QJsonObject{ { "enable", true }, { "type", "color" },
										 { "color", QJsonArray{ 1, 2, 3 } }, { "effect", "Rainbow swirl fast" } }));
	LogLines log("ORVEXIUM0");
	OrvexiumInstance& instance = startInstance();

	ASSERT_TRUE(testsupport::waitFor([&] { return instance.hasPriority(254); })) << "no background colour";
	EXPECT_TRUE(log.contains("INFO Background effect: color set to [1, 2, 3]"));
	expectLastFrame(std::vector<ColorRgb>(10, ColorRgb{ 1, 2, 3 }));

	// A shorter colour array does nothing; the old background is cleared anyway.
	instance.setSetting(settings::backgroundEffect,
		compact(QJsonObject{ { "enable", true }, { "type", "color" }, { "color", QJsonArray{ 1, 2 } } }));
	EXPECT_FALSE(instance.hasPriority(254));

	instance.setSetting(settings::backgroundEffect,
		compact(QJsonObject{ { "enable", true }, { "type", "effect" }, { "effect", "Sea waves" } }));
	EXPECT_TRUE(log.contains("INFO Background effect: animation set to 'Sea waves' [started]"));

	instance.setSetting(settings::backgroundEffect, compact(QJsonObject{ { "enable", true }, { "type", "color" },
												 { "color", QJsonArray{ 4, 5, 6 } } }));
	EXPECT_TRUE(instance.hasPriority(254));
	instance.setSetting(settings::backgroundEffect, compact(QJsonObject{ { "enable", false } }));
	EXPECT_FALSE(instance.hasPriority(254));
}

TEST_F(InstanceTest, SmoothingStepsTowardsTheColourOnTheDeviceClock)
{
	seed(settings::smoothing, compact(QJsonObject{ { "enable", true }, { "type", "linear" }, { "time_ms", 400 },
								  { "updateFrequency", 25.0 }, { "continuousOutput", true } }));
	OrvexiumInstance& instance = startInstance();
	EXPECT_EQ(instance.isComponentEnabled(SMOOTHING), 1);

	QStringList threads;
	QMutex threadsMutex;
	QObject::connect(
		&instance, &OrvexiumInstance::SignalUpdateLeds, &instance,
		[&](const std::vector<ColorRgb>&) {
			QMutexLocker lock(&threadsMutex);
			threads.append(QThread::currentThread()->objectName());
		},
		Qt::DirectConnection);

	// A new source clears smoothing (the LED device is asked on); a change of
	// the visible colour afterwards is smoothed.
	instance.setColor(50, { ColorRgb{ 0, 0, 100 } });
	expectLastFrame(std::vector<ColorRgb>(10, ColorRgb{ 0, 0, 100 }));
	instance.setColor(50, { ColorRgb{ 200, 100, 0 } });
	expectLastFrame(std::vector<ColorRgb>(10, ColorRgb{ 200, 100, 0 }));

	// The colour was reached in steps, each sent from the LED device thread.
	bool intermediate = false;
	for (const std::vector<ColorRgb>& frame : frames())
		intermediate = intermediate || (frame[0].red > 0 && frame[0].red < 200);
	EXPECT_TRUE(intermediate);
	QMutexLocker lock(&threadsMutex);
	ASSERT_FALSE(threads.isEmpty());
	EXPECT_EQ(threads.filter("LedDeviceThread").size(), threads.size());
}

TEST_F(InstanceTest, ReleasesItsComponentsInOrder)
{
	OrvexiumInstance& instance = startInstance();
	instance.setColor(50, { ColorRgb::RED });
	const int running = OrvexiumInstance::getTotalRunningCount();

	LogLines log("ORVEXIUM0");
	_instance.reset();

	const QStringList steps = log.lines().filter("Releasing Orvexium0->");
	EXPECT_EQ(steps, (QStringList{ "INFO [ 1/9] Releasing Orvexium0->UdpServer...",
		"INFO [ 2/9] Releasing Orvexium0->VideoControl...", "INFO [ 3/9] Releasing Orvexium0->SystemControl...",
		"INFO [ 4/9] Releasing Orvexium0->EffectEngine...", "INFO [ 5/9] Releasing Orvexium0->ColorCalibration...",
		"INFO [ 6/9] Releasing Orvexium0->InstanceConfiguration...",
		"INFO [ 7/9] Releasing Orvexium0->LED driver wrapper...",
		"INFO [ 8/9] Releasing Orvexium0->ComponentController...", "INFO [ 9/9] Releasing Orvexium0->Muxer..." }));
	EXPECT_EQ(log.lines().first(), "INFO Stopping and releasing components of a Orvexium instance...");
	EXPECT_EQ(log.lines().last(), QString("WARNING The instance has been released succesfully [left: %1]").arg(running - 1));
	EXPECT_EQ(OrvexiumInstance::getTotalRunningCount(), running - 1);
}

// The terminate flag is process-wide and never cleared, so this runs in a
// child process of its own.
TEST_F(InstanceTest, AfterTerminateNoFrameIsProducedAndNoInstanceStarts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			OrvexiumInstance& instance = startInstance();
			instance.setColor(50, { ColorRgb::RED });
			// The colour switches the LED device on; its first frame follows.
			bool ok = testsupport::waitFor([&] { return frameCount() > 0; });
			const size_t before = frameCount();

			OrvexiumInstance::signalTerminateTriggered();
			ok = ok && OrvexiumInstance::isTerminated();
			instance.setColor(50, { ColorRgb::GREEN });
			instance.update();
			ok = ok && frameCount() == before;

			LogLines log("ORVEXIUM1");
			OrvexiumInstance late(1);
			QSignalSpy started(&late, &OrvexiumInstance::SignalInstanceJustStarted);
			late.start();
			ok = ok && started.isEmpty() && late.getSetting(settings::leds).isNull()
				&& log.contains("WARNING Signal terminate detected. Skipping start of the instance");
			std::exit(ok ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}
