/*
 * Pixel value type whose equality compares all three channels, with named constants and two text
 * forms: toQString() gives "(255,0,0)" for RED, the stream operator "{255,0,0}".
 */
#pragma once

// One pixel and one LED colour: three bytes red, green, blue with nothing
// between them, so a std::vector<ColorRgb> or a pixel row is a packed RGB run.

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <ostream>

struct ColorRgb
{
	uint8_t red = 0;
	uint8_t green = 0;
	uint8_t blue = 0;

	// Declared only const here because ColorRgb is still incomplete inside its own body; the
	// constexpr definitions follow the class.
	static const ColorRgb BLACK;
	static const ColorRgb RED;
	static const ColorRgb GREEN;
	static const ColorRgb BLUE;
	static const ColorRgb YELLOW;
	static const ColorRgb WHITE;

	constexpr ColorRgb() = default;
	constexpr ColorRgb(uint8_t r, uint8_t g, uint8_t b) : red(r), green(g), blue(b) {}

	constexpr bool operator==(const ColorRgb& other) const
	{
		return red == other.red && green == other.green && blue == other.blue;
	}
	constexpr bool operator!=(const ColorRgb& other) const { return !(*this == other); }

	QString toQString() const
	{
		return QString("(%1,%2,%3)").arg(red).arg(green).arg(blue);
	}
};

static_assert(sizeof(ColorRgb) == 3, "ColorRgb must be exactly three packed bytes");

// Being inline, these definitions may appear in every source file that includes the header without
// duplicate symbols.
inline constexpr ColorRgb ColorRgb::BLACK{ 0, 0, 0 };
inline constexpr ColorRgb ColorRgb::RED{ 255, 0, 0 };
inline constexpr ColorRgb ColorRgb::GREEN{ 0, 255, 0 };
inline constexpr ColorRgb ColorRgb::BLUE{ 0, 0, 255 };
inline constexpr ColorRgb ColorRgb::YELLOW{ 255, 255, 0 };
inline constexpr ColorRgb ColorRgb::WHITE{ 255, 255, 255 };

inline std::ostream& operator<<(std::ostream& os, const ColorRgb& color)
{
	// Without the int casts the stream would print each uint8_t as a character, not a number.
	return os << "{" << int(color.red) << "," << int(color.green) << "," << int(color.blue) << "}";
}

Q_DECLARE_METATYPE(ColorRgb)
