#pragma once

// Collects the text of every record a named logger emits, from any thread.

#include <utils/Logger.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <mutex>

namespace testsupport {

class LogSpy
{
public:
	explicit LogSpy(const QString& loggerName)
		: LogSpy(Logger::getInstance(loggerName))
	{
	}

	explicit LogSpy(Logger* log)
	{
		_connection = QObject::connect(log, &Logger::newLogMessage, log,
			[this](const Logger::T_LOG_MESSAGE& message) {
				std::lock_guard<std::mutex> lock(_mutex);
				_lines << message.message;
			},
			Qt::DirectConnection);
	}
	~LogSpy() { QObject::disconnect(_connection); }

	LogSpy(const LogSpy&) = delete;
	LogSpy& operator=(const LogSpy&) = delete;

	QStringList lines() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _lines;
	}

	// Lines that contain the text.
	int count(const QString& text) const
	{
		int found = 0;
		for (const QString& line : lines())
			found += line.contains(text) ? 1 : 0;
		return found;
	}

	bool contains(const QString& text) const { return count(text) > 0; }

private:
	mutable std::mutex _mutex;
	QStringList _lines;
	QMetaObject::Connection _connection;
};

} // namespace testsupport
