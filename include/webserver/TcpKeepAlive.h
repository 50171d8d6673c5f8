#pragma once

// TCP keep-alive on a connected socket, so that a peer that vanished without
// a word (power cut, cable pulled) is found and its connection ended: probes
// after 60 s of silence, every 10 s, 5 unanswered ones end the connection.

#include <QtGlobal>

namespace TcpKeepAlive {

constexpr int IDLE_SECONDS = 60;
constexpr int INTERVAL_SECONDS = 10;
constexpr int PROBES = 5;

// False when the socket refused an option; the connection works on without.
bool enable(qintptr socketDescriptor);

} // namespace TcpKeepAlive
