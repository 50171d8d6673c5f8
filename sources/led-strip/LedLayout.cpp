/*
 * Turns the JSON description of the LEDs into a LedLayout and estimates a grid size from the LED
 * centres. Both readers use readEdges, so missing, wrong or swapped edges count the same in either
 * result. Bad input is replaced by defaults instead of being rejected, which keeps one area per
 * array element, in array order. Colour orders are converted in both directions through a single
 * name table.
 */
#include <led-strip/LedLayout.h>

#include <utils/Logger.h>

#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

// The position of a name must equal its ColorOrder value, because both conversions cast between
// index and enum.
constexpr std::array<const char*, 6> COLOR_ORDER_NAMES{ "rgb", "rbg", "grb", "brg", "gbr", "bgr" };

Logger* layoutLog()
{
	return Logger::getInstance("LED_LAYOUT");
}

// One edge of an LED element: 0 when absent or not a number, limited to 0..1.
double readEdge(const QJsonObject& led, const char* key, int ledNumber, bool report)
{
	const QJsonValue value = led.value(QLatin1String(key));
	// A missing edge is not logged, unlike one of the wrong type.
	if (value.isUndefined())
		return 0.0;

	if (!value.isDouble())
	{
		if (report)
			Warning(layoutLog(), "LED %d: '%s' is not a number, using 0", ledNumber, key);
		return 0.0;
	}

	const double edge = value.toDouble();
	if (!std::isfinite(edge))
	{
		if (report)
			Warning(layoutLog(), "LED %d: '%s' is not a finite number, using 0", ledNumber, key);
		return 0.0;
	}
	return std::clamp(edge, 0.0, 1.0);
}

struct Edges
{
	double hmin, hmax, vmin, vmax;
};

// The four edges of an LED element, each pair in order. Problems are logged
// only when `report` is set, so reading a layout twice does not repeat them.
Edges readEdges(const QJsonObject& led, int ledNumber, bool report)
{
	Edges e{ readEdge(led, "hmin", ledNumber, report), readEdge(led, "hmax", ledNumber, report),
		readEdge(led, "vmin", ledNumber, report), readEdge(led, "vmax", ledNumber, report) };
	// An edge pair given backwards is put in order: hmin 0.8 with hmax 0.2 becomes 0.2 to 0.8.
	if (e.hmin > e.hmax)
		std::swap(e.hmin, e.hmax);
	if (e.vmin > e.vmax)
		std::swap(e.vmin, e.vmax);
	return e;
}

} // namespace

ColorOrder stringToColorOrder(const QString& order)
{
	for (size_t i = 0; i < COLOR_ORDER_NAMES.size(); ++i)
	{
		// The comparison is exact, so "GRB" in capitals is unknown and gives ORDER_RGB.
		if (order == QLatin1String(COLOR_ORDER_NAMES[i]))
			return static_cast<ColorOrder>(i);
	}

	std::printf("Unknown color order defined (%s). Using RGB.\n", order.toLocal8Bit().constData());
	std::fflush(stdout);
	return ORDER_RGB;
}

QString colorOrderToString(ColorOrder order)
{
	const int value = static_cast<int>(order);
	// An enum made by a cast can lie outside the table, so the index is checked before use.
	if (value < 0 || value >= static_cast<int>(COLOR_ORDER_NAMES.size()))
		return QStringLiteral("not-a-colororder");
	return QString::fromLatin1(COLOR_ORDER_NAMES[value]);
}

ColorOrder colorOrderFromJson(const QJsonObject& deviceConfig)
{
	return stringToColorOrder(deviceConfig.value(QLatin1String("colorOrder")).toString(QStringLiteral("rgb")));
}

LedLayout createLedLayout(const QJsonArray& ledConfigArray, ColorOrder deviceOrder)
{
	LedLayout layout;
	layout.colorOrder = deviceOrder;
	layout.leds.reserve(ledConfigArray.size());

	// Used for elements that name no order. If the last element names none, the device order
	// stands, even when an earlier element chose another.
	const QString defaultOrderName = colorOrderToString(deviceOrder);

	int ledNumber = 0;
	for (const QJsonValue& element : ledConfigArray)
	{
		++ledNumber;
		if (!element.isObject())
			Warning(layoutLog(), "LED %d of the layout is not an object; it stays dark", ledNumber);

		// For a non-object this is an empty object, so the area gets zero size but keeps its
		// place, and later LEDs do not shift.
		const QJsonObject led = element.toObject();
		const Edges edges = readEdges(led, ledNumber, true);

		LedArea area;
		area.hmin = edges.hmin;
		area.hmax = edges.hmax;
		area.vmin = edges.vmin;
		area.vmax = edges.vmax;
		area.group = led.value(QLatin1String("group")).toInt(0);
		area.disabled = led.value(QLatin1String("disabled")).toBool(false);
		if (area.disabled)
			layout.hasDisabledLeds = true;

		// Every element sets the strip's order; the last one decides.
		layout.colorOrder = stringToColorOrder(led.value(QLatin1String("colorOrder")).toString(defaultOrderName));

		layout.leds.push_back(area);
	}

	return layout;
}

QSize getLedLayoutGridSize(const QJsonArray& ledConfigArray)
{
	std::vector<int> centresX;
	std::vector<int> centresY;
	centresX.reserve(ledConfigArray.size());
	centresY.reserve(ledConfigArray.size());

	int ledNumber = 0;
	for (const QJsonValue& element : ledConfigArray)
	{
		const Edges edges = readEdges(element.toObject(), ++ledNumber, false);
		// Centres are compared as whole thousandths, so tiny differences do not open a new column:
		// 0.25 to 0.5 gives 375.
		centresX.push_back(static_cast<int>((edges.hmin + edges.hmax) * 1000 * 0.5));
		centresY.push_back(static_cast<int>((edges.vmin + edges.vmax) * 1000 * 0.5));
	}

	auto distinct = [](std::vector<int>& values) {
		// std::unique removes only neighbouring duplicates, so the values must be sorted first.
		std::sort(values.begin(), values.end());
		return static_cast<int>(std::unique(values.begin(), values.end()) - values.begin());
	};

	int columns = distinct(centresX);
	int rows = distinct(centresY);

	// A strip in a single line would give a very flat grid, so the short side is raised to half of
	// the long one: 60 by 1 becomes 60 by 30. An empty layout stays 0 by 0.
	if (rows * 2 < columns)
		rows = std::max(1, columns / 2);
	else if (columns < rows * 0.5)
		columns = std::max(1, rows / 2);

	QSize size(columns, rows);
	// The longer side is cut to 80 and the shape is kept: 160 by 80 becomes 80 by 40.
	if (columns > 80 || rows > 80)
		size = size.scaled(80, 80, Qt::KeepAspectRatio);
	return size;
}
