#pragma once

// One HTTP request as the embedded server read it: method, target, headers,
// body and the decoded form fields of a POST body. Header names are matched
// without regard to letter case, as HTTP defines them. A request belongs to
// the connection that read it (its parent) and goes with it at the latest.

#include <QByteArray>
#include <QList>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

class QtHttpServer;
class QtHttpClientWrapper;

using QtHttpPostData = QMap<QString, QByteArray>;

class QtHttpRequest : public QObject
{
	Q_OBJECT

public:
	// `client` is the parent; `server` is the one that accepted it.
	QtHttpRequest(QtHttpClientWrapper* client, QtHttpServer* server);

	QUrl getUrl() const { return _url; }
	QString getCommand() const { return _command; }
	QByteArray getRawData() const { return _rawData; }
	qsizetype getRawDataSize() const { return _rawData.size(); }
	// The form fields of a POST body, decoded when a handler first asks for
	// them (set by setPostData otherwise): a body becomes form fields only
	// where a handler takes a form. Empty for other methods.
	QtHttpPostData getPostData() const;
	// (server address, client address)
	QPair<QHostAddress, QHostAddress> getClientInfo() const { return { _serverAddress, _clientAddress }; }
	QtHttpServer* getServerHandle() const { return _serverHandle; }
	QtHttpClientWrapper* getClientHandle() const { return _clientHandle; }

	// The value of the header of that name in any letter case; empty when absent.
	QByteArray getHeader(const QByteArray& header) const;
	// The value read as a base-10 integer; the default when absent or not a number.
	int getHeader(const QByteArray& header, int defaultValue) const;
	bool hasHeader(const QByteArray& header) const;

private:
	const QByteArray* findHeader(const QByteArray& header) const;

public slots:
	void setUrl(const QUrl& url);
	void setCommand(const QString& command);
	void appendRawData(const QByteArray& data);
	// Room for a body of this size, taken at once.
	void reserveRawData(qsizetype size) { _rawData.reserve(size); }
	// Lets the body go, with the form fields decoded from it (once answered).
	void releaseRawData()
	{
		_rawData = QByteArray();
		_postData.reset();
	}
	void setPostData(const QtHttpPostData& data);
	void setClientInfo(const QHostAddress& server, const QHostAddress& client);
	// The name is trimmed; an empty name is ignored; a later value replaces an earlier one.
	void addHeader(const QByteArray& header, const QByteArray& value);

private:
	QUrl _url;
	QString _command;
	// as received; a request has few, so a list compared without case is quickest
	QList<QPair<QByteArray, QByteArray>> _headers;
	QByteArray _rawData;
	QHostAddress _serverAddress;
	QHostAddress _clientAddress;
	mutable std::optional<QtHttpPostData> _postData;
	QtHttpServer* _serverHandle;
	QtHttpClientWrapper* _clientHandle;
};
