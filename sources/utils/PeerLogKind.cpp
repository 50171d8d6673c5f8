#include <utils/PeerLogKind.h>

#include <utils/Logger.h>

#include <QCoreApplication>
#include <QHash>
#include <QTimer>

#include <mutex>
#include <vector>

namespace {

// Most loggers remembered by peer; beyond, the last logger takes the summaries.
constexpr qsizetype MAX_LOGGER_NAMES = 1024;

using Summaries = QList<QPair<QString, QString>>;

} // namespace

struct PeerLogKind::State
{
	State(const QString& what, int level, int burst, int total, int64_t windowMs)
		: what(what)
		, level(level)
		, burst(burst)
		, total(total)
		, windowMs(windowMs)
		, limiter(burst, windowMs, 256, total)
	{
	}

	// The summaries that are due, with the name of the logger each goes to.
	// Called with the lock held.
	Summaries takeDue()
	{
		Summaries due;
		for (const auto& [peer, count] : limiter.takeSummaries())
		{
			const QString loggerName = loggerOf.value(peer, lastLogger);
			due.append({ loggerName, QStringLiteral("%1 %2: %3")
										 .arg(what, peer.isEmpty() ? QStringLiteral("a local client") : peer,
											 PeerLogLimiter::summaryText(count)) });
		}
		if (!limiter.counting())
			loggerOf.clear();
		return due;
	}

	void logSummaries(const Summaries& due) const
	{
		for (const auto& [loggerName, text] : due)
			ORVEXIUM_LOG(Logger::getInstance(loggerName), level, "%s", QSTRING_CSTR(text));
	}

	const QString what;
	const int level;
	const int burst;
	const int total;
	const int64_t windowMs;

	std::mutex lock;
	PeerLogLimiter limiter;
	// The logger each peer's lines went to, by name: a logger may be deleted
	// before its summary is due, a name finds it (or a new one) again. The
	// crowd's summary goes to the last one.
	QHash<QString, QString> loggerOf;
	QString lastLogger;
	bool flushScheduled = false;
};

namespace {

// Every kind of the process, for resetAll.
struct Kinds
{
	std::mutex lock;
	std::vector<std::weak_ptr<PeerLogKind::State>> states;
};

Kinds& kinds()
{
	static Kinds* all = new Kinds;
	return *all;
}

void resetState(PeerLogKind::State& s)
{
	std::lock_guard<std::mutex> guard(s.lock);
	s.limiter = PeerLogLimiter(s.burst, s.windowMs, 256, s.total);
	s.loggerOf.clear();
	s.lastLogger.clear();
}

// Runs in the main thread once a window may have ended: logs what is due and
// looks again while something is still counted.
void flush(const std::weak_ptr<PeerLogKind::State>& weak, int64_t delayMs);

} // namespace

PeerLogKind::PeerLogKind(const QString& what, int level, int burst, int total, int64_t windowMs)
	: _state(std::make_shared<State>(what, level, burst, total, windowMs))
{
	Kinds& all = kinds();
	std::lock_guard<std::mutex> guard(all.lock);
	std::erase_if(all.states, [](const std::weak_ptr<State>& state) { return state.expired(); });
	all.states.push_back(_state);
}

PeerLogKind::~PeerLogKind() = default;

bool PeerLogKind::admit(const QString& peer, Logger* log)
{
	State& s = *_state;
	if (log == nullptr || !log->isLevelEnabled(s.level))
		return false;

	Summaries due;
	bool admitted = false;
	bool scheduleFlush = false;
	{
		std::lock_guard<std::mutex> guard(s.lock);
		due = s.takeDue();
		admitted = s.limiter.admit(peer);
		s.lastLogger = log->getName();
		if (s.loggerOf.size() < MAX_LOGGER_NAMES || s.loggerOf.contains(peer))
			s.loggerOf.insert(peer, s.lastLogger);
		// A summary must come even when the peers fall silent: the main
		// thread's event loop looks again once the window has ended.
		if (!admitted && !s.flushScheduled && QCoreApplication::instance() != nullptr)
		{
			s.flushScheduled = true;
			scheduleFlush = true;
		}
	}
	s.logSummaries(due);
	if (scheduleFlush)
	{
		const std::weak_ptr<State> weak = _state;
		const int64_t delay = s.windowMs + 1000;
		QMetaObject::invokeMethod(
			QCoreApplication::instance(),
			[weak, delay] {
				QTimer::singleShot(std::chrono::milliseconds(delay), QCoreApplication::instance(),
					[weak, delay] { flush(weak, delay); });
			},
			Qt::QueuedConnection);
	}
	return admitted;
}

void PeerLogKind::reset()
{
	resetState(*_state);
}

void PeerLogKind::resetAll()
{
	Kinds& all = kinds();
	std::lock_guard<std::mutex> guard(all.lock);
	for (const std::weak_ptr<State>& weak : all.states)
	{
		if (const std::shared_ptr<State> state = weak.lock())
			resetState(*state);
	}
}

namespace {

void flush(const std::weak_ptr<PeerLogKind::State>& weak, int64_t delayMs)
{
	const std::shared_ptr<PeerLogKind::State> s = weak.lock();
	if (!s)
		return;
	Summaries due;
	bool again = false;
	{
		std::lock_guard<std::mutex> guard(s->lock);
		due = s->takeDue();
		again = s->limiter.counting();
		s->flushScheduled = again;
	}
	s->logSummaries(due);
	if (again)
	{
		QTimer::singleShot(std::chrono::milliseconds(delayMs), QCoreApplication::instance(),
			[weak, delayMs] { flush(weak, delayMs); });
	}
}

} // namespace
