/*
 * Checks how black bars are found in single pictures and when a found border takes effect over a
 * run of frames. The detector tests pass synthetic pictures with known bars through four scan
 * methods and compare the returned sizes. The processor keeps counts between frames, so in its
 * tests the order of calls matters: settings first, then a border that takes hold, then the frames
 * whose effect is counted. The last test drives the processor through an instance's signals
 * instead of direct calls.
 */
#include <gtest/gtest.h>

#include <base/OrvexiumInstance.h>
#include <blackborder/BlackBorderDetector.h>
#include <blackborder/BlackBorderProcessor.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

using orvexium::BlackBorder;
using orvexium::BlackBorderDetector;
using orvexium::BlackBorderProcessor;

namespace {

constexpr ColorRgb CONTENT{ 180, 120, 60 };

// A picture of `content` with black bars: `rows` at top and bottom, `columns`
// at left and right.
Image<ColorRgb> barredPicture(int width, int height, int rows, int columns, ColorRgb content = CONTENT)
{
	Image<ColorRgb> image(width, height);
	for (int y = 0; y < height; ++y)
	{
		for (int x = 0; x < width; ++x)
		{
			const bool bar = y < rows || y >= height - rows || x < columns || x >= width - columns;
			image(x, y) = bar ? ColorRgb::BLACK : content;
		}
	}
	return image;
}

BlackBorder border(int horizontal, int vertical)
{
	return BlackBorder{ false, horizontal, vertical };
}

// No border could be determined. This differs from border(0, 0), which says that content reaches
// the edges.
const BlackBorder UNKNOWN{};

using Scan = BlackBorder (BlackBorderDetector::*)(const Image<ColorRgb>&) const;

struct Method
{
	const char* name;
	Scan scan;
};

// The order must match the columns of Case::expected in EachMethodOnSyntheticPictures, as one
// index serves both.
const Method METHODS[] = {
	{ "default", &BlackBorderDetector::process },
	{ "classic", &BlackBorderDetector::process_classic },
	{ "osd", &BlackBorderDetector::process_osd },
	{ "letterbox", &BlackBorderDetector::process_letterbox },
};

// A complete section in which a test overrides just the keys it varies. With `blurRemoveCnt` 1 the
// processor reports 20 black rows as a border of 21.
QJsonDocument detectorSettings(QJsonObject values)
{
	QJsonObject settings{ { "enable", true }, { "threshold", 5 }, { "unknownFrameCnt", 600 }, { "borderFrameCnt", 50 },
		{ "maxInconsistentCnt", 10 }, { "blurRemoveCnt", 1 }, { "mode", "default" } };
	for (auto it = values.begin(); it != values.end(); ++it)
		settings[it.key()] = it.value();
	return QJsonDocument(settings);
}

} // namespace

TEST(BlackBorderDetectorTest, ThresholdAndBlackTest)
{
	// A fraction of 255, rounded up: 0.05 gives 12.75 and so 13, 0.2 gives exactly 51. Fractions
	// outside 0 to 1 end at 0 or 255.
	EXPECT_EQ(BlackBorderDetector::calculateThreshold(0.05), 13);
	EXPECT_EQ(BlackBorderDetector::calculateThreshold(0.0), 0);
	EXPECT_EQ(BlackBorderDetector::calculateThreshold(1.0), 255);
	EXPECT_EQ(BlackBorderDetector::calculateThreshold(0.2), 51);
	EXPECT_EQ(BlackBorderDetector::calculateThreshold(2.0), 255);
	EXPECT_EQ(BlackBorderDetector::calculateThreshold(-1.0), 0);

	const BlackBorderDetector five(0.05);
	// Black means that all three channels are strictly below the threshold: 12 passes at 13, while
	// a single channel at 13 makes the pixel content.
	EXPECT_TRUE(five.isBlack({ 12, 12, 12 }));
	EXPECT_FALSE(five.isBlack({ 13, 0, 0 }));
	EXPECT_FALSE(five.isBlack({ 0, 0, 13 }));

	// No channel can be below 0, so even pure black counts as content.
	EXPECT_FALSE(BlackBorderDetector(0.0).isBlack(ColorRgb::BLACK));

	const BlackBorderDetector full(1.0);
	EXPECT_TRUE(full.isBlack({ 254, 254, 254 }));
	EXPECT_FALSE(full.isBlack({ 0, 255, 0 }));
}

