// The captured test grid: how one colour's pixels become its final reading,
// the classes of the grid points, the error score, and the grid's signal
// parameters.

#include "LutTestSupport.h"

#include <lut-calibrator/BoardColorSample.h>
#include <lut-calibrator/BoardUtils.h>

#include <limits>
#include <vector>

using namespace ColorSpaceMath;

namespace {

BoardColorSample sampleOf(const byte3& reference, const std::vector<std::pair<byte3, int>>& pixels)
{
	BoardColorSample sample;
	sample.setReference(reference);
	for (const auto& [yuv, count] : pixels)
	{
		for (int i = 0; i < count; ++i)
			sample.addColor(yuv);
	}
	return sample;
}

std::vector<int> countsOf(const std::vector<std::pair<byte3, int>>& entries)
{
	std::vector<int> counts;
	for (const auto& entry : entries)
		counts.push_back(entry.second);
	return counts;
}

} // namespace

TEST(BoardColorSampleTest, FinalReadingOfTheCapturedPixels)
{
	const byte3 red{ 255, 0, 0 };

	// A channel spread above 16 is refused and changes nothing.
	BoardColorSample sample = sampleOf(red, { { { 100, 90, 200 }, 4 }, { { 116, 90, 200 }, 1 } });
	ASSERT_TRUE(sample.computeFinal());
	const byte3 accepted = sample.getFinalYuv();
	EXPECT_EQ(accepted, (byte3{ 103, 90, 200 }));
	sample.addColor({ 100, 107, 200 });
	EXPECT_FALSE(sample.computeFinal());
	EXPECT_EQ(sample.getFinalYuv(), accepted);
	EXPECT_EQ(countsOf(sample.getTopColors()), (std::vector<int>{ 4, 1 }));
	EXPECT_FALSE(BoardColorSample().computeFinal());

	// The top colours: by count, first appearance among equals; at most
	// three, and a third one only with at least 6 pixels.
	struct TopCase
	{
		std::vector<std::pair<byte3, int>> pixels;
		std::vector<byte3> top;
	};
	const byte3 a{ 50, 100, 150 };
	const byte3 b{ 51, 100, 150 };
	const byte3 c{ 52, 100, 150 };
	const byte3 d{ 53, 100, 150 };
	const TopCase topCases[] = {
		{ { { a, 5 }, { b, 7 }, { c, 5 }, { d, 2 } }, { b, a } },
		{ { { a, 6 }, { b, 7 }, { c, 6 } }, { b, a, c } },
		{ { { d, 6 }, { c, 7 }, { b, 8 }, { a, 9 } }, { a, b, c } },
		{ { { a, 1 } }, { a } },
	};
	for (const TopCase& t : topCases)
	{
		BoardColorSample s = sampleOf(red, t.pixels);
		ASSERT_TRUE(s.computeFinal());
		std::vector<byte3> top;
		for (const auto& entry : s.getTopColors())
			top.push_back(entry.first);
		EXPECT_EQ(top, t.top);
		const auto normalized = s.getTopColorsNormalized();
		ASSERT_EQ(normalized.size(), top.size());
		EXPECT_EQ(normalized.front().first, toDouble3(top.front()) / 255.0);
		EXPECT_EQ(normalized.front().second, s.getTopColors().front().second);
	}

	// U and V rounded in opposite directions both go the way of the larger
	// difference (U on a tie); the average itself stays.
	struct RoundingCase
	{
		std::vector<std::pair<byte3, int>> pixels;
		byte3 final;
	};
	const RoundingCase roundingCases[] = {
		// U 100.4, V 60.6: a tie, U decides downwards.
		{ { { { 50, 100, 61 }, 3 }, { { 50, 101, 60 }, 2 } }, { 50, 100, 60 } },
		// U 100.6, V 60.4: a tie, U decides upwards.
		{ { { { 50, 101, 60 }, 3 }, { { 50, 100, 61 }, 2 } }, { 50, 101, 61 } },
		// U 100.2, V 60.7: V is further off, upwards.
		{ { { { 50, 100, 61 }, 6 }, { { 50, 100, 60 }, 2 }, { { 50, 101, 61 }, 1 }, { { 50, 101, 60 }, 1 } },
			{ 50, 101, 61 } },
		// U 100.4, V 61: nothing to align.
		{ { { { 50, 100, 61 }, 3 }, { { 50, 101, 61 }, 2 } }, { 50, 100, 61 } },
	};
	for (const RoundingCase& r : roundingCases)
	{
		BoardColorSample s = sampleOf(red, r.pixels);
		ASSERT_TRUE(s.computeFinal());
		EXPECT_EQ(s.getFinalYuv(), r.final);
	}
	BoardColorSample tie = sampleOf(red, roundingCases[0].pixels);
	ASSERT_TRUE(tie.computeFinal());
	EXPECT_NEAR(tie.getAverageYuv().y * 255.0, 100.4, 1e-9);
	EXPECT_NEAR(tie.getAverageYuv().z * 255.0, 60.6, 1e-9);

	// A grey reference keeps neutral chroma whatever was captured.
	BoardColorSample greySample = sampleOf({ 128, 128, 128 }, { { { 120, 118, 139 }, 5 } });
	ASSERT_TRUE(greySample.computeFinal());
	EXPECT_EQ(greySample.getFinalYuv(), (byte3{ 120, 128, 128 }));
	EXPECT_EQ(greySample.getAverageYuv(), (double3{ 120.0 / 255.0, 128.0 / 255.0, 128.0 / 255.0 }));
}

