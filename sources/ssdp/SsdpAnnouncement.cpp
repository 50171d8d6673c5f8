/*
 * Builds the texts with which a device makes itself known over SSDP: the alive and byebye notices,
 * the answer to a search, its date, and the XML device description. The alive notice and the
 * search answer are each given to withFittingName as a builder, so that a long name is shortened
 * before the datagram outgrows its limit. Text from outside passes through headerValue on its way
 * into a header line and through HTML escaping on its way into the XML. Nothing is sent here:
 * callers get the finished text, and for a search also the delay to wait before answering.
 */
#include <ssdp/SsdpAnnouncement.h>

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace ssdp {

namespace {

const QString ROOT_DEVICE = QStringLiteral("upnp:rootdevice");

// A configured value inside a header line: a line break in it would end the
// line and start a header of its own.
QString headerValue(const QString& value)
{
	QString result = value;
	// Each break becomes exactly one space, so "a\r\nb" keeps its four bytes. withFittingName
	// relies on this when it subtracts the size of the name.
	for (QChar& c : result)
		if (c == QLatin1Char('\r') || c == QLatin1Char('\n'))
			c = QLatin1Char(' ');
	return result;
}

// A message built with `name` by `build`, the name cut so that the message
// stays within MAX_MESSAGE_BYTES (the other values are short: ports, the
// uuid, this host's address and the operating system's name).
template<typename Build>
QByteArray withFittingName(const QString& name, Build build)
{
	const QByteArray message = build(name);
	if (message.size() <= MAX_MESSAGE_BYTES)
		return message;
	// What the message takes without its name. With a limit of 500, a message of 560 bytes and a
	// name of 100, the rest is 460 and the name may keep 40 bytes. If the rest alone passes the
	// limit, the name becomes empty and the message stays longer than the limit.
	const qsizetype rest = message.size() - headerValue(name).toUtf8().size();
	return build(cutToUtf8Bytes(name, std::max<qsizetype>(0, MAX_MESSAGE_BYTES - rest)));
}

} // namespace

// Walks the UTF-16 text one character at a time and adds up its UTF-8 size, so the cut never
// splits a character. "aé€" takes 1, 2 and 3 bytes: with maxBytes 4 the result is "aé", as the
// last character would make it 6.
QString cutToUtf8Bytes(const QString& text, qsizetype maxBytes)
{
	qsizetype bytes = 0;
	qsizetype i = 0;
	while (i < text.size())
	{
		const char32_t c = text.at(i).unicode();
		// A surrogate pair is one character of four bytes. It is counted and skipped as a whole,
		// otherwise the cut could leave half of it behind.
		const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
		// a lone surrogate goes out as the three bytes of the replacement character
		const qsizetype size = pair ? 4 : (c < 0x80 ? 1 : (c < 0x800 ? 2 : 3));
		if (bytes + size > maxBytes)
			break;
		bytes += size;
		i += pair ? 2 : 1;
	}
	return text.left(i);
}

QString serverHeader(const QString& productName, const QString& productVersion)
{
	// All three values go in with one call, so a "%2" inside the product name stays as it is.
	// "Linux" and "6.1" give "Linux/6.1 UPnP/1.0 Orvexium/" and then the announced version.
	return QStringLiteral("%1/%2 UPnP/1.0 Orvexium/%3")
		.arg(productName, productVersion, QString::fromLatin1(ANNOUNCED_VERSION));
}

QByteArray aliveMessage(const AnnouncedValues& values, const QString& target)
{
	// The template writes "uuid:" itself, so values.uuid has to be the bare id. For the root
	// device the header ends in "::upnp:rootdevice".
	const QString usn = target == ROOT_DEVICE ? values.uuid + QStringLiteral("::") + target : values.uuid;
	// Capturing by reference is enough: withFittingName calls the builder once or twice, and both
	// calls end before this function returns.
	const auto build = [&](const QString& name) {
		// one pass: a value holding "%1" is not replaced again
		return QStringLiteral("NOTIFY * HTTP/1.1\r\n"
							  "HOST: 239.255.255.250:1900\r\n"
							  "CACHE-CONTROL: max-age=%1\r\n"
							  "LOCATION: %2\r\n"
							  "NT: %3\r\n"
							  "NTS: ssdp:alive\r\n"
							  "SERVER: %4\r\n"
							  "USN: uuid:%5\r\n"
							  "ORVEXIUM-FBS-PORT: %6\r\n"
							  "ORVEXIUM-JSS-PORT: %7\r\n"
							  "ORVEXIUM-NAME: %8\r\n"
							  "\r\n")
			.arg(QString::fromLatin1(MAX_AGE), headerValue(values.descriptionUrl), headerValue(target),
				headerValue(values.server), headerValue(usn), headerValue(values.flatBufPort),
				headerValue(values.jsonServerPort), headerValue(name))
			.toUtf8();
	};
	return withFittingName(values.name, build);
}

QByteArray byeByeMessage(const QString& uuid, const QString& target)
{
	return QStringLiteral("NOTIFY * HTTP/1.1\r\n"
						  "HOST: 239.255.255.250:1900\r\n"
						  "NT: %1\r\n"
						  "NTS: ssdp:byebye\r\n"
						  "USN: uuid:%2\r\n"
						  "\r\n")
		.arg(headerValue(target), headerValue(uuid + QStringLiteral("::") + target))
		.toUtf8();
}

QByteArray searchResponse(const AnnouncedValues& values, const QString& st, const QString& date)
{
	const auto build = [&](const QString& name) {
		return QStringLiteral("HTTP/1.1 200 OK\r\n"
							  "CACHE-CONTROL: max-age = %1\r\n"
							  "DATE: %2\r\n"
							  "EXT: \r\n"
							  "LOCATION: %3\r\n"
							  "SERVER: %4\r\n"
							  "ST: %5\r\n"
							  "USN: uuid:%6\r\n"
							  "ORVEXIUM-FBS-PORT: %7\r\n"
							  "ORVEXIUM-JSS-PORT: %8\r\n"
							  "ORVEXIUM-NAME: %9\r\n"
							  "\r\n")
			.arg(QString::fromLatin1(MAX_AGE), date, headerValue(values.descriptionUrl), headerValue(values.server),
				headerValue(st), headerValue(values.uuid), headerValue(values.flatBufPort),
				headerValue(values.jsonServerPort), headerValue(name))
			.toUtf8();
	};
	return withFittingName(values.name, build);
}

QString httpDate(const QDateTime& utc)
{
	// Day and month names follow the locale, so the C locale keeps them English on any system. The
	// conversion to UTC makes the fixed GMT suffix true for a local time as well.
	return QLocale::c().toString(utc.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")) + QStringLiteral(" GMT");
}

QString deviceDescription(const DescriptionValues& values)
{
	// This part is markup and goes into the description unescaped as %7, unlike the addresses and
	// the uuid.
	const QString ports = QStringLiteral("<ports>"
										 "<jsonServer>%1</jsonServer>"
										 "<sslServer>%2</sslServer>"
										 "<protoBuffer>%3</protoBuffer>"
										 "<flatBuffer>%4</flatBuffer>"
										 "</ports>")
							  .arg(values.jsonServerPort)
							  .arg(values.sslPort)
							  .arg(values.protoBufPort)
							  .arg(values.flatBufPort);
	return QStringLiteral("<?xml version=\"1.0\"?>"
						  "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
						  "<specVersion><major>1</major><minor>0</minor></specVersion>"
						  "<URLBase>%1</URLBase>"
						  "<device>"
						  "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
						  "<friendlyName>Orvexium (%2)</friendlyName>"
						  "<manufacturer>Orvexium Open Source Vazored Dazivivo</manufacturer>"
						  "<manufacturerURL>%3</manufacturerURL>"
						  "<modelDescription>Orvexium Open Source Vazored Light</modelDescription>"
						  "<modelName>Orvexium</modelName>"
						  "<modelNumber>%4</modelNumber>"
						  "<modelURL>%5</modelURL>"
						  "<serialNumber>%6</serialNumber>"
						  "<UDN>uuid:%6</UDN>"
						  "%7"
						  "<presentationURL>index.html</presentationURL>"
						  "<iconList>"
						  "<icon>"
						  "<mimetype>image/png</mimetype>"
						  "<height>100</height>"
						  "<width>100</width>"
						  "<depth>32</depth>"
						  "<url>img/orvexium/ssdp_icon.png</url>"
						  "</icon>"
						  "</iconList>"
						  "</device>"
						  "</root>")
		// one pass: no value is read for placeholders again
		.arg(values.baseAddress.toHtmlEscaped(), values.localAddress.toHtmlEscaped(), QString::fromLatin1(MAKER_URL),
			QString::fromLatin1(ANNOUNCED_VERSION), QString::fromLatin1(PROJECT_URL), values.uuid.toHtmlEscaped(), ports);
}

int searchReplyDelayMs(const QString& mx, quint32 random)
{
	const QString text = mx.trimmed();
	bool ok = false;
	// Fails on text that is no number, but also on one too large for 64 bits; the pattern below
	// tells the two apart. A long negative number does not match it and gets -1.
	qlonglong seconds = text.toLongLong(&ok);
	if (!ok)
	{
		// a number too long for any integer still asks for more than 5 s
		static const QRegularExpression digits(QStringLiteral("^\\+?[0-9]+$"));
		if (!digits.match(text).hasMatch())
			return -1;
		seconds = MAX_MX_SECONDS;
	}
	if (seconds < 1)
		return -1;
	// The bound keeps the product small enough for the cast and the result within int. An mx of
	// "3" gives a range of 3000, so the delay lies between 0 and 2999 ms; a random value of 7500
	// becomes 1500.
	const quint32 range = static_cast<quint32>(std::min<qlonglong>(seconds, MAX_MX_SECONDS)) * 1000U;
	return static_cast<int>(random % range);
}

} // namespace ssdp
