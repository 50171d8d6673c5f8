#include <led-drivers/net/ProviderRestApi.h>

#include <json-utils/JsonUtils.h>
#include <utils/HostLookup.h>
#include <utils/HostTunnel.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>
#include <utils/UptimeClock.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace {

const QString MASK = QStringLiteral("***");

std::atomic<int> defaultReplyTimeoutMs{ ProviderRestApi::REPLY_TIMEOUT_MS };

// Headers whose values are secrets without being named by the owner.
bool isSecretHeader(const QString& name)
{
	return name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0 ||
		   name.compare(QLatin1String("hue-application-key"), Qt::CaseInsensitive) == 0;
}

QString hintFor(int code)
{
	switch (code)
	{
	case 400:
		return QStringLiteral("Check Request Body");
	case 401:
		return QStringLiteral("Check Authentication Token (API Key)");
	case 404:
		return QStringLiteral("Check Resource given");
	case 408:
		return QStringLiteral("Check the status of your network and whether the destination IP address is correct");
	default:
		return QString();
	}
}

const char* operationName(QNetworkAccessManager::Operation op)
{
	switch (op)
	{
	case QNetworkAccessManager::PutOperation:
		return "PUT";
	case QNetworkAccessManager::PostOperation:
		return "POST";
	case QNetworkAccessManager::GetOperation:
		return "GET";
	default:
		return nullptr;
	}
}

} // namespace

// ---- provider ----------------------------------------------------------------------------------

ProviderRestApi::ProviderRestApi(const QString& host, int port, const QString& basePath)
	: QObject(nullptr)
	, _log(Logger::getInstance("LEDDEVICE"))
	, _basePath(basePath)
	, _networkThread(NetworkHelper::threadFactory())
	, _replyTimeoutMs(defaultReplyTimeoutMs.load())
{
	setHost(host, port);
}

ProviderRestApi::ProviderRestApi(const QString& host, int port)
	: ProviderRestApi(host, port, QString())
{
}

ProviderRestApi::ProviderRestApi()
	: QObject(nullptr)
	, _log(Logger::getInstance("LEDDEVICE"))
	, _networkThread(NetworkHelper::threadFactory())
	, _replyTimeoutMs(defaultReplyTimeoutMs.load())
{
}

void ProviderRestApi::setDefaultReplyTimeout(int ms)
{
	defaultReplyTimeoutMs.store(ms);
}

ProviderRestApi::~ProviderRestApi() = default;

void ProviderRestApi::setBasePath(const QString& basePath)
{
	_basePath = basePath;
}

void ProviderRestApi::setPath(const QString& path)
{
	_path = path;
}

void ProviderRestApi::setHost(const QString& host, int port)
{
	_hostName = host;
	_port = port;
	_scheme = (port == 443) ? QStringLiteral("https") : QStringLiteral("http");

	_url = QUrl();
	_url.setScheme(_scheme);
	_url.setHost(host);
	_url.setPort(port);
}

void ProviderRestApi::addHeader(const QString& name, const QString& value)
{
	for (auto it = _headers.begin(); it != _headers.end(); ++it)
	{
		if (it.key().compare(name, Qt::CaseInsensitive) == 0)
		{
			_headers.erase(it);
			break;
		}
	}
	_headers.insert(name, value);

	if (isSecretHeader(name))
	{
		addSecret(value);
		// "Bearer <token>": the token alone is a secret too.
		const qsizetype blank = value.lastIndexOf(QChar(' '));
		if (blank >= 0)
			addSecret(value.mid(blank + 1));
	}
}

void ProviderRestApi::addSecret(const QString& text)
{
	if (text.isEmpty() || _secrets.contains(text))
		return;
	_secrets.append(text);
	// Longer texts first, so that a secret inside another is not masked bit by bit.
	std::sort(_secrets.begin(), _secrets.end(),
		[](const QString& a, const QString& b) { return a.size() > b.size(); });
}

QString ProviderRestApi::maskSecrets(const QString& text) const
{
	QString masked = text;
	for (const QString& secret : _secrets)
	{
		masked.replace(secret, MASK);
		// In a URL the secret may appear percent-encoded.
		const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
		if (encoded != secret)
			masked.replace(encoded, MASK);
	}
	return masked;
}

void ProviderRestApi::appendPath(QString& path, const QString& suffix)
{
	QStringList parts = path.split(QChar('/'), Qt::SkipEmptyParts);
	parts.append(suffix.split(QChar('/'), Qt::SkipEmptyParts));
	path = parts.isEmpty() ? QString() : QStringLiteral("/") + parts.join(QChar('/'));
}

