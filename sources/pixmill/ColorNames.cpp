/*
 * Turns a color name into RGB by a linear, case-sensitive search of a small constant table.
 */
#include <pixmill/pixmill.h>

#include <array>
#include <string_view>

namespace {

struct NamedColor
{
	std::string_view name;
	ColorRgb color;
};

constexpr std::array<NamedColor, 7> NAMED_COLORS{ {
	{ "white", { 255, 255, 255 } },
	{ "red", { 255, 0, 0 } },
	{ "green", { 0, 255, 0 } },
	{ "blue", { 0, 0, 255 } },
	{ "yellow", { 255, 255, 0 } },
	{ "magenta", { 255, 0, 255 } },
	{ "cyan", { 0, 255, 255 } },
} };

} // namespace

namespace pixmill {

ColorRgb colorRgbfromString(const std::string& colorName)
{
	for (const NamedColor& entry : NAMED_COLORS)
	{
		if (entry.name == colorName)
			return entry.color;
	}
	// Unknown or empty names also get white, so callers cannot tell them from a real "white".
	return ColorRgb{ 255, 255, 255 };
}

} // namespace pixmill
