/*
 * Models one Hue light or entertainment channel and converts RGB colours into the CIE xy and
 * brightness values it takes. A light gets its gamut from its model id, while a channel gets the
 * full one. A conversion optionally linearises the RGB values, computes the colour, replaces NaN
 * parts by zero and then fits the result to the gamut. The state a light had before is captured as
 * JSON and mirrored in the object's own fields.
 */
#include <led-drivers/net/PhilipsHueLight.h>

#include <led-drivers/net/LedDevicePhilipsHueBridge.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Corners are CIE xy points in the order red, green, blue.
constexpr CiGamut GAMUT_A{ { 0.704, 0.296 }, { 0.2151, 0.7106 }, { 0.138, 0.08 } };
constexpr CiGamut GAMUT_B{ { 0.675, 0.322 }, { 0.409, 0.518 }, { 0.167, 0.04 } };
constexpr CiGamut GAMUT_C{ { 0.6915, 0.3083 }, { 0.17, 0.7 }, { 0.1532, 0.0475 } };
constexpr CiGamut GAMUT_FULL{ { 1.0, 0.0 }, { 0.0, 1.0 }, { 0.0, 0.0 } };

const QSet<QString>& modelsA()
{
	static const QSet<QString> models{ "LLC001", "LLC005", "LLC006", "LLC007", "LLC010", "LLC011", "LLC012", "LLC013",
		"LLC014", "LST001" };
	return models;
}

const QSet<QString>& modelsB()
{
	static const QSet<QString> models{ "LCT001", "LCT002", "LCT003", "LCT007", "LLM001" };
	return models;
}

const QSet<QString>& modelsC()
{
	static const QSet<QString> models{ "LCA001", "LCA002", "LCA003", "LCG002", "LCP001", "LCP002", "LCT010", "LCT011",
		"LCT012", "LCT014", "LCT015", "LCT016", "LCT024", "LLC020", "LST002" };
	return models;
}

// A text from the bridge as the driver uses it: trimmed, without double quotes.
QString cleaned(const QJsonValue& value)
{
	return value.toString().trimmed().remove(QChar('"'));
}

// The sRGB decoding curve for a value from 0 to 1: straight near black, a power curve above. An
// input of 0.5 gives about 0.214.
double linearised(double v)
{
	return (v > 0.04045) ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
}

CiPoint minus(const CiPoint& a, const CiPoint& b)
{
	return { a.x - b.x, a.y - b.y };
}

// The point of the edge from p1 to p2 closest to p.
CiPoint closestOnEdge(const CiPoint& p1, const CiPoint& p2, const CiPoint& p)
{
	const CiPoint edge = minus(p2, p1);
	const CiPoint toP = minus(p, p1);
	const double length2 = edge.x * edge.x + edge.y * edge.y;
	// Position of the projection along the edge, 0 at p1 and 1 at p2. Clamping keeps the result on
	// the segment, and an edge of zero length yields p1 instead of dividing by zero.
	double f = (length2 > 0.0) ? (toP.x * edge.x + toP.y * edge.y) / length2 : 0.0;
	if (f < 0.0)
		f = 0.0;
	else if (f > 1.0)
		f = 1.0;
	return { p1.x + f * edge.x, p1.y + f * edge.y };
}

double distance(const CiPoint& a, const CiPoint& b)
{
	return std::hypot(a.x - b.x, a.y - b.y);
}

// Precomputes the value of each possible colour byte, so that a lookup can replace the division
// and the power: plain level 51 is 51 / 255 = 0.2.
std::array<double, 256> levels(bool linear)
{
	std::array<double, 256> values{};
	for (size_t i = 0; i < 256; ++i)
		values[i] = linear ? linearised(static_cast<double>(i) / 255.0) : static_cast<double>(i) / 255.0;
	return values;
}

} // namespace

PhilipsHueLight::PhilipsHueLight(Logger* logger, int lightId, const QJsonObject& light, int index,
	int64_t powerOffDelay, int64_t powerOnDelay)
	: id(lightId)
	, onBlackTimeToPowerOff(powerOffDelay)
	, onBlackTimeToPowerOn(powerOnDelay)
	, log(logger)
	, ledIndex(index)
	, modelId(cleaned(light["modelid"]))
	, name(cleaned(light["name"]))
{
	QString gamutName;
	gamut = gamutOf(modelId, &gamutName);
	// An empty name is how gamutOf reports an unknown model; the light still works, with the full
	// gamut.
	if (gamutName.isEmpty())
		Warning(log, "Did not recognize model id %s of light ID %d", QSTRING_CSTR(modelId), id);
	else
		Debug(log, "Recognized model id %s of light ID %d as gamut %s", QSTRING_CSTR(modelId), id,
			QSTRING_CSTR(gamutName));

	Info(log, "Light ID %d (\"%s\", LED index \"%d\", onBlackTimeToPowerOff: %d, _onBlackTimeToPowerOn: %d) created", id,
		QSTRING_CSTR(name), ledIndex, static_cast<int>(onBlackTimeToPowerOff), static_cast<int>(onBlackTimeToPowerOn));
}

