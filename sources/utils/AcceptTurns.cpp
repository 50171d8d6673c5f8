#include <utils/AcceptTurns.h>

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <memory>
#include <utility>

namespace AcceptTurns {

bool listen(QTcpServer* server, quint16 port)
{
	if (!server->listen(QHostAddress::Any, port))
		return false;
#ifdef Q_OS_LINUX
	// best effort: without it silent connections come to the room at once
	const int seconds = SILENT_S;
	::setsockopt(int(server->socketDescriptor()), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#endif
	return true;
}

void connect(QTcpServer* server, QObject* receiver, std::function<void()> take)
{
	// the server stops accepting once this many wait to be taken, and goes
	// on when one is taken; the rest wait in the kernel's queue
	server->setMaxPendingConnections(PER_TURN);
	server->setListenBacklogSize(KERNEL_QUEUE);
	auto queued = std::make_shared<bool>(false);
	QObject::connect(server, &QTcpServer::newConnection, receiver, [receiver, queued, take = std::move(take)]() {
		if (std::exchange(*queued, true))
			return;
		QMetaObject::invokeMethod(receiver, [queued, take]() {
			*queued = false;
			take();
		}, Qt::QueuedConnection);
	});
}

} // namespace AcceptTurns
