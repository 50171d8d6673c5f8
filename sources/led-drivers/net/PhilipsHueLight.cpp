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

double linearised(double v)
{
	return (v > 0.04045) ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
}

// Component values of the 256 LED levels, as given and linearised.
struct Levels
{
	std::array<double, 256> plain{};
	std::array<double, 256> linear{};

	Levels()
	{
		for (size_t i = 0; i < 256; ++i)
		{
			plain[i] = static_cast<double>(i) / 255.0;
			linear[i] = linearised(plain[i]);
		}
	}
};

// Filled before main runs; only read afterwards.
const Levels LEVELS;

double cross(const CiPoint& a, const CiPoint& b)
{
	return a.x * b.y - a.y * b.x;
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

CiColor toCiColor(double r, double g, double b, const CiGamut& gamut)
{
	const double X = 0.664511 * r + 0.154324 * g + 0.162028 * b;
	const double Y = 0.283881 * r + 0.668433 * g + 0.047685 * b;
	const double Z = 0.000088 * r + 0.07231 * g + 0.986039 * b;
	const double sum = X + Y + Z;

	CiColor color{ X / sum, Y / sum, std::max({ r, g, b }) };
	if (std::isnan(color.x))
		color.x = 0.0;
	if (std::isnan(color.y))
		color.y = 0.0;
	if (std::isnan(color.bri))
		color.bri = 0.0;

	const CiPoint p{ color.x, color.y };
	const CiPoint u = minus(gamut.green, gamut.red);
	const CiPoint w = minus(gamut.blue, gamut.red);
	const CiPoint q = minus(p, gamut.red);
	const double c = cross(u, w);
	const double s = cross(q, w) / c;
	const double t = cross(u, q) / c;
	if (s >= 0.0 && t >= 0.0 && s + t <= 1.0)
		return color;

	const CiPoint onRedGreen = closestOnEdge(gamut.red, gamut.green, p);
	const CiPoint onBlueRed = closestOnEdge(gamut.blue, gamut.red, p);
	const CiPoint onGreenBlue = closestOnEdge(gamut.green, gamut.blue, p);

	CiPoint closest = onRedGreen;
	double lowest = distance(p, onRedGreen);
	if (const double d = distance(p, onBlueRed); d < lowest)
	{
		lowest = d;
		closest = onBlueRed;
	}
	if (distance(p, onGreenBlue) < lowest)
		closest = onGreenBlue;

	color.x = closest.x;
	color.y = closest.y;
	return color;
}

} // namespace

PhilipsHueLight::PhilipsHueLight(Logger* logger, int lightId, const QJsonObject& light, int index,
	int64_t powerOffDelay, int64_t powerOnDelay)
	: log(logger)
	, id(lightId)
	, ledIndex(index)
	, modelId(cleaned(light["modelid"]))
	, name(cleaned(light["name"]))
	, onBlackTimeToPowerOff(powerOffDelay)
	, onBlackTimeToPowerOn(powerOnDelay)
{
	QString gamutName;
	gamut = gamutOf(modelId, &gamutName);
	if (gamutName.isEmpty())
		Warning(log, "Did not recognize model id %s of light ID %d", QSTRING_CSTR(modelId), id);
	else
		Debug(log, "Recognized model id %s of light ID %d as gamut %s", QSTRING_CSTR(modelId), id,
			QSTRING_CSTR(gamutName));

	Info(log, "Light ID %d (\"%s\", LED index \"%d\", onBlackTimeToPowerOff: %d, _onBlackTimeToPowerOn: %d) created", id,
		QSTRING_CSTR(name), ledIndex, static_cast<int>(onBlackTimeToPowerOff), static_cast<int>(onBlackTimeToPowerOn));
}

PhilipsHueLight::PhilipsHueLight(Logger* logger, int channelId, const QJsonObject& channel, const QStringList& ids,
	int index)
	: log(logger)
	, id(channelId)
	, ledIndex(index)
	, name(cleaned(channel["name"]))
	, gamut(GAMUT_FULL)
	, lightIds(ids)
{
	Info(log, "Channel ID %d (\"%s\", LED index \"%d\") created", id, QSTRING_CSTR(name), ledIndex);
}

PhilipsHueLight::~PhilipsHueLight()
{
	if (LedDevicePhilipsHueBridge::isVerbose() && log != nullptr)
		Debug(log, "Light ID %d (\"%s\", LED index \"%d\") deconstructed", id, QSTRING_CSTR(name), ledIndex);
}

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

void PhilipsHueLight::saveOriginalState(const QJsonObject& values)
{
	const QJsonObject state = values["state"].toObject();
	if (!state.contains("on"))
		Error(log, "Got invalid state object from light ID %d", id);

	QJsonObject saved;
	saved.insert("on", state["on"]);

	if (state["on"].toBool())
	{
		saved.insert("xy", state["xy"]);
		saved.insert("bri", state["bri"]);
		on = true;

		const QJsonArray xy = state["xy"].toArray();
		color = CiColor{ xy.at(0).toDouble(), xy.at(1).toDouble(), state["bri"].toDouble() / 254.0 };
		Debug(log, "Philips original state stored: %s",
			QSTRING_CSTR(QString("{ \"%1\": [%2, %3], \"%4\": %5 }")
							 .arg("xy", QString::number(color.x, 'f', 4), QString::number(color.y, 'f', 4), "bri",
								 QString::number(color.bri * 254.0, 'f', 4))));
		transitionTime = state["transitiontime"].toInt(0);
	}

	originalState = QString::fromUtf8(QJsonDocument(saved).toJson(QJsonDocument::Compact)).trimmed();
}

CiColor PhilipsHueLight::rgbToCiColor(double red, double green, double blue, const CiGamut& colorGamut, bool candyGamma)
{
	if (!(red + green + blue > 0.0))
		return CiColor{};

	if (candyGamma)
		return toCiColor(linearised(red), linearised(green), linearised(blue), colorGamut);
	return toCiColor(red, green, blue, colorGamut);
}

CiColor PhilipsHueLight::rgbToCiColor(const ColorRgb& rgb, const CiGamut& colorGamut, bool candyGamma)
{
	if (rgb.red == 0 && rgb.green == 0 && rgb.blue == 0)
		return CiColor{};

	const std::array<double, 256>& table = candyGamma ? LEVELS.linear : LEVELS.plain;
	return toCiColor(table[rgb.red], table[rgb.green], table[rgb.blue], colorGamut);
}
