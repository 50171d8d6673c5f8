// Socket queues and half-closing on Linux.

#include <utils/SocketState.h>

#include <QSslSocket>

#include <algorithm>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace SocketState {

qint64 unreadBytes(qintptr descriptor)
{
	int unread = 0;
	if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), FIONREAD, &unread) != 0)
		return 0;
	return unread;
}

QByteArray peekUnread(qintptr descriptor, qsizetype max)
{
	const qint64 unread = unreadBytes(descriptor);
	if (unread <= 0 || max <= 0)
		return QByteArray();
	QByteArray bytes(static_cast<qsizetype>(std::min<qint64>(unread, max)), Qt::Uninitialized);
	const ssize_t got = ::recv(static_cast<int>(descriptor), bytes.data(), static_cast<size_t>(bytes.size()),
		MSG_PEEK | MSG_DONTWAIT);
	bytes.resize(got > 0 ? static_cast<qsizetype>(got) : 0);
	return bytes;
}

QByteArray arrived(QAbstractSocket* socket, qsizetype max)
{
	if (socket == nullptr || max <= 0)
		return QByteArray();
	// what the socket holds, without asking it to read further
	QByteArray bytes = socket->peek(std::min<qint64>(socket->bytesAvailable(), max));
	const auto* ssl = qobject_cast<const QSslSocket*>(socket);
	if (ssl == nullptr || ssl->mode() == QSslSocket::UnencryptedMode)
		bytes += peekUnread(socket->socketDescriptor(), max - bytes.size());
	return bytes;
}

QByteArrayView unread(QByteArrayView buffered, QAbstractSocket* socket, qsizetype max, QByteArray& joined)
{
	buffered = buffered.first(std::clamp<qsizetype>(max, 0, buffered.size()));
	const QByteArray further = arrived(socket, max - buffered.size());
	if (further.isEmpty())
		return buffered;
	joined = buffered.toByteArray() + further;
	return joined;
}

qint64 unsentBytes(qintptr descriptor)
{
	int unsent = 0;
	if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), SIOCOUTQ, &unsent) != 0)
		return 0;
	return unsent;
}

bool endWriting(qintptr descriptor)
{
	return descriptor >= 0 && ::shutdown(static_cast<int>(descriptor), SHUT_WR) == 0;
}

} // namespace SocketState
