/*
 * Picks the address for music mode: the first non-loopback IPv4 address of the last listed
 * interface that passes the checks. Interfaces without one leave the earlier choice standing; the
 * result is null if none has one.
 */
#include <led-drivers/net/LocalInterfaces.h>

namespace LocalInterfaces {

QHostAddress musicModeAddress(const QList<Interface>& interfaces)
{
	QHostAddress chosen;
	for (const Interface& candidate : interfaces)
	{
		if (!candidate.ethernetOrWifi || !candidate.up || !candidate.running || !candidate.backedByDevice)
			continue;
		for (const QHostAddress& address : candidate.addresses)
		{
			if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
			{
				// a later interface that counts replaces an earlier one
				chosen = address;
				break;
			}
		}
	}
	return chosen;
}

} // namespace LocalInterfaces
