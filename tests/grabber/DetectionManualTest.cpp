/*
 * Feeds sequences of synthetic frames to the manual signal detection and records, frame by frame,
 * whether each was delivered or withheld. A table row holds thresholds, a frame count, a rectangle
 * and a list of frame plans; each plan becomes a black image with a few pixels set and is sent as
 * often as it asks. The answers, the INFO log and the final lost state are then compared with the
 * row. A second test checks how fractional thresholds turn into bytes, read from the DEBUG line.
 */
#include "GrabberTestSupport.h"

#include <grabber/DetectionManual.h>

#include <cmath>
#include <limits>
#include <string>

using namespace grabbertest;

namespace {

const QString LOG = QStringLiteral("SIGNAL_OLD");

struct Pixel
{
	int x;
	int y;
	ColorRgb color;
};

// One frame: black, with a few pixels set.
struct FramePlan
{
	// With 100 × 100 as the default size, a rectangle fraction reads directly as a pixel position:
	// 0.25 is column 25.
	int width = 100;
	int height = 100;
	std::vector<Pixel> pixels;
	int repeat = 1;
};

struct Case
{
	const char* name;
	double red, green, blue;
	// Length of the dark run that loses the signal; the frame completing it is already withheld,
	// so with 2 two dark frames give "10".
	int frames;
	// Fractions of the frame, minimum inclusive and maximum exclusive: 0.25 to 0.75 of 100 covers
	// pixels 25 to 74.
	double xMin, yMin, xMax, yMax;
	std::vector<FramePlan> sequence;
	// One answer per frame sent (repeats expanded).
	std::string delivered;
	QStringList logs;
	bool lostAtEnd;
};

Image<ColorRgb> makeFrame(const FramePlan& plan)
{
	Image<ColorRgb> image = filledImage(plan.width, plan.height, ColorRgb(0, 0, 0));
	for (const Pixel& p : plan.pixels)
		image(unsigned(p.x), unsigned(p.y)) = p.color;
	return image;
}

FramePlan dark(int repeat = 1)
{
	FramePlan plan;
	plan.repeat = repeat;
	return plan;
}

FramePlan withPixel(int x, int y, ColorRgb color, int repeat = 1)
{
	FramePlan plan;
	plan.pixels.push_back({ x, y, color });
	plan.repeat = repeat;
	return plan;
}

// The count must not be negative, as the cast to size_t would make it huge.
std::string times(char c, int n)
{
	return std::string(size_t(n), c);
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

// Every case starts from a new detection: 1 = delivered, 0 = withheld.
TEST(DetectionManual, Cases)
{
	const ColorRgb dim(1, 0, 0);
	// A channel must exceed its threshold to be bright. With 0.05, stored as 12, four frames of
	// (12, 12, 12) and a count of 3 give "1100"; then green 13 alone is enough for the closing
	// "1".
	const std::vector<Case> cases = {
		{ "with thresholds 0 only pure black is dark: one red 1 in the rectangle counts", 0, 0, 0, 2, 0.25, 0.25, 0.75, 0.75,
			{ dark(2), withPixel(50, 50, dim) }, "101", { "Signal lost", "Signal detected" }, false },
		{ "a bright pixel outside the rectangle does not count", 0, 0, 0, 2, 0.25, 0.25, 0.75, 0.75,
			{ withPixel(10, 10, ColorRgb(255, 255, 255), 3) }, "100", { "Signal lost" }, true },
		{ "the right and bottom edges are exclusive", 0, 0, 0, 1, 0.25, 0.25, 0.75, 0.75,
			{ withPixel(75, 50, ColorRgb(255, 255, 255)), withPixel(50, 75, ColorRgb(255, 255, 255)),
				withPixel(74, 74, ColorRgb(255, 255, 255)) },
			"001", { "Signal lost", "Signal detected" }, false },
		{ "the 40th dark frame in a row is the first withheld, the 41st is withheld silently", 0, 0, 0, 40, 0.25, 0.25, 0.75, 0.75,
			{ dark(41) }, times('1', 39) + "00", { "Signal lost" }, true },
		{ "a bright frame after 10 dark ones resets the count without a log line", 0, 0, 0, 40, 0.25, 0.25, 0.75, 0.75,
			{ dark(10), withPixel(40, 40, dim), dark(39), dark(1) }, times('1', 50) + "0", { "Signal lost" }, true },
		{ "the frame that ends a loss is delivered itself", 0.05, 0.05, 0.05, 3, 0.25, 0.25, 0.75, 0.75,
			{ withPixel(30, 30, ColorRgb(12, 12, 12), 4), withPixel(30, 30, ColorRgb(12, 13, 12)) }, "11001",
			{ "Signal lost", "Signal detected" }, false },
		{ "an empty rectangle makes every frame dark", 0, 0, 0, 2, 0.6, 0.25, 0.6, 0.75,
			{ withPixel(60, 50, ColorRgb(255, 255, 255), 3) }, "100", { "Signal lost" }, true },
		{ "the rectangle follows the frame size", 0, 0, 0, 1, 0.5, 0.5, 0.6, 0.6,
			{ FramePlan{ 20, 10, { { 10, 5, ColorRgb(9, 9, 9) } }, 1 }, FramePlan{ 200, 100, { { 10, 5, ColorRgb(9, 9, 9) } }, 1 },
				FramePlan{ 200, 100, { { 100, 50, ColorRgb(9, 9, 9) } }, 1 } },
			"101", { "Signal lost", "Signal detected" }, false },
		// Fractions outside 0 .. 1 are kept to the frame: the whole frame is read, its last pixel included.
		{ "a rectangle beyond the frame is clamped to it", 0, 0, 0, 1, -0.5, -2.0, 1.5, 9.0,
			{ withPixel(99, 99, ColorRgb(0, 0, 1)), withPixel(0, 0, ColorRgb(0, 1, 0)), dark() }, "110", { "Signal lost" }, true },
		{ "NaN fractions take the default rectangle", 0, 0, 0, 1, NaN, NaN, NaN, NaN,
			{ withPixel(24, 24, ColorRgb(255, 0, 0)), withPixel(25, 25, ColorRgb(255, 0, 0)) }, "01",
			{ "Signal lost", "Signal detected" }, false },
		// A threshold of 1.5 would wrap to 126 in eight bits: it is 255, so nothing is bright.
		{ "thresholds above 1 are the largest byte, below 0 the smallest", 1.5, -0.2, 0.0, 1, 0.25, 0.25, 0.75, 0.75,
			{ withPixel(50, 50, ColorRgb(200, 0, 0)), withPixel(50, 50, ColorRgb(255, 1, 0)) }, "01",
			{ "Signal lost", "Signal detected" }, false },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogSpy log({ LOG });
		DetectionManual detection;
		// A new detection reports a loss before it has seen a frame, yet this start differs from a
		// logged loss: a bright first frame writes no "Signal detected", and a dark run still
		// writes "Signal lost".
		EXPECT_TRUE(detection.isSignalLost());
		detection.setSignalThreshold(c.red, c.green, c.blue, c.frames);
		detection.setSignalDetectionOffset(c.xMin, c.yMin, c.xMax, c.yMax);

		std::string delivered;
		for (const FramePlan& plan : c.sequence)
		{
			const Image<ColorRgb> frame = makeFrame(plan);
			for (int i = 0; i < plan.repeat; ++i)
				delivered += detection.checkSignalDetectionManual(frame) ? '1' : '0';
		}
		EXPECT_EQ(delivered, c.delivered);
		EXPECT_EQ(log.lines(Logger::INFO), c.logs);
		EXPECT_EQ(detection.isSignalLost(), c.lostAtEnd);
		log.clear();
	}
}

// The stored thresholds and the frame count as the DEBUG line reports them.
TEST(DetectionManual, ThresholdsAreStoredAsBytes)
{
	struct Row
	{
		double red, green, blue;
		int frames;
		const char* line;
	};
	// Scaling cuts rather than rounds: 0.05 × 255 = 12.75 gives 12 and 0.5 × 255 = 127.5 gives
	// 127. NaN becomes 0, and frame counts of 0 and -3 are raised to 1.
	const Row rows[] = {
		{ 0.05, 0.05, 0.05, 0, "Signal threshold set to: {12, 12, 12} and frames: 1" },
		{ 1.0, 0.5, 0.0, 200, "Signal threshold set to: {255, 127, 0} and frames: 200" },
		{ 1.5, -1.0, NaN, -3, "Signal threshold set to: {255, 0, 0} and frames: 1" },
	};
	LogSpy log({ LOG }, Logger::DEBUG);
	DetectionManual detection;
	for (const Row& row : rows)
	{
		// One detection serves all rows, so the previous row's line has to go before the whole log
		// is compared.
		log.clear();
		detection.setSignalThreshold(row.red, row.green, row.blue, row.frames);
		EXPECT_EQ(log.lines(), QStringList{ QString::fromLatin1(row.line) });
	}
}
