// The wire formats of OPC/FadeCandy, AtmoOrb, Nanoleaf and Cololight, byte
// for byte, and the readers of Cololight replies and discovery answers.

#include <led-drivers/net/LampFrames.h>

#include <gtest/gtest.h>

using namespace lampframes;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the expected
// strings only set the fields apart.
QByteArray hex(const char* text)
{
	return QByteArray::fromHex(text);
}

} // namespace

TEST(LampFrames, OpenPixelControl)
{
	QByteArray message = opcPixelMessage(3, 2);
	// The length field counts colour bytes, so two pixels give 0006. The return value of
	// opcSetPixels is the number of pixels written: of the three colours below, the third has no
	// room and is dropped.
	EXPECT_EQ(message, hex("03000006 000000 000000"));
	EXPECT_EQ(opcSetPixels(message, { ColorRgb(1, 2, 3), ColorRgb(4, 5, 6), ColorRgb(7, 8, 9) }), 2u);
	EXPECT_EQ(message, hex("03000006 010203 040506"));
	// A shorter frame leaves the LEDs it does not reach as they were.
	EXPECT_EQ(opcSetPixels(message, { ColorRgb(9, 9, 9) }), 1u);
	EXPECT_EQ(message, hex("03000006 090909 040506"));

	// The length 0005 covers two bytes of system id, two of command id and the single data byte.
	EXPECT_EQ(opcSystemExclusive(FADECANDY_SYSTEM_ID, FADECANDY_FIRMWARE_CONFIG, QByteArray(1, 0x0C)),
		hex("00ff0005 0001 0002 0c"));
	// The length field has 16 bits and includes the four id bytes. 65532 data bytes would need
	// 65536, so the message comes back empty; 65531 give exactly ffff and still fit.
	EXPECT_TRUE(opcSystemExclusive(1, 1, QByteArray(65532, 'x')).isEmpty());
	EXPECT_EQ(opcSystemExclusive(1, 1, QByteArray(65531, 'x')).left(4), hex("00ffffff"));
}

TEST(LampFrames, FadeCandyConfiguration)
{
	// The JSON is compared as text, so the rounding counts too: 128 / 255 = 0.50196 is written as
	// 0.502, and whole numbers carry no decimal point.
	EXPECT_EQ(fadeCandyColorCorrection(2.5, 1.0, 128 / 255.0, 0.0), R"({"gamma": 2.5, "whitepoint": [1, 0.502, 0]})");
	EXPECT_EQ(fadeCandyColorCorrection(1.0, 200 / 255.0, 1.0, 1.0), R"({"gamma": 1, "whitepoint": [0.7843, 1, 1]})");

	struct Case
	{
		// Each flag owns one bit, in this order from 0x01 to 0x08. The first and last flags
		// together give 0x01 + 0x08 = 0x09.
		bool ditheringDisabled, interpolationDisabled, manualLed, ledOn;
		uint8_t expected;
	} cases[] = {
		{ true, true, false, false, 0x03 },
		{ false, false, true, true, 0x0C },
		{ true, false, false, true, 0x09 },
		{ false, true, true, false, 0x06 },
	};
	for (const Case& c : cases)
		EXPECT_EQ(fadeCandyFirmwareConfig(c.ditheringDisabled, c.interpolationDisabled, c.manualLed, c.ledOn), c.expected);
}

TEST(LampFrames, AtmoOrbAndNanoleaf)
{
	const auto identify = atmoOrbDatagram(ATMOORB_IDENTIFY, 12, ColorRgb::BLACK);
	EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(identify.data()), int(identify.size())), hex("c0ffee090c000000"));

	// Two bytes of panel count, then eight per panel: the id with its high byte first (101 is
	// 0065), three colour bytes and a tail of 000001. Three panels take 2 + 3 * 8 = 26 bytes.
	QByteArray datagram = nanoleafDatagram({ 101, 0x1234, 7 });
	ASSERT_EQ(datagram.size(), 26);
	EXPECT_EQ(datagram, hex("0003 0065000000000001 1234000000000001 0007000000000001"));
	// The two numbers are the first and last panel to colour, both included. One colour fills
	// panel 1 alone; the later call with 0 and 2 fills three panels and drops its fourth colour.
	nanoleafSetColors(datagram, 1, 2, { ColorRgb(1, 2, 3) });
	EXPECT_EQ(datagram, hex("0003 0065000000000001 1234010203000001 0007000000000001"));
	nanoleafSetColors(datagram, 0, 2, { ColorRgb(4, 5, 6), ColorRgb(7, 8, 9), ColorRgb(1, 1, 1), ColorRgb(2, 2, 2) });
	EXPECT_EQ(datagram, hex("0003 0065040506000001 1234070809000001 0007010101000001"));
}

