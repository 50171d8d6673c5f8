#pragma once

// Named loggers with levels, one printf-style log call, per-thread repeat
// suppression, console output and the process-wide relay of the last records.
//
// Call sites log through the macros at the end of this file:
//     Info(_log, "Started on port %d", port);

#include <QObject>
#include <QString>
#include <QJsonArray>
#include <QList>
#include <QMetaType>

#include <atomic>
#include <memory>

namespace logger_detail {
// "Class::method" from a compiler's pretty function name
// ("static QString ns::Foo::baz(const QString&)" -> "ns::Foo::baz"); the raw
// text when it cannot be taken apart.
QString functionName(const char* prettyFunction);
}

class LoggerManager;

class Logger : public QObject
{
	Q_OBJECT

public:
	enum LogLevel
	{
		UNSET = 0,
		DEBUG = 1,
		INFO = 2,
		WARNING = 3,
		ERROR = 4,
		OFF = 5
	};

	struct T_LOG_MESSAGE
	{
		QString loggerName;
		QString function;
		int line = 0;
		QString fileName;
		qint64 utime = 0;
		QString message;
		int level = INFO;
		QString levelString;
	};

	static Logger* getInstance(const QString& name = QString(), int minLevel = INFO);
	static void deleteInstance(const QString& name = QString());
	static void setLogLevel(int level, const QString& name = QString());
	static int getLogLevel(const QString& name = QString());
	static void forceConsoleOutput();
	static QString getLastError();
	static QString levelToString(int level);

	// True when a call at this level would pass the level test (cheap: two comparisons).
	bool isLevelEnabled(int level) const
	{
		if (!_enabled.load(std::memory_order_relaxed))
			return false;
		const int global = s_globalLevel.load(std::memory_order_relaxed);
		if (global != 0)
			return global < 0 || level >= global;
		return level >= _minLevel.load(std::memory_order_relaxed);
	}

	void setMinLevel(int level);
	int getMinLevel() const;
	QString getName() const;
	void setEnabled(bool enabled);
	bool isEnabled() const;

	// The printf-style log call. `function` is the function's context as recorded
	// in the record ("Class::method"); `sourceFile` may be a full path.
	void logMessage(int level, const char* sourceFile, const QString& function, int line, const char* format, ...)
#if defined(__GNUC__)
		__attribute__((format(printf, 6, 7)))
#endif
		;

	void write(const T_LOG_MESSAGE& message);
	void flushRepeatedLine();

signals:
	void newLogMessage(Logger::T_LOG_MESSAGE message);
	void newState(bool state);

private:
	Logger(const QString& name, int minLevel);
	~Logger() override;

	static inline std::atomic<int> s_globalLevel{ 0 };

	QString _name;
	std::atomic<bool> _enabled{ true };
	std::atomic<int> _minLevel;
	std::shared_ptr<LoggerManager> _manager;
};

Q_DECLARE_METATYPE(Logger::T_LOG_MESSAGE)

class LoggerManager : public QObject
{
	Q_OBJECT

public:
	static std::shared_ptr<LoggerManager> getInstance();
	~LoggerManager() override;

signals:
	void newLogMessage(Logger::T_LOG_MESSAGE message);

public slots:
	void handleNewLogMessage(const Logger::T_LOG_MESSAGE& message);
	void handleNewState(bool state);
	QJsonArray getLogMessageBuffer();

private:
	LoggerManager();

	QList<Logger::T_LOG_MESSAGE> _logMessageBuffer;
	const int _loggerMaxMsgBufferSize = 500;
	bool _enabled = true;
};

// The level test comes first and is all a filtered call costs; the function
// name is taken apart once per call site, the first time a line passes.
#define ORVEXIUM_LOG(logger, level, ...)                                                                   \
	do                                                                                                     \
	{                                                                                                      \
		Logger* _orvLog = (logger);                                                                        \
		if (_orvLog != nullptr && _orvLog->isLevelEnabled(level))                                          \
		{                                                                                                  \
			static const QString _orvFunction = logger_detail::functionName(__PRETTY_FUNCTION__);          \
			_orvLog->logMessage(level, __FILE__, _orvFunction, __LINE__, __VA_ARGS__);                     \
		}                                                                                                  \
	} while (0)

#define Debug(logger, ...) ORVEXIUM_LOG(logger, Logger::DEBUG, __VA_ARGS__)
#define Info(logger, ...) ORVEXIUM_LOG(logger, Logger::INFO, __VA_ARGS__)
#define Warning(logger, ...) ORVEXIUM_LOG(logger, Logger::WARNING, __VA_ARGS__)
#define Error(logger, ...) ORVEXIUM_LOG(logger, Logger::ERROR, __VA_ARGS__)

// Same, with the function context given by the caller (for lines whose
// recorded context is fixed, e.g. "FileUtils::readFile").
#define LogWithContext(logger, level, context, ...)                                        \
	do                                                                                     \
	{                                                                                      \
		Logger* _orvLog = (logger);                                                        \
		if (_orvLog != nullptr && _orvLog->isLevelEnabled(level))                          \
			_orvLog->logMessage(level, __FILE__, QString(context), __LINE__, __VA_ARGS__); \
	} while (0)

// printf helper for Qt strings: the log call decodes its text as UTF-8.
#define QSTRING_CSTR(str) (str).toUtf8().constData()
