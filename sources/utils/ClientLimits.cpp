/*
 * Limits, by client address, the log lines about clients closed for not reading, through one
 * shared PeerLogKind.
 */
#include <utils/ClientLimits.h>

#include <utils/PeerLogKind.h>

namespace ClientLimits {

bool mayLogNotReading(Logger* log, const QString& peer)
{
	static PeerLogKind kind(QStringLiteral("Clients closed for not reading, from"), Logger::WARNING, 1);
	return kind.admit(addressOfPeerName(peer), log);
}

} // namespace ClientLimits
