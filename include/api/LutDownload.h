#pragma once

// The download of a compressed LUT for "lut-install", bounded: one at a time
// in the process, only "http" and "https" addresses, TLS certificate errors
// fail, a transfer that brings no data for 30 seconds fails, one that has not
// finished after 10 minutes fails, and a body larger than a compressed LUT
// can be is aborted as soon as its announced length or the data received
// exceed that. Redirects are followed unless they lead from HTTPS to HTTP.
// Each host name is looked up apart (HostLookup), and the request reaches
// its address through a HostTunnel, naming the host in every protocol it
// speaks (Host header, HTTP/2 authority, TLS server name and certificate
// check), so no lookup is left for Qt's own threads, which the program's end
// would wait for. A transfer that finds no one answering at the address has
// the name asked again, so the next installation reaches where it moved.
//
// The body is not held in memory: it goes to a staging file as it arrives,
// which lives as long as the download's claim (until release() or the end of
// the object).

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <vector>

class HostLookup;
class HostTunnel;
class QHostAddress;
class Logger;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class LutDownload : public QObject
{
	Q_OBJECT

public:
	// The text of every failure of the transfer.
	static const QString FAILED;
	// The answer to an installation while another one runs.
	static const QString BUSY;

	// A download of `url` into `stagingPath`, holding the process's one claim
	// on LUT downloads; nullptr while another download holds it.
	static LutDownload* create(const QUrl& url, const QString& stagingPath, Logger* log, QObject* parent);
	~LutDownload() override;

	// Starts the transfer; its outcome arrives through SignalFinished, also
	// for an address that is refused at once.
	void start();

	// The file that holds the body once SignalFinished reported success.
	QString stagingPath() const { return _staging.fileName(); }

	// Removes the staging file and lets the claim go: the next installation
	// may start. Done by the destructor at the latest.
	void release();

	// Removes what an installation of the LUT at `targetPath` leaves when the
	// process is killed during it: the downloaded body
	// ("<target>.zst.download"), the unpacked file ("<target>.download") and
	// the pieces the unpacking writes beside it ("<target>.download.part<pid>-<n>").
	// Only while no installation of this process runs: at start, and by an
	// installation that holds the claim, before it begins.
	static void removeLeftovers(const QString& targetPath);

	// The time without data after which a transfer fails (30000 ms);
	// process-wide, for tests.
	static void setIdleTimeout(int milliseconds);
	// The time after which a transfer fails however it goes (600000 ms);
	// process-wide, for tests.
	static void setDeadline(int milliseconds);

signals:
	// The body is in the staging file (the error is empty), or the error text.
	void SignalFinished(const QString& error);

private:
	LutDownload(const QUrl& url, const QString& stagingPath, Logger* log, QObject* parent);

	void handleMetaData();
	void handleReadyRead();
	void handleFinished();
	void handleDeadline();
	void abortWith(const QString& error);
	void finish(const QString& error);
	// Looks the URL's host up (unless it is an address), then sends.
	void request(const QUrl& url);
	// Sends to `url`; to `address` when not null, which its host name leads to.
	void send(const QUrl& url, const QHostAddress& address);
	// Closes the staging file and reports the outcome.
	void finishTransfer(QString error);

	QUrl _url;
	// The URL asked for now, and where its reply redirects to.
	QUrl _current;
	QUrl _redirect;
	int _redirects = 0;
	QPointer<HostLookup> _lookup;
	// The tunnel of the request under way to a host by name.
	HostTunnel* _tunnel = nullptr;
	Logger* _log;
	QFile _staging;
	QNetworkAccessManager* _manager = nullptr;
	QNetworkReply* _reply = nullptr;
	QTimer* _deadline = nullptr;
	std::vector<char> _buffer;
	qint64 _received = 0;
	// Why the transfer was aborted; empty while it runs or ends by itself.
	QString _abortError;
	bool _done = false;
	bool _claimed = true;
};
