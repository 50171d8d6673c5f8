#pragma once

// AtmoOrbs for searches whose length the test decides: one orb on each of
// several ports of the multicast group, in a thread of their own (a search's
// parameters name the port, so each port stands for the client that
// searches there). Each records in one list, in order, the port of every
// search that reaches it, and answers it with its id at once. While held,
// every search that reached an orb also gets a datagram that is no answer
// every 100 ms, which keeps it taking answers (it ends half a second after
// the last datagram); once released, the orbs keep none alive, and the
// searches can also be let go one at a time. Only inside a
// network namespace of the test's own.

#include <common/WaitFor.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <utility>
#include <vector>

namespace devicetest {

class OrbPorts
{
public:
	static constexpr quint8 ORB_ID = 7;

	explicit OrbPorts(const QList<quint16>& ports)
	{
		_thread.setObjectName(QStringLiteral("OrbPorts"));
		_thread.start();
		_root = new QObject();
		_root->moveToThread(&_thread);
		QMetaObject::invokeMethod(_root, [this, ports]() { open(ports); }, Qt::BlockingQueuedConnection);
	}

	~OrbPorts()
	{
		QMetaObject::invokeMethod(_root, [this]() { delete _root; }, Qt::BlockingQueuedConnection);
		_thread.quit();
		_thread.wait();
	}

	OrbPorts(const OrbPorts&) = delete;
	OrbPorts& operator=(const OrbPorts&) = delete;

	bool isOpen() const { return _open; }

	// The port of every search so far, in the order they came.
	std::vector<quint16> searches() const
	{
		QMutexLocker lock(&_mutex);
		return _searches;
	}

	bool waitForSearches(size_t count) const
	{
		return testsupport::waitFor([this, count]() { return searches().size() >= count; });
	}

	// Stops keeping the longest-held search going: it ends half a second
	// later and frees its worker. False when no search is held.
	bool releaseOldest()
	{
		QMutexLocker lock(&_mutex);
		if (_alive.empty())
			return false;
		_alive.erase(_alive.begin());
		return true;
	}

	void release()
	{
		QMutexLocker lock(&_mutex);
		_held = false;
		_alive.clear();
	}

private:
	struct Sender
	{
		QUdpSocket* socket;
		QHostAddress address;
		quint16 port;
	};

	// In the orbs' thread.
	void open(const QList<quint16>& ports)
	{
		const QHostAddress group(QStringLiteral("239.255.255.250"));
		for (const quint16 port : ports)
		{
			auto* socket = new QUdpSocket(_root);
			if (!socket->bind(QHostAddress::AnyIPv4, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
				|| !socket->joinMulticastGroup(group))
				return;
			QObject::connect(socket, &QUdpSocket::readyRead, socket, [this, socket, port]() {
				while (socket->hasPendingDatagrams())
				{
					const QNetworkDatagram request = socket->receiveDatagram();
					if (request.data() != QByteArray::fromHex("C0FFEE0800000000"))
						continue;
					const auto senderPort = static_cast<quint16>(request.senderPort());
					socket->writeDatagram(QByteArray(1, static_cast<char>(ORB_ID)), request.senderAddress(), senderPort);
					QMutexLocker lock(&_mutex);
					_searches.push_back(port);
					if (_held)
						_alive.push_back(Sender{ socket, request.senderAddress(), senderPort });
				}
			});
		}
		auto* keepAlive = new QTimer(_root);
		QObject::connect(keepAlive, &QTimer::timeout, keepAlive, [this]() {
			std::vector<Sender> alive;
			{
				QMutexLocker lock(&_mutex);
				alive = _alive;
			}
			// two bytes: read by the search, and no orb's answer
			for (const Sender& sender : alive)
				sender.socket->writeDatagram(QByteArray(2, '\x01'), sender.address, sender.port);
		});
		keepAlive->start(100);
		_open = true;
	}

	QThread _thread;
	QObject* _root = nullptr;
	bool _open = false;
	mutable QMutex _mutex;
	std::vector<quint16> _searches;
	bool _held = true;
	std::vector<Sender> _alive;
};

} // namespace devicetest
