#include <api/LutDownload.h>

#include <utils/HostLookup.h>
#include <utils/HostTunnel.h>
#include <utils/Logger.h>
#include <utils/LutLoader.h>
#include <utils/WaitBounds.h>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <utility>

namespace {

constexpr int DEFAULT_IDLE_TIMEOUT_MS = WaitBounds::DOWNLOAD_SILENCE_MS;
constexpr int DEFAULT_DEADLINE_MS = 10 * 60 * 1000;
// What is taken from the reply at once, and what the reply may buffer
// before it stops reading from the server until the staging file took it.
constexpr qsizetype READ_PIECE = 64 * 1024;
constexpr qint64 REPLY_BUFFER = 256 * 1024;
// Redirects followed at most, as Qt's network access does by default.
constexpr int MAX_REDIRECTS = 50;

const QString OPEN_FAILED = QStringLiteral("Could not open file for writing");
const QString WRITE_FAILED = QStringLiteral("Could not write file");

std::atomic<int> s_idleTimeoutMs{ DEFAULT_IDLE_TIMEOUT_MS };
std::atomic<int> s_deadlineMs{ DEFAULT_DEADLINE_MS };
// One download in the process: each is a large file on disk, and the LUT is
// replaced by one installation at a time.
std::atomic<bool> s_claimed{ false };

} // namespace

const QString LutDownload::FAILED = QStringLiteral("Could not download LUT file");
const QString LutDownload::BUSY = QStringLiteral("A LUT installation is running");

LutDownload* LutDownload::create(const QUrl& url, const QString& stagingPath, Logger* log, QObject* parent)
{
	bool expected = false;
	if (!s_claimed.compare_exchange_strong(expected, true))
		return nullptr;
	return new LutDownload(url, stagingPath, log, parent);
}

LutDownload::LutDownload(const QUrl& url, const QString& stagingPath, Logger* log, QObject* parent)
	: QObject(parent)
	, _url(url)
	, _log(log)
	, _staging(stagingPath)
{
}

LutDownload::~LutDownload()
{
	// Nothing is reported any more: the owner may be going as well.
	_done = true;
	if (_reply != nullptr)
	{
		_reply->disconnect(this);
		_reply->abort();
	}
	release();
}

void LutDownload::removeLeftovers(const QString& targetPath)
{
	const QFileInfo target(targetPath);
	QDir directory = target.absoluteDir();
	const QString name = target.fileName();
	QFile::remove(targetPath + QStringLiteral(".zst.download"));
	QFile::remove(targetPath + QStringLiteral(".download"));

	// Only names the unpacking makes: a process number and a sequence number.
	const QString piecePrefix = name + QStringLiteral(".download.part");
	static const QRegularExpression pieceSuffix(QStringLiteral("^[0-9]+-[0-9]+$"));
	const QStringList pieces =
		directory.entryList({ piecePrefix + QLatin1Char('*') }, QDir::Files | QDir::System | QDir::Hidden);
	for (const QString& piece : pieces)
	{
		if (pieceSuffix.match(piece.mid(piecePrefix.size())).hasMatch())
			directory.remove(piece);
	}
}

void LutDownload::setIdleTimeout(int milliseconds)
{
	s_idleTimeoutMs.store(milliseconds);
}

void LutDownload::setDeadline(int milliseconds)
{
	s_deadlineMs.store(milliseconds);
}

void LutDownload::release()
{
	if (!_claimed)
		return;
	_staging.close();
	_staging.remove();
	_claimed = false;
	s_claimed.store(false);
}

