// Colour calibration of one profile: gamma tables, brightness components,
// backlight floor, cube and classic modes, run-time updates and export.

#include <gtest/gtest.h>

#include <led-strip/ColorCalibration.h>
#include <led-strip/ColorSpaceCalibration.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {

// A profile that leaves colours alone: gammas 1.0, full brightness without
// compensation and no backlight; each test changes what it looks at.
QJsonObject neutralProfile()
{
	// Without `classic_config` the profile runs in cube mode; tests of the classic mode have to
	// add that key.
	return QJsonObject{ { "id", "test" }, { "gammaRed", 1.0 }, { "gammaGreen", 1.0 }, { "gammaBlue", 1.0 },
		{ "brightness", 100 }, { "brightnessCompensation", 0 }, { "backlightThreshold", 0 },
		{ "backlightColored", true } };
}

QJsonObject with(QJsonObject profile, const QJsonObject& changes)
{
	// Works on a copy of the profile, and a key that is already present takes the new value. In
	// nested calls the outer changes therefore win.
	for (auto it = changes.begin(); it != changes.end(); ++it)
		profile[it.key()] = it.value();
	return profile;
}

std::string describe(const QJsonObject& changes)
{
	return QJsonDocument(changes).toJson(QJsonDocument::Compact).toStdString();
}

ColorRgb calibrate(const ColorCalibration& calibration, ColorRgb color)
{
	// The calibration works in place; the by-value parameter keeps the caller's input intact for
	// the comparison.
	calibration.applyCalibration(&color);
	return color;
}

} // namespace

TEST(ColorCalibration, NeutralProfileKeepsEveryColour)
{
	// Schema defaults apart from the gammas (1.0) and the backlight (0).
	const QJsonObject profile{ { "id", "default" }, { "gammaRed", 1.0 }, { "gammaGreen", 1.0 }, { "gammaBlue", 1.0 },
		{ "backlightThreshold", 0 }, { "backlightColored", true }, { "brightness", 100 },
		{ "brightnessCompensation", 0 }, { "saturationGain", 1.0 }, { "luminanceGain", 1.0 } };

	// Both modes must return exact values, so neither may lose a step to rounding. The patterns
	// cover a lone channel, opposed channels, greys and one channel moving between two fixed ones.
	for (bool classic : { false, true })
	{
		const ColorCalibration calibration(0, with(profile, { { "classic_config", classic } }));
		for (int v = 0; v < 256; ++v)
		{
			for (const ColorRgb color : { ColorRgb(v, 0, 0), ColorRgb(v, 255 - v, v / 2), ColorRgb(v, v, v),
					 ColorRgb(17, v, 240) })
			{
				ASSERT_EQ(calibrate(calibration, color), color) << "classic " << classic;
			}
		}
	}
}

TEST(ColorCalibration, GammaTables)
{
	struct Case
	{
		double gamma;
		uint8_t input;
		uint8_t expected;
	};
	const Case cases[] = {
		{ 2.0, 128, 64 }, // trunc(255 * (128/255)^2)
		{ 2.0, 255, 255 },
		{ 2.0, 0, 0 },
		{ 0.5, 64, 127 }, // trunc(255 * sqrt(64/255)) = trunc(127.75)
		{ 1.5, 100, 62 }, // trunc(255 * (100/255)^1.5) = trunc(62.62)
	};

	for (const Case& c : cases)
	{
		// Green keeps gamma 1.0 as a control, which shows that a channel goes through its own
		// table: at gamma 2.0, grey 128 has to become (64, 128, 64).
		const ColorCalibration calibration(
			0, with(neutralProfile(), { { "gammaRed", c.gamma }, { "gammaGreen", 1.0 }, { "gammaBlue", c.gamma } }));
		EXPECT_EQ(calibrate(calibration, ColorRgb(c.input, c.input, c.input)), ColorRgb(c.expected, c.input, c.expected))
			<< "gamma " << c.gamma << " input " << int(c.input);
	}
}