// A channel carries no model id to look up, so it takes the full gamut, and its ids name the
// lights behind it.
PhilipsHueLight::PhilipsHueLight(Logger* logger, int channelId, const QJsonObject& channel, const QStringList& ids,
	int index)
	: id(channelId)
	, gamut(GAMUT_FULL)
	, log(logger)
	, ledIndex(index)
	, name(cleaned(channel["name"]))
	, lightIds(ids)
{
	Info(log, "Channel ID %d (\"%s\", LED index \"%d\") created", id, QSTRING_CSTR(name), ledIndex);
}

PhilipsHueLight::~PhilipsHueLight()
{
	if (LedDevicePhilipsHueBridge::isVerbose() && log != nullptr)
		Debug(log, "Light ID %d (\"%s\", LED index \"%d\") deconstructed", id, QSTRING_CSTR(name), ledIndex);
}

// Unknown models get GAMUT_FULL and an empty name. gamutName may be null when the caller needs
// just the gamut.
CiGamut PhilipsHueLight::gamutOf(const QString& model, QString* gamutName)
{
	QString found;
	CiGamut result = GAMUT_FULL;
	if (modelsA().contains(model))
	{
		found = QStringLiteral("A");
		result = GAMUT_A;
	}
	else if (modelsB().contains(model))
	{
		found = QStringLiteral("B");
		result = GAMUT_B;
	}
	else if (modelsC().contains(model))
	{
		found = QStringLiteral("C");
		result = GAMUT_C;
	}
	if (gamutName != nullptr)
		*gamutName = found;
	return result;
}

// Returns the part of the state worth restoring, or an empty object if the reply has no "on"
// entry. A light that was off saves "on" alone, and the fields on, color and transitionTime keep
// their values.
QJsonObject PhilipsHueLight::saveOriginalState(const QJsonObject& values)
{
	const QJsonObject state = values["state"].toObject();
	if (!state.contains("on"))
	{
		Error(log, "Got invalid state object from light ID %d", id);
		return QJsonObject();
	}

	QJsonObject saved;
	saved.insert("on", state["on"]);

	if (state["on"].toBool())
	{
		saved.insert("xy", state["xy"]);
		saved.insert("bri", state["bri"]);
		on = true;

		const QJsonArray xy = state["xy"].toArray();
		// The bridge counts brightness up to 254 while CiColor uses 0 to 1, so 127 is stored as
		// 0.5. The saved JSON keeps the bridge's own scale.
		color = CiColor{ xy.at(0).toDouble(), xy.at(1).toDouble(), state["bri"].toDouble() / 254.0 };
		Debug(log, "Philips original state stored: %s",
			QSTRING_CSTR(QString("{ \"%1\": [%2, %3], \"%4\": %5 }")
							 .arg("xy", QString::number(color.x, 'f', 4), QString::number(color.y, 'f', 4), "bri",
								 QString::number(color.bri * 254.0, 'f', 4))));
		transitionTime = state["transitiontime"].toInt(0);
	}

	return saved;
}

CiColor PhilipsHueLight::rgbToCiColor(double red, double green, double blue, const CiGamut& colorGamut, bool candyGamma)
{
	// Written as a negated comparison so that a NaN sum also ends here, together with black, and
	// returns the default colour.
	if (!(red + green + blue > 0.0))
		return CiColor{};

	CiColor color = candyGamma ? unclipped(linearised(red), linearised(green), linearised(blue))
							   : unclipped(red, green, blue);
	// Any NaN must be gone before clipping, since comparisons with NaN are false and would mislead
	// the choice of the nearest edge.
	if (std::isnan(color.x))
		color.x = 0.0;
	if (std::isnan(color.y))
		color.y = 0.0;
	if (std::isnan(color.bri))
		color.bri = 0.0;
	return clipped(color, colorGamut);
}

// Filled before main runs; only read afterwards.
const std::array<double, 256> PhilipsHueLight::PLAIN_LEVELS = levels(false);
// Same curve as the candyGamma path of rgbToCiColor, indexed by the colour byte.
const std::array<double, 256> PhilipsHueLight::LINEAR_LEVELS = levels(true);

// Meant for points outside the triangle: the result lies on an edge, so a point inside would be
// moved as well. For the full gamut, (1, 1) projects to (0.5, 0.5) on the red-green edge at
// distance 0.71, nearer than the corners at distance 1 that the other edges offer.
CiPoint PhilipsHueLight::closestInGamut(double x, double y, const CiGamut& gamut)
{
	const CiPoint p{ x, y };
	const CiPoint onRedGreen = closestOnEdge(gamut.red, gamut.green, p);
	const CiPoint onBlueRed = closestOnEdge(gamut.blue, gamut.red, p);
	const CiPoint onGreenBlue = closestOnEdge(gamut.green, gamut.blue, p);

	CiPoint closest = onRedGreen;
	double lowest = distance(p, onRedGreen);
	// Strict comparison: on a tie, as at a shared corner, the edge tested earlier wins.
	if (const double d = distance(p, onBlueRed); d < lowest)
	{
		lowest = d;
		closest = onBlueRed;
	}
	if (distance(p, onGreenBlue) < lowest)
		closest = onGreenBlue;
	return closest;
}
