#pragma once

// A request of the protobuf image server, framed as a client sends it: a
// picture of `width` x `height` at priority 150 (every pixel the same grey).

#include <QByteArray>

#include <cstdint>

namespace testsupport {

inline QByteArray protoPicture(int width, int height)
{
	const auto varint = [](uint64_t value) {
		QByteArray bytes;
		do
		{
			uint8_t byte = value & 0x7f;
			value >>= 7;
			bytes.append(char(value != 0 ? byte | 0x80 : byte));
		} while (value != 0);
		return bytes;
	};
	const QByteArray pixels(width * height * 3, '\x20');
	// priority 150, width, height, data
	const QByteArray image = "\x08" + varint(150) + "\x10" + varint(width) + "\x18" + varint(height) + "\x22"
		+ varint(pixels.size()) + pixels;
	// command 1, the image request as extension 11
	const QByteArray request = QByteArray("\x08\x01", 2) + "\x5a" + varint(image.size()) + image;
	const auto length = static_cast<uint32_t>(request.size());
	QByteArray frame;
	frame.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
	return frame + request;
}

} // namespace testsupport