TEST(LampFrames, CololightCommands)
{
	// After nine zero bytes and the command byte come the sequence number and the count of bytes
	// that follow. In setColor, 06 covers 02, ff and the four colour bytes. The direct command has
	// no such prefix.
	struct Case
	{
		const char* name;
		QByteArray command;
		QByteArray expected;
	} cases[] = {
		{ "getInfo", cololightGetInfo(5), hex("000000000000000000 0b 05 02 86 01") },
		{ "setColor", cololightSetColor(6, 0x04810130), hex("000000000000000000 04 06 06 02 ff 04810130") },
		{ "switch on", cololightSwitch(7, true), hex("000000000000000000 04 07 03 01 81 01") },
		{ "switch off", cololightSwitch(8, false), hex("000000000000000000 04 08 03 01 80 00") },
		{ "control off", cololightControl(9, false), hex("000000000000000000 07 09 02 02 80") },
		{ "direct", cololightDirect(0), hex("0400d7") },
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.command.toHex(' '), c.expected.toHex(' ')) << c.name;

	const QByteArray datagram = cololightDatagram(COLOLIGHT_REQUEST, 5, cololightGetInfo(5));
	// The length 0000001f counts what follows it: 16 zero bytes, one sequence byte and the 14
	// bytes of the command, 31 in all.
	EXPECT_EQ(datagram.toHex(' '), hex("535a3030 0000 0000001f 00000000000000000000000000000000 05"
									   "000000000000000000 0b 05 02 86 01")
									   .toHex(' '));

	// A Plus of 190 beads: ten LEDs of 19 beads each.
	const QByteArray plus = cololightFrameTemplate(10, COLOLIGHT_BEADS_PER_PLUS_LED);
	// One leading byte, then five per LED: first bead, last bead and three colour bytes, so 1 + 10
	// * 5 = 51. Beads count from 1, which puts the tenth LED at 172 to 190, ac to be.
	ASSERT_EQ(plus.size(), 51);
	EXPECT_EQ(plus.left(11), hex("02 0113000000 1426000000"));
	EXPECT_EQ(plus.right(5), hex("acbe000000"));
	// Bead numbers past 255 keep their low byte.
	EXPECT_EQ(cololightFrameTemplate(15, 19).mid(1 + 5 * 14, 2), hex("0b1d"));

	QByteArray frame = cololightDatagram(COLOLIGHT_DIRECT, 0, cololightFrameTemplate(2, 1));
	// The colours go straight into the finished datagram, past its header, and the third finds no
	// LED. The header is rewritten afterwards with sequence number 9, which leaves the colours in
	// place.
	cololightSetColors(frame, { ColorRgb(1, 2, 3), ColorRgb(4, 5, 6), ColorRgb(7, 8, 9) });
	cololightSetHeader(frame, COLOLIGHT_DIRECT, 9);
	EXPECT_EQ(frame.mid(4).toHex(' '), hex("0001 0000001c 00000000000000000000000000000000 09 02 0101010203 0202040506")
										   .toHex(' '));
	// A shorter frame leaves the rest black.
	cololightSetColors(frame, { ColorRgb(7, 7, 7) });
	// The second LED held 040506 from the call before and is now cleared, unlike in opcSetPixels,
	// where unreached pixels keep their colour.
	EXPECT_EQ(frame.right(10), hex("0101070707 0202000000"));
}

