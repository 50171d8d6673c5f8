#pragma once

// One client of the JSON TCP server: cuts the byte stream into lines, hands
// each line to the client's own API object and writes every message of that
// object back as one line of compact JSON.
//
// A client that ends its side of the connection while it has subscriptions
// ("printf ... | nc -q2 host port") goes on hearing them: the connection
// stays open for writing until a write fails or LINGER_MS have passed.
//
// Clients share the network thread: a client is handled at most
// ClientLimits::REQUESTS_PER_TURN requests per turn of the event loop, and
// one whose replies wait unsent beyond ClientLimits::READ_BACKLOG is not read
// until it has taken them; then it is read on where it stopped.
//
// A connection that is refused (a line above MAX_LINE_LENGTH, replies beyond
// what may wait for it, the API asking for the end) runs nothing after the
// refusal: the line's error reply is the last thing written, and the socket
// is closed in a later turn of the event loop, never from inside a call that
// the socket or the API object has on the stack.

#include <utils/ClientSlots.h>
#include <utils/QueuedOnce.h>
#include <utils/SendBudget.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

class Logger;
class OrvexAPI;
class QTcpSocket;
class QTimer;

class JsonClientConnection : public QObject
{
	Q_OBJECT

public:
	// Longest line a client may send, without its line end; a longer one closes
	// the connection, so an endless line cannot exhaust the memory.
	static constexpr qsizetype MAX_LINE_LENGTH = 10 * 1024 * 1024;
	// How long a subscribed client that ended its side is written to: long
	// enough for the updates its last requests cause.
	static constexpr int LINGER_MS = 2000;
	// A refused client, or one that gave way to a newcomer, has this long to
	// take its last replies and end its side; then the connection is cut.
	static constexpr int CLOSE_GRACE_MS = 5000;

	// The socket is not taken over: its parent stays the listening server.
	// `sendBudget`: the server's bound on what waits unsent for all its
	// clients, which this one's replies count against (none: no such bound).
	JsonClientConnection(QTcpSocket* socket, bool localConnection, SendBudget* sendBudget = nullptr);
	~JsonClientConnection() override;

	QTcpSocket* socket() const;

	// The socket's peer as the log lines name a client: "address:port".
	static QString peerName(const QTcpSocket* socket);

	// What it reports to the server's slots (ClientSlots decides from them
	// whether it may give way to a newcomer): a device working for one of
	// its requests, replies unsent, or a whole line that has arrived and
	// waits to be read keep its place; an unfinished line or a request
	// waiting for a device worker do not. A client of the API stays between
	// requests by design, counted from its last answered request.
	ClientSlots::Facts facts() const;
	// Ends it for a newcomer, cleanly: nothing of it is run any more, the
	// replies already written are sent, then its side of the connection
	// ends; the socket goes once the client has ended its own, or after
	// CLOSE_GRACE_MS.
	void giveWay();
	// Ends it at once, for another connection that needs its room: what
	// waits for it goes with it, also while it gives way or writes on to a
	// client that ended its side. Its socket is closed now (in the next turn
	// while a request of it is being read).
	void cut();

signals:
	void SignalClientConnectionClosed(JsonClientConnection* client);

public slots:
	// Bytes taken by the socket, 0 when it is no longer connected, -1 on a
	// write error or when the reply would pass ClientLimits::MAX_UNSENT_BYTES
	// or the server's send budget (the connection is then closed).
	qlonglong sendMessage(const QJsonObject& message);
	// The same for a message already written as a line (with its line end).
	qlonglong sendLine(const QByteArray& line);

private slots:
	void readRequest();
	void disconnected();

private:
	enum class Ending
	{
		// what waits for the client goes with the connection
		Abort,
		// the client may take what was written (until CLOSE_GRACE_MS), and its
		// end of the stream is waited for, so that a reset does not destroy
		// the last reply on its way
		AfterReplies
	};

	// Connected, closing with bytes still to write, or lingering; never once ended.
	bool isWritable() const;
	// The client ended its side, and its end is not handled yet.
	bool endedItsSideJustNow() const;
	// Nothing more is read or run; the socket closes in a later turn.
	void endConnection(Ending ending);
	// The queued part of endConnection.
	void finishEnding();
	// Once the last reply has left the socket: the end of the stream follows it.
	void endWritingWhenSent();
	// Handles at most `budget` whole lines of the buffer; the number handled.
	// False when the connection ended meanwhile.
	bool handleLines(int& budget);
	bool hasWholeLine() const;
	// Reads again in a later turn of the event loop.
	void continueLater();
	// The client is behind with its replies: no request of it is read now.
	bool isBehind() const;
	void onBytesWritten();
	// The lines that came before the client ended its side.
	void handleRemainingLines();
	// Answers a line above MAX_LINE_LENGTH and ends the connection.
	void refuseOversized(qsizetype length);
	// Ends the writing to a client that ended its side, and the connection.
	void endLingering();

	QPointer<QTcpSocket> _socket;
	SendBudget::Account _sendAccount;
	OrvexAPI* _orvexAPI;
	QByteArray _receiveBuffer;
	// Bytes of the receive buffer already searched for a line feed.
	qsizetype _scanned;
	Logger* _log;
	// Requests are being read: their replies are flushed together afterwards.
	bool _reading = false;
	// Reading waits for the client to take its replies, or for a later turn.
	bool _paused = false;
	QueuedOnce _continue;
	// Since when the connection is open, since it last took bytes of its
	// replies, since the connection ends.
	QElapsedTimer _sinceOpened;
	QElapsedTimer _sinceTaken;
	// (started when the slots first see it going, where nothing started it before)
	mutable QElapsedTimer _sinceEnded;
	// Refused or given way: nothing more is read, run or written.
	bool _ended = false;
	Ending _ending = Ending::AfterReplies;
	bool _endedWriting = false;
	QueuedOnce _end;
	// A duplicate of the socket's descriptor, written to once the client ended its side.
	int _lingerDescriptor;
	bool _lingering;
	QTimer* _lingerTimer;
	// Cuts a refused connection whose client does not end its side.
	QTimer* _closeTimer;
};
