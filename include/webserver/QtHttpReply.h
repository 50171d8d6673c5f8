#pragma once

// One HTTP reply of the embedded server: status, headers in the order they
// were set, and the body. "Date" and "Server" are set at construction; the
// connection writes the reply when asked through the two signals.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>

class QtHttpServer;

class QtHttpReply : public QObject
{
	Q_OBJECT

public:
	enum StatusCode
	{
		Ok = 200,
		SeeOther = 303,
		BadRequest = 400,
		Forbidden = 403,
		NotFound = 404,
		MethodNotAllowed = 405,
		RequestTimeout = 408,
		PayloadTooLarge = 413,
		UriTooLong = 414,
		HeaderFieldsTooLarge = 431,
		InternalError = 500,
		NotImplemented = 501,
		BadGateway = 502,
		ServiceUnavailable = 503
	};
	Q_ENUM(StatusCode)

	explicit QtHttpReply(QtHttpServer* parent);

	StatusCode getStatusCode() const { return _statusCode; }
	bool useChunked() const { return _useChunked; }
	QByteArray getRawData() const { return _rawData; }
	qsizetype getRawDataSize() const { return _rawData.size(); }
	QList<QByteArray> getHeadersList() const;
	// The value of the header of exactly that name; empty when absent.
	QByteArray getHeader(const QByteArray& header) const;
	const QList<QPair<QByteArray, QByteArray>>& headers() const { return _headers; }

	// The text after the code in the status line; empty for codes without one.
	static QByteArray getStatusTextForCode(StatusCode statusCode);

	// "Wed, 14 Dec 2024 18:05:09 UTC" of the current time.
	static QByteArray currentDate();

public slots:
	void setUseChunked(bool chunked = false);
	void setStatusCode(QtHttpReply::StatusCode statusCode);
	void appendRawData(const QByteArray& data);
	// The name is trimmed; an empty name is ignored; a later value replaces an earlier one.
	void addHeader(const QByteArray& header, const QByteArray& value);
	void resetRawData();

signals:
	void requestSendHeaders();
	void requestSendData();

private:
	bool _useChunked;
	StatusCode _statusCode;
	QByteArray _rawData;
	QtHttpServer* _serverHandle;
	QList<QPair<QByteArray, QByteArray>> _headers;
};
