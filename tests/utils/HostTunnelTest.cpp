// The tunnel that carries requests to a host by name to its address: only a
// CONNECT with the tunnel's own credential and for its own host and port is
// carried, bytes go both ways unchanged (a large piece too, a bounded amount
// ahead at a time), a peer's close reaches the other side once everything it
// sent was handed on, an address that refuses is answered as a refused
// connection, and a connection that carries nothing for the tunnel's idle
// bound is closed and frees its place.

#include <gtest/gtest.h>

#include <utils/HostTunnel.h>

#include <common/WaitFor.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

using testsupport::waitFor;

namespace {

// The header that carries the proxy credential `user`:`password`, as Qt's client sends it.
QByteArray authorization(const QString& user, const QString& password)
{
	return "Proxy-Authorization: Basic " + (user + ':' + password).toLatin1().toBase64() + "\r\n";
}

// The tunnel's own credential.
QByteArray authorization(const HostTunnel& tunnel)
{
	return authorization(tunnel.proxy().user(), tunnel.proxy().password());
}

// A CONNECT head for `authority` with `headers`.
QByteArray connectHead(const QByteArray& authority, const QByteArray& headers)
{
	return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + headers + "\r\n";
}

// Sends `head` on `client` (connected to the tunnel unless it is already);
// the reply's head, awaited at most `replyMs`.
QByteArray askThrough(const HostTunnel& tunnel, QTcpSocket& client, const QByteArray& head, int replyMs = testsupport::kWaitMs)
{
	if (client.state() != QAbstractSocket::ConnectedState)
		client.connectToHost(QHostAddress::LocalHost, tunnel.proxy().port());
	if (!waitFor([&client]() { return client.state() == QAbstractSocket::ConnectedState; }))
		return QByteArray();
	client.write(head);
	QByteArray reply;
	// byte by byte: what follows the head is not the reply's
	waitFor([&]() {
		while (client.bytesAvailable() > 0 && !reply.endsWith("\r\n\r\n"))
			reply += client.read(1);
		return reply.endsWith("\r\n\r\n") || client.state() == QAbstractSocket::UnconnectedState;
	}, replyMs);
	return reply;
}

// The first line of what askThrough() answers.
QByteArray connectThrough(const HostTunnel& tunnel, QTcpSocket& client, const QByteArray& head, int replyMs = testsupport::kWaitMs)
{
	const QByteArray reply = askThrough(tunnel, client, head, replyMs);
	return reply.left(reply.indexOf("\r\n"));
}

} // namespace

TEST(HostTunnel, CarriesOnlyItsOwnHostAndPortBothWaysUntilEitherSideCloses)
{
	QTcpServer target;
	ASSERT_TRUE(target.listen(QHostAddress::LocalHost));
	HostTunnel tunnel(QStringLiteral("Lamp.Example"), target.serverPort(), QHostAddress::LocalHost);
	ASSERT_TRUE(tunnel.isListening());
	EXPECT_EQ(tunnel.proxy().type(), QNetworkProxy::HttpProxy);
	EXPECT_TRUE(tunnel.proxy().capabilities() & QNetworkProxy::HostNameLookupCapability);

	const QByteArray port = QByteArray::number(target.serverPort());
	const QByteArray credential = authorization(tunnel);
	struct Refused
	{
		const char* why;
		QByteArray head;
	};
	const Refused refused[] = {
		{ "another host", "CONNECT other.example:" + port + " HTTP/1.1\r\n" + credential + "\r\n" },
		{ "another port", "CONNECT lamp.example:1 HTTP/1.1\r\n" + credential + "\r\n" },
		{ "no CONNECT", "GET http://lamp.example:" + port + "/ HTTP/1.1\r\n" + credential + "\r\n" },
	};
	for (const Refused& request : refused)
	{
		SCOPED_TRACE(request.why);
		QTcpSocket client;
		EXPECT_EQ(connectThrough(tunnel, client, request.head), "HTTP/1.1 403 Forbidden");
		EXPECT_TRUE(waitFor([&client]() { return client.state() == QAbstractSocket::UnconnectedState; }));
	}
	EXPECT_FALSE(target.hasPendingConnections());

	// a connection that sends no head, or part of one, holds its leg only for a while
	for (const QByteArray& part : { QByteArray(), QByteArray("CONNECT lamp.example:" + port + " HTTP/1.1\r\n" + credential) })
	{
		SCOPED_TRACE(part.isEmpty() ? "nothing sent" : "part of a head");
		QTcpSocket client;
		EXPECT_EQ(connectThrough(tunnel, client, part, HostTunnel::HEAD_MS + 5000), "HTTP/1.1 408 Request Timeout");
		EXPECT_TRUE(waitFor([&client]() { return client.state() == QAbstractSocket::UnconnectedState; }));
	}

	// The name in any case, as Qt sends it; a first piece sent along with the head.
	QTcpSocket client;
	EXPECT_EQ(connectThrough(tunnel, client, "CONNECT LAMP.example:" + port + " HTTP/1.1\r\nHost: x\r\n" + credential + "\r\nearly"),
		"HTTP/1.1 200 Connection established");
	ASSERT_TRUE(waitFor([&target]() { return target.hasPendingConnections(); }));
	std::unique_ptr<QTcpSocket> server(target.nextPendingConnection());

	const QByteArray large(3 * HostTunnel::BUFFER_BYTES + 17, 'x');
	client.write(large);
	QByteArray received;
	ASSERT_TRUE(waitFor([&]() {
		received += server->readAll();
		return received.size() >= large.size() + 5;
	}));
	EXPECT_EQ(received, "early" + large);

	server->write("answer");
	QByteArray answer;
	ASSERT_TRUE(waitFor([&]() {
		answer += client.readAll();
		return answer == "answer";
	}));

	// the server's last bytes, then its close, reach the client
	server->write("last");
	server->disconnectFromHost();
	QByteArray last;
	EXPECT_TRUE(waitFor([&]() {
		last += client.readAll();
		return client.state() == QAbstractSocket::UnconnectedState;
	}));
	last += client.readAll();
	EXPECT_EQ(last, "last");
}

