// The effect engine of a running instance: boot and background effects,
// effects replacing each other on a priority, clearing, the end by timeout
// or interrupt, hidden effects and the LED count of LED-data effects. What
// the LEDs show is what an Art-Net receiver on 127.0.0.1 gets.

#include "EngineTestSupport.h"

#include <common/LogSpy.h>
#include <common/TestClock.h>

#include <chrono>
#include <thread>

using namespace engine_test;
using testsupport::LogSpy;
using testsupport::TestClock;

namespace {

const QString ENGINE_LOG = QStringLiteral("EFFECTENGINE0");

} // namespace

// The boot effect runs at 0 for its "duration_ms", then ends by itself and
// uncovers the background effect at 254. The clock stands still until the
// test moves it.
TEST_F(EngineTest, BootEffectRunsForItsDurationThenTheBackgroundShows)
{
	TestClock clock;
	startInstance(effectSection("Test: green picture", 1000), effectSection("Test: blue picture"));

	ASSERT_TRUE(waitForColor(GREEN)) << "no boot effect; frames: " << peer.frames().size();
	const QJsonObject boot = priorityEntry(0);
	EXPECT_EQ(boot["owner"].toString(), "Test: green picture");
	EXPECT_EQ(boot["componentId"].toString(), "EFFECT");
	EXPECT_EQ(boot["duration_ms"].toInt(), 1000);
	EXPECT_EQ(priorityEntry(254)["owner"].toString(), "Test: blue picture");

	// The background may have shown before the LED device was on and the
	// boot effect began; what counts is what comes next.
	ASSERT_TRUE(peer.receiveUpToMarker());
	peer.clear();
	clock.advance(1000);
	ASSERT_TRUE(waitForColor(BLUE));
	EXPECT_FALSE(hasPriority(0));
	EXPECT_EQ(e2e::currentPriority(instance.get()), 254);
}

// A second effect on a priority interrupts the first: it ends forced, so the
// priority's input stays for the new one, and both are listed until the old
// one has reported its end.
TEST_F(EngineTest, SecondEffectOnAPriorityTakesItOver)
{
	startInstance();
	LogSpy log({ ENGINE_LOG });
	ASSERT_EQ(runEffect("Test: red LEDs", 50), 0);
	ASSERT_TRUE(waitForColor(RED));

	QStringList both;
	OrvexiumInstance* target = instance.get();
	inInstanceThread(target, [&]() {
		target->setEffect("Test: green picture", 50, -1, "Test");
		QJsonObject report;
		target->putJsonInfo(report, true);
		for (const QJsonValue& effect : report["activeEffects"].toArray())
			both << effect["name"].toString();
	});
	EXPECT_EQ(both, (QStringList{ "Test: red LEDs", "Test: green picture" }));

	ASSERT_TRUE(waitFor([&]() { return log.contains("Effect 'Test: red LEDs' has finished."); }));
	EXPECT_EQ(activeEffects(), QStringList{ "Test: green picture@50" });
	EXPECT_TRUE(hasPriority(50));
	EXPECT_EQ(priorityEntry(50)["owner"].toString(), "Test: green picture");
	EXPECT_TRUE(waitForColor(GREEN));
}

// Clearing all priorities interrupts every effect but the background one.
TEST_F(EngineTest, ClearingAllSparesTheBackgroundEffect)
{
	startInstance();
	LogSpy log({ ENGINE_LOG });
	ASSERT_EQ(runEffect("Test: blue picture", 254), 0);
	ASSERT_EQ(runEffect("Test: red LEDs", 50), 0);
	ASSERT_TRUE(waitForColor(RED));

	OrvexiumInstance* target = instance.get();
	inInstanceThread(target, [&]() { target->clear(-1, false); });
	ASSERT_TRUE(waitFor([&]() { return log.contains("Effect 'Test: red LEDs' has finished."); }));

	// Frames sent after the interrupt show the background effect still running.
	ASSERT_TRUE(peer.receiveUpToMarker());
	peer.clear();
	EXPECT_TRUE(waitForColor(BLUE));
	EXPECT_EQ(activeEffects(), QStringList());
	EXPECT_FALSE(log.contains("Effect 'Test: blue picture' has finished."));
}

