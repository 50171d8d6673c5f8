#include <api/LutDownload.h>

#include <utils/LutLoader.h>

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

#include <atomic>

namespace {

constexpr int DEFAULT_IDLE_TIMEOUT_MS = 30000;

std::atomic<int> s_idleTimeoutMs{ DEFAULT_IDLE_TIMEOUT_MS };

} // namespace

const QString LutDownload::FAILED = QStringLiteral("Could not download LUT file");

LutDownload::LutDownload(const QUrl& url, QObject* parent)
	: QObject(parent)
	, _url(url)
{
}

void LutDownload::setIdleTimeout(int milliseconds)
{
	s_idleTimeoutMs.store(milliseconds);
}

void LutDownload::start()
{
	const QString scheme = _url.scheme().toLower();
	if (!_url.isValid() || _url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
	{
		// After the request's own reply, like every other outcome.
		QMetaObject::invokeMethod(this, [this]() { finish({}, FAILED); }, Qt::QueuedConnection);
		return;
	}

	_manager = new QNetworkAccessManager(this);
	QNetworkRequest request(_url);
	request.setTransferTimeout(s_idleTimeoutMs.load());
	request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
	_reply = _manager->get(request);
	connect(_reply, &QNetworkReply::metaDataChanged, this, &LutDownload::handleMetaData);
	connect(_reply, &QNetworkReply::readyRead, this, &LutDownload::handleReadyRead);
	connect(_reply, &QNetworkReply::finished, this, &LutDownload::handleFinished);
}

void LutDownload::handleMetaData()
{
	const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
	if (length.isValid() && length.toLongLong() > LutLoader::MAX_COMPRESSED_SIZE)
	{
		_tooLarge = true;
		_reply->abort();
	}
}

void LutDownload::handleReadyRead()
{
	if (_tooLarge)
		return;
	if (qint64(_body.size()) + _reply->bytesAvailable() > LutLoader::MAX_COMPRESSED_SIZE)
	{
		_tooLarge = true;
		_reply->abort();
		return;
	}
	_body += _reply->readAll();
}

void LutDownload::handleFinished()
{
	if (!_tooLarge && _reply->error() == QNetworkReply::NoError)
		handleReadyRead();

	const bool failed = _tooLarge || _reply->error() != QNetworkReply::NoError;
	_reply->deleteLater();
	_reply = nullptr;
	if (failed)
	{
		_body.clear();
		finish({}, FAILED);
	}
	else
	{
		finish(_body, QString());
	}
}

void LutDownload::finish(const QByteArray& body, const QString& error)
{
	if (_done)
		return;
	_done = true;
	emit SignalFinished(body, error);
}
