#pragma once

// A listener that could not take a new connection because the process has no
// descriptor left is stopped by Qt's TCP server (the connection waits in the
// kernel's queue) and reports the error once. This starts it again a moment
// later: accepting pauses rather than spinning on the error or staying off
// for good, and the clients already connected are served meanwhile.

class Logger;
class QTcpServer;

namespace AcceptPause {

// How long accepting pauses after such an error.
constexpr int RESUME_MS = 500;

// At most one line about it a minute for each listener.
constexpr int LOG_INTERVAL_MS = 60000;

void watch(QTcpServer* server, Logger* log);

} // namespace AcceptPause
