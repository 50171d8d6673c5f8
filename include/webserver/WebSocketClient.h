#pragma once

// A WebSocket connection (RFC 6455) made from an HTTP connection's upgrade:
// answers the opening handshake, reads frames with bounds on their size and
// time, hands every text message to its own API object (made with the first
// whole message, which takes the connection to a place) and sends that
// object's messages as text frames and the live pictures as JPEG binary
// frames. Frames the protocol does not allow (reserved bits or opcodes,
// long or fragmented control frames) close it with 1002. Silent clients are
// pinged and then closed; a client that does not read has pictures skipped
// and is closed when too much waits for it, whatever it is (pongs as well).
// It is handled at most ClientLimits::REQUESTS_PER_TURN frames per turn of
// the event loop, and not read while more than the read backlog of its
// replies waits unsent.
//
// The message being read is reserved, frame by frame from each declared
// length, in the server's budget of bodies and messages being read (a
// message that does not fit is refused with 1013), and given back when the
// message is handed on; an unfinished message has to keep a pace. After a
// close frame nothing more is read, and the connection ends in a later turn.

#include <webserver/HttpLimits.h>
#include <webserver/WebSocketFrames.h>
#include <utils/BodyBudget.h>
#include <utils/ClientSlots.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>
#include <utils/QueuedOnce.h>
#include <utils/SendBudget.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <utils/ReadPace.h>

#include <cstdint>
#include <vector>

class Logger;
class OrvexAPI;
class QTcpSocket;
class QtHttpClientWrapper;
class QtHttpRequest;

class WebSocketClient : public QObject
{
	Q_OBJECT

public:
	// Largest payload of one outgoing frame; longer messages are cut.
	static constexpr qsizetype MAX_FRAME_PAYLOAD = 512 * 1024;

	// `parent`: the HTTP connection that was upgraded, whose bounds and
	// budget accounts it takes over.
	WebSocketClient(QtHttpRequest* request, QTcpSocket* socket, bool localConnection, QtHttpClientWrapper* parent);
	~WebSocketClient() override;

	static QByteArray makeFrameHeader(uint8_t opcode, uint64_t payloadLength, bool fin);
	void sendClose(int status, const QString& reason = QString());

	// What it adds to its connection's facts for the server's slots once
	// its first whole message took it to a place (until then it waits in
	// the room: the upgrade alone is no finished request): between messages
	// counted from its last answered one; a message being answered (also
	// one waiting for a device or a worker) is a request in progress, and
	// whole frames waiting for their turn or bytes not read yet may be one;
	// pings and part of a frame or message are not.
	void addFacts(ClientSlots::Facts& facts) const;
	// Ends it for a newcomer: a close frame (1001), then the clean end.
	void goAway();
	// The message being read made room for another's: it is given back now,
	// and the connection is closed with 1013 in a later turn.
	void refuseForBudget();
	// Its first whole message finds no place: it is given back now, and the
	// connection is closed with 1013 and the reason in a later turn.
	void turnAway(const QString& reason);
	// True while it handles what its socket brought (or flushes it).
	bool inHandler() const { return _inHandler; }

	// A JPEG as the frames that carry it, and its size.
	struct JpegFrames
	{
		QList<QByteArray> frames;
		qsizetype size = 0;
	};

	// The JPEG frames of a live picture, shared by every client sent the same
	// picture in this thread: the picture's handle is kept with them.
	static const JpegFrames& jpegOf(Image<ColorRgb>& image, bool scaleDown);

