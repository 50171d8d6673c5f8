// The announcer's messages byte for byte, the device description, the delay
// of a search response, and how the announcer picks this host's address.

#include <ssdp/SSDPHandler.h>
#include <ssdp/SsdpAnnouncement.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <vector>

namespace {

// Shared input for the message tests. The expected texts below repeat these values literally, so a
// change here must be made there too. Each call builds a fresh copy, which lets a test overwrite
// the name without touching the others.
ssdp::AnnouncedValues values()
{
	ssdp::AnnouncedValues result;
	result.descriptionUrl = QStringLiteral("http://192.168.1.5:8090/description.xml");
	result.server = QStringLiteral("Debian GNU/Linux 12 (bookworm)/12 UPnP/1.0 Orvexium/21.0.0.0");
	result.uuid = QStringLiteral("3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b");
	result.flatBufPort = QStringLiteral("19400");
	result.jsonServerPort = QStringLiteral("19444");
	result.name = QStringLiteral("Living room");
	return result;
}

} // namespace

// Compares whole messages, so header order, spacing and the closing blank line are part of the
// contract. A listener that parses loosely would hide a change in any of them.
TEST(SsdpMessages, AliveByeByeAndSearchResponseByteForByte)
{
	// For the root device the USN is the uuid, then "::" and the target. The alive message writes
	// max-age=1800 without spaces, while the search response further down has spaces around the
	// equals sign.
	EXPECT_EQ(ssdp::aliveMessage(values(), QStringLiteral("upnp:rootdevice")),
		QByteArray("NOTIFY * HTTP/1.1\r\n"
				   "HOST: 239.255.255.250:1900\r\n"
				   "CACHE-CONTROL: max-age=1800\r\n"
				   "LOCATION: http://192.168.1.5:8090/description.xml\r\n"
				   "NT: upnp:rootdevice\r\n"
				   "NTS: ssdp:alive\r\n"
				   "SERVER: Debian GNU/Linux 12 (bookworm)/12 UPnP/1.0 Orvexium/21.0.0.0\r\n"
				   "USN: uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b::upnp:rootdevice\r\n"
				   "ORVEXIUM-FBS-PORT: 19400\r\n"
				   "ORVEXIUM-JSS-PORT: 19444\r\n"
				   "ORVEXIUM-NAME: Living room\r\n"
				   "\r\n"));
	// the other targets carry the uuid alone as USN
	const QByteArray device = ssdp::aliveMessage(values(), QString::fromLatin1(ssdp::PRODUCT_URN));
	EXPECT_TRUE(device.contains("\r\nNT: urn:orvexium-org:device:orvexium:1\r\n"));
	EXPECT_TRUE(device.contains("\r\nUSN: uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b\r\n"));

	// Unlike the alive message, a bye-bye appends the target to the USN even when the target is
	// the uuid itself, so the uuid appears twice. It takes only the uuid and the target, as it
	// carries no location, ports or name.
	EXPECT_EQ(ssdp::byeByeMessage(values().uuid, QStringLiteral("uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b")),
		QByteArray("NOTIFY * HTTP/1.1\r\n"
				   "HOST: 239.255.255.250:1900\r\n"
				   "NT: uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b\r\n"
				   "NTS: ssdp:byebye\r\n"
				   "USN: uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b::uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b\r\n"
				   "\r\n"));

	// The date is passed in as text, which keeps the expected bytes fixed. The USN is the bare
	// uuid here even for upnp:rootdevice, and EXT keeps the space after its colon although it has
	// no value.
	EXPECT_EQ(ssdp::searchResponse(values(), QStringLiteral("upnp:rootdevice"), QStringLiteral("Sat, 09 Mar 2024 07:05:03 GMT")),
		QByteArray("HTTP/1.1 200 OK\r\n"
				   "CACHE-CONTROL: max-age = 1800\r\n"
				   "DATE: Sat, 09 Mar 2024 07:05:03 GMT\r\n"
				   "EXT: \r\n"
				   "LOCATION: http://192.168.1.5:8090/description.xml\r\n"
				   "SERVER: Debian GNU/Linux 12 (bookworm)/12 UPnP/1.0 Orvexium/21.0.0.0\r\n"
				   "ST: upnp:rootdevice\r\n"
				   "USN: uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b\r\n"
				   "ORVEXIUM-FBS-PORT: 19400\r\n"
				   "ORVEXIUM-JSS-PORT: 19444\r\n"
				   "ORVEXIUM-NAME: Living room\r\n"
				   "\r\n"));

	// Ties the header builder to the fixture: product name, a slash and the version come first,
	// then the fixed UPnP and product part.
	EXPECT_EQ(ssdp::serverHeader(QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("12")), values().server);
}

