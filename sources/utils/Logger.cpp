#include <utils/Logger.h>
#include <utils/SmartPointer.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Registered before anything runs, so records can travel through queued
// connections from the first line on.
[[maybe_unused]] const int s_logMessageTypeId = qRegisterMetaType<Logger::T_LOG_MESSAGE>("Logger::T_LOG_MESSAGE");

constexpr int MAX_TEXT = 1024;          // formatted text holds at most MAX_TEXT - 1 bytes
constexpr int REPEAT_PRINTED = 10;      // the first line and 9 repeats are printed
constexpr int REPEAT_LIMIT = 200;       // a summary is forced when the counter reaches this
constexpr int NAME_WIDTH = 22;

// Process-wide state. Allocated once and never freed, so that lines logged
// while static objects are being destroyed still find it.
struct Registry
{
	std::mutex mutex;
	QMap<QString, Logger*> loggers;
};

Registry& registry()
{
	static Registry* r = new Registry;
	return *r;
}

struct LastError
{
	std::mutex mutex;
	QString text;
};

LastError& lastError()
{
	static LastError* e = new LastError;
	return *e;
}

std::mutex s_consoleMutex;
std::atomic<bool> s_ttyAttached{ false };
std::atomic<bool> s_useColors{ false };
std::atomic<bool> s_consoleForced{ false };

// The calling thread's last record, its text as formatted bytes (so that a
// swallowed repeat is found without building strings) and its repeat counter.
struct ThreadLogState
{
	Logger::T_LOG_MESSAGE last;
	char lastText[MAX_TEXT] = {};
	int lastTextLength = 0;
	int repeatCount = 0;
};

ThreadLogState& threadState()
{
	thread_local ThreadLogState state;
	return state;
}

// A cut in the middle of a UTF-8 sequence would leave a broken character at
// the end; drop its lead and continuation bytes.
int trimPartialUtf8(const char* text, int length)
{
	int i = length;
	int continuation = 0;
	while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80 && continuation < 3)
	{
		--i;
		++continuation;
	}
	if (i == 0)
		return length;
	const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
	int needed = 0;
	if ((lead & 0xE0) == 0xC0)
		needed = 1;
	else if ((lead & 0xF0) == 0xE0)
		needed = 2;
	else if ((lead & 0xF8) == 0xF0)
		needed = 3;
	else
		return length; // plain ASCII or not UTF-8 at all: keep as is
	return (continuation < needed) ? i - 1 : length;
}

