#pragma once

// A scripted HTTP/1.1 server (on 127.0.0.1 by default) for tests of REST
// clients (LED controllers, tunnels, downloads). It runs in a thread of its
// own, so a client may block the test's thread inside its call while the peer
// answers.
//
//     testsupport::HttpTestPeer peer;                       // or HttpTestPeer(HttpTestPeer::Tls::On)
//     peer.on("GET", "/json", HttpTestPeer::json(R"({"on":true})"));
//     peer.on("PUT", "/json/state", { HttpTestPeer::status(500), HttpTestPeer::json("{}") });
//     ... the client calls http://127.0.0.1:<peer.port()>/json ...
//     ASSERT_TRUE(peer.waitForRequests(2));
//     EXPECT_EQ(peer.requests()[1].body, ...);
//
// Each method and path (the query is not part of it) has a list of replies
// used in order; the last one answers every later request. Unrouted requests
// get 404 with an empty body. Every complete request is recorded before it is
// answered; a handler may answer the others (a peer that keeps state). A
// reply may wait before answering, never answer, or send a body
// in chunks, without length (closing the connection after it) or without end
// (until the client goes). With Tls::On the peer speaks HTTPS with a self-signed
// certificate made by `openssl req` once per test program.

#include "PeerProcess.h"
#include "WaitFor.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace testsupport {

class HttpTestPeer
{
public:
	enum class Tls
	{
		Off,
		On
	};

	using Header = QPair<QByteArray, QByteArray>;

	struct Reply
	{
		enum class Body
		{
			// "Content-Length" and the body; the connection stays open.
			Fixed,
			// No length: the body, then the connection is closed.
			UntilClose,
			// "Transfer-Encoding: chunked", chunks of at most 64 KiB; the connection stays open.
			Chunked,
			// No length and no end: `body` is sent again and again until the client goes.
			Endless
		};

		int status = 200;
		// Empty: the standard phrase of the status.
		QByteArray reason;
		// Sent in this order, after the status line.
		QList<Header> headers;
		QByteArray body;
		Body bodyMode = Body::Fixed;
		// Milliseconds to wait before answering.
		int delayMs = 0;
		// Never answer; the connection stays open.
		bool silent = false;
	};

	struct Request
	{
		QByteArray method;
		// Path and query as sent.
		QByteArray target;
		QList<Header> headers;
		QByteArray body;

		// The path without the query.
		QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
		// The last value of a header (name in any case), empty when absent.
		QByteArray header(const QByteArray& name) const
		{
			QByteArray value;
			for (const Header& header : headers)
				if (header.first.compare(name, Qt::CaseInsensitive) == 0)
					value = header.second;
			return value;
		}
		int headerCount(const QByteArray& name) const
		{
			int count = 0;
			for (const Header& header : headers)
				count += header.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
			return count;
		}
	};

	// Reply helpers.
	static Reply withType(const QByteArray& contentType, const QByteArray& body, int status = 200)
	{
		Reply reply;
		reply.status = status;
		reply.headers.append(Header("Content-Type", contentType));
		reply.body = body;
		return reply;
	}
	static Reply json(const QByteArray& body, int status = 200) { return withType("application/json", body, status); }
	static Reply text(const QByteArray& body, int status = 200) { return withType("text/plain", body, status); }
	static Reply status(int status)
	{
		Reply reply;
		reply.status = status;
		return reply;
	}
	static Reply silence()
	{
		Reply reply;
		reply.silent = true;
		return reply;
	}

