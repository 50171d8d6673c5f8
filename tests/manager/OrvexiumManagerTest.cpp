// The instance manager over a temporary database: instances created, started,
// stopped, renamed and deleted, the started count, the state signals, the
// requests it fans out to the running instances and the capture input
// controls of those instances.

#include <endtoend/EndToEndSupport.h>

#include <base/OrvexiumManager.h>
#include <db/InstanceTable.h>

#include <common/ComponentRequests.h>
#include <common/FakeVideoGrabber.h>
#include <common/StdoutCapture.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <thread>

using namespace e2e;

namespace {

const ColorRgb RED{ 255, 0, 0 };

QJsonObject fileDevice()
{
	return QJsonObject{ { "type", "file" } };
}

QVariantMap rowOf(const QList<QVariantMap>& rows, int index)
{
	for (const QVariantMap& row : rows)
	{
		if (row["instance"].toInt() == index)
			return row;
	}
	return {};
}

class Manager : public ::testing::Test
{
protected:
	void SetUp() override
	{
		writeInstanceSettings(0, fileDevice(), splitLayout(10));
		manager = std::make_unique<OrvexiumManager>(db.path());
	}

	void TearDown() override
	{
		manager->stopAllonExit();
		manager.reset();
	}

	quint8 addInstance(const QString& name, bool video = false, bool desktop = false)
	{
		EXPECT_TRUE(manager->createInstance(name));
		quint8 index = 0;
		for (const QVariantMap& row : manager->getInstanceData())
		{
			if (row["friendly_name"].toString() == name)
				index = static_cast<quint8>(row["instance"].toInt());
		}
		EXPECT_NE(index, 0);
		writeInstanceSettings(index, fileDevice(), splitLayout(10), false, video, 200, desktop);
		return index;
	}

	bool start(quint8 index)
	{
		return manager->startInstance(index) && waitFor([&]() { return manager->IsInstanceRunning(index); });
	}

	template <typename R, typename F>
	R query(quint8 index, F&& call)
	{
		R result{};
		std::shared_ptr<OrvexiumInstance> instance = manager->getOrvexiumInstance(index);
		if (instance != nullptr)
		{
			OrvexiumInstance* target = instance.get();
			inInstanceThread(target, [&]() { result = call(target); });
		}
		return result;
	}

	bool hasPriority(quint8 index, int priority)
	{
		return query<bool>(index, [priority](OrvexiumInstance* i) { return i->hasPriority(priority); });
	}

	int componentState(quint8 index, orvexium::Components component)
	{
		return query<int>(index, [component](OrvexiumInstance* i) { return i->isComponentEnabled(component); });
	}

	TempDatabase db;
	std::unique_ptr<OrvexiumManager> manager;
};

} // namespace

