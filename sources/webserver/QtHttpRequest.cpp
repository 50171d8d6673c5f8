#include <webserver/QtHttpRequest.h>

#include <webserver/HttpHeaderNames.h>
#include <webserver/QtHttpServer.h>

QtHttpRequest::QtHttpRequest(QtHttpClientWrapper* client, QtHttpServer* parent)
	: QObject(parent)
	, _serverHandle(parent)
	, _clientHandle(client)
{
	addHeader(HttpHeaderNames::CONTENT_LENGTH, QByteArrayLiteral("0"));
	addHeader(HttpHeaderNames::CONNECTION, QByteArrayLiteral("Keep-Alive"));
}

QByteArray QtHttpRequest::getHeader(const QByteArray& header) const
{
	return _headers.value(header.trimmed().toLower());
}

int QtHttpRequest::getHeader(const QByteArray& header, int defaultValue) const
{
	const auto found = _headers.constFind(header.trimmed().toLower());
	if (found == _headers.constEnd())
		return defaultValue;
	bool ok = false;
	const int value = found.value().toInt(&ok, 10);
	return ok ? value : defaultValue;
}

bool QtHttpRequest::hasHeader(const QByteArray& header) const
{
	return _headers.contains(header.trimmed().toLower());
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
	_headers.insert(name.toLower(), value);
}