// The end by timeout clears the priority; an interrupt (here an LED input
// at the priority that clears effects) leaves it to the new input.
TEST_F(EngineTest, TimeoutEndClearsThePriorityInterruptDoesNot)
{
	TestClock clock;
	startInstance();
	LogSpy log({ ENGINE_LOG });

	ASSERT_EQ(runEffect("Test: red LEDs", 60, 3000), 0);
	ASSERT_TRUE(waitForColor(RED));
	EXPECT_EQ(priorityEntry(60)["duration_ms"].toInt(), 3000);
	clock.advance(1000);
	EXPECT_TRUE(waitFor([&]() { return priorityEntry(60)["duration_ms"].toInt() == 2000; }));
	clock.advance(2000);
	ASSERT_TRUE(waitFor([&]() { return log.contains("Effect 'Test: red LEDs' has finished."); }));
	EXPECT_FALSE(hasPriority(60));

	log.clear();
	ASSERT_EQ(runEffect("Test: green picture", 61), 0);
	ASSERT_TRUE(waitForColor(GREEN));
	OrvexiumInstance* target = instance.get();
	inInstanceThread(target, [&]() { target->setInputLeds(61, std::vector<ColorRgb>(LEDS, WHITE), -1, true); });
	ASSERT_TRUE(waitFor([&]() { return log.contains("Effect 'Test: green picture' has finished."); }));
	EXPECT_TRUE(hasPriority(61));
	EXPECT_EQ(activeEffects(), QStringList());
	EXPECT_TRUE(waitForColor(WHITE));
}

// An unknown name is a failure: nothing is registered, nothing interrupted.
TEST_F(EngineTest, UnknownEffectIsRefused)
{
	startInstance();
	ASSERT_EQ(runEffect("Test: red LEDs", 70), 0);
	EXPECT_EQ(runEffect("No such effect", 70), -1);
	EXPECT_EQ(runEffect("No such effect", 71), -1);
	EXPECT_FALSE(hasPriority(71));
	EXPECT_EQ(activeEffects(), QStringList{ "Test: red LEDs@70" });
	EXPECT_TRUE(waitForColor(RED));
}

// An endless effect hidden behind a more important input stops its timer.
// Replacing it there ends it at once: the replaced effects and their threads
// go without ever being shown, none piles up.
TEST_F(EngineTest, HiddenEffectReplacedBehindAnotherInputIsGone)
{
	startInstance();
	LogSpy log({ ENGINE_LOG, TEST_EFFECT_LOG });
	ASSERT_EQ(runEffect("Test: red LEDs", 50), 0);
	ASSERT_TRUE(waitForColor(RED));

	OrvexiumInstance* target = instance.get();
	inInstanceThread(target, [&]() { target->setColor(10, { WHITE }, -1, "Test", false); });
	ASSERT_TRUE(waitForColor(WHITE));
	ASSERT_TRUE(peer.receiveUpToMarker());
	peer.clear();

	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(runEffect(i % 2 == 0 ? "Test: green picture" : "Test: blue picture", 50), 0);
	ASSERT_TRUE(waitFor([&]() {
		return log.count("Effect named: 'Test: red LEDs' is deleted") == 1
			&& log.count("Effect named: 'Test: green picture' is deleted") == 1
			&& log.count("Effect named: 'Test: blue picture' is deleted") == 1;
	})) << log.lines().join('\n').toStdString();
	EXPECT_EQ(activeEffects(), QStringList{ "Test: green picture@50" });

	// The LEDs showed the colour at 10 throughout.
	ASSERT_TRUE(peer.receiveUpToMarker());
	for (const Frame& frame : peer.frames())
		EXPECT_TRUE(e2e::allLeds(frame, LEDS, WHITE));
	EXPECT_EQ(e2e::currentPriority(instance.get()), 10);
}

// An effect that ends on its first tick reports it once. What took its
// priority before the report arrived (an effect started on it, a colour, a
// picture) keeps the priority's input: the report does not clear it.
TEST_F(EngineTest, EarlyEndReportLeavesWhatTookThePriority)
{
	startInstance();
	LogSpy log({ ENGINE_LOG, TEST_EFFECT_LOG });
	Image<ColorRgb> white(16, 9);
	white.fillBox(0, 0, 15, 8, 255, 255, 255);

	struct Case
	{
		const char* name;
		std::function<void(OrvexiumInstance*)> takeOver;
		const char* component;
		QStringList effects;
		ColorRgb shown;
	};
	const Case cases[] = {
		{ "an effect", [](OrvexiumInstance* target) { target->setEffect("Test: red LEDs", 60, -1, "Test"); }, "EFFECT",
			{ "Test: red LEDs@60" }, RED },
		{ "a colour", [](OrvexiumInstance* target) { target->setColor(60, { WHITE }, -1, "Test"); }, "COLOR", {},
			WHITE },
		{ "a picture", [&white](OrvexiumInstance* target) {
			target->registerInput(60, orvexium::IMAGE, "Test");
			target->setInputImage(60, white, -1);
		}, "IMAGE", {}, WHITE },
	};
	OrvexiumInstance* target = instance.get();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		log.clear();
		bool reported = false;
		inInstanceThread(target, [&]() {
			target->setEffect("Test: stops at once", 60, -1, "Test");
			// The report is queued to this thread; it arrives after the take-over.
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			while (!(reported = log.contains("The effect quits with priority: 60"))
				&& std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			c.takeOver(target);
		});
		ASSERT_TRUE(reported);

		ASSERT_TRUE(waitFor([&]() { return log.contains("Effect named: 'Test: stops at once' is deleted"); }));
		EXPECT_EQ(log.count("Effect 'Test: stops at once' has finished."), 1);
		EXPECT_EQ(activeEffects(), c.effects);
		EXPECT_EQ(priorityEntry(60)["componentId"].toString(), c.component);
		EXPECT_TRUE(waitForColor(c.shown));

		inInstanceThread(target, [&]() { target->clear(60); });
		ASSERT_TRUE(waitFor([&]() { return activeEffects().isEmpty(); }));
		peer.clear();
	}
}

