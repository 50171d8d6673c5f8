#include <base/ForwarderJsonSender.h>

#include <flatbuffers/client/TargetAddress.h>
#include <utils/Logger.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTcpSocket>
#include <QTimer>

ForwarderJsonSender::ForwarderJsonSender(Logger* log, QObject* parent)
	: QObject(parent)
	, _log(log)
	, _targetIndex(0)
	, _generation(0)
	, _stage(Stage::Idle)
	, _socket(nullptr)
	, _timer(new QTimer(this))
	, _dropLogged(false)
{
	_timer->setSingleShot(true);
	connect(_timer, &QTimer::timeout, this, &ForwarderJsonSender::timedOut);
}

ForwarderJsonSender::~ForwarderJsonSender()
{
	dropSocket();
}

void ForwarderJsonSender::setTargets(const QStringList& targets)
{
	_targets = targets;
	++_generation;
	_waiting.clear();
	dropSocket();
	_timer->stop();
	_stage = Stage::Idle;
	_dropLogged = false;
}

void ForwarderJsonSender::forward(const QJsonObject& message)
{
	if (_targets.isEmpty())
		return;

	if (_stage == Stage::Idle)
	{
		_waiting.push_back(message);
		startNextRequest();
		return;
	}

	if (_waiting.size() >= size_t(MAX_WAITING_REQUESTS))
	{
		if (!_dropLogged)
			Warning(_log, "The JSON targets are too slow: %d requests wait, newer ones are dropped",
				MAX_WAITING_REQUESTS);
		_dropLogged = true;
		return;
	}
	_waiting.push_back(message);
}

void ForwarderJsonSender::startNextRequest()
{
	if (_waiting.empty())
	{
		_stage = Stage::Idle;
		_dropLogged = false;
		return;
	}

	_line = QJsonDocument(_waiting.front()).toJson(QJsonDocument::Compact) + '\n';
	_waiting.pop_front();
	_targetIndex = 0;
	startTarget();
}

void ForwarderJsonSender::startTarget()
{
	if (_targetIndex >= _targets.size())
	{
		startNextRequest();
		return;
	}

	// The targets were checked when they were accepted.
	QString host;
	QString portText;
	quint16 port = 0;
	TargetAddress::split(_targets.at(_targetIndex), host, portText, port);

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
	_socket->connectToHost(QHostAddress(host), port, QIODevice::ReadWrite);
}

void ForwarderJsonSender::finishTarget()
{
	_timer->stop();
	dropSocket();
	++_targetIndex;
	// Through the event loop: a failing connection must not recurse target
	// after target. New targets in between end this request.
	const quint64 generation = _generation;
	QMetaObject::invokeMethod(
		this,
		[this, generation]() {
			if (generation == _generation)
				startTarget();
		},
		Qt::QueuedConnection);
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
	if (_stage != Stage::Writing && _stage != Stage::Reading)
		return;

	_answer += _socket->read(MAX_ANSWER_BYTES - _answer.size());
	const qsizetype end = _answer.indexOf('\n');
	if (end < 0)
	{
		if (_answer.size() >= MAX_ANSWER_BYTES)
		{
			Error(_log, "Error while reading reply: more than %lld bytes without a line end",
				static_cast<long long>(MAX_ANSWER_BYTES));
			finishTarget();
			return;
		}
		// every arrival of data gives the answer more time
		_timer->start(TRANSFER_TIMEOUT_MS);
		return;
	}

	QJsonParseError error{};
	QJsonDocument::fromJson(_answer.left(end + 1), &error);
	if (error.error != QJsonParseError::NoError)
		Error(_log, "Error while parsing reply: invalid json");
	finishTarget();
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
	finishTarget();
}

void ForwarderJsonSender::timedOut()
{
	logTransferError();
	finishTarget();
}

void ForwarderJsonSender::logTransferError()
{
	// A target that does not accept the connection is skipped without a word.
	if (_stage == Stage::Writing)
		Debug(_log, "Error while writing data to host");
	else if (_stage == Stage::Reading)
		Debug(_log, "Error while writing data from host");
}
