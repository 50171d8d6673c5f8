#pragma once

// The calibration profiles of one instance and the profile of each LED.
// Profiles come from the "channelAdjustment" array of the "color" settings;
// each names its LEDs in "leds" ("*" or a list such as "0-9, 20, 25-30"),
// a later profile overriding an earlier one. Used only in the instance thread.

#include <utils/ColorRgb.h>

#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <vector>

class ColorCalibration;
class Logger;

class LedCalibration
{
public:
	LedCalibration(quint8 instance, int ledCount, const QJsonObject& colorConfig);
	~LedCalibration();

	LedCalibration(const LedCalibration&) = delete;
	LedCalibration& operator=(const LedCalibration&) = delete;

	// Assigns the profile to LEDs first..last (inclusive); numbers beyond the
	// LED count are reported once and left out.
	void setAdjustmentForLed(int index, const std::shared_ptr<ColorCalibration>& adjustment, int first, int last);

	// True when every LED has a profile; logs each LED that has none.
	bool verifyAdjustments() const;

	// Calibrates each colour with its LED's profile, in place.
	void applyCalibration(std::vector<ColorRgb>& ledColors) const;

	// Changes the profile named by "id" (the first profile when none matches).
	void updateConfig(const QJsonObject& adjustment);

	QJsonArray getAdjustmentState() const;
	void setBacklightEnabled(bool enable);

private:
	void assignLeds(int index, const std::shared_ptr<ColorCalibration>& adjustment, const QString& leds);

	Logger* _log = nullptr;
	int _ledCount = 0;
	std::vector<std::shared_ptr<ColorCalibration>> _calibrationConfig;
	std::vector<std::shared_ptr<ColorCalibration>> _perLedConfig;
};