// When the instance's LED count changes under an LED-data effect, its
// frames of the old length are dropped, once with a warning, and the next
// ones have the new length.
TEST_F(EngineTest, LedDataFollowsANewLedCount)
{
	startInstance();
	LogSpy log({ TEST_EFFECT_LOG });
	ASSERT_EQ(runEffect("Test: red LEDs", 50), 0);
	ASSERT_TRUE(waitForColor(RED));

	OrvexiumInstance* target = instance.get();
	inInstanceThread(target, [&]() {
		target->setSetting(settings::leds, e2e::compact(gridLayout(LEDS + 2)));
		// The device sends as many LEDs as it was made for.
		target->setSetting(settings::device, e2e::compact(e2e::artNetDevice(peer.port(), "rgb", LEDS + 2)));
	});
	ASSERT_TRUE(peer.waitForFrame([](const Frame& frame) { return e2e::allLeds(frame, LEDS + 2, RED); }));
	EXPECT_EQ(log.count("Mismatch led number detected for the effect"), 1);
}

// An effect interrupted while it draws may have sent frames this instance has
// not taken yet: they come after what took its place, and are dropped. The
// colour or picture put in the effect's place is what the LEDs show from its
// first frame on, and it keeps its own time.
TEST_F(EngineTest, AReplacedEffectsLastFramesAreDropped)
{
	startInstance();
	LogSpy log({ ENGINE_LOG });
	Image<ColorRgb> white(16, 9);
	white.fillBox(0, 0, 15, 8, 255, 255, 255);

	struct Case
	{
		const char* name;
		const char* component;
		std::function<void(OrvexiumInstance*)> replace;
	};
	const Case cases[] = {
		{ "a colour", "COLOR", [](OrvexiumInstance* target) { target->setColor(50, { WHITE }, 60000, "Test"); } },
		{ "a picture", "IMAGE", [&white](OrvexiumInstance* target) {
			target->registerInput(50, orvexium::IMAGE, "Test");
			target->setInputImage(50, white, 60000);
		} },
	};
	OrvexiumInstance* target = instance.get();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		log.clear();
		ASSERT_EQ(runEffect("Test: counted picture", 50), 0);
		ASSERT_TRUE(waitForColor(GREEN));

		bool queued = false;
		inInstanceThread(target, [&]() {
			// A frame drawn now waits in this thread's queue, behind the replacement.
			const int before = CountedPicture::drawn.load();
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			while (!(queued = CountedPicture::drawn.load() >= before + 2) && std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			c.replace(target);
		});
		ASSERT_TRUE(queued);
		ASSERT_TRUE(waitFor([&]() { return log.contains("Effect 'Test: counted picture' has finished."); }));
		ASSERT_TRUE(waitForColor(WHITE)) << "the replacement never showed";
		inInstanceThread(target, []() {});
		ASSERT_TRUE(peer.receiveUpToMarker());

		const std::vector<Frame>& frames = peer.frames();
		const auto shown = std::find_if(
			frames.begin(), frames.end(), [](const Frame& frame) { return e2e::allLeds(frame, LEDS, WHITE); });
		for (auto frame = shown; frame != frames.end(); ++frame)
			EXPECT_TRUE(e2e::allLeds(*frame, LEDS, WHITE)) << "a frame after the replacement was not white";
		const QJsonObject entry = priorityEntry(50);
		EXPECT_EQ(entry["componentId"].toString(), c.component);
		EXPECT_GT(entry["duration_ms"].toInt(), 0) << "the replacement lost its time";
		EXPECT_LE(entry["duration_ms"].toInt(), 60000);

		inInstanceThread(target, [&]() { target->clear(50); });
		peer.clear();
	}
}
