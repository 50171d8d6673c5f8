/*
 * Turns the text of a target setting into a host and an optional port without any name lookup.
 * parse() trims and splits the text, has the helpers judge the host as an address or a name and
 * the port as a number, and reports the outcome in a Target. That result is valid with a host,
 * marked missing when there is no host text, or carries an error that quotes an excerpt of the
 * rejected text.
 */
#include <led-drivers/net/HostPort.h>

#include <utils/PeerLog.h>

#include <QByteArray>
#include <QHostAddress>
#include <QUrl>

namespace hostport {

namespace {

constexpr int MAX_NAME_LENGTH = 253;
constexpr int MAX_LABEL_LENGTH = 63;
constexpr int MAX_PORT = 65535;
// How much of a rejected text an error message shows.
constexpr int EXCERPT_BYTES = 64;

Target missing()
{
	Target target;
	target.missing = true;
	target.error = QStringLiteral("No target hostname nor IP defined");
	return target;
}

Target invalidAddress(const QString& text)
{
	Target target;
	target.error = QStringLiteral("Invalid target address [%1]!").arg(PeerLog::excerpt(text, EXCERPT_BYTES));
	return target;
}

Target invalidPort(const QString& text)
{
	Target target;
	target.error = QStringLiteral("Invalid target port [%1]!").arg(PeerLog::excerpt(text, EXCERPT_BYTES));
	return target;
}

bool isAddress(const QString& text, QAbstractSocket::NetworkLayerProtocol protocol)
{
	QHostAddress address;
	return address.setAddress(text) && address.protocol() == protocol;
}

bool isLabelCharacter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host name in its ASCII form: labels of letters, digits, "-" and "_".
bool isHostName(const QString& text)
{
	// toAce() encodes an international name, so the limits below count encoded bytes, and a name
	// it cannot convert comes back empty and is refused. One closing dot is dropped: "lamp.lan."
	// passes.
	QByteArray ascii = QUrl::toAce(text);
	if (ascii.endsWith('.'))
		ascii.chop(1);
	if (ascii.isEmpty() || ascii.size() > MAX_NAME_LENGTH)
		return false;

	int labelLength = 0;
	for (const char c : ascii)
	{
		if (c == '.')
		{
			if (labelLength == 0)
				return false;
			labelLength = 0;
			continue;
		}
		if (!isLabelCharacter(c) || ++labelLength > MAX_LABEL_LENGTH)
			return false;
	}
	return labelLength > 0;
}

// 1..65535 in decimal digits, else 0.
int portNumber(const QString& text)
{
	// Five digits at most keep the sum far from overflow: "99999" still fits an int and is then
	// refused by the range check, while "00080" gives 80.
	if (text.isEmpty() || text.size() > 5)
		return 0;
	int port = 0;
	for (const QChar c : text)
	{
		if (c < QLatin1Char('0') || c > QLatin1Char('9'))
			return 0;
		port = port * 10 + (c.unicode() - '0');
	}
	return port <= MAX_PORT ? port : 0;
}

} // namespace

Target parse(const QString& input, PortPart portPart)
{
	const QString text = input.trimmed();
	if (text.isEmpty())
		return missing();

	QString host;
	QString port;
	bool isIpv6 = false;
	if (text.startsWith(QLatin1Char('[')))
	{
		const qsizetype close = text.indexOf(QLatin1Char(']'));
		if (close < 0)
			return invalidAddress(input);
		// For "[::1]:80" the bracket closes at index 4, so the host is "::1" and the rest is
		// ":80".
		host = text.mid(1, close - 1);
		const QString rest = text.mid(close + 1);
		if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
			return invalidAddress(input);
		port = rest.mid(1);
		isIpv6 = true;
	}
	else
	{
		const qsizetype colons = text.count(QLatin1Char(':'));
		if (colons > 1)
		{
			// an IPv6 address without brackets carries no port
			host = text;
			isIpv6 = true;
		}
		else if (colons == 1)
		{
			const qsizetype colon = text.indexOf(QLatin1Char(':'));
			host = text.left(colon);
			port = text.mid(colon + 1);
		}
		else
		{
			host = text;
		}
	}

	if (host.isEmpty())
		return missing();
	const bool hostValid =
		isIpv6 ? isAddress(host, QAbstractSocket::IPv6Protocol)
			   : (isAddress(host, QAbstractSocket::IPv4Protocol) || isHostName(host));
	if (!hostValid)
		return invalidAddress(input);

	Target target;
	// An empty port is no error: "lamp:" is read like "lamp". A written port of 0 is refused.
	if (!port.isEmpty())
	{
		if (portPart == PortPart::NotAllowed)
			return invalidAddress(input);
		target.port = portNumber(port);
		if (target.port == 0)
			return invalidPort(port);
	}
	target.valid = true;
	target.host = host;
	return target;
}

} // namespace hostport
