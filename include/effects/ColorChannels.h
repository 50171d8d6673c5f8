#pragma once

// A colour as three int channels (red, green, blue) and back, for arithmetic
// that works channel by channel.

#include <utils/ColorRgb.h>

#include <algorithm>
#include <array>

using ColorChannels = std::array<int, 3>;

inline ColorChannels channelsOf(const ColorRgb& color)
{
	return { color.red, color.green, color.blue };
}

// Each channel limited to 0..255.
inline ColorRgb colorOf(const ColorChannels& channels)
{
	auto byte = [](int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); };
	return { byte(channels[0]), byte(channels[1]), byte(channels[2]) };
}
