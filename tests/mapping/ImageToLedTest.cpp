/*
 * Checks how a picture is reduced to one colour per LED, first in ImageColorAveraging alone and
 * then through ImageToLedManager. The averaging tests build small pictures and LED areas with the
 * shared helpers, then compare either the resulting colours or the pixel offsets chosen for an
 * LED. A randomised test recomputes the colours with a slow walk over those offset lists and
 * demands identical results. The manager tests announce settings through the instance's signal and
 * feed pictures to verifyBorder. The border found for one picture stays in the manager for the
 * following ones, so the order of calls within these tests matters.
 */
#include <gtest/gtest.h>

#include <base/ImageColorAveraging.h>
#include <base/ImageToLedManager.h>
#include <base/OrvexiumInstance.h>
#include <blackborder/BlackBorderProcessor.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cmath>
#include <limits>
#include <random>

using orvexium::ImageColorAveraging;

namespace {

// Collects the lines one logger writes.
class LogCapture
{
public:
	explicit LogCapture(Logger* log)
	{
		// The lambda writes into this object, so the connection is kept and cut in the destructor.
		// The logger outlives the capture, and a later message would otherwise reach a destroyed
		// list.
		_connection = QObject::connect(log, &Logger::newLogMessage,
			[this](const Logger::T_LOG_MESSAGE& message) { _lines.append(message.message); });
	}
	~LogCapture() { QObject::disconnect(_connection); }

	// Counts lines rather than occurrences: a line holding the text twice still adds one.
	int count(const QString& part) const
	{
		int n = 0;
		for (const QString& line : _lines)
			n += line.contains(part) ? 1 : 0;
		return n;
	}
	void clear() { _lines.clear(); }

private:
	QMetaObject::Connection _connection;
	QStringList _lines;
};

// Each colour uses a channel of its own, so each channel of an averaged result shows the share of
// exactly one of them. In 2 A, 2 B and 4 C, red is 400 / 8 = 50, green 200 / 8 = 25 and blue 240 /
// 8 = 30.
const ColorRgb A{ 200, 0, 0 };
const ColorRgb B{ 0, 100, 0 };
const ColorRgb C{ 0, 0, 60 };

// 8 x 4 pixels: the top two rows are A (left half) and B (right half), the
// bottom two rows are C.
Image<ColorRgb> threeColorPicture()
{
	Image<ColorRgb> image(8, 4);
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 8; ++x)
			image(x, y) = y < 2 ? (x < 4 ? A : B) : C;
	return image;
}

Image<ColorRgb> solidPicture(int width, int height, ColorRgb color)
{
	Image<ColorRgb> image(width, height);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			image(x, y) = color;
	return image;
}

// Edges are fractions of the picture, from 0 at the left or top to 1 at the right or bottom. Group
// 0 means the LED shares its colour with no other; equal positive numbers are averaged together.
LedArea area(double hmin, double hmax, double vmin, double vmax, int group = 0)
{
	LedArea led;
	led.hmin = hmin;
	led.hmax = hmax;
	led.vmin = vmin;
	led.vmax = vmax;
	led.group = group;
	return led;
}

// The lookup table handed to process, mapping a channel value to its square. The largest entry,
// 255 * 255 = 65025, still fits in 16 bits.
std::array<uint16_t, 256> squares()
{
	std::array<uint16_t, 256> table{};
	for (int i = 0; i < 256; ++i)
		table[i] = static_cast<uint16_t>(i * i);
	return table;
}

// The averaging objects and LogCapture have to use the same logger name, or the capture would see
// none of the warnings it counts.
Logger* testLog()
{
	return Logger::getInstance("MAPPING_TEST");
}

// Builds a fresh averaging object with the picture's own size, because process returns no colours
// for a picture of any other size. The border arguments count rows (horizontal) and columns
// (vertical) to leave out on each side.
std::vector<ColorRgb> mapOnce(int mappingType, bool sparse, const Image<ColorRgb>& image, const std::vector<LedArea>& leds,
	int horizontalBorder = 0, int verticalBorder = 0)
{
	const auto table = squares();
	ImageColorAveraging averaging(testLog(), mappingType, sparse, image.width(), image.height(), horizontalBorder,
		verticalBorder, leds);
	std::vector<ColorRgb> colors;
	averaging.process(colors, image, table.data());
	return colors;
}

} // namespace

