#pragma once

// One client of the flatbuffers image server, on TCP or on the local socket:
// cuts the byte stream into frames, decodes each with FlatBuffersParser,
// answers every one, keeps the client's priority and name and closes a
// client that falls silent. Colours and clear requests go to the signal hub
// (through the server's connections), pictures to the server by a direct
// call, because they point into this connection's receive buffer; a picture
// the server refuses is answered with the reason.
//
// Everything the client showed goes with it: a registration that moves the
// client to another priority clears what it showed at the old one, and its
// end clears its priority.
//
// The frames being read count against the server's budget (FrameReader): a
// frame that does not fit, or does not arrive within its time, closes the
// client. A close decided while the client's socket is being read happens in
// a later turn of the event loop; nothing of the client is run after it.

#include <flatbuffers/server/FlatBuffersParser.h>
#include <utils/ClientSlots.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class FlatBuffersServer;
class FrameReader;
class Logger;
class QIODevice;
class QLocalSocket;
class QTcpSocket;
class QTimer;

class FlatBuffersServerConnection : public QObject
{
	Q_OBJECT

public:
	// Longest frame a client may announce; a longer (or an empty) one closes it.
	static constexpr uint32_t MAX_FRAME_SIZE = 10000000;

	// Priority of a client that has not registered.
	static constexpr int DEFAULT_PRIORITY = 140;

	// The registered name is kept as UTF-8 of at most this many bytes, cut on
	// a character boundary, without control characters.
	static constexpr int MAX_ORIGIN_BYTES = 64;

	// Exactly one of the sockets is given; it is not taken over, but released
	// when the client goes.
	FlatBuffersServerConnection(QTcpSocket* tcpSocket, QLocalSocket* localSocket, int timeoutSeconds,
		FlatBuffersServer* parent);
	~FlatBuffersServerConnection() override;

	// Empty unless the connection could not be set up.
	QString getErrorText() const;

	// "@LocalSocket", or "@" and the TCP peer's address.
	QString getClientAddress() const;

	// It waits in the room of `clientSlots` until its first whole frame takes it
	// to a place.
	void waitForPlace(ClientSlots* clientSlots);
	// What it reports to the server's slots once in a place (ClientSlots).
	ClientSlots::Facts facts() const;
	// Ends it for a newcomer, cleanly: nothing of it is read or run any
	// more, the replies already written reach it, then its side of the
	// connection ends (CleanEnd).
	void giveWay();
	// Ends it at once, for another connection that needs its room, also
	// while it gives way: its socket is aborted now (forceClose). Not from
	// inside a call of its own.
	void cut();
	// Its first whole frame finds no place: answered with the reason (an
	// error reply), then it ends cleanly as one that gives way.
	void turnAway(const QString& reason);

signals:
	void SignalClearGlobalInput(int priority, bool forceClearAll);
	void SignalSetGlobalColor(int priority, const std::vector<ColorRgb>& ledColor, int timeout_ms,
		orvexium::Components origin, const QString& clientDescription);
	void SignalClientDisconnected(FlatBuffersServerConnection* client);

public slots:
	// Closes the client's socket; the disconnect handling runs at once.
	void forceClose();

private slots:
	void readyRead();
	void disconnected();
	void idleTimeout();

private:
	void handleFrame(const uint8_t* data, uint32_t length);
	// Ends the client at once, in a later turn: nothing of it is run any more.
	void closeLater();
	void handleRegistration(int priority, const std::string& origin);
	void sendReply(const uint8_t* reply, size_t size);
	QString peerName() const;
	// Whether a line this client caused may be logged now (a limit per peer).
	bool mayLog();

	Logger* _log;
	FlatBuffersServer* _server;
	QTcpSocket* _tcpSocket;
	QLocalSocket* _localSocket;
	// Whichever socket is set, for reading and writing.
	QIODevice* _device;
	QString _clientAddress;
	QTimer* _timer;
	int _timeout;
	int _priority;
	QString _origin;
	// The kind of the last input at the current priority: 0 none (nothing
	// shown there yet), 1 colour, 2 picture.
	int _mode;
	QString _error;
	std::unique_ptr<FlatBuffersParser::Builder> _builder;
	// The frames being received; decoded pictures point into its buffer.
	FrameReader* _frames;
	bool _closed;
	// Closing: nothing more is read or run.
	bool _closing;
};
