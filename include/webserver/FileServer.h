#pragma once

// Answers the ordinary GET requests of both web servers: the heartbeat path,
// the SSDP device description and the static files of the web interface under
// the document root (the built-in ":/www" of the external resource file, or a
// directory). One object is shared by the web servers; it registers the
// resource file for its lifetime.

#include <webserver/QtHttpReply.h>

#include <QHash>
#include <QMimeDatabase>
#include <QString>

#include <memory>

class Logger;
class QtHttpRequest;

class FileServer
{
public:
	// Files larger than this are not served (403).
	static constexpr qint64 MAX_FILE_BYTES = 64 * 1024 * 1024;

	FileServer();
	virtual ~FileServer();

	FileServer(const FileServer&) = delete;
	FileServer& operator=(const FileServer&) = delete;

	// The one object of the process, made when none lives.
	static std::shared_ptr<FileServer> shared();

	// Files from the document root set last with setBaseUrl, or from `root`.
	void handleRequest(QtHttpRequest* request, QtHttpReply* reply);
	void handleRequest(QtHttpRequest* request, QtHttpReply* reply, const QString& root);
	QString getMimeType(const QString& fileName);
	void printErrorToReply(QtHttpReply* reply, QtHttpReply::StatusCode code, const QString& message);

	static void setBaseUrl(const QString& url);
	static QString baseUrl();
	static void setSsdpXmlDesc(const QString& desc);

	// The resource file the next object registers; by default
	// "../lib/web_resources.rcc" beside the program's folder.
	static void setResourceFile(const QString& path);
	static QString resourceFile();

private:
	// The file for a request path below the root; empty when the path leaves it.
	QString resolve(const QString& root, const QString& path) const;

	QHash<QString, QString> _mimeTypes;
	QMimeDatabase _mimeDatabase;
	Logger* _log;
	QString _resourcePath;
};
