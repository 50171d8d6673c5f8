#pragma once

// The JSON API over HTTP ("JSON-RPC") of one HTTP connection: each request
// goes to the connection's own API object, which takes a token from the
// request's "Authorization" header; the first reply to the first request an
// HTTP request hands on becomes the HTTP reply, as indented JSON (also when
// it comes later, from a device).

#include <QJsonObject>
#include <QObject>
#include <QString>

class Logger;
class OrvexAPI;
class QtHttpClientWrapper;
class QtHttpRequest;
class QtHttpServer;

class WebJsonRpc : public QObject
{
	Q_OBJECT

public:
	WebJsonRpc(QtHttpRequest* request, QtHttpServer* server, bool localConnection, QtHttpClientWrapper* parent);
	~WebJsonRpc() override;

	// query: the request's query, still percent-encoded, without "request=";
	// empty for a POST, whose body is the request. Several requests joined by
	// "&request=" are run in order; only the first reply of the first is sent.
	void execute(QtHttpRequest* request, const QString& query);

	// The reply is due, and all its API object waits for is a device
	// worker's turn: nothing runs for the request yet.
	bool waitsOnlyForAWorker() const;

private slots:
	void handleCallback(const QJsonObject& obj);

private:
	QtHttpServer* _serverHandle;
	QtHttpClientWrapper* _clientHandle;
	Logger* _log;
	OrvexAPI* _api;
	bool _stopped;
	bool _waitingForReply;
	// the API object's number of the request whose reply answers the HTTP request
	quint64 _awaitedRequest = 0;
};