TEST(ImageColorAveragingTest, EachMappingTypeOnThreeColorPicture)
{
	const Image<ColorRgb> image = threeColorPicture();
	const std::vector<LedArea> leds = {
		area(0.0, 0.5, 0.0, 0.5),    // corner: the A block
		area(0.25, 0.75, 0.25, 0.75), // no edge: rows 1-2, columns 2-5
		area(0.25, 0.75, 0.25, 1.0),  // bottom edge only: rows 1-3, columns 2-5
		area(0.5, 0.5, 0.0, 1.0),     // no width: black
	};

	struct Case
	{
		int type;
		std::vector<ColorRgb> expected;
	};
	// Hand-computed: LED 1 holds 2 A, 2 B, 4 C; LED 2 adds a row of 4 C, and
	// for "weighted" its row 1 (2 A, 2 B) is the inner half, rows 2-3 the outer.
	const Case cases[] = {
		{ ImageColorAveraging::MULTICOLOR_MEAN, { A, { 50, 25, 30 }, { 33, 16, 40 }, ColorRgb::BLACK } },
		{ ImageColorAveraging::UNICOLOR_MEAN, { { 50, 25, 30 }, { 50, 25, 30 }, { 50, 25, 30 }, { 50, 25, 30 } } },
		{ ImageColorAveraging::ADVANCED, { A, { 100, 50, 42 }, { 81, 40, 48 }, ColorRgb::BLACK } },
		{ ImageColorAveraging::WEIGHTED, { A, { 100, 50, 42 }, { 70, 35, 51 }, ColorRgb::BLACK } },
	};

	// Results are truncated, not rounded. For LED 2 "advanced" averages squares over 12 pixels:
	// red 80000 / 12 = 6666, whose root gives 81. "Weighted" counts the outer mean three times:
	// blue is (3 * 3600 + 0) / 4 = 2700, root 51, and red is (0 + 20000) / 4 = 5000, root 70.
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.type);
		EXPECT_EQ(mapOnce(c.type, false, image, leds), c.expected);
	}
}

TEST(ImageColorAveragingTest, GroupsShareTheirAverage)
{
	const Image<ColorRgb> image = threeColorPicture();
	const std::vector<LedArea> leds = {
		area(0.0, 0.5, 0.0, 0.5, 1),
		area(0.25, 0.75, 0.25, 0.75, 1),
		area(0.25, 0.75, 0.25, 1.0, 0),
		area(0.5, 1.0, 0.0, 0.5, 7), // alone in its group: B unchanged
	};

	// A group averages the finished LED colours, not their pixels, so a large area weighs no more
	// than a small one. Here red is (200 + 50) / 2 = 125 and green (0 + 25) / 2 = 12, cut from
	// 12.5.
	EXPECT_EQ(mapOnce(ImageColorAveraging::MULTICOLOR_MEAN, false, image, leds),
		(std::vector<ColorRgb>{ { 125, 12, 15 }, { 125, 12, 15 }, { 33, 16, 40 }, B }));
	// Even for "advanced" the group step is a plain mean of the final colours: red is (200 + 100)
	// / 2 = 150, not the root of a mean of squares.
	EXPECT_EQ(mapOnce(ImageColorAveraging::ADVANCED, false, image, leds),
		(std::vector<ColorRgb>{ { 150, 25, 21 }, { 150, 25, 21 }, { 81, 40, 48 }, B }));
	// One colour for every LED, groups play no part.
	EXPECT_EQ(mapOnce(ImageColorAveraging::UNICOLOR_MEAN, false, image, leds),
		std::vector<ColorRgb>(4, ColorRgb(50, 25, 30)));
}