	// The frames of one message: at most MAX_FRAME_PAYLOAD bytes each, the
	// first with the opcode, the others continuations, the last with fin.
	static QList<QByteArray> makeFrames(uint8_t opcode, const char* data, qsizetype size);

private slots:
	void handleWebSocketFrame();
	qlonglong sendMessage(const QJsonObject& obj);
	// A message already written as a line (with its line end).
	qlonglong sendLine(const QByteArray& line);
	qlonglong signalCallbackBinaryImageMessageHandler(Image<ColorRgb> image);

private:
	// Reads the header of the next frame from the buffer and reserves its
	// payload; false until it is complete, or when it is refused.
	bool readFrameHeader();
	// The frame whose payload (masked as sent) is at `data`.
	void handleFrame(const char* data, qsizetype length);
	void handleBinaryMessage(const QByteArray& data);
	// The text is written after room for the largest frame header; a message
	// of one frame gets its header in front of it and goes out as it is.
	static constexpr qsizetype HEADER_ROOM = 10;
	// Sends the text after the first HEADER_ROOM bytes of `frame` as one text
	// message; the payload bytes written or -1.
	qlonglong sendText(QByteArray& frame);
	// Writes the frames of one message; the payload bytes written or -1.
	qlonglong sendFrames(const QList<QByteArray>& frames, qsizetype size);
	// True when `bytes` more may wait for the client. Otherwise it is closed:
	// with 1008 when it leaves too much unread, at once when the server's
	// send budget has no room for it.
	bool mayWrite(qint64 bytes);
	// Writes what mayWrite allowed and counts it in the send budget;
	// `answer` when it answers a whole request (the upgrade), not for pongs,
	// pings or a close frame, which keep no place.
	void write(const QByteArray& bytes, bool answer = false);
	void sendPing();
	// How long a pinged client has to answer, from the ping on.
	qint64 answerWindow() const;
	// Hands what waits to the kernel now; a TLS socket may announce new bytes
	// from inside, which are read after this.
	void flush();
	bool isBehind() const;
	void onBytesWritten();
	void continueLater();
	void onIdleTimeout();
	// A frame or message begun and not finished.
	bool unfinished() const;
	// Hands a whole message on: its reservation goes, its memory with the
	// handling.
	void deliver(uint8_t type, const QByteArray& message);
	// Makes the client's API object, once it holds a place: a WebSocket that
	// waits for one costs no more than its socket and what it sent.
	void startApi();
	// Starts the pace's window, or stops it when nothing is unfinished;
	// `turnWaits`: the frames read wait for the next turn.
	void updateFrameTimer(bool turnWaits);
	void onFrameTimeout();
	// Gives back what the message being read holds.
	void releaseMessage();

	QPointer<QTcpSocket> _socket;
	QtHttpClientWrapper* _connection;
	Logger* _log;
	OrvexAPI* _api;
	// the peer's address, as the API object names it
	QString _client;
	bool _localConnection;
	HttpLimits _limits;
	SendBudget::Account* _sendAccount;
	BodyBudget::Account* _bodyAccount;
	QByteArray _messageBuffer;
	uint8_t _messageType;
	bool _inContinuation;
	bool _waitingForPayload;
	bool _haveHeader;
	WebSocketFrames::FrameHeader _frameHeader;
	QByteArray _in;
	qsizetype _pos;
	bool _closing;
	bool _pingSent;
	bool _paused = false;
	// the first whole message waits for a place, still reserved; nothing
	// more is read meanwhile
	bool _awaitingPlace = false;
	QByteArray _heldMessage;
	uint8_t _heldType = 0;
	// the frame handler runs (writing a reply may call it again)
	bool _inHandler = false;
	// bytes written for the client in the current turn
	qint64 _turnBytes = 0;
	// the turn of the server's TurnQueue they were counted in
	quint64 _turnOf = 0;
	// its last turn ended at its own bounds: its next one waits behind those
	// of clients that ask for little
	bool _usedShare = false;
	// a turn of it handled requests and stayed within its share: its next
	// turns go before those of clients not handled yet
	bool _knownLight = false;
	QTimer _frameTimer;
	ReadPace _pace;
	QTimer _idleTimer;
	QElapsedTimer _sinceReceived;
	// since the last binary message (the API object counts its text
	// messages); not started before the first
	QElapsedTimer _sinceFinished;
	QueuedOnce _budgetRefusal;
	QElapsedTimer _sincePing;
};
