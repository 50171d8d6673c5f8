// Per-LED calibration: assignment of profiles to LED ranges, overrides,
// malformed ranges, verification and run-time updates.

#include <gtest/gtest.h>

#include <led-strip/LedCalibration.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <set>

namespace {

// A profile that turns every colour black (brightness 0), so the LEDs it
// covers are easy to tell apart from those it does not.
QJsonObject darkProfile(const QString& id, const QString& leds)
{
	return QJsonObject{ { "id", id }, { "leds", leds }, { "brightness", 0 }, { "brightnessCompensation", 0 }, { "backlightThreshold", 0 },
		{ "gammaRed", 1.0 }, { "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
}

QJsonObject colorSection(const QJsonArray& profiles)
{
	return QJsonObject{ { "channelAdjustment", profiles } };
}

std::set<int> calibratedLeds(const LedCalibration& calibration, int ledCount)
{
	std::vector<ColorRgb> colors(static_cast<size_t>(ledCount), ColorRgb::WHITE);
	calibration.applyCalibration(colors);

	std::set<int> leds;
	for (int i = 0; i < ledCount; ++i)
		if (colors[static_cast<size_t>(i)] != ColorRgb::WHITE)
			leds.insert(i);
	return leds;
}

int countMessages(const QSignalSpy& spy, int level, const QString& text)
{
	int count = 0;
	for (const QList<QVariant>& args : spy)
	{
		const auto message = args.at(0).value<Logger::T_LOG_MESSAGE>();
		if (message.level == level && message.message.contains(text))
			++count;
	}
	return count;
}

} // namespace

TEST(LedCalibration, LedRanges)
{
	constexpr int LED_COUNT = 10;
	struct Case
	{
		QString leds;
		std::set<int> expected;
	};
	const Case cases[] = {
		{ "*", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 } },
		{ "  *  ", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 } },
		{ "2,4-5", { 2, 4, 5 } },
		{ "0-1, 3,  7-7", { 0, 1, 3, 7 } },
		{ "3-1", {} },			 // matches, but empty
		{ "3 - 5", {} },		 // blanks around the dash: rejected whole
		{ "", {} },
		{ "abc", {} },
		{ "1,", {} },
		{ "-1", {} },
		{ "8-12", { 8, 9 } },	 // clamped to the layout
		{ "0, 500", { 0 } },
		{ "99999999999", {} },	 // does not fit a number
		{ "1-99999999999, 4", { 4 } },
	};

	for (const Case& c : cases)
	{
		const LedCalibration calibration(1, LED_COUNT, colorSection({ darkProfile("p", c.leds) }));
		EXPECT_EQ(calibratedLeds(calibration, LED_COUNT), c.expected) << c.leds.toStdString();
		EXPECT_EQ(calibration.verifyAdjustments(), c.expected.size() == LED_COUNT) << c.leds.toStdString();
	}
}

TEST(LedCalibration, LaterProfileOverridesEarlierOne)
{
	// All LEDs get "base" (identity); LEDs 5 to 7 then get "dark".
	const QJsonObject base{ { "id", "base" }, { "leds", "*" }, { "gammaRed", 1.0 }, { "gammaGreen", 1.0 },
		{ "gammaBlue", 1.0 }, { "brightness", 100 }, { "brightnessCompensation", 0 }, { "backlightThreshold", 0 } };
	LedCalibration calibration(0, 12, colorSection({ base, darkProfile("dark", "5-7") }));

	EXPECT_TRUE(calibration.verifyAdjustments());
	EXPECT_EQ(calibratedLeds(calibration, 12), (std::set<int>{ 5, 6, 7 }));

	// Fewer colours than LEDs, and more: only the common part is calibrated.
	std::vector<ColorRgb> few(6, ColorRgb::WHITE);
	calibration.applyCalibration(few);
	EXPECT_EQ(few[5], ColorRgb::BLACK);
	std::vector<ColorRgb> many(20, ColorRgb::WHITE);
	calibration.applyCalibration(many);
	EXPECT_EQ(many[7], ColorRgb::BLACK);
	EXPECT_EQ(many[15], ColorRgb::WHITE);

	// The API's adjustment goes to the profile with that id, or to the first.
	calibration.updateConfig(QJsonObject{ { "id", "dark" }, { "brightness", 100 } });
	EXPECT_TRUE(calibratedLeds(calibration, 12).empty());
	calibration.updateConfig(QJsonObject{ { "id", "unknown" }, { "brightness", 0 } });
	EXPECT_EQ(calibratedLeds(calibration, 12), (std::set<int>{ 0, 1, 2, 3, 4, 8, 9, 10, 11 }));

	const QJsonArray state = calibration.getAdjustmentState();
	ASSERT_EQ(state.size(), 2);
	EXPECT_EQ(state[0].toObject()["id"].toString(), "base");
	EXPECT_EQ(state[0].toObject()["brightness"].toInt(), 0);
	EXPECT_EQ(state[1].toObject()["id"].toString(), "dark");
	EXPECT_EQ(state[1].toObject()["brightness"].toInt(), 100);
}

