#pragma once

// One connection of the embedded HTTP server. It reads requests line by line
// through a small state machine with bounds on every part a client sends,
// hands JSON-RPC requests to its WebJsonRpc and a WebSocket upgrade to a
// WebSocketClient, gives every other request to the server's owner and
// writes the replies. Idle, slow and unread connections are ended, and so is
// one that sent a bad request. The requests it reads are its children.
//
// A refused request is answered once, and nothing the client sent after it
// is read. The socket is never closed or aborted from inside a call on it:
// writing a reply may bring new bytes of the client in (a TLS socket
// decrypts what waits when it is flushed, and announces it at once), so the
// handlers are made not to run again inside themselves, and every end of the
// connection happens in a later turn of the event loop. A connection ends
// without a reset where it can: its side first, once its last reply is
// sent, then what the client still sends is dropped until the client ends
// its own side, for a limited time.

#include <utils/BodyBudget.h>
#include <webserver/HttpLimits.h>
#include <utils/ReadPace.h>
#include <webserver/TurnQueue.h>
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

	// It waits in the room of `clientSlots` until its first whole request (head
	// and body) takes it to a place; an upgrade to a WebSocket is answered
	// from the room, the WebSocket's first whole message takes it to one.
	void waitForPlace(ClientSlots* clientSlots);
	ClientSlots::Place& place() { return _place; }
	// What it reports to the server's slots once in a place (ClientSlots
	// decides from them whether it may give way to a newcomer): a whole
	// request (head and body) being answered is in progress; one still being
	// sent is not; bytes not read yet, or whole requests that wait for
	// their turn, may be one; between requests counts from the last reply.
	// A WebSocket adds its own.
	ClientSlots::Facts facts() const;
	// Counts bytes handed to the socket: `answer` when they answer a whole
	// request (an HTTP reply, a WebSocket message or the upgrade), not when
	// they answer nothing (pongs, pings, a close frame).
	void queued(qint64 bytes, bool answer);
	// Ends it for a newcomer, cleanly: an HTTP connection (it has nothing in
	// progress) its side first, a WebSocket with a close frame (1001).
	void giveWay();
	// Ends it at once for the room another one needs: its socket is closed
	// now, or in the next turn where a call on it is on the stack.
	void cut();
	// Its first whole request finds no place: answered with 503 and the
	// reason (a WebSocket's first message: closed with 1013), then it ends
	// cleanly.
	void turnAway(const QString& reason);

	// For the WebSocket that took the connection over: its bounds, its parts
	// of the server's budgets, and the end of the connection after what was
	// written (closeSocket) or at once (abortSocket), both in a later turn.
	const HttpLimits& limits() const { return _limits; }
	// The turns of the server's connections.
	TurnQueue* turns();
	SendBudget::Account* sendAccount() { return &_sendAccount; }
	BodyBudget::Account* bodyAccount() { return &_bodyAccount; }
	void closeSocket();
	void abortSocket();
	// Drops what the client sends while the connection ends.
	void discardInput();
	// Bytes of the client that have arrived (in the kernel or the socket's
	// buffers) and are not handled yet.
	qint64 waiting() const;
	// Of those, the bytes the socket and the kernel hold, not read yet.
	qint64 unread() const;

private slots:
	void onClientDataReceived();

protected slots:
	void onReplySendHeadersRequested();
	void onReplySendDataRequested();

