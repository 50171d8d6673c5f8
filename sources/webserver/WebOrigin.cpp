/*
 * Decides from request headers whether a browser request comes from another site, and whether a
 * Host value names this machine. Both checks split the host with splitHost and treat one they
 * cannot split as the unfavourable case: cross-site, or not local. Names are compared without
 * regard to case.
 */
#include <webserver/WebOrigin.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QUrl>

namespace {

int defaultPort(bool secure)
{
	return secure ? 443 : 80;
}

QString withoutTrailingDot(const QString& name)
{
	return name.endsWith(QLatin1Char('.')) ? name.chopped(1) : name;
}

} // namespace

namespace WebOrigin {

// Returns false for a malformed host; name and port may have been written by then, so use them
// only on true. A port of -1 means none was given. "[::1]:8090" has its bracket at index 4, giving
// name "::1" and port 8090.
bool splitHost(const QByteArray& host, QString& name, int& port)
{
	const QString text = QString::fromLatin1(host.trimmed());
	port = -1;
	QString portText;
	bool hasPort = false;
	if (text.startsWith(QLatin1Char('[')))
	{
		const qsizetype close = text.indexOf(QLatin1Char(']'));
		if (close < 0)
			return false;
		name = text.mid(1, close - 1);
		const QString rest = text.mid(close + 1);
		if (!rest.isEmpty())
		{
			if (!rest.startsWith(QLatin1Char(':')))
				return false;
			portText = rest.mid(1);
			hasPort = true;
		}
	}
	else
	{
		const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
		// a bare IPv6 address is no valid host value
		if (colon >= 0 && text.indexOf(QLatin1Char(':')) != colon)
			return false;
		name = colon >= 0 ? text.left(colon) : text;
		if (colon >= 0)
		{
			portText = text.mid(colon + 1);
			hasPort = true;
		}
	}
	if (name.isEmpty())
		return false;
	if (hasPort)
	{
		bool ok = false;
		port = portText.toInt(&ok, 10);
		// "host:" fails here, since an empty port text is no number.
		if (!ok || port < 0 || port > 65535)
			return false;
	}
	return true;
}

bool isCrossSite(bool hasOrigin, const QByteArray& origin, bool hasSecFetchSite, const QByteArray& secFetchSite,
	const QByteArray& host, bool secure)
{
	// A passing value does not settle the matter: the Origin, if there is one, must still match.
	// "same-site" counts as cross-site.
	if (hasSecFetchSite)
	{
		const QByteArray site = secFetchSite.trimmed().toLower();
		if (site != "same-origin" && site != "none")
			return true;
	}
	if (!hasOrigin)
		return false;

	const QByteArray originText = origin.trimmed();
	if (originText.isEmpty() || originText.compare("null", Qt::CaseInsensitive) == 0)
		return true;

	const QUrl url(QString::fromLatin1(originText), QUrl::StrictMode);
	if (!url.isValid() || url.scheme().compare(secure ? QLatin1String("https") : QLatin1String("http"), Qt::CaseInsensitive) != 0)
		return true;

	QString hostName;
	int hostPort = -1;
	if (!splitHost(host, hostName, hostPort))
		return true;

	const int originPort = url.port(defaultPort(secure));
	if (hostPort < 0)
		hostPort = defaultPort(secure);
	return originPort != hostPort
		|| withoutTrailingDot(url.host()).compare(withoutTrailingDot(hostName), Qt::CaseInsensitive) != 0;
}

bool isLocalHostName(const QByteArray& host, const QString& machineHostName)
{
	QString name;
	int port = -1;
	if (!splitHost(host, name, port))
		return false;

	QHostAddress address;
	if (address.setAddress(name))
		return true;

	name = withoutTrailingDot(name);
	if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
		return true;
	// Without this, an empty machine name would make ".local" a match below.
	if (machineHostName.isEmpty())
		return false;
	return name.compare(machineHostName, Qt::CaseInsensitive) == 0
		|| name.compare(machineHostName + QLatin1String(".local"), Qt::CaseInsensitive) == 0;
}

bool isLocalHostName(const QByteArray& host)
{
	// Looked up once per process, so a later change of the machine's name goes unnoticed until a
	// restart.
	static const QString machineHostName = QHostInfo::localHostName();
	return isLocalHostName(host, machineHostName);
}

} // namespace WebOrigin
