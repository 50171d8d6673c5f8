#pragma once

// The download of a compressed LUT for "lut-install", bounded: only "http"
// and "https" addresses, TLS certificate errors fail, a transfer that
// brings no data for 30 seconds fails, and a body larger than a compressed
// LUT can be is aborted as soon as its announced length or the data received
// exceed that. Redirects are followed unless they lead from HTTPS to HTTP.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

class LutDownload : public QObject
{
	Q_OBJECT

public:
	// The text of every failure of the transfer.
	static const QString FAILED;

	LutDownload(const QUrl& url, QObject* parent);

	// Starts the transfer; its outcome arrives through SignalFinished, also
	// for an address that is refused at once.
	void start();

	// The time without data after which a transfer fails (30000 ms);
	// process-wide, for tests.
	static void setIdleTimeout(int milliseconds);

signals:
	// The body, or an empty body and the error text.
	void SignalFinished(const QByteArray& body, const QString& error);

private:
	void handleMetaData();
	void handleReadyRead();
	void handleFinished();
	void finish(const QByteArray& body, const QString& error);

	QUrl _url;
	QNetworkAccessManager* _manager = nullptr;
	QNetworkReply* _reply = nullptr;
	QByteArray _body;
	bool _tooLarge = false;
	bool _done = false;
};
