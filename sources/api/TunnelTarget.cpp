#include <api/TunnelTarget.h>

#include <json-utils/JsonUtils.h>

#include <QByteArray>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace {

// A path is decoded at most this often; what is still encoded then is refused.
constexpr int MAX_DECODING_ROUNDS = 4;

// The characters of an HTTP token (a header name).
bool isTokenCharacter(QChar c)
{
	if (c.unicode() > 0x7E || c.unicode() <= 0x20)
		return false;
	return QStringLiteral("\"(),/:;<=>?@[\\]{}").indexOf(c) < 0;
}

bool isToken(const QString& name)
{
	if (name.isEmpty())
		return false;
	for (const QChar c : name)
	{
		if (!isTokenCharacter(c))
			return false;
	}
	return true;
}

bool hasLineBreak(const QString& text)
{
	return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) || text.contains(QChar(u'\0'));
}

// The headers through which a caller could steer the connection, the
// message framing or a proxy.
bool isConnectionHeader(const QString& name)
{
	static const QStringList names{ QStringLiteral("host"), QStringLiteral("connection"),
		QStringLiteral("content-length"), QStringLiteral("transfer-encoding"), QStringLiteral("upgrade"),
		QStringLiteral("te"), QStringLiteral("trailer"), QStringLiteral("keep-alive") };
	const QString lower = name.toLower();
	return names.contains(lower) || lower.startsWith(QLatin1String("proxy-"));
}

} // namespace

namespace tunnel {

bool isPathAllowed(const QString& path)
{
	if (!path.startsWith(QLatin1String("/clip/v2")) && !path.startsWith(QLatin1String("/api")))
		return false;

	QString decoded = path;
	for (int round = 0;; ++round)
	{
		const QString next = QUrl::fromPercentEncoding(decoded.toUtf8());
		if (next == decoded)
			break;
		if (round == MAX_DECODING_ROUNDS)
			return false;
		decoded = next;
	}

	if (decoded.contains(QLatin1Char('\\')))
		return false;

	// the query is not part of the path
	const QString pathPart = decoded.section(QLatin1Char('?'), 0, 0);
	for (const QString& segment : pathPart.split(QLatin1Char('/')))
	{
		if (segment == QLatin1String(".") || segment == QLatin1String(".."))
			return false;
	}
	return true;
}

QList<QPair<QString, QString>> forwardedHeaders(const QJsonObject& header)
{
	QList<QPair<QString, QString>> headers;
	for (auto it = header.constBegin(); it != header.constEnd(); ++it)
	{
		const QString name = it.key();
		const QString value = it.value().toVariant().toString();
		if (!isToken(name) || hasLineBreak(value) || isConnectionHeader(name))
			continue;
		headers.append({ name, value });
	}
	return headers;
}

bool isLocalNetworkAddress(const QHostAddress& address)
{
	bool mapped = false;
	const quint32 ipv4 = address.toIPv4Address(&mapped);
	if (mapped)
	{
		const quint32 a = ipv4 >> 24;
		const quint32 b = (ipv4 >> 16) & 0xFF;
		return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
	}

	if (address.protocol() == QAbstractSocket::IPv6Protocol)
	{
		const QString text = address.toString();
		return text.startsWith(QLatin1String("fd")) || text.startsWith(QLatin1String("fe80"));
	}
	return false;
}

QString loggedTarget(const QString& target, bool hueService)
{
	QString logged = JsonUtils::maskSecrets(target);
	if (hueService)
	{
		// "/api/<user name>" and "/api/<user name>/...": the name is the bridge's key
		static const QRegularExpression userName(QStringLiteral("(/api/)[^/?#]+"));
		logged.replace(userName, QStringLiteral("\\1***"));
	}
	return logged;
}

} // namespace tunnel