TEST(BlackBorderDetectorTest, EachMethodOnSyntheticPictures)
{
	const BlackBorderDetector detector(0.05);

	struct Case
	{
		const char* picture;
		Image<ColorRgb> image;
		BlackBorder expected[4]; // default, classic, osd, letterbox
	};
	// The letterbox method reports no side bars: 240 black columns give it (0, 0), and with bars
	// on all sides it returns the 100 rows alone. Pictures that are black throughout, empty or 1
	// or 2 pixels wide must end as UNKNOWN, not as a border of size 0.
	const Case cases[] = {
		{ "1080p letterbox 140 rows", barredPicture(1920, 1080, 140, 0),
			{ border(140, 0), border(140, 0), border(140, 0), border(140, 0) } },
		{ "1080p pillarbox 240 columns", barredPicture(1920, 1080, 0, 240),
			{ border(0, 240), border(0, 240), border(0, 240), border(0, 0) } },
		{ "1080p both bars", barredPicture(1920, 1080, 100, 200),
			{ border(100, 200), border(100, 200), border(100, 200), border(100, 0) } },
		{ "no border", barredPicture(640, 360, 0, 0), { border(0, 0), border(0, 0), border(0, 0), border(0, 0) } },
		{ "all black", barredPicture(640, 360, 180, 320), { UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN } },
		{ "2 x 2 content", barredPicture(2, 2, 0, 0), { UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN } },
		{ "1 x 1 content", barredPicture(1, 1, 0, 0), { UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN } },
		{ "0 x 0", Image<ColorRgb>(0, 0), { UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN } },
		{ "0 x 50", Image<ColorRgb>(0, 50), { UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN } },
	};

	for (const Case& c : cases)
	{
		for (int m = 0; m < 4; ++m)
		{
			SCOPED_TRACE(std::string(c.picture) + " / " + METHODS[m].name);
			const BlackBorder result = (detector.*METHODS[m].scan)(c.image);
			EXPECT_EQ(result, c.expected[m]) << "unknown " << result.unknown << " h " << result.horizontalSize
											 << " v " << result.verticalSize;
		}
	}
}

TEST(BlackBorderDetectorTest, OsdIgnoresOverlayInTheMiddleOfTheBar)
{
	// A logo in the middle of the top bar hides the bar from "default" (its
	// test columns are at a third and two thirds), not from "osd".
	Image<ColorRgb> image = barredPicture(1920, 1080, 140, 0);
	// The box covers columns 640 and 1280, a third and two thirds of 1920. The default scan meets
	// white at row 20, the upper edge of the box, and takes it for the end of the bar.
	image.fillBox(500, 20, 1400, 60, 255, 255, 255);

	const BlackBorderDetector detector(0.05);
	EXPECT_EQ(detector.process(image), border(20, 0));
	EXPECT_EQ(detector.process_osd(image), border(140, 0));
}

class BlackBorderProcessorTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// A new processor is disabled until settings arrive, and a disabled one reports no border.
		processor.handleSettingsUpdate(settings::blackborderdetector, detectorSettings({}));
	}

	// Feeds `count` frames and returns how many reported a change.
	int feed(const Image<ColorRgb>& image, int count)
	{
		int changes = 0;
		// Goes on after a change, so a result of 0 proves that none of the frames switched the
		// border.
		for (int i = 0; i < count; ++i)
			changes += processor.process(image) ? 1 : 0;
		return changes;
	}

	BlackBorderProcessor processor{ nullptr, nullptr };
	const Image<ColorRgb> letterbox = barredPicture(320, 180, 20, 0);
	const Image<ColorRgb> widerBars = barredPicture(320, 180, 30, 0);
	const Image<ColorRgb> allBlack = barredPicture(320, 180, 90, 160);
};