TEST(ColorCalibration, GammaOutsideLimits)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();

	// Too small is raised to 0.05; not a number keeps the previous value.
	ColorSpaceCalibration colorSpace(0, with(neutralProfile(), { { "gammaRed", 0.01 }, { "gammaGreen", -3.0 } }));
	EXPECT_DOUBLE_EQ(colorSpace.getGammaR(), 0.05);
	EXPECT_DOUBLE_EQ(colorSpace.getGammaG(), 0.05);
	EXPECT_DOUBLE_EQ(colorSpace.getGammaB(), 1.0);

	// Infinity is treated like NaN. Red and green stay at the 0.05 from construction while blue
	// still takes 2.0, so one bad value does not void the others.
	colorSpace.setGamma(nan, inf, 2.0);
	EXPECT_DOUBLE_EQ(colorSpace.getGammaR(), 0.05);
	EXPECT_DOUBLE_EQ(colorSpace.getGammaG(), 0.05);
	EXPECT_DOUBLE_EQ(colorSpace.getGammaB(), 2.0);

	uint8_t r = 128, g = 128, b = 128;
	colorSpace.applyGamma(r, g, b);
	EXPECT_EQ(b, 64);
	EXPECT_EQ(r, g); // both from the 0.05 table

	ColorCalibration calibration(0, neutralProfile());
	// A negative gain is refused and stays at 1.0, whereas a negative gamma is raised to the lower
	// limit of 0.05.
	calibration.updateConfig(QJsonObject{ { "gammaRed", nan }, { "saturationGain", nan }, { "luminanceGain", -2.0 } });
	QJsonObject exported;
	calibration.putJson(exported);
	EXPECT_DOUBLE_EQ(exported["gammaRed"].toDouble(), 1.0);
	EXPECT_DOUBLE_EQ(exported["saturationGain"].toDouble(), 1.0);
	EXPECT_DOUBLE_EQ(exported["luminanceGain"].toDouble(), 1.0);
	EXPECT_EQ(calibrate(calibration, ColorRgb(12, 130, 250)), ColorRgb(12, 130, 250));
}

TEST(ColorCalibration, BrightnessComponents)
{
	struct Case
	{
		int brightness;
		int compensation;
		uint8_t rgb, cmy, white;
	};
	// The components are 255 over a divisor, rounded up. Brightness 100, 50 and 25 give divisors
	// of 1, 3 and 5.25, so half the setting yields a third of the level. Compensation 100 at full
	// brightness divides mixes by 2 and white by 3: 127.5 becomes 128, and white is 85. Brightness
	// 0 has to end at 0.
	const Case cases[] = {
		{ 100, 0, 255, 255, 255 },
		{ 50, 0, 85, 85, 85 }, // f = 3.0
		{ 100, 100, 255, 128, 85 },
		{ 0, 100, 0, 0, 0 },
		{ 25, 0, 49, 49, 49 },	 // f = 5.25, ceil(48.57)
		{ 200, 0, 255, 255, 255 }, // above 100 % counts as 100 %
	};

	for (const Case& c : cases)
	{
		const ColorSpaceCalibration colorSpace(
			0, with(neutralProfile(), { { "brightness", c.brightness }, { "brightnessCompensation", c.compensation } }));
		uint8_t rgb = 0, cmy = 0, white = 0;
		colorSpace.getBrightnessComponents(rgb, cmy, white);
		EXPECT_EQ(rgb, c.rgb) << c.brightness << "/" << c.compensation;
		EXPECT_EQ(cmy, c.cmy) << c.brightness << "/" << c.compensation;
		EXPECT_EQ(white, c.white) << c.brightness << "/" << c.compensation;
	}
}

TEST(ColorCalibration, CubeModeCornersAndBrightness)
{
	struct Case
	{
		QJsonObject changes;
		ColorRgb input;
		ColorRgb expected;
	};
	// Moves one corner of the cube. Colours between corners are interpolated: (128, 0, 0) lies
	// 128/255 of the way from black to (200, 0, 0), which gives 100.4 and so 100. White and green
	// rest on other corners and stay as they are.
	const QJsonObject red200{ { "red", QJsonArray{ 200, 0, 0 } } };
	const QJsonObject compensated{ { "brightness", 100 }, { "brightnessCompensation", 100 } };
	// Full channels of the corners drop to 85, so 100 becomes 100 * 85/255 = 33.3, cut to 33, and
	// 3 becomes exactly 1.
	const QJsonObject half{ { "brightness", 50 } };
	const Case cases[] = {
		{ red200, ColorRgb(255, 0, 0), ColorRgb(200, 0, 0) },
		{ red200, ColorRgb(0, 0, 0), ColorRgb(0, 0, 0) },
		{ red200, ColorRgb(255, 255, 255), ColorRgb(255, 255, 255) },
		{ red200, ColorRgb(128, 0, 0), ColorRgb(100, 0, 0) }, // halfway between black and the red target
		{ red200, ColorRgb(0, 255, 0), ColorRgb(0, 255, 0) },
		// Brightness 100 with compensation 100: primaries full, mixes 128, white 85.
		{ compensated, ColorRgb(255, 0, 0), ColorRgb(255, 0, 0) },
		{ compensated, ColorRgb(255, 255, 0), ColorRgb(128, 128, 0) },
		{ compensated, ColorRgb(0, 255, 255), ColorRgb(0, 128, 128) },
		{ compensated, ColorRgb(255, 255, 255), ColorRgb(85, 85, 85) },
		// Brightness 50: every corner at a third of its target.
		{ half, ColorRgb(255, 255, 255), ColorRgb(85, 85, 85) },
		{ half, ColorRgb(100, 0, 3), ColorRgb(33, 0, 1) },
	};

	for (const Case& c : cases)
	{
		const ColorCalibration calibration(0, with(neutralProfile(), c.changes));
		EXPECT_EQ(calibrate(calibration, c.input), c.expected) << c.input << " with " << describe(c.changes);
	}
}

