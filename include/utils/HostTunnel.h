#pragma once

// Lets Qt's HTTP client reach a host at the address this program looked up
// for its name (HostLookup) while each request still names the host. The
// client gets the tunnel as its proxy (an HTTP CONNECT tunnel on loopback),
// so the request's URL keeps the name: the Host header, HTTP/2's
// ":authority", the TLS server name and the certificate check all come from
// it, and Qt never looks the name up itself (its lookups run on threads that
// the program's end would wait for, however long the resolver takes).
//
// A tunnel serves only CONNECT requests for the host and port it was made
// for, connects each to the address and carries the bytes both ways, a
// bounded amount ahead at a time. It lives in one thread with an event loop
// and listens on 127.0.0.1 as long as it lives; its owner deletes it with the
// client it serves.

#include <QHostAddress>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

#include <memory>

class QTcpServer;

class HostTunnel : public QObject
{
	Q_OBJECT

public:
	// Most connections carried at once.
	static constexpr int MAX_LEGS = 16;
	// Bytes taken from one side ahead of what the other has taken.
	static constexpr qint64 BUFFER_BYTES = 256 * 1024;
	// Most bytes of a CONNECT request's head.
	static constexpr int MAX_HEAD_BYTES = 4096;
	// Time a connection has for its CONNECT request's head (Qt sends it at
	// once): a connection that sends none holds no leg longer.
	static constexpr int HEAD_MS = 2000;

	// A tunnel to `address`:`port` for requests to `host`:`port`.
	HostTunnel(const QString& host, quint16 port, const QHostAddress& address, QObject* parent = nullptr);
	~HostTunnel() override;

	// False when it could not listen: requests through it then fail as a
	// host that cannot be reached.
	bool isListening() const;
	// The proxy to give the client for its requests to the host.
	QNetworkProxy proxy() const;

private:
	void acceptLegs();

	QTcpServer* _server;
	QByteArray _authority;
	QHostAddress _address;
	quint16 _port;
	std::shared_ptr<int> _legs = std::make_shared<int>(0);
};