TEST(ImageColorAveragingTest, WeightedSplitsEdgeLedsAcrossTheEdge)
{
	// 10 x 10 picture, LED area 4 x 4 at each edge in turn; the half towards
	// the edge is positive, the other half negated.
	const Image<ColorRgb> image = solidPicture(10, 10, C);
	const auto table = squares();

	struct Case
	{
		const char* edge;
		LedArea led;
		int innerCount;
	};
	// The split needs contact with exactly one edge. The corner LED touches two and the middle one
	// none, so both expect no negated offset; the others expect half of their 16 pixels.
	const Case cases[] = {
		{ "top", area(0.3, 0.7, 0.0, 0.4), 8 },
		{ "bottom", area(0.3, 0.7, 0.6, 1.0), 8 },
		{ "left", area(0.0, 0.4, 0.3, 0.7), 8 },
		{ "right", area(0.6, 1.0, 0.3, 0.7), 8 },
		{ "corner", area(0.0, 0.4, 0.0, 0.4), 0 },
		{ "middle", area(0.3, 0.7, 0.3, 0.7), 0 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.edge);
		ImageColorAveraging averaging(testLog(), ImageColorAveraging::WEIGHTED, false, 10, 10, 0, 0, { c.led });
		size_t count = 0;
		const int32_t* offsets = averaging.ledOffsets(0, count);
		ASSERT_EQ(count, 16u);

		int inner = 0;
		for (size_t i = 0; i < count; ++i)
		{
			// An offset is the byte position 3 * (y * 10 + x) and its sign carries the inner mark.
			// The sign has to be removed before x and y are recovered: -69 stands for position 69,
			// which is x 3, y 2.
			const int32_t position = std::abs(offsets[i]);
			const int x = position / 3 % 10;
			const int y = position / 30;
			if (offsets[i] < 0)
			{
				++inner;
				// Inner pixels lie in the half away from the edge.
				const std::string edge = c.edge;
				// For "corner" and "middle" no clause can hold, so a single negated offset there
				// fails the check as well.
				const bool awayFromEdge = (edge == "top" && y >= 2) || (edge == "bottom" && y < 8)
					|| (edge == "left" && x >= 2) || (edge == "right" && x < 8);
				EXPECT_TRUE(awayFromEdge) << "x " << x << " y " << y;
			}
		}
		EXPECT_EQ(inner, c.innerCount);

		std::vector<ColorRgb> colors;
		averaging.process(colors, image, table.data());
		// Weighting must not shift an even colour: blue gives (3 * 3600 + 3600) / 4 = 3600, whose
		// root is 60 again.
		EXPECT_EQ(colors, std::vector<ColorRgb>{ C });
	}
}

TEST(ImageColorAveragingTest, SmallAreasSampleAtLeastOnePixel)
{
	const Image<ColorRgb> image = solidPicture(100, 10, B);

	struct Case
	{
		LedArea led;
		int column;
	};
	// Each area is far narrower than a pixel. 0.501 to 0.502 of 100 columns is 50.1 to 50.2, which
	// rounding both edges alike would reduce to nothing; the column containing it is expected
	// instead. The last case must likewise not run past either side of the picture.
	const Case cases[] = {
		{ area(0.501, 0.502, 0.0, 1.0), 50 },
		{ area(0.999, 1.0, 0.0, 1.0), 99 },
		{ area(0.0, 0.001, 0.0, 1.0), 0 },
	};
	for (const Case& c : cases)
	{
		ImageColorAveraging averaging(testLog(), ImageColorAveraging::MULTICOLOR_MEAN, false, 100, 10, 0, 0, { c.led });
		size_t count = 0;
		const int32_t* offsets = averaging.ledOffsets(0, count);
		// One column over the full height of 10 rows.
		ASSERT_EQ(count, 10u);
		for (size_t i = 0; i < count; ++i)
			EXPECT_EQ(offsets[i] / 3 % 100, c.column);
	}
}

TEST(ImageColorAveragingTest, SparseProcessingAndTheAreaRule)
{
	LogCapture log(testLog());
	const QString warning = "This is large image area for lamp: 1. It contains %1 indexes";

	struct Case
	{
		int width, height;
		LedArea led;
		bool sparse;
		size_t offsets;
		bool warned;
	};
	// Sparse processing takes every second column of every second row, rounded up: 1601 columns in
	// one row give 801 offsets, and 3 x 3 gives 2 x 2 = 4. It starts by itself above 1600 pixels,
	// and only that automatic start is announced with a warning.
	const Case cases[] = {
		{ 1600, 10, area(0, 1, 0, 0.1), false, 1600, false }, // exactly 1600: every pixel
		{ 1601, 10, area(0, 1, 0, 0.1), false, 801, true },   // 1601: every second pixel, warned
		{ 40, 40, area(0, 1, 0, 1), false, 1600, false },
		{ 9, 9, area(0, 1.0 / 3, 0, 1.0 / 3), true, 4, false }, // 3 x 3 sparse: 4 pixels
		{ 1601, 10, area(0, 1, 0, 0.1), true, 801, false },     // user sparse: no warning
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " sparse " << c.sparse);
		// The capture lives through all cases, so lines from the previous case must go before the
		// next object is built; the warning is written during construction.
		log.clear();
		ImageColorAveraging averaging(
			testLog(), ImageColorAveraging::MULTICOLOR_MEAN, c.sparse, c.width, c.height, 0, 0, { c.led });
		size_t count = 0;
		averaging.ledOffsets(0, count);
		EXPECT_EQ(count, c.offsets);
		// The warning names the full pixel count of the area before thinning, so the 1601 x 1 case
		// reports 1601 although only 801 offsets are stored.
		const int area = c.width * static_cast<int>(std::lround(c.height * c.led.vmax));
		EXPECT_EQ(log.count(warning.arg(area)), c.warned ? 1 : 0);
	}
}

