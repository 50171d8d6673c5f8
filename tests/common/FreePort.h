#pragma once

// A TCP port nobody listens on right now, on any address: what a test gives
// a server so that test programs running side by side (and a daemon the user
// runs) never meet on a fixed port.

#include <QHostAddress>
#include <QTcpServer>

namespace testsupport {

inline quint16 freePort()
{
	QTcpServer probe;
	probe.listen(QHostAddress::Any, 0);
	return probe.serverPort();
}

} // namespace testsupport