// Control characters of a message (line breaks, ESC, everything below 0x20,
// DEL and the C1 range) as \xNN: a line of the log is one line, whatever a
// peer's text put into it, and carries no terminal commands.
bool isControl(char16_t c)
{
	return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

QString escapeControls(const QString& text)
{
	static const char hex[] = "0123456789abcdef";
	QString escaped;
	escaped.reserve(text.size() + 16);
	for (const QChar ch : text)
	{
		const char16_t c = ch.unicode();
		if (!isControl(c))
		{
			escaped += ch;
			continue;
		}
		escaped += QLatin1String("\\x");
		escaped += QLatin1Char(hex[(c >> 4) & 0xf]);
		escaped += QLatin1Char(hex[c & 0xf]);
	}
	return escaped;
}

bool hasControls(const QString& text)
{
	return std::any_of(text.cbegin(), text.cend(), [](QChar ch) { return isControl(ch.unicode()); });
}

QString baseName(const char* path)
{
	if (path == nullptr)
		return QString();
	const char* slash = std::strrchr(path, '/');
	return QString::fromUtf8(slash != nullptr ? slash + 1 : path);
}

// Console support on POSIX: an open descriptor 1 counts as an attached
// output (a terminal or a redirection); colours only for a terminal.
bool stdoutAttached()
{
	return ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

bool stdoutIsTerminal()
{
	return ::isatty(STDOUT_FILENO) == 1;
}

const char* levelColor(const Logger::T_LOG_MESSAGE& message)
{
	switch (message.level)
	{
	case Logger::INFO:
		if (message.loggerName == QLatin1String("DAEMON") && message.message.indexOf('[') > 0)
			return "\x1b[33m"; // dark yellow
		return "\x1b[92m";     // bright green
	case Logger::WARNING:
		return "\x1b[93m"; // bright yellow
	case Logger::ERROR:
		return "\x1b[91m"; // bright red
	default:
		return "\x1b[37m"; // grey
	}
}

void printRecord(const Logger::T_LOG_MESSAGE& message)
{
	const bool colors = s_useColors.load(std::memory_order_relaxed);

	QString location;
	if (message.level == Logger::DEBUG)
		location = message.fileName + QLatin1Char(':') + QString::number(message.line) + QLatin1Char(':')
			+ message.function + QLatin1String("() | ");

	const QString name = message.loggerName.leftJustified(NAME_WIDTH, QLatin1Char(' '), true);
	const QString time = QDateTime::fromMSecsSinceEpoch(message.utime).toString(QStringLiteral("hh:mm:ss.zzz"));

	QByteArray head = (time + QLatin1Char(' ') + name + QLatin1String(" : ")).toUtf8();
	QByteArray body = (QLatin1Char('<') + message.levelString + QLatin1String("> ") + location + message.message).toUtf8();

	std::lock_guard<std::mutex> lock(s_consoleMutex);
	if (colors)
		std::fputs("\x1b[37m", stdout);
	std::fwrite(head.constData(), 1, static_cast<size_t>(head.size()), stdout);
	if (colors)
		std::fputs(levelColor(message), stdout);
	std::fwrite(body.constData(), 1, static_cast<size_t>(body.size()), stdout);
	// The terminal is put back to its own colours, not left coloured for
	// whatever else writes to it.
	if (colors)
		std::fputs("\x1b[0m", stdout);
	std::fputc('\n', stdout);
	std::fflush(stdout);
}

} // namespace

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(const QString& name, int minLevel)
	: QObject(nullptr)
	, _name(name)
	, _minLevel(minLevel)
	, _manager(LoggerManager::getInstance())
{
	connect(this, &Logger::newLogMessage, _manager.get(), &LoggerManager::handleNewLogMessage);
	connect(this, &Logger::newState, _manager.get(), &LoggerManager::handleNewState);
}

Logger::~Logger() = default;

Logger* Logger::getInstance(const QString& name, int minLevel)
{
	Logger* logger = nullptr;
	bool first = false;
	{
		Registry& r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		logger = r.loggers.value(name, nullptr);
		if (logger != nullptr)
			return logger;

		logger = new Logger(name, minLevel);
		r.loggers.insert(name, logger);
		first = (r.loggers.size() == 1);
		if (first)
		{
			s_ttyAttached = stdoutAttached();
			s_useColors = stdoutIsTerminal();
		}
	}

	if (first)
	{
		T_LOG_MESSAGE message;
		message.loggerName = name;
		message.level = INFO;
		message.levelString = levelToString(INFO);
		message.utime = QDateTime::currentMSecsSinceEpoch();
		message.message = s_ttyAttached ? QStringLiteral("TTY is attached to the log output")
										: QStringLiteral("TTY is not attached to the log output");
		logger->_manager->handleNewLogMessage(message);
	}
	return logger;
}

void Logger::deleteInstance(const QString& name)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	if (name.isEmpty())
	{
		for (Logger* logger : std::as_const(r.loggers))
			delete logger;
		r.loggers.clear();
	}
	else
	{
		delete r.loggers.take(name);
	}
}

void Logger::setLogLevel(int level, const QString& name)
{
	if (name.isEmpty())
		s_globalLevel = level;
	else
		getInstance(name, level)->setMinLevel(level);
}

int Logger::getLogLevel(const QString& name)
{
	if (name.isEmpty())
		return s_globalLevel;

	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	const Logger* logger = r.loggers.value(name, nullptr);
	return logger != nullptr ? logger->getMinLevel() : INFO;
}

void Logger::forceConsoleOutput()
{
	s_consoleForced = true;
}

QString Logger::getLastError()
{
	LastError& e = lastError();
	std::lock_guard<std::mutex> lock(e.mutex);
	return e.text;
}

QString Logger::levelToString(int level)
{
	switch (level)
	{
	case DEBUG:
		return QStringLiteral("DEBUG");
	case INFO:
		return QStringLiteral("INFO");
	case WARNING:
		return QStringLiteral("WARNING");
	case ERROR:
		return QStringLiteral("ERROR");
	default:
		return QString();
	}
}

void Logger::setMinLevel(int level)
{
	_minLevel = level;
}

int Logger::getMinLevel() const
{
	return _minLevel;
}

QString Logger::getName() const
{
	return _name;
}

void Logger::setEnabled(bool enabled)
{
	_enabled = enabled;
}

bool Logger::isEnabled() const
{
	return _enabled;
}

