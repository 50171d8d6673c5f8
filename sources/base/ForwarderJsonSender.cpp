#include <base/ForwarderJsonSender.h>

#include <flatbuffers/client/TargetAddress.h>
#include <utils/Logger.h>
#include <utils/PeerLogGate.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTcpSocket>
#include <QTimer>

ForwarderJsonSender::ForwarderJsonSender(const QString& target, Logger* log, PeerLogGate* peerLog, QObject* parent)
	: QObject(parent)
	, _target(target)
	, _port(0)
	, _log(log)
	, _peerLog(peerLog)
	, _peerKey(QStringLiteral("JSON target %1").arg(target))
	, _stage(Stage::Idle)
	, _socket(nullptr)
	, _timer(new QTimer(this))
	, _dropLogged(false)
{
	// The target was checked when it was accepted.
	QString portText;
	TargetAddress::split(target, _host, portText, _port);

	_timer->setSingleShot(true);
	connect(_timer, &QTimer::timeout, this, &ForwarderJsonSender::timedOut);
}

ForwarderJsonSender::~ForwarderJsonSender()
{
	dropSocket();
}

void ForwarderJsonSender::forward(const QByteArray& line)
{
	if (_waiting.size() >= size_t(MAX_WAITING_REQUESTS))
	{
		_waiting.pop_front();
		if (!_dropLogged && _peerLog->admit(Logger::WARNING, _peerKey))
			Warning(_log, "The JSON target %s is too slow: %d requests wait, older ones are dropped",
				QSTRING_CSTR(_target), MAX_WAITING_REQUESTS);
		_dropLogged = true;
	}
	_waiting.push_back(line);

	if (_stage == Stage::Idle)
		startNext();
}

void ForwarderJsonSender::startNext()
{
	if (_waiting.empty())
	{
		_stage = Stage::Idle;
		_dropLogged = false;
		return;
	}

	_line = _waiting.front();
	_waiting.pop_front();
	_answer.clear();
	_stage = Stage::Connecting;
	_socket = new QTcpSocket(this);
	_socket->setReadBufferSize(MAX_ANSWER_BYTES);
	connect(_socket, &QTcpSocket::connected, this, &ForwarderJsonSender::connected);
	connect(_socket, &QTcpSocket::bytesWritten, this, &ForwarderJsonSender::bytesWritten);
	connect(_socket, &QTcpSocket::readyRead, this, &ForwarderJsonSender::readAnswer);
	connect(_socket, &QTcpSocket::errorOccurred, this, &ForwarderJsonSender::socketFailed);
	_timer->start(CONNECT_TIMEOUT_MS);
	// A host that is no numeric address fails at once: the target never connects.
	_socket->connectToHost(QHostAddress(_host), _port, QIODevice::ReadWrite);
}

void ForwarderJsonSender::finish()
{
	_timer->stop();
	dropSocket();
	_line.clear();
	// The next request through the event loop: a target that fails at once
	// must not recurse request after request. Requests that come meanwhile
	// only wait; a queued call to a sender that is gone is dropped.
	_stage = Stage::Queued;
	QMetaObject::invokeMethod(this, &ForwarderJsonSender::startNext, Qt::QueuedConnection);
}

void ForwarderJsonSender::dropSocket()
{
	if (_socket == nullptr)
		return;
	_socket->disconnect(this);
	_socket->abort();
	_socket->deleteLater();
	_socket = nullptr;
}

void ForwarderJsonSender::connected()
{
	_stage = Stage::Writing;
	_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
	_socket->write(_line);
	_timer->start(TRANSFER_TIMEOUT_MS);
}

void ForwarderJsonSender::bytesWritten()
{
	if (_stage != Stage::Writing)
		return;
	if (_socket->bytesToWrite() > 0)
	{
		// progress: the next part gets its own time
		_timer->start(TRANSFER_TIMEOUT_MS);
		return;
	}
	_stage = Stage::Reading;
	_timer->start(TRANSFER_TIMEOUT_MS);
}

void ForwarderJsonSender::readAnswer()
{
	if (_socket == nullptr || (_stage != Stage::Writing && _stage != Stage::Reading))
		return;

	_answer += _socket->read(MAX_ANSWER_BYTES - _answer.size());
	const qsizetype end = _answer.indexOf('\n');
	if (end < 0)
	{
		if (_answer.size() >= MAX_ANSWER_BYTES)
		{
			if (_peerLog->admit(Logger::ERROR, _peerKey))
				Error(_log, "Error while reading reply: more than %lld bytes without a line end",
					static_cast<long long>(MAX_ANSWER_BYTES));
			finish();
			return;
		}
		// every arrival of data gives the answer more time
		_timer->start(TRANSFER_TIMEOUT_MS);
		return;
	}

	QJsonParseError error{};
	QJsonDocument::fromJson(_answer.left(end + 1), &error);
	if (error.error != QJsonParseError::NoError && _peerLog->admit(Logger::ERROR, _peerKey))
		Error(_log, "Error while parsing reply: invalid json");
	finish();
}

void ForwarderJsonSender::socketFailed()
{
	// Data that came with the end of the connection is looked at first.
	if (_stage != Stage::Connecting && _socket->bytesAvailable() > 0)
	{
		readAnswer();
		if (_socket == nullptr)
			return;
	}
	logTransferError();
	finish();
}

void ForwarderJsonSender::timedOut()
{
	logTransferError();
	finish();
}

void ForwarderJsonSender::logTransferError()
{
	// A target that does not accept the connection is skipped without a word.
	if (_stage == Stage::Writing && _peerLog->admit(Logger::DEBUG, _peerKey))
		Debug(_log, "Error while writing data to host");
	else if (_stage == Stage::Reading && _peerLog->admit(Logger::DEBUG, _peerKey))
		Debug(_log, "Error while writing data from host");
}
