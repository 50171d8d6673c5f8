// The web front's settings: a taken port moves the server to the next free
// one (and none up to 65535 leaves it stopped), a new port restarts it and
// closes its connections, and a document root that is missing or exposes the
// user data directory falls back to the built-in one.

#include "WebTestSupport.h"

#include <webserver/QtHttpServer.h>

#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

std::optional<HttpReply> get(quint16 port, const QByteArray& path)
{
	RawClient client;
	if (!client.connectTo(port))
		return std::nullopt;
	client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
	return client.reply();
}

} // namespace

TEST(WebServerSettings, TakenPortMovesToTheNextFreeOne)
{
	QTemporaryDir data;
	QTcpServer occupant;
	ASSERT_TRUE(occupant.listen(QHostAddress::Any, 0));
	const quint16 taken = occupant.serverPort();

	LogLines log("WEBSERVER");
	const QJsonObject config = webConfig(taken, freePort());
	WebServerInThread server(false, config, data.path());
	const quint16 used = server.port();
	EXPECT_GT(used, taken);
	EXPECT_EQ(log.count(QString("WARNING Port '%1' is already in use, will increment").arg(taken)), 1)
		<< log.lines().join('\n').toStdString();
	EXPECT_EQ(log.count(QString("WARNING The requested Port '%1' was already in use, will use Port '%2' instead").arg(taken).arg(used)), 1);
	const std::optional<HttpReply> reply = get(used, "/orvexium_heart_beat");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->body, "alive");
	EXPECT_EQ(server.states(), QList<bool>{ true });
}

// A port another program takes just before the server listens on it is
// passed over as well.
TEST(WebServerSettings, APortTakenJustBeforeTheStartMovesToTheNextFreeOne)
{
	QTemporaryDir data;
	const quint16 port = freePort();
	WebServerInThread server(false, webConfig(port, freePort()), data.path());
	ASSERT_EQ(server.port(), port);

	LogLines log("WEBSERVER");
	// the server's start on its port, taken a moment before (by a plain
	// socket: it may be made in the server's thread)
	const int occupant = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(port);
	server.forEach<QtHttpServer>([&](QtHttpServer* http) {
		http->stop();
		ASSERT_EQ(::bind(occupant, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
		ASSERT_EQ(::listen(occupant, 1), 0);
		http->start(port);
	});
	ASSERT_TRUE(waitFor([&]() { return server.port() != port; })) << log.lines().join('\n').toStdString();
	const quint16 used = server.port();
	EXPECT_GT(used, port);
	EXPECT_EQ(log.count(QString("WARNING The requested Port '%1' was already in use, will use Port '%2' instead").arg(port).arg(used)), 1)
		<< log.lines().join('\n').toStdString();
	EXPECT_EQ(log.count("ERROR The bound address is already in use"), 0);
	const std::optional<HttpReply> reply = get(used, "/orvexium_heart_beat");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->body, "alive");
	::close(occupant);
}

// No free port up to the last one: an error, and no listener.
TEST(WebServerSettings, NoFreePortUpToTheLast)
{
	QTemporaryDir data;
	QTcpServer occupant;
	// taken by someone else already serves as well
	occupant.listen(QHostAddress::Any, 65535);

	LogLines log("WEBSERVER");
	WebServerInThread server(false, webConfig(65535, freePort()), data.path());
	EXPECT_TRUE(log.waitFor("ERROR No free port found from '65535' to 65535")) << log.lines().join('\n').toStdString();
	EXPECT_TRUE(server.states().isEmpty());

	// a later settings update with a free port starts it
	const quint16 port = freePort();
	server.update(webConfig(port, freePort()));
	ASSERT_TRUE(waitFor([&]() { return server.states() == QList<bool>{ true }; }));
	EXPECT_EQ(server.port(), port);
}

// A new port: the server stops (its clients are closed), then listens on the
// new one; the same port again changes nothing.
TEST(WebServerSettings, PortChange)
{
	QTemporaryDir data;
	const quint16 first = freePort();
	WebServerInThread server(false, webConfig(first, freePort()), data.path());
	RawClient client;
	ASSERT_TRUE(client.connectTo(first));
	client.send("GET /orvexium_heart_beat HTTP/1.1\r\n\r\n");
	ASSERT_TRUE(client.reply().has_value());

	const quint16 second = freePort();
	server.update(webConfig(second, freePort()));
	EXPECT_TRUE(client.waitClosed());
	EXPECT_EQ(server.states(), (QList<bool>{ true, false, true }));
	const std::optional<HttpReply> reply = get(second, "/orvexium_heart_beat");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->body, "alive");
	RawClient old;
	EXPECT_FALSE(old.connectTo(first));

	server.update(webConfig(second, freePort()));
	EXPECT_EQ(server.port(), second);
	EXPECT_EQ(server.states(), (QList<bool>{ true, false, true }));
}

TEST(WebServerSettings, InvalidDocumentRoots)
{
	QTemporaryDir parent;
	const QString data = parent.filePath("userdata");
	ASSERT_TRUE(QDir().mkpath(data + "/db"));
	const QString inside = data + "/db";

	for (const QString& root : { parent.filePath("missing"), data, parent.path(), inside })
	{
		SCOPED_TRACE(root.toStdString());
		LogLines log("WEBSERVER");
		WebServerInThread server(false, webConfig(freePort(), freePort(), QJsonObject{ { "document_root", root } }), data);
		EXPECT_EQ(log.count(QString("ERROR Document_root '%1' is invalid").arg(root)), 1) << log.lines().join('\n').toStdString();
		// the built-in root instead
		const std::optional<HttpReply> reply = get(server.port(), "/index.html");
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->status, 200);
		EXPECT_TRUE(reply->body.contains("<title>Orvexium</title>"));
	}
}
