#pragma once

// Decides whether a client that connects to one of the program's servers may
// use it: clients in the server's own local subnet and whitelisted addresses
// are let in, everybody when access from anywhere is switched on.

#include <utils/settings.h>

#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>

#include <atomic>
#include <memory>

class Logger;

class NetOrigin : public QObject
{
	Q_OBJECT

public:
	NetOrigin(QObject* parent, Logger* log);

	// May the client at `peer`, connected to the local address `local`, use the server.
	bool accessAllowed(const QHostAddress& peer, const QHostAddress& local);

	// Is the peer in local's /24 (IPv4) or /64 (IPv6) network. IPv4-mapped
	// IPv6 addresses count as the IPv4 address they carry; an address of no
	// known protocol is not local.
	static bool isLocalAddress(const QHostAddress& peer, const QHostAddress& local);

	// Changes with every settings change, read without the lock: what was
	// decided under an earlier value may be decided otherwise now.
	quint64 generation() const { return _generation.load(std::memory_order_acquire); }

private slots:
	// Applies the `network` section; other types are ignored.
	void settingsChangedHandler(settings::type type, const QJsonDocument& config);

private:
	Logger* _log;
	bool _internetAccessAPI = false;
	QList<QHostAddress> _ipWhitelist;
	QMutex _mutex;
	std::atomic<quint64> _generation{ 0 };
};

// The decisions of a NetOrigin for the peers of one socket, remembered until
// the network settings change: a stream of datagrams (or a flood of them from
// refused addresses) costs a look-up each, without the filter's lock and
// without a log line each. Used in one thread; a bounded number of pairs is
// kept, the memory starting anew once it is full.
class NetOriginMemo
{
public:
	// Without a filter, only peers in the local address's own subnet are allowed.
	explicit NetOriginMemo(std::shared_ptr<NetOrigin> origin, qsizetype capacity = 4096);

	// As NetOrigin::accessAllowed.
	bool accessAllowed(const QHostAddress& peer, const QHostAddress& local);

private:
	std::shared_ptr<NetOrigin> _origin;
	qsizetype _capacity;
	quint64 _generation = 0;
	QHash<QPair<QHostAddress, QHostAddress>, bool> _decisions;
};
