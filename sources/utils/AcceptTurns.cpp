#include <utils/AcceptTurns.h>

#include <QMetaObject>
#include <QTcpServer>

#include <memory>
#include <utility>

namespace AcceptTurns {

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
