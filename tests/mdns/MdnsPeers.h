#pragma once

// The test's own mDNS peers in the veth namespace: listeners on port 5353
// that hear the IPv4 and the IPv6 group, and an asker on an ephemeral port of 10.200.0.2 that
// sends hand-made questions and announcements to the group and receives the
// unicast answers. Datagrams are read as they come and kept in order.

#include "mdns-codec/MdnsTestMessages.h"

#include <common/VethNamespace.h>
#include <common/WaitFor.h>

#include <QHostAddress>
#include <QUdpSocket>

#include <functional>
#include <optional>
#include <vector>

namespace mdnstest {

struct Datagram
{
	QByteArray bytes;
	std::vector<Entry> entries;
};

using DatagramMatch = std::function<bool(const Datagram&)>;

class MdnsPeers
{
public:
	MdnsPeers()
	{
		_listener.bind(QHostAddress::AnyIPv4, MDNS_PORT,
			QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
		_listenerJoined = _listener.joinMulticastGroup(QHostAddress(QStringLiteral("224.0.0.251")));
		_askerBound = _asker.bind(QHostAddress(testsupport::kVethAddress1), 0);
		_listener6.bind(QHostAddress::AnyIPv6, MDNS_PORT, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
		_listener6Joined = _listener6.joinMulticastGroup(QHostAddress(QStringLiteral("ff02::fb")));
	}

	bool ready() const { return _listenerJoined && _listener6Joined && _askerBound; }
	quint16 askerPort() const { return _asker.localPort(); }

	// Sends to the group from the asker.
	void send(const QByteArray& message)
	{
		_asker.writeDatagram(message, QHostAddress(QStringLiteral("224.0.0.251")), MDNS_PORT);
	}

	// The first datagram heard on the group (since the last call) that matches;
	// the ones before it are kept in `skipped`.
	std::optional<Datagram> awaitMulticast(const DatagramMatch& match) { return await(_listener, _heard, match); }
	// The same on the IPv6 group.
	std::optional<Datagram> awaitMulticast6(const DatagramMatch& match) { return await(_listener6, _heard6, match); }
	// The same for unicast datagrams to the asker.
	std::optional<Datagram> awaitUnicast(const DatagramMatch& match) { return await(_asker, _answers, match); }

	// Everything the asker has received so far without waiting.
	std::vector<Datagram> unicastSoFar()
	{
		drain(_asker, _answers);
		std::vector<Datagram> result;
		result.swap(_answers);
		return result;
	}

	std::vector<Datagram> skipped;

private:
	static void drain(QUdpSocket& socket, std::vector<Datagram>& into)
	{
		while (socket.hasPendingDatagrams())
		{
			QByteArray bytes(static_cast<qsizetype>(std::max<qint64>(socket.pendingDatagramSize(), 0)), Qt::Uninitialized);
			const qint64 read = socket.readDatagram(bytes.data(), bytes.size());
			if (read < 0)
				continue;
			bytes.truncate(static_cast<qsizetype>(read));
			into.push_back(Datagram{ bytes, walk(bytes) });
		}
	}

	std::optional<Datagram> await(QUdpSocket& socket, std::vector<Datagram>& queue, const DatagramMatch& match)
	{
		std::optional<Datagram> found;
		testsupport::waitFor([&]() {
			drain(socket, queue);
			while (!queue.empty())
			{
				Datagram next = queue.front();
				queue.erase(queue.begin());
				if (match(next))
				{
					found = next;
					return true;
				}
				skipped.push_back(next);
			}
			return false;
		});
		return found;
	}

	QUdpSocket _listener;
	QUdpSocket _asker;
	QUdpSocket _listener6;
	bool _listenerJoined = false;
	bool _listener6Joined = false;
	bool _askerBound = false;
	std::vector<Datagram> _heard;
	std::vector<Datagram> _heard6;
	std::vector<Datagram> _answers;
};

// ---- what a datagram holds

inline const Entry* find(const Datagram& datagram, MdnsEntryType entry, int rtype, const QByteArray& name = QByteArray())
{
	for (const Entry& item : datagram.entries)
		if (item.entry == entry && item.rtype == rtype && (name.isEmpty() || item.name == name))
			return &item;
	return nullptr;
}

inline bool isResponse(const Datagram& datagram)
{
	return datagram.bytes.size() >= 4 && (static_cast<uint8_t>(datagram.bytes[2]) & 0x80) != 0;
}

inline uint16_t queryIdOf(const Datagram& datagram)
{
	return static_cast<uint16_t>((static_cast<uint8_t>(datagram.bytes[0]) << 8) | static_cast<uint8_t>(datagram.bytes[1]));
}

// A one-question query.
inline QByteArray question(int id, const QByteArray& name, int rtype, int rclass)
{
	return Dns().header(id, 0, 1, 0, 0, 0).name(name).u16(rtype).u16(rclass).bytes();
}

} // namespace mdnstest
