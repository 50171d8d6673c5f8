#pragma once

// Sends the forwarded JSON requests to one JSON target, one request at a
// time, each over a new TCP connection: up to 500 ms to connect (a target
// that does not accept is skipped for that request), then the request as one
// compact line, then the answer read up to its first line feed with up to
// 30000 ms for the writing and for each wait for more bytes; the answer is
// only checked for being JSON. Every target has a sender of its own, so a
// slow or silent target holds up only its own requests. At most 64 requests
// wait; when another comes, the oldest waiting one is dropped, so a target
// that catches up gets the newest state. The socket works asynchronously, so
// the thread it shares with the image servers never waits for the target.
//
// The lines the target causes go through the owner's PeerLogGate.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>

class Logger;
class PeerLogGate;
class QTcpSocket;
class QTimer;

class ForwarderJsonSender : public QObject
{
	Q_OBJECT

public:
	static constexpr int MAX_WAITING_REQUESTS = 64;
	static constexpr int CONNECT_TIMEOUT_MS = 500;
	static constexpr int TRANSFER_TIMEOUT_MS = 30000;
	// The longest answer taken; an answer to these requests is a short envelope.
	static constexpr qsizetype MAX_ANSWER_BYTES = 1024 * 1024;

	// `target` is "address:port" with a numeric address (checked before).
	ForwarderJsonSender(const QString& target, Logger* log, PeerLogGate* peerLog, QObject* parent);
	~ForwarderJsonSender() override;

	QString target() const { return _target; }

	// Queues one request: its compact JSON text with the line feed.
	void forward(const QByteArray& line);

private:
	enum class Stage
	{
		Idle,
		// the next request starts from the event loop
		Queued,
		Connecting,
		Writing,
		Reading
	};

	void startNext();
	void finish();
	void dropSocket();
	void connected();
	void bytesWritten();
	void readAnswer();
	void socketFailed();
	void timedOut();
	void logTransferError();

	QString _target;
	QString _host;
	quint16 _port;
	Logger* _log;
	PeerLogGate* _peerLog;
	// what the lines about this target are counted under
	QString _peerKey;
	std::deque<QByteArray> _waiting;
	// The request being sent, as it goes on the wire.
	QByteArray _line;
	Stage _stage;
	QTcpSocket* _socket;
	QTimer* _timer;
	QByteArray _answer;
	bool _dropLogged;
};
