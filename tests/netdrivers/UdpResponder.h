#pragma once

// A UDP peer in a thread of its own that records every datagram it receives
// and answers each by a script, so a driver may block the test's thread while
// it waits for the answers (a Cololight lamp, AtmoOrb orbs). It may join a
// multicast group; that is for tests inside their own network namespace only.
// Its answers may leave from another loopback address (another host), and
// may come one by one at a pace instead of at once.

#include <common/UdpMarker.h>
#include <common/WaitFor.h>

#include <QByteArray>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QThread>
#include <QTimer>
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
		// When not null, answers leave from a socket bound to this address.
		QHostAddress replyFrom;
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

	// The answers to one request leave one by one: the first `firstMs` after
	// the request, each further one `everyMs` after the one before.
	void setPace(int firstMs, int everyMs)
	{
		QMutexLocker lock(&_mutex);
		_firstMs = firstMs;
		_everyMs = everyMs;
	}

	// Answers sent so far.
	int sent() const { return _sent.load(); }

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

		QUdpSocket* answering = socket;
		if (!options.replyFrom.isNull())
		{
			answering = new QUdpSocket(_root);
			if (!answering->bind(options.replyFrom, 0))
				return;
		}

		QObject::connect(socket, &QUdpSocket::readyRead, socket, [this, socket, answering]() {
			while (socket->hasPendingDatagrams())
			{
				const QNetworkDatagram datagram = socket->receiveDatagram();
				Script script;
				int firstMs = -1;
				int everyMs = 0;
				{
					QMutexLocker lock(&_mutex);
					_received.push_back(datagram.data());
					script = _script;
					firstMs = _firstMs;
					everyMs = _everyMs;
				}
				if (!script || datagram.data() == testsupport::kUdpMarker)
					continue;
				const QHostAddress to = datagram.senderAddress();
				const auto port = static_cast<quint16>(datagram.senderPort());
				const std::vector<QByteArray> answers = script(datagram.data());
				for (size_t i = 0; i < answers.size(); ++i)
				{
					const auto send = [this, answering, answer = answers[i], to, port]() {
						answering->writeDatagram(answer, to, port);
						++_sent;
					};
					if (firstMs < 0)
						send();
					else
						QTimer::singleShot(firstMs + static_cast<int>(i) * everyMs, Qt::PreciseTimer, answering, send);
				}
			}
		});
		_port = socket->localPort();
	}

	QThread _thread;
	QObject* _root = nullptr;
	std::atomic<quint16> _port{ 0 };
	mutable QMutex _mutex;
	Script _script;
	// no pace: -1
	int _firstMs = -1;
	int _everyMs = 0;
	std::atomic<int> _sent{ 0 };
	std::vector<QByteArray> _received;
};

} // namespace nettest