TEST(HostTunnel, AnAddressThatRefusesIsAnsweredAsARefusedConnection)
{
	quint16 closedPort = 0;
	{
		QTcpServer probe;
		ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
		closedPort = probe.serverPort();
	}
	HostTunnel tunnel(QStringLiteral("gone.example"), closedPort, QHostAddress::LocalHost);
	QTcpSocket client;
	EXPECT_EQ(connectThrough(tunnel, client, connectHead("gone.example:" + QByteArray::number(closedPort), authorization(tunnel))),
		"HTTP/1.1 503 Service Unavailable");
	EXPECT_TRUE(waitFor([&client]() { return client.state() == QAbstractSocket::UnconnectedState; }));
}

// Another local program that finds the tunnel's port gets nothing through it
// without the tunnel's own credential: every wrong one is asked for it once,
// on the same connection as Qt's client expects, then closed; the host and
// port asked for are not even checked.
TEST(HostTunnel, ServesOnlyTheClientWithItsCredential)
{
	QTcpServer target;
	ASSERT_TRUE(target.listen(QHostAddress::LocalHost));
	HostTunnel tunnel(QStringLiteral("lamp.example"), target.serverPort(), QHostAddress::LocalHost);
	HostTunnel other(QStringLiteral("lamp.example"), target.serverPort(), QHostAddress::LocalHost);
	const QString user = tunnel.proxy().user();
	const QString password = tunnel.proxy().password();
	EXPECT_GE(password.size(), 16);
	EXPECT_NE(other.proxy().password(), password) << "two tunnels share a credential";

	const QByteArray authority = "lamp.example:" + QByteArray::number(target.serverPort());
	struct Wrong
	{
		const char* why;
		QByteArray headers;
	};
	const Wrong wrong[] = {
		{ "none", QByteArray() },
		{ "another tunnel's", authorization(other) },
		{ "the password cut short", authorization(user, password.chopped(1)) },
		{ "the password and more", authorization(user, password + 'x') },
		{ "another user", authorization(user + 'x', password) },
		{ "not Basic", "Proxy-Authorization: Bearer " + password.toLatin1() + "\r\n" },
		{ "as the server's authorization", "Authorization: Basic " + (user + ':' + password).toLatin1().toBase64() + "\r\n" },
	};
	for (const Wrong& credential : wrong)
	{
		SCOPED_TRACE(credential.why);
		QTcpSocket client;
		const QByteArray first = askThrough(tunnel, client, connectHead(authority, credential.headers));
		EXPECT_TRUE(first.startsWith("HTTP/1.1 407 Proxy Authentication Required\r\n")) << first.toStdString();
		EXPECT_TRUE(first.contains("\r\nProxy-Authenticate: Basic ")) << first.toStdString();
		ASSERT_EQ(client.state(), QAbstractSocket::ConnectedState);
		EXPECT_EQ(connectThrough(tunnel, client, connectHead(authority, credential.headers)),
			"HTTP/1.1 407 Proxy Authentication Required");
		EXPECT_TRUE(waitFor([&client]() { return client.state() == QAbstractSocket::UnconnectedState; }));
	}
	// neither the host nor the port asked for tells anything without it
	QTcpSocket elsewhere;
	EXPECT_EQ(connectThrough(tunnel, elsewhere, connectHead("other.example:1", QByteArray())),
		"HTTP/1.1 407 Proxy Authentication Required");
	EXPECT_FALSE(target.hasPendingConnections());

	// asked for it, the right one on the same connection is carried
	QTcpSocket client;
	EXPECT_EQ(connectThrough(tunnel, client, connectHead(authority, QByteArray())), "HTTP/1.1 407 Proxy Authentication Required");
	EXPECT_EQ(connectThrough(tunnel, client, connectHead(authority, authorization(tunnel))),
		"HTTP/1.1 200 Connection established");
	EXPECT_TRUE(waitFor([&target]() { return target.hasPendingConnections(); }));
}