TEST_F(Manager, InstanceLifecycleWithStateSignals)
{
	QSignalSpy states(manager.get(), &OrvexiumManager::SignalInstanceStateChanged);
	QSignalSpy lists(manager.get(), &OrvexiumManager::SignalInstancesListChanged);
	QSignalSpy responses(manager.get(), &OrvexiumManager::SignalStartInstanceResponse);
	QSignalSpy performance(GlobalSignals::getInstance(), &GlobalSignals::SignalPerformanceStateChanged);

	const quint8 second = addInstance(QStringLiteral("Second"));
	EXPECT_EQ(lists.count(), 1);
	EXPECT_FALSE(rowOf(manager->getInstanceData(), second)["running"].toBool());
	EXPECT_FALSE(manager->createInstance(QStringLiteral("Second"))) << "names are unique";

	QObject client;
	ASSERT_TRUE(manager->startInstance(second, &client, 5));
	// Still starting: no second start, no stop, no delete.
	EXPECT_FALSE(manager->startInstance(second));
	EXPECT_FALSE(manager->stopInstance(second));
	EXPECT_FALSE(manager->deleteInstance(second));
	EXPECT_FALSE(manager->IsInstanceRunning(second));
	EXPECT_FALSE(manager->isInstanceRunningFromAnyThread(second));

	ASSERT_TRUE(waitFor([&]() { return manager->IsInstanceRunning(second); }));
	EXPECT_TRUE(manager->isInstanceRunningFromAnyThread(second));
	ASSERT_EQ(states.count(), 1);
	EXPECT_EQ(states.at(0).at(0).value<orvexium::InstanceState>(), orvexium::InstanceState::STARTED);
	EXPECT_EQ(states.at(0).at(1).toUInt(), second);
	EXPECT_EQ(states.at(0).at(2).toString(), "Second");
	ASSERT_EQ(responses.count(), 1);
	EXPECT_EQ(responses.at(0).at(0).value<QObject*>(), &client);
	EXPECT_EQ(responses.at(0).at(1).toInt(), 5);
	EXPECT_TRUE(rowOf(manager->getInstanceData(), second)["running"].toBool());
	EXPECT_TRUE(rowOf(manager->getInstanceData(), second)["enabled"].toBool());
	EXPECT_TRUE(performance.contains(
		QList<QVariant>{ true, QVariant::fromValue(orvexium::INSTANCE), int(second), QString("Second") }));

	EXPECT_TRUE(manager->saveName(second, QStringLiteral("Renamed")));
	EXPECT_EQ(manager->getInstances(), (QStringList{ QString::number(second), "Renamed" }));

	// Rows that do not exist, and the main instance, are refused.
	EXPECT_FALSE(manager->startInstance(200));
	EXPECT_FALSE(manager->stopInstance(200));
	EXPECT_FALSE(manager->stopInstance(0));
	EXPECT_FALSE(manager->deleteInstance(0));

	const int listsBeforeStop = lists.count();
	performance.clear();
	ASSERT_TRUE(manager->stopInstance(second));
	EXPECT_FALSE(manager->IsInstanceRunning(second));
	EXPECT_FALSE(manager->isInstanceRunningFromAnyThread(second));
	EXPECT_EQ(OrvexiumInstance::getTotalRunningCount(), 0);
	ASSERT_EQ(states.count(), 2);
	EXPECT_EQ(states.at(1).at(0).value<orvexium::InstanceState>(), orvexium::InstanceState::STOPPED);
	EXPECT_EQ(states.at(1).at(1).toUInt(), second);
	EXPECT_EQ(lists.count(), listsBeforeStop + 1);
	EXPECT_FALSE(rowOf(manager->getInstanceData(), second)["enabled"].toBool());
	// The manager reports the instance and then its LEDs as stopped.
	ASSERT_GE(performance.count(), 2);
	EXPECT_EQ(performance.at(performance.count() - 2),
		(QList<QVariant>{ false, QVariant::fromValue(orvexium::INSTANCE), int(second), QString() }));
	EXPECT_EQ(performance.last(), (QList<QVariant>{ false, QVariant::fromValue(orvexium::LED), int(second), QString() }));
	EXPECT_FALSE(manager->stopInstance(second)) << "not running any more";

	ASSERT_TRUE(manager->deleteInstance(second));
	EXPECT_EQ(lists.count(), listsBeforeStop + 2);
	EXPECT_TRUE(rowOf(manager->getInstanceData(), second).isEmpty());
}

TEST_F(Manager, StartAllCountsTheEnabledInstances)
{
	const quint8 a = addInstance(QStringLiteral("A"));
	const quint8 b = addInstance(QStringLiteral("B"));
	addInstance(QStringLiteral("Not enabled"));
	InstanceTable table;
	table.setEnable(a, true);
	table.setEnable(b, true);

	EXPECT_FALSE(manager->countStartedInstance()) << "nothing started yet";
	manager->startAll(false);
	EXPECT_FALSE(manager->countStartedInstance());
	EXPECT_FALSE(manager->countStartedInstance());
	EXPECT_TRUE(manager->countStartedInstance());
	EXPECT_FALSE(manager->countStartedInstance());

	ASSERT_TRUE(waitFor([&]() {
		return manager->IsInstanceRunning(0) && manager->IsInstanceRunning(a) && manager->IsInstanceRunning(b);
	}));
	EXPECT_EQ(manager->getInstances().size(), 6);
}

TEST_F(Manager, UnknownIndexFallsBackToTheMainInstance)
{
	EXPECT_EQ(manager->getOrvexiumInstance(3), nullptr) << "instance 0 does not run yet";
	EXPECT_TRUE(manager->getAverageColor(3).isEmpty());

	ASSERT_TRUE(start(0));
	const std::shared_ptr<OrvexiumInstance> main = manager->getOrvexiumInstance(0);
	ASSERT_NE(main, nullptr);
	EXPECT_EQ(manager->getOrvexiumInstance(3), main);
}

