/*
 * Holds one parsed HTTP request: URL, command, headers, body and the addresses of both ends.
 * Header names match without regard to case, on storing as on lookup, and all lookups go through
 * findHeader. The body is gathered piece by piece and split into form fields only when getPostData
 * first asks.
 */
#include <webserver/QtHttpRequest.h>

#include <webserver/HttpHeaderNames.h>
#include <webserver/QtHttpClientWrapper.h>
#include <webserver/QtHttpServer.h>

QtHttpRequest::QtHttpRequest(QtHttpClientWrapper* client, QtHttpServer* server)
	: QObject(client)
	, _serverHandle(server)
	, _clientHandle(client)
{
	// These defaults give way to what the client sends: "content-length: 12" replaces the "0", as
	// addHeader ignores case. Until then hasHeader already reports both names as present.
	addHeader(HttpHeaderNames::CONTENT_LENGTH, QByteArrayLiteral("0"));
	addHeader(HttpHeaderNames::CONNECTION, QByteArrayLiteral("Keep-Alive"));
}

// The pointer leads into _headers, so use it before the next addHeader, which may move or
// overwrite the entry. Null means absent, unlike a header with an empty value.
const QByteArray* QtHttpRequest::findHeader(const QByteArray& header) const
{
	for (const auto& entry : _headers)
	{
		if (entry.first.compare(header, Qt::CaseInsensitive) == 0)
			return &entry.second;
	}
	return nullptr;
}

QByteArray QtHttpRequest::getHeader(const QByteArray& header) const
{
	const QByteArray* value = findHeader(header);
	return value != nullptr ? *value : QByteArray();
}

int QtHttpRequest::getHeader(const QByteArray& header, int defaultValue) const
{
	const QByteArray* value = findHeader(header);
	if (value == nullptr)
		return defaultValue;
	bool ok = false;
	const int number = value->toInt(&ok, 10);
	// An empty or partly numeric value such as "12abc" also gives the default; a negative number
	// is passed on as it is.
	return ok ? number : defaultValue;
}

bool QtHttpRequest::hasHeader(const QByteArray& header) const
{
	return findHeader(header) != nullptr;
}

void QtHttpRequest::setUrl(const QUrl& url)
{
	_url = url;
}

void QtHttpRequest::setCommand(const QString& command)
{
	_command = command;
}

void QtHttpRequest::appendRawData(const QByteArray& data)
{
	_rawData.append(data);
}

void QtHttpRequest::setPostData(const QtHttpPostData& data)
{
	_postData = data;
}

QtHttpPostData QtHttpRequest::getPostData() const
{
	// Fields set by setPostData or parsed earlier are final for this getter: body data appended
	// after the first call no longer shows up here.
	if (!_postData.has_value())
	{
		// pieces split at "&", each at "=": the key as UTF-8, the value
		// percent-decoded (text after a second "=" dropped); a later key wins
		QtHttpPostData fields;
		if (_command == QLatin1String("POST"))
		{
			for (const QByteArray& piece : _rawData.split('&'))
			{
				const QList<QByteArray> parts = piece.split('=');
				// split returns at least one part, so at(0) is valid even for an empty piece.
				fields.insert(QString::fromUtf8(parts.at(0)),
					parts.size() > 1 ? QByteArray::fromPercentEncoding(parts.at(1)) : QByteArray());
			}
		}
		_postData = fields;
	}
	return *_postData;
}

void QtHttpRequest::setClientInfo(const QHostAddress& server, const QHostAddress& client)
{
	_serverAddress = server;
	_clientAddress = client;
}

void QtHttpRequest::addHeader(const QByteArray& header, const QByteArray& value)
{
	const QByteArray name = header.trimmed();
	if (name.isEmpty())
		return;
	for (auto& entry : _headers)
	{
		if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
		{
			entry.second = value;
			return;
		}
	}
	_headers.append({ name, value });
}
