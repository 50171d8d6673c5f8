/*
 * Answers HTTP GET requests with files from a web root, either a directory or the built-in
 * resource tree. Two fixed paths are tried first; then dot segments are resolved, a directory
 * turns into its index.html, and resolve() checks the file against the root before its content
 * goes into the reply. The base URL, SSDP description and resource file path are shared by all
 * instances behind one mutex. shared() hands out a common instance that lives as long as a caller
 * holds it, and an instance keeps the resource file registered during its life.
 */
#include <webserver/FileServer.h>

#include <webserver/HttpHeaderNames.h>
#include <webserver/QtHttpRequest.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QResource>
#include <QStringList>
#include <QUrl>

namespace {

// The leading colon marks a Qt resource path; resolve() relies on it.
const QString BUILT_IN_ROOT = QStringLiteral(":/www");

// Guards the static values below. It is not recursive, so code holding it must not call a method
// that locks it again.
QMutex& staticMutex()
{
	static QMutex mutex;
	return mutex;
}

QString& staticBaseUrl()
{
	static QString value = BUILT_IN_ROOT;
	return value;
}

QString& staticSsdpXmlDesc()
{
	static QString value;
	return value;
}

QString& staticResourceFile()
{
	static QString value;
	return value;
}

// Weak, so the server is destroyed and its resource file unregistered when the last caller lets
// go.
std::weak_ptr<FileServer>& sharedInstance()
{
	static std::weak_ptr<FileServer> instance;
	return instance;
}

void addSafetyHeaders(QtHttpReply* reply)
{
	reply->addHeader(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
	reply->addHeader(QByteArrayLiteral("Content-Security-Policy"), QByteArrayLiteral("frame-ancestors 'none'"));
}

} // namespace

FileServer::FileServer()
	: _log(Logger::getInstance(QStringLiteral("WEBSERVER"), Logger::INFO))
	, _resourcePath(resourceFile())
{
	if (QResource::registerResource(_resourcePath, QString()))
	{
		Info(_log, "Web server resources initialized: %s", QSTRING_CSTR(_resourcePath));
	}
	else
	{
		Error(_log, "Could not initialize web server resources: %s", QSTRING_CSTR(_resourcePath));
		// The empty path tells the destructor that nothing was registered.
		_resourcePath.clear();
	}

	_mimeTypes = {
		{ QStringLiteral("js"), QStringLiteral("application/javascript") },
		{ QStringLiteral("html"), QStringLiteral("text/html") },
		{ QStringLiteral("json"), QStringLiteral("application/json") },
		{ QStringLiteral("css"), QStringLiteral("text/css") },
		{ QStringLiteral("png"), QStringLiteral("image/png") },
		{ QStringLiteral("woff"), QStringLiteral("font/woff") },
		{ QStringLiteral("svg"), QStringLiteral("image/svg+xml") },
		{ QStringLiteral("jpg"), QStringLiteral("image/jpeg") },
		{ QStringLiteral("jpeg"), QStringLiteral("image/jpeg") },
		{ QStringLiteral("woff2"), QStringLiteral("font/woff2") },
	};
}

FileServer::~FileServer()
{
	if (!_resourcePath.isEmpty())
	{
		Info(_log, "Web server resources released: %s", QSTRING_CSTR(_resourcePath));
		QResource::unregisterResource(_resourcePath, QString());
	}
}

std::shared_ptr<FileServer> FileServer::shared()
{
	QMutexLocker lock(&staticMutex());
	std::shared_ptr<FileServer> server = sharedInstance().lock();
	if (server == nullptr)
	{
		// The constructor calls resourceFile(), which takes the same mutex, so it would deadlock
		// if run under the lock.
		lock.unlock();
		server = std::make_shared<FileServer>();
		lock.relock();
		// Another thread may have stored a server in the meantime; that one is used and the local
		// one dropped.
		if (std::shared_ptr<FileServer> other = sharedInstance().lock(); other != nullptr)
			return other;
		sharedInstance() = server;
	}
	return server;
}

void FileServer::setBaseUrl(const QString& url)
{
	QMutexLocker lock(&staticMutex());
	staticBaseUrl() = url;
}

QString FileServer::baseUrl()
{
	QMutexLocker lock(&staticMutex());
	return staticBaseUrl();
}

void FileServer::setSsdpXmlDesc(const QString& desc)
{
	QMutexLocker lock(&staticMutex());
	staticSsdpXmlDesc() = desc;
}

void FileServer::setResourceFile(const QString& path)
{
	QMutexLocker lock(&staticMutex());
	staticResourceFile() = path;
}

// Without a configured path, a program in /opt/app/bin gets /opt/app/lib/web_resources.rcc. The
// constructor reads this once, so a later setResourceFile() affects only new instances.
QString FileServer::resourceFile()
{
	QMutexLocker lock(&staticMutex());
	if (!staticResourceFile().isEmpty())
		return staticResourceFile();
	return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/web_resources.rcc"));
}

void FileServer::handleRequest(QtHttpRequest* request, QtHttpReply* reply)
{
	handleRequest(request, reply, baseUrl());
}

void FileServer::handleRequest(QtHttpRequest* request, QtHttpReply* reply, const QString& root)
{
	const QString command = request->getCommand();
	if (command != QLatin1String("GET"))
	{
		printErrorToReply(reply, QtHttpReply::MethodNotAllowed, QStringLiteral("Unhandled HTTP/1.1 method ") + command);
		return;
	}

	// Decoded before the split, so %2e%2e and %2F reach the checks below as dots and slashes.
	const QString path = request->getUrl().path(QUrl::FullyDecoded);
	// Repeated and trailing slashes vanish: //js//app.js/ gives js and app.js.
	const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);

