#pragma once

// A running daemon core (instance 0 runs) and web servers in a
// "NetworkThread" of their own as in the program, with raw HTTP, TLS and
// WebSocket clients on loopback whose waits keep the main thread's events
// running (the API objects call the instance manager in the main thread).

#include <webserver/HttpLimits.h>
#include <webserver/WebServer.h>
#include <webserver/WebSocketFrames.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/settings.h>

#include <gtest/gtest.h>

#include <common/FreePort.h>
#include <common/LogLines.h>
#include <common/PeerProcess.h>
#include <common/TestDaemon.h>
#include <common/WaitFor.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

namespace webtest {

using testsupport::kInitialPassword;
using testsupport::kWaitMs;
using testsupport::waitFor;

using DaemonCore = testsupport::TestDaemon;

using testsupport::freePort;

// A TLS server whose settings name no usable pair makes the installation's
// own, with a 4096-bit RSA key, in a thread of its own before it listens:
// seconds of work of random length, and many more on a busy machine.
constexpr int kKeyMakingMs = 180000;

// Runs `call` in the object's thread and waits for it with the main thread's
// events running: an API object there may be waiting for the main thread.
template <typename F>
void runIn(QObject* object, F call, int timeoutMs = kWaitMs)
{
	auto done = std::make_shared<std::atomic<bool>>(false);
	QMetaObject::invokeMethod(object, [call, done]() {
		call();
		*done = true;
	}, Qt::QueuedConnection);
	ASSERT_TRUE(waitFor([done]() { return done->load(); }, timeoutMs));
}

// The webConfig section with the given port(s) and, optionally, more members.
inline QJsonObject webConfig(quint16 port, quint16 sslPort, const QJsonObject& more = {})
{
	QJsonObject config{ { "document_root", "" }, { "port", port }, { "sslPort", sslPort }, { "crtPath", "" },
		{ "keyPath", "" }, { "keyPassPhrase", "" } };
	for (auto it = more.begin(); it != more.end(); ++it)
		config.insert(it.key(), it.value());
	return config;
}

// Short times for the tests that wait for them.
inline HttpLimits shortLimits()
{
	HttpLimits limits;
	limits.requestHeadMs = 300;
	limits.bodySilenceMs = 300;
	limits.keepAliveIdleMs = 600;
	limits.tlsHandshakeMs = 300;
	limits.webSocketFrameMs = 300;
	limits.webSocketPingMs = 300;
	limits.webSocketIdleMs = 600;
	return limits;
}

// One WebServer living in its own "NetworkThread", as the daemon runs it.
class WebServerInThread
{
public:
	WebServerInThread(bool ssl, const QJsonObject& config, const QString& userDataPath,
		const HttpLimits& limits = HttpLimits())
		: _ssl(ssl)
	{
		_netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance("NETWORK"));
		_server = new WebServer(_netOrigin, QJsonDocument(config), ssl, userDataPath);
		_server->setLimits(limits);
		_thread.setObjectName("NetworkThread");
		_server->moveToThread(&_thread);
		// recorded in the server's thread, as it happens
		QObject::connect(_server, &WebServer::stateChange, _server, [this](bool state) {
			QMutexLocker lock(&_mutex);
			_states.append(state);
		}, Qt::DirectConnection);
		QObject::connect(&_thread, &QThread::started, _server, &WebServer::initServer);
		_thread.start();
		waitFor([this]() { return port() != 0; });
		// a TLS server may have to make its own pair before it listens
		if (ssl)
			waitFor([this]() { return !states().isEmpty(); }, kKeyMakingMs);
	}

	~WebServerInThread()
	{
		runIn(_server, [this]() { delete _server; });
		_thread.quit();
		waitFor([this]() { return _thread.isFinished(); });
		_thread.wait();
	}

	WebServer* server() const { return _server; }

	// The port in effect.
	quint16 port(int timeoutMs = kWaitMs)
	{
		quint16 value = 0;
		runIn(_server, [this, &value]() { value = _server->getPort(); }, timeoutMs);
		return value;
	}

	// `timeoutMs`: kKeyMakingMs where the settings make the server fall back to its own pair.
	void update(const QJsonObject& config, int timeoutMs = kWaitMs)
	{
		runIn(_server, [this, config]() { _server->handleSettingsUpdate(settings::type::webConfig, QJsonDocument(config)); },
			timeoutMs);
	}

	// The network section as the origin rule sees it.
	void setNetwork(const QJsonObject& network)
	{
		QMetaObject::invokeMethod(_netOrigin.get(), "settingsChangedHandler", Qt::DirectConnection,
			Q_ARG(settings::type, settings::type::network), Q_ARG(QJsonDocument, QJsonDocument(network)));
	}

	QList<bool> states() const
	{
		QMutexLocker lock(&_mutex);
		return _states;
	}