QUrl ProviderRestApi::storedUrl() const
{
	QString path = _basePath;
	appendPath(path, _path);
	QUrl url = _url;
	url.setPath(path, QUrl::DecodedMode);
	return url;
}

httpResponse ProviderRestApi::get()
{
	return get(storedUrl());
}

httpResponse ProviderRestApi::put(const QString& body)
{
	return put(storedUrl(), body);
}

httpResponse ProviderRestApi::post(const QString& body)
{
	return post(storedUrl(), body);
}

httpResponse ProviderRestApi::get(const QUrl& url)
{
	return executeOperation(QNetworkAccessManager::GetOperation, url);
}

httpResponse ProviderRestApi::put(const QUrl& url, const QString& body)
{
	return executeOperation(QNetworkAccessManager::PutOperation, url, body);
}

httpResponse ProviderRestApi::post(const QUrl& url, const QString& body)
{
	return executeOperation(QNetworkAccessManager::PostOperation, url, body);
}

httpResponse ProviderRestApi::executeOperation(QNetworkAccessManager::Operation op, const QUrl& url, const QString& body)
{
	return executeAll({ Call{ op, url, body } }).front();
}

std::vector<httpResponse> ProviderRestApi::executeAll(const std::vector<Call>& calls)
{
	// A call under way in the network thread.
	struct Flight
	{
		size_t index = 0;
		NetworkHelper* helper = nullptr;
		QDeadlineTimer deadline;
		bool abortAsked = false;
	};
	// What each call logs at its beginning and end.
	struct Trace
	{
		const char* name = nullptr;
		int64_t start = 0;
		QString urlText;
		QString bodyText;
		QHostAddress address;
	};

	std::vector<httpResponse> responses(calls.size());
	std::vector<Trace> traces(calls.size());
	// Set by each call's helper before it releases `finished`.
	std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[calls.size()]);
	QSemaphore finished(0);
	std::vector<Flight> flying;
	QThread* networkThread = _networkThread.get();

	const auto end = [this, &calls, &responses, &traces](size_t index) {
		const Trace& trace = traces[index];
		httpResponse& response = responses[index];
		// No one answered at the address the name led to: it may have moved.
		const bool unanswered =
			response.error() && (response.getHttpStatusCode() <= 0 || response.getHttpStatusCode() == 408);
		const QUrl& url = calls[index].url;
		if (unanswered && !trace.address.isNull() && !_pinned.contains(url.host()))
			HostLookup::askAgain(url.host());

		Debug(_log, "%s end (%lld ms): [%s] [%s]", trace.name,
			static_cast<long long>(UptimeClock::nowHighResolution() - trace.start), QSTRING_CSTR(trace.urlText),
			QSTRING_CSTR(trace.bodyText));
		if (response.error())
		{
			response.setErrorReason(maskSecrets(response.getErrorReason()));
			Error(_log, "Reply error. Reason: %s", QSTRING_CSTR(response.getErrorReason()));
		}
		else
		{
			Debug(_log, "Reply OK [%d]", response.getHttpStatusCode());
		}
	};

	// Starts the call, or answers it at once when it cannot go out.
	const auto begin = [&](size_t index) {
		const Call& call = calls[index];
		Trace& trace = traces[index];
		httpResponse& response = responses[index];
		trace.start = UptimeClock::nowHighResolution();
		trace.name = operationName(call.op);
		if (trace.name == nullptr)
		{
			Error(_log, "Unsupported opertion code");
			return;
		}

		trace.urlText = maskSecrets(call.url.toString(QUrl::RemovePassword));
		trace.bodyText = maskSecrets(JsonUtils::maskSecrets(call.body));
		Debug(_log, "%s begin: [%s] [%s]", trace.name, QSTRING_CSTR(trace.urlText), QSTRING_CSTR(trace.bodyText));

		if (networkThread == nullptr || QThread::currentThread() == networkThread)
		{
			// The reply would be delivered to this very thread, which would be
			// waiting for it: refuse at once instead of blocking for ever.
			response.setError(true);
			response.setErrorReason(QStringLiteral("A REST call cannot be made from the network thread itself"));
		}
		else if (JobStop::requested())
		{
			// the job that calls is to stop: nothing more goes out
			response.setError(true);
			response.setErrorReason(QStringLiteral("The call was not made: its request was stopped"));
		}
		// A name is looked up here: the network thread never waits for a resolver.
		else if (resolveHost(call.url, trace.address, response))
		{
			done[index].store(false);
			auto* helper = new NetworkHelper(&finished, &done[index]);
			helper->moveToThread(networkThread);
			// The reply budget runs from when the network thread has sent the request.
			QMetaObject::invokeMethod(
				helper,
				[helper, this, op = call.op, url = call.url, address = trace.address, body = call.body,
					response = &response]() { helper->executeOperation(this, op, url, address, body, response); },
				Qt::BlockingQueuedConnection);
			flying.push_back(
				Flight{ index, helper, QDeadlineTimer(call.replyTimeoutMs >= 0 ? call.replyTimeoutMs : _replyTimeoutMs), false });
			return;
		}
		end(index);
	};

	size_t next = 0;
	while (next < calls.size() || !flying.empty())
	{
		while (next < calls.size() && flying.size() < static_cast<size_t>(CALLS_AT_ONCE))
			begin(next++);
		if (flying.empty())
			continue;

		// Each finished call released one unit after it was marked done.
		bool oneFinished = false;
		const auto waiting = std::find_if(flying.cbegin(), flying.cend(), [](const Flight& flight) { return !flight.abortAsked; });
		if (waiting == flying.cend())
		{
			// Aborting finishes a reply, whose evaluation releases its unit.
			finished.acquire();
			oneFinished = true;
		}
		else
		{
			qint64 waitMs = waiting->deadline.remainingTime();
			for (const Flight& flight : flying)
			{
				if (!flight.abortAsked)
					waitMs = std::min(waitMs, flight.deadline.remainingTime());
			}
			// A job asked to stop waits no longer: its calls are aborted as
			// ones whose time ran out.
			oneFinished = JobStop::tryAcquire(finished, static_cast<int>(std::max<qint64>(0, waitMs)));
			if (!oneFinished)
			{
				const bool stopped = JobStop::requested();
				for (Flight& flight : flying)
				{
					if (!flight.abortAsked && (stopped || flight.deadline.hasExpired()))
					{
						flight.abortAsked = true;
						QMetaObject::invokeMethod(flight.helper, &NetworkHelper::abortOperation, Qt::QueuedConnection);
					}
				}
			}
		}

		if (oneFinished)
		{
			const auto landed = std::find_if(
				flying.begin(), flying.end(), [&done](const Flight& flight) { return done[flight.index].load(); });
			// the unit's call is among those under way: its mark came before the unit
			if (landed != flying.end())
			{
				const Flight flight = *landed;
				flying.erase(landed);
				flight.helper->deleteLater();
				end(flight.index);
			}
		}
	}
	return responses;
}

