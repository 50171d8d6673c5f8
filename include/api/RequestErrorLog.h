#pragma once

// The log lines a client's malformed or invalid requests cause. A client can
// send such requests without end, over many connections and to every server
// that speaks the JSON API, and from many addresses, so the lines are limited
// per client address across all of them and for all addresses together: the
// first few a minute, then one summary.

#include <QString>

class Logger;

namespace RequestErrorLog {

// True when a line about a request from `peer` may be logged now on `log`.
// Lines held back are counted; once their minute has ended a WARNING on the
// same logger says how many ("N more in the last minute"; for the crowd of
// addresses the total held back, "... from M peers: N more ...").
bool admit(const QString& peer, Logger* log);

// Forgets every count without a summary (tests start from a clean state).
void reset();

} // namespace RequestErrorLog
