// The HTTPS server with certificates and keys made by the openssl program and
// checked by curl and python3-websockets: the pair named in the settings, an
// encrypted key, refused material that leaves the working pair in place, the
// installation's own pair (made once, kept private, never logged, made while
// the other servers of its thread answer), plain HTTP on the TLS port and a
// handshake that never comes.

#include "WebTestSupport.h"

#include <jsonserver/JsonServer.h>
#include <webserver/DefaultTlsPair.h>

#include <QFile>
#include <QFileInfo>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

// owner, group and others (without the "user" bits Qt adds for the caller)
constexpr int kOwnerGroupOther = 0x7077;

QByteArray readFile(const QString& path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// curl's body of an HTTPS request checked against the certificate file.
QByteArray curlTls(quint16 port, const QString& caFile, const QString& path = "/orvexium_heart_beat",
	const QString& host = "127.0.0.1")
{
	return run("curl", { "-s", "--cacert", caFile, QString("https://%1:%2%3").arg(host).arg(port).arg(path) });
}

// Everything the log relay keeps, as one text.
QString relayedLog()
{
	QString text;
	for (const QJsonValue& record : LoggerManager::getInstance()->getLogMessageBuffer())
		text += record.toObject().value("message").toString() + "\n";
	return text;
}

class TlsTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		files = new QTemporaryDir;
		const QString dir = files->path();
		int code = -1;
		run("openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
						   dir + "/cert.pem", "-days", "30", "-subj", "/CN=127.0.0.1", "-addext",
						   "subjectAltName=IP:127.0.0.1" }, &code);
		ASSERT_EQ(code, 0);
		run("openssl", { "pkcs8", "-topk8", "-in", dir + "/key.pem", "-out", dir + "/encrypted.pem", "-v2", "aes-256-cbc",
						   "-passout", "pass:the phrase" }, &code);
		ASSERT_EQ(code, 0);
		run("openssl", { "req", "-new", "-key", dir + "/key.pem", "-subj", "/CN=127.0.0.1", "-out", dir + "/request.csr" }, &code);
		ASSERT_EQ(code, 0);
		run("openssl", { "x509", "-req", "-in", dir + "/request.csr", "-signkey", dir + "/key.pem", "-days", "-1", "-out",
						   dir + "/expired.pem" }, &code);
		ASSERT_EQ(code, 0);
	}

	static void TearDownTestSuite()
	{
		delete files;
		files = nullptr;
	}

	static QString file(const QString& name) { return files->filePath(name); }

	static QJsonObject tlsConfig(quint16 sslPort, const QString& crt, const QString& key, const QString& phrase = "")
	{
		return webConfig(freePort(), sslPort, QJsonObject{ { "crtPath", crt }, { "keyPath", key }, { "keyPassPhrase", phrase } });
	}

	static QTemporaryDir* files;
	QTemporaryDir data;
};

QTemporaryDir* TlsTest::files = nullptr;

} // namespace

// The pair of the settings serves; a new key file with its pass phrase is
// taken without closing open connections; a wrong pass phrase, an expired
// certificate leave what worked; missing files fall back to the own pair.
TEST_F(TlsTest, PairFromTheSettings)
{
	const quint16 port = freePort();
	WebServerInThread server(true, tlsConfig(port, file("cert.pem"), file("key.pem")), data.path());
	EXPECT_EQ(curlTls(port, file("cert.pem")), "alive");

	RawClient open(true);
	ASSERT_TRUE(open.connectTo(port));

	LogLines log("WEBSERVER");
	server.update(tlsConfig(port, file("cert.pem"), file("encrypted.pem"), "the phrase"));
	EXPECT_EQ(curlTls(port, file("cert.pem")), "alive");
	EXPECT_TRUE(log.lines().filter("ERROR").isEmpty()) << log.lines().join('\n').toStdString();

	server.update(tlsConfig(port, file("cert.pem"), file("encrypted.pem"), "wrong phrase"));
	EXPECT_EQ(log.count(QString("ERROR The provided SSL key is invalid or not supported use RSA encrypt and PEM format ('%1')")
						  .arg(file("encrypted.pem"))),
		1);
	EXPECT_EQ(curlTls(port, file("cert.pem")), "alive");

	server.update(tlsConfig(port, file("expired.pem"), file("key.pem")));
	EXPECT_EQ(log.count(QString("ERROR The provided SSL certificate is invalid/not supported/reached expiry date ('%1')")
						  .arg(file("expired.pem"))),
		1);
	EXPECT_EQ(log.count(QString("ERROR No valid SSL certificate has been found ('%1'). Did you install OpenSSL?")
						  .arg(file("expired.pem"))),
		1);
	EXPECT_EQ(curlTls(port, file("cert.pem")), "alive");

	// the connection made first is still served
	open.send("GET /orvexium_heart_beat HTTP/1.1\r\n\r\n");
	const std::optional<HttpReply> reply = open.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->body, "alive");

	// the own pair is made meanwhile (the old one serves), and taken once it is there
	server.update(tlsConfig(port, file("missing.crt"), file("missing.key")));
	const QString missingCertificate =
		QString("ERROR No SSL certificate found at '%1' falling back to internal").arg(file("missing.crt"));
	ASSERT_TRUE(waitFor([&]() { return log.contains(missingCertificate); }, kKeyMakingMs));
	// the pair is applied in the server's thread right after that line
	ASSERT_TRUE(testsupport::runQueuedCalls(server.server()));
	EXPECT_EQ(curlTls(port, DefaultTlsPair::certificatePath(data.path()), "/orvexium_heart_beat", "localhost"), "alive");
	EXPECT_EQ(log.count(missingCertificate), 1);
	EXPECT_EQ(log.count(QString("ERROR No SSL key found at '%1' falling back to internal").arg(file("missing.key"))), 1);
	EXPECT_EQ(server.states(), QList<bool>{ true }) << "TLS files are changed without a restart";
}

