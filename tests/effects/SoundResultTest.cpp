// The sound analysis record: evaluation of band sums, the level and colour
// accessors, and the poll through which music animations read it.

#include "EffectsTestSupport.h"

using namespace effects_test;

namespace {

void evaluate(SoundCaptureResult& result, std::initializer_list<int> sums)
{
	result.clearBandSums();
	int band = 0;
	for (int sum : sums)
		result.addToBand(band++, sum);
	result.evaluate();
}

void evaluateSilence(SoundCaptureResult& result)
{
	evaluate(result, { 0, 0, 0, 0, 0, 0, 0, 0 });
}

// A loud top band (the blue one) over silence in the others.
void evaluateBlueTone(SoundCaptureResult& result)
{
	evaluate(result, { 0, 0, 0, 0, 0, 0, 0, 4000 });
}

class PollingAnimation : public AnimationBaseMusic
{
public:
	bool play(Painter&) override { return false; }
};

struct Poll
{
	const SoundCaptureResult* result;
	bool multi, slow, fast;
	int step;
};

} // namespace

// The first average above 400 of a band whose maximum is still 0 makes the
// buffer unusable: no levels for it or later bands, no colours, no index.
TEST(SoundResult, AFirstMaximumInvalidatesItsBuffer)
{
	SoundCaptureResult result;
	evaluate(result, { 0, 0, 0, 1000, 0, 0, 0, 0 });
	EXPECT_FALSE(result.validData);
	EXPECT_EQ(result.resultIndex, 0);
	EXPECT_EQ(result.bandMaximum[3], 500);
	EXPECT_EQ(result.bandMaximum[0], 125) << "quiet bands follow a quarter of it";
	EXPECT_EQ(result.bandLevel[3], 0);
	EXPECT_EQ(result.level, 0);

	// The next buffer evaluates normally.
	evaluate(result, { 0, 0, 0, 1000, 0, 0, 0, 0 });
	EXPECT_TRUE(result.validData);
	EXPECT_EQ(result.resultIndex, 1);
	EXPECT_EQ(result.bandMaximum[3], 1000);
	EXPECT_EQ(result.bandLevel[3], 255);
	EXPECT_EQ(result.peakLevel[3], 255);
	EXPECT_EQ(result.level, 255);
	EXPECT_EQ(result.maxPeakLevel, 255);
}

// Silence: maxima above 2000 fall by 2 per buffer, and every buffer still
// counts as a result.
TEST(SoundResult, SilenceLowersTheMaximaAndTheLevel)
{
	SoundCaptureResult result;
	evaluate(result, { 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000 });
	evaluate(result, { 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000 });
	ASSERT_EQ(result.resultIndex, 1);
	EXPECT_EQ(result.bandMaximum[5], 2998);
	EXPECT_EQ(result.level, 255);

	std::vector<int> levels;
	for (int i = 0; i < 3; ++i)
	{
		evaluateSilence(result);
		levels.push_back(result.level);
	}
	EXPECT_EQ(result.bandMaximum[5], 2992);
	EXPECT_EQ(result.resultIndex, 4);
	// The level falls in doubling steps (18, 36, ...) until the peaks, which
	// fall too, catch up with it.
	EXPECT_EQ(levels, (std::vector<int>{ 237, 201, 138 }));

	for (int i = 0; i < 10; ++i)
		evaluateSilence(result);
	EXPECT_EQ(result.level, 0);
	EXPECT_EQ(result.averageColor, ColorRgb::BLACK);
	EXPECT_EQ(result.resultIndex, 14);
}

// A record at level 100 whose level last jumped up by a step of 10 falls by
// 10, 20 and 40, then to 0.
TEST(SoundResult, SilentLevelFallsByDoublingSteps)
{
	SoundCaptureResult result;
	result.level = 100;
	result.levelDecay = 10;
	result.peakSumMax = 1030;
	std::fill(std::begin(result.bandMaximum), std::end(result.bandMaximum), 2004);

	std::vector<int> levels;
	for (int i = 0; i < 5; ++i)
	{
		evaluateSilence(result);
		levels.push_back(result.level);
	}
	EXPECT_EQ(levels, (std::vector<int>{ 90, 70, 30, 0, 0 }));
	EXPECT_EQ(result.previousLevel, 0);
	EXPECT_EQ(result.bandMaximum[0], 2000) << "not below 2000";
	EXPECT_EQ(result.peakSumMax, 1025);
}