TEST(ColorCalibration, Backlight)
{
	struct Case
	{
		int threshold;
		bool colored;
		ColorRgb input;
		ColorRgb expected;
	};
	// Coloured lifts single channels to the floor, so (200, 3, 2) becomes (200, 10, 10).
	// Uncoloured judges the colour as a whole by its lightness, midway between the largest and
	// smallest channel: (200 + 2) / 2 = 101 is above 10 and leaves it alone, while (5 + 2) / 2 =
	// 3.5 is below and gives a grey of 10.
	const Case cases[] = {
		{ 10, false, ColorRgb(5, 3, 2), ColorRgb(10, 10, 10) }, // lightness 4 below the floor
		{ 10, true, ColorRgb(5, 3, 2), ColorRgb(10, 10, 10) },
		{ 10, true, ColorRgb(200, 3, 2), ColorRgb(200, 10, 10) },
		{ 10, false, ColorRgb(200, 3, 2), ColorRgb(200, 3, 2) }, // lightness 101
		{ 10, false, ColorRgb(0, 0, 0), ColorRgb(10, 10, 10) },
		{ 0, true, ColorRgb(0, 0, 0), ColorRgb(0, 0, 0) },
		{ 300, false, ColorRgb(0, 0, 0), ColorRgb(255, 255, 255) }, // floor limited to 255
	};

	for (bool classic : { false, true })
	{
		for (const Case& c : cases)
		{
			ColorCalibration calibration(0, with(neutralProfile(), { { "backlightThreshold", c.threshold },
																		{ "backlightColored", c.colored },
																		{ "classic_config", classic } }));
			EXPECT_EQ(calibrate(calibration, c.input), c.expected) << c.threshold << " " << c.colored << " " << c.input;

			// Switched off by the instance (colour and effect inputs): no floor.
			calibration.setBackLightEnabled(false);
			// The rest of the profile is neutral, so without the floor the input itself must come
			// back, even at threshold 300.
			EXPECT_EQ(calibrate(calibration, c.input), c.input);
		}
	}
}

TEST(ColorCalibration, ClassicMode)
{
	struct Case
	{
		QJsonObject changes;
		ColorRgb input;
		ColorRgb expected;
	};
	// Corner targets work per channel: with red at 200, an input red of 100 gives 100 * 200/255 =
	// 78.4 and so 78. A green corner with 50 in red adds 200 * 50/255 = 39.2, so 39, to a green of
	// 200. Doubling the luminance of grey 100 gives 200.
	const Case cases[] = {
		// Temperature applies even when no corner is changed.
		{ { { "temperatureRed", 128 } }, ColorRgb(255, 255, 255), ColorRgb(128, 255, 255) },
		{ { { "temperatureBlue", 0 } }, ColorRgb(10, 20, 30), ColorRgb(10, 20, 0) },
		// A primary's own target caps it; other corners add where their channel exceeds it.
		{ { { "red", QJsonArray{ 200, 0, 0 } } }, ColorRgb(255, 0, 0), ColorRgb(200, 0, 0) },
		{ { { "red", QJsonArray{ 200, 0, 0 } } }, ColorRgb(100, 150, 50), ColorRgb(78, 150, 50) },
		{ { { "green", QJsonArray{ 50, 255, 0 } } }, ColorRgb(0, 200, 0), ColorRgb(39, 200, 0) },
		// Saturation 0 turns colours grey through HSL (luminance 0.5 -> 127).
		{ { { "saturationGain", 0.0 } }, ColorRgb(255, 0, 0), ColorRgb(127, 127, 127) },
		{ { { "luminanceGain", 2.0 } }, ColorRgb(100, 100, 100), ColorRgb(200, 200, 200) },
	};

	for (const Case& c : cases)
	{
		const ColorCalibration calibration(0, with(with(neutralProfile(), { { "classic_config", true } }), c.changes));
		EXPECT_EQ(calibrate(calibration, c.input), c.expected) << c.input << " with " << describe(c.changes);
	}

	// The cube mode stores the temperature but does not use it.
	const ColorCalibration cube(0, with(neutralProfile(), { { "temperatureRed", 128 } }));
	EXPECT_EQ(calibrate(cube, ColorRgb(255, 255, 255)), ColorRgb(255, 255, 255));
	QJsonObject exported;
	// The export returns stored settings, so a value without effect in this mode is not lost.
	cube.putJson(exported);
	EXPECT_EQ(exported["temperatureRed"].toInt(), 128);
}