	if (!segments.isEmpty() && segments.first() == QLatin1String("orvexium_heart_beat"))
	{
		reply->addHeader(HttpHeaderNames::CONTENT_TYPE, QByteArrayLiteral("text/plain"));
		reply->appendRawData(QByteArrayLiteral("alive"));
		return;
	}

	if (!segments.isEmpty() && segments.first() == QLatin1String("description.xml"))
	{
		QString description;
		{
			QMutexLocker lock(&staticMutex());
			description = staticSsdpXmlDesc();
		}
		// With no description set, the request goes on as one for an ordinary file.
		if (!description.isEmpty())
		{
			reply->addHeader(HttpHeaderNames::CONTENT_TYPE, QByteArrayLiteral("text/xml"));
			reply->appendRawData(description.toLocal8Bit());
			return;
		}
	}

	// Added before the lookup, so the error replies below carry these headers too.
	addSafetyHeaders(reply);

	// dot segments are resolved first; a path that climbs above the root is missing
	QStringList resolved;
	bool climbs = false;
	for (const QString& segment : segments)
	{
		if (segment == QLatin1String("."))
			continue;
		if (segment == QLatin1String(".."))
		{
			// a/../b resolves to b, while in a/../../b the second .. finds the list empty and
			// climbs.
			if (resolved.isEmpty())
			{
				climbs = true;
				break;
			}
			resolved.removeLast();
			continue;
		}
		resolved.append(segment);
	}

	QString adjusted = resolved.join(QLatin1Char('/'));
	if (!climbs)
	{
		if (adjusted.isEmpty())
		{
			adjusted = QStringLiteral("index.html");
		}
		else if (QFileInfo(root + QLatin1Char('/') + adjusted).isDir())
		{
			adjusted += QStringLiteral("/index.html");
		}
	}
	else
	{
		adjusted = path;
	}

	const QString file = climbs ? QString() : resolve(root, adjusted);
	if (file.isEmpty())
	{
		printErrorToReply(reply, QtHttpReply::NotFound, QStringLiteral("Requested file: ") + adjusted);
		return;
	}

	QFile content(file);
	// A file over the limit is refused as a whole, not cut short.
	if (content.size() > MAX_FILE_BYTES || !content.open(QIODevice::ReadOnly))
	{
		printErrorToReply(reply, QtHttpReply::Forbidden, QStringLiteral("Requested file: ") + adjusted);
		return;
	}
	reply->addHeader(HttpHeaderNames::CONTENT_TYPE, getMimeType(file).toLocal8Bit());
	reply->addHeader(HttpHeaderNames::ACCESS_CONTROL_ALLOW_ORIGIN, QByteArrayLiteral("*"));
	reply->appendRawData(content.read(MAX_FILE_BYTES));
}

// Returns the path to open, or an empty string when the file is missing, is a directory or lies
// outside the root.
QString FileServer::resolve(const QString& root, const QString& path) const
{
	const QString candidate = root + QLatin1Char('/') + path;
	const QFileInfo info(candidate);
	if (!info.exists() || info.isDir())
		return QString();

	// the built-in root holds no links; a directory root must hold the file's real path
	if (root.startsWith(QLatin1Char(':')))
		return candidate;
	const QString realRoot = QFileInfo(root).canonicalFilePath();
	const QString realFile = info.canonicalFilePath();
	if (realRoot.isEmpty() || realFile.isEmpty() || !realFile.startsWith(realRoot + QLatin1Char('/')))
		return QString();
	return candidate;
}

QString FileServer::getMimeType(const QString& fileName)
{
	const QString name = QFileInfo(fileName).fileName();
	const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
	// app.min.js gives js; a name without a dot gives an empty suffix.
	const QString suffix = dot >= 0 ? name.mid(dot + 1) : QString();
	if (const auto found = _mimeTypes.constFind(suffix); !suffix.isEmpty() && found != _mimeTypes.constEnd())
		return found.value();
	// The table is matched case-sensitively; what it lacks goes to Qt's MIME database.
	return _mimeDatabase.mimeTypeForFile(fileName).name();
}

void FileServer::printErrorToReply(QtHttpReply* reply, QtHttpReply::StatusCode code, const QString& message)
{
	reply->setStatusCode(code);
	reply->addHeader(HttpHeaderNames::CONTENT_TYPE, QByteArrayLiteral("text/html"));
	// the message may carry what the client sent: escaped, so it cannot become markup
	reply->appendRawData(QString::number(static_cast<int>(code)).toLocal8Bit() + " - " + message.toHtmlEscaped().toLocal8Bit());
}
