// Philips Hue colours and stream datagrams without a bridge: the conversion
// of RGB into CIE xy and brightness clipped into the light's gamut, the light
// record's saved state, and the Entertainment datagrams byte for byte.

#include "NetDriverTestSupport.h"

#include <led-drivers/net/HueFrames.h>
#include <led-drivers/net/PhilipsHueLight.h>
#include <utils/Logger.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

using nettest::be16;
using nettest::byteAt;

namespace {

// Fits the xy values below, some of which are written to only five decimals. Brightness is
// compared far more tightly.
constexpr double TOLERANCE = 1e-5;

Logger* testLog()
{
	return Logger::getInstance("HUE_TEST");
}

// The QByteArray is a deep copy, so a datagram taken from it stays intact when the same packet
// vector is filled again.
QByteArray bytes(const std::vector<uint8_t>& packet)
{
	return QByteArray(reinterpret_cast<const char*>(packet.data()), qsizetype(packet.size()));
}

// The colour is assigned directly, with no conversion and no gamut clipping, so a test knows the
// exact components that go into the packet.
PhilipsHueLight channel(int id, CiColor color)
{
	PhilipsHueLight light(testLog(), id, QJsonObject(), QStringList(), 0);
	light.color = color;
	return light;
}

} // namespace

TEST(HueColor, RgbToCieXyInTheLightsGamut)
{
	const CiGamut full = PhilipsHueLight::gamutOf("unknown");
	const CiGamut a = PhilipsHueLight::gamutOf("LLC010");
	const CiGamut b = PhilipsHueLight::gamutOf("LCT001");
	const CiGamut c = PhilipsHueLight::gamutOf("LCT015");

	// The rows show that candy changes only the brightness, not xy: 0.5 grey stays 0.5 when plain,
	// but becomes ((0.5 + 0.055) / 1.055)^2.4 = 0.21404 with candy. A lone red at 1 reaches
	// brightness 1, so brightness is not weighted by how bright a component looks.
	struct Case
	{
		const char* name;
		double r, g, b;
		CiGamut gamut;
		bool candy;
		CiColor expected;
	} cases[] = {
		{ "black", 0, 0, 0, b, false, { 0, 0, 0 } },
		{ "black, candy", 0, 0, 0, a, true, { 0, 0, 0 } },
		{ "red, full triangle", 1, 0, 0, full, false, { 0.7006062, 0.2993010, 1 } },
		{ "red, gamut A: onto the red-green edge", 1, 0, 0, a, false, { 0.70040, 0.29905, 1 } },
		{ "red, gamut B: the red corner", 1, 0, 0, b, false, { 0.675, 0.322, 1 } },
		{ "red, gamut C: the red corner", 1, 0, 0, c, false, { 0.6915, 0.3083, 1 } },
		{ "white, gamut A", 1, 1, 1, a, false, { 0.3227267, 0.3290229, 1 } },
		{ "white, gamut B", 1, 1, 1, b, false, { 0.3227267, 0.3290229, 1 } },
		{ "white, gamut C", 1, 1, 1, c, false, { 0.3227267, 0.3290229, 1 } },
		{ "grey, candy", 0.5, 0.5, 0.5, c, true, { 0.3227267, 0.3290229, 0.2140411405 } },
		{ "grey, plain", 0.5, 0.5, 0.5, c, false, { 0.3227267, 0.3290229, 0.5 } },
		// 0.04045 is still on the linear part of the curve, 0.0405 on the power part.
		{ "0.04045, candy", 0.04045, 0, 0, full, true, { 0.7006062, 0.2993010, 0.0031308050 } },
		{ "0.0405, candy", 0.0405, 0, 0, full, true, { 0.7006062, 0.2993010, 0.0031347448 } },
	};
	for (const Case& k : cases)
	{
		SCOPED_TRACE(k.name);
		const CiColor color = PhilipsHueLight::rgbToCiColor(k.r, k.g, k.b, k.gamut, k.candy);
		EXPECT_NEAR(color.x, k.expected.x, TOLERANCE);
		EXPECT_NEAR(color.y, k.expected.y, TOLERANCE);
		// TOLERANCE would be too coarse here: the last two rows differ by only about 3.9e-6 in
		// brightness, and mixing up the two parts of the curve would go unnoticed.
		EXPECT_NEAR(color.bri, k.expected.bri, 1e-10);
	}
}