	// Runs `call` on every object of that type below the server, in its thread.
	template <typename T, typename F>
	void forEach(F call)
	{
		runIn(_server, [this, call]() {
			for (T* object : _server->findChildren<T*>())
				call(object);
		});
	}

private:
	bool _ssl;
	std::shared_ptr<NetOrigin> _netOrigin;
	WebServer* _server;
	QThread _thread;
	mutable QMutex _mutex;
	QList<bool> _states;
};

// One HTTP reply as a client reads it.
struct HttpReply
{
	QByteArray statusLine;
	int status = 0;
	// names in small letters
	QMap<QByteArray, QByteArray> headers;
	QByteArray body;
};

// A raw client on loopback, plain or TLS, optionally from another local address.
class RawClient
{
public:
	explicit RawClient(bool tls = false)
		: _tls(tls)
	{
		_socket = tls ? new QSslSocket : new QTcpSocket;
		QObject::connect(_socket, &QTcpSocket::connected, [this]() { _connected = true; });
		if (auto* ssl = qobject_cast<QSslSocket*>(_socket))
		{
			ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
			QObject::connect(ssl, &QSslSocket::encrypted, [this]() { _encrypted = true; });
		}
	}
	~RawClient() { delete _socket; }

	RawClient(const RawClient&) = delete;
	RawClient& operator=(const RawClient&) = delete;

	// True once connected (and encrypted for TLS), even when the server closes at once after.
	bool connectTo(quint16 port, const QHostAddress& from = QHostAddress())
	{
		if (!from.isNull() && !_socket->bind(from, 0))
			return false;
		if (auto* ssl = qobject_cast<QSslSocket*>(_socket))
		{
			ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
			return waitFor([this]() { return _encrypted || _socket->state() == QAbstractSocket::UnconnectedState; })
				&& _encrypted;
		}
		_socket->connectToHost(QHostAddress::LocalHost, port);
		return waitFor([this]() { return _connected || _socket->state() == QAbstractSocket::UnconnectedState; })
			&& _connected;
	}

	void send(const QByteArray& bytes)
	{
		_socket->write(bytes);
		_socket->flush();
	}

	// Reads everything that arrived into the client's own buffer.
	void pump()
	{
		if (_socket->bytesAvailable() > 0)
			_buffer.append(_socket->readAll());
	}

	// The next complete reply (body by its "Content-Length"); nothing when none comes.
	std::optional<HttpReply> reply(int timeoutMs = kWaitMs)
	{
		std::optional<HttpReply> result;
		waitFor([&]() {
			pump();
			result = takeReply();
			return result.has_value();
		}, timeoutMs);
		return result;
	}

	// Takes exactly this many bytes when they arrive.
	std::optional<QByteArray> take(qsizetype size, int timeoutMs = kWaitMs)
	{
		if (!waitFor([&]() {
				pump();
				return _buffer.size() >= size;
			}, timeoutMs))
			return std::nullopt;
		const QByteArray bytes = _buffer.left(size);
		_buffer.remove(0, size);
		return bytes;
	}

	bool waitClosed(int timeoutMs = kWaitMs)
	{
		return waitFor([this]() {
			pump();
			return _socket->state() == QAbstractSocket::UnconnectedState;
		}, timeoutMs);
	}

	// What arrived and was not taken yet.
	QByteArray& buffer()
	{
		pump();
		return _buffer;
	}

	QTcpSocket& socket() { return *_socket; }

private:
	std::optional<HttpReply> takeReply()
	{
		const qsizetype end = _buffer.indexOf("\r\n\r\n");
		if (end < 0)
			return std::nullopt;
		HttpReply reply;
		const QList<QByteArray> lines = _buffer.left(end).split('\n');
		reply.statusLine = lines.first() + "\n";
		reply.status = lines.first().split(' ').value(1).toInt();
		for (qsizetype i = 1; i < lines.size(); ++i)
		{
			const QByteArray line = lines.at(i).trimmed();
			const qsizetype colon = line.indexOf(':');
			reply.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
		}
		const qsizetype length = reply.headers.value("content-length", "0").toLongLong();
		if (_buffer.size() < end + 4 + length)
			return std::nullopt;
		reply.body = _buffer.mid(end + 4, length);
		_buffer.remove(0, end + 4 + length);
		return reply;
	}

	bool _tls;
	QTcpSocket* _socket;
	bool _connected = false;
	bool _encrypted = false;
	QByteArray _buffer;
};

// A frame as the client received it.
struct WsFrame
{
	bool fin = false;
	uint8_t opcode = 0;
	QByteArray payload;
	// close frames: the status code
	int closeCode() const
	{
		return payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1])) : -1;
	}
	QByteArray closeReason() const { return payload.mid(2); }
};

// A WebSocket client over a raw socket, so that it can also send what a
// well-behaved client never would.
class WsClient : public RawClient
{
public:
	explicit WsClient(bool tls = false)
		: RawClient(tls)
	{
	}

