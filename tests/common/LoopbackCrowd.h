#pragma once

// A crowd of clients on loopback for the tests of a full server, from several
// local addresses (127.0.0.N). Either members that each open a connection,
// say their opening, then send something at each tick, read and drop what
// they are sent (or count the replies, for a client that works) and, when
// the server ends their connection, open a new one a moment later; or a
// flood of new connections that never say a word, each closed by its client
// after a while. Everything runs on timers of the calling thread, so any
// wait that runs its events (waitFor) drives the crowd.

#include <common/WaitFor.h>
#include <utils/ClientSlots.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace testsupport {

// What each member of a crowd does: CrowdKind::every(800, " ").after(line).
struct CrowdKind
{
	// sent once connected (over TLS: once encrypted)
	QByteArray opening;
	// the ticks begin once the member has received this (the end of a
	// WebSocket's 101 reply); empty: at once
	QByteArray readyAfter;
	// sent at each tick, the first one as soon as the member is ready;
	// trickled: one byte of it at each tick, round and round
	QByteArray tick;
	int tickMs = 1000;
	bool trickle = false;
	// a connection the server ended is opened again after this long; -1: never
	int reopenMs = 20;
	// the first tick at once; else at a random moment of the first period,
	// as the clients of a crowd are not in step
	bool firstAtOnce = false;
	// a member resets its connection once it is this old and opens a new
	// one at once; -1: never
	int lifeMs = -1;
	// Counts the whole replies at the front of what a member was sent (after
	// its opening's answer) and takes them off; none: what comes is dropped.
	std::function<int(QByteArray&)> replies;

	static CrowdKind every(int ms, const QByteArray& bytes)
	{
		CrowdKind kind;
		kind.tickMs = ms;
		kind.tick = bytes;
		return kind;
	}
	CrowdKind after(const QByteArray& bytes, const QByteArray& reply = QByteArray()) const
	{
		CrowdKind kind = *this;
		kind.opening = bytes;
		kind.readyAfter = reply;
		return kind;
	}
	CrowdKind trickled() const
	{
		CrowdKind kind = *this;
		kind.trickle = true;
		return kind;
	}
	// one steady client: its first tick at once, and not opened again once
	// the server ended it
	CrowdKind steady() const
	{
		CrowdKind kind = *this;
		kind.reopenMs = -1;
		kind.firstAtOnce = true;
		return kind;
	}
	// a steady client that counts the replies to its ticks
	CrowdKind counting(std::function<int(QByteArray&)> count) const
	{
		CrowdKind kind = steady();
		kind.replies = std::move(count);
		return kind;
	}
	// members that reset their connection once it is `ms` old, and open a
	// new one at once (also when the server ended it)
	CrowdKind living(int ms) const
	{
		CrowdKind kind = *this;
		kind.lifeMs = ms;
		kind.reopenMs = 0;
		return kind;
	}
};

// Counters of whole replies (CrowdKind::replies): lines, and frames of a
// 4-byte big-endian length.
inline int takeLines(QByteArray& bytes)
{
	const qsizetype end = bytes.lastIndexOf('\n');
	if (end < 0)
		return 0;
	const int lines = static_cast<int>(bytes.first(end + 1).count('\n'));
	bytes.remove(0, end + 1);
	return lines;
}

inline int takeLengthFrames(QByteArray& bytes)
{
	int frames = 0;
	while (bytes.size() >= 4)
	{
		const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
		const qint64 length = (qint64(b[0]) << 24) | (qint64(b[1]) << 16) | (qint64(b[2]) << 8) | qint64(b[3]);
		if (bytes.size() < 4 + length)
			break;
		bytes.remove(0, 4 + length);
		++frames;
	}
	return frames;
}

// New connections at a rate, round the addresses, each closed by its client
// once it is `lifeMs` old; each sends `opening` once connected (one byte of
// a TLS handshake, part of a request) and then nothing, or nothing at all.
struct FloodKind
{
	FloodKind(int perSecond = 100, int lifeMs = 3000, QByteArray opening = QByteArray())
		: perSecond(perSecond)
		, lifeMs(lifeMs)
		, opening(std::move(opening))
	{
	}