TEST(HueColor, LedLevelsGiveWhatTheirComponentValuesGive)
{
	// The LED path reads the linearised levels from a table: each of the 256
	// levels, in each component, must give exactly the computed colour.
	const CiGamut gamut = PhilipsHueLight::gamutOf("LCT015");
	for (const bool candy : { false, true })
	{
		// The counter is an int because a uint8_t wraps from 255 to 0 and would never end the
		// loop.
		for (int level = 0; level < 256; ++level)
		{
			const auto v = static_cast<uint8_t>(level);
			// 7 shares no factor with 256, so this too passes through each level once, in another
			// order. Level 40 gives 280 % 256 = 24, and the mixed colour below is (40, 24, 215).
			const int other = (level * 7) % 256;
			for (const ColorRgb& rgb : { ColorRgb(v, 0, 0), ColorRgb(0, v, 0), ColorRgb(0, 0, v),
					 ColorRgb(v, uint8_t(other), uint8_t(255 - level)) })
			{
				const CiColor fromTable = PhilipsHueLight::rgbToCiColor(rgb, gamut, candy);
				const CiColor computed =
					PhilipsHueLight::rgbToCiColor(rgb.red / 255.0, rgb.green / 255.0, rgb.blue / 255.0, gamut, candy);
				// An assertion rather than an expectation: a wrong table stops at its first bad
				// colour instead of reporting up to 2 * 256 * 4 = 2048 of them.
				ASSERT_EQ(fromTable, computed) << "candy " << candy << ", colour " << rgb;
			}
		}
	}
}

TEST(HueLight, ModelIdChoosesTheGamut)
{
	// The red corner's x is enough to tell the gamuts apart, as it differs in all four: 0.675,
	// 0.704, 0.6915 and 1.0 for the fallback.
	struct Case
	{
		QString model;
		double redX;
	} cases[] = {
		{ "LCT001", 0.675 },
		{ " \"LCT001\" ", 0.675 }, // blanks and quotes around it
		{ "LLC010", 0.704 },
		{ "LST002", 0.6915 },
		{ "lct001", 1.0 }, // case matters
		{ "", 1.0 },
	};
	for (const Case& k : cases)
	{
		SCOPED_TRACE(k.model.toStdString());
		const PhilipsHueLight light(testLog(), 4, QJsonObject{ { "modelid", k.model }, { "name", " \"Desk\"" } }, 2, 600, 300);
		EXPECT_DOUBLE_EQ(light.gamut.red.x, k.redX);
		EXPECT_EQ(light.name, "Desk");
		EXPECT_EQ(light.blackSince, -1);
		EXPECT_EQ(light.colorSince, -1);
	}
}

TEST(HueLight, SavedStateOfALightThatIsOnOrOff)
{
	PhilipsHueLight on(testLog(), 1, QJsonObject{ { "modelid", "LCT001" } }, 0, 600, 300);
	const QJsonObject onSaved = on.saveOriginalState(QJsonObject{ { "state", QJsonObject{ { "on", true }, { "xy", QJsonArray{ 0.25, 0.5 } },
												   { "bri", 254 }, { "transitiontime", 4 }, { "alert", "none" } } } });
	// The record takes over the reply's values, with bri 254 as the full 1.0. The transition time
	// is kept in the record only: neither it nor the alert is in the saved object.
	EXPECT_TRUE(on.on);
	EXPECT_DOUBLE_EQ(on.color.x, 0.25);
	EXPECT_DOUBLE_EQ(on.color.y, 0.5);
	EXPECT_DOUBLE_EQ(on.color.bri, 1.0);
	EXPECT_EQ(on.transitionTime, 4);
	// Comparing text works because QJsonObject keeps its keys sorted, whatever order the reply
	// had.
	EXPECT_EQ(QJsonDocument(onSaved).toJson(QJsonDocument::Compact), R"({"bri":254,"on":true,"xy":[0.25,0.5]})");

	PhilipsHueLight off(testLog(), 2, QJsonObject{ { "modelid", "LCT001" } }, 1, 600, 300);
	// These values differ from those in the reply, so the checks below show that an off light's xy
	// and bri are ignored.
	off.color = CiColor{ 0.1, 0.2, 0.3 };
	off.transitionTime = 7;
	const QJsonObject offSaved = off.saveOriginalState(QJsonObject{ { "state", QJsonObject{ { "on", false }, { "xy", QJsonArray{ 0.25, 0.5 } },
													{ "bri", 100 } } } });
	EXPECT_FALSE(off.on);
	EXPECT_EQ(off.color, (CiColor{ 0.1, 0.2, 0.3 }));
	EXPECT_EQ(off.transitionTime, 7);
	EXPECT_EQ(QJsonDocument(offSaved).toJson(QJsonDocument::Compact), R"({"on":false})");

	// A reply without a state gives nothing to send back: the light's state is not known.
	PhilipsHueLight broken(testLog(), 3, QJsonObject(), 2, 600, 300);
	EXPECT_TRUE(broken.saveOriginalState(QJsonObject{ { "error", "x" } }).isEmpty());
}