// Merging adds the other's pixels; a merge that spreads too far keeps the
// earlier reading. Complete after more than three cells of nine pixels.
TEST(BoardColorSampleTest, MergeAndCompleteness)
{
	BoardColorSample stored = sampleOf({ 255, 0, 0 }, { { { 80, 90, 200 }, 27 } });
	ASSERT_TRUE(stored.computeFinal());
	EXPECT_FALSE(stored.isComplete());

	EXPECT_TRUE(stored.merge(sampleOf({ 255, 0, 0 }, { { { 82, 90, 200 }, 9 } })));
	EXPECT_TRUE(stored.isComplete());
	EXPECT_EQ(stored.getCount(), 36);
	EXPECT_EQ(stored.getFinalYuv(), (byte3{ 81, 90, 200 }));

	EXPECT_FALSE(stored.merge(sampleOf({ 255, 0, 0 }, { { { 120, 90, 200 }, 9 } })));
	EXPECT_EQ(stored.getCount(), 45);
	EXPECT_EQ(stored.getFinalYuv(), (byte3{ 81, 90, 200 }));
	EXPECT_EQ(stored.getMaxYuv(), (byte3{ 120, 90, 200 }));

	stored.addCorrectedColor({ 250, 3, 1 });
	stored.addCorrectedColor({ 251, 3, 1 });
	stored.addCorrectedColor({ 250, 3, 1 });
	EXPECT_EQ(stored.getCorrectedColors(), (std::vector<byte3>{ { 250, 3, 1 }, { 251, 3, 1 } }));
}

TEST(BoardColorSampleTest, ColorClassOfGridPoints)
{
	struct Case
	{
		int r, g, b;
		int colorClass;
	};
	const Case cases[] = {
		{ 0, 0, 0, 0 }, { 16, 16, 16, 0 }, { 8, 8, 8, 0 }, { 5, 9, 13, 0 },
		// Outer ring: primaries, secondaries and the mixes halfway.
		{ 16, 0, 0, 3 }, { 0, 0, 16, 3 }, { 16, 8, 0, 3 }, { 0, 16, 8, 3 }, { 16, 0, 16, 3 }, { 16, 16, 8, 3 },
		{ 16, 8, 16, 3 }, { 8, 16, 16, 0 }, { 16, 4, 0, 0 },
		// Level 12 and level 8.
		{ 12, 0, 0, 2 }, { 12, 6, 0, 2 }, { 0, 12, 12, 2 }, { 12, 12, 6, 2 }, { 12, 3, 0, 0 }, { 12, 12, 12, 0 },
		{ 8, 0, 0, 1 }, { 8, 4, 0, 1 }, { 0, 8, 8, 1 }, { 8, 8, 4, 1 }, { 8, 4, 8, 1 }, { 8, 2, 0, 0 }, { 4, 8, 8, 0 },
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(BoardColorSample::colorClassOf(c.r, c.g, c.b), c.colorClass) << c.r << " " << c.g << " " << c.b;
		BoardColorSample sample;
		sample.setPosition(c.r, c.g, c.b);
		EXPECT_EQ(sample.getReferenceLch().second, c.colorClass);
	}
}

