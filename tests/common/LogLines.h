#pragma once

// Collects every line of one logger (level and text, "WARNING text"), from
// any thread, for tests that check what was logged.

#include <utils/Logger.h>

#include <common/WaitFor.h>

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QStringList>

class LogLines
{
public:
	explicit LogLines(const QString& loggerName)
		: _logger(Logger::getInstance(loggerName))
		, _savedLevel(_logger->getMinLevel())
	{
		_logger->setMinLevel(Logger::DEBUG);
		_connection = QObject::connect(
			_logger, &Logger::newLogMessage, _logger,
			[this](const Logger::T_LOG_MESSAGE& message) {
				QMutexLocker lock(&_mutex);
				_lines.append(message.levelString + " " + message.message);
			},
			Qt::DirectConnection);
	}

	~LogLines()
	{
		QObject::disconnect(_connection);
		_logger->setMinLevel(_savedLevel);
	}

	LogLines(const LogLines&) = delete;
	LogLines& operator=(const LogLines&) = delete;

	QStringList lines() const
	{
		QMutexLocker lock(&_mutex);
		return _lines;
	}

	bool contains(const QString& text) const { return !lines().filter(text).isEmpty(); }

	// How many lines hold the text.
	int count(const QString& text) const { return static_cast<int>(lines().filter(text).size()); }

	// Waits for a line that holds the text.
	bool waitFor(const QString& text) const
	{
		return testsupport::waitFor([this, &text]() { return contains(text); });
	}

private:
	Logger* _logger;
	int _savedLevel;
	QMetaObject::Connection _connection;
	mutable QMutex _mutex;
	QStringList _lines;
};