	// Connects and upgrades; the 101 reply (or the refusal).
	std::optional<HttpReply> open(quint16 port, const QByteArray& extraHeaders = QByteArray(),
		const QHostAddress& from = QHostAddress())
	{
		if (!connectTo(port, from))
			return std::nullopt;
		send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
			+ "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
			  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
			+ extraHeaders + "\r\n");
		return reply();
	}

	static QByteArray frame(uint8_t opcode, const QByteArray& payload, bool fin = true, bool masked = true)
	{
		QByteArray bytes;
		bytes.append(static_cast<char>((fin ? 0x80 : 0) | opcode));
		const uint8_t maskBit = masked ? 0x80 : 0;
		const qsizetype size = payload.size();
		if (size <= 125)
		{
			bytes.append(static_cast<char>(maskBit | size));
		}
		else if (size <= 0xFFFF)
		{
			bytes.append(static_cast<char>(maskBit | 126));
			bytes.append(static_cast<char>(size >> 8));
			bytes.append(static_cast<char>(size & 0xFF));
		}
		else
		{
			bytes.append(static_cast<char>(maskBit | 127));
			for (int shift = 56; shift >= 0; shift -= 8)
				bytes.append(static_cast<char>((static_cast<quint64>(size) >> shift) & 0xFF));
		}
		if (!masked)
			return bytes + payload;
		const char mask[4] = { 0x12, 0x34, 0x56, 0x78 };
		bytes.append(mask, 4);
		QByteArray masked_(payload);
		for (qsizetype i = 0; i < masked_.size(); ++i)
			masked_[i] = static_cast<char>(masked_[i] ^ mask[i % 4]);
		return bytes + masked_;
	}

	void sendText(const QByteArray& text) { send(frame(WebSocketFrames::Text, text)); }

	// The next frame from the server; nothing when none comes in time.
	std::optional<WsFrame> next(int timeoutMs = kWaitMs)
	{
		std::optional<WsFrame> result;
		waitFor([&]() {
			QByteArray& bytes = buffer();
			WebSocketFrames::FrameHeader header;
			if (!WebSocketFrames::readFrameHeader(bytes.constData(), bytes.size(), header)
				|| static_cast<quint64>(bytes.size() - header.size) < header.payloadLength)
				return false;
			WsFrame frame;
			frame.fin = header.fin;
			frame.opcode = header.opcode;
			frame.payload = bytes.mid(header.size, static_cast<qsizetype>(header.payloadLength));
			bytes.remove(0, header.size + static_cast<qsizetype>(header.payloadLength));
			result = frame;
			return true;
		}, timeoutMs);
		return result;
	}

	// The next frame, waited for without running this thread's events, as a
	// peer of its own waits: the daemon core shares the thread with the
	// test's clients and may keep it for longer than a short answer time
	// (serial scans, discovery events on a loaded machine).
	std::optional<WsFrame> nextUnshared(int timeoutMs = kWaitMs)
	{
		QDeadlineTimer deadline(timeoutMs);
		while (true)
		{
			if (std::optional<WsFrame> frame = next(0); frame.has_value() || deadline.hasExpired())
				return frame;
			socket().waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
		}
	}

	// The next complete text message, frames joined.
	std::optional<QByteArray> message(int timeoutMs = kWaitMs)
	{
		QByteArray text;
		while (true)
		{
			const std::optional<WsFrame> frame = next(timeoutMs);
			if (!frame.has_value())
				return std::nullopt;
			if (frame->opcode > 2)
				continue;
			text += frame->payload;
			if (frame->fin)
				return text;
		}
	}
};

// The replies of the API's "help" and of a refused request.
inline QJsonObject helpReply(int tan)
{
	return { { "success", true }, { "command", "help" }, { "tan", tan },
		{ "info", QJsonObject{ { "available_commands",
					  "color, image, effect, serverinfo, clear, clearall, adjustment, sourceselect, config, "
					  "componentstate, ledcolors, logging, processing, sysinfo, videomodehdr, videomode, "
					  "video-crop, authorize, instance, leddevice, transform, correction, temperature, help" } } } };
}

inline QJsonObject errorReply(const QString& error, const QString& command, int tan)
{
	return { { "success", false }, { "error", error }, { "command", command }, { "tan", tan } };
}

inline QJsonObject parse(const QByteArray& text)
{
	return QJsonDocument::fromJson(text).object();
}

// Runs a program to its end with the main thread's events running; its standard output.
inline QByteArray run(const QString& program, const QStringList& arguments, int* exitCode = nullptr,
	const QByteArray& input = QByteArray())
{
	testsupport::PeerProcess process;
	process.start(program, arguments);
	if (!process.waitForStarted())
		return QByteArray();
	if (!input.isEmpty())
		process.write(input);
	process.closeWriteChannel();
	QByteArray out;
	waitFor([&]() {
		out += process.readAllStandardOutput();
		return process.state() == QProcess::NotRunning;
	});
	out += process.readAllStandardOutput();
	if (exitCode != nullptr)
		*exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
	return out;
}

} // namespace webtest
