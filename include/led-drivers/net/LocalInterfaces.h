#pragma once

// The machine's network interfaces as the Yeelight driver sees them when it
// chooses the address its bulbs connect back to: a narrow list that tests
// replace. On Linux an interface counts when it is Ethernet or Wi-Fi, up,
// running and backed by a device (/sys/class/net/<name>/device exists, so
// bridges, veth, tun/tap and dummy interfaces do not count).

#include <QHostAddress>
#include <QList>
#include <QString>

namespace LocalInterfaces {

struct Interface
{
	QString name;
	bool ethernetOrWifi = false;
	bool up = false;
	bool running = false;
	bool backedByDevice = false;
	// in the system's order
	QList<QHostAddress> addresses;
};

// The interfaces of this machine.
QList<Interface> systemInterfaces();

// The first IPv4 address that is not a loopback address of the last interface
// that counts; a null address when none has one.
QHostAddress musicModeAddress(const QList<Interface>& interfaces);

} // namespace LocalInterfaces
