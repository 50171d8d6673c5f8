#pragma once

// A Yeelight bulb on loopback, in a thread of its own (the driver blocks while
// it waits for replies): it answers every command line, and on "set_music"
// it connects back to the address and port it was given (loopback only) and
// records what arrives on that stream. It keeps its state as a bulb does:
// "set_power" and "set_scene" (on either connection) change the power,
// brightness and colour that "get_prop" reports.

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
#include <chrono>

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
					_connections.append(socket);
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
	// The bulb connects back this late after "set_music" (a stream being set up).
	void setConnectBackDelay(int ms) { _connectBackDelayMs = ms; }

	// The state "get_prop" reports now: "power", "bright" and "rgb".
	QString power() const
	{
		QMutexLocker lock(&_mutex);
		return _properties.at(0).toString();
	}
	QString bright() const
	{
		QMutexLocker lock(&_mutex);
		return _properties.at(1).toString();
	}
	QString rgb() const
	{
		QMutexLocker lock(&_mutex);
		return _properties.at(3).toString();
	}
	// From now on, a bulb that goes from off to on is noted (the program's end began).
	void mark()
	{
		QMutexLocker lock(&_mutex);
		_marked = true;
	}
	bool switchedOnAfterMark() const { return _switchedOnAfterMark; }

	// Waits until the driver has closed every connection with the bulb: all
	// it sent before has been taken in by then.
	bool waitForNoConnection()
	{
		return testsupport::waitFor([this]() {
			bool connected = false;
			QMetaObject::invokeMethod(this, [this, &connected]() {
				for (const QPointer<QTcpSocket>& socket : _connections)
					connected = connected || (socket != nullptr && socket->state() != QAbstractSocket::UnconnectedState);
				connected = connected || (_stream != nullptr && _stream->state() != QAbstractSocket::UnconnectedState);
			}, Qt::BlockingQueuedConnection);
			return !connected;
		});
	}

	// Every command as "method params", in order.
	QStringList commands() const
	{
		QMutexLocker lock(&_mutex);
		return _commands;
	}
	// When each command of commands() arrived, in ms of the steady clock (alike for all bulbs).
	QList<qint64> commandTimes() const
	{
		QMutexLocker lock(&_mutex);
		return _commandTimes;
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

	// What a command does to the bulb's state; with the mutex held.
	void apply(const QJsonObject& command)
	{
		const QString method = command.value("method").toString();
		const QJsonArray params = command.value("params").toArray();
		const bool wasOn = _properties.at(0).toString() == "on";
		if (method == "set_power")
		{
			_properties[0] = params.at(0).toString();
		}
		else if (method == "set_scene" && params.at(0).toString() == "color")
		{
			_properties[0] = "on";
			_properties[1] = QString::number(params.at(2).toInt());
			_properties[3] = QString::number(params.at(1).toInt());
		}
		else if (method == "set_scene")
		{
			_properties[0] = "on";
		}
		if (_marked && !wasOn && _properties.at(0).toString() == "on")
			_switchedOnAfterMark = true;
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
				_commandTimes.append(std::chrono::duration_cast<std::chrono::milliseconds>(
					std::chrono::steady_clock::now().time_since_epoch()).count());
				apply(command);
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
			{
				const QHostAddress address(params.at(1).toString());
				const auto port = static_cast<quint16>(params.at(2).toInt());
				if (_connectBackDelayMs.load() > 0)
					QTimer::singleShot(_connectBackDelayMs.load(), this, [this, address, port]() { connectBack(address, port); });
				else
					connectBack(address, port);
			}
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
				apply(command);
			}
		});
		_stream->connectToHost(address, port);
	}

	QThread _thread;
	QTcpServer* _server = nullptr;
	QPointer<QTcpSocket> _stream;
	QList<QPointer<QTcpSocket>> _connections;
	quint16 _port = 0;
	mutable QMutex _mutex;
	QMap<QString, QList<QByteArray>> _replies;
	QJsonArray _properties = defaultProperties();
	QStringList _commands;
	QList<qint64> _commandTimes;
	QStringList _streamed;
	std::atomic<bool> _connectBack{ true };
	std::atomic<int> _replyDelayMs{ 0 };
	std::atomic<int> _connectBackDelayMs{ 0 };
	bool _marked = false;
	std::atomic<bool> _switchedOnAfterMark{ false };
	std::atomic<bool> _withIntruder{ false };
	std::atomic<bool> _intruderClosed{ false };
};
