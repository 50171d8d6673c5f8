#pragma once

// Log hygiene for lines a remote peer can cause at will: what a peer sent
// appears only as a short escaped excerpt, and the lines about one peer are
// rate-limited, so a misbehaving peer cannot fill the log.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>

namespace PeerLog {

// At most `maxBytes` of `bytes` as printable ASCII: other bytes (line breaks,
// control characters, anything above 0x7e) as \xNN, a backslash as \\, and
// "..." when the data was longer. Never contains a line break.
QString excerpt(const QByteArray& bytes, int maxBytes = 48);
QString excerpt(const QString& text, int maxBytes = 48);

} // namespace PeerLog

// Counts the lines about each peer within a window (a minute by default):
// the first `burst` pass, the rest are held back and counted. When a window
// with held-back lines has ended, takeSummaries() hands out the count once
// ("N more in the last minute"), so the owner can log one summary line.
// The number of peers it remembers is bounded; the oldest is forgotten first
// (its held-back count still goes out as a summary). Not thread-safe: one per
// owning object, used in that object's thread. Time comes from UptimeClock.
class PeerLogLimiter
{
public:
	explicit PeerLogLimiter(int burst = 1, int64_t windowMs = 60'000, int maxPeers = 256);

	// True when a line about `peer` may be written now; false when it is
	// held back (and counted).
	bool admit(const QString& peer);

	// The peers whose window ended with lines held back, with the number held
	// back, each handed out once. Call it before admit() or from a timer.
	QList<QPair<QString, qint64>> takeSummaries();

	// Everything held back so far, windows still open included, for an owner
	// that ends (or that ends a piece of work) and must not lose the counts.
	// The open windows go on: lines that already passed still count.
	QList<QPair<QString, qint64>> takeAllSummaries();

	// The summary text for `count` held-back lines: "N more in the last minute".
	static QString summaryText(qint64 count);

	qsizetype trackedPeers() const { return _peers.size(); }

private:
	struct Window
	{
		int64_t start = 0;
		qint64 passed = 0;
		qint64 held = 0;
	};

	void retireExpired(int64_t now);
	void forgetOldest();

	int _burst;
	int64_t _windowMs;
	int _maxPeers;
	// The earliest end of a window still open: nothing expires before it.
	int64_t _nextExpiry = 0;
	QHash<QString, Window> _peers;
	QList<QPair<QString, qint64>> _summaries;
};
