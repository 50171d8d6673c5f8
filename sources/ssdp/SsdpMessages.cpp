/*
 * Reads the headers of an SSDP datagram into a map and builds the search request.
 */
#include <ssdp/SsdpMessages.h>

#include <QStringList>

namespace ssdp {

QMap<QString, QString> parseHeaders(const QByteArray& datagram, NameCase nameCase)
{
	QMap<QString, QString> headers;
	const QStringList lines = QString::fromUtf8(datagram).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
	for (const QString& raw : lines)
	{
		// Skips the request or status line, which is no header.
		if (raw.contains(QLatin1String("HTTP/1.1")))
			continue;
		const QString line = raw.simplified();
		const qsizetype colon = line.indexOf(QLatin1Char(':'));
		if (colon < 0)
			continue;
		const QString name = line.left(colon).trimmed();
		// Only the first colon separates, so a URL value keeps its own. A repeated header
		// overwrites the earlier one, and the chosen case lets callers look names up directly.
		headers.insert(nameCase == NameCase::Lower ? name.toLower() : name.toUpper(), line.mid(colon + 1).trimmed());
	}
	return headers;
}

QByteArray searchRequest(const QString& groupAddress, quint16 port, int mx, const QString& searchTarget)
{
	return QStringLiteral("M-SEARCH * HTTP/1.1\r\n"
						  "HOST: %1:%2\r\n"
						  "MAN: \"ssdp:discover\"\r\n"
						  "MX: %3\r\n"
						  "ST: %4\r\n"
						  "\r\n")
		.arg(groupAddress, QString::number(port), QString::number(mx), searchTarget)
		.toUtf8();
}

} // namespace ssdp