TEST(LedCalibration, HugeRangeIsClampedAndReportedOnce)
{
	QSignalSpy spy(Logger::getInstance("LED_CALIBRATION7"), &Logger::newLogMessage);

	const LedCalibration calibration(7, 10, colorSection({ darkProfile("p", "0-2000000000") }));

	EXPECT_EQ(calibratedLeds(calibration, 10).size(), 10u);
	EXPECT_EQ(countMessages(spy, Logger::ERROR, "does not exist"), 1);
}

TEST(LedCalibration, ProfilesWithoutLeds)
{
	QSignalSpy spy(Logger::getInstance("LED_CALIBRATION2"), &Logger::newLogMessage);

	// An empty "leds" text: the profile exists and is exported, but covers nothing.
	LedCalibration unassigned(2, 3, colorSection({ darkProfile("lonely", "") }));
	EXPECT_FALSE(unassigned.verifyAdjustments());
	EXPECT_EQ(countMessages(spy, Logger::WARNING, "No calibration set for led at index"), 3);
	EXPECT_EQ(unassigned.getAdjustmentState().size(), 1);

	// No profiles at all, or no section: colours pass, updates do nothing.
	for (const QJsonObject& section : { QJsonObject{}, colorSection({}), QJsonObject{ { "channelAdjustment", 5 } } })
	{
		LedCalibration empty(2, 3, section);
		EXPECT_FALSE(empty.verifyAdjustments());
		empty.updateConfig(QJsonObject{ { "brightness", 0 } });
		EXPECT_TRUE(calibratedLeds(empty, 3).empty());
		EXPECT_TRUE(empty.getAdjustmentState().isEmpty());
	}

	// No LEDs: "*" assigns nothing and everything is covered.
	const LedCalibration noLeds(2, 0, colorSection({ darkProfile("p", "*") }));
	EXPECT_TRUE(noLeds.verifyAdjustments());

	// A negative LED count is treated as none.
	const LedCalibration negative(2, -4, colorSection({ darkProfile("p", "0-3") }));
	EXPECT_TRUE(negative.verifyAdjustments());
}

TEST(LedCalibration, BacklightSwitchReachesEveryProfile)
{
	QJsonObject lit = darkProfile("a", "0");
	lit["backlightThreshold"] = 20;
	lit["brightness"] = 100;
	QJsonObject lit2 = lit;
	lit2["id"] = "b";
	lit2["leds"] = "1";
	LedCalibration calibration(0, 2, colorSection({ lit, lit2 }));

	std::vector<ColorRgb> colors(2, ColorRgb::BLACK);
	calibration.applyCalibration(colors);
	EXPECT_EQ(colors, (std::vector<ColorRgb>(2, ColorRgb(20, 20, 20))));

	calibration.setBacklightEnabled(false);
	colors.assign(2, ColorRgb::BLACK);
	calibration.applyCalibration(colors);
	EXPECT_EQ(colors, (std::vector<ColorRgb>(2, ColorRgb::BLACK)));
}
