#pragma once

// One client of the JSON TCP server: cuts the byte stream into lines, hands
// each line to the client's own API object and writes every message of that
// object back as one line of compact JSON.
//
// A client that ends its side of the connection while it has subscriptions
// ("printf ... | nc -q2 host port") goes on hearing them: the connection
// stays open for writing until a write fails or LINGER_MS have passed.
//
// A new connection waits in the server's room until its first whole line,
// which takes it to a place (ClientSlots): it is read meanwhile, but a line
// is handled only once it holds one, and its API object is made then. A
// first line that finds no place is answered with the reason; one that
// waits for a place is answered once it has one (or is refused), also when
// the client has ended its side meanwhile. Everything a connection holds of
// lines not yet handled counts against the server's bound for all of them
// (BodyBudget), and a line being read has to keep the pace of every request
// (ClientLimits::READ_FLOOR_RATE over ClientLimits::READ_WINDOW_MS,
// ReadPace): one whose bytes stop is answered with an error and the
// connection ends, so that what it held is free.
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

#include <utils/BodyBudget.h>
#include <utils/ClientSlots.h>
#include <utils/QueuedOnce.h>
#include <utils/ReadPace.h>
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
	// What all clients of a server may hold together of lines not handled yet.
	static constexpr qint64 MAX_UNHANDLED_TOTAL = 64 * 1024 * 1024;
	// How long a subscribed client that ended its side is written to: long
	// enough for the updates its last requests cause.
	static constexpr int LINGER_MS = 2000;
	// A refused client, or one that gave way to a newcomer, has this long to
	// take its last replies and end its side; then the connection is cut.
	static constexpr int CLOSE_GRACE_MS = 5000;

	// The socket is not taken over: its parent stays the listening server.
	// `sendBudget`: the server's bound on what waits unsent for all its
	// clients, which this one's replies count against; `lineBudget`: its
	// bound on the lines being read (none: no such bound).
	JsonClientConnection(QTcpSocket* socket, bool localConnection, SendBudget* sendBudget = nullptr,
		BodyBudget* lineBudget = nullptr);
	~JsonClientConnection() override;

	QTcpSocket* socket() const;

	// The socket's peer as the log lines name a client: "address:port".
	static QString peerName(const QTcpSocket* socket);

	// It waits in the room of `clientSlots` until its first whole line takes it to
	// a place.
	void waitForPlace(ClientSlots* clientSlots);
	// What it reports to the server's slots once in a place (ClientSlots
	// decides from them whether it may give way to a newcomer): a request
	// being answered (also one waiting for a device or a worker), replies
	// unsent, a whole line not handled yet, or bytes not read yet keep its
	// place; an unfinished line does not. Between requests it is counted
	// from its last answered request.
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
	// Its first whole line finds no place: answered with an error naming
	// the reason, then the end as after a refusal.
	void turnAway(const QString& reason);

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
	// Answers with `error` and ends the connection.
	void refuseWith(const QString& error);
	// Makes the client's API object, once it holds a place: a connection
	// that waits for one costs no more than its socket and what it sent.
	void startApi();
	// It has subscriptions.
	bool subscribed() const;
	// Gives back what the lines handled held of the budget.
	void releaseHandled();
	// Ends the writing to a client that ended its side, and the connection.
	void endLingering();
	// A line being read (bytes after the last line end, no whole line
	// waiting) keeps its pace: its windows begin, go on or end after
	// `readNow` more bytes of it were read.
	void paceLine(qint64 readNow);
	// A window of the line being read ended without what it needed.
	void onLineLate();

	QPointer<QTcpSocket> _socket;
	SendBudget::Account _sendAccount;
	BodyBudget::Account _lineAccount;
	ClientSlots::Place _place;
	OrvexAPI* _orvexAPI;
	bool _localConnection;
	QByteArray _receiveBuffer;
	// Bytes of the receive buffer already searched for a line feed.
	qsizetype _scanned;
	Logger* _log;
	// Requests are being read: their replies are flushed together afterwards.
	bool _reading = false;
	// Bytes were read from it.
	bool _receivedAny = false;
	// Reading waits for the client to take its replies, or for a later turn.
	bool _paused = false;
	QueuedOnce _continue;
	// Since it last took bytes of its replies, since the connection ends.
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
	// The pace of the line being read; a line ended since it was last looked at.
	ReadPace _linePace;
	QTimer* _paceTimer;
	bool _lineEnded = false;
	// The client ended its side while its first line waits for a place: it
	// is answered through the connection's remaining half once it has one.
	bool _endedWhileWaiting = false;
};