private:
	// On the secure server: the client's first bytes have begun the handshake.
	bool tlsStarted() const;

	enum class Timeout
	{
		None,
		TlsHandshake,
		Idle,
		RequestHead,
		Body,
		// the server holds its requests back until it takes its replies
		Taking
	};

	void writeReplyHead(QtHttpReply* reply);
	void writeReplyData(QtHttpReply* reply);
	// Writes bytes of a reply, counted against the server's send budget; a
	// connection over its share is cut instead.
	void write(const QByteArray& data);
	// Hands what waits to the kernel now.
	void flushSocket();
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
	// Gives back the body being read or answered (or the WebSocket message
	// being read) and its memory.
	void releaseBody();
	// Bytes of the reply not yet handed to the kernel.
	qint64 unsent() const;
	// Of those, the bytes of answers to whole requests: what the connection
	// wrote for nothing (pongs, pings, a close frame, the TLS handshake) is
	// none, also while the answers before it are sent.
	qint64 unsentAnswers() const;
	// Once an answer is all encrypted, notes where its encrypted bytes end.
	void noteAnswerEncrypted() const;
	// Ends it for the room another connection needs in a budget: at once
	// where no call on its socket is on the stack.
	void cutForBudget();
	// The request body (or WebSocket message) being read had to make room
	// for another's: it is answered 503 (closed with 1013), in a later turn.
	void refuseForBudget();
	// Nothing more is read or parsed; the connection ends.
	void beginEnd();
	// What the client may still send of a refused request's body is read
	// and dropped rather than answered with a reset.
	void allowRestOfBody();
	// The steps of a clean end, each in its own turn: the connection's side
	// once all is sent, then the client's.
	void continueClose();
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
	// handled further up the stack. Its body goes with the answer.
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
	// the handler of new bytes runs (writing a reply may call it again)
	bool _inParser;
	// the first whole request waits for a place (parsed, not dispatched)
	bool _awaitingPlace = false;
	ClientSlots::Place _place;
	// requests this connection may still have handled in this turn
	int _turnBudget = 0;
	// and the bytes of replies written for it in the current turn
	qint64 _turnBytes = 0;
	// the turn of the server's TurnQueue they were counted in
	quint64 _turnOf = 0;
	// its last turn ended at its own bounds: its next one waits behind those
	// of clients that ask for little
	bool _usedShare = false;
	// a turn of it handled requests and stayed within its share: its next
	// turns go before those of clients not handled yet
	bool _knownLight = false;
	// nothing more is read or parsed; the connection ends
	bool _closing;
	// a clean end was asked for; the connection's side has ended
	bool _closeRequested = false;
	bool _sendingEnded = false;
	// what was dropped of the client's bytes since the end began
	qint64 _dropped = 0;
	QueuedOnce _closeStep;
	QueuedOnce _abort;
	QTimer _closeTimer;
	bool _encrypted;
	QTimer _timer;
	Timeout _timeout;
	int _timeoutMs;
	QElapsedTimer _sinceActivity;
	QElapsedTimer _sinceConnected;
	// the last bytes the client took of its replies, its request in
	// progress made whole, its last request answered, the connection's end
	QElapsedTimer _sinceTaken;
	QElapsedTimer _sinceDispatched;
	QElapsedTimer _sinceAnswered;
	QElapsedTimer _sinceClosing;
	// the bytes handed to the socket, and where the last answer among them
	// ends; over TLS the encrypted bytes the kernel took, and where the last
	// answer all encrypted ends among them (an upper bound: what was
	// encrypted with it)
	qint64 _queued = 0;
	qint64 _answerEnd = 0;
	qint64 _encryptedTaken = 0;
	mutable qint64 _encryptedAnswerEnd = 0;
	mutable qint64 _answerEncrypted = 0;
	// what of a refused request's body the client may still send, read and
	// dropped, before the connection is cut
	qint64 _dropAllowance;
	QueuedOnce _budgetRefusal;
	// the body being read, and its pace
	ReadPace _bodyPace;
	// the status line and headers of the reply being written, sent with its body
	QByteArray _pendingHead;
	// what waits unsent for this connection, in the server's budget (the
	// WebSocket after an upgrade uses it too)
	SendBudget::Account _sendAccount;
	// the body of the request being read or answered, in the server's budget
	// of bodies and messages being read (the WebSocket's messages after an
	// upgrade)
	BodyBudget::Account _bodyAccount;
};
