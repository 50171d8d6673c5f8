/*
 * Collects what an HTTP answer is made of: a status code, headers in the order they were added,
 * body bytes and a chunked flag. A new reply starts as Ok, unchunked and with its date set, so a
 * caller only adds what differs. addHeader keeps one entry per name, which lets getHeader stop at
 * the first match.
 */
#include <webserver/QtHttpReply.h>

#include <webserver/HttpHeaderNames.h>
#include <webserver/QtHttpServer.h>

#include <QDateTime>
#include <QLocale>

QtHttpReply::QtHttpReply(QtHttpServer* parent)
	: QObject(parent)
	, _useChunked(false)
	, _statusCode(Ok)
	, _serverHandle(parent)
{
	// The date is that of construction, not of sending.
	addHeader(HttpHeaderNames::DATE, currentDate());
	// A reply may be built without a server; it then carries no server name.
	if (_serverHandle != nullptr)
		addHeader(HttpHeaderNames::SERVER, _serverHandle->getServerName().toUtf8());
}

QByteArray QtHttpReply::currentDate()
{
	// formatted once a second per thread: every reply carries it
	thread_local qint64 second = -1;
	thread_local QByteArray text;
	const QDateTime now = QDateTime::currentDateTimeUtc();
	const qint64 current = now.toSecsSinceEpoch();
	// Calls at 12.1 s and 12.9 s share one text; the call at 13.0 s formats anew. The initial -1
	// makes a thread's first call format.
	if (current != second)
	{
		second = current;
		// A fixed locale keeps day and month names English whatever the system's language.
		text = QLocale(QLocale::English, QLocale::UnitedStates)
				   .toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss t"))
				   .toUtf8();
	}
	return text;
}

QList<QByteArray> QtHttpReply::getHeadersList() const
{
	QList<QByteArray> names;
	names.reserve(_headers.size());
	for (const auto& header : _headers)
		names.append(header.first);
	return names;
}

QByteArray QtHttpReply::getHeader(const QByteArray& header) const
{
	for (const auto& entry : _headers)
	{
		if (entry.first == header)
			return entry.second;
	}
	// An absent header and one with an empty value look alike to the caller.
	return QByteArray();
}

QByteArray QtHttpReply::getStatusTextForCode(StatusCode statusCode)
{
	switch (statusCode)
	{
	case Ok: return QByteArrayLiteral("OK.");
	case BadRequest: return QByteArrayLiteral("Bad request !");
	case Forbidden: return QByteArrayLiteral("Forbidden !");
	case NotFound: return QByteArrayLiteral("Not found !");
	default: return QByteArray();
	}
}

void QtHttpReply::setUseChunked(bool chunked)
{
	_useChunked = chunked;
}

void QtHttpReply::setStatusCode(QtHttpReply::StatusCode statusCode)
{
	_statusCode = statusCode;
}

void QtHttpReply::appendRawData(const QByteArray& data)
{
	_rawData.append(data);
}

void QtHttpReply::addHeader(const QByteArray& header, const QByteArray& value)
{
	const QByteArray name = header.trimmed();
	if (name.isEmpty())
		return;
	for (auto& entry : _headers)
	{
		if (entry.first == name)
		{
			// Replacing in place keeps the header's original position.
			entry.second = value;
			return;
		}
	}
	_headers.append({ name, value });
}

void QtHttpReply::resetRawData()
{
	_rawData.clear();
}
