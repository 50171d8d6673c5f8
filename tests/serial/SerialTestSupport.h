/*
 * Collects a driver logger's messages while a capture object lives and builds the JSON that
 * drivers are started with. The capture sets the logger's level and restores it when destroyed, so
 * it should be created before the driver logs anything of interest.
 */
#pragma once

// Shared by the serial tests: a capture of a driver's log lines and the
// device configuration the tests start drivers with.

#include <utils/Logger.h>

#include <QJsonObject>
#include <QStringList>

#include <mutex>

namespace serialtest {

class LogCapture
{
public:
	explicit LogCapture(const QString& type, int level = Logger::INFO)
		: _logger(Logger::getInstance("LEDDEVICE_" + type.toUpper()))
	{
		_previousLevel = _logger->getMinLevel();
		_logger->setMinLevel(level);
		// No receiver object is given, so the lambda runs in the thread that logs; the mutex
		// protects the lines from concurrent reads by the test.
		_connection = QObject::connect(_logger, &Logger::newLogMessage, [this](const Logger::T_LOG_MESSAGE& message) {
			std::lock_guard<std::mutex> lock(_mutex);
			_lines.append(message.message);
		});
	}
	~LogCapture()
	{
		QObject::disconnect(_connection);
		_logger->setMinLevel(_previousLevel);
	}
	int count(const QString& part) const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		int n = 0;
		for (const QString& line : _lines)
			n += line.contains(part) ? 1 : 0;
		return n;
	}
	bool contains(const QString& part) const { return count(part) > 0; }
	QString find(const QString& part) const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		for (const QString& line : _lines)
			if (line.contains(part))
				return line;
		return QString();
	}

private:
	Logger* _logger;
	int _previousLevel = Logger::INFO;
	QMetaObject::Connection _connection;
	mutable std::mutex _mutex;
	QStringList _lines;
};

// Entries in extra are applied last and replace defaults with the same key, such as maxRetry 0.
inline QJsonObject config(const QString& type, const QString& output, int leds, const QJsonObject& extra = {})
{
	QJsonObject c{ { "type", type }, { "output", output }, { "rate", 115200 }, { "delayAfterConnect", 0 },
		{ "currentLedCount", leds }, { "maxRetry", 0 } };
	for (auto it = extra.begin(); it != extra.end(); ++it)
		c[it.key()] = it.value();
	return c;
}

} // namespace serialtest
