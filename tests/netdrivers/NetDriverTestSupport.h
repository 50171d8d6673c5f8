#pragma once

// Frames and byte helpers shared by the network driver tests.

#include <utils/ColorRgb.h>

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace nettest {

// LED i has the colour (i, 3i, 7i) modulo 256: neighbouring bytes differ, so
// a byte out of place shows.
inline std::vector<ColorRgb> countingFrame(int ledCount)
{
	std::vector<ColorRgb> frame(static_cast<size_t>(ledCount));
	for (int i = 0; i < ledCount; ++i)
		frame[static_cast<size_t>(i)] = ColorRgb(uint8_t(i), uint8_t(i * 3), uint8_t(i * 7));
	return frame;
}

// The RGB bytes of `count` LEDs of the frame from `firstLed` on.
inline QByteArray frameBytes(const std::vector<ColorRgb>& frame, size_t firstLed, size_t count)
{
	return QByteArray(reinterpret_cast<const char*>(frame.data()) + 3 * firstLed, qsizetype(3 * count));
}

inline uint8_t byteAt(const QByteArray& bytes, int index)
{
	return static_cast<uint8_t>(bytes.at(index));
}

// A big-endian 16-bit number at index.
inline int be16(const QByteArray& bytes, int index)
{
	return (byteAt(bytes, index) << 8) | byteAt(bytes, index + 1);
}

} // namespace nettest