// Colour, clear and average colour go to the instance named or to all (-1),
// at the priority and with the timeout given.
TEST_F(Manager, RequestsReachTheSelectedInstances)
{
	const quint8 second = addInstance(QStringLiteral("Second"));
	ASSERT_TRUE(start(0));
	ASSERT_TRUE(start(second));

	manager->setInstanceColor(second, 7, RED, -1);
	ASSERT_TRUE(waitFor([&]() { return hasPriority(second, 7); }));
	EXPECT_FALSE(hasPriority(0, 7));
	// The average colour is reported once the LED device has taken the frame.
	QJsonObject average;
	ASSERT_TRUE(waitFor([&]() {
		average = manager->getAverageColor(second);
		return average["red"].toInt() == 255;
	}));
	EXPECT_EQ(average["green"].toInt(), 0);

	manager->setInstanceColor(-1, 50, ColorRgb{ 0, 0, 255 }, 1000);
	ASSERT_TRUE(waitFor([&]() { return hasPriority(0, 50) && hasPriority(second, 50); }));
	// The timeout given is kept: the colour goes by itself.
	ASSERT_TRUE(waitFor([&]() { return !hasPriority(0, 50) && !hasPriority(second, 50); }));

	manager->clearInstancePriority(-1, 7);
	ASSERT_TRUE(waitFor([&]() { return !hasPriority(second, 7); }));

	// No effect of that name exists: nothing is registered, nothing breaks.
	manager->setInstanceEffect(-1, QStringLiteral("No such effect"), 3);
	EXPECT_FALSE(hasPriority(0, 3));
	// Instance 0's effects.
	const std::list<EffectDefinition> effects = manager->getEffects();
	ASSERT_EQ(effects.size(), 54u);
	EXPECT_EQ(effects.front().name, "Music: fullscreen pulse (BLUE)");
	EXPECT_EQ(effects.back().name, "Waves with Color");
}

// Only a global request (index -1) pauses or resumes the capture inputs.
TEST_F(Manager, GlobalVideoRequestPausesAndResumesTheCaptureInputs)
{
	const quint8 second = addInstance(QStringLiteral("Second"), true);
	writeInstanceSettings(0, fileDevice(), splitLayout(10), false, true);
	ASSERT_TRUE(start(0));
	ASSERT_TRUE(start(second));
	ASSERT_TRUE(waitFor([&]() {
		return componentState(0, orvexium::VIDEOGRABBER) == 1 && componentState(second, orvexium::VIDEOGRABBER) == 1;
	}));

	// The manager hears the hub in this thread and hands requests on queued to
	// the instance threads: once this thread's queue has run, the query below
	// runs behind anything handed on.
	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::VIDEOGRABBER, 0, false);
	ASSERT_TRUE(testsupport::runQueuedCalls(manager.get()));
	EXPECT_EQ(componentState(0, orvexium::VIDEOGRABBER), 1) << "an instance's own request is not global";

	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::VIDEOGRABBER, -1, false);
	ASSERT_TRUE(waitFor([&]() {
		return componentState(0, orvexium::VIDEOGRABBER) == 0 && componentState(second, orvexium::VIDEOGRABBER) == 0;
	}));
	EXPECT_FALSE(hasPriority(0, 240));

	emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::VIDEOGRABBER, -1, true);
	ASSERT_TRUE(waitFor([&]() {
		return componentState(0, orvexium::VIDEOGRABBER) == 1 && componentState(second, orvexium::VIDEOGRABBER) == 1;
	}));
	EXPECT_TRUE(hasPriority(0, 240));
}