// A blue tone: the average colour (32, 32, 255) lifts every channel by 32;
// each wandering colour walks towards the target at its own pace and reuses
// a step for as many evaluations as its table says.
TEST(SoundResult, WanderingColoursStepTowardsTheAverage)
{
	SoundCaptureResult result;
	evaluateBlueTone(result);
	ASSERT_EQ(result.resultIndex, 0);

	evaluateBlueTone(result);
	EXPECT_EQ(result.averageColor, ColorRgb(32, 32, 255));
	EXPECT_EQ(result.targetColors.multiColor, ColorRgb(1, 1, 11));
	EXPECT_EQ(result.targetColors.fastColor, ColorRgb(1, 1, 15));
	EXPECT_EQ(result.targetColors.slowColor, ColorRgb(1, 1, 8));
	EXPECT_EQ(result.targetColors.multiSteps, 3);
	EXPECT_EQ(result.targetColors.fastSteps, 1);
	EXPECT_EQ(result.targetColors.slowSteps, 3);
	EXPECT_EQ(result.currentColors.multiColor, ColorRgb(1, 1, 11));

	evaluateBlueTone(result);
	EXPECT_EQ(result.targetColors.multiColor, ColorRgb(2, 2, 22));
	EXPECT_EQ(result.targetColors.fastColor, ColorRgb(2, 2, 30));
	EXPECT_EQ(result.targetColors.slowColor, ColorRgb(2, 2, 16));

	// Fast has used its step up: a new one from the distance to (32, 32, 255).
	evaluateBlueTone(result);
	EXPECT_EQ(result.targetColors.multiColor, ColorRgb(3, 3, 33));
	EXPECT_EQ(result.targetColors.fastColor, ColorRgb(4, 4, 45));
	EXPECT_EQ(result.targetColors.slowColor, ColorRgb(3, 3, 24));
	EXPECT_EQ(result.resultIndex, 3);
}

TEST(SoundResult, LevelAndColourAccessors)
{
	SoundCaptureResult result;
	result.previousLevel = 30;
	result.level = 90;
	EXPECT_EQ(result.getLevelInThirds(2), 50);
	EXPECT_EQ(result.getLevelInThirds(1), 70);
	EXPECT_EQ(result.getLevelInThirds(0), 90);
	EXPECT_EQ(result.getLevelInHalves(2), 60);
	EXPECT_EQ(result.getLevelInHalves(1), 90);
	EXPECT_EQ(result.getLevelInHalves(0), -1);
	EXPECT_EQ(result.getLevelInHalves(3), -1);

	result.previousLevel = 90;
	result.level = 30;
	EXPECT_EQ(result.getLevelInThirds(2), 70);
	EXPECT_EQ(result.getLevelInThirds(1), 50);

	EXPECT_EQ(result.getBandColor(2), ColorRgb(160, 160, 0));
	EXPECT_EQ(result.getBandColor(9), ColorRgb(255, 0, 0));

	result.peakLevel[0] = 7;
	result.peakLevel[7] = 9;
	uint8_t peaks[10] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
	result.copyPeakLevels(peaks, 10);
	EXPECT_EQ(peaks[0], 7);
	EXPECT_EQ(peaks[7], 9);
	EXPECT_EQ(peaks[8], 1) << "at most 8";

	ColorRgb dark(10, 5, 0);
	SoundCaptureResult::ensureMinimumValue(dark, 32);
	EXPECT_EQ(dark, ColorRgb(32, 16, 0));
	ColorRgb bright(200, 100, 0);
	SoundCaptureResult::ensureMinimumValue(bright, 32);
	EXPECT_EQ(bright, ColorRgb(200, 100, 0));
}

