#pragma once

// A UDP peer in a thread of its own that records every datagram it receives
// and answers each by a script, so a driver may block the test's thread while
// it waits for the answers (a Cololight lamp, AtmoOrb orbs). It may join a
// multicast group; that is for tests inside their own network namespace only.

#include <common/UdpMarker.h>
#include <common/WaitFor.h>

#include <QByteArray>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace nettest {

class UdpResponder
{
public:
	// The datagrams to send back to the sender of `request`.
	using Script = std::function<std::vector<QByteArray>(const QByteArray& request)>;

	struct Options
	{
		QHostAddress address = QHostAddress(QHostAddress::LocalHost);
		quint16 port = 0;
		// Joined when not null.
		QHostAddress group;
		// Several responders may share the port.
		bool shareAddress = false;
	};

	// A member of a multicast group on `port`, beside other members (an SSDP
	// device: only inside a network namespace of the test's own).
	static Options groupMember(const QString& group, quint16 port)
	{
		Options options;
		options.address = QHostAddress(QHostAddress::AnyIPv4);
		options.port = port;
		options.group = QHostAddress(group);
		options.shareAddress = true;
		return options;
	}

	UdpResponder()
		: UdpResponder(Options())
	{
	}

	explicit UdpResponder(const Options& options)
	{
		_thread.setObjectName(QStringLiteral("UdpResponder"));
		_thread.start();
		_root = new QObject();
		_root->moveToThread(&_thread);
		QMetaObject::invokeMethod(_root, [this, options]() { open(options); }, Qt::BlockingQueuedConnection);
	}

	~UdpResponder()
	{
		QMetaObject::invokeMethod(_root, [this]() { delete _root; }, Qt::BlockingQueuedConnection);
		_thread.quit();
		_thread.wait();
	}

	UdpResponder(const UdpResponder&) = delete;
	UdpResponder& operator=(const UdpResponder&) = delete;

	bool isOpen() const { return _port.load() != 0; }
	quint16 port() const { return _port.load(); }

	void setScript(Script script)
	{
		QMutexLocker lock(&_mutex);
		_script = std::move(script);
	}

	std::vector<QByteArray> received() const
	{
		QMutexLocker lock(&_mutex);
		return _received;
	}

	void clear()
	{
		QMutexLocker lock(&_mutex);
		_received.clear();
	}

	// Waits until `count` datagrams are recorded.
	bool waitForReceived(size_t count) const
	{
		return testsupport::waitFor([this, count]() {
			QMutexLocker lock(&_mutex);
			return _received.size() >= count;
		});
	}

	// Everything received before a marker datagram that the test sends to
	// `address`:port now (the marker itself is not kept); nothing when the
	// marker does not come.
	std::optional<std::vector<QByteArray>> receivedUpToMarker(const QHostAddress& address)
	{
		QUdpSocket sender;
		sender.writeDatagram(testsupport::kUdpMarker, address, port());
		std::optional<std::vector<QByteArray>> before;
		testsupport::waitFor([this, &before]() {
			QMutexLocker lock(&_mutex);
			const auto marker = std::find(_received.begin(), _received.end(), testsupport::kUdpMarker);
			if (marker == _received.end())
				return false;
			before = std::vector<QByteArray>(_received.begin(), marker);
			_received.erase(_received.begin(), marker + 1);
			return true;
		});
		return before;
	}

private:
	// Runs in the responder's thread.
	void open(const Options& options)
	{
		auto* socket = new QUdpSocket(_root);
		const QUdpSocket::BindMode mode = options.shareAddress
											  ? (QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
											  : QUdpSocket::DefaultForPlatform;
		if (!socket->bind(options.address, options.port, mode))
			return;
		if (!options.group.isNull() && !socket->joinMulticastGroup(options.group))
			return;

		QObject::connect(socket, &QUdpSocket::readyRead, socket, [this, socket]() {
			while (socket->hasPendingDatagrams())
			{
				const QNetworkDatagram datagram = socket->receiveDatagram();
				Script script;
				{
					QMutexLocker lock(&_mutex);
					_received.push_back(datagram.data());
					script = _script;
				}
				if (!script || datagram.data() == testsupport::kUdpMarker)
					continue;
				for (const QByteArray& answer : script(datagram.data()))
					socket->writeDatagram(answer, datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
			}
		});
		_port = socket->localPort();
	}

	QThread _thread;
	QObject* _root = nullptr;
	std::atomic<quint16> _port{ 0 };
	mutable QMutex _mutex;
	Script _script;
	std::vector<QByteArray> _received;
};

} // namespace nettest