TEST(HueStreamPacket, Version1LightsInOrder)
{
	PhilipsHueLight three(testLog(), 3, QJsonObject(), 0, 600, 300);
	PhilipsHueLight seven(testLog(), 7, QJsonObject(), 1, 600, 300);
	three.color = seven.color = CiColor{ 0.5, 0.25, 1.0 };

	std::vector<uint8_t> packet;
	hueframes::v1Packet(packet, { three, seven });
	const QByteArray datagram = bytes(packet);
	// A 16-byte header and two records of 9 bytes.
	ASSERT_EQ(datagram.size(), 34);
	// The length is given because the literal contains zero bytes, at which a plain C string would
	// end.
	EXPECT_EQ(datagram.left(16), QByteArray("HueStream\x01\x00\x01\x00\x00\x01\x00", 16));
	// A zero byte, the id in two bytes, then x, y and brightness, high byte first. Scaling
	// truncates: 0.25 * 65535 = 16383.75 becomes 0x3FFF, not 0x4000.
	EXPECT_EQ(datagram.mid(16, 9), QByteArray("\x00\x00\x03\x7F\xFF\x3F\xFF\xFF\xFF", 9));
	EXPECT_EQ(datagram.mid(25, 9), QByteArray("\x00\x00\x07\x7F\xFF\x3F\xFF\xFF\xFF", 9));

	// Ids above 255 keep their high byte; 1.0 and 0 are the ends of the range.
	PhilipsHueLight high(testLog(), 300, QJsonObject(), 0, 600, 300);
	high.color = CiColor{ 1.0, 0.0, 0.0 };
	// The vector still holds the previous datagram; the size of 25 shows that it is replaced, not
	// appended to.
	hueframes::v1Packet(packet, { high });
	ASSERT_EQ(packet.size(), 25u);
	EXPECT_EQ(be16(bytes(packet), 17), 300);
	EXPECT_EQ(bytes(packet).mid(19, 6), QByteArray("\xFF\xFF\x00\x00\x00\x00", 6));

	// No lights: the header alone.
	hueframes::v1Packet(packet, {});
	EXPECT_EQ(packet.size(), 16u);
}

TEST(HueStreamPacket, Version2ChannelsAfterTheConfigurationId)
{
	const QByteArray group = "1a2b3c4d-0000-4000-8000-00000000e001";
	std::vector<uint8_t> packet;
	hueframes::v2Packet(packet, group, 0xFE,
		{ channel(0, { 1.0, 0.0, 0.5 }), channel(1, { 0.25, 0.75, 0.0 }), channel(0x1FF, { 0.0, 0.0, 1.0 }) });
	const QByteArray datagram = bytes(packet);
	ASSERT_EQ(datagram.size(), 16 + 36 + 3 * 7);
	// The sequence number passed in, 0xFE, is byte 11.
	EXPECT_EQ(datagram.left(16), QByteArray("HueStream\x02\x00\xFE\x00\x00\x01\x00", 16));
	EXPECT_EQ(datagram.mid(16, 36), group);

	// A channel has a single byte here, unlike the two-byte id of version 1, so 0x1FF arrives as
	// 0xFF.
	struct Record
	{
		int channel, x, y, bri;
	} expected[] = { { 0, 0xFFFF, 0, 0x7FFF }, { 1, 0x3FFF, 0xBFFF, 0 }, { 0xFF, 0, 0, 0xFFFF } };
	for (int k = 0; k < 3; ++k)
	{
		SCOPED_TRACE(k);
		// Records start after the header and the 36 characters of the id: 16 + 36 = 52, and the
		// third lies at 66.
		const int at = 52 + 7 * k;
		EXPECT_EQ(byteAt(datagram, at), expected[k].channel);
		EXPECT_EQ(be16(datagram, at + 1), expected[k].x);
		EXPECT_EQ(be16(datagram, at + 3), expected[k].y);
		EXPECT_EQ(be16(datagram, at + 5), expected[k].bri);
	}
}

TEST(HueStreamPacket, ComponentsOutsideTheRangeStayInIt)
{
	EXPECT_EQ(hueframes::scaled(-0.5), 0);
	EXPECT_EQ(hueframes::scaled(2.0), 0xFFFF);
	// NaN fails ordinary range comparisons, and converting it to an integer is undefined in C++,
	// so it needs a defined result of its own.
	EXPECT_EQ(hueframes::scaled(std::nan("")), 0);
	EXPECT_EQ(hueframes::scaled(0.5), 0x7FFF);
}