TEST(SsdpMessages, AConfiguredNameNeitherSubstitutesNorStartsAHeader)
{
	ssdp::AnnouncedValues named = values();
	// The %1 and %9 would be replaced if the name went through a later QString::arg call, and the
	// line break would begin a second LOCATION header if it were copied as it is.
	named.name = QStringLiteral("%1 %9 Kitchen\r\nLOCATION: http://evil/");
	for (const QByteArray& message : { ssdp::aliveMessage(named, QStringLiteral("upnp:rootdevice")),
			 ssdp::searchResponse(named, QStringLiteral("ssdp:all"), QStringLiteral("date")) })
	{
		// CR and LF each become one space, hence the two spaces before LOCATION, while the percent
		// signs arrive unchanged.
		EXPECT_TRUE(message.contains("\r\nORVEXIUM-NAME: %1 %9 Kitchen  LOCATION: http://evil/\r\n")) << message.constData();
		EXPECT_EQ(message.count("LOCATION:"), 2) << "one header line, the name's text inside the other";
	}
}

TEST(SsdpMessages, CutToUtf8Bytes)
{
	// In a QString this character takes two UTF-16 units, so a cut that counted units could leave
	// half of the pair behind.
	const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // 4 bytes, a surrogate pair
	struct Case
	{
		QString text;
		qsizetype maxBytes;
		QString expected;
	};
	// The limit counts UTF-8 bytes, not characters. With "äöü" and 5 bytes, two letters take 4 and
	// the third would need 6, so "äö" remains and one byte stays unused. A limit equal to the full
	// length cuts nothing.
	const std::vector<Case> cases = {
		{ "Living room", 100, "Living room" },
		{ "Living room", 11, "Living room" },
		{ "Living room", 6, "Living" },
		{ "Living room", 0, "" },
		{ "", 5, "" },
		// two bytes each: a character is kept whole or not at all
		{ QStringLiteral("äöü"), 5, QStringLiteral("äö") },
		{ QStringLiteral("äöü"), 6, QStringLiteral("äöü") },
		// three bytes each
		{ QStringLiteral("居間"), 5, QStringLiteral("居") },
		{ emoji + "x", 3, "" },
		{ emoji + "x", 4, emoji },
		{ emoji + "x", 5, emoji + "x" },
	};
	for (const Case& c : cases)
	{
		const QString cut = ssdp::cutToUtf8Bytes(c.text, c.maxBytes);
		EXPECT_EQ(cut, c.expected) << c.text.toStdString() << " in " << c.maxBytes;
		// Measures the result again in UTF-8, so that a wrong expectation in the table could not
		// let an oversized text pass.
		EXPECT_LE(cut.toUtf8().size(), c.maxBytes);
	}
}