// Without files in the settings the installation's own pair is made once in
// the user data directory (private), used by curl and a WebSocket client
// library over wss, kept across restarts, remade when expired, never logged.
TEST_F(TlsTest, OwnPair)
{
	const int savedLevel = Logger::getLogLevel();
	Logger::setLogLevel(Logger::DEBUG);
	const QString certificate = DefaultTlsPair::certificatePath(data.path());
	const QString key = DefaultTlsPair::keyPath(data.path());
	QByteArray keyPem;
	{
		const quint16 port = freePort();
		WebServerInThread server(true, tlsConfig(port, "", ""), data.path());
		EXPECT_EQ(QFileInfo(QFileInfo(key).absolutePath()).permissions() & kOwnerGroupOther,
			QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
		EXPECT_EQ(QFileInfo(key).permissions() & kOwnerGroupOther, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
		keyPem = readFile(key);
		EXPECT_TRUE(keyPem.startsWith("-----BEGIN PRIVATE KEY-----")) << "unencrypted PKCS#8";
		EXPECT_TRUE(curlTls(port, certificate, "/", "localhost").contains("<title>Orvexium</title>"));

		const QString script = R"(
import asyncio, ssl, sys, websockets
async def main():
    context = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect(sys.argv[1], ssl=context) as ws:
        await ws.send('{"command":"help","tan":6}')
        sys.stdout.write(await ws.recv())
asyncio.run(main())
)";
		const QByteArray out =
			run("/usr/bin/python3", { "-c", script, QString("wss://localhost:%1/").arg(port), certificate });
		EXPECT_EQ(parse(out).value("tan").toInt(), 6) << out.toStdString();
		EXPECT_TRUE(out.endsWith("}\n"));
	}
	{
		WebServerInThread server(true, tlsConfig(freePort(), "", ""), data.path());
		EXPECT_EQ(readFile(key), keyPem) << "the pair is kept";
	}
	QFile::remove(certificate);
	ASSERT_TRUE(QFile::copy(file("expired.pem"), certificate));
	{
		const quint16 port = freePort();
		WebServerInThread server(true, tlsConfig(port, "", ""), data.path());
		EXPECT_NE(readFile(key), keyPem) << "an expired pair is made anew";
		EXPECT_EQ(curlTls(port, certificate, "/orvexium_heart_beat", "localhost"), "alive");
		keyPem += readFile(key);
	}
	Logger::setLogLevel(savedLevel);

	const QString logged = relayedLog();
	EXPECT_TRUE(logged.contains("Setup private SSL key"));
	for (const QByteArray& line : keyPem.split('\n'))
	{
		if (line.size() > 20 && !line.startsWith("-----"))
		{
			EXPECT_FALSE(logged.contains(QString::fromLatin1(line))) << "a line of the key was logged";
		}
	}
}

// The servers of the program's network thread, as the daemon makes them:
// the JSON server and the plain and TLS web servers in one thread.
class NetworkThread
{
public:
	NetworkThread(const QString& userDataPath, quint16 jsonPort, const QJsonObject& config,
		const WebServer::PairMaker& pairMaker)
	{
		auto netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance("NETWORK"));
		json = new JsonServer(netOrigin, QJsonDocument(QJsonObject{ { "port", jsonPort } }));
		http = new WebServer(netOrigin, QJsonDocument(config), false, userDataPath);
		https = new WebServer(netOrigin, QJsonDocument(config), true, userDataPath);
		https->setPairMaker(pairMaker);
		_thread.setObjectName("NetworkThread");
		for (QObject* server : std::initializer_list<QObject*>{ json, http, https })
			server->moveToThread(&_thread);
		QObject::connect(&_thread, &QThread::started, http, &WebServer::initServer);
		QObject::connect(&_thread, &QThread::started, https, &WebServer::initServer);
		_thread.start();
	}

	~NetworkThread()
	{
		runIn(json, [this]() {
			delete https;
			delete http;
			delete json;
		}, kKeyMakingMs);
		_thread.quit();
		waitFor([this]() { return _thread.isFinished(); });
		_thread.wait();
	}

	JsonServer* json;
	WebServer* http;
	WebServer* https;

private:
	QThread _thread;
};

