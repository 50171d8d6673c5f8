#pragma once

// TCP keep-alive for accepted client sockets: a peer that vanished without
// closing (a machine switched off, a network cable pulled) is found by the
// operating system's probes instead of being held forever, while a client
// that is merely idle keeps its connection for as long as it likes.

#include <QString>
#include <QtGlobal>

namespace TcpKeepAlive {

// Probing starts after this long without any traffic on the connection.
constexpr int IDLE_SECONDS = 60;
// Time between two unanswered probes.
constexpr int INTERVAL_SECONDS = 10;
// Unanswered probes after which the connection is reported broken.
constexpr int PROBE_COUNT = 5;

// Switches keep-alive on for the connected TCP socket `descriptor` with the
// timing above. False, with the option that failed and the reason in
// `error`, when the socket does not take one of the options.
bool enable(qintptr descriptor, QString& error);

} // namespace TcpKeepAlive