	int perSecond;
	int lifeMs;
	QByteArray opening;
};

// A crowd of more addresses than a server has places, each holding one
// connection that finishes nothing, in its own way: a row of the tests that
// keep a working client of their own beside it.
struct HomeCrowdRow
{
	const char* name;
	CrowdKind kind;
	std::optional<FloodKind> flood;
};

inline void PrintTo(const HomeCrowdRow& row, std::ostream* out)
{
	*out << row.name;
}

class LoopbackCrowd
{
public:
	// `perAddress` members from each of 127.0.0.`addresses`.
	LoopbackCrowd(quint16 port, bool tls, const QList<int>& addresses, int perAddress, const CrowdKind& kind)
		: _port(port)
		, _tls(tls)
		, _kind(kind)
	{
		for (int from : addresses)
			for (int i = 0; i < perAddress; ++i)
			{
				_members.push_back(std::make_unique<Member>());
				_members.back()->from = from;
			}
		for (auto& member : _members)
			open(*member);
		_started.start();
	}

	// A flood from each of 127.0.0.`addresses` in turn.
	LoopbackCrowd(quint16 port, const QList<int>& addresses, const FloodKind& flood)
		: _port(port)
		, _tls(false)
		, _addresses(addresses)
		, _flood(flood)
	{
		_floodTimer = new QTimer(_context.get());
		_floodTimer->setInterval(5);
		QObject::connect(_floodTimer, &QTimer::timeout, _context.get(), [this]() { floodTurn(); });
		_floodStarted.start();
		_floodTimer->start();
		_started.start();
	}

	~LoopbackCrowd()
	{
		// no handler of the crowd runs while its sockets go
		for (QObject* child : _context->children())
			child->disconnect();
		for (QTcpSocket* socket : _context->findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly))
			socket->abort();
	}

	LoopbackCrowd(const LoopbackCrowd&) = delete;
	LoopbackCrowd& operator=(const LoopbackCrowd&) = delete;

	// Connections open now.
	int connected() const
	{
		int open = 0;
		for (const auto& member : _members)
			open += member->socket != nullptr && member->socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
		for (auto it = _flooded.constBegin(); it != _flooded.constEnd(); ++it)
			open += it.key()->state() == QAbstractSocket::ConnectedState ? 1 : 0;
		return open;
	}

	// Connections the server ended (or refused).
	int endedByServer() const { return _endedByServer; }
	// Ticks sent, and the replies counted (CrowdKind::replies).
	int sent() const { return _sent; }
	int replied() const { return _replied; }
	// No more ticks are sent from now on.
	void stopTicks() { _ticksStopped = true; }
	// Ticks answered: bytes came after a tick, before the next one.
	int answered() const { return _answered; }
	// Connections opened, reopened ones and the flood's included.
	int opened() const { return _opened; }
	// Since the crowd began.
	qint64 ageMs() const { return _started.elapsed(); }

