#pragma once

// The log side of PeerLogLimiter for one owning object: a line that a remote
// peer causes is written only when admit() lets it through, within the
// peer's share and the total of all peers of a level; what was held back
// comes out as one line per peer, "<peer>: N more in the last minute" (and
// one for the crowd the total held back, "<M peers>: N more ..."),
// at the level of the lines it stands for, once that peer's window has ended
// (looked at by every admit() and by a timer of the owner's thread while
// lines are counted) and, for what is left, when the gate goes. Lines of a
// level the logger does not write are not counted.
//
// A child of its owner, used in the owner's thread only. The peer texts are
// written as given: they must not carry a peer's raw bytes (PeerLog::excerpt).

#include <utils/PeerLog.h>

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>

class Logger;
class QTimer;

class PeerLogGate : public QObject
{
	Q_OBJECT

public:
	// How often the timer looks for ended windows.
	static constexpr int SUMMARY_CHECK_MS = 5000;

	PeerLogGate(Logger* log, QObject* parent, int burst = 1, int64_t windowMs = 60'000,
		int total = PeerLogLimiter::DEFAULT_TOTAL);
	~PeerLogGate() override;

	// True when a line of that level about `peer` may be written now; false
	// when it is held back (and counted) or the logger does not write the level.
	bool admit(int level, const QString& peer);

	// Logs the summaries of the windows that have ended.
	void logSummaries();
	// Logs everything held back so far, open windows included.
	void logAllSummaries();

private:
	void logCounts(int level, const QList<QPair<QString, qint64>>& counts);
	bool counting() const;

	Logger* _log;
	int _burst;
	int64_t _windowMs;
	int _total;
	// one limiter per level, made when the first line of it comes
	std::map<int, PeerLogLimiter> _limiters;
	QTimer* _timer;
};