	// Listens on `address` (127.0.0.1 unless a test gives one of its network
	// namespace), on `port` or on a free port.
	explicit HttpTestPeer(Tls tls = Tls::Off, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost),
		quint16 port = 0)
		: _tls(tls)
		, _address(address)
		, _requestedPort(port)
	{
		_thread.setObjectName(QStringLiteral("HttpTestPeer"));
		_thread.start();
		_root = new QObject();
		_root->moveToThread(&_thread);
		QMetaObject::invokeMethod(_root, [this]() { listen(); }, Qt::BlockingQueuedConnection);
	}

	~HttpTestPeer()
	{
		// The server and every connection are children of the root, released in the peer's thread.
		QMetaObject::invokeMethod(_root, [this]() { delete _root; }, Qt::BlockingQueuedConnection);
		_thread.quit();
		_thread.wait();
	}

	HttpTestPeer(const HttpTestPeer&) = delete;
	HttpTestPeer& operator=(const HttpTestPeer&) = delete;

	bool isListening() const { return _port != 0; }
	quint16 port() const { return _port; }
	QString url(const QString& path = QString()) const
	{
		return QString("%1://%2:%3%4").arg(_tls == Tls::On ? "https" : "http", _address.toString()).arg(_port).arg(path);
	}

	// Answers every request no route of `on` takes: a peer that keeps state
	// (the lamps of a lamp server). Called in the peer's thread, one request
	// at a time, after the request is recorded.
	using Handler = std::function<Reply(const Request&)>;
	void handle(Handler handler)
	{
		QMutexLocker lock(&_mutex);
		_handler = std::move(handler);
	}

	// The replies for method and path, used in order; the last one stays.
	void on(const QByteArray& method, const QByteArray& path, std::vector<Reply> replies)
	{
		QMutexLocker lock(&_mutex);
		_routes[method + ' ' + path] = std::move(replies);
	}
	void on(const QByteArray& method, const QByteArray& path, const Reply& reply)
	{
		on(method, path, std::vector<Reply>{ reply });
	}

	std::vector<Request> requests() const
	{
		QMutexLocker lock(&_mutex);
		return _requests;
	}
	size_t requestCount() const
	{
		QMutexLocker lock(&_mutex);
		return _requests.size();
	}
	// Waits (running the calling thread's events) until `count` requests are recorded.
	bool waitForRequests(size_t count, int timeoutMs = kWaitMs) const
	{
		return waitFor([this, count]() { return requestCount() >= count; }, timeoutMs);
	}
	void clearRequests()
	{
		QMutexLocker lock(&_mutex);
		_requests.clear();
	}

	// Connections the peer holds open right now.
	int openConnections() const { return _openConnections.load(); }
	// Body bytes of Endless replies handed to the network so far.
	qint64 endlessBytesSent() const { return _endlessBytes.load(); }

	// The certificate of the HTTPS peer (null with Tls::Off).
	QSslCertificate certificate() const { return _certificate; }

