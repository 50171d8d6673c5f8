#include <webserver/WebJsonRpc.h>

#include <webserver/HttpHeaderNames.h>
#include <webserver/QtHttpClientWrapper.h>
#include <webserver/QtHttpReply.h>
#include <webserver/QtHttpRequest.h>
#include <webserver/QtHttpServer.h>
#include <api/OrvexAPI.h>
#include <json-utils/MessageText.h>
#include <utils/Logger.h>

#include <QHostAddress>
#include <QUrl>

namespace {

const QString JOINED = QStringLiteral("&request=");

QString peerText(const QHostAddress& peer)
{
	bool isIPv4 = false;
	const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
	return isIPv4 ? QHostAddress(ipv4).toString() : peer.toString();
}

QString decoded(const QString& encoded)
{
	return QUrl::fromPercentEncoding(encoded.toUtf8());
}

} // namespace

WebJsonRpc::WebJsonRpc(QtHttpRequest* request, QtHttpServer* server, bool localConnection, QtHttpClientWrapper* parent)
	: QObject(parent)
	, _serverHandle(server)
	, _clientHandle(parent)
	, _log(Logger::getInstance(QStringLiteral("HTTPJSONRPC"), Logger::INFO))
	, _api(nullptr)
	, _stopped(false)
	, _waitingForReply(false)
{
	_api = new OrvexAPI(peerText(request->getClientInfo().second), _log, localConnection, this, true);
	connect(_api, &OrvexAPI::SignalCallbackJsonMessage, this, &WebJsonRpc::handleCallback);
	// An HTTP request is answered by a reply of its own first request only:
	// a late answer to an earlier request of this connection, the replies
	// of the other requests of its query and messages that answer no
	// request are dropped before the API object holds them back.
	_api->setReplyFilter([this](quint64 apiRequest) { return apiRequest != 0 && apiRequest == _awaitedRequest; });
	connect(_api, &BaseAPI::SignalPerformClientDisconnection, this, [this]() {
		_clientHandle->closeConnection();
		_stopped = true;
	});
	_api->init();
}

WebJsonRpc::~WebJsonRpc() = default;

void WebJsonRpc::execute(QtHttpRequest* request, const QString& query)
{
	if (_stopped)
		return;

	const QString auth = QString::fromUtf8(request->getHeader(HttpHeaderNames::AUTHORIZATION));

	// the reply of the first request this HTTP request hands on answers it,
	// also when it comes later than those of the requests after it
	_awaitedRequest = _api->requestsTaken() + 1;

	// cut before decoding: an encoded "&request=" inside a request stays part of it
	if (!query.contains(JOINED))
	{
		_waitingForReply = true;
		_api->handleMessage(query.isEmpty() ? QString::fromUtf8(request->getRawData()) : decoded(query), auth);
		return;
	}

	_waitingForReply = true;
	const QStringList pieces = query.split(JOINED);
	for (qsizetype i = 0; i < pieces.size() && !_stopped; ++i)
	{
		// a trailing "&request=" adds no request
		if (i > 0 && i == pieces.size() - 1 && pieces.at(i).isEmpty())
			break;
		_api->handleMessage(decoded(pieces.at(i)), auth);
	}
}

bool WebJsonRpc::waitsOnlyForAWorker() const
{
	const int queued = _api->answersQueued();
	return _waitingForReply && queued > 0 && queued == _api->answersPending();
}

void WebJsonRpc::handleCallback(const QJsonObject& obj)
{
	if (!_waitingForReply)
		return;
	_waitingForReply = false;

	QtHttpReply reply(_serverHandle);
	reply.addHeader(HttpHeaderNames::CONTENT_TYPE, QByteArrayLiteral("application/json"));
	reply.appendRawData(JsonUtils::messageTextIndented(obj));
	_clientHandle->sendReplyToClient(&reply);
}