// The first start: the own pair is still to be made. The JSON server and the
// plain web server, in the same thread, answer while it is held back; the
// HTTPS server listens once it is there.
TEST_F(TlsTest, FirstStartAnswersWhileThePairIsMade)
{
	// the servers' INFO lines tell what happens
	const int savedLevel = Logger::getLogLevel();
	Logger::setLogLevel(Logger::INFO);
	const std::shared_ptr<void> restoreLevel(nullptr, [savedLevel](void*) { Logger::setLogLevel(savedLevel); });
	LogLines log("WEBSERVER");
	const quint16 jsonPort = freePort();
	const quint16 httpPort = freePort();
	const quint16 httpsPort = freePort();
	auto released = std::make_shared<std::atomic<bool>>(false);
	NetworkThread network(data.path(), jsonPort, webConfig(httpPort, httpsPort),
		[released](const QString& path, QString& error, bool* created, const std::atomic<bool>* cancel) {
			while (!released->load() && !cancel->load())
				QThread::msleep(5);
			return DefaultTlsPair::ensure(path, error, created, cancel);
		});

	RawClient http;
	ASSERT_TRUE(waitFor([&]() { return http.connectTo(httpPort); }));
	http.send("GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
	const std::optional<HttpReply> heartBeat = http.reply();
	ASSERT_TRUE(heartBeat.has_value());
	EXPECT_EQ(heartBeat->body, "alive");

	RawClient json;
	ASSERT_TRUE(json.connectTo(jsonPort));
	json.send("{\"command\":\"help\",\"tan\":3}\n");
	ASSERT_TRUE(waitFor([&]() { return json.buffer().contains('\n'); }));
	EXPECT_EQ(parse(json.buffer()), helpReply(3));

	EXPECT_TRUE(log.contains("Making the default SSL certificate and key; Orvexium WebServer (HTTPS) starts once they are there"))
		<< log.lines().join('\n').toStdString();
	RawClient early;
	EXPECT_FALSE(early.connectTo(httpsPort)) << "HTTPS listens before it has its pair";

	released->store(true);
	ASSERT_TRUE(waitFor([&]() { return log.contains("Started: 'Orvexium WebServer (HTTPS)'"); }, kKeyMakingMs))
		<< log.lines().join('\n').toStdString();
	EXPECT_EQ(curlTls(httpsPort, DefaultTlsPair::certificatePath(data.path()), "/orvexium_heart_beat", "localhost"),
		"alive");
}

// Plain HTTP to the TLS port, or no handshake at all, ends the connection
// without an HTTP reply.
TEST_F(TlsTest, NoHandshake)
{
	const quint16 port = freePort();
	WebServerInThread server(true, tlsConfig(port, file("cert.pem"), file("key.pem")), data.path(), shortLimits());

	RawClient plain;
	ASSERT_TRUE(plain.connectTo(port));
	plain.send("GET /orvexium_heart_beat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
	EXPECT_TRUE(plain.waitClosed());
	EXPECT_FALSE(plain.buffer().startsWith("HTTP/"));

	RawClient silent;
	ASSERT_TRUE(silent.connectTo(port));
	EXPECT_TRUE(silent.waitClosed());
	EXPECT_TRUE(silent.buffer().isEmpty());
}
