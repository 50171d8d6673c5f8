#pragma once

// One client of the protobuf image server: cuts the TCP byte stream into
// frames, decodes each as a ProtoRequest, checks its picture or clear
// request, answers each handled request and passes pictures on to the
// flatbuffers server (through ProtoServer) and clear requests to the hub.
// A client that falls silent for the time-out is closed. The lines a client
// causes go through a PeerLogGate (the server's, shared by the connections
// of one address): the first of each kind a minute, then a summary.
//
// The frames being read count against the server's budget (FrameReader): a
// frame that does not fit, or does not arrive within its time, closes the
// client. A close decided while the client's socket is being read happens in
// a later turn of the event loop; nothing of the client is run after it.

#include <utils/ClientSlots.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

class BodyBudget;
class FrameReader;
class Logger;
class PeerLogGate;
class QTcpSocket;
class QTimer;

class ProtoNanoClientConnection : public QObject
{
	Q_OBJECT

public:
	// Longest frame a client may announce; a longer one closes it before
	// anything of it is buffered.
	static constexpr uint32_t MAX_FRAME_SIZE = 10000000;

	// Priority of a client before its first picture.
	static constexpr int DEFAULT_PRIORITY = 145;

	// The socket is not taken over, but released when the client goes.
	// Without a gate the connection limits its lines with one of its own;
	// without a budget its frames are bounded by MAX_FRAME_SIZE alone.
	ProtoNanoClientConnection(QTcpSocket* socket, int timeoutSeconds, QObject* parent, PeerLogGate* peerLog = nullptr,
		BodyBudget* frameBudget = nullptr);
	~ProtoNanoClientConnection() override;

	// One decoded ProtoRequest: what it asks for, the picture read straight
	// into a picture one row high (empty unless the data are whole RGB triples).
	struct Request
	{
		bool hasImage = false;
		int priority = 0;
		int width = 0;
		int height = 0;
		int duration = -1;
		Image<ColorRgb> picture{ 0, 0 };
		bool hasClear = false;
		int clearPriority = 0;
	};

	// Decodes one message; false when it is malformed or lacks a required field.
	static bool decodeRequest(const uint8_t* data, size_t size, Request& request);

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
	// Its first whole frame finds no place: answered with the reason, then
	// it ends cleanly as one that gives way.
	void turnAway(const QString& reason);

signals:
	void SignalClearGlobalInput(int priority, bool forceClearAll);
	void SignalImportFromProto(int priority, int duration, const Image<ColorRgb>& image,
		const QString& clientDescription);
	void SignalClientConnectionClosed(ProtoNanoClientConnection* client);

public slots:
	// Closes the client's socket; the disconnect handling runs at once.
	void forceClose();

private slots:
	void readyRead();
	void disconnected();
	void idleTimeout();

private:
	void processData(const uint8_t* data, size_t size);
	void handleImageCommand(Request& request);
	void sendMessage(bool success, const QString& error = QString());
	// True when a line of that level of this kind about the client may be written now.
	bool admitLine(int level, const char* kind);
	// Ends the client at once, in a later turn: nothing of it is run any more.
	void closeLater();

	Logger* _log;
	PeerLogGate* _peerLog;
	QTcpSocket* _socket;
	QString _clientAddress;
	QTimer* _timer;
	int _timeout;
	int _priority;
	QString _origin;
	// The frames being received; a frame's length is known (and its bytes
	// reserved) before it is buffered.
	FrameReader* _frames;
	bool _closed;
	// Closing: nothing more is read or run.
	bool _closing;
};
