#pragma once

// Decides whether a client that connects to one of the program's servers may
// use it: clients in the server's own local subnet and whitelisted addresses
// are let in, everybody when access from anywhere is switched on.

#include <utils/settings.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QList>
#include <QMutex>
#include <QObject>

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

private slots:
	// Applies the `network` section; other types are ignored.
	void settingsChangedHandler(settings::type type, const QJsonDocument& config);

private:
	Logger* _log;
	bool _internetAccessAPI = false;
	QList<QHostAddress> _ipWhitelist;
	QMutex _mutex;
};
