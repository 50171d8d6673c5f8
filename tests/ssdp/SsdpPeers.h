#pragma once

// What the tests' own SSDP peers send and read: M-SEARCH requests made by
// hand, a listener on the SSDP group, the datagrams a socket received, and
// one header of an SSDP message. The group may be joined only inside a
// network namespace of the test's own.

#include <common/WaitFor.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUdpSocket>

#include <algorithm>
#include <memory>

namespace ssdptest {

inline const QHostAddress GROUP(QStringLiteral("239.255.255.250"));

// An M-SEARCH for `st`; without MX when `mx` is null; `names` spells the
// header names HOST, MAN, MX and ST.
inline QByteArray mSearch(const QString& st, const QString& mx = QString(),
	const QString& man = QStringLiteral("\"ssdp:discover\""), const QStringList& names = { "HOST", "MAN", "MX", "ST" })
{
	QByteArray request = "M-SEARCH * HTTP/1.1\r\n";
	request += names[0].toUtf8() + ": 239.255.255.250:1900\r\n";
	request += names[1].toUtf8() + ": " + man.toUtf8() + "\r\n";
	if (!mx.isNull())
		request += names[2].toUtf8() + ": " + mx.toUtf8() + "\r\n";
	request += names[3].toUtf8() + ": " + st.toUtf8() + "\r\n\r\n";
	return request;
}

// The value of the header spelt exactly `name`, empty when the message has none.
inline QString header(const QByteArray& message, const QString& name)
{
	for (const QByteArray& line : message.split('\n'))
	{
		const QString text = QString::fromUtf8(line).trimmed();
		if (text.startsWith(name + QLatin1Char(':')))
			return text.mid(name.size() + 1).trimmed();
	}
	return QString();
}

// A socket on port 1900 beside the announcer, member of the SSDP group; null
// when it cannot bind or join.
inline std::unique_ptr<QUdpSocket> groupListener()
{
	auto socket = std::make_unique<QUdpSocket>();
	if (!socket->bind(QHostAddress::AnyIPv4, 1900, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)
		|| !socket->joinMulticastGroup(GROUP))
		return nullptr;
	return socket;
}

// The datagrams waiting at the socket.
inline QList<QByteArray> readAll(QUdpSocket& socket)
{
	QList<QByteArray> datagrams;
	while (socket.hasPendingDatagrams())
	{
		QByteArray bytes(static_cast<qsizetype>(std::max<qint64>(socket.pendingDatagramSize(), 0)), Qt::Uninitialized);
		const qint64 read = socket.readDatagram(bytes.data(), bytes.size());
		if (read >= 0)
			datagrams.append(bytes.left(static_cast<qsizetype>(read)));
	}
	return datagrams;
}

// Waits until the socket has received `count` datagrams in all (reading them into `into`).
inline bool awaitDatagrams(QUdpSocket& socket, QList<QByteArray>& into, int count,
	int timeoutMs = testsupport::kWaitMs)
{
	return testsupport::waitFor(
		[&]() {
			into += readAll(socket);
			return into.size() >= count;
		},
		timeoutMs);
}

} // namespace ssdptest