private:
	// Requests above this size close the connection.
	static constexpr qsizetype MAX_REQUEST = 64 * 1024 * 1024;
	static constexpr qsizetype CHUNK = 64 * 1024;
	// An Endless reply keeps at most this much unsent.
	static constexpr qint64 ENDLESS_BACKLOG = 1024 * 1024;

	struct Credentials
	{
		QSslCertificate certificate;
		QSslKey key;
	};

	// One self-signed certificate for 127.0.0.1 per test program.
	static const Credentials& credentials()
	{
		static const Credentials made = []() {
			Credentials result;
			QTemporaryDir dir;
			const QString key = dir.filePath("key.pem");
			const QString cert = dir.filePath("cert.pem");
			PeerProcess openssl;
			openssl.start("openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
										 "-days", "2", "-subj", "/CN=127.0.0.1" });
			if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
				return result;
			QFile certFile(cert);
			QFile keyFile(key);
			if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly))
			{
				result.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
				result.key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
			}
			return result;
		}();
		return made;
	}

	static QByteArray standardReason(int status)
	{
		switch (status)
		{
		case 200:
			return "OK";
		case 201:
			return "Created";
		case 204:
			return "No Content";
		case 400:
			return "Bad Request";
		case 401:
			return "Unauthorized";
		case 403:
			return "Forbidden";
		case 404:
			return "Not Found";
		case 500:
			return "Internal Server Error";
		case 503:
			return "Service Unavailable";
		default:
			return "Status";
		}
	}

	// Runs in the peer's thread.
	void listen()
	{
		QTcpServer* server = nullptr;
		if (_tls == Tls::On)
		{
			const Credentials& made = credentials();
			if (made.certificate.isNull() || made.key.isNull())
				return;
			_certificate = made.certificate;
			auto* sslServer = new QSslServer(_root);
			QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
			configuration.setLocalCertificate(made.certificate);
			configuration.setPrivateKey(made.key);
			configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
			sslServer->setSslConfiguration(configuration);
			server = sslServer;
		}
		else
		{
			server = new QTcpServer(_root);
		}

		QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [this, server]() {
			while (QTcpSocket* socket = server->nextPendingConnection())
				accept(socket);
		});
		if (server->listen(_address, _requestedPort))
			_port = server->serverPort();
	}

	void accept(QTcpSocket* socket)
	{
		++_openConnections;
		auto buffer = std::make_shared<QByteArray>();
		QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket]() {
			--_openConnections;
			socket->deleteLater();
		});
		QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
			buffer->append(socket->readAll());
			if (buffer->size() > MAX_REQUEST)
			{
				socket->abort();
				return;
			}
			Request request;
			while (takeRequest(*buffer, request))
				answer(socket, request);
		});
	}

	// Takes one complete request off the front of the buffer.
	static bool takeRequest(QByteArray& buffer, Request& request)
	{
		const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
		if (headerEnd < 0)
			return false;

		const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
		const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
		Request parsed;
		parsed.method = requestLine.value(0);
		parsed.target = requestLine.value(1);
		qsizetype length = 0;
		for (qsizetype i = 1; i < lines.size(); ++i)
		{
			const QByteArray line = lines.at(i).trimmed();
			const qsizetype colon = line.indexOf(':');
			if (colon <= 0)
				continue;
			const Header header{ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() };
			if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
				length = header.second.toLongLong();
			parsed.headers.append(header);
		}

		const qsizetype bodyStart = headerEnd + 4;
		if (length < 0 || buffer.size() - bodyStart < length)
			return false;
		parsed.body = buffer.mid(bodyStart, length);
		buffer.remove(0, bodyStart + length);
		request = std::move(parsed);
		return true;
	}

	void answer(QTcpSocket* socket, const Request& request)
	{
		Reply reply;
		Handler handler;
		{
			QMutexLocker lock(&_mutex);
			_requests.push_back(request);
			auto route = _routes.find(request.method + ' ' + request.path());
			if (route == _routes.end() || route->second.empty())
			{
				handler = _handler;
				reply = status(404);
			}
			else
			{
				reply = route->second.front();
				if (route->second.size() > 1)
					route->second.erase(route->second.begin());
			}
		}
		if (handler)
			reply = handler(request);

		if (reply.silent)
			return;
		if (reply.delayMs > 0)
		{
			QPointer<QTcpSocket> target(socket);
			QTimer::singleShot(reply.delayMs, socket, [this, target, reply]() {
				if (target)
					send(target, reply);
			});
			return;
		}
		send(socket, reply);
	}

	void send(QTcpSocket* socket, const Reply& reply)
	{
		QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
						  (reply.reason.isEmpty() ? standardReason(reply.status) : reply.reason) + "\r\n";
		for (const Header& header : reply.headers)
			head += header.first + ": " + header.second + "\r\n";
		if (reply.bodyMode == Reply::Body::Fixed)
			head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
		else if (reply.bodyMode == Reply::Body::Chunked)
			head += "Transfer-Encoding: chunked\r\n";
		else
			head += "Connection: close\r\n";
		head += "\r\n";

		socket->write(head);
		switch (reply.bodyMode)
		{
		case Reply::Body::Fixed:
			socket->write(reply.body);
			break;
		case Reply::Body::Chunked:
			for (qsizetype offset = 0; offset < reply.body.size(); offset += CHUNK)
			{
				const QByteArray chunk = reply.body.mid(offset, CHUNK);
				socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
			}
			socket->write("0\r\n\r\n");
			break;
		case Reply::Body::UntilClose:
			socket->write(reply.body);
			socket->disconnectFromHost();
			break;
		case Reply::Body::Endless:
		{
			const QByteArray chunk = reply.body.isEmpty() ? QByteArray(64 * 1024, 'x') : reply.body;
			auto refill = [this, socket, chunk]() {
				while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < ENDLESS_BACKLOG)
				{
					socket->write(chunk);
					_endlessBytes += chunk.size();
				}
			};
			QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
			refill();
			break;
		}
		}
	}

	const Tls _tls;
	const QHostAddress _address;
	const quint16 _requestedPort;
	QThread _thread;
	QObject* _root = nullptr;
	std::atomic<quint16> _port{ 0 };
	std::atomic<int> _openConnections{ 0 };
	std::atomic<qint64> _endlessBytes{ 0 };
	QSslCertificate _certificate;

	mutable QMutex _mutex;
	std::map<QByteArray, std::vector<Reply>> _routes;
	Handler _handler;
	std::vector<Request> _requests;
};

} // namespace testsupport
