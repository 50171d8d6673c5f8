/*
 * Feeds small JSON arrays of LED areas to createLedLayout and checks the edges, group, disabled
 * flags and colour order that come out. The same kind of array goes to getLedLayoutGridSize, whose
 * result is compared with an expected grid, and the colour-order names are converted in both
 * directions. The tests share only a JSON parsing helper and keep no state between them, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <led-strip/LedLayout.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Text that does not parse gives an empty array here, not an error, so a typo in a test's JSON
// shows up only as a wrong LED count or grid.
QJsonArray parseArray(const char* json)
{
	return QJsonDocument::fromJson(QByteArray(json)).array();
}

} // namespace

TEST(LedLayoutTest, EdgesAreLimitedOrderedAndDefaulted)
{
	struct Case
	{
		const char* led;
		double hmin, hmax, vmin, vmax;
	};
	// Swapped edges are put in order (0.7 and 0.3 become 0.3 and 0.7), values outside 0 to 1 are
	// cut to that range, and a missing or non-numeric edge counts as 0, so even true gives 0 and
	// not 1.
	const Case cases[] = {
		{ R"({"hmin":0.7,"hmax":0.3,"vmin":0.9,"vmax":0.1})", 0.3, 0.7, 0.1, 0.9 },
		{ R"({"hmin":-0.5,"hmax":1.5,"vmin":0,"vmax":2})", 0.0, 1.0, 0.0, 1.0 },
		{ R"({"hmax":0.5})", 0.0, 0.5, 0.0, 0.0 },
		{ R"({"hmin":"left","hmax":0.5,"vmin":null,"vmax":true})", 0.0, 0.5, 0.0, 0.0 },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.led);
		const QJsonArray leds{ QJsonDocument::fromJson(QByteArray(c.led)).object() };
		const LedLayout layout = createLedLayout(leds, ORDER_RGB);
		// Stops the test before leds[0] is read from an empty layout.
		ASSERT_EQ(layout.ledCount(), 1);
		EXPECT_DOUBLE_EQ(layout.leds[0].hmin, c.hmin);
		EXPECT_DOUBLE_EQ(layout.leds[0].hmax, c.hmax);
		EXPECT_DOUBLE_EQ(layout.leds[0].vmin, c.vmin);
		EXPECT_DOUBLE_EQ(layout.leds[0].vmax, c.vmax);
	}
}

TEST(LedLayoutTest, GroupsDisabledFlagAndMalformedElements)
{
	const QJsonArray leds = parseArray(R"([
		{"hmin":0,"hmax":0.1,"vmin":0,"vmax":0.1,"group":2},
		"not an LED",
		{"hmin":0.2,"hmax":0.3,"vmin":0,"vmax":0.1,"disabled":true}
	])");

	const LedLayout layout = createLedLayout(leds, ORDER_RGB);

	// The malformed element keeps its place as a dark LED without area.
	ASSERT_EQ(layout.ledCount(), 3);
	EXPECT_EQ(layout.leds[0].group, 2);
	EXPECT_FALSE(layout.leds[0].disabled);
	// Only the zero width is checked, not where the dark LED sits.
	EXPECT_DOUBLE_EQ(layout.leds[1].hmax - layout.leds[1].hmin, 0.0);
	EXPECT_TRUE(layout.leds[2].disabled);
	EXPECT_DOUBLE_EQ(layout.leds[2].hmin, 0.2);
	EXPECT_TRUE(layout.hasDisabledLeds);

	EXPECT_FALSE(createLedLayout(parseArray(R"([{"hmax":1}])"), ORDER_RGB).hasDisabledLeds);
}

TEST(LedLayoutTest, EmptyArrayGivesEmptyLayoutAndGrid)
{
	// BGR differs from the RGB fallback, so the check shows that the caller's order survives an
	// empty array.
	const LedLayout layout = createLedLayout(QJsonArray(), ORDER_BGR);
	EXPECT_EQ(layout.ledCount(), 0);
	EXPECT_EQ(layout.colorOrder, ORDER_BGR);
	EXPECT_EQ(getLedLayoutGridSize(QJsonArray()), QSize(0, 0));
}

TEST(LedLayoutTest, LastElementDecidesTheColorOrder)
{
	struct Case
	{
		const char* leds;
		ColorOrder expected;
	};
	// The last case shows that an earlier "bgr" is not carried on: the last element names no
	// order, so the caller's GRB applies.
	const Case cases[] = {
		{ R"([{"hmax":1},{"hmax":1}])", ORDER_GRB },
		{ R"([{"hmax":1},{"hmax":1,"colorOrder":"bgr"}])", ORDER_BGR },
		{ R"([{"hmax":1,"colorOrder":"bgr"},{"hmax":1}])", ORDER_GRB },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.leds);
		EXPECT_EQ(createLedLayout(parseArray(c.leds), ORDER_GRB).colorOrder, c.expected);
	}
}

TEST(LedLayoutTest, ColorOrderNames)
{
	// The position of each name must equal its enum value, as the loop casts the index to
	// ColorOrder.
	const char* names[] = { "rgb", "rbg", "grb", "brg", "gbr", "bgr" };
	for (int i = 0; i < 6; ++i)
	{
		EXPECT_EQ(stringToColorOrder(names[i]), static_cast<ColorOrder>(i));
		EXPECT_EQ(colorOrderToString(static_cast<ColorOrder>(i)), QString(names[i]));
	}
	EXPECT_EQ(colorOrderToString(static_cast<ColorOrder>(6)), QString("not-a-colororder"));
	EXPECT_EQ(colorOrderToString(static_cast<ColorOrder>(-1)), QString("not-a-colororder"));

	EXPECT_EQ(colorOrderFromJson(QJsonObject{ { "colorOrder", "gbr" } }), ORDER_GBR);
	EXPECT_EQ(colorOrderFromJson(QJsonObject{}), ORDER_RGB);
}

TEST(LedLayoutTest, UnknownColorOrderIsReportedOnStandardOutput)
{
	testing::internal::CaptureStdout();
	const ColorOrder order = stringToColorOrder("RGB");
	const std::string output = testing::internal::GetCapturedStdout();

	// Names are case-sensitive, and the fallback is RGB too, so only the printed message shows
	// that "RGB" was not recognised.
	EXPECT_EQ(order, ORDER_RGB);
	EXPECT_EQ(output, "Unknown color order defined (RGB). Using RGB.\n");
}

TEST(LedLayoutTest, GridSize)
{
	EXPECT_EQ(getLedLayoutGridSize(parseArray(R"([{"hmin":0,"hmax":1,"vmin":0,"vmax":1}])")), QSize(1, 1));

	// 100 LEDs along the top edge: one row of 100 centres.
	QJsonArray top;
	for (int i = 0; i < 100; ++i)
		top.append(QJsonObject{ { "hmin", i / 100.0 }, { "hmax", (i + 1) / 100.0 }, { "vmin", 0 }, { "vmax", 0.08 } });
	// The grid is not the plain count of centres: 100 columns and one row give 80 x 40.
	EXPECT_EQ(getLedLayoutGridSize(top), QSize(80, 40));

	// A frame of 4 x 3 LEDs around the picture: 4 distinct columns, 3 rows.
	QJsonArray frame;
	for (int i = 0; i < 4; ++i)
	{
		frame.append(QJsonObject{ { "hmin", i * 0.25 }, { "hmax", (i + 1) * 0.25 }, { "vmin", 0 }, { "vmax", 0.1 } });
		frame.append(QJsonObject{ { "hmin", i * 0.25 }, { "hmax", (i + 1) * 0.25 }, { "vmin", 0.9 }, { "vmax", 1 } });
	}
	// Its centre at 0.05 lies beside the columns at 0.125, 0.375, 0.625 and 0.875 and so adds a
	// fifth; its 0.5 is the third row, between 0.05 and 0.95.
	frame.append(QJsonObject{ { "hmin", 0 }, { "hmax", 0.1 }, { "vmin", 0.4 }, { "vmax", 0.6 } });
	EXPECT_EQ(getLedLayoutGridSize(frame), QSize(5, 3));

	// A single column of LEDs: few columns, many rows.
	QJsonArray column;
	for (int i = 0; i < 10; ++i)
		column.append(QJsonObject{ { "hmin", 0 }, { "hmax", 0.1 }, { "vmin", i / 10.0 }, { "vmax", (i + 1) / 10.0 } });
	EXPECT_EQ(getLedLayoutGridSize(column), QSize(5, 10));
}
