#include <api/RequestErrorLog.h>

#include <utils/Logger.h>
#include <utils/PeerLog.h>

#include <QCoreApplication>
#include <QHash>
#include <QTimer>

#include <mutex>

namespace {

constexpr int LINES_PER_MINUTE = 5;
constexpr int64_t WINDOW_MS = 60'000;

struct Gate
{
	std::mutex lock;
	PeerLogLimiter limiter{ LINES_PER_MINUTE, WINDOW_MS };
	// The logger each peer's lines went to, by name: a logger may be deleted
	// before its summary is due, a name finds it (or a new one) again.
	QHash<QString, QString> loggerOf;
	bool flushScheduled = false;
};

Gate& gate()
{
	static Gate instance;
	return instance;
}

using Summaries = QList<QPair<QString, QString>>;

// Takes the summaries that are due, with the name of the logger each goes to.
// Called with the lock held.
Summaries takeDue(Gate& g)
{
	Summaries due;
	for (const auto& [peer, count] : g.limiter.takeSummaries())
	{
		const QString loggerName = g.loggerOf.value(peer);
		due.append({ loggerName, QStringLiteral("Malformed or invalid requests from %1: %2")
									  .arg(peer.isEmpty() ? QStringLiteral("a local client") : peer,
										  PeerLogLimiter::summaryText(count)) });
	}
	if (g.limiter.trackedPeers() == 0)
		g.loggerOf.clear();
	return due;
}

void logSummaries(const Summaries& due)
{
	for (const auto& [loggerName, text] : due)
		Warning(Logger::getInstance(loggerName), "%s", QSTRING_CSTR(text));
}

void flush()
{
	Summaries due;
	bool again = false;
	{
		Gate& g = gate();
		std::lock_guard<std::mutex> guard(g.lock);
		due = takeDue(g);
		g.flushScheduled = false;
		again = g.limiter.trackedPeers() > 0;
		if (again)
			g.flushScheduled = true;
	}
	logSummaries(due);
	if (again)
		QTimer::singleShot(WINDOW_MS, QCoreApplication::instance(), flush);
}

} // namespace

namespace RequestErrorLog {

bool admit(const QString& peer, Logger* log)
{
	Summaries due;
	bool admitted = false;
	bool scheduleFlush = false;
	{
		Gate& g = gate();
		std::lock_guard<std::mutex> guard(g.lock);
		due = takeDue(g);
		admitted = g.limiter.admit(peer);
		if (log != nullptr)
		{
			if (g.loggerOf.size() > 1024)
				g.loggerOf.clear();
			g.loggerOf.insert(peer, log->getName());
		}
		// A summary must come even when the peer falls silent: the main
		// thread's event loop looks again once the window has ended.
		if (!admitted && !g.flushScheduled && QCoreApplication::instance() != nullptr)
		{
			g.flushScheduled = true;
			scheduleFlush = true;
		}
	}
	logSummaries(due);
	if (scheduleFlush)
	{
		QMetaObject::invokeMethod(QCoreApplication::instance(),
			[] { QTimer::singleShot(WINDOW_MS + 1000, QCoreApplication::instance(), flush); }, Qt::QueuedConnection);
	}
	return admitted && log != nullptr;
}

void reset()
{
	Gate& g = gate();
	std::lock_guard<std::mutex> guard(g.lock);
	g.limiter = PeerLogLimiter{ LINES_PER_MINUTE, WINDOW_MS };
	g.loggerOf.clear();
}

} // namespace RequestErrorLog