// Connections of another local program that never show the credential (silent,
// or asked for it once and silent since) take no place of the client's: the
// oldest of them gives way to a newcomer, which gets through with it.
TEST(HostTunnel, ConnectionsWithoutTheCredentialCannotKeepTheClientOut)
{
	QTcpServer target;
	ASSERT_TRUE(target.listen(QHostAddress::LocalHost));
	HostTunnel tunnel(QStringLiteral("lamp.example"), target.serverPort(), QHostAddress::LocalHost);
	const QByteArray authority = "lamp.example:" + QByteArray::number(target.serverPort());

	std::vector<std::unique_ptr<QTcpSocket>> others;
	for (int other = 0; other < HostTunnel::MAX_WAITING + HostTunnel::MAX_LEGS; ++other)
	{
		others.push_back(std::make_unique<QTcpSocket>());
		const QByteArray head = other % 2 == 0 ? connectHead(authority, QByteArray()) : QByteArray();
		ASSERT_EQ(connectThrough(tunnel, *others.back(), head, head.isEmpty() ? 0 : testsupport::kWaitMs),
			head.isEmpty() ? QByteArray() : QByteArray("HTTP/1.1 407 Proxy Authentication Required"))
			<< "connection " << other;
	}
	// the oldest made room for the newer ones
	EXPECT_TRUE(waitFor([&others]() { return others.front()->state() == QAbstractSocket::UnconnectedState; }));

	QTcpSocket client;
	EXPECT_EQ(connectThrough(tunnel, client, connectHead(authority, authorization(tunnel))),
		"HTTP/1.1 200 Connection established");
	EXPECT_TRUE(waitFor([&target]() { return target.hasPendingConnections(); }));
}

// A connection that carries nothing either way for the idle bound is closed on
// both sides, so connections that were opened and left cannot hold every
// place of the tunnel.
TEST(HostTunnel, ConnectionsThatCarryNothingAreClosedAndFreeTheirPlaces)
{
	QTcpServer target;
	ASSERT_TRUE(target.listen(QHostAddress::LocalHost, 0));
	constexpr int IDLE_MS = 300;
	HostTunnel tunnel(QStringLiteral("lamp.example"), target.serverPort(), QHostAddress::LocalHost, nullptr, IDLE_MS);
	const QByteArray head = connectHead("lamp.example:" + QByteArray::number(target.serverPort()), authorization(tunnel));

	std::vector<std::unique_ptr<QTcpSocket>> clients;
	std::vector<std::unique_ptr<QTcpSocket>> servers;
	for (int leg = 0; leg < HostTunnel::MAX_LEGS; ++leg)
	{
		// the first one carries something before it falls silent
		clients.push_back(std::make_unique<QTcpSocket>());
		ASSERT_EQ(connectThrough(tunnel, *clients.back(), leg == 0 ? head + "request" : head),
			"HTTP/1.1 200 Connection established")
			<< "leg " << leg;
		ASSERT_TRUE(waitFor([&target]() { return target.hasPendingConnections(); }));
		servers.emplace_back(target.nextPendingConnection());
	}
	QByteArray carried;
	EXPECT_TRUE(waitFor([&]() {
		carried += servers.front()->readAll();
		return carried == "request";
	}));

	for (size_t leg = 0; leg < clients.size(); ++leg)
	{
		SCOPED_TRACE(leg);
		EXPECT_TRUE(waitFor([&]() { return clients[leg]->state() == QAbstractSocket::UnconnectedState; }));
		EXPECT_TRUE(waitFor([&]() { return servers[leg]->state() == QAbstractSocket::UnconnectedState; }));
	}

	// every place is free again (once the closed connections are gone)
	EXPECT_TRUE(waitFor([&]() {
		QTcpSocket next;
		return connectThrough(tunnel, next, head) == "HTTP/1.1 200 Connection established";
	}));
}
