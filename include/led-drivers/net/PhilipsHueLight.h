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

#include <algorithm>
#include <array>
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

	// Takes the light's state from the bridge's reply for it (its power,
	// colour and transition time follow it) and gives what puts it back:
	// {"on":...} with "xy" and "bri" when on; empty when the reply holds no state.
	QJsonObject saveOriginalState(const QJsonObject& values);

	// The colour, each component 0..1, in CIE xy clipped into the gamut, and
	// its brightness. Candy gamma linearises the components first.
	static CiColor rgbToCiColor(double red, double green, double blue, const CiGamut& gamut, bool candyGamma);
	// The same for an LED colour; the linearisation comes from a table.
	// Inline, as the driver converts every light's colour in every frame.
	static CiColor rgbToCiColor(const ColorRgb& color, const CiGamut& gamut, bool candyGamma)
	{
		if (color.red == 0 && color.green == 0 && color.blue == 0)
			return CiColor{};
		// No NaN can come out of levels that are not all 0.
		const std::array<double, 256>& table = candyGamma ? LINEAR_LEVELS : PLAIN_LEVELS;
		return clipped(unclipped(table[color.red], table[color.green], table[color.blue]), gamut);
	}

	// Gamut A, B or C of a model id, or the full triangle; `name` gets "A",
	// "B", "C" or nothing.
	static CiGamut gamutOf(const QString& modelId, QString* name = nullptr);

	// What every frame reads and writes comes first, close together.
	int id = 0;
	bool on = false;
	bool isColorSet = false;
	ColorRgb colorRgb;
	CiColor color;
	CiGamut gamut;
	// Start of the current run of black (of colour) frames: 0 none, -1 long ago.
	int64_t blackSince = -1;
	int64_t colorSince = -1;
	int64_t onBlackTimeToPowerOff = 0;
	int64_t onBlackTimeToPowerOn = 0;

	Logger* log = nullptr;
	int ledIndex = 0;
	int transitionTime = 0;
	QString modelId;
	QString name;
	int64_t lastColorUpdate = 0;
	QStringList lightIds;

private:
	// Component values of the 256 LED levels, as given and linearised.
	static const std::array<double, 256> PLAIN_LEVELS;
	static const std::array<double, 256> LINEAR_LEVELS;

	// xy and brightness of linear components, before clipping; NaN where
	// the components sum to 0.
	static CiColor unclipped(double r, double g, double b)
	{
		const double X = 0.664511 * r + 0.154324 * g + 0.162028 * b;
		const double Y = 0.283881 * r + 0.668433 * g + 0.047685 * b;
		const double Z = 0.000088 * r + 0.07231 * g + 0.986039 * b;
		const double sum = X + Y + Z;
		return { X / sum, Y / sum, std::max({ r, g, b }) };
	}

	// The colour with its xy moved onto the gamut's edges when outside it.
	static CiColor clipped(CiColor color, const CiGamut& gamut)
	{
		// Barycentric coordinates in the triangle. The full triangle has
		// c == 1, where dividing changes no bit: the colours of the lights
		// without a known gamut (and of every entertainment channel) skip
		// both divisions.
		const double ux = gamut.green.x - gamut.red.x;
		const double uy = gamut.green.y - gamut.red.y;
		const double wx = gamut.blue.x - gamut.red.x;
		const double wy = gamut.blue.y - gamut.red.y;
		const double qx = color.x - gamut.red.x;
		const double qy = color.y - gamut.red.y;
		const double c = ux * wy - uy * wx;
		double s = qx * wy - qy * wx;
		double t = ux * qy - uy * qx;
		if (c != 1.0)
		{
			s /= c;
			t /= c;
		}
		if (!(s >= 0.0 && t >= 0.0 && s + t <= 1.0))
		{
			const CiPoint closest = closestInGamut(color.x, color.y, gamut);
			color.x = closest.x;
			color.y = closest.y;
		}
		return color;
	}

	// The point of the gamut's edges closest to (x, y), a point outside it.
	// Point and result pass in registers: the frame's colours never go
	// through memory on their way.
	static CiPoint closestInGamut(double x, double y, const CiGamut& gamut);
};
