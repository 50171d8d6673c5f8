#pragma once

// One kind of log line that remote peers can cause anywhere in the process:
// on every connection of every server, in any thread (malformed requests,
// clients that do not read). Each peer has a share of lines a minute, and all
// peers together have a total (PeerLogLimiter); what is held back comes out
// as one summary at the kind's level on the logger the lines went to,
// "<what> <peer>: N more in the last minute", the crowd the total held back
// as "<what> M peers: ...". A summary comes once its minute has ended: with
// the next line of the kind, or from the main thread's event loop when the
// peers fall silent. Thread-safe.

#include <utils/PeerLog.h>

#include <QString>

#include <cstdint>
#include <memory>

class Logger;

class PeerLogKind
{
public:
	// `what` starts the summary line ("Malformed HTTP header lines from");
	// `level` is the level of the kind's lines.
	PeerLogKind(const QString& what, int level, int burst, int total = PeerLogLimiter::DEFAULT_TOTAL,
		int64_t windowMs = 60'000);

	~PeerLogKind();

	PeerLogKind(const PeerLogKind&) = delete;
	PeerLogKind& operator=(const PeerLogKind&) = delete;

	// True when a line of this kind about `peer` may be written on `log` now.
	// False when it is held back (and counted) or `log` does not write the level.
	bool admit(const QString& peer, Logger* log);

	// Forgets every count without a summary (tests start from a clean state).
	void reset();
	// The same for every kind of the process.
	static void resetAll();

	// The counts and the loggers of the lines, shared with the timers that
	// look for due summaries: a kind that is gone (a test's) leaves them
	// nothing to do.
	struct State;

private:
	std::shared_ptr<State> _state;
};