TEST(ImageColorAveragingTest, BordersAreLeftOutAndLimited)
{
	struct Case
	{
		int width, height, horizontal, vertical;
		int expectedHorizontal, expectedVertical;
	};
	// Each border is limited to (size - 1) / 2, and negative values become 0. For 10 rows that is
	// 4, leaving 2 rows; for 11 rows it is 5, leaving 1. A 1 x 1 picture can give up nothing.
	const Case cases[] = {
		{ 20, 10, 2, 3, 2, 3 },
		{ 20, 10, 100, 100, 4, 9 }, // at least one row and one column remain
		{ 21, 11, 5, 10, 5, 10 },
		{ 21, 11, 6, 11, 5, 10 },
		{ 20, 10, -3, -1, 0, 0 },
		{ 1, 1, 5, 5, 0, 0 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " border " << c.horizontal << "/" << c.vertical);
		// A full-picture LED, edge LEDs and one LED with a corrupt area.
		const std::vector<LedArea> leds = { area(0, 1, 0, 1), area(0, 0.1, 0, 1), area(0.9, 1, 0, 1),
			area(0, 1, 0.95, 1), area(-2, 7, std::nan(""), 1) };
		ImageColorAveraging averaging(testLog(), ImageColorAveraging::WEIGHTED, false, c.width, c.height, c.horizontal,
			c.vertical, leds);
		EXPECT_EQ(averaging.horizontalBorder(), c.expectedHorizontal);
		EXPECT_EQ(averaging.verticalBorder(), c.expectedVertical);

		// Only the first four LEDs have a valid area. Each must keep at least one pixel even under
		// the largest border, and none of its pixels may lie in the border.
		for (size_t led = 0; led < 4; ++led)
		{
			size_t count = 0;
			const int32_t* offsets = averaging.ledOffsets(led, count);
			EXPECT_GE(count, 1u);
			for (size_t i = 0; i < count; ++i)
			{
				const int32_t position = std::abs(offsets[i]);
				const int x = position / 3 % c.width;
				const int y = position / 3 / c.width;
				EXPECT_GE(x, c.expectedVertical);
				EXPECT_LT(x, c.width - c.expectedVertical);
				EXPECT_GE(y, c.expectedHorizontal);
				EXPECT_LT(y, c.height - c.expectedHorizontal);
			}
		}

		// An edge that is not a number leaves the LED without offsets, while the valid LEDs beside
		// it are unaffected.
		size_t corrupt = 0;
		averaging.ledOffsets(4, corrupt);
		EXPECT_EQ(corrupt, 0u);
	}
}

TEST(ImageColorAveragingTest, LargePictureSumsDoNotOverflow)
{
	// A whole 4K white picture in one LED: the squared sums exceed 32 bits.
	const Image<ColorRgb> image = solidPicture(3840, 2160, ColorRgb::WHITE);
	// 3840 * 2160 pixels times 65025 is about 5.4e11, far above the 32-bit limit of about 4.3e9.
	// Thinning to a quarter of the pixels still leaves about 1.3e11. An overflowing sum would give
	// a colour other than white.
	for (int type : { 0, 1, 2, 3 })
	{
		SCOPED_TRACE(type);
		EXPECT_EQ(mapOnce(type, false, image, { area(0, 1, 0, 1), area(0, 1, 0.5, 1) }),
			std::vector<ColorRgb>(2, ColorRgb::WHITE));
	}
}

