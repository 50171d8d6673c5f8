/*
 * Checks what the grabber's setters do to an open, closed or blocked device, using a test grabber
 * that records its uninit and start calls. A change that needs the device reopened either restarts
 * it at once or sets _restartNeeded and logs a delay. Between setBlocked() and unblockAndRestart()
 * such changes only leave that mark, which the latter turns into a single restart or drops.
 * Further tests cover values that change nothing, crops checked against sizes, device defaults for
 * picture controls, tone mapping warnings and pixel format names. The log is compared as closely
 * as the calls, so the message texts are part of what is tested.
 */
#include "GrabberTestSupport.h"

#include <functional>

using namespace grabbertest;

namespace {

// Predicts the outcome over the three states: R1 restarts in one of them, R2 in two, None in none.
// Where R1 or R2 does not restart, the pending mark must be set instead.
enum class Rule
{
	R1, // restart when initialized and not blocked
	R2, // restart unless blocked (the previous device name was not empty)
	None
};

// Blocked means open and blocked, so that it is the block, not a closed device, that holds the
// restart back.
enum class State
{
	Initialized,
	NotInitialized,
	Blocked
};

struct SetterCase
{
	const char* name;
	// Runs on a new, closed grabber before the state is set up; the mark, calls and log lines it
	// leaves are wiped, so only the change is judged.
	std::function<void(TestGrabber&)> prepare;
	std::function<void(TestGrabber&)> change;
	Rule rule;
	// The DEBUG restart text and the INFO delay text; for setters that never
	// restart, the one line they log.
	const char* restartText;
	// Null for rows with Rule::None, where the expected text is taken from restartText in every
	// state.
	const char* delayText;
};

const char* const RESTART = "Restarting video grabber";

void nothing(TestGrabber&) {}

} // namespace

