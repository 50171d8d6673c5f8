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