// The per-frame sums run over whole row runs instead of the offset lists.
// Compare them with a plain walk over the offset lists (as the lists are
// defined) on random pictures, layouts, borders and settings.
namespace {

// The slow reference for process: it reads each listed pixel singly and must follow the same
// integer divisions in the same order, since results are compared exactly. It takes the mapping
// type from the averaging object, and image must have the size that object was built for.
std::vector<ColorRgb> mapFromOffsetLists(const ImageColorAveraging& averaging, const Image<ColorRgb>& image,
	const std::vector<LedArea>& leds, const uint16_t* table)
{
	const uint8_t* pixels = image.rawData();
	std::vector<ColorRgb> colors(leds.size());
	const int type = averaging.mappingType();

	if (type == ImageColorAveraging::UNICOLOR_MEAN)
	{
		uint64_t sum[3] = { 0, 0, 0 };
		const uint64_t count = uint64_t(image.width()) * image.height();
		for (uint64_t i = 0; i < count; ++i)
			for (int c = 0; c < 3; ++c)
				sum[c] += pixels[3 * i + c];
		// Returns before the offset lists and groups are looked at: this type averages the whole
		// picture, borders included.
		return std::vector<ColorRgb>(leds.size(),
			ColorRgb(uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count)));
	}

	for (size_t led = 0; led < leds.size(); ++led)
	{
		size_t count = 0;
		const int32_t* offsets = averaging.ledOffsets(led, count);
		uint64_t outer[3] = { 0, 0, 0 }, inner[3] = { 0, 0, 0 }, nOuter = 0, nInner = 0;
		for (size_t i = 0; i < count; ++i)
		{
			const bool isInner = offsets[i] < 0;
			const uint8_t* pixel = pixels + std::abs(offsets[i]);
			for (int c = 0; c < 3; ++c)
			{
				// Only "multicolor_mean" adds raw channel values; the other two types reaching
				// this point add table entries, which stand for squares.
				const uint64_t value = type == ImageColorAveraging::MULTICOLOR_MEAN ? pixel[c] : table[pixel[c]];
				(isInner ? inner : outer)[c] += value;
			}
			++(isInner ? nInner : nOuter);
		}
		// An LED without pixels keeps its initial colour, and skipping it avoids a division by
		// zero below.
		if (count == 0)
			continue;
		uint8_t channel[3];
		for (int c = 0; c < 3; ++c)
		{
			// Divides by the outer count alone, which relies on the lists for this type holding no
			// negated offsets.
			if (type == ImageColorAveraging::MULTICOLOR_MEAN)
				channel[c] = uint8_t(outer[c] / nOuter);
			else
			{
				// Outer pixels weigh three times as much as inner ones, whatever their numbers.
				// The product is formed before the division so that truncation happens at the same
				// point as in process. With only one kind of pixel present, the plain mean of
				// squares is used.
				const uint64_t meanSquare = (nOuter != 0 && nInner != 0)
					? ((3 * outer[c]) / nOuter + inner[c] / nInner) / 4
					: (outer[c] + inner[c]) / (nOuter + nInner);
				channel[c] = uint8_t(std::min(255.0, std::floor(std::sqrt(double(meanSquare)))));
			}
		}
		colors[led] = ColorRgb(channel[0], channel[1], channel[2]);
	}

	// Starting at -1 makes the group loop run zero times for an empty layout.
	int groupMax = -1;
	for (const LedArea& led : leds)
		groupMax = std::max(groupMax, led.group);
	for (int group = 1; group <= groupMax; ++group)
	{
		int sum[3] = { 0, 0, 0 }, members = 0;
		for (size_t led = 0; led < leds.size(); ++led)
		{
			if (leds[led].group != group)
				continue;
			sum[0] += colors[led].red;
			sum[1] += colors[led].green;
			sum[2] += colors[led].blue;
			++members;
		}
		// A second pass is needed because the sum must be complete before any member's colour is
		// overwritten.
		for (size_t led = 0; led < leds.size(); ++led)
			if (members > 0 && leds[led].group == group)
				colors[led] = ColorRgb(uint8_t(sum[0] / members), uint8_t(sum[1] / members), uint8_t(sum[2] / members));
	}
	return colors;
}

} // namespace