TEST_F(BlackBorderProcessorTest, FirstBorderTakesEffectAtOnceWithBlurRemoval)
{
	// No border is known yet, so one frame is enough. The 20 rows gain the blur row, while the
	// side size of 0 stays 0.
	EXPECT_TRUE(processor.process(letterbox));
	EXPECT_EQ(processor.getCurrentBorder(), border(21, 0));
	EXPECT_EQ(feed(letterbox, 100), 0);
}

TEST_F(BlackBorderProcessorTest, NewBorderNeedsInconsistentThenConsistentFrames)
{
	ASSERT_TRUE(processor.process(letterbox));
	ASSERT_EQ(feed(letterbox, 5), 0);

	// 10 differing frames are tolerated, the 11th becomes the candidate
	// (consistent count 0), 49 more reach 49: no change yet.
	EXPECT_EQ(feed(widerBars, 11 + 49), 0);
	EXPECT_EQ(processor.getCurrentBorder(), border(21, 0));

	// The 50th consistent frame switches.
	EXPECT_TRUE(processor.process(widerBars));
	EXPECT_EQ(processor.getCurrentBorder(), border(31, 0));
}

TEST_F(BlackBorderProcessorTest, LosingTheBorderNeedsUnknownFrameCount)
{
	processor.handleSettingsUpdate(settings::blackborderdetector, detectorSettings({ { "unknownFrameCnt", 30 } }));
	ASSERT_TRUE(processor.process(letterbox));
	ASSERT_EQ(feed(letterbox, 5), 0);

	// Counted like a new border but against `unknownFrameCnt`: the 11th black frame starts the
	// candidate at 0, 29 more bring it to 29, and the 41st reaches 30 and gives the border up.
	EXPECT_EQ(feed(allBlack, 11 + 29), 0);
	EXPECT_TRUE(processor.process(allBlack));
	EXPECT_TRUE(processor.getCurrentBorder().unknown);
}

TEST_F(BlackBorderProcessorTest, ShortInterruptionsDoNotResetTheCandidate)
{
	ASSERT_TRUE(processor.process(letterbox));
	ASSERT_EQ(feed(letterbox, 5), 0);
	EXPECT_EQ(feed(widerBars, 11 + 20), 0);

	// A few frames of the old border reset nothing while they stay within
	// maxInconsistentCnt; the candidate keeps counting afterwards.
	EXPECT_EQ(feed(letterbox, 5), 0);
	// The candidate stood at 20 before the interruption, so 20 + 29 = 49 is one short of
	// `borderFrameCnt`. A restarted count would not switch on the next frame.
	EXPECT_EQ(feed(widerBars, 29), 0);
	EXPECT_TRUE(processor.process(widerBars));
}

TEST_F(BlackBorderProcessorTest, LoweringTheCountBelowARunningCountDelaysTheChange)
{
	ASSERT_TRUE(processor.process(letterbox));
	ASSERT_EQ(feed(letterbox, 5), 0);
	EXPECT_EQ(feed(widerBars, 11 + 20), 0);

	processor.handleSettingsUpdate(settings::blackborderdetector, detectorSettings({ { "borderFrameCnt", 10 } }));
	// The count stood at 20 when the limit fell to 10. The switch comes when count and limit are
	// equal, which a count already past the limit does not meet, so the old border stays.
	EXPECT_EQ(feed(widerBars, 200), 0);
	EXPECT_EQ(processor.getCurrentBorder(), border(21, 0));
}

TEST_F(BlackBorderProcessorTest, DisabledProcessorReportsNoBorder)
{
	ASSERT_TRUE(processor.process(letterbox));

	processor.handleCompStateChangeRequest(orvexium::BLACKBORDER, false);
	EXPECT_FALSE(processor.enabled());
	// The step from the border of 21 to unknown is itself reported as a change, although the
	// picture is the same.
	EXPECT_TRUE(processor.process(letterbox));
	EXPECT_TRUE(processor.getCurrentBorder().unknown);

	// Other components are not this processor's business.
	processor.handleCompStateChangeRequest(orvexium::SMOOTHING, true);
	EXPECT_FALSE(processor.enabled());
}

