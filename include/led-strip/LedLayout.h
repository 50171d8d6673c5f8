#pragma once

// The LED layout of an instance: one rectangle of the picture per LED (as
// fractions of the picture size), groups, disabled LEDs, and the byte order
// the hardware expects for the three colour channels.

#include <QJsonArray>
#include <QJsonObject>
#include <QSize>
#include <QString>

#include <vector>

enum ColorOrder
{
	ORDER_RGB = 0,
	ORDER_RBG = 1,
	ORDER_GRB = 2,
	ORDER_BRG = 3,
	ORDER_GBR = 4,
	ORDER_BGR = 5
};

struct LedArea
{
	double hmin = 0.0;
	double hmax = 0.0;
	double vmin = 0.0;
	double vmax = 0.0;
	bool disabled = false;
	int group = 0;
};

struct LedLayout
{
	ColorOrder colorOrder = ORDER_RGB;
	bool hasDisabledLeds = false;
	std::vector<LedArea> leds;

	int ledCount() const { return static_cast<int>(leds.size()); }
};

// Exact, case-sensitive names "rgb", "rbg", "grb", "brg", "gbr", "bgr";
// anything else is reported on standard output and read as "rgb".
ColorOrder stringToColorOrder(const QString& order);
QString colorOrderToString(ColorOrder order);

// The "colorOrder" of the device settings, "rgb" when absent.
ColorOrder colorOrderFromJson(const QJsonObject& deviceConfig);

// Builds the layout from the "leds" settings array. Edges are limited to 0..1
// and each pair is put in order; an element that is not an object gives a
// dark LED of no area, so the numbering of the other LEDs stays intact.
LedLayout createLedLayout(const QJsonArray& ledConfigArray, ColorOrder deviceOrder);

// Columns and rows of the layout's grid of LED centres, at most 80 by 80.
QSize getLedLayoutGridSize(const QJsonArray& ledConfigArray);
