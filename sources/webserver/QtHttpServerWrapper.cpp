/*
 * Turns each accepted descriptor into a pending plain or TLS socket, depending on the secure flag,
 * and deletes the socket if it cannot adopt the descriptor.
 */
#include <webserver/QtHttpServerWrapper.h>

#include <QSslSocket>
#include <QTcpSocket>

QtHttpServerWrapper::QtHttpServerWrapper(QObject* parent)
	: QTcpServer(parent)
	, _useSecure(false)
{
}

void QtHttpServerWrapper::incomingConnection(qintptr handle)
{
	QTcpSocket* socket = _useSecure ? new QSslSocket(this) : new QTcpSocket(this);
	if (socket->setSocketDescriptor(handle, QAbstractSocket::ConnectedState, QIODevice::ReadWrite))
		addPendingConnection(socket);
	else
		delete socket;
}