// Squared distance, weighted by the kind of colour and, for colours with two
// equal channels, by the direction of the hue error.
TEST(BoardColorSampleTest, ErrorScore)
{
	struct Case
	{
		byte3 reference;
		byte3 position;
		int3 colour;
		int score;
	};
	const int3 broken = roundToInt3(double3{ std::numeric_limits<double>::quiet_NaN(), 0, 0 });
	const Case cases[] = {
		{ { 128, 128, 128 }, { 8, 8, 8 }, { 130, 128, 128 }, 80 },
		{ { 255, 0, 0 }, { 16, 0, 0 }, { 250, 0, 0 }, 125 },
		{ { 128, 128, 0 }, { 8, 8, 0 }, { 128, 128, 10 }, 25 },
		{ { 128, 128, 0 }, { 8, 8, 0 }, { 130, 128, 0 }, 3 },
		{ { 128, 128, 0 }, { 8, 8, 0 }, { 126, 128, 0 }, 4 },
		{ { 128, 0, 128 }, { 8, 0, 8 }, { 128, 0, 130 }, 3 },
		{ { 128, 0, 128 }, { 8, 0, 8 }, { 130, 0, 128 }, 5 },
		{ { 128, 0, 128 }, { 8, 0, 8 }, { 128, 2, 128 }, 1 },
		{ { 0, 128, 128 }, { 0, 8, 8 }, { 0, 128, 131 }, 7 },
		{ { 0, 128, 128 }, { 0, 8, 8 }, { 0, 131, 128 }, 10 },
		{ { 255, 128, 0 }, { 16, 8, 0 }, { 250, 130, 3 }, 38 },
		// Capped at 500000, summed without overflow, also for a broken colour.
		{ { 255, 128, 0 }, { 16, 8, 0 }, { -16777216, 16777216, 16777216 }, 500000 },
		{ { 255, 128, 0 }, { 16, 8, 0 }, broken, 500000 },
		{ { 128, 128, 128 }, { 8, 8, 8 }, broken, 10000000 },
	};
	for (const Case& c : cases)
	{
		BoardColorSample sample;
		sample.setReference(c.reference);
		sample.setPosition(c.position.x, c.position.y, c.position.z);
		EXPECT_EQ(sample.errorScore(c.colour), c.score)
			<< toString(c.reference).toStdString() << " " << toString(c.colour).toStdString();
	}
}

TEST(CapturedColorsTest, BoardsAndSignalParameters)
{
	BoardUtils::CapturedColors captured;
	ASSERT_EQ(captured.grid.size(), 17u);
	ASSERT_EQ(captured.grid[16].size(), 17u);
	ASSERT_EQ(captured.grid[16][16].size(), 17u);
	EXPECT_EQ(captured.getRange(), 0);

	for (int board = 0; board <= 7; ++board)
	{
		EXPECT_FALSE(captured.areAllCaptured()) << board;
		EXPECT_FALSE(captured.isCaptured(board));
		captured.setCaptured(board);
		EXPECT_TRUE(captured.isCaptured(board));
	}

	captured.setRange(YuvConverter::LIMITED);
	BoardColorSample& black = captured.grid[0][0][0];
	black.setReference({ 0, 0, 0 });
	for (int i = 0; i < 28; ++i)
		black.addColor({ 16, 128, 128 });
	ASSERT_TRUE(black.computeFinal());
	BoardColorSample& white = captured.grid[16][16][16];
	white.setReference({ 255, 255, 255 });
	for (int i = 0; i < 28; ++i)
		white.addColor({ 235, 128, 128 });
	ASSERT_TRUE(white.computeFinal());
	BoardColorSample& blue = captured.grid[0][0][16];
	blue.setReference({ 0, 0, 255 });
	for (int i = 0; i < 28; ++i)
		blue.addColor({ 41, 240, 110 });
	ASSERT_TRUE(blue.computeFinal());

	for (int round = 0; round < 2; ++round)
	{
		ASSERT_TRUE(captured.areAllCaptured());
		double yRange = 0, upYLimit = 0, downYLimit = 0, yShift = 0;
		byte3 yuvRange;
		captured.getSignalParams(yRange, upYLimit, downYLimit, yShift, yuvRange);
		EXPECT_EQ(yRange, 219.0 / 255.0);
		EXPECT_EQ(yShift, 16.0 / 255.0);
		EXPECT_EQ(downYLimit, 16.0 / 255.0);
		EXPECT_EQ(upYLimit, 235.0 / 255.0);
		EXPECT_EQ(yuvRange, (byte3{ 235, 240, 128 }));
	}
	EXPECT_EQ(captured.grid[16][8][0].getColorClass(), 3);
	EXPECT_EQ(captured.grid[16][8][0].getPosition(), (byte3{ 16, 8, 0 }));

	BoardUtils::CapturedColors full;
	full.setRange(YuvConverter::FULL);
	full.finalize();
	double yRange = 0, upYLimit = 0, downYLimit = 0, yShift = 0;
	byte3 yuvRange;
	full.getSignalParams(yRange, upYLimit, downYLimit, yShift, yuvRange);
	EXPECT_EQ(yRange, 1.0);
	EXPECT_EQ(yShift, 0.0);
}
