#pragma once

// Helpers of the LED device tests: a UDP peer on loopback that collects the
// datagrams a driver sends, and a recorder of one logger's lines.

#include <utils/Logger.h>

#include <common/UdpMarker.h>
#include <common/WaitFor.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

// A UDP receiver bound to 127.0.0.1 on a free port.
class UdpPeer
{
public:
	UdpPeer() { _socket.bind(QHostAddress::LocalHost, 0); }

	quint16 port() const { return _socket.localPort(); }

	// A device configuration that sends to this peer.
	QJsonObject config(const QString& type, int ledCount) const
	{
		QJsonObject config;
		config["type"] = type;
		config["host"] = "127.0.0.1";
		config["port"] = port();
		config["currentLedCount"] = ledCount;
		return config;
	}

	// Waits until `count` datagrams are there and returns all received ones
	// (fewer when they do not come).
	std::vector<QByteArray> receive(size_t count)
	{
		testsupport::waitFor([this, count]() {
			drain();
			return _received.size() >= count;
		});
		return std::exchange(_received, {});
	}

	// Everything the driver sent before now: a marker datagram sent to this
	// peer after the driver's writes arrives behind them, so once it is here
	// nothing the driver sent before it is still on its way. Nothing when the
	// marker does not come; what follows the marker stays for the next call.
	std::optional<std::vector<QByteArray>> receiveUpToMarker()
	{
		testsupport::sendUdpMarker(port());
		auto marker = _received.end();
		testsupport::waitFor([this, &marker]() {
			drain();
			marker = std::find(_received.begin(), _received.end(), testsupport::kUdpMarker);
			return marker != _received.end();
		});
		if (marker == _received.end())
			return std::nullopt;
		std::vector<QByteArray> before(_received.begin(), marker);
		_received.erase(_received.begin(), marker + 1);
		return before;
	}

private:
	void drain()
	{
		while (_socket.hasPendingDatagrams())
		{
			QByteArray datagram;
			datagram.resize(static_cast<qsizetype>(_socket.pendingDatagramSize()));
			_socket.readDatagram(datagram.data(), datagram.size());
			_received.push_back(datagram);
		}
	}

	QUdpSocket _socket;
	std::vector<QByteArray> _received;
};

// Collects the text of every line logged by one logger, from any thread.
class LogRecorder
{
public:
	explicit LogRecorder(const QString& loggerName, int level = Logger::DEBUG)
		: _logger(Logger::getInstance(loggerName))
		, _savedLevel(_logger->getMinLevel())
	{
		_logger->setMinLevel(level);
		_connection = QObject::connect(
			_logger, &Logger::newLogMessage, _logger,
			[this](const Logger::T_LOG_MESSAGE& message) {
				QMutexLocker lock(&_mutex);
				_lines.append(message.message);
				_threads.append(QThread::currentThread()->objectName());
			},
			Qt::DirectConnection);
	}

	~LogRecorder()
	{
		QObject::disconnect(_connection);
		_logger->setMinLevel(_savedLevel);
	}

	QStringList lines() const
	{
		QMutexLocker lock(&_mutex);
		return _lines;
	}

	// Name of the thread that logged each line, in the order of lines().
	QStringList threads() const
	{
		QMutexLocker lock(&_mutex);
		return _threads;
	}

	bool contains(const QString& text) const
	{
		const QStringList all = lines();
		for (const QString& line : all)
		{
			if (line.contains(text))
				return true;
		}
		return false;
	}

private:
	Logger* _logger;
	int _savedLevel;
	QMetaObject::Connection _connection;
	mutable QMutex _mutex;
	QStringList _lines;
	QStringList _threads;
};
