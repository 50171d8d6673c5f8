// Static files, the heartbeat path and the SSDP description over real
// connections (raw sockets and curl): the document root as a directory and
// the built-in one of the resource file, paths that try to leave the root,
// methods other than GET, and a missing resource file.

#include "WebTestSupport.h"

#include <webserver/FileServer.h>

#include <QDir>
#include <QFile>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

void writeFile(const QString& path, const QByteArray& content)
{
	QDir().mkpath(QFileInfo(path).absolutePath());
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.write(content);
}

class FileServerTest : public ::testing::Test
{
protected:
	FileServerTest()
	{
		root = outside.filePath("root");
		writeFile(root + "/index.html", "<p>root index</p>");
		writeFile(root + "/css/index.html", "<p>css index</p>");
		writeFile(root + "/css/site.css", "body{}");
		writeFile(root + "/app.JS", "let a;");
		writeFile(root + "/data.json", "{}");
		writeFile(outside.filePath("secret.txt"), "the secret content");
		QFile::link(outside.filePath("secret.txt"), root + "/link.txt");
		server = std::make_unique<WebServerInThread>(false,
			webConfig(freePort(), freePort(), QJsonObject{ { "document_root", root } }), data.path());
	}

	std::optional<HttpReply> get(const QByteArray& target, const QByteArray& method = "GET")
	{
		RawClient client;
		if (!client.connectTo(server->port()))
			return std::nullopt;
		client.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
		return client.reply();
	}

	QTemporaryDir data;
	QTemporaryDir outside;
	QString root;
	std::unique_ptr<WebServerInThread> server;
};

} // namespace

TEST_F(FileServerTest, FilesOfADirectoryRoot)
{
	struct Row
	{
		QByteArray target;
		int status;
		QByteArray body;
		QByteArray type;
	};
	const Row rows[] = {
		{ "/", 200, "<p>root index</p>", "text/html" },
		{ "/index.html", 200, "<p>root index</p>", "text/html" },
		{ "/css", 200, "<p>css index</p>", "text/html" },
		{ "/css/", 200, "<p>css index</p>", "text/html" },
		{ "/css/./site.css", 200, "body{}", "text/css" },
		{ "/css/../data.json", 200, "{}", "application/json" },
		// a suffix in capitals is typed by the MIME database, not the table
		{ "/app.JS", 200, "let a;", "application/javascript" },
		{ "/orvexium_heart_beat/x", 200, "alive", "text/plain" },
		// no SSDP description yet: served from the root, where there is none
		{ "/description.xml", 404, "404 - Requested file: description.xml", "text/html" },
		{ "/missing.html", 404, "404 - Requested file: missing.html", "text/html" },
		// a link whose real path leaves the root
		{ "/link.txt", 404, "404 - Requested file: link.txt", "text/html" },
		// what the client sent comes back escaped
		{ "/%3Cscript%3Ex%3C/script%3E", 404, "404 - Requested file: &lt;script&gt;x&lt;/script&gt;", "text/html" },
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.target.toStdString());
		const std::optional<HttpReply> reply = get(row.target);
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->status, row.status);
		EXPECT_EQ(reply->body, row.body);
		EXPECT_EQ(reply->headers.value("content-type"), row.type);
		if (row.target.startsWith("/orvexium_heart_beat"))
			continue;
		EXPECT_EQ(reply->headers.value("x-content-type-options"), "nosniff");
		EXPECT_EQ(reply->headers.value("content-security-policy"), "frame-ancestors 'none'");
		if (row.status == 200)
		{
			EXPECT_EQ(reply->headers.value("access-control-allow-origin"), "*");
		}
	}

	for (const QByteArray method : { "HEAD", "PUT", "OPTIONS", "POST" })
	{
		const std::optional<HttpReply> reply = get("/index.html", method);
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->statusLine, "HTTP/1.1 405 \r\n");
		EXPECT_EQ(reply->body, "405 - Unhandled HTTP/1.1 method " + method);
	}

	runIn(server->server(), [this]() { server->server()->setSsdpXmlDesc("<root>description</root>"); });
	std::optional<HttpReply> reply = get("/description.xml");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->body, "<root>description</root>");
	EXPECT_EQ(reply->headers.value("content-type"), "text/xml");
	runIn(server->server(), [this]() { server->server()->setSsdpXmlDesc(QString()); });
	reply = get("/description.xml");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->status, 404);
}

// Paths that climb out of the root, as curl sends them unchanged.
TEST_F(FileServerTest, PathsLeavingTheRoot)
{
	const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
	for (const char* path : { "/../secret.txt", "/css/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
			 "/%2E%2E/%2E%2E/etc/passwd" })
	{
		int exitCode = -1;
		const QByteArray out = run("curl", { "-s", "--path-as-is", "-w", "\n%{http_code}", base + path }, &exitCode);
		EXPECT_EQ(exitCode, 0) << path;
		EXPECT_TRUE(out.endsWith("\n404")) << path << ": " << out.toStdString();
		EXPECT_FALSE(out.contains("the secret content")) << path;
	}
}

// The built-in root: the root path and index.html give the file of the
// resource file; without the resource file its files are missing while the
// heartbeat and JSON-RPC go on.
TEST(FileServerResources, BuiltInRootAndMissingResourceFile)
{
	QTemporaryDir data;
	{
		WebServerInThread server(false, webConfig(freePort(), freePort()), data.path());
		RawClient client;
		ASSERT_TRUE(client.connectTo(server.port()));
		client.send("GET / HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n");
		const std::optional<HttpReply> root = client.reply();
		const std::optional<HttpReply> index = client.reply();
		ASSERT_TRUE(root.has_value() && index.has_value());
		EXPECT_EQ(root->status, 200);
		EXPECT_EQ(root->body, index->body);
		EXPECT_TRUE(root->body.contains("<title>Orvexium</title>")) << root->body.toStdString();
	}

	FileServer::setResourceFile(data.filePath("nowhere/web_resources.rcc"));
	{
		LogLines log("WEBSERVER");
		WebServerInThread server(false, webConfig(freePort(), freePort()), data.path());
		RawClient client;
		ASSERT_TRUE(client.connectTo(server.port()));
		client.send("GET / HTTP/1.1\r\n\r\n");
		std::optional<HttpReply> reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->status, 404);
		EXPECT_EQ(log.count("ERROR Could not initialize web server resources: " + data.filePath("nowhere/web_resources.rcc")), 1)
			<< log.lines().join('\n').toStdString();

		client.send("GET /orvexium_heart_beat HTTP/1.1\r\n\r\n");
		reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(reply->body, "alive");
		client.send("GET /json-rpc?request= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
		reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(parse(reply->body).value("command").toString(), "help");
	}
	FileServer::setResourceFile(QString());
}