TEST_F(BlackBorderProcessorTest, HardDisableWinsOverTheUserSwitch)
{
	QSignalSpy state(&processor, &BlackBorderProcessor::setNewComponentState);

	processor.setHardDisable(true);
	EXPECT_FALSE(processor.enabled());

	// The request is remembered and announced while the hard disable holds, so the signal carries
	// the user's switch and not the effective state. The count of 1 also shows that
	// setHardDisable() announced nothing.
	processor.handleCompStateChangeRequest(orvexium::BLACKBORDER, true);
	ASSERT_EQ(state.count(), 1);
	EXPECT_EQ(state.at(0).at(0).value<orvexium::Components>(), orvexium::BLACKBORDER);
	EXPECT_TRUE(state.at(0).at(1).toBool());
	EXPECT_FALSE(processor.enabled());

	processor.setHardDisable(false);
	EXPECT_TRUE(processor.enabled());

	// Lifting the hard disable brings back the user's choice, here off, and does not switch the
	// processor on.
	processor.handleCompStateChangeRequest(orvexium::BLACKBORDER, false);
	processor.setHardDisable(true);
	processor.setHardDisable(false);
	EXPECT_FALSE(processor.enabled());
}

TEST_F(BlackBorderProcessorTest, SettingsSelectModeAndDefaults)
{
	// The unknown name follows letterbox, so Default proves a fallback and not a mode left over
	// from the pass before.
	const std::pair<const char*, BlackBorderProcessor::Mode> modes[] = {
		{ "default", BlackBorderProcessor::Mode::Default },
		{ "classic", BlackBorderProcessor::Mode::Classic },
		{ "osd", BlackBorderProcessor::Mode::Osd },
		{ "letterbox", BlackBorderProcessor::Mode::Letterbox },
		{ "sideways", BlackBorderProcessor::Mode::Default },
	};
	for (const auto& [name, mode] : modes)
	{
		processor.handleSettingsUpdate(settings::blackborderdetector, detectorSettings({ { "mode", name } }));
		EXPECT_EQ(processor.mode(), mode) << name;
	}

	// An empty section: enabled (the fallback of an absent "enable") with the defaults.
	BlackBorderProcessor fresh(nullptr, nullptr);
	EXPECT_FALSE(fresh.enabled());
	fresh.handleSettingsUpdate(settings::blackborderdetector, QJsonDocument(QJsonObject()));
	EXPECT_TRUE(fresh.enabled());
	EXPECT_TRUE(fresh.process(letterbox));
	EXPECT_EQ(fresh.getCurrentBorder(), border(21, 0));

	// Sections of other types are ignored.
	fresh.handleSettingsUpdate(settings::color, detectorSettings({ { "enable", false } }));
	EXPECT_TRUE(fresh.enabled());
}

TEST(BlackBorderProcessorInstanceTest, FollowsTheInstanceSettingsAndRequests)
{
	// The instance is not started: its settings changes are announced directly.
	OrvexiumInstance instance(3);
	// The processor's slot runs within the emit, so its new state can be read on the next line
	// without an event loop.
	const auto announce = [&instance](const char* json) {
		emit instance.SignalInstanceSettingsChanged(settings::blackborderdetector,
			QJsonDocument::fromJson(QByteArray(json)));
	};

	BlackBorderProcessor processor(&instance, nullptr);
	announce(R"({"enable":true,"threshold":5,"mode":"letterbox"})");
	EXPECT_TRUE(processor.enabled());
	EXPECT_EQ(processor.mode(), BlackBorderProcessor::Mode::Letterbox);

	announce(R"({"enable":true,"mode":"osd"})");
	EXPECT_EQ(processor.mode(), BlackBorderProcessor::Mode::Osd);

	emit instance.SignalRequestComponent(orvexium::BLACKBORDER, false);
	EXPECT_FALSE(processor.enabled());
}
