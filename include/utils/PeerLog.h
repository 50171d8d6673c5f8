#pragma once

// Log hygiene for lines a remote peer can cause at will: what a peer sent
// appears only as a short escaped excerpt, and the lines about one peer are
// rate-limited, so a misbehaving peer cannot fill the log.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <cstdint>

namespace PeerLog {

// At most `maxBytes` of `bytes` as printable ASCII: other bytes (line breaks,
// control characters, anything above 0x7e) as \xNN, a backslash as \\, and
// "..." when the data was longer. Never contains a line break.
QString excerpt(const QByteArray& bytes, int maxBytes = 48);
QString excerpt(const QString& text, int maxBytes = 48);

// A name a peer gives itself, as it is kept and shown: its UTF-8 decoded
// (an invalid sequence becomes U+FFFD), control characters dropped, and cut
// to at most `maxBytes` of UTF-8 on a character boundary. The name is not
// escaped: the logger escapes what a line must not carry.
QString cleanName(const QByteArray& utf8, int maxBytes);
QString cleanName(const QString& text, int maxBytes);

} // namespace PeerLog

// Counts the lines about each peer within a window (a minute by default):
// the first `burst` of a peer pass, the rest are held back and counted, and
// all peers together pass at most `total` lines a window (their summaries
// included). When a peer's window with held-back lines has ended,
// takeSummaries() hands out its count once ("N more in the last minute"), so
// the owner can log one summary line. What the total held back of peers that
// had no line yet is summed up as one: when the total's window ends it comes
// out under crowdName(), "M peers" (or the one peer's own name), with the
// count of all those lines. So a crowd of peers, each within its share, gets
// `total` lines and one summary a window.
// The number of peers it remembers is bounded; the oldest is forgotten first
// (its held-back count still goes out as a summary). Not thread-safe: one per
// owning object, used in that object's thread. Time comes from UptimeClock.
class PeerLogLimiter
{
public:
	// Lines of all peers together a window unless the owner gives another bound.
	static constexpr int DEFAULT_TOTAL = 30;

	explicit PeerLogLimiter(int burst = 1, int64_t windowMs = 60'000, int maxPeers = 256, int total = DEFAULT_TOTAL);

	// True when a line about `peer` may be written now; false when it is
	// held back (and counted).
	bool admit(const QString& peer);

	// The peers whose window ended with lines held back, with the number held
	// back, each handed out once; the crowd the total held back is one entry
	// (see crowdName). Call it before admit() or from a timer.
	QList<QPair<QString, qint64>> takeSummaries();

	// Everything held back so far, windows still open included, for an owner
	// that ends (or that ends a piece of work) and must not lose the counts.
	// The open windows go on: lines that already passed still count.
	QList<QPair<QString, qint64>> takeAllSummaries();

	// The summary text for `count` held-back lines: "N more in the last minute".
	static QString summaryText(qint64 count);
	// How the crowd of `peers` peers is named in a summary: "M peers".
	static QString crowdName(qint64 peers);

	qsizetype trackedPeers() const { return _peers.size(); }
	// True while something may still come out as a summary.
	bool counting() const { return !_peers.isEmpty() || _crowd.held > 0; }

private:
	struct Window
	{
		int64_t start = 0;
		qint64 passed = 0;
		qint64 held = 0;
	};

	// The lines of all peers in the total's window, and what it held back of
	// peers that had no line yet (a bounded set of their hashes to count them).
	struct Crowd
	{
		bool open = false;
		int64_t start = 0;
		qint64 passed = 0;
		qint64 held = 0;
		QString firstPeer;
		QSet<size_t> peers;
		bool morePeers = false;
	};

	void retireExpired(int64_t now);
	void forgetOldest(int64_t now);
	QString crowdText() const;
	// A peer's held-back lines as its own summary, while the total allows one
	// more line; otherwise they join the crowd.
	void summarise(int64_t now, const QString& peer, qint64 held);
	void holdInCrowd(const QString& peer, qint64 lines);
	void openCrowd(int64_t now);

	int _burst;
	int64_t _windowMs;
	int _maxPeers;
	int _total;
	// The earliest end of a window still open: nothing expires before it.
	int64_t _nextExpiry = 0;
	QHash<QString, Window> _peers;
	Crowd _crowd;
	QList<QPair<QString, qint64>> _summaries;
};