// With smoothing on a result comes once, then two in-between steps that
// move the requested colours by half their step while they have steps left,
// then nothing until the next result. With smoothing off, only the result.
TEST(SoundResult, PollHandsOutEachResultThenTheInBetweenSteps)
{
	SoundCaptureResult shared;
	QMutex lock;
	evaluateBlueTone(shared);
	evaluateBlueTone(shared);

	PollingAnimation animation;
	uint32_t lastIndex = 0;
	int step = 0;
	auto poll = [&](bool smoothing) {
		Poll p{ nullptr, false, false, false, -1 };
		p.result = SoundCaptureResult::pollResult(shared, lock, smoothing, &animation, lastIndex, &p.multi,
			&p.slow, &p.fast, &step);
		p.step = step;
		return p;
	};
	auto colors = [](const SoundCaptureResult* result) {
		int level, peak;
		ColorRgb multi, fast, slow;
		result->getSummary(level, peak, multi, &fast, &slow);
		return std::vector<ColorRgb>{ multi, fast, slow };
	};

	Poll p = poll(true);
	ASSERT_NE(p.result, nullptr);
	EXPECT_TRUE(p.multi && p.slow && p.fast);
	EXPECT_EQ(p.step, 2);
	EXPECT_EQ(lastIndex, 1u);
	EXPECT_EQ(colors(p.result), (std::vector<ColorRgb>{ { 1, 1, 11 }, { 1, 1, 15 }, { 1, 1, 8 } }));

	p = poll(true);
	ASSERT_NE(p.result, nullptr);
	EXPECT_TRUE(p.multi && p.slow && p.fast);
	EXPECT_EQ(p.step, 1);
	EXPECT_EQ(colors(p.result), (std::vector<ColorRgb>{ { 1, 1, 16 }, { 1, 1, 22 }, { 1, 1, 12 } }));

	p = poll(true);
	ASSERT_NE(p.result, nullptr);
	EXPECT_EQ(p.step, 0);
	EXPECT_EQ(colors(p.result), (std::vector<ColorRgb>{ { 1, 1, 21 }, { 1, 1, 29 }, { 1, 1, 16 } }));
	EXPECT_EQ(animation.musicColorState().fastSteps, 0);

	EXPECT_EQ(poll(true).result, nullptr);
	EXPECT_EQ(poll(true).result, nullptr);
	// The shared record was only read.
	EXPECT_EQ(shared.currentColors.multiColor, ColorRgb(1, 1, 11));

	// The next result starts again from the evaluated colours. Fast has
	// no step left for the in-between frames: its flag says so.
	evaluateBlueTone(shared);
	p = poll(true);
	ASSERT_NE(p.result, nullptr);
	EXPECT_EQ(colors(p.result), (std::vector<ColorRgb>{ { 2, 2, 22 }, { 2, 2, 30 }, { 2, 2, 16 } }));
	p = poll(true);
	EXPECT_TRUE(p.multi);
	EXPECT_FALSE(p.fast);
	EXPECT_EQ(colors(p.result)[1], ColorRgb(2, 2, 30));

	// Smoothing off.
	evaluateBlueTone(shared);
	EXPECT_NE(poll(false).result, nullptr);
	EXPECT_EQ(poll(false).result, nullptr);
	EXPECT_EQ(poll(false).result, nullptr);
}

// Reset keeps the band colours and starts the index again at 0; the poll
// compares indices for inequality, so the next result arrives at once.
TEST(SoundResult, ResetKeepsTheBandColours)
{
	SoundCaptureResult result;
	result.bandColor[2] = ColorRgb(1, 2, 3);
	for (int i = 0; i < 5; ++i)
		evaluateBlueTone(result);
	ASSERT_EQ(result.resultIndex, 4);

	result.reset();
	EXPECT_EQ(result.resultIndex, 0);
	EXPECT_FALSE(result.validData);
	EXPECT_EQ(result.level, 0);
	EXPECT_EQ(result.levelDecay, 10);
	EXPECT_EQ(result.peakSumMax, 0);
	for (int band = 0; band < SoundCaptureResult::BANDS; ++band)
	{
		EXPECT_EQ(result.bandMaximum[band], 0);
		EXPECT_EQ(result.peakDecay[band], 10);
		EXPECT_EQ(result.previousBandSum[band], 0);
	}
	EXPECT_EQ(result.targetColors.multiColor, ColorRgb::BLACK);
	EXPECT_EQ(result.targetColors.multiSteps, 0);
	EXPECT_EQ(result.bandColor[2], ColorRgb(1, 2, 3));
	EXPECT_EQ(result.bandColor[7], ColorRgb(0, 0, 255));

	QMutex lock;
	PollingAnimation animation;
	uint32_t lastIndex = 4;
	int step = 0;
	evaluateBlueTone(result);
	evaluateBlueTone(result);
	ASSERT_EQ(result.resultIndex, 1);
	EXPECT_NE(SoundCaptureResult::pollResult(result, lock, true, &animation, lastIndex, nullptr, nullptr, nullptr,
				  &step),
		nullptr);
	EXPECT_EQ(lastIndex, 1u);
}