void ProviderRestApi::pinAddress(const QString& host, const QHostAddress& address)
{
	_pinned.insert(QUrl(QStringLiteral("http://") + host).host(), address);
}

bool ProviderRestApi::resolveHost(const QUrl& url, QHostAddress& address, httpResponse& response) const
{
	const QString host = url.host();
	if (host.isEmpty() || !QHostAddress(host).isNull())
		return true;
	const auto pinned = _pinned.constFind(host);
	if (pinned != _pinned.cend())
	{
		address = *pinned;
		return true;
	}

	// Kept from an earlier call, or bounded, and cut short by the calling
	// job's stop or the program's end.
	const HostLookup::Result found = HostLookup::resolve(host);
	if (found.found())
	{
		address = found.first(true);
		return true;
	}
	response.setError(true);
	if (found.outcome == HostLookup::Outcome::Stopped)
	{
		response.setErrorReason(QStringLiteral("The call was not made: its request was stopped"));
		return false;
	}
	response.setNetworkReplyError(found.outcome == HostLookup::Outcome::TimedOut ? QNetworkReply::TimeoutError
																				   : QNetworkReply::HostNotFoundError);
	response.setErrorReason(QStringLiteral("Host %1 not found (%2)").arg(host, found.errorText));
	return false;
}

// ---- network helper ----------------------------------------------------------------------------

NetworkHelper::NetworkHelper(QSemaphore* completion, std::atomic<bool>* done)
	: QObject(nullptr)
	, _completion(completion)
	, _done(done)
{
}

NetworkHelper::~NetworkHelper()
{
	delete _reply;
	delete _networkManager;
}

std::shared_ptr<QThread> NetworkHelper::threadFactory()
{
	static std::mutex mutex;
	static std::weak_ptr<QThread> current;

	const std::lock_guard<std::mutex> lock(mutex);
	if (std::shared_ptr<QThread> thread = current.lock())
		return thread;

	std::shared_ptr<QThread> thread(new QThread(), [](QThread* networkThread) {
		SmartPointer::deleteObjectInThread(QStringLiteral("NetworkHelperThread"), networkThread, nullptr);
	});
	thread->start(QThread::InheritPriority);
	current = thread;
	return thread;
}