// Whatever name is stored, announcements and answers fit one datagram: a name
// within the settings' bound goes out whole, a longer one (an old database)
// is cut, never inside a character.
TEST(SsdpMessages, ALongNameIsCutSoThatTheMessageFitsOneDatagram)
{
	const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
	struct Case
	{
		const char* what;
		QString name;
		// True when the name must arrive uncut, false when it must be shortened to a prefix.
		bool whole;
	};
	// The first name needs 255 * 3 = 765 bytes and must still go out whole. The others use one,
	// two and four bytes per character, so that the cut falls at different places relative to
	// character borders.
	const std::vector<Case> cases = {
		{ "255 characters of three bytes", QString(255, QChar(0x5C45)), true },
		{ "100 KB", QString(100 * 1024, 'n'), false },
		{ "two-byte characters", QString(5000, QChar(0xE4)), false },
		{ "surrogate pairs", emoji.repeated(2000), false },
		{ "line breaks", QStringLiteral("a\r\n").repeated(2000), false },
	};
	for (const Case& c : cases)
	{
		ssdp::AnnouncedValues named = values();
		named.name = c.name;
		for (const QByteArray& message : { ssdp::aliveMessage(named, QStringLiteral("upnp:rootdevice")),
				 ssdp::searchResponse(named, QStringLiteral("ssdp:all"), QStringLiteral("Sat, 09 Mar 2024 07:05:03 GMT")) })
		{
			// The limit covers the whole message, not the name alone. Both message kinds are tried
			// because their other headers differ in length and leave different room for the name.
			EXPECT_LE(message.size(), ssdp::MAX_MESSAGE_BYTES) << c.what;
			// the name is the last header: what was cut is at the message's end
			EXPECT_TRUE(message.endsWith("\r\n\r\n")) << c.what;
			// 15 is the length of "ORVEXIUM-NAME: ", so start points at the first byte of the
			// name.
			const qsizetype start = message.indexOf("ORVEXIUM-NAME: ") + 15;
			// The 4 bytes taken off at the end are the CRLF of the name header and the CRLF of the
			// blank line.
			const QString sent = QString::fromUtf8(message.mid(start, message.size() - start - 4));
			// Decoding a broken UTF-8 sequence yields a replacement character, which encodes to
			// other bytes than those received. Equal bytes after the round trip therefore mean
			// that no character was split.
			EXPECT_EQ(sent.toUtf8(), message.mid(start, message.size() - start - 4)) << c.what << ": a character was split";
			QString expected = c.name;
			// Applies the same replacement as the message builder, one space for each CR or LF, so
			// the sent text can be compared with the configured one.
			expected.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
			if (c.whole)
			{
				EXPECT_EQ(sent, expected) << c.what;
			}
			else
			{
				EXPECT_TRUE(expected.startsWith(sent)) << c.what;
				// cut no shorter than needed: one more character would not fit
				EXPECT_GT(message.size() + 4, ssdp::MAX_MESSAGE_BYTES) << c.what;
			}
		}
	}
}

TEST(SsdpMessages, TheDateIsEnglishWhateverTheLocale)
{
	// A default-constructed QLocale is a copy of the current default. It is kept because
	// setDefault changes the whole process and later tests would otherwise run with the German
	// locale.
	const QLocale saved;
	// With this default, day and month names taken from the locale would come out in German and
	// not as "Sat" and "Mar".
	QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
	const QDateTime time(QDate(2024, 3, 9), QTime(7, 5, 3), Qt::UTC);
	EXPECT_EQ(ssdp::httpDate(time), "Sat, 09 Mar 2024 07:05:03 GMT");
	// The same moment at UTC+5, where the clock shows 12:05:03. The header must still say
	// 07:05:03, so the time is converted and not merely labelled GMT.
	const QDateTime elsewhere = time.toTimeZone(QTimeZone(3600 * 5));
	EXPECT_EQ(ssdp::httpDate(elsewhere), "Sat, 09 Mar 2024 07:05:03 GMT") << "always in UTC";
	QLocale::setDefault(saved);
}