TEST(ImageColorAveragingTest, RowRunSumsEqualTheOffsetLists)
{
	// A logger of its own, so that raising the level here cannot silence the warnings that other
	// tests count on testLog().
	Logger* quiet = Logger::getInstance("MAPPING_EQUIVALENCE_TEST");
	quiet->setMinLevel(Logger::ERROR);
	// The fixed seed repeats the same rounds on each run, so a failing round can be reproduced.
	// Adding, removing or reordering a draw changes all the rounds after it.
	std::mt19937 random(20261214);
	auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
	// Edges often sit exactly on 0 or 1 (edge LEDs of the weighted type) or
	// are very close together (areas of one pixel).
	auto edge = [&]() {
		switch (uniform(0, 5))
		{
		case 0:
			return 0.0;
		case 1:
			return 1.0;
		default:
			return std::uniform_real_distribution<double>(0.0, 1.0)(random);
		}
	};

	const auto table = squares();
	// A table that is neither squares nor rising, to show that the sums really use the table
	// passed in.
	std::array<uint16_t, 256> otherTable{};
	for (int i = 0; i < 256; ++i)
		otherTable[i] = static_cast<uint16_t>((i * 37) % 1000);

	for (int round = 0; round < 400; ++round)
	{
		// Pictures of up to 40 x 30 hold at most 1200 pixels and never reach the 1600 limit. The
		// larger size in each fourth round is what lets areas grow past it into automatic sparse
		// processing.
		const int width = uniform(1, round % 4 == 0 ? 200 : 40);
		const int height = uniform(1, round % 4 == 0 ? 120 : 30);
		Image<ColorRgb> image(width, height);
		for (uint64_t i = 0; i < image.size(); ++i)
			image.rawData()[i] = static_cast<uint8_t>(uniform(0, 255));

		std::vector<LedArea> leds;
		const int ledCount = uniform(0, 12);
		for (int i = 0; i < ledCount; ++i)
		{
			double hmin = edge(), hmax = edge(), vmin = edge(), vmax = edge();
			if (uniform(0, 3) == 0)
				hmax = std::min(1.0, hmin + 0.001 * uniform(0, 20));
			if (hmin > hmax)
				std::swap(hmin, hmax);
			if (vmin > vmax)
				std::swap(vmin, vmax);
			leds.push_back(area(hmin, hmax, vmin, vmax, uniform(0, 3) == 0 ? uniform(1, 3) : 0));
		}

		const int type = uniform(0, 3);
		const bool sparse = uniform(0, 1) == 1;
		// For even heights height / 2 is one more than the largest allowed border, so the limiting
		// is exercised too: 10 rows can draw 5, which becomes 4.
		const int horizontalBorder = uniform(0, 2) == 0 ? uniform(0, height / 2) : 0;
		const int verticalBorder = uniform(0, 2) == 0 ? uniform(0, width / 2) : 0;
		const ImageColorAveraging averaging(quiet, type, sparse, unsigned(width), unsigned(height), horizontalBorder,
			verticalBorder, leds);

		// Both tables run on one averaging object, so nothing from the first run may carry over
		// into the second.
		for (const uint16_t* squaresTable : std::array<const uint16_t*, 2>{ table.data(), otherTable.data() })
		{
			SCOPED_TRACE(testing::Message() << "round " << round << ": " << width << "x" << height << " type " << type
												<< " sparse " << sparse << " border " << horizontalBorder << "/"
												<< verticalBorder << " table " << (squaresTable == table.data()));
			std::vector<ColorRgb> colors;
			averaging.process(colors, image, squaresTable);
			ASSERT_EQ(colors, mapFromOffsetLists(averaging, image, leds, squaresTable));
		}
	}
}

TEST(ImageColorAveragingTest, PictureOfAnotherSizeGivesNoColors)
{
	const auto table = squares();
	// 8 x 4 and 4 x 8 both have 32 pixels, so comparing pixel counts would not tell them apart.
	// The colours start filled to show that process empties the list.
	ImageColorAveraging averaging(testLog(), 0, false, 8, 4, 0, 0, { area(0, 1, 0, 1) });
	std::vector<ColorRgb> colors(3, ColorRgb::RED);
	averaging.process(colors, solidPicture(4, 8, A), table.data());
	EXPECT_TRUE(colors.empty());
}

class ImageToLedManagerTest : public testing::Test
{
protected:
	static LedLayout layoutOf(const std::vector<LedArea>& leds)
	{
		LedLayout layout;
		layout.leds = leds;
		return layout;
	}

	// The instance is not started: its settings changes are announced directly.
	void announce(settings::type type, const char* json)
	{
		emit instance.SignalInstanceSettingsChanged(type, QJsonDocument::fromJson(QByteArray(json)));
	}

