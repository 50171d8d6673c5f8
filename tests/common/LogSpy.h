#pragma once

// Collects the records that named loggers emit, from any thread, in the
// order they were made. Optionally lowers the loggers' minimum level so that
// DEBUG lines are recorded too (the level stays lowered for the program).

#include <utils/Logger.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <mutex>
#include <vector>

namespace testsupport {

class LogSpy
{
public:
	struct Record
	{
		QString logger;
		int level = 0;
		QString text;
	};

	explicit LogSpy(std::initializer_list<QString> loggerNames, int minLevel = Logger::UNSET)
	{
		for (const QString& name : loggerNames)
		{
			Logger* log = Logger::getInstance(name);
			if (minLevel != Logger::UNSET)
				log->setMinLevel(minLevel);
			_connections.push_back(QObject::connect(log, &Logger::newLogMessage, log,
				[this](const Logger::T_LOG_MESSAGE& message) {
					std::lock_guard<std::mutex> lock(_mutex);
					_records.append(Record{ message.loggerName, message.level, message.message });
				},
				Qt::DirectConnection));
		}
	}
	~LogSpy()
	{
		for (const QMetaObject::Connection& connection : _connections)
			QObject::disconnect(connection);
	}

	LogSpy(const LogSpy&) = delete;
	LogSpy& operator=(const LogSpy&) = delete;

	QList<Record> records() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _records;
	}

	// The texts of the records at or above a level.
	QStringList lines(int minLevel = Logger::UNSET) const
	{
		QStringList texts;
		for (const Record& record : records())
			if (record.level >= minLevel)
				texts << record.text;
		return texts;
	}

	int count(const QString& text) const { return static_cast<int>(lines().count(text)); }
	bool contains(const QString& text) const { return lines().contains(text); }

	// Forgets what was recorded. Also ends the calling thread's run of
	// repeated lines, so a text logged again is recorded again instead of
	// being folded into a repeat count.
	void clear()
	{
		{
			std::lock_guard<std::mutex> lock(_mutex);
			_records.clear();
		}
		Logger::getInstance()->flushRepeatedLine();
	}

private:
	mutable std::mutex _mutex;
	QList<Record> _records;
	std::vector<QMetaObject::Connection> _connections;
};

} // namespace testsupport