// Each setter that needs the device reopened restarts it at once or marks a
// restart as pending, depending on the grabber's state; the others never do.
TEST(GrabberSetters, RestartOrDelayPerState)
{
	// Two rows need a preparation. A new grabber already has size 0 × 0, so going back to
	// automatic is a change only after 1280 × 720; and the device row needs an earlier name,
	// because the first one is merely delayed.
	const std::vector<SetterCase> cases = {
		{ "framerate", nothing, [](TestGrabber& g) { EXPECT_TRUE(g.setFramerate(30)); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of the framerate" },
		{ "input", nothing, [](TestGrabber& g) { EXPECT_TRUE(g.setInput(2)); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of selected input" },
		{ "size", nothing, [](TestGrabber& g) { EXPECT_TRUE(g.trySetWidthHeight(1280, 720)); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of the capturing resolution" },
		{ "automatic size after a fixed one", [](TestGrabber& g) { g.trySetWidthHeight(1280, 720); },
			[](TestGrabber& g) { EXPECT_TRUE(g.trySetWidthHeight(0, 0)); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of the capturing resolution" },
		{ "device", [](TestGrabber& g) { g.setDeviceVideoStandard(QStringLiteral("auto")); },
			[](TestGrabber& g) { g.setDeviceVideoStandard(QStringLiteral("USB Video")); }, Rule::R2,
			"Restarting video grabber for new device", "Delayed restart of the grabber due to change of selected device" },
		{ "encoding", nothing, [](TestGrabber& g) { g.setEncoding(QStringLiteral("NV12")); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of the video encoding format" },
		{ "picture controls", nothing, [](TestGrabber& g) { g.setBrightnessContrastSaturationHue(10, 20, 30, 40); }, Rule::R1,
			RESTART, "Delayed restart of the grabber due to change of the Brightness/Contrast/Saturation/Hue" },
		{ "hardware acceleration", nothing, [](TestGrabber& g) { g.enableHardwareAcceleration(true); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of the hardware acceleration" },
		{ "monitor nits", nothing, [](TestGrabber& g) { g.setMonitorNits(400); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of monitor nits value" },
		{ "display order", nothing, [](TestGrabber& g) { g.setReorderDisplays(3); }, Rule::R1, RESTART,
			"Delayed restart of the grabber due to change of monitor display-order value" },
		{ "cropping", nothing, [](TestGrabber& g) { g.setCropping(2, 4, 6, 8); }, Rule::None,
			"Cropping image: width=0 height=0; crop: left=2 right=4 top=6 bottom=8 ", nullptr },
		{ "software decimation", nothing, [](TestGrabber& g) { g.setFpsSoftwareDecimation(3); }, Rule::None,
			"setFpsSoftwareDecimation to: 3", nullptr },
		{ "quarter frame", nothing, [](TestGrabber& g) { g.setQFrameDecimation(1); }, Rule::None,
			"setQFrameDecimation is now: enabled", nullptr },
	};

	// The DEBUG level is needed because the immediate restart is logged there, while the delay is
	// an INFO line.
	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	for (const SetterCase& c : cases)
	{
		for (State state : { State::Initialized, State::NotInitialized, State::Blocked })
		{
			SCOPED_TRACE(std::string(c.name) + (state == State::Initialized ? ", initialized"
				: state == State::NotInitialized ? ", not initialized" : ", blocked"));
			TestGrabber g;
			c.prepare(g);
			// The preparation changes a closed grabber and so may leave a pending mark, which
			// would be mistaken for the result of the tested change.
			g._restartNeeded = false;
			if (state != State::NotInitialized)
				g.open();
			if (state == State::Blocked)
				g.setBlocked();
			g.calls.clear();
			log.clear();

			c.change(g);

			// For a closed grabber the rules part: a new framerate (R1) is delayed, a new device
			// name (R2) restarts. When blocked, both are delayed.
			bool restart = false;
			if (c.rule == Rule::R1)
				restart = state == State::Initialized;
			else if (c.rule == Rule::R2)
				restart = state != State::Blocked;

			const QString expected = QString::fromLatin1(restart || c.rule == Rule::None ? c.restartText : c.delayText);
			const QList<LogSpy::Record> records = log.records();
			// The line is searched for instead of comparing the whole log, since a setter may
			// write others too; the device setter first announces that it prepares a restart. The
			// assertion below must stop the test on a miss, as the end iterator cannot be
			// dereferenced for the level.
			const auto line = std::find_if(records.begin(), records.end(), [&](const LogSpy::Record& r) { return r.text == expected; });
			ASSERT_NE(line, records.end()) << log.lines().join(QStringLiteral(" | ")).toStdString();
			if (c.rule != Rule::None)
			{
				EXPECT_EQ(line->level, restart ? Logger::DEBUG : Logger::INFO);
			}

			EXPECT_EQ(g.calls, restart ? QStringList({ QStringLiteral("uninit"), QStringLiteral("start") }) : QStringList());
			// The mark is set exactly when a needed restart did not happen; after an immediate one
			// it must be clear, or the device would be due for a second.
			EXPECT_EQ(g._restartNeeded, !restart && c.rule != Rule::None);
		}
	}
}

// Setters that find nothing to change leave the grabber alone.
TEST(GrabberSetters, UnchangedValuesDoNothing)
{
	struct Case
	{
		const char* name;
		// Setters without a result are wrapped to return false, so for them the check of the
		// return value says nothing and the log, calls and mark decide.
		std::function<bool(TestGrabber&)> call;
		QStringList lines;
	};
	// Most values equal those of a new grabber, such as framerate 0, size 0 × 0 and 200 nits. The
	// encoding "auto" reads as NO_CHANGE, which is already set, but that setter logs its line even
	// so.
	const std::vector<Case> cases = {
		{ "same framerate", [](TestGrabber& g) { return g.setFramerate(0); }, {} },
		{ "no input", [](TestGrabber& g) { return g.setInput(-1); }, {} },
		{ "negative size", [](TestGrabber& g) { return g.trySetWidthHeight(-1, 720); }, {} },
		{ "same size", [](TestGrabber& g) { return g.trySetWidthHeight(0, 0); }, {} },
		{ "same device", [](TestGrabber& g) { g.setDeviceVideoStandard(QString()); return false; }, {} },
		{ "same encoding", [](TestGrabber& g) { g.setEncoding(QStringLiteral("auto")); return false; },
			{ QStringLiteral("Force encoding to: NO_CHANGE (old: NO_CHANGE)") } },
		{ "same picture controls", [](TestGrabber& g) { g.setBrightnessContrastSaturationHue(0, 0, 0, 0); return false; },
			{ QStringLiteral("setBrightnessContrastSaturationHue nothing changed") } },
		{ "same acceleration", [](TestGrabber& g) { g.enableHardwareAcceleration(false); return false; }, {} },
		{ "same nits", [](TestGrabber& g) { g.setMonitorNits(200); return false; }, {} },
		{ "same order", [](TestGrabber& g) { g.setReorderDisplays(0); return false; }, {} },
		{ "same detection", [](TestGrabber& g) { g.setSignalDetectionEnable(false); return false; }, {} },
		{ "same automatic detection", [](TestGrabber& g) { g.setAutoSignalDetectionEnable(false); return false; }, {} },
	};

	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestGrabber g;
		// On an open, unblocked grabber a value wrongly taken for a change would show up as a
		// restart in the calls.
		g.open();
		log.clear();
		EXPECT_FALSE(c.call(g));
		EXPECT_EQ(log.lines(), c.lines);
		EXPECT_TRUE(g.calls.isEmpty());
		EXPECT_FALSE(g._restartNeeded);
	}
}

// The first device name never restarts at once, even on an open grabber.
TEST(GrabberSetters, FirstDeviceNameIsDelayed)
{
	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	TestGrabber g;
	g.open();
	g.setDeviceVideoStandard(QStringLiteral("auto"));
	EXPECT_TRUE(g.calls.isEmpty());
	EXPECT_TRUE(g._restartNeeded);
	// The whole log is compared, so the order counts too: the announcement with the old, empty
	// name comes before the delay.
	EXPECT_EQ(log.lines(), QStringList({ QStringLiteral("setDeviceVideoStandard preparing to restart video grabber. Old: '' new: 'auto'"),
							   QStringLiteral("Delayed restart of the grabber due to change of selected device") }));
}

// A crop must leave something of the requested size; with the automatic
// size (0 × 0) any crop is taken.
TEST(GrabberSetters, CropAndSizeMustFitEachOther)
{
	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	TestGrabber g;
	// The fixed size has to come first, since crops are measured against it.
	ASSERT_TRUE(g.trySetWidthHeight(1920, 1080));

	log.clear();
	// 960 + 960 = 1920 would leave no column, so a sum equal to the width is already refused; 540
	// + 540 = 1080 does the same to the height.
	g.setCropping(960, 960, 0, 0);
	EXPECT_EQ(log.lines(), QStringList{ QStringLiteral("Rejecting invalid crop values: left: 960, right: 960, top: 0, bottom: 0, "
														 "higher than height/width 1080/1920") });
	g.setCropping(0, 0, 540, 540);
	// Two huge values must not wrap into a small sum.
	g.setCropping(0xFFFFFFFFu, 2, 0, 0);
	// In 32 bits 0xFFFFFFFF + 2 wraps to 1 and would pass as a tiny crop. The message prints the
	// huge value as a signed number, hence left: -1.
	EXPECT_EQ(log.count(QStringLiteral("Rejecting invalid crop values: left: -1, right: 2, top: 0, bottom: 0, higher than height/width 1080/1920")), 1);
	EXPECT_EQ(std::vector<int>({ g._cropLeft, g._cropRight, g._cropTop, g._cropBottom }), std::vector<int>({ 0, 0, 0, 0 }));

	// The largest kind of crop that still fits: 958 + 960 = 1918 leaves two columns and 10 + 1068
	// = 1078 leaves two rows.
	g.setCropping(958, 960, 10, 1068);
	EXPECT_EQ(std::vector<int>({ g._cropLeft, g._cropRight, g._cropTop, g._cropBottom }), std::vector<int>({ 958, 960, 10, 1068 }));

	// A size the crop would swallow is refused; the old size stays.
	log.clear();
	// The stored crop takes 1918 columns, exactly the new width. Height 2000 would have room, but
	// one colliding dimension is enough to refuse both.
	EXPECT_FALSE(g.trySetWidthHeight(1918, 2000));
	EXPECT_EQ(log.lines(), QStringList{ QStringLiteral("Rejecting invalid width/height values as it collides with image cropping: width: 1918, height: 2000") });
	EXPECT_EQ(g._width, 1920);

	// The automatic size collides with nothing.
	EXPECT_TRUE(g.trySetWidthHeight(0, 0));
	g.setCropping(5000, 5000, 5000, 5000);
	EXPECT_EQ(g._cropLeft, 5000);
}

// Picture controls set back to 0 take the device's default when the device
// has that control.
TEST(GrabberSetters, PictureControlsFallBackToDeviceDefaults)
{
	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	TestGrabber g;
	// Only brightness and hue are described, with defaults 128 and 5; contrast and saturation stay
	// without a device control.
	CaptureDevice device;
	device.brightness = { true, 0, 255, 128 };
	device.hue = { true, -10, 10, 5 };
	g._deviceProperties.insert(QStringLiteral("USB Video"), device);
	g.setMode(640, 480, 30, yuyv, QStringLiteral("USB Video"));
	// Values other than 0 come first, so that the following zeros are a real change and not
	// skipped as unchanged.
	g.setBrightnessContrastSaturationHue(10, 20, 30, 40);

	// Not open: 0 is stored as it is.
	g.setBrightnessContrastSaturationHue(0, 0, 30, 40);
	EXPECT_EQ(std::vector<int>({ g._brightness, g._contrast, g._saturation, g._hue }), std::vector<int>({ 0, 0, 30, 40 }));

	g.setBrightnessContrastSaturationHue(10, 20, 30, 40);
	g.open();
	log.clear();
	// Brightness and hue fall back to 128 and 5. Contrast stays 0 because the device lacks that
	// control, and saturation keeps its 30 because only a 0 asks for the default.
	g.setBrightnessContrastSaturationHue(0, 0, 30, 0);
	EXPECT_EQ(std::vector<int>({ g._brightness, g._contrast, g._saturation, g._hue }), std::vector<int>({ 128, 0, 30, 5 }));
	EXPECT_EQ(log.lines(), QStringList({ QStringLiteral("Reset brightness to default: 128 (user value: 0)"),
							   QStringLiteral("Reset hue to default: 5 (user value: 0)"),
							   QStringLiteral("Set brightness to 128, contrast to 0, saturation to 30, hue to 5"),
							   QStringLiteral("Restarting video grabber") }));
}

// A restart asked for while a settings document is applied happens once, at
// its end, and only when allowed.
TEST(GrabberSetters, PendingRestartHappensOnceAtUnblock)
{
	LogSpy log({ GRABBER_LOG }, Logger::DEBUG);
	HubRecorder hub;
	TestGrabber g;
	g.open();

	g.setBlocked();
	// Each of these three changes would restart an open grabber by itself; blocked, they share one
	// mark, and the single uninit and start pair below proves it.
	g.setFramerate(30);
	g.setInput(1);
	g.setEncoding(QStringLiteral("mjpeg"));
	EXPECT_TRUE(g.calls.isEmpty());
	g.unblockAndRestart(true);
	EXPECT_EQ(g.calls, QStringList({ QStringLiteral("uninit"), QStringLiteral("start") }));
	EXPECT_EQ(log.count(QStringLiteral("Planned restart of video grabber after reloading of the configuration")), 1);
	EXPECT_EQ(hub.performance, std::vector<bool>{ true });
	EXPECT_FALSE(g._blocked);
	EXPECT_FALSE(g._restartNeeded);

	// Not allowed (the first document): the mark is dropped all the same.
	g.calls.clear();
	g.setBlocked();
	g.setFramerate(60);
	g.unblockAndRestart(false);
	EXPECT_TRUE(g.calls.isEmpty());
	EXPECT_FALSE(g._restartNeeded);

	// A mark left from before a document is cleared when the next one begins.
	g.uninit();
	// The grabber is closed now, so the next change is delayed and leaves its mark outside any
	// block; the recorded uninit must not count against the final check.
	g.calls.clear();
	g.setFramerate(25);
	EXPECT_TRUE(g._restartNeeded);
	g.setBlocked();
	g.unblockAndRestart(true);
	EXPECT_TRUE(g.calls.isEmpty());
}

// Automatic tone mapping needs the quarter frame and a YUV format it can
// measure; the configuration is applied anyway.
TEST(GrabberSetters, AutomaticToneMappingWarnsAboutUnsuitableModes)
{
	struct Case
	{
		bool enabled;
		bool quarterFrame;
		const char* encoding;
		QStringList lines;
	};
	const QString needsQuarter = QStringLiteral("Automatic tone mapping requires 'Quarter of frame' mode enabled");
	const QString needsYuv = QStringLiteral("Automatic tone mapping requires YUYV/NV12/P010 video format");
	// Both conditions are checked independently, the quarter frame first, so i420 on a full frame
	// gives two warnings in that order. "auto" fails the format check because it names no
	// particular format, and a disabled configuration warns about nothing.
	const std::vector<Case> cases = {
		{ true, true, "yuyv", {} },
		{ true, true, "nv12", {} },
		{ true, true, "P010", {} },
		{ true, true, "mjpeg", { needsYuv } },
		{ true, true, "auto", { needsYuv } },
		{ true, false, "nv12", { needsQuarter } },
		{ true, false, "i420", { needsQuarter, needsYuv } },
		{ false, false, "i420", {} },
	};

	LogSpy log({ GRABBER_LOG });
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.encoding) + (c.quarterFrame ? " quarter" : " full"));
		TestGrabber g;
		g.setQFrameDecimation(c.quarterFrame ? 1 : 0);
		g.setEncoding(QString::fromLatin1(c.encoding));
		// Quarter frame and encoding must be set before the configuration, which is checked
		// against them when it is applied; their own log lines are dropped here.
		log.clear();
		g.setAutomaticToneMappingConfig(c.enabled, { 180, 175, 160 }, 30, 500);
		EXPECT_EQ(log.lines(Logger::WARNING), c.lines);
		// An unsuitable mode only warns: the mjpeg row still gets a non-null result, and null
		// comes only from the disabled row.
		EXPECT_EQ(g.getAutomaticToneMapping()->prepare() != nullptr, c.enabled);
	}
}

// Checks the conversion between pixel formats and their names in both directions: names are read
// regardless of case, "auto" stands for NO_CHANGE, and a number outside the enumeration is written
// as NO_CHANGE.
TEST(GrabberSetters, PixelFormatTexts)
{
	EXPECT_EQ(pixelFormatFromString(QStringLiteral("MJPEG")), mjpeg);
	EXPECT_EQ(pixelFormatFromString(QStringLiteral("auto")), NO_CHANGE);
	EXPECT_EQ(pixelFormatFromString(QStringLiteral("NO_CHANGE")), NO_CHANGE);
	// The round trip relies on the formats being numbered without gaps from yuyv up to NO_CHANGE;
	// one placed after NO_CHANGE would not be covered.
	for (int format = yuyv; format <= NO_CHANGE; ++format)
		EXPECT_EQ(pixelFormatFromString(pixelFormatToString(VideoPixelFormat(format))), format);
	EXPECT_EQ(pixelFormatToString(VideoPixelFormat(42)), QStringLiteral("NO_CHANGE"));
}
