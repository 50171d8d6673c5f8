#pragma once

// Sends the forwarded JSON requests to the JSON targets, one request at a
// time and target after target, each over a new TCP connection: up to
// 500 ms to connect (a target that does not accept is skipped), then the
// request as one compact line, then the answer read up to its first line
// feed with up to 30000 ms for the writing and for each wait for more bytes;
// the answer is only checked for being JSON. The sockets work asynchronously,
// so the thread they share with the image servers never waits for a target.
// At most 64 requests wait; newer ones are dropped.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>

class Logger;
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

	ForwarderJsonSender(Logger* log, QObject* parent);
	~ForwarderJsonSender() override;

	// The targets ("address:port") of the requests from now on. The waiting
	// requests and the one being sent are given up.
	void setTargets(const QStringList& targets);

	// Sends the request to every target once the ones before it are done.
	void forward(const QJsonObject& message);

private:
	enum class Stage
	{
		Idle,
		Connecting,
		Writing,
		Reading
	};

	void startNextRequest();
	void startTarget();
	void finishTarget();
	void dropSocket();
	void connected();
	void bytesWritten();
	void readAnswer();
	void socketFailed();
	void timedOut();
	void logTransferError();

	Logger* _log;
	QStringList _targets;
	std::deque<QJsonObject> _waiting;
	// The request being sent, as it goes on the wire, and the target it is at.
	QByteArray _line;
	int _targetIndex;
	// Changes with every new set of targets: a step queued before is void.
	quint64 _generation;
	Stage _stage;
	QTcpSocket* _socket;
	QTimer* _timer;
	QByteArray _answer;
	bool _dropLogged;
};