// Sleep switches every instance off and waking switches them on again; a lock
// with a background colour at 254 only pauses the capture inputs.
TEST_F(Manager, HibernationSwitchesInstancesOrOnlyTheirCaptureInputs)
{
	const quint8 second = addInstance(QStringLiteral("Second"), true);
	ASSERT_TRUE(start(0));
	ASSERT_TRUE(start(second));
	ASSERT_TRUE(waitFor([&]() { return componentState(second, orvexium::VIDEOGRABBER) == 1; }));

	manager->hibernate(false, orvexium::SystemComponent::SUSPEND);
	ASSERT_TRUE(waitFor([&]() { return componentState(0, orvexium::ALL) == 0 && componentState(second, orvexium::ALL) == 0; }));
	manager->hibernate(true, orvexium::SystemComponent::SUSPEND);
	ASSERT_TRUE(waitFor([&]() { return componentState(0, orvexium::ALL) == 1 && componentState(second, orvexium::ALL) == 1; }));
	ASSERT_TRUE(waitFor([&]() { return componentState(second, orvexium::VIDEOGRABBER) == 1; }));

	manager->setInstanceColor(second, 254, RED, -1);
	ASSERT_TRUE(waitFor([&]() { return hasPriority(second, 254); }));
	manager->hibernate(false, orvexium::SystemComponent::SESSION_LOCK);
	ASSERT_TRUE(waitFor([&]() { return componentState(second, orvexium::VIDEOGRABBER) == 0; }));
	EXPECT_EQ(componentState(0, orvexium::ALL), 1);
	EXPECT_EQ(componentState(second, orvexium::ALL), 1);
	manager->hibernate(true, orvexium::SystemComponent::SESSION_LOCK);
	ASSERT_TRUE(waitFor([&]() { return componentState(second, orvexium::VIDEOGRABBER) == 1; }));
}

// A new priority in the videoControl section moves the input; the desktop
// input alone asks only for desktop frames; releasing an instance withdraws
// its requests and prints the controls' exit lines.
TEST_F(Manager, CaptureInputControlsFollowTheirSettings)
{
	// made from the instances' threads
	testsupport::ComponentRequestRecorder requests;
	const quint8 video = addInstance(QStringLiteral("Video"), true);
	const quint8 desktop = addInstance(QStringLiteral("Desktop"), false, true);
	ASSERT_TRUE(start(video));
	ASSERT_TRUE(start(desktop));
	ASSERT_TRUE(waitFor([&]() { return hasPriority(video, 240) && hasPriority(desktop, 245); }));
	EXPECT_FALSE(hasPriority(video, 245));
	EXPECT_FALSE(hasPriority(desktop, 240));

	EXPECT_TRUE(requests.requested(orvexium::VIDEOGRABBER, video, true));
	EXPECT_FALSE(requests.requested(orvexium::SYSTEMGRABBER, video, true));
	EXPECT_TRUE(requests.requested(orvexium::SYSTEMGRABBER, desktop, true));
	EXPECT_FALSE(requests.requested(orvexium::VIDEOGRABBER, desktop, true));

	const QString moved = compact(QJsonObject{ { "videoInstanceEnable", true }, { "videoInstancePriority", 200 },
		{ "cecControl", false } });
	std::shared_ptr<OrvexiumInstance> instance = manager->getOrvexiumInstance(video);
	OrvexiumInstance* target = instance.get();
	instance.reset();
	QMetaObject::invokeMethod(target, [target, moved]() { target->setSetting(settings::videoControl, moved); },
		Qt::QueuedConnection);
	ASSERT_TRUE(waitFor([&]() { return hasPriority(video, 200) && !hasPriority(video, 240); }));

	requests.clear();
	StdoutCapture capture;
	ASSERT_TRUE(manager->stopInstance(video));
	ASSERT_TRUE(manager->stopInstance(desktop));
	const QString output = capture.finish();
	EXPECT_EQ(output.count(QStringLiteral("VideoControl exits now")), 2);
	EXPECT_EQ(output.count(QStringLiteral("SystemControl exits now")), 2);
	// The controls withdraw their requests before they print their exit line.
	for (int index : { int(video), int(desktop) })
	{
		EXPECT_TRUE(requests.requested(orvexium::VIDEOGRABBER, index, false)) << index;
		EXPECT_TRUE(requests.requested(orvexium::CEC, index, false)) << index;
		EXPECT_TRUE(requests.requested(orvexium::SYSTEMGRABBER, index, false)) << index;
	}
}

