#pragma once

// A Yeelight bulb on loopback, in a thread of its own (the driver blocks while
// it waits for replies): it answers every command line, and on "set_music"
// it connects back to the address and port it was given (loopback only) and
// records what arrives on that stream.

#include <common/WaitFor.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

class FakeBulb : public QObject
{
public:
	// "power", "bright", "ct", "rgb", ... as the bulb reports them
	static QJsonArray defaultProperties()
	{
		return QJsonArray{ "on", "80", "4000", "16711680", "0", "0", "1", "0", "0", "0", "bulb", "", "", "", "", "",
			"", "", "", "" };
	}

	FakeBulb()
	{
		moveToThread(&_thread);
		_thread.start();
		QMetaObject::invokeMethod(this, [this]() {
			_server = new QTcpServer(this);
			_server->listen(QHostAddress::LocalHost, 0);
			_port = _server->serverPort();
			connect(_server, &QTcpServer::newConnection, this, [this]() {
				while (QTcpSocket* socket = _server->nextPendingConnection())
				{
					connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { commandReady(socket); });
					connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
				}
			});
		}, Qt::BlockingQueuedConnection);
	}

	~FakeBulb() override
	{
		QMetaObject::invokeMethod(this, [this]() {
			qDeleteAll(children());
		}, Qt::BlockingQueuedConnection);
		_thread.quit();
		_thread.wait();
	}

	quint16 port() const { return _port; }

	// The lines a command is answered with ("%ID" is its id); none: no answer.
	void setReply(const QString& method, const QList<QByteArray>& lines)
	{
		QMutexLocker lock(&_mutex);
		_replies[method] = lines;
	}
	// Replies go out this late from now on (a bulb on a slow network).
	void setReplyDelay(int ms) { _replyDelayMs = ms; }
	void setProperties(const QJsonArray& properties)
	{
		QMutexLocker lock(&_mutex);
		_properties = properties;
	}
	// Whether "set_music" makes the bulb connect back; with an intruder a
	// connection from 127.0.0.2 comes first.
	void setConnectBack(bool connectBack, bool withIntruder = false)
	{
		_connectBack = connectBack;
		_withIntruder = withIntruder;
	}

	// Every command as "method params", in order.
	QStringList commands() const
	{
		QMutexLocker lock(&_mutex);
		return _commands;
	}
	QStringList commandsOf(const QString& method) const
	{
		return commands().filter(QRegularExpression("^" + QRegularExpression::escape(method) + " "));
	}
	// Every line that came on a music-mode stream, as "method params".
	QStringList streamed() const
	{
		QMutexLocker lock(&_mutex);
		return _streamed;
	}
	bool intruderClosed() const { return _intruderClosed; }

	bool waitForStreamed(int count) { return testsupport::waitFor([&]() { return streamed().size() >= count; }); }
	bool waitForCommands(const QString& method, int count)
	{
		return testsupport::waitFor([&]() { return commandsOf(method).size() >= count; });
	}

	// The bulb leaves music mode: it closes its stream.
	void closeStream()
	{
		QMetaObject::invokeMethod(this, [this]() {
			if (_stream != nullptr)
				_stream->close();
		}, Qt::BlockingQueuedConnection);
	}

private:
	static QString describe(const QJsonObject& command)
	{
		return command.value("method").toString() + " "
			+ QString::fromUtf8(QJsonDocument(command.value("params").toArray()).toJson(QJsonDocument::Compact));
	}

	void commandReady(QTcpSocket* socket)
	{
		while (socket->canReadLine())
		{
			const QJsonObject command = QJsonDocument::fromJson(socket->readLine()).object();
			const QString method = command.value("method").toString();
			const int id = command.value("id").toInt();
			QList<QByteArray> lines;
			{
				QMutexLocker lock(&_mutex);
				_commands.append(describe(command));
				if (_replies.contains(method))
					lines = _replies.value(method);
				else if (method == "get_prop")
					lines = { "{\"id\":%ID,\"result\":" + QJsonDocument(_properties).toJson(QJsonDocument::Compact) + "}" };
				else
					lines = { "{\"id\":%ID,\"result\":[\"ok\"]}" };
			}
			QByteArray answer;
			for (QByteArray line : lines)
				answer += line.replace("%ID", QByteArray::number(id)) + "\r\n";
			if (_replyDelayMs.load() > 0)
			{
				// later replies of the connection keep their order: each waits as long
				QPointer<QTcpSocket> target(socket);
				QTimer::singleShot(_replyDelayMs.load(), this, [target, answer]() {
					if (target != nullptr)
					{
						target->write(answer);
						target->flush();
					}
				});
			}
			else
			{
				socket->write(answer);
				socket->flush();
			}

			const QJsonArray params = command.value("params").toArray();
			if (method == "set_music" && params.at(0).toInt() == 1 && _connectBack)
				connectBack(QHostAddress(params.at(1).toString()), static_cast<quint16>(params.at(2).toInt()));
		}
	}

	void connectBack(const QHostAddress& address, quint16 port)
	{
		// traffic stays on loopback
		if (!address.isLoopback())
			return;
		if (_withIntruder)
		{
			auto* intruder = new QTcpSocket(this);
			intruder->bind(QHostAddress("127.0.0.2"), 0);
			connect(intruder, &QTcpSocket::disconnected, this, [this]() { _intruderClosed = true; });
			intruder->connectToHost(address, port);
			intruder->waitForConnected(2000);
		}
		delete _stream;
		_stream = new QTcpSocket(this);
		_stream->bind(QHostAddress::LocalHost, 0);
		QTcpSocket* stream = _stream;
		connect(stream, &QTcpSocket::readyRead, this, [this, stream]() {
			while (stream->canReadLine())
			{
				const QJsonObject command = QJsonDocument::fromJson(stream->readLine()).object();
				QMutexLocker lock(&_mutex);
				_streamed.append(describe(command));
			}
		});
		_stream->connectToHost(address, port);
	}

	QThread _thread;
	QTcpServer* _server = nullptr;
	QPointer<QTcpSocket> _stream;
	quint16 _port = 0;
	mutable QMutex _mutex;
	QMap<QString, QList<QByteArray>> _replies;
	QJsonArray _properties = defaultProperties();
	QStringList _commands;
	QStringList _streamed;
	std::atomic<bool> _connectBack{ true };
	std::atomic<int> _replyDelayMs{ 0 };
	std::atomic<bool> _withIntruder{ false };
	std::atomic<bool> _intruderClosed{ false };
};