void NetworkHelper::executeOperation(ProviderRestApi* parent, QNetworkAccessManager::Operation op, QUrl url,
	QHostAddress address, QString body, httpResponse* response)
{
	_response = response;

	QNetworkRequest request(url);
	_networkManager = new QNetworkAccessManager();
	if (!address.isNull())
	{
		// The request keeps the name and reaches the address it leads to.
		const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
		auto* tunnel = new HostTunnel(url.host(), static_cast<quint16>(port), address, this);
		_networkManager->setProxy(tunnel->proxy());
	}
	for (auto it = parent->_headers.cbegin(); it != parent->_headers.cend(); ++it)
		request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());

	if (op == QNetworkAccessManager::PutOperation)
		_reply = _networkManager->put(request, body.toUtf8());
	else if (op == QNetworkAccessManager::PostOperation)
		_reply = _networkManager->post(request, body.toUtf8());
	else
		_reply = _networkManager->get(request);

	// Controllers use self-signed certificates: ignore exactly what is reported.
	QNetworkReply* reply = _reply;
	connect(reply, &QNetworkReply::sslErrors, this,
		[reply](const QList<QSslError>& errors) { reply->ignoreSslErrors(errors); }, Qt::DirectConnection);

	// The body is read only once it is complete, so bound it while it arrives:
	// by the announced length as soon as the headers are in, and by what is
	// buffered. The reply itself stops reading at twice the bound, so the
	// buffer stays bounded even while this thread is busy elsewhere.
	reply->setReadBufferSize(2 * ProviderRestApi::MAX_REPLY_SIZE);
	connect(reply, &QNetworkReply::metaDataChanged, this,
		[this]() {
			if (_reply == nullptr)
				return;
			const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
			if (length.isValid() && length.toLongLong() > ProviderRestApi::MAX_REPLY_SIZE)
				abortTooLarge();
		},
		Qt::DirectConnection);
	connect(reply, &QNetworkReply::readyRead, this,
		[this]() {
			if (_reply != nullptr && _reply->bytesAvailable() > ProviderRestApi::MAX_REPLY_SIZE)
				abortTooLarge();
		},
		Qt::DirectConnection);
	connect(reply, &QNetworkReply::finished, this, &NetworkHelper::evaluate, Qt::DirectConnection);
}

void NetworkHelper::abortTooLarge()
{
	_tooLarge = true;
	_reply->abort();
}

void NetworkHelper::abortOperation()
{
	if (_reply != nullptr)
	{
		_aborted = true;
		_reply->abort();
	}
}

void NetworkHelper::evaluate()
{
	if (_reply == nullptr || _response == nullptr)
		return;

	QNetworkReply* reply = _reply;
	httpResponse& response = *_response;

	const int code = _aborted ? 408 : reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
	response.setHttpStatusCode(code);

	QMap<QString, QString> headers;
	for (const QNetworkReply::RawHeaderPair& pair : reply->rawHeaderPairs())
		headers.insert(QString::fromUtf8(pair.first), QString::fromUtf8(pair.second));
	response.setHeaders(headers);

	if (_aborted)
	{
		response.setError(true);
		response.setNetworkReplyError(QNetworkReply::TimeoutError);
	}
	else
	{
		response.setNetworkReplyError(reply->error());
		response.setError(reply->error() != QNetworkReply::NoError);
	}

	if (_tooLarge)
	{
		response.setError(true);
		response.setErrorReason(QStringLiteral("Reply too large"));
	}
	else if (response.error())
	{
		if (code <= 0)
		{
			response.setErrorReason(reply->errorString());
		}
		else
		{
			QString reasonPhrase = QString::fromUtf8(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
			if (code == 408)
				reasonPhrase = QStringLiteral("Timeout");
			response.setErrorReason(QString("[%1 %2] - %3").arg(code).arg(reasonPhrase, hintFor(code)));
		}
	}
	else if (code != 204)
	{
		const QByteArray body = reply->readAll();
		if (!body.isEmpty())
		{
			QJsonParseError parseError{};
			const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
			if (parseError.error != QJsonParseError::NoError)
			{
				response.setError(true);
				response.setErrorReason(parseError.errorString());
			}
			else
			{
				response.setBody(document);
			}
		}
	}

	// The reply may be the sender of this very call: both go later.
	reply->deleteLater();
	_networkManager->deleteLater();
	_reply = nullptr;
	_networkManager = nullptr;
	_response = nullptr;

	if (_done != nullptr)
		_done->store(true, std::memory_order_release);
	QSemaphore* completion = std::exchange(_completion, nullptr);
	completion->release();
}