	// The managers hold a pointer to this instance. As a fixture member it outlives the managers,
	// which are locals of the test bodies.
	OrvexiumInstance instance{ 4 };
};

TEST_F(ImageToLedManagerTest, LetterboxedFrameMapsTopLedsToThePicture)
{
	// Ten LEDs along the top edge, reaching 8% into the picture.
	std::vector<LedArea> top;
	for (int i = 0; i < 10; ++i)
		top.push_back(area(i / 10.0, (i + 1) / 10.0, 0.0, 0.08));
	ImageToLedManager manager(layoutOf(top), &instance);
	announce(settings::blackborderdetector, R"({"enable":true,"mode":"default"})");
	announce(settings::color, R"({"imageToLedMappingType":"multicolor_mean"})");

	const ColorRgb content{ 30, 160, 220 };
	// The bars are 140 rows high at the top and bottom. Without a border the LEDs would cover the
	// first 86 rows or so, all inside the black bar, so getting the content colour proves that the
	// areas were moved.
	Image<ColorRgb> image = solidPicture(1920, 1080, content);
	image.fillBox(0, 0, 1919, 139, 0, 0, 0);
	image.fillBox(0, 940, 1919, 1079, 0, 0, 0);

	std::vector<ColorRgb> colors;
	manager.verifyBorder(colors, image);

	const orvexium::BlackBorder border = manager.getBlackBorderProcessor()->getCurrentBorder();
	EXPECT_FALSE(border.unknown);
	// The detected border is one row larger than the 140-row bar, which leaves out the first
	// picture row next to it.
	EXPECT_EQ(border.horizontalSize, 141);
	EXPECT_EQ(border.verticalSize, 0);
	EXPECT_EQ(manager.getColorAveraging()->horizontalBorder(), 141);
	EXPECT_EQ(colors, std::vector<ColorRgb>(10, content));
}

TEST_F(ImageToLedManagerTest, SettingsAndSlotsRebuildWithoutBorder)
{
	// The LED covers 0.1 of 180 rows, that is 18 rows, and lies wholly inside the 20-row bar drawn
	// below. It is black without a border and shows the picture with one.
	ImageToLedManager manager(layoutOf({ area(0, 1, 0, 0.1) }), &instance);
	announce(settings::blackborderdetector, R"({"enable":true})");
	EXPECT_EQ(manager.getLedMappingType(), ImageColorAveraging::MULTICOLOR_MEAN);

	Image<ColorRgb> image = solidPicture(320, 180, A);
	image.fillBox(0, 0, 319, 19, 0, 0, 0);
	image.fillBox(0, 160, 319, 179, 0, 0, 0);

	std::vector<ColorRgb> colors;
	manager.verifyBorder(colors, image);
	ASSERT_EQ(manager.getColorAveraging()->horizontalBorder(), 21);

	// A new mapping type drops the border until the detector reports again.
	announce(settings::color, R"({"imageToLedMappingType":"weighted","sparse_processing":true})");
	EXPECT_EQ(manager.getLedMappingType(), ImageColorAveraging::WEIGHTED);
	EXPECT_TRUE(manager.getSparseProcessing());
	EXPECT_EQ(manager.getColorAveraging()->horizontalBorder(), 0);
	EXPECT_EQ(manager.getColorAveraging()->mappingType(), ImageColorAveraging::WEIGHTED);
	// The bars have not changed, so the same picture brings no new report from the detector. The
	// rebuilt lists keep border 0 and the LED sees only the bar.
	manager.verifyBorder(colors, image);
	EXPECT_EQ(manager.getColorAveraging()->horizontalBorder(), 0);
	EXPECT_EQ(colors, std::vector<ColorRgb>{ ColorRgb::BLACK });

	// The slot takes any number; unknown ones map as multicolor_mean.
	manager.setLedMappingType(ImageColorAveraging::UNICOLOR_MEAN);
	EXPECT_EQ(manager.getColorAveraging()->mappingType(), ImageColorAveraging::UNICOLOR_MEAN);
	manager.setLedMappingType(42);
	manager.verifyBorder(colors, image);
	EXPECT_EQ(colors.size(), 1u);

}

