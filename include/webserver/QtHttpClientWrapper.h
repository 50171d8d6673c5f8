#pragma once

// One connection of the embedded HTTP server. It reads requests line by line
// through a small state machine with bounds on every part a client sends,
// hands JSON-RPC requests to its WebJsonRpc and a WebSocket upgrade to a
// WebSocketClient, gives every other request to the server's owner and
// writes the replies. Idle, slow and unread connections are ended, and so is
// one that sent a bad request. The requests it reads are its children.

#include <utils/BodyBudget.h>
#include <webserver/HttpLimits.h>
#include <utils/ClientSlots.h>
#include <utils/QueuedOnce.h>
#include <utils/SendBudget.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class Logger;
class QTcpSocket;
class QtHttpReply;
class QtHttpRequest;
class QtHttpServer;
class WebJsonRpc;
class WebSocketClient;

class QtHttpClientWrapper : public QObject
{
	Q_OBJECT

public:
	enum ParsingStatus
	{
		ParsingError = -1,
		AwaitingRequest = 0,
		AwaitingHeaders = 1,
		AwaitingContent = 2,
		RequestParsed = 3
	};

	QtHttpClientWrapper(QTcpSocket* socket, bool localConnection, QtHttpServer* parent);
	~QtHttpClientWrapper() override;

	QString getGuid();
	// The peer's address, kept from the start (the socket forgets it when it closes).
	QHostAddress peerAddress() const { return _peerAddress; }

	// Writes the reply; the next parsing status (always AwaitingRequest).
	ParsingStatus sendToClientWithReply(QtHttpReply* reply);
	// For replies made outside the parser (JSON-RPC): parsing goes on afterwards.
	void sendReplyToClient(QtHttpReply* reply);
	// Answers a pending request with an empty 403 and closes the connection.
	void closeConnection();

	// How it stands for a newcomer when the server's slots (or those of its
	// address) are all taken: idle between requests of a keep-alive
	// connection, with nothing to send; a WebSocket as it tells.
	ClientSlots::Holding holding() const;
	// Closes it at once for a newcomer.
	void giveWay();

private slots:
	void onClientDataReceived();

protected slots:
	void onReplySendHeadersRequested();
	void onReplySendDataRequested();

private:
	enum class Timeout
	{
		None,
		TlsHandshake,
		Idle,
		RequestHead,
		Body
	};

	void writeReplyHead(QtHttpReply* reply);
	void writeReplyData(QtHttpReply* reply);
	// Writes bytes of a reply, counted against the server's send budget; a
	// connection over its share is closed instead.
	void write(const QByteArray& data);
	// Handles what the buffer holds; false when reading has to wait.
	bool processBuffer();
	void processLine(const QByteArray& line);
	void endOfHeaders();
	void dispatchRequest();
	void upgradeToWebSocket();
	void handleJsonRpc(const QString& rawQuery);
	void replyParsingError();
	// Answers with the status and an HTML line, then closes the connection.
	void refuse(int statusCode, const QByteArray& text);
	bool isCrossSite() const;
	bool requestIsLocal() const;
	void closeSocket();
	void updateTimeout(bool bytesArrived);
	// Reads on in a later turn of the event loop, after the other clients.
	void continueLater();
	void onTimeout();

	QString _guid;
	ParsingStatus _parsingStatus;
	QPointer<QTcpSocket> _socket;
	QHostAddress _peerAddress;
	QtHttpRequest* _currentRequest;
	// The last answered request, deleted when the next one is answered or the
	// connection goes: a reply may be sent while its request is still being
	// handled further up the stack.
	QPointer<QtHttpRequest> _answeredRequest;
	QtHttpServer* _serverHandle;
	bool _localConnection;
	WebSocketClient* _websocketClient;
	WebJsonRpc* _webJsonRpc;
	bool _webJsonRpcLocal;
	HttpLimits _limits;
	Logger* _log;

	QByteArray _in;
	// start of the unhandled bytes of _in, and how far a line end was searched
	qsizetype _pos;
	qsizetype _scanned;
	int _headerLines;
	// the request has a Content-Length or a Host header: a second one is refused
	bool _haveContentLength;
	bool _haveHost;
	qint64 _expectedBody;
	// anything received at all, and a whole request head
	bool _receivedAny;
	bool _headReceived;
	bool _inParser;
	// requests this connection may still have handled in this turn
	int _turnBudget = 0;
	QueuedOnce _continue;
	bool _closing;
	bool _encrypted;
	QTimer _timer;
	Timeout _timeout;
	int _timeoutMs;
	QElapsedTimer _sinceActivity;
	// the status line and headers of the reply being written, sent with its body
	QByteArray _pendingHead;
	// what waits unsent for this connection, in the server's budget (the
	// WebSocket after an upgrade uses it too)
	SendBudget::Account _sendAccount;
	// the bodies of the request being read and of the last answered one, in
	// the server's budget of request bodies
	BodyBudget::Account _bodyAccount;
	qint64 _bodyReserved = 0;
	qint64 _answeredBodyReserved = 0;
};
