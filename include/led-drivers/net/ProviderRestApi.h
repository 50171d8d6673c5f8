#pragma once

// A small synchronous HTTP(S) client for the JSON interfaces of LED
// controllers. Each call blocks the calling thread until the reply is in or
// a 500 ms budget has run out (then the request is aborted and reported as
// 408); a call of a job asked to stop (JobStop) ends the same way at once,
// and such a job makes no call at all. The network work runs in one thread
// shared by every provider of the process: started by the first provider,
// ended with the last.
//
// Certificate errors of HTTPS controllers are ignored (they use self-signed
// certificates). A host name is looked up in the calling thread first
// (HostLookup: its answer kept, the wait bounded and cut by the calling
// job's stop) and the request reaches that address through a HostTunnel, so
// it still names the host in every protocol it speaks (the Host header,
// HTTP/2's authority, the TLS server name): the shared network thread never
// waits for a resolver. A call by name that reaches no one has the name
// asked again. Texts the owner names as secrets, and the values of the
// "Authorization" and "hue-application-key" headers, never appear in a log
// line or an error reason: they read "***". Header values are never logged.
// A reply body above 10 MiB fails the call ("Reply too large").

#include <QHostAddress>
#include <QJsonDocument>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <memory>
#include <vector>

class Logger;
class QNetworkReply;
class QSemaphore;
class QThread;

// The result of one call.
class httpResponse
{
public:
	bool error() const { return _hasError; }
	void setError(bool hasError) { _hasError = hasError; }

	QJsonDocument getBody() const { return _body; }
	void setBody(const QJsonDocument& body) { _body = body; }

	QString getErrorReason() const { return _errorReason; }
	void setErrorReason(const QString& reason) { _errorReason = reason; }

	// The raw reply headers; of repeated names the last value.
	QMap<QString, QString> getHeaders() const { return _headers; }
	void setHeaders(const QMap<QString, QString>& headers) { _headers = headers; }

	// HTTP status, 408 for a call aborted after the budget, 0 without reply.
	int getHttpStatusCode() const { return _httpStatusCode; }
	void setHttpStatusCode(int code) { _httpStatusCode = code; }

	// QNetworkReply::NetworkError of the reply; 4 (timeout) for an aborted call.
	int getNetworkReplyError() const { return _networkReplyError; }
	void setNetworkReplyError(int error) { _networkReplyError = error; }

private:
	QJsonDocument _body;
	bool _hasError = false;
	QString _errorReason;
	QMap<QString, QString> _headers;
	int _httpStatusCode = 0;
	int _networkReplyError = 0;
};

class ProviderRestApi : public QObject
{
	Q_OBJECT

public:
	// The calling thread waits at most this long for a reply.
	static constexpr int REPLY_TIMEOUT_MS = 500;
	// Larger reply bodies fail the call.
	static constexpr qint64 MAX_REPLY_SIZE = 10 * 1024 * 1024;
	// The calls executeAll has under way at a time: dozens of lamps put back
	// on a server that answers late are done within the few seconds the
	// program's end gives, without a connection per lamp at once.
	static constexpr int CALLS_AT_ONCE = 16;

	// Scheme "https" for port 443, "http" for any other.
	ProviderRestApi(const QString& host, int port, const QString& basePath);
	ProviderRestApi(const QString& host, int port);
	// No target: calls pass full URLs.
	ProviderRestApi();

	// The reply budget of clients made from now on, REPLY_TIMEOUT_MS unless
	// changed: a program whose REST peers run beside it on one loaded
	// machine gives them more.
	static void setDefaultReplyTimeout(int ms);
	~ProviderRestApi() override;

	void setBasePath(const QString& basePath);
	void setPath(const QString& path);
	// Points the stored URL at another host and port, as the constructor does.
	void setHost(const QString& host, int port);
	// Adds a header sent with every request; a header of the same name
	// (any case) gets the new value.
	void addHeader(const QString& name, const QString& value);
	// Calls to `host` go to `address` without a lookup (an address the caller
	// found and checked), still naming the host.
	void pinAddress(const QString& host, const QHostAddress& address);
	// A text (a user name or token in a path, a key) that is shown as "***"
	// in every log line and error reason. Empty texts are ignored.
	void addSecret(const QString& text);

	// Joins the '/'-separated parts of both, empty parts dropped, with a
	// leading "/"; empty when no part remains. "/api/" + "lights//3" gives
	// "/api/lights/3".
	static void appendPath(QString& path, const QString& suffix);

	// Calls on the stored URL, its path the base path joined with the path.
	httpResponse get();
	httpResponse put(const QString& body);
	httpResponse post(const QString& body);
	// Calls on a full URL.
	httpResponse get(const QUrl& url);
	httpResponse put(const QUrl& url, const QString& body);
	httpResponse post(const QUrl& url, const QString& body);

	httpResponse executeOperation(QNetworkAccessManager::Operation op, const QUrl& url, const QString& body = QString());

	// One call of several made together.
	struct Call
	{
		QNetworkAccessManager::Operation op = QNetworkAccessManager::GetOperation;
		QUrl url;
		QString body;
		// How long the call waits for its reply; below 0 the client's budget.
		int replyTimeoutMs = -1;
	};
	// Makes the calls together, at most CALLS_AT_ONCE of them under way at a
	// time, each as a single call would be made (its own reply budget, cut
	// by the calling job's stop); the responses in the calls' order.
	std::vector<httpResponse> executeAll(const std::vector<Call>& calls);

	// `text` with every secret replaced by "***".
	QString maskSecrets(const QString& text) const;

	// The URL a call without one goes to: the stored target, the base path
	// joined with the path.
	QUrl requestUrl() const { return storedUrl(); }

protected:
	QUrl storedUrl() const;

	Logger* _log;
	QUrl _url;
	QString _scheme;
	QString _hostName;
	int _port = -1;
	QString _basePath;
	QString _path;
	QMap<QString, QString> _headers;
	QStringList _secrets;
	QMap<QString, QHostAddress> _pinned;
	std::shared_ptr<QThread> _networkThread;
	// How long a call waits for its reply: the default reply budget when the
	// client was made, unless a test gives this client its own.
	int _replyTimeoutMs;

private:
	friend class NetworkHelper;

	// The address of `url`'s host name (bounded, cut by the calling job's
	// stop), null for an address; false, with the reason in `response`, when
	// the name has none.
	bool resolveHost(const QUrl& url, QHostAddress& address, httpResponse& response) const;
};

// One call in the network thread: issues the request and turns the finished
// reply into an httpResponse, then releases the caller's completion lock.
class NetworkHelper : public QObject
{
	Q_OBJECT

public:
	// `completion` is released once the response has been written, after
	// `done`, when given, was set.
	explicit NetworkHelper(QSemaphore* completion, std::atomic<bool>* done = nullptr);
	~NetworkHelper() override;

	// The process-wide network thread, started on first demand; it ends when
	// the last shared pointer to it goes.
	static std::shared_ptr<QThread> threadFactory();

public slots:
	// `address`, when not null, is where `url`'s host name leads.
	void executeOperation(ProviderRestApi* parent, QNetworkAccessManager::Operation op, QUrl url,
		QHostAddress address, QString body, httpResponse* response);
	void abortOperation();

private:
	void evaluate();
	void abortTooLarge();

	QNetworkAccessManager* _networkManager = nullptr;
	QNetworkReply* _reply = nullptr;
	httpResponse* _response = nullptr;
	QSemaphore* _completion = nullptr;
	std::atomic<bool>* _done = nullptr;
	bool _aborted = false;
	bool _tooLarge = false;
};