void Logger::logMessage(int level, const char* sourceFile, const QString& function, int line, const char* format, ...)
{
	if (!isLevelEnabled(level))
		return;

	char text[MAX_TEXT];
	va_list args;
	va_start(args, format);
	int length = std::vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
	va_end(args);
	if (length < 0)
		length = 0;
	else if (length >= MAX_TEXT)
		length = trimPartialUtf8(text, MAX_TEXT - 1);

	ThreadLogState& state = threadState();
	const bool repeat = state.last.line == line && state.lastTextLength == length
		&& std::memcmp(state.lastText, text, static_cast<size_t>(length)) == 0 && state.last.loggerName == _name
		&& state.last.function == function;

	if (repeat)
	{
		if (state.repeatCount < REPEAT_LIMIT)
			++state.repeatCount;
		else
			flushRepeatedLine();

		if (state.repeatCount >= REPEAT_PRINTED)
			return;
	}
	else if (state.repeatCount != 0)
	{
		flushRepeatedLine();
	}

	T_LOG_MESSAGE message;
	message.loggerName = _name;
	message.function = function;
	message.line = line;
	message.fileName = baseName(sourceFile);
	message.utime = QDateTime::currentMSecsSinceEpoch();
	message.message = QString::fromUtf8(text, length);
	if (hasControls(message.message))
		message.message = escapeControls(message.message);
	message.level = level;
	message.levelString = levelToString(level);

	write(message);

	if (level == ERROR)
	{
		const QString errorText = QStringLiteral("%1 [%2] %3")
			.arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), _name, message.message);
		LastError& e = lastError();
		std::lock_guard<std::mutex> lock(e.mutex);
		e.text = errorText;
	}

	state.last = std::move(message);
	std::memcpy(state.lastText, text, static_cast<size_t>(length));
	state.lastTextLength = length;
}

void Logger::write(const T_LOG_MESSAGE& message)
{
	// one rule for every line, whoever built the record
	if (hasControls(message.message))
	{
		T_LOG_MESSAGE escaped = message;
		escaped.message = escapeControls(message.message);
		write(escaped);
		return;
	}

	if (s_ttyAttached.load(std::memory_order_relaxed) || s_consoleForced.load(std::memory_order_relaxed))
		printRecord(message);

	emit newLogMessage(message);
}

void Logger::flushRepeatedLine()
{
	ThreadLogState& state = threadState();
	if (state.repeatCount > REPEAT_PRINTED)
	{
		T_LOG_MESSAGE summary = state.last;
		summary.message = QStringLiteral("Previous line repeats %1 times").arg(state.repeatCount - REPEAT_PRINTED);
		summary.utime = QDateTime::currentMSecsSinceEpoch();
		write(summary);
	}
	state.repeatCount = 0;
}

// ---------------------------------------------------------------------------
// LoggerManager

LoggerManager::LoggerManager()
	: QObject(nullptr)
{
	_logMessageBuffer.reserve(_loggerMaxMsgBufferSize);

	// The relay belongs to the main thread even when a worker logs first: a
	// worker's thread may end, and records queued to it would be lost.
	const QCoreApplication* app = QCoreApplication::instance();
	if (app != nullptr && thread() != app->thread())
		moveToThread(app->thread());
}

LoggerManager::~LoggerManager()
{
	std::fputs("Clean-up logs...\n", stdout);
	std::fflush(stdout);
	_logMessageBuffer.clear();
	std::fputs("Goodbye!\n", stdout);
	std::fflush(stdout);
}

std::shared_ptr<LoggerManager> LoggerManager::getInstance()
{
	static std::mutex* mutex = new std::mutex;
	static std::weak_ptr<LoggerManager>* instance = new std::weak_ptr<LoggerManager>;

	std::lock_guard<std::mutex> lock(*mutex);
	std::shared_ptr<LoggerManager> manager = instance->lock();
	if (!manager)
	{
		manager = std::shared_ptr<LoggerManager>(new LoggerManager(), [](LoggerManager* m) {
			SmartPointer::logRemoval(QStringLiteral("LoggerManager"));
			delete m;
		});
		*instance = manager;
	}
	return manager;
}

void LoggerManager::handleNewLogMessage(const Logger::T_LOG_MESSAGE& message)
{
	if (!_enabled && message.level != Logger::ERROR)
		return;

	_logMessageBuffer.append(message);
	if (_logMessageBuffer.size() > _loggerMaxMsgBufferSize)
		_logMessageBuffer.removeFirst();

	emit newLogMessage(message);
}

void LoggerManager::handleNewState(bool state)
{
	_enabled = state;
}

QJsonArray LoggerManager::getLogMessageBuffer()
{
	QJsonArray messages;
	for (const Logger::T_LOG_MESSAGE& message : std::as_const(_logMessageBuffer))
	{
		QJsonObject entry;
		entry[QStringLiteral("loggerName")] = message.loggerName;
		entry[QStringLiteral("function")] = message.function;
		entry[QStringLiteral("line")] = QString::number(message.line);
		entry[QStringLiteral("fileName")] = message.fileName;
		entry[QStringLiteral("message")] = message.message;
		entry[QStringLiteral("levelString")] = message.levelString;
		entry[QStringLiteral("utime")] = QString::number(message.utime);
		messages.append(entry);
	}
	return messages;
}

// ---------------------------------------------------------------------------
// Function names