TEST(SsdpMessages, TheDeviceDescription)
{
	ssdp::DescriptionValues description;
	description.baseAddress = QStringLiteral("http://192.168.1.5:8090/");
	description.localAddress = QStringLiteral("192.168.1.5");
	description.uuid = QStringLiteral("3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b");
	description.jsonServerPort = 19444;
	description.sslPort = 8092;
	description.protoBufPort = 19445;
	description.flatBufPort = 19400;
	const QString xml = ssdp::deviceDescription(description);

	EXPECT_TRUE(xml.startsWith(QLatin1String("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">")))
		<< xml.toStdString();
	// Together with the next check this pins the compact form: no line breaks, and no blank after
	// a closing bracket that would come from indentation.
	EXPECT_FALSE(xml.contains(QLatin1Char('\n')));
	EXPECT_FALSE(xml.contains(QLatin1String("> ")));

	// element path -> text, in document order
	std::vector<std::pair<QString, QString>> elements;
	// Names of the elements open at the moment, outermost first. A start tag appends and an end
	// tag removes, so joining them gives the path of the text being read.
	QStringList path;
	QXmlStreamReader reader(xml);
	while (!reader.atEnd())
	{
		reader.readNext();
		if (reader.isStartElement())
		{
			path.append(reader.name().toString());
			// Checked at each element, since the namespace declared on the root must hold for its
			// descendants as well.
			EXPECT_EQ(reader.namespaceUri(), QLatin1String("urn:schemas-upnp-org:device-1-0"));
		}
		else if (reader.isEndElement())
			path.removeLast();
		else if (reader.isCharacters() && !reader.isWhitespace())
			elements.emplace_back(path.join(QLatin1Char('/')), reader.text().toString());
	}
	// The reader also reports its end after a parse error, so the loop stops on malformed XML.
	// This check tells that case from a complete document.
	ASSERT_FALSE(reader.hasError()) << reader.errorString().toStdString();

	const std::vector<std::pair<QString, QString>> expected = {
		{ "root/specVersion/major", "1" },
		{ "root/specVersion/minor", "0" },
		{ "root/URLBase", "http://192.168.1.5:8090/" },
		{ "root/device/deviceType", "urn:schemas-upnp-org:device:Basic:1" },
		{ "root/device/friendlyName", "Orvexium (192.168.1.5)" },
		{ "root/device/manufacturer", "Orvexium Open Source Vazored Dazivivo" },
		{ "root/device/manufacturerURL", ssdp::MAKER_URL },
		{ "root/device/modelDescription", "Orvexium Open Source Vazored Light" },
		{ "root/device/modelName", "Orvexium" },
		{ "root/device/modelNumber", "21.0.0.0" },
		{ "root/device/modelURL", ssdp::PROJECT_URL },
		{ "root/device/serialNumber", "3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b" },
		{ "root/device/UDN", "uuid:3f1b2a44-0c1d-4e5f-8a9b-1c2d3e4f5a6b" },
		{ "root/device/ports/jsonServer", "19444" },
		{ "root/device/ports/sslServer", "8092" },
		{ "root/device/ports/protoBuffer", "19445" },
		{ "root/device/ports/flatBuffer", "19400" },
		{ "root/device/presentationURL", "index.html" },
		{ "root/device/iconList/icon/mimetype", "image/png" },
		{ "root/device/iconList/icon/height", "100" },
		{ "root/device/iconList/icon/width", "100" },
		{ "root/device/iconList/icon/depth", "32" },
		{ "root/device/iconList/icon/url", "img/orvexium/ssdp_icon.png" },
	};
	// Compares order as well as content; a missing, extra or moved element fails here.
	EXPECT_EQ(elements, expected);
}

// The delay is the random number modulo the MX time in milliseconds, with MX capped at 5 s. MX 3
// and 7999 give 7999 % 3000 = 1999; MX 120 and 12345 give 12345 % 5000 = 2345. An MX that is no
// whole number above zero gives -1. One too large for an integer type still counts as 5 s.
TEST(SsdpMessages, SearchReplyDelay)
{
	struct Case
	{
		QString mx;
		quint32 random;
		int expected;
	};
	const std::vector<Case> cases = {
		{ "", 1234, -1 },
		{ "x", 1234, -1 },
		{ "0", 1234, -1 },
		{ "-2", 1234, -1 },
		{ "1.5", 1234, -1 },
		{ "1", 1234, 234 },
		{ "3", 7999, 1999 },
		{ "3", 2999, 2999 },
		// more than 5 s counts as 5 s
		{ "120", 12345, 2345 },
		{ "99999999", 4294967295U, 2295 },
		{ "99999999999999999999999", 9999, 4999 },
		{ "+2", 2500, 500 },
	};
	for (const Case& c : cases)
		EXPECT_EQ(ssdp::searchReplyDelayMs(c.mx, c.random), c.expected) << "MX " << c.mx.toStdString();
}

TEST(SsdpHandler, TheLocalAddressComesFromAnUpEthernetOrWifiInterface)
{
	using Interface = SSDPHandler::Interface;
	// Builds one made-up interface, so the choice can be tested without depending on the network
	// cards of the machine.
	const auto interface = [](const QString& name, bool ethernetOrWifi, bool up, bool running,
							   QList<QPair<QHostAddress, int>> addresses) {
		Interface result;
		result.humanReadableName = name;
		result.ethernetOrWifi = ethernetOrWifi;
		result.up = up;
		result.running = running;
		result.addresses = addresses;
		return result;
	};
	// Put first in the address list of eth0 below, to show that an IPv6 address is passed over and
	// not taken for the first one.
	const QPair<QHostAddress, int> v6{ QHostAddress(QStringLiteral("fd00::5")), 64 };
	const QPair<QHostAddress, int> loopback{ QHostAddress(QStringLiteral("127.0.0.1")), 8 };
	const auto at = [](const char* address) { return QPair<QHostAddress, int>{ QHostAddress(QString::fromLatin1(address)), 24 }; };

	struct Case
	{
		const char* what;
		QList<Interface> interfaces;
		QString expected;
	};
	// Each case leaves one rule to decide. In the second, the VirtualBox entry has all three flags
	// set and only its name rules it out, while eth1 is not up and eth2 is not running, which
	// leaves eth3. In the third, tun0 is no ethernet or wifi interface but wins because nothing
	// better exists.
	const std::vector<Case> cases = {
		{ "the first usable interface's first IPv4 address",
			{ interface("lo", false, true, true, { loopback }), interface("eth0", true, true, true, { v6, at("192.168.1.5"), at("192.168.2.5") }),
				interface("wlan0", true, true, true, { at("10.0.0.5") }) },
			"192.168.1.5" },
		{ "virtual, down and not running interfaces come last",
			{ interface("VirtualBox Host-Only", true, true, true, { at("192.168.56.1") }),
				interface("eth1", true, false, true, { at("10.1.0.1") }), interface("eth2", true, true, false, { at("10.2.0.1") }),
				interface("eth3", true, true, true, { at("10.3.0.1") }) },
			"10.3.0.1" },
		{ "then any IPv4 address of the host that is not loopback",
			{ interface("lo", false, true, true, { loopback }), interface("tun0", false, true, true, { at("10.8.0.2") }) },
			"10.8.0.2" },
		{ "else none", { interface("lo", false, true, true, { loopback }), interface("eth0", true, true, true, { v6 }) }, "" },
	};
	for (const Case& c : cases)
	{
		// The server is never started here: the address is worked out from the interface source
		// alone, so the test needs no network of its own.
		SSDPHandler handler(QStringLiteral("uuid"), 1, 2, 3, 4, 5, QStringLiteral("name"));
		const QList<Interface> interfaces = c.interfaces;
		handler.setInterfaceSource([interfaces]() { return interfaces; });
		EXPECT_EQ(handler.getLocalAddress(), c.expected) << c.what;
	}
}
