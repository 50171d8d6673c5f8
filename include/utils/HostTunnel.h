#pragma once

// Lets Qt's HTTP client reach a host at the address this program looked up
// for its name (HostLookup) while each request still names the host. The
// client gets the tunnel as its proxy (an HTTP CONNECT tunnel on loopback),
// so the request's URL keeps the name: the Host header, HTTP/2's
// ":authority", the TLS server name and the certificate check all come from
// it, and Qt never looks the name up itself (its lookups run on threads that
// the program's end would wait for, however long the resolver takes).
//
// A tunnel serves only the program's own client: each tunnel has a random
// credential of its own, which the client sends as its proxy authorization
// (Basic, from the proxy's user and password); a connection without it is
// answered 407 and carries nothing. A connection takes one of the tunnel's
// places only once it has shown the credential: until then it waits in a
// room of its own, bounded, whose oldest connection is closed when a new one
// comes, so connections of others cannot keep the client's out. It serves
// only CONNECT requests for the host and port it was made for, connects each
// to the address and carries the bytes both ways, a bounded amount ahead at a
// time; a connection that carries nothing either way for a while is closed.
// It lives in one thread with an event loop and listens on 127.0.0.1 as long
// as it lives; its owner deletes it with the client it serves. The
// credential is never logged.

#include <utils/WaitBounds.h>

#include <QHostAddress>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

#include <memory>

class QTcpServer;
// The connections of one tunnel, in its places and in its waiting room.
struct HostTunnelRooms;

class HostTunnel : public QObject
{
	Q_OBJECT

public:
	// Most connections carried at once.
	static constexpr int MAX_LEGS = 16;
	// Most connections waiting to show the credential.
	static constexpr int MAX_WAITING = 16;
	// Bytes taken from one side ahead of what the other has taken.
	static constexpr qint64 BUFFER_BYTES = 256 * 1024;
	// Most bytes of a CONNECT request's head.
	static constexpr int MAX_HEAD_BYTES = 4096;
	// Time a connection has for its CONNECT request's head (Qt sends it at
	// once): a connection that sends none holds no leg longer.
	static constexpr int HEAD_MS = 2000;
	// Time a connection may carry nothing either way (nor finish connecting
	// to the address) before it is closed.
	static constexpr int IDLE_MS = WaitBounds::TUNNEL_IDLE_MS;

	// A tunnel to `address`:`port` for requests to `host`:`port`; its
	// connections are closed after `idleMs` without traffic.
	HostTunnel(const QString& host, quint16 port, const QHostAddress& address, QObject* parent = nullptr,
		int idleMs = IDLE_MS);
	~HostTunnel() override;

	// False when it could not listen: requests through it then fail as a
	// host that cannot be reached.
	bool isListening() const;
	// The proxy to give the client for its requests to the host, with the
	// tunnel's credential as its user and password.
	QNetworkProxy proxy() const;

private:
	void acceptLegs();

	QTcpServer* _server;
	QByteArray _authority;
	QHostAddress _address;
	quint16 _port;
	int _idleMs;
	QString _password;
	// What the client sends after "Basic ": user and password in Base64.
	QByteArray _credential;
	// the connections outlive the tunnel: they go after it
	std::shared_ptr<HostTunnelRooms> _rooms;
};
