/*
 * Takes a snapshot of the network interfaces Qt reports, one record for each, and asks sysfs
 * whether a device stands behind it.
 */
#include <led-drivers/net/LocalInterfaces.h>

#include <QFileInfo>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

namespace LocalInterfaces {

QList<Interface> systemInterfaces()
{
	QList<Interface> interfaces;
	for (const QNetworkInterface& system : QNetworkInterface::allInterfaces())
	{
		Interface entry;
		entry.name = system.name();
		entry.ethernetOrWifi =
			system.type() == QNetworkInterface::Ethernet || system.type() == QNetworkInterface::Wifi;
		entry.up = system.flags().testFlag(QNetworkInterface::IsUp);
		entry.running = system.flags().testFlag(QNetworkInterface::IsRunning);
		// physical adapters have a device link; software interfaces have none
		entry.backedByDevice = QFileInfo::exists(QStringLiteral("/sys/class/net/%1/device").arg(system.name()));
		// Addresses are copied unfiltered, IPv6 and loopback included; musicModeAddress does the
		// choosing, so this list may hold entries it will skip.
		for (const QNetworkAddressEntry& address : system.addressEntries())
			entry.addresses.append(address.ip());
		interfaces.append(entry);
	}
	return interfaces;
}

} // namespace LocalInterfaces