void LutDownload::start()
{
	const QString scheme = _url.scheme().toLower();
	if (!_url.isValid() || _url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
	{
		// After the request's own reply, like every other outcome.
		QMetaObject::invokeMethod(this, [this]() { finish(FAILED); }, Qt::QueuedConnection);
		return;
	}
	if (!_staging.open(QIODevice::WriteOnly | QIODevice::Truncate))
	{
		QMetaObject::invokeMethod(this, [this]() { finish(OPEN_FAILED); }, Qt::QueuedConnection);
		return;
	}

	_buffer.resize(READ_PIECE);
	_manager = new QNetworkAccessManager(this);

	// The silence limit alone lets a server that trickles keep the download forever.
	_deadline = new QTimer(this);
	_deadline->setSingleShot(true);
	connect(_deadline, &QTimer::timeout, this, &LutDownload::handleDeadline);
	_deadline->start(s_deadlineMs.load());

	request(_url);
}

void LutDownload::request(const QUrl& url)
{
	_current = url;
	const QString host = url.host();
	if (!QHostAddress(host).isNull())
	{
		send(url, QHostAddress());
		return;
	}

	// The name is looked up apart: the network manager would look it up on
	// Qt's own threads, which the program's end waits for.
	_lookup = HostLookup::lookup(host, this, [this, url, host](const HostLookup::Result& result) {
		_lookup = nullptr;
		if (!result.found())
		{
			Warning(_log, "The LUT download could not look up %s: %s", QSTRING_CSTR(host), QSTRING_CSTR(result.errorText));
			finishTransfer(FAILED);
			return;
		}
		send(url, result.first(true));
	});
}

void LutDownload::send(const QUrl& url, const QHostAddress& address)
{
	QNetworkRequest request(url);
	delete std::exchange(_tunnel, nullptr);
	if (address.isNull())
	{
		_manager->setProxy(QNetworkProxy::NoProxy);
	}
	else
	{
		// The request keeps the name (the server hears it in every protocol,
		// and the certificate must name it) and reaches the address found.
		const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
		_tunnel = new HostTunnel(url.host(), static_cast<quint16>(url.port(secure ? 443 : 80)), address, this);
		_manager->setProxy(_tunnel->proxy());
	}
	request.setTransferTimeout(s_idleTimeoutMs.load());
	// Redirects are followed here, each host looked up as the first one.
	request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
	_redirect = QUrl();
	_reply = _manager->get(request);
	_reply->setReadBufferSize(REPLY_BUFFER);
	connect(_reply, &QNetworkReply::metaDataChanged, this, &LutDownload::handleMetaData);
	connect(_reply, &QNetworkReply::readyRead, this, &LutDownload::handleReadyRead);
	connect(_reply, &QNetworkReply::finished, this, &LutDownload::handleFinished);
}

void LutDownload::handleMetaData()
{
	// A redirect's own body is not the LUT: it is left unread.
	const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
	if (status >= 300 && status < 400)
	{
		// read as sent: the parsed header drops a relative location
		const QUrl location = QUrl::fromEncoded(_reply->rawHeader("Location"));
		if (location.isValid() && !location.isEmpty())
		{
			_redirect = _current.resolved(location);
			return;
		}
	}
	const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
	if (length.isValid() && length.toLongLong() > LutLoader::MAX_COMPRESSED_SIZE)
		abortWith(FAILED);
}

void LutDownload::handleReadyRead()
{
	if (_reply != nullptr && !_redirect.isEmpty())
	{
		_reply->skip(_reply->bytesAvailable());
		return;
	}
	while (_reply != nullptr && _abortError.isEmpty() && _reply->bytesAvailable() > 0)
	{
		const qint64 length = _reply->read(_buffer.data(), static_cast<qint64>(_buffer.size()));
		if (length <= 0)
			break;
		if (_received + length > LutLoader::MAX_COMPRESSED_SIZE)
		{
			abortWith(FAILED);
			return;
		}
		if (_staging.write(_buffer.data(), length) != length)
		{
			abortWith(WRITE_FAILED);
			return;
		}
		_received += length;
	}
}

void LutDownload::handleDeadline()
{
	if (_reply == nullptr && _lookup == nullptr)
		return;
	Warning(_log, "The LUT download did not finish within %d s and was cancelled", s_deadlineMs.load() / 1000);
	if (_reply == nullptr)
	{
		delete _lookup;
		finishTransfer(FAILED);
		return;
	}
	abortWith(FAILED);
}

void LutDownload::abortWith(const QString& error)
{
	if (!_abortError.isEmpty() || _reply == nullptr)
		return;
	_abortError = error;
	// finished follows, at once or from the event loop
	_reply->abort();
}

void LutDownload::handleFinished()
{
	if (_reply == nullptr)
		return;
	if (_abortError.isEmpty() && _reply->error() == QNetworkReply::NoError && !_redirect.isEmpty())
	{
		// Not from HTTPS to HTTP, and not without end.
		const QUrl next = _redirect;
		const bool lessSafe = _current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
			&& next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
		const QString scheme = next.scheme().toLower();
		_reply->deleteLater();
		_reply = nullptr;
		if (lessSafe || ++_redirects > MAX_REDIRECTS || next.host().isEmpty()
			|| (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
		{
			finishTransfer(FAILED);
			return;
		}
		request(next);
		return;
	}
	if (_abortError.isEmpty() && _reply->error() == QNetworkReply::NoError)
	{
		handleReadyRead();
		// an abort in there may have finished the download already
		if (_reply == nullptr)
			return;
	}

	QString error = _abortError;
	if (error.isEmpty() && _reply->error() != QNetworkReply::NoError)
		error = FAILED;
	// No one answered at the address the name led to: it may have moved.
	if (_tunnel != nullptr && _reply->error() != QNetworkReply::NoError
		&& !_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
		HostLookup::askAgain(_current.host());
	// a redirect without a usable target
	if (error.isEmpty() && !_redirect.isEmpty())
		error = FAILED;
	_reply->deleteLater();
	_reply = nullptr;
	finishTransfer(error);
}

void LutDownload::finishTransfer(QString error)
{
	if (error.isEmpty() && !_staging.flush())
		error = WRITE_FAILED;
	_staging.close();

	if (_deadline != nullptr)
		_deadline->stop();
	finish(error);
}

void LutDownload::finish(const QString& error)
{
	if (_done)
		return;
	_done = true;
	emit SignalFinished(error);
}