private:
	struct Member
	{
		int from = 0;
		QTcpSocket* socket = nullptr;
		QTimer* ticker = nullptr;
		QByteArray received;
		// connected (over TLS: encrypted) and the opening sent
		bool opened = false;
		bool ready = false;
		bool unanswered = false;
		qsizetype trickleAt = 0;
		// what came of the replies not counted yet
		QByteArray replies;
	};

	static QHostAddress loopback(int last) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(last)); }

	QTcpSocket* connectFrom(int from, bool tls)
	{
		QTcpSocket* socket = tls ? new QSslSocket(_context.get()) : new QTcpSocket(_context.get());
		++_opened;
		socket->bind(loopback(from), 0);
		if (auto* ssl = qobject_cast<QSslSocket*>(socket))
		{
			ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
			ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), _port);
		}
		else
		{
			socket->connectToHost(QHostAddress::LocalHost, _port);
		}
		return socket;
	}

	void open(Member& member)
	{
		QTcpSocket* socket = connectFrom(member.from, _tls);
		member.socket = socket;
		member.received.clear();
		member.opened = false;
		member.ready = false;
		member.unanswered = false;
		member.trickleAt = 0;
		member.replies.clear();
		const auto opened = [this, &member, socket]() {
			if (member.socket != socket)
				return;
			member.opened = true;
			if (!_kind.opening.isEmpty())
				socket->write(_kind.opening);
			if (_kind.readyAfter.isEmpty())
				beginTicks(member);
			if (_kind.lifeMs >= 0)
				QTimer::singleShot(_kind.lifeMs, _context.get(), [this, &member, socket]() { renew(member, socket); });
		};
		if (auto* ssl = qobject_cast<QSslSocket*>(socket))
			QObject::connect(ssl, &QSslSocket::encrypted, _context.get(), opened);
		else
			QObject::connect(socket, &QTcpSocket::connected, _context.get(), opened);
		QObject::connect(socket, &QTcpSocket::readyRead, _context.get(), [this, &member, socket]() {
			const QByteArray bytes = socket->readAll();
			if (member.socket != socket || bytes.isEmpty())
				return;
			if (!member.ready)
			{
				member.received += bytes;
				const qsizetype at = member.received.indexOf(_kind.readyAfter);
				if (at < 0)
					return;
				beginTicks(member);
				member.replies = member.received.mid(at + _kind.readyAfter.size());
			}
			else if (_kind.replies)
			{
				member.replies += bytes;
			}
			else if (std::exchange(member.unanswered, false))
			{
				++_answered;
			}
			if (_kind.replies)
				_replied += _kind.replies(member.replies);
		});
		QObject::connect(socket, &QTcpSocket::stateChanged, _context.get(),
			[this, &member, socket](QAbstractSocket::SocketState state) {
				if (state != QAbstractSocket::UnconnectedState || member.socket != socket)
					return;
				++_endedByServer;
				member.socket = nullptr;
				if (member.ticker != nullptr)
					member.ticker->stop();
				socket->deleteLater();
				if (_kind.reopenMs >= 0)
					QTimer::singleShot(_kind.reopenMs, _context.get(), [this, &member]() { open(member); });
			});
	}

	void beginTicks(Member& member)
	{
		member.ready = true;
		if (_kind.tick.isEmpty())
			return;
		if (member.ticker == nullptr)
		{
			member.ticker = new QTimer(_context.get());
			QObject::connect(member.ticker, &QTimer::timeout, _context.get(), [this, &member]() {
				if (member.ticker->isSingleShot())
				{
					member.ticker->setSingleShot(false);
					member.ticker->start(_kind.tickMs);
				}
				tick(member);
			});
		}
		if (_kind.firstAtOnce)
		{
			member.ticker->start(_kind.tickMs);
			tick(member);
			return;
		}
		// the first tick, then the others every period
		member.ticker->setSingleShot(true);
		member.ticker->start(static_cast<int>(QRandomGenerator::global()->bounded(_kind.tickMs)));
	}

	// The member's connection is old enough: reset, and a new one at once.
	void renew(Member& member, QTcpSocket* socket)
	{
		if (member.socket != socket)
			return;
		member.socket = nullptr;
		if (member.ticker != nullptr)
			member.ticker->stop();
		socket->disconnect();
		// a reset, not an end of the stream
		const struct linger now{ 1, 0 };
		::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof(now));
		socket->abort();
		socket->deleteLater();
		open(member);
	}

	void tick(Member& member)
	{
		if (_ticksStopped || member.socket == nullptr || member.socket->state() != QAbstractSocket::ConnectedState)
			return;
		if (_kind.trickle)
		{
			member.socket->write(_kind.tick.mid(member.trickleAt, 1));
			member.trickleAt = (member.trickleAt + 1) % _kind.tick.size();
		}
		else
		{
			member.socket->write(_kind.tick);
			member.unanswered = true;
			++_sent;
		}
	}

	void floodTurn()
	{
		// at most 20 ms worth a turn: a thread held up does not make up for
		// it with a burst
		const qint64 due = std::min<qint64>(_floodStarted.elapsed() * _flood.perSecond / 1000,
			_floodOpened + std::max(1, _flood.perSecond / 50));
		for (; _floodOpened < due; ++_floodOpened)
		{
			QTcpSocket* socket = connectFrom(_addresses.at(static_cast<qsizetype>(_floodOpened % _addresses.size())), false);
			_flooded.insert(socket, _floodStarted.elapsed());
			if (!_flood.opening.isEmpty())
				QObject::connect(socket, &QTcpSocket::connected, _context.get(),
					[this, socket]() { socket->write(_flood.opening); });
			QObject::connect(socket, &QTcpSocket::stateChanged, _context.get(),
				[this, socket](QAbstractSocket::SocketState state) {
					if (state != QAbstractSocket::UnconnectedState || !_flooded.contains(socket))
						return;
					_flooded.remove(socket);
					++_endedByServer;
					socket->deleteLater();
				});
		}
		// the client's own end, once a connection is old enough
		const qint64 now = _floodStarted.elapsed();
		for (auto it = _flooded.begin(); it != _flooded.end();)
		{
			if (now - it.value() < _flood.lifeMs)
			{
				++it;
				continue;
			}
			QTcpSocket* socket = it.key();
			it = _flooded.erase(it);
			socket->disconnect();
			socket->close();
			socket->deleteLater();
		}
	}

	quint16 _port;
	bool _tls;
	CrowdKind _kind;
	QList<int> _addresses;
	FloodKind _flood;
	// parent of the crowd's sockets and timers: they go with the crowd
	std::unique_ptr<QObject> _context = std::make_unique<QObject>();
	std::vector<std::unique_ptr<Member>> _members;
	QTimer* _floodTimer = nullptr;
	QElapsedTimer _floodStarted;
	qint64 _floodOpened = 0;
	// the flood's connections open now, and when each was opened
	QHash<QTcpSocket*, qint64> _flooded;
	QElapsedTimer _started;
	int _endedByServer = 0;
	int _answered = 0;
	int _opened = 0;
	int _sent = 0;
	int _replied = 0;
	bool _ticksStopped = false;
};

