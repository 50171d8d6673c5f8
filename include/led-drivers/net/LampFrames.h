#pragma once

// Byte layouts of Open Pixel Control (with the FadeCandy configuration
// messages), AtmoOrb, Nanoleaf external control (version 2) and Cololight.
// Pure functions without socket and logging: the drivers keep their buffers
// from frame to frame, and every layout can be checked byte for byte. Every
// reader of a reply is bounded by the reply's own size.

#include <utils/ColorRgb.h>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lampframes {

// ---------------------------------------------------------------- Open Pixel Control

constexpr size_t OPC_HEADER_SIZE = 4;
constexpr uint8_t OPC_SET_PIXELS = 0x00;
constexpr uint8_t OPC_SYSTEM_EXCLUSIVE = 0xFF;
constexpr uint16_t FADECANDY_SYSTEM_ID = 0x0001;
constexpr uint16_t FADECANDY_COLOR_CORRECTION = 0x0001;
constexpr uint16_t FADECANDY_FIRMWARE_CONFIG = 0x0002;

// A set-pixels message for ledCount LEDs: header (channel, command 0, data
// length high byte first) and black pixels.
QByteArray opcPixelMessage(uint8_t channel, int ledCount);

// Copies the colours into the pixels of a message from opcPixelMessage, at
// most as many as the message holds. Returns the number of LEDs copied.
size_t opcSetPixels(QByteArray& message, const std::vector<ColorRgb>& colors);

// A system-exclusive message on channel 0: length (payload + 4), system id,
// message id, payload. Empty when the payload does not fit the 16-bit length.
QByteArray opcSystemExclusive(uint16_t systemId, uint16_t messageId, const QByteArray& payload);

// The colour-correction text, each number in its shortest form with at most
// four significant digits: {"gamma": 2.5, "whitepoint": [1, 0.502, 0]}.
QByteArray fadeCandyColorCorrection(double gamma, double red, double green, double blue);

// The firmware-configuration byte: bit 0 dithering off, bit 1 interpolation
// off, bit 2 manual LED control, bit 3 LED on.
uint8_t fadeCandyFirmwareConfig(bool ditheringDisabled, bool interpolationDisabled, bool manualLed, bool ledOn);

// ---------------------------------------------------------------- AtmoOrb

constexpr size_t ATMOORB_DATAGRAM_SIZE = 8;
constexpr uint8_t ATMOORB_COLOR_SMOOTHED = 2;
constexpr uint8_t ATMOORB_COLOR_DIRECT = 4;
constexpr uint8_t ATMOORB_DISCOVER = 8;
constexpr uint8_t ATMOORB_IDENTIFY = 9;

// C0 FF EE, command, orb id, red, green, blue.
std::array<uint8_t, ATMOORB_DATAGRAM_SIZE> atmoOrbDatagram(uint8_t command, uint8_t orbId, const ColorRgb& color);

// ---------------------------------------------------------------- Nanoleaf

constexpr size_t NANOLEAF_HEADER_SIZE = 2;
constexpr size_t NANOLEAF_PANEL_SIZE = 8;

size_t nanoleafDatagramSize(size_t panelCount);

// A datagram for these panels: the count, then per panel its id, black,
// white 0 and transition time 1, all multi-byte fields high byte first.
QByteArray nanoleafDatagram(const std::vector<int>& panelIds);

// Sets the colours of a datagram from nanoleafDatagram: positions below
// startPos or above endPos are black, the others take the colours in order
// from the first; positions past the last colour are black too.
void nanoleafSetColors(QByteArray& datagram, int startPos, int endPos, const std::vector<ColorRgb>& colors);

// ---------------------------------------------------------------- Cololight

constexpr size_t COLOLIGHT_HEADER_SIZE = 26;
constexpr size_t COLOLIGHT_COMMAND_OFFSET = COLOLIGHT_HEADER_SIZE + 1;
constexpr uint16_t COLOLIGHT_REQUEST = 0;
constexpr uint16_t COLOLIGHT_DIRECT = 1;
constexpr uint16_t COLOLIGHT_REPLY_WITH_DATA = 0x8000;
constexpr int COLOLIGHT_BEADS_PER_PLUS_LED = 19;
constexpr int COLOLIGHT_STRIP_LED_MULTIPLE = 30;
constexpr uint16_t COLOLIGHT_NO_BEAD_COUNT = 0xFFFF;

// One datagram: "SZ00", application id, length (command + 17), 16 zero
// bytes, the sequence byte, the command.
QByteArray cololightDatagram(uint16_t appId, uint8_t sequence, const QByteArray& command);

// Sets application id, length and sequence of a datagram whose command
// (from COLOLIGHT_COMMAND_OFFSET on) is already in place.
void cololightSetHeader(QByteArray& datagram, uint16_t appId, uint8_t sequence);

// Request-reply commands (application id 0); byte 10 repeats the sequence.
QByteArray cololightGetInfo(uint8_t sequence);
QByteArray cololightSetColor(uint8_t sequence, uint32_t word);
QByteArray cololightSwitch(uint8_t sequence, bool on);
QByteArray cololightControl(uint8_t sequence, bool on);
// The direct command (application id 1).
QByteArray cololightDirect(uint8_t value);

// The direct colour frame: 0x02, then per LED first bead, last bead (low
// bytes) and black; LED i covers beads k*i + 1 to k*(i + 1).
QByteArray cololightFrameTemplate(int ledCount, int beadsPerLed);

// Puts the colours into a frame (a whole datagram with the template from
// COLOLIGHT_COMMAND_OFFSET on), at most as many as it has LEDs; LEDs past
// the last colour are black.
void cololightSetColors(QByteArray& datagram, const std::vector<ColorRgb>& colors);

// One reply of the lamp.
struct CololightReply
{
	enum class Kind
	{
		// Under 10 bytes: not an answer at all.
		Ignored,
		// Too short for its status byte, or its payload length runs past its end.
		Malformed,
		Failure,
		Success
	};

	Kind kind = Kind::Ignored;
	uint16_t appId = 0;
	uint8_t status = 0;
	// Of a failure: the request that failed and the original verb (byte 36 + 0x80);
	// 0 when the reply ends before them.
	uint8_t failedRequest = 0;
	uint8_t originalVerb = 0;
	// Of a success that carries data; empty otherwise.
	bool hasPayload = false;
	QByteArray payload;
};

CololightReply cololightParseReply(const QByteArray& datagram);

// The key=value lines of a discovery answer: keys trimmed and lower-cased,
// values trimmed, the last of equal keys kept.
QMap<QString, QString> cololightDiscoveryFields(const QByteArray& datagram);

// ---------------------------------------------------------------- discovery

// Host name and domain of a discovered device, from the name a reverse
// look-up of its address gave: with a local domain, the name without
// "." + that domain and the domain; with `address` given and the name
// beginning with it, the address and the rest after one '.'; otherwise the
// parts before and after the first '.' (the whole name for both without one).
struct HostNameParts
{
	QString hostName;
	QString domain;
};
HostNameParts splitHostName(const QString& lookedUpName, const QString& localDomain, const QString& address = QString());

} // namespace lampframes
