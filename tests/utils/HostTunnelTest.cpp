// The tunnel that carries requests to a host by name to its address: only a
// CONNECT for its own host and port is carried, bytes go both ways unchanged
// (a large piece too, a bounded amount ahead at a time), a peer's close
// reaches the other side once everything it sent was handed on, and an
// address that refuses is answered as a refused connection.

#include <gtest/gtest.h>

#include <utils/HostTunnel.h>

#include <common/WaitFor.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

using testsupport::waitFor;

namespace {

// Connects to the tunnel and sends `head`; the reply's first line, awaited
// at most `replyMs`.
QByteArray connectThrough(const HostTunnel& tunnel, QTcpSocket& client, const QByteArray& head, int replyMs = testsupport::kWaitMs)
{
	client.connectToHost(QHostAddress::LocalHost, tunnel.proxy().port());
	if (!waitFor([&client]() { return client.state() == QAbstractSocket::ConnectedState; }))
		return QByteArray();
	client.write(head);
	QByteArray reply;
	waitFor([&]() {
		reply += client.readAll();
		return reply.contains("\r\n\r\n") || client.state() == QAbstractSocket::UnconnectedState;
	}, replyMs);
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
	struct Refused
	{
		const char* why;
		QByteArray head;
	};
	const Refused refused[] = {
		{ "another host", "CONNECT other.example:" + port + " HTTP/1.1\r\n\r\n" },
		{ "another port", "CONNECT lamp.example:1 HTTP/1.1\r\n\r\n" },
		{ "no CONNECT", "GET http://lamp.example:" + port + "/ HTTP/1.1\r\n\r\n" },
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
	for (const QByteArray& part : { QByteArray(), QByteArray("CONNECT lamp.example:" + port) })
	{
		SCOPED_TRACE(part.isEmpty() ? "nothing sent" : "part of a head");
		QTcpSocket client;
		EXPECT_EQ(connectThrough(tunnel, client, part, HostTunnel::HEAD_MS + 5000), "HTTP/1.1 408 Request Timeout");
		EXPECT_TRUE(waitFor([&client]() { return client.state() == QAbstractSocket::UnconnectedState; }));
	}

	// The name in any case, as Qt sends it; a first piece sent along with the head.
	QTcpSocket client;
	EXPECT_EQ(connectThrough(tunnel, client, "CONNECT LAMP.example:" + port + " HTTP/1.1\r\nHost: x\r\n\r\nearly"),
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
	EXPECT_EQ(connectThrough(tunnel, client, "CONNECT gone.example:" + QByteArray::number(closedPort) + " HTTP/1.1\r\n\r\n"),
		"HTTP/1.1 503 Service Unavailable");
	EXPECT_TRUE(waitFor([&client]() { return client.state() == QAbstractSocket::UnconnectedState; }));
}