// The crowds of the tests of a full server: 8 addresses, each with as many
// connections as the server lets one address hold, so that those that
// finish requests take every place; the newcomers come from a ninth
// address, a client that keeps within its address's share from a tenth.
const QList<int> kCrowdAddresses{ 1, 2, 3, 4, 5, 6, 7, 8 };
constexpr int kCrowdPerAddress = 8;
constexpr int kCrowdSlots = 8 * kCrowdPerAddress;
constexpr int kNewcomerAddress = 9;
constexpr int kSteadyAddress = 10;

// The server is as full as a crowd of `addresses` can make it: every place
// taken, the room where connections that finished no request wait full, or
// each address at its bound of that room.
inline bool crowded(const ClientSlots& clientSlots, int addresses)
{
	return clientSlots.count() >= clientSlots.maxClients() || clientSlots.roomFull()
		|| clientSlots.waitingCount() >= addresses * clientSlots.maxWaitingPerPeer();
}

// A crowd of members doing `kind` or, when given, a flood, from kCrowdAddresses.
inline std::unique_ptr<LoopbackCrowd> startCrowd(quint16 port, bool tls, const CrowdKind& kind,
	const std::optional<FloodKind>& flood)
{
	if (flood.has_value())
		return std::make_unique<LoopbackCrowd>(port, kCrowdAddresses, *flood);
	return std::make_unique<LoopbackCrowd>(port, tls, kCrowdAddresses, kCrowdPerAddress, kind);
}

// Beside a crowd that makes the server as full as it can (`full` once it
// does), a newcomer of a ninth address is served on its one connection
// (`newcomerServed`: connects, asks, waits for the answer or the end of the
// connection, and tells what went wrong, nothing when it was served): at
// once, once the crowd has been at it for 3 s, and once a steady client of
// a tenth address, within its share, asking every 3 s, had its second
// answer. The steady client is never closed.
inline void expectANinthAddressServed(const LoopbackCrowd& crowd, const LoopbackCrowd& steady,
	const std::function<bool()>& full, const std::function<QString()>& newcomerServed)
{
	ASSERT_TRUE(waitFor(full)) << crowd.connected() << " of the crowd connected";
	const std::function<bool()> moments[] = {
		[]() { return true; },
		[&crowd]() { return crowd.ageMs() > 3000; },
		[&steady]() { return steady.answered() >= 2 || steady.endedByServer() > 0; },
	};
	for (int newcomer = 0; newcomer < 3; ++newcomer)
	{
		EXPECT_TRUE(waitFor(moments[newcomer]));
		EXPECT_EQ(newcomerServed().toStdString(), "") << "newcomer " << newcomer << " after " << crowd.ageMs()
											   << " ms; the crowd opened " << crowd.opened() << " connections, "
											   << crowd.endedByServer() << " ended by the server";
	}
	EXPECT_EQ(steady.endedByServer(), 0);
	EXPECT_GE(steady.answered(), 2);
}

