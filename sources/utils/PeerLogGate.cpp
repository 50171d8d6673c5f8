/*
 * Limits log lines by peer, with a separate PeerLogLimiter for each level, and logs a count of
 * what was held back. admit logs summaries that are due before it counts a new line, and a timer
 * does so when the peers fall silent. There is no lock, so a gate must be used from the thread its
 * timer runs in.
 */
#include <utils/PeerLogGate.h>

#include <utils/Logger.h>

#include <QTimer>

PeerLogGate::PeerLogGate(Logger* log, QObject* parent, int burst, int64_t windowMs, int total)
	: QObject(parent)
	, _log(log)
	, _burst(burst)
	, _windowMs(windowMs)
	, _total(total)
	, _timer(new QTimer(this))
{
	_timer->setInterval(SUMMARY_CHECK_MS);
	connect(_timer, &QTimer::timeout, this, [this]() {
		logSummaries();
		// The timer runs only while something is counted; the next call to admit starts it again.
		if (!counting())
			_timer->stop();
	});
}

PeerLogGate::~PeerLogGate()
{
	// Windows still running are reported here, so the logger must outlive the gate.
	logAllSummaries();
}

bool PeerLogGate::admit(int level, const QString& peer)
{
	// Lines of a disabled level are not counted, so they never show up in a summary.
	if (_log == nullptr || !_log->isLevelEnabled(level))
		return false;

	// a window that has ended is summed up before a new one begins
	logSummaries();
	auto it = _limiters.find(level);
	if (it == _limiters.end())
		it = _limiters.emplace(level, PeerLogLimiter(_burst, _windowMs, 256, _total)).first;
	const bool passed = it->second.admit(peer);
	if (!_timer->isActive())
		_timer->start();
	return passed;
}

void PeerLogGate::logSummaries()
{
	for (auto& [level, limiter] : _limiters)
		logCounts(level, limiter.takeSummaries());
}

void PeerLogGate::logAllSummaries()
{
	for (auto& [level, limiter] : _limiters)
		logCounts(level, limiter.takeAllSummaries());
}

void PeerLogGate::logCounts(int level, const QList<QPair<QString, qint64>>& counts)
{
	for (const auto& [peer, count] : counts)
		ORVEXIUM_LOG(_log, level, "%s: %s", QSTRING_CSTR(peer), QSTRING_CSTR(PeerLogLimiter::summaryText(count)));
}

bool PeerLogGate::counting() const
{
	for (const auto& [level, limiter] : _limiters)
	{
		if (limiter.counting())
			return true;
	}
	return false;
}