// Video frames make the input visible in every instance; when they stop, each
// instance's input goes inactive, and only one revival is asked for.
TEST_F(Manager, VideoSilenceIsRevivedOnceForAllInstances)
{
	testsupport::FakeVideoGrabber grabber;
	const quint8 a = addInstance(QStringLiteral("A"), true);
	const quint8 b = addInstance(QStringLiteral("B"), true);
	ASSERT_TRUE(start(a));
	ASSERT_TRUE(start(b));
	auto priority = [&](quint8 index) {
		return query<int>(index, [](OrvexiumInstance* i) { return i->getCurrentPriority(); });
	};

	Image<ColorRgb> frame(8, 8);
	frame.fillBox(0, 0, 7, 7, 0, 200, 0);
	ASSERT_TRUE(waitFor([&]() {
		emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("cam"), frame);
		return priority(a) == 240 && priority(b) == 240;
	}));

	// Each watchdog asks for the revival, if it is the first, right after it
	// makes its input inactive: once both inputs are, every request is queued.
	ASSERT_TRUE(waitFor([&]() { return priority(a) == 255 && priority(b) == 255; }));
	EXPECT_EQ(grabber.revivalsDelivered(), 1);

	// Frames smaller than 2 by 2 are not shown and do not count. Shown again
	// behind the video controls' backs, each input goes inactive at a later
	// watchdog tick, which would ask again had the small frame counted.
	emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("cam"), Image<ColorRgb>(1, 8));
	for (quint8 index : { a, b })
	{
		ASSERT_EQ(priority(index), 255) << "the small frame was shown in instance " << int(index);
		EXPECT_EQ(query<int>(index,
					  [&frame](OrvexiumInstance* i) {
						  i->setInputImage(240, frame, -1, true);
						  return i->getCurrentPriority();
					  }),
			240);
	}
	ASSERT_TRUE(waitFor([&]() { return priority(a) == 255 && priority(b) == 255; }));
	EXPECT_EQ(grabber.revivalsDelivered(), 1);
}

// A decoding thread delivers its frames straight into the instances' video
// inputs: an instance that stops while a frame is being delivered must not
// leave that delivery with freed memory (the sanitizer build reports it).
TEST_F(Manager, VideoFramesDeliveredWhileTheInstanceStops)
{
	const quint8 video = addInstance(QStringLiteral("Video"), true);
	std::atomic<bool> decoding{ true };
	std::atomic<int> delivered{ 0 };
	std::thread decoder([&]() {
		Image<ColorRgb> frame(8, 8);
		frame.fillBox(0, 0, 7, 7, 0, 0, 200);
		while (decoding.load())
		{
			emit GlobalSignals::getInstance()->SignalNewVideoImage(QStringLiteral("cam"), frame);
			delivered.fetch_add(1);
		}
	});

	for (int round = 0; round < 20; ++round)
	{
		ASSERT_TRUE(start(video)) << "round " << round;
		ASSERT_TRUE(waitFor([&]() { return hasPriority(video, 240); })) << "round " << round;
		const int before = delivered.load();
		ASSERT_TRUE(waitFor([&]() { return delivered.load() > before + 100; }));
		ASSERT_TRUE(manager->stopInstance(video)) << "round " << round;
	}
	decoding.store(false);
	decoder.join();
}

// Desktop frames arrive queued in the instance thread and are shown at 245.
TEST_F(Manager, DesktopFramesAreShownAndGoInactive)
{
	const quint8 desktop = addInstance(QStringLiteral("Desktop"), false, true);
	ASSERT_TRUE(start(desktop));
	ASSERT_TRUE(waitFor([&]() { return hasPriority(desktop, 245); }));

	Image<ColorRgb> frame(8, 8);
	frame.fillBox(0, 0, 7, 7, 0, 0, 200);
	auto priority = [&]() { return query<int>(desktop, [](OrvexiumInstance* i) { return i->getCurrentPriority(); }); };
	ASSERT_TRUE(waitFor([&]() {
		emit GlobalSignals::getInstance()->SignalNewSystemImage(QStringLiteral("screen"), frame);
		return priority() == 245;
	}));
	// The average colour is reported once the LED device has taken a frame.
	ASSERT_TRUE(waitFor([&]() {
		emit GlobalSignals::getInstance()->SignalNewSystemImage(QStringLiteral("screen"), frame);
		return manager->getAverageColor(desktop)["blue"].toInt() > 100;
	}));
	ASSERT_TRUE(waitFor([&]() { return priority() == 255; }));
}

