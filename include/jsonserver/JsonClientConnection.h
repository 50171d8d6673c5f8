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
// until it has taken them.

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
	// A client that has not sent a whole request this long after it came may
	// give its slot to a newcomer when all are taken.
	static constexpr int SILENT_GIVE_WAY_MS = 30000;

	// The socket is not taken over: its parent stays the listening server.
	// `sendBudget`: the server's bound on what waits unsent for all its
	// clients, which this one's replies count against (none: no such bound).
	JsonClientConnection(QTcpSocket* socket, bool localConnection, SendBudget* sendBudget = nullptr);
	~JsonClientConnection() override;

	QTcpSocket* socket() const;

	// The socket's peer as the log lines name a client: "address:port".
	static QString peerName(const QTcpSocket* socket);

	// How it stands for a newcomer when the server's slots are all taken:
	// silent when it has sent no request within `silentMs` of its start;
	// a client that did send keeps its slot.
	ClientSlots::Holding holding(qint64 silentMs = SILENT_GIVE_WAY_MS) const;
	// Closes it at once for a newcomer.
	void giveWay();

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
	// Connected, closing with bytes still to write, or lingering.
	bool isWritable() const;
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
	void closeOversized(qsizetype length);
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
	// A whole request came; since when the connection is open.
	bool _spoke = false;
	QElapsedTimer _sinceOpened;
	// A duplicate of the socket's descriptor, written to once the client ended its side.
	int _lingerDescriptor;
	bool _lingering;
	QTimer* _lingerTimer;
};
