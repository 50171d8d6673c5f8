/*
 * Ends a connection gently: what is written still goes out, then the writing side ends while
 * arriving bytes are thrown away, and after graceMs the socket is aborted if it still exists.
 */
#include <utils/CleanEnd.h>

#include <utils/SocketState.h>

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace CleanEnd {

void begin(QTcpSocket* socket, int graceMs)
{
	if (socket == nullptr)
		return;
	// the connections and the bound go with the socket
	auto* context = new QObject(socket);
	const QPointer<QTcpSocket> guarded(socket);
	const auto cut = [guarded]() {
		if (guarded != nullptr)
			guarded->abort();
	};
	// the side ends once nothing written waits any more
	const auto ended = std::make_shared<bool>(false);
	const auto endWhenSent = [guarded, ended, cut]() {
		if (*ended || guarded == nullptr || guarded->state() != QAbstractSocket::ConnectedState
			|| guarded->bytesToWrite() > 0)
			return;
		*ended = true;
		// When the writing side can't be ended, the connection is cut at once.
		if (!SocketState::endWriting(guarded->socketDescriptor()))
			cut();
	};
	QObject::connect(socket, &QIODevice::readyRead, context, [guarded]() {
		if (guarded != nullptr)
			guarded->skip(guarded->bytesAvailable());
	});
	QObject::connect(socket, &QIODevice::bytesWritten, context, endWhenSent);
	QTimer::singleShot(graceMs, context, cut);
	// The first look comes in a later turn of the event loop. It is needed for a socket with
	// nothing left to send, which emits no bytesWritten.
	QMetaObject::invokeMethod(context, [guarded, endWhenSent]() {
		if (guarded == nullptr)
			return;
		guarded->skip(guarded->bytesAvailable());
		if (guarded->bytesToWrite() > 0)
			guarded->flush();
		endWhenSent();
	}, Qt::QueuedConnection);
}

} // namespace CleanEnd