namespace logger_detail {
namespace {

bool isIdentChar(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index of the '(' that opens the group closed by the ')' at `close`, or npos.
size_t matchingOpen(std::string_view s, size_t close)
{
	int depth = 0;
	for (size_t i = close + 1; i-- > 0;)
	{
		if (s[i] == ')')
			++depth;
		else if (s[i] == '(' && --depth == 0)
			return i;
	}
	return std::string_view::npos;
}

// Position of the keyword "operator" that names the function in `head`, or npos.
size_t findOperator(std::string_view head)
{
	size_t pos = head.rfind("operator");
	while (pos != std::string_view::npos)
	{
		const bool startOk = pos == 0 || !isIdentChar(head[pos - 1]);
		const size_t after = pos + 8;
		const bool endOk = after >= head.size() || !isIdentChar(head[after]);
		if (startOk && endOk)
			return pos;
		if (pos == 0)
			break;
		pos = head.rfind("operator", pos - 1);
	}
	return std::string_view::npos;
}

// Start of the qualified name that ends at `end` (exclusive): the name runs
// back to the first blank, '*' or '&' outside brackets; npos when the
// brackets do not pair up.
size_t qualifiedNameStart(std::string_view s, size_t end)
{
	int depth = 0;
	size_t i = end;
	while (i > 0)
	{
		const char c = s[i - 1];
		if (c == '>' || c == ')')
			++depth;
		else if (c == '<' || c == '(')
		{
			if (--depth < 0)
				return std::string_view::npos;
		}
		else if (depth == 0 && (c == ' ' || c == '*' || c == '&'))
			break;
		--i;
	}
	return depth == 0 ? i : std::string_view::npos;
}

// "ns::Foo<T>::bar" -> "ns::Foo::bar"; drops anonymous namespace markers.
bool appendScope(std::string_view scope, std::string& out)
{
	int depth = 0;
	for (char c : scope)
	{
		if (c == '<')
			++depth;
		else if (c == '>')
		{
			if (--depth < 0)
				return false;
		}
		else if (depth == 0)
			out += c;
	}
	if (depth != 0)
		return false;

	for (std::string_view marker : { std::string_view("{anonymous}::"), std::string_view("(anonymous namespace)::") })
	{
		for (size_t p = out.find(marker); p != std::string::npos; p = out.find(marker))
			out.erase(p, marker.size());
	}
	for (char c : out)
	{
		if (!isIdentChar(c) && c != ':' && c != '~')
			return false;
	}
	return true;
}

bool extractName(std::string_view s, std::string& out)
{
	// A lambda is named after the function it is written in.
	for (std::string_view marker : { std::string_view("::<lambda"), std::string_view("::(lambda"),
			 std::string_view("::(anonymous class)") })
	{
		const size_t p = s.find(marker);
		if (p != std::string_view::npos)
			s = s.substr(0, p);
	}
	const size_t with = s.find(" [with ");
	if (with != std::string_view::npos)
		s = s.substr(0, with);

	// A function returning a function pointer reads "R (* name(args))(args)":
	// step into the parenthesised group a few times at most.
	for (int depthGuard = 0; depthGuard < 4; ++depthGuard)
	{
		const size_t close = s.rfind(')');
		if (close == std::string_view::npos)
		{
			// No parameter list (e.g. a plain name): take the last word.
			while (!s.empty() && s.back() == ' ')
				s.remove_suffix(1);
			const size_t start = qualifiedNameStart(s, s.size());
			return start != std::string_view::npos && appendScope(s.substr(start), out) && !out.empty();
		}
		const size_t open = matchingOpen(s, close);
		if (open == std::string_view::npos)
			return false;

		std::string_view head = s.substr(0, open);
		while (!head.empty() && head.back() == ' ')
			head.remove_suffix(1);
		if (head.empty())
			return false;

		const size_t op = findOperator(head);
		if (op != std::string_view::npos)
		{
			const size_t start = qualifiedNameStart(head, op);
			if (start == std::string_view::npos || !appendScope(head.substr(start, op - start), out))
				return false;
			out.append(head.substr(op));
			return true;
		}

		if (head.back() == ')')
		{
			const size_t innerOpen = matchingOpen(head, head.size() - 1);
			if (innerOpen == std::string_view::npos)
				return false;
			s = head.substr(innerOpen + 1, head.size() - innerOpen - 2);
			continue;
		}

		const size_t start = qualifiedNameStart(head, head.size());
		return start != std::string_view::npos && appendScope(head.substr(start), out) && !out.empty();
	}
	return false;
}

} // namespace

QString functionName(const char* prettyFunction)
{
	if (prettyFunction == nullptr)
		return QString();

	std::string name;
	name.reserve(64);
	if (extractName(std::string_view(prettyFunction), name))
		return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
	return QString::fromUtf8(prettyFunction);
}

} // namespace logger_detail
