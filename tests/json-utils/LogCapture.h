#pragma once

// Records what one logger writes, for tests that check log lines.

#include <utils/Logger.h>

#include <QObject>
#include <QStringList>

class LogCapture
{
public:
	explicit LogCapture(const QString& loggerName, int minLevel = Logger::INFO)
		: _logger(Logger::getInstance(loggerName, minLevel))
	{
		_connection = QObject::connect(
			_logger, &Logger::newLogMessage, _logger,
			[this](const Logger::T_LOG_MESSAGE& message) {
				_lines.append(Logger::levelToString(message.level) + QStringLiteral(" ") + message.message);
			},
			Qt::DirectConnection);
	}

	~LogCapture() { QObject::disconnect(_connection); }

	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

	Logger* logger() const { return _logger; }

	// Every line as "LEVEL text".
	const QStringList& lines() const { return _lines; }

	// The lines that start with `prefix` ("WARNING Config Fix: ").
	QStringList linesStartingWith(const QString& prefix) const
	{
		QStringList result;
		for (const QString& line : _lines)
			if (line.startsWith(prefix))
				result.append(line);
		return result;
	}

	void clear() { _lines.clear(); }

private:
	Logger* _logger;
	QMetaObject::Connection _connection;
	QStringList _lines;
};
