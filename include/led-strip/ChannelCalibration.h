#pragma once

// One corner of the RGB colour cube in a calibration profile: the colour that
// corner is mapped to, plus the colour-temperature factor that the red, green
// and blue corners carry for the classic mode.

#include <utils/ColorRgb.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

class Logger;

class ChannelCalibration
{
public:
	// Reads the corner's target from the profile key named like the channel
	// ("red", "white", ...), element by element, falling back to the default.
	ChannelCalibration(quint8 instance, const QString& channelName, const QJsonObject& colorConfig,
		uint8_t defaultR, uint8_t defaultG, uint8_t defaultB);

	// Only an array of exactly three elements is used; a non-numeric element
	// keeps its old value. Marks the corner as in use.
	void setAdjustment(const QJsonArray& adjustment);

	// Negative values are ignored, values above 255 are limited to 255.
	void setCorrection(int correction);

	ColorRgb getTarget() const { return _target; }
	uint8_t getCorrection() const { return _correction; }
	const QString& getChannelName() const { return _channelName; }
	bool isEnabled() const { return _enabled; }

	// Scales v by the target's red, green or blue part (part * v / 255).
	uint8_t adjustmentR(uint8_t v) const { return static_cast<uint8_t>((uint32_t(_target.red) * v) / 255); }
	uint8_t adjustmentG(uint8_t v) const { return static_cast<uint8_t>((uint32_t(_target.green) * v) / 255); }
	uint8_t adjustmentB(uint8_t v) const { return static_cast<uint8_t>((uint32_t(_target.blue) * v) / 255); }

	// Scales v by the temperature factor (v * correction / 255).
	uint8_t correction(uint8_t v) const { return static_cast<uint8_t>((uint32_t(_correction) * v) / 255); }

	// Adds this corner's share of a trilinear interpolation: weight w (below
	// 2^24) times the target part scaled by the brightness factor k, in 1/65025.
	inline void addWeighted(uint64_t weight, uint64_t brightness, uint64_t& r, uint64_t& g, uint64_t& b) const
	{
		r += (weight * (_target.red * brightness) + 32512) / 65025;
		g += (weight * (_target.green * brightness) + 32512) / 65025;
		b += (weight * (_target.blue * brightness) + 32512) / 65025;
	}

private:

	ColorRgb _target;
	uint8_t _correction = 255;
	QString _channelName;
	Logger* _log = nullptr;
	bool _enabled = false;
};
