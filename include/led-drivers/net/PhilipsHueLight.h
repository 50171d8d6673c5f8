#pragma once

// One output target of the Philips Hue driver: a light of the bridge (its
// number), or a channel of an entertainment configuration (its channel id and
// the lights behind it). The record holds the light's colour gamut, the last
// power state and colour sent, the timers of the black handling and the state
// saved to restore at switch-off. The driver reads and writes the fields
// directly.
//
// rgbToCiColor turns an RGB colour into CIE xy and brightness, clipped into a
// gamut.

#include <utils/ColorRgb.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

class Logger;

// CIE 1931 chromaticity and brightness, each 0..1.
struct CiColor
{
	double x = 0.0;
	double y = 0.0;
	double bri = 0.0;

	bool operator==(const CiColor& other) const { return x == other.x && y == other.y && bri == other.bri; }
	bool operator!=(const CiColor& other) const { return !(*this == other); }
};

struct CiPoint
{
	double x = 0.0;
	double y = 0.0;
};

// The colour triangle a light can show.
struct CiGamut
{
	CiPoint red;
	CiPoint green;
	CiPoint blue;
};

class PhilipsHueLight
{
public:
	// A bridge light: `light` is the bridge's object for it.
	PhilipsHueLight(Logger* log, int id, const QJsonObject& light, int ledIndex, int64_t onBlackTimeToPowerOff,
		int64_t onBlackTimeToPowerOn);
	// An entertainment channel: `channel` is one of the configuration's channels.
	PhilipsHueLight(Logger* log, int id, const QJsonObject& channel, const QStringList& lightIds, int ledIndex);
	~PhilipsHueLight();

	PhilipsHueLight(const PhilipsHueLight&) = default;
	PhilipsHueLight(PhilipsHueLight&&) = default;
	PhilipsHueLight& operator=(const PhilipsHueLight&) = default;
	PhilipsHueLight& operator=(PhilipsHueLight&&) = default;

	// Keeps the light's state (the bridge's reply for the light) to restore it later.
	void saveOriginalState(const QJsonObject& values);

	// The colour, each component 0..1, in CIE xy clipped into the gamut, and
	// its brightness. Candy gamma linearises the components first.
	static CiColor rgbToCiColor(double red, double green, double blue, const CiGamut& gamut, bool candyGamma);
	// The same for an LED colour; the linearisation comes from a table.
	static CiColor rgbToCiColor(const ColorRgb& color, const CiGamut& gamut, bool candyGamma);

	// Gamut A, B or C of a model id, or the full triangle; `name` gets "A",
	// "B", "C" or nothing.
	static CiGamut gamutOf(const QString& modelId, QString* name = nullptr);

	Logger* log = nullptr;
	int id = 0;
	int ledIndex = 0;
	bool on = false;
	int transitionTime = 0;
	CiColor color;
	ColorRgb colorRgb;
	bool isColorSet = false;
	QString modelId;
	QString name;
	CiGamut gamut;
	QString originalState;
	int64_t lastColorUpdate = 0;
	// Start of the current run of black (of colour) frames: 0 none, -1 long ago.
	int64_t blackSince = -1;
	int64_t colorSince = -1;
	int64_t onBlackTimeToPowerOff = 0;
	int64_t onBlackTimeToPowerOn = 0;
	QStringList lightIds;
};