TEST(LampFrames, CololightRepliesAreReadWithinTheirSize)
{
	auto reply = [](int size, uint16_t appId, uint8_t status) {
		QByteArray datagram(size, '\0');
		datagram[4] = char(appId >> 8);
		datagram[5] = char(appId & 0xFF);
		// Byte 27 exists only from a size of 28 on; the 27-byte case depends on the status being
		// absent.
		if (size > 27)
			datagram[27] = char(status);
		return datagram;
	};
	QByteArray withData = reply(39, 0x8000, 0);
	// Byte 38 holds the length of the data that starts at byte 39. With three bytes appended the
	// datagram ends at 42, so a length of 4 reaches one byte too far.
	withData[38] = 3;
	withData.append(hex("0000be"));
	QByteArray pastTheEnd = withData;
	pastTheEnd[38] = 4;
	QByteArray failure = reply(38, 0x8000, 16);
	failure[36] = char(0x85);
	failure[37] = 0x0b;

	using Kind = CololightReply::Kind;
	struct Case
	{
		const char* name;
		QByteArray datagram;
		Kind kind;
		bool hasPayload;
		QByteArray payload;
	} cases[] = {
		{ "9 bytes", reply(9, 0, 0), Kind::Ignored, false, {} },
		{ "27 bytes: no status", reply(27, 0, 0), Kind::Malformed, false, {} },
		{ "28 bytes, status 0", reply(28, 0, 0), Kind::Success, false, {} },
		{ "38 bytes with data id: no length", reply(38, 0x8000, 0), Kind::Success, false, {} },
		{ "data", withData, Kind::Success, true, hex("0000be") },
		{ "length past the end", pastTheEnd, Kind::Malformed, false, {} },
		{ "failure", failure, Kind::Failure, false, {} },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const CololightReply parsed = cololightParseReply(c.datagram);
		EXPECT_EQ(parsed.kind, c.kind);
		EXPECT_EQ(parsed.hasPayload, c.hasPayload);
		EXPECT_EQ(parsed.payload, c.payload);
	}

	const CololightReply failed = cololightParseReply(failure);
	EXPECT_EQ(failed.status, 16);
	EXPECT_EQ(failed.failedRequest, 0x0b);
	EXPECT_EQ(failed.originalVerb, 0x05);
	EXPECT_EQ(failed.appId, 0x8000);
	// A failure that ends before bytes 36 and 37.
	const CololightReply cut = cololightParseReply(reply(30, 0, 3));
	EXPECT_EQ(cut.kind, Kind::Failure);
	EXPECT_EQ(cut.failedRequest, 0);
	// The verb is byte 36 with its top bit flipped: 0x85 gives 0x05 above, and here the absent
	// byte counts as 0 and gives 0x80.
	EXPECT_EQ(cut.originalVerb, 0x80);
}

TEST(LampFrames, CololightDiscoveryAnswer)
{
	// Keys are lowercased, runs of blanks shrink to one, and only the first equals sign splits a
	// line. Lines without one are skipped, and a repeated key keeps its last value, which leaves
	// four fields.
	const QMap<QString, QString> fields =
		cololightDiscoveryFields("mod=OD_WE_QUAN\r\n\n  SubKey  =  C32 \nname = Living  room = 2\nno equals\nsn=1\nsn=2\n");
	EXPECT_EQ(fields.value("mod"), "OD_WE_QUAN");
	EXPECT_EQ(fields.value("subkey"), "C32");
	EXPECT_EQ(fields.value("name"), "Living room = 2");
	EXPECT_EQ(fields.value("sn"), "2");
	EXPECT_EQ(fields.size(), 4);
}

TEST(LampFrames, HostNameOfADiscoveredDevice)
{
	// A known local domain is cut off the end of the name. A name that begins with the address
	// keeps the address whole, since its dots separate no domain. Otherwise the first dot splits,
	// and "localhost", having none, serves as both parts.
	struct Case
	{
		QString lookedUp;
		QString localDomain;
		QString address;
		QString hostName;
		QString domain;
	} cases[] = {
		{ "lamp.home.lan", "home.lan", "", "lamp", "home.lan" },
		{ "lamp.home.lan", "", "", "lamp", "home.lan" },
		{ "localhost", "", "", "localhost", "localhost" },
		{ "192.0.2.4.in-addr", "", "192.0.2.4", "192.0.2.4", "in-addr" },
		{ "192.0.2.4", "", "192.0.2.4", "192.0.2.4", "" },
		{ "orb.fritz.box", "", "192.0.2.4", "orb", "fritz.box" },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.lookedUp.toStdString());
		const HostNameParts parts = splitHostName(c.lookedUp, c.localDomain, c.address);
		EXPECT_EQ(parts.hostName, c.hostName);
		EXPECT_EQ(parts.domain, c.domain);
	}
}
