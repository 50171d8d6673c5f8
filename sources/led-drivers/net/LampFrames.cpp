/*
 * Builds and reads the byte messages of several network lamps; nothing here sends or receives. For
 * pixel data the work is split in two: one function lays out a message with its fixed fields, and
 * another later writes colours into the same buffer, taking the number of LEDs or panels from the
 * buffer's size. Such a setter therefore needs a buffer made by its matching builder. Multi-byte
 * numbers are written big-endian. The last functions take apart lamp replies, discovery texts and
 * looked-up host names.
 */
#include <led-drivers/net/LampFrames.h>

#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

namespace lampframes {

namespace {

void put16(char* at, uint16_t value)
{
	qToBigEndian<quint16>(value, at);
}

void put32(char* at, uint32_t value)
{
	qToBigEndian<quint32>(value, at);
}

// An index past the end reads as 0, so optional reply fields need no size check of their own.
uint8_t byteAt(const QByteArray& bytes, qsizetype index)
{
	return index < bytes.size() ? static_cast<uint8_t>(bytes.at(index)) : 0;
}

// The shortest form with at most four significant digits.
QByteArray shortNumber(double value)
{
	return QByteArray::number(value, 'g', 4);
}

// A zero-filled request command of `length` bytes with bytes 9 to 13 set.
QByteArray cololightRequest(int length, uint8_t b9, uint8_t sequence, uint8_t b11, uint8_t b12, uint8_t b13)
{
	// The length must be at least 14, because bytes up to index 13 are set below.
	QByteArray command(length, '\0');
	command[9] = static_cast<char>(b9);
	command[10] = static_cast<char>(sequence);
	command[11] = static_cast<char>(b11);
	command[12] = static_cast<char>(b12);
	command[13] = static_cast<char>(b13);
	return command;
}

constexpr size_t COLOLIGHT_LENGTH_FIELD = 6;
// The bytes after the length field that are not part of the command.
constexpr uint32_t COLOLIGHT_LENGTH_EXTRA = 17;
constexpr size_t COLOLIGHT_BYTES_PER_LED = 5;

constexpr qsizetype REPLY_MIN_SIZE = 10;
constexpr qsizetype REPLY_STATUS = 27;
constexpr qsizetype REPLY_ORIGINAL_VERB = 36;
constexpr qsizetype REPLY_FAILED_REQUEST = 37;
constexpr qsizetype REPLY_PAYLOAD_LENGTH = 38;
constexpr qsizetype REPLY_PAYLOAD = 39;

} // namespace

// ---------------------------------------------------------------- Open Pixel Control

QByteArray opcPixelMessage(uint8_t channel, int ledCount)
{
	// A negative count is treated as 0 and gives a message of just the header.
	const int leds = std::max(0, ledCount);
	QByteArray message(static_cast<qsizetype>(OPC_HEADER_SIZE) + 3 * leds, '\0');
	message[0] = static_cast<char>(channel);
	message[1] = static_cast<char>(OPC_SET_PIXELS);
	// The length field counts colour bytes, not LEDs: 10 LEDs give 30. Its 16 bits have room for
	// 21845 LEDs.
	put16(message.data() + 2, static_cast<uint16_t>(3 * leds));
	return message;
}

size_t opcSetPixels(QByteArray& message, const std::vector<ColorRgb>& colors)
{
	// The message must hold at least the header, or this unsigned subtraction wraps around.
	// Colours beyond the capacity are ignored, and LEDs without a colour keep their previous
	// bytes. The copy relies on ColorRgb being three bytes in red, green, blue order.
	const size_t capacity = (static_cast<size_t>(message.size()) - OPC_HEADER_SIZE) / 3;
	const size_t count = std::min(capacity, colors.size());
	if (count > 0)
		std::memcpy(message.data() + OPC_HEADER_SIZE, colors.data(), 3 * count);
	return count;
}

QByteArray opcSystemExclusive(uint16_t systemId, uint16_t messageId, const QByteArray& payload)
{
	// The length covers the two ids as well as the payload, so at most 65531 payload bytes fit.
	// Anything longer yields an empty message, which the caller has to check for.
	const qsizetype length = payload.size() + 4;
	if (length > std::numeric_limits<uint16_t>::max())
		return QByteArray();

	QByteArray message(8, '\0');
	message[0] = 0;
	message[1] = static_cast<char>(OPC_SYSTEM_EXCLUSIVE);
	put16(message.data() + 2, static_cast<uint16_t>(length));
	put16(message.data() + 4, systemId);
	put16(message.data() + 6, messageId);
	message.append(payload);
	return message;
}

QByteArray fadeCandyColorCorrection(double gamma, double red, double green, double blue)
{
	// Gamma 2.5 and three factors of 1.0 give {"gamma": 2.5, "whitepoint": [1, 1, 1]}.
	return "{\"gamma\": " + shortNumber(gamma) + ", \"whitepoint\": [" + shortNumber(red) + ", " + shortNumber(green) +
		   ", " + shortNumber(blue) + "]}";
}

uint8_t fadeCandyFirmwareConfig(bool ditheringDisabled, bool interpolationDisabled, bool manualLed, bool ledOn)
{
	// Each flag has its own bit: dithering disabled together with a manual LED gives 0x05.
	return static_cast<uint8_t>((ditheringDisabled ? 0x01 : 0) | (interpolationDisabled ? 0x02 : 0) |
								(manualLed ? 0x04 : 0) | (ledOn ? 0x08 : 0));
}

// ---------------------------------------------------------------- AtmoOrb

std::array<uint8_t, ATMOORB_DATAGRAM_SIZE> atmoOrbDatagram(uint8_t command, uint8_t orbId, const ColorRgb& color)
{
	return { 0xC0, 0xFF, 0xEE, command, orbId, color.red, color.green, color.blue };
}

// ---------------------------------------------------------------- Nanoleaf

size_t nanoleafDatagramSize(size_t panelCount)
{
	return NANOLEAF_HEADER_SIZE + NANOLEAF_PANEL_SIZE * panelCount;
}

QByteArray nanoleafDatagram(const std::vector<int>& panelIds)
{
	// Each panel record holds the id in bytes 0 and 1, the colour in 2 to 4, white in 5 and the
	// transition time in 6 and 7. nanoleafSetColors() later changes the colour bytes alone.
	QByteArray datagram(static_cast<qsizetype>(nanoleafDatagramSize(panelIds.size())), '\0');
	put16(datagram.data(), static_cast<uint16_t>(panelIds.size()));
	char* panel = datagram.data() + NANOLEAF_HEADER_SIZE;
	for (int id : panelIds)
	{
		put16(panel, static_cast<uint16_t>(id));
		// Colour and white stay 0; transition time 1 (100 ms steps).
		put16(panel + 6, 1);
		panel += NANOLEAF_PANEL_SIZE;
	}
	return datagram;
}

void nanoleafSetColors(QByteArray& datagram, int startPos, int endPos, const std::vector<ColorRgb>& colors)
{
	const size_t panels = (static_cast<size_t>(datagram.size()) - NANOLEAF_HEADER_SIZE) / NANOLEAF_PANEL_SIZE;
	char* panel = datagram.data() + NANOLEAF_HEADER_SIZE;
	// Counts the panels inside the range, so colours are taken from the start of the list: with
	// startPos 2, panel 2 gets colors[0]. Panels outside the range, or left without a colour, turn
	// black.
	size_t next = 0;
	for (size_t k = 0; k < panels; ++k, panel += NANOLEAF_PANEL_SIZE)
	{
		const int position = static_cast<int>(k);
		ColorRgb color = ColorRgb::BLACK;
		if (position >= startPos && position <= endPos)
		{
			if (next < colors.size())
				color = colors[next];
			++next;
		}
		panel[2] = static_cast<char>(color.red);
		panel[3] = static_cast<char>(color.green);
		panel[4] = static_cast<char>(color.blue);
	}
}

// ---------------------------------------------------------------- Cololight

QByteArray cololightDatagram(uint16_t appId, uint8_t sequence, const QByteArray& command)
{
	QByteArray datagram(static_cast<qsizetype>(COLOLIGHT_COMMAND_OFFSET), '\0');
	datagram[0] = 'S';
	datagram[1] = 'Z';
	datagram[2] = '0';
	datagram[3] = '0';
	// The command has to be in place before the header is set, because the length is derived from
	// the datagram's size.
	datagram.append(command);
	cololightSetHeader(datagram, appId, sequence);
	return datagram;
}

void cololightSetHeader(QByteArray& datagram, uint16_t appId, uint8_t sequence)
{
	// A 14-byte command gives a length field of 31. The datagram must already reach the command
	// offset. As only header fields are written, the function can also renew the sequence of a
	// finished datagram.
	const uint32_t commandLength = static_cast<uint32_t>(datagram.size()) - COLOLIGHT_COMMAND_OFFSET;
	put16(datagram.data() + 4, appId);
	put32(datagram.data() + COLOLIGHT_LENGTH_FIELD, commandLength + COLOLIGHT_LENGTH_EXTRA);
	datagram[COLOLIGHT_HEADER_SIZE] = static_cast<char>(sequence);
}

QByteArray cololightGetInfo(uint8_t sequence)
{
	return cololightRequest(14, 0x0B, sequence, 0x02, 0x86, 0x01);
}

QByteArray cololightSetColor(uint8_t sequence, uint32_t word)
{
	// The 14 common bytes are followed by the four bytes of the colour word.
	QByteArray command = cololightRequest(18, 0x04, sequence, 0x06, 0x02, 0xFF);
	put32(command.data() + 14, word);
	return command;
}

QByteArray cololightSwitch(uint8_t sequence, bool on)
{
	// The state is sent twice: as 0x81 or 0x80 in byte 13 and as 1 or 0 in byte 14.
	QByteArray command = cololightRequest(15, 0x04, sequence, 0x03, 0x01, on ? 0x81 : 0x80);
	command[14] = on ? 1 : 0;
	return command;
}

QByteArray cololightControl(uint8_t sequence, bool on)
{
	return cololightRequest(14, 0x07, sequence, 0x02, 0x02, on ? 0x81 : 0x80);
}

QByteArray cololightDirect(uint8_t value)
{
	QByteArray command(3, '\0');
	command[0] = 0x04;
	command[1] = static_cast<char>(value);
	command[2] = static_cast<char>(0xD7);
	return command;
}

QByteArray cololightFrameTemplate(int ledCount, int beadsPerLed)
{
	const int leds = std::max(0, ledCount);
	QByteArray frame(1 + static_cast<qsizetype>(COLOLIGHT_BYTES_PER_LED) * leds, '\0');
	frame[0] = 0x02;
	for (int i = 0; i < leds; ++i)
	{
		// Each LED has a first bead, a last bead and three colour bytes. With 3 beads per LED, LED
		// 0 covers beads 1 to 3 and LED 1 covers 4 to 6.
		char* led = frame.data() + 1 + COLOLIGHT_BYTES_PER_LED * static_cast<size_t>(i);
		// Bead numbers are one byte each: only the low 8 bits are sent.
		led[0] = static_cast<char>((beadsPerLed * i + 1) & 0xFF);
		led[1] = static_cast<char>((beadsPerLed * (i + 1)) & 0xFF);
	}
	return frame;
}

void cololightSetColors(QByteArray& datagram, const std::vector<ColorRgb>& colors)
{
	const size_t frameBytes = static_cast<size_t>(datagram.size()) - COLOLIGHT_COMMAND_OFFSET;
	// The frame's leading byte is not part of an LED record, hence the 1 taken off here and the 1
	// added to the pointer below. LEDs without a colour are set to black, so no old colour stays.
	const size_t leds = (frameBytes - 1) / COLOLIGHT_BYTES_PER_LED;
	char* led = datagram.data() + COLOLIGHT_COMMAND_OFFSET + 1;
	for (size_t j = 0; j < leds; ++j, led += COLOLIGHT_BYTES_PER_LED)
	{
		const ColorRgb& color = (j < colors.size()) ? colors[j] : ColorRgb::BLACK;
		led[2] = static_cast<char>(color.red);
		led[3] = static_cast<char>(color.green);
		led[4] = static_cast<char>(color.blue);
	}
}

CololightReply cololightParseReply(const QByteArray& datagram)
{
	CololightReply reply;
	// Too short to be read at all: the reply keeps its default values.
	if (datagram.size() < REPLY_MIN_SIZE)
		return reply;

	reply.appId = static_cast<uint16_t>((byteAt(datagram, 4) << 8) | byteAt(datagram, 5));
	// The status byte at index 27 must exist; otherwise a cut-off reply would read as status 0,
	// which means success.
	if (datagram.size() <= REPLY_STATUS)
	{
		reply.kind = CololightReply::Kind::Malformed;
		return reply;
	}

	reply.status = byteAt(datagram, REPLY_STATUS);
	if (reply.status != 0)
	{
		reply.kind = CololightReply::Kind::Failure;
		// A failure reply may end before these fields, which then read as 0. The verb is stored
		// with 0x80 added, so 0x04 becomes 0x84.
		reply.failedRequest = byteAt(datagram, REPLY_FAILED_REQUEST);
		reply.originalVerb = static_cast<uint8_t>(byteAt(datagram, REPLY_ORIGINAL_VERB) + 0x80);
		return reply;
	}

	// A size of 39 is enough, since the length byte at index 38 is then the last one and the
	// payload may be empty. A length of 5 needs 44 bytes, and a shorter datagram is malformed.
	if (reply.appId == COLOLIGHT_REPLY_WITH_DATA && datagram.size() >= REPLY_PAYLOAD)
	{
		const qsizetype length = byteAt(datagram, REPLY_PAYLOAD_LENGTH);
		if (REPLY_PAYLOAD + length > datagram.size())
		{
			reply.kind = CololightReply::Kind::Malformed;
			return reply;
		}
		reply.hasPayload = true;
		reply.payload = datagram.mid(REPLY_PAYLOAD, length);
	}
	reply.kind = CololightReply::Kind::Success;
	return reply;
}

QMap<QString, QString> cololightDiscoveryFields(const QByteArray& datagram)
{
	QMap<QString, QString> fields;
	const QStringList lines = QString::fromUtf8(datagram).split(QChar('\n'), Qt::SkipEmptyParts);
	for (const QString& rawLine : lines)
	{
		// simplified() also removes the carriage return of a "\r\n" line end. The line is cut at
		// its first "=", so a value may contain more of them; a repeated key keeps its last value.
		const QString line = rawLine.simplified();
		const qsizetype equals = line.indexOf(QChar('='));
		if (equals < 0)
			continue;
		fields.insert(line.left(equals).trimmed().toLower(), line.mid(equals + 1).trimmed());
	}
	return fields;
}

// ---------------------------------------------------------------- discovery

HostNameParts splitHostName(const QString& lookedUpName, const QString& localDomain, const QString& address)
{
	// A known domain decides alone: "lamp.lan" with domain "lan" gives "lamp" and "lan".
	if (!localDomain.isEmpty())
		return { QString(lookedUpName).remove("." + localDomain), localDomain };

	// This must come before the cut at the first dot, which would split a numeric address in the
	// middle.
	if (!address.isEmpty() && lookedUpName.startsWith(address))
	{
		QString domain = lookedUpName.mid(address.size());
		if (domain.startsWith(QChar('.')))
			domain.remove(0, 1);
		return { address, domain };
	}

	const qsizetype dot = lookedUpName.indexOf(QChar('.'));
	// A name without a dot is returned as both host and domain.
	if (dot < 0)
		return { lookedUpName, lookedUpName };
	return { lookedUpName.left(dot), lookedUpName.mid(dot + 1) };
}

} // namespace lampframes