TEST(ColorCalibration, MalformedCornerArrays)
{
	struct Case
	{
		QJsonValue red;
		ColorRgb expected;
	};
	// Elements are judged one by one against the default (255, 0, 0). A whole number out of range
	// is limited, so 300 becomes 255 and -5 becomes 0, but a fraction such as 1.5 is no valid
	// element and leaves 255. A value that is no array leaves the whole corner at its default.
	const Case cases[] = {
		{ QJsonArray{ 200 }, ColorRgb(200, 0, 0) },			   // missing elements keep the default
		{ QJsonArray{ "x", 30, 40 }, ColorRgb(255, 30, 40) },   // not a number keeps the default
		{ QJsonArray{ 300, -5, 0 }, ColorRgb(255, 0, 0) },	   // limited to a byte
		{ QJsonValue("red"), ColorRgb(255, 0, 0) },
		{ QJsonArray{ 1.5, 0, 0 }, ColorRgb(255, 0, 0) },
	};

	for (const Case& c : cases)
	{
		// Short arrays are accepted at construction; updateConfig() leaves a corner unchanged
		// unless the array has three elements.
		const ColorCalibration calibration(0, with(neutralProfile(), { { "red", c.red } }));
		QJsonObject exported;
		calibration.putJson(exported);
		const QJsonArray red = exported["red"].toArray();
		EXPECT_EQ(ColorRgb(red[0].toInt(), red[1].toInt(), red[2].toInt()), c.expected);
	}
}

TEST(ColorCalibration, UpdateConfigChangesOnlyGivenKeys)
{
	// Both values differ from the neutral ones, so an update that reset absent keys would show up
	// below.
	ColorCalibration calibration(0, with(neutralProfile(), { { "gammaRed", 2.0 }, { "backlightThreshold", 5 } }));

	calibration.updateConfig(QJsonObject{ { "gammaBlue", 2.0 }, { "blue", QJsonArray{ 0, 0, 100 } },
		{ "yellow", QJsonArray{ 1, 2 } }, { "temperatureGreen", 90 }, { "brightness", 50 } });

	QJsonObject exported;
	calibration.putJson(exported);
	EXPECT_EQ(exported["id"].toString(), "test");
	EXPECT_DOUBLE_EQ(exported["gammaRed"].toDouble(), 2.0);   // kept
	EXPECT_DOUBLE_EQ(exported["gammaGreen"].toDouble(), 1.0); // kept
	EXPECT_DOUBLE_EQ(exported["gammaBlue"].toDouble(), 2.0);
	EXPECT_EQ(exported["blue"].toArray(), (QJsonArray{ 0, 0, 100 }));
	EXPECT_EQ(exported["yellow"].toArray(), (QJsonArray{ 255, 255, 0 })); // not three elements: unchanged
	EXPECT_EQ(exported["temperatureGreen"].toInt(), 90);
	EXPECT_EQ(exported["brightness"].toInt(), 50);
	EXPECT_EQ(exported["backlightThreshold"].toInt(), 5);
	EXPECT_EQ(exported["brightnessCompensation"].toInt(), 0);
	EXPECT_FALSE(exported["classic_config"].toBool());

	// The export is a complete profile: built from it, a profile calibrates alike.
	const ColorCalibration copy(0, exported);
	// Steps of 15 reach both 0 and 255, and the factor 7 with the wrap at 256 gives blue a course
	// of its own.
	for (int v = 0; v < 256; v += 15)
	{
		const ColorRgb color(v, 255 - v, (v * 7) % 256);
		// The copy derives its tables from the exported values alone. A difference here means that
		// updateConfig() stored a setting without refreshing what depends on it, or that putJson()
		// left one out.
		EXPECT_EQ(calibrate(copy, color), calibrate(calibration, color)) << color;
	}
}
