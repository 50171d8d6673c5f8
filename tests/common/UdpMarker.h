#pragma once

// A marker datagram for UDP peers on loopback: sent to the peer behind a
// driver's datagrams, it arrives after them, so a peer that has it knows that
// nothing the driver sent before is still on its way. No driver sends it.

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>

namespace testsupport {

inline const QByteArray kUdpMarker = QByteArrayLiteral("orvexium test marker");

inline void sendUdpMarker(quint16 port)
{
	QUdpSocket sender;
	sender.writeDatagram(kUdpMarker, QHostAddress::LocalHost, port);
}

} // namespace testsupport