// Sends `bytes` on `socket` a piece of `pieceBytes` every `everyMs`, as a
// client on a slow link sends a large first request; false when the
// connection ended before all was sent.
inline bool sendSlowly(QTcpSocket& socket, const QByteArray& bytes, qsizetype pieceBytes = 3000, int everyMs = 20)
{
	qsizetype sent = 0;
	QElapsedTimer sinceLast;
	const int pieces = static_cast<int>((bytes.size() + pieceBytes - 1) / pieceBytes);
	waitFor([&]() {
		if (socket.state() != QAbstractSocket::ConnectedState)
			return true;
		if (sent < bytes.size() && (sent == 0 || sinceLast.elapsed() >= everyMs))
		{
			sinceLast.start();
			const qsizetype piece = std::min(pieceBytes, bytes.size() - sent);
			socket.write(bytes.constData() + sent, piece);
			sent += piece;
		}
		return sent >= bytes.size() && socket.bytesToWrite() == 0;
	}, pieces * everyMs * 4 + kWaitMs);
	return sent >= bytes.size() && socket.state() == QAbstractSocket::ConnectedState;
}

// The crowds of more addresses than a server may hold connections (with
// kFewPlaces, at most kFewPerAddress of one address: 28, its room
// included), each address holding one connection that finishes nothing,
// beside a home client of 127.0.0.1 that works.
const QList<int> kManyAddresses = [] {
	QList<int> addresses;
	for (int last = 11; last <= 50; ++last)
		addresses.append(last);
	return addresses;
}();
constexpr int kFewPlaces = 16;
constexpr int kFewPerAddress = 8;
// How long the home client works beside the crowd.
constexpr qint64 kHomeExposureMs = 6000;

// A crowd from kManyAddresses, one member each, doing `kind`, or the flood.
inline std::unique_ptr<LoopbackCrowd> startManyAddresses(quint16 port, const CrowdKind& kind,
	const std::optional<FloodKind>& flood)
{
	if (flood.has_value())
		return std::make_unique<LoopbackCrowd>(port, kManyAddresses, *flood);
	return std::make_unique<LoopbackCrowd>(port, false, kManyAddresses, 1, kind);
}

// The home client (counting its replies) works beside the crowd for
// kHomeExposureMs once the crowd has filled the server (`full`): it is never
// closed, and every request it sent is answered.
inline void expectTheHomeClientServed(LoopbackCrowd& home, const LoopbackCrowd& crowd, const std::function<bool()>& full)
{
	ASSERT_TRUE(waitFor(full)) << crowd.connected() << " of the crowd connected";
	const qint64 from = crowd.ageMs();
	const int sentBefore = home.sent();
	waitFor([&]() { return crowd.ageMs() >= from + kHomeExposureMs || home.endedByServer() > 0; }, kHomeExposureMs + kWaitMs);
	home.stopTicks();
	EXPECT_TRUE(waitFor([&]() { return home.replied() >= home.sent() || home.endedByServer() > 0; }));
	EXPECT_EQ(home.endedByServer(), 0) << "the crowd opened " << crowd.opened() << " connections, "
									   << crowd.endedByServer() << " ended by the server";
	EXPECT_EQ(home.replied(), home.sent());
	EXPECT_GT(home.sent(), sentBefore) << "the home client worked beside the crowd";
	// the crowd kept coming all along
	EXPECT_GT(crowd.opened(), kFewPlaces);
}

} // namespace testsupport