TEST_F(ImageToLedManagerTest, DisablingTheDetectorDropsTheBorderAtTheNextPicture)
{
	ImageToLedManager manager(layoutOf({ area(0, 1, 0, 0.1) }), &instance);
	announce(settings::blackborderdetector, R"({"enable":true})");

	Image<ColorRgb> image = solidPicture(320, 180, A);
	image.fillBox(0, 0, 319, 19, 0, 0, 0);
	image.fillBox(0, 160, 319, 179, 0, 0, 0);

	std::vector<ColorRgb> colors;
	manager.verifyBorder(colors, image);
	EXPECT_EQ(colors, std::vector<ColorRgb>{ A });

	// While an effect is visible the detector is off: the bars count again.
	manager.setBlackbarDetectDisable(true);
	manager.verifyBorder(colors, image);
	EXPECT_EQ(manager.getColorAveraging()->horizontalBorder(), 0);
	EXPECT_TRUE(manager.getBlackBorderProcessor()->getCurrentBorder().unknown);
	EXPECT_EQ(colors, std::vector<ColorRgb>{ ColorRgb::BLACK });

	// Switching off made the current border unknown, so the same bars count as a change now and
	// the border is applied with the very next picture.
	manager.setBlackbarDetectDisable(false);
	manager.verifyBorder(colors, image);
	EXPECT_EQ(colors, std::vector<ColorRgb>{ A });
}

TEST_F(ImageToLedManagerTest, LayoutChangesAndBadInput)
{
	ImageToLedManager manager(layoutOf({ area(0, 1, 0, 1) }), &instance);

	// A layout set before the first picture is used for it.
	manager.setLedLayout(layoutOf({ area(0, 0.5, 0, 1), area(0.5, 1, 0, 1), area(0.2, 0.2, 0, 1) }));
	std::vector<ColorRgb> colors;
	manager.verifyBorder(colors, threeColorPicture());
	// The left half holds 8 A and 8 C: red 1600 / 16 = 100 and blue 480 / 16 = 30. The third LED
	// has no width and stays black.
	EXPECT_EQ(colors, (std::vector<ColorRgb>{ { 100, 0, 30 }, { 0, 50, 30 }, ColorRgb::BLACK }));

	// An empty layout maps to no colours.
	manager.setLedLayout(LedLayout());
	manager.verifyBorder(colors, threeColorPicture());
	EXPECT_TRUE(colors.empty());

	// Edges outside 0..1 are limited to the picture; a corrupt LED stays black.
	manager.setLedLayout(layoutOf({ area(-0.5, 1.5, -1, 2), area(std::nan(""), 1, 0, 1) }));

	// Pictures without pixels give no colours and leave no pixel lists.
	for (const auto& size : { std::pair{ 0, 0 }, std::pair{ 0, 10 }, std::pair{ 10, 0 } })
	{
		// Filled beforehand, so an empty result shows that the old colours were cleared rather
		// than left standing.
		colors.assign(2, ColorRgb::RED);
		manager.verifyBorder(colors, Image<ColorRgb>(size.first, size.second));
		EXPECT_TRUE(colors.empty());
		EXPECT_EQ(manager.getColorAveraging(), nullptr);
	}

	// A single pixel is still mapped.
	manager.verifyBorder(colors, solidPicture(1, 1, B));
	EXPECT_EQ(colors, (std::vector<ColorRgb>{ B, ColorRgb::BLACK }));
}

TEST(ImageToLedManagerStaticTest, MappingTypeNames)
{
	const std::pair<const char*, int> names[] = {
		{ "multicolor_mean", 0 }, { "unicolor_mean", 1 }, { "advanced", 2 }, { "weighted", 3 }
	};
	for (const auto& [name, value] : names)
	{
		EXPECT_EQ(ImageToLedManager::mappingTypeToInt(name), value);
		EXPECT_EQ(ImageToLedManager::mappingTypeToStr(value), QString(name));
	}
	// Names are matched with case, and unknown names or numbers fall back to "multicolor_mean", or
	// 0, instead of failing.
	EXPECT_EQ(ImageToLedManager::mappingTypeToInt(""), 0);
	EXPECT_EQ(ImageToLedManager::mappingTypeToInt("Weighted"), 0);
	EXPECT_EQ(ImageToLedManager::mappingTypeToStr(-1), QString("multicolor_mean"));
	EXPECT_EQ(ImageToLedManager::mappingTypeToStr(4), QString("multicolor_mean"));
}
