// The web server over loopback against baselines in the same program:
// - requests: "help" over JSON-RPC (POST on a keep-alive connection) and over
//   WebSocket, against "help" over the JSON TCP server, with 1 and 20 clients
//   that each keep one request in flight (requests/s, p50 and p99 latency);
// - 64 KiB text messages sent to a WebSocket client (with the bounds on what
//   waits unsent), against the same bytes written on a plain QTcpSocket;
// - reading a 1 MiB masked frame (header and unmasking copy), against memcpy;
// - live pictures (encode, frames, write) to one and to four WebSocket
//   clients, against a bare tjCompress2 with the same settings;
// - the heap taken by connections from 8 addresses that each send all but
//   100 bytes of a declared 10 MiB body and wait, with the server's bound on
//   the request bodies being read, against the same without that bound;
// - "sysinfo" over JSON TCP and over WebSocket, and the pace of an LED colour
//   stream to a WebSocket, beside 200 WebSockets that ask for the schema
//   without pause and never read, against the same with nobody beside;
// - new connections that never say a word, taken by the secure server, against
//   the same taken by the plain one.
//
// The daemon core runs in the main thread as in the program; the servers in
// "NetworkThread"; the clients in a thread of their own.

#include "BenchDaemon.h"

#include <api/OrvexAPI.h>
#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <json-utils/MessageText.h>
#include <jsonserver/JsonServer.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>
#include <utils/Image.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/SocketState.h>
#include <webserver/QtHttpClientWrapper.h>
#include <webserver/QtHttpServer.h>
#include <webserver/WebServer.h>
#include <webserver/WebSocketClient.h>
#include <webserver/WebSocketFrames.h>

#include <common/PartialBodySender.h>
#include <common/SlowReaderSocket.h>

#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

quint16 g_jsonPort = 0;
quint16 g_webPort = 0;
quint16 g_tlsPort = 0;
WebServer* g_webServer = nullptr;
// the connections the plain (0) and the secure (1) server have taken, and seen end
std::atomic<int> g_taken[2];
std::atomic<int> g_ended[2];
QThread* g_networkThread = nullptr;

quint16 freePort()
{
	QTcpServer probe;
	probe.listen(QHostAddress::LocalHost, 0);
	return probe.serverPort();
}

using bench::runBeside;
using bench::waitEvents;

// ---------------------------------------------------------------- request/reply clients

bool waitBytes(QTcpSocket& socket, QByteArray& buffer, qsizetype size)
{
	while (buffer.size() < size)
	{
		if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
			return false;
		buffer += socket.readAll();
	}
	return true;
}

// An HTTP reply with its body.
bool readHttp(QTcpSocket& socket, QByteArray& buffer)
{
	qsizetype end = -1;
	while ((end = buffer.indexOf("\r\n\r\n")) < 0)
	{
		if (!socket.waitForReadyRead(10000))
			return false;
		buffer += socket.readAll();
	}
	const qsizetype at = buffer.indexOf("Content-Length: ");
	const qsizetype length = buffer.mid(at + 16, buffer.indexOf('\r', at) - at - 16).toLongLong();
	if (!waitBytes(socket, buffer, end + 4 + length))
		return false;
	buffer.remove(0, end + 4 + length);
	return true;
}

// A complete WebSocket message.
bool readWsMessage(QTcpSocket& socket, QByteArray& buffer)
{
	while (true)
	{
		WebSocketFrames::FrameHeader header;
		while (!WebSocketFrames::readFrameHeader(buffer.constData(), buffer.size(), header))
		{
			if (!socket.waitForReadyRead(10000))
				return false;
			buffer += socket.readAll();
		}
		const qsizetype total = header.size + static_cast<qsizetype>(header.payloadLength);
		if (!waitBytes(socket, buffer, total))
			return false;
		buffer.remove(0, total);
		if (header.fin && header.opcode <= WebSocketFrames::Binary)
			return true;
	}
}

QByteArray maskedText(const QByteArray& text)
{
	QByteArray frame;
	frame.append(char(0x81));
	frame.append(char(0x80 | text.size()));
	const char mask[4] = { 1, 2, 3, 4 };
	frame.append(mask, 4);
	for (qsizetype i = 0; i < text.size(); ++i)
		frame.append(char(text[i] ^ mask[i % 4]));
	return frame;
}

bool wsHandshake(QTcpSocket& socket)
{
	socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
				 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
	socket.flush();
	QByteArray buffer;
	while (!buffer.contains("\r\n\r\n"))
	{
		if (!socket.waitForReadyRead(10000))
			return false;
		buffer += socket.readAll();
	}
	return buffer.startsWith("HTTP/1.1 101");
}

const QByteArray kHelp = R"({"command":"help","tan":1})";

using bench::clientLoop;
using bench::Protocol;

Protocol jsonTcp()
{
	return bench::lineProtocol(kHelp + "\n");
}

Protocol jsonRpc()
{
	return { [](QTcpSocket&) { return true; },
		"POST /json-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(kHelp.size()) + "\r\n\r\n"
			+ kHelp,
		readHttp };
}

Protocol webSocket()
{
	return { wsHandshake, maskedText(kHelp), readWsMessage };
}

void BM_JsonTcpHelp(benchmark::State& state)
{
	runBeside([&]() { clientLoop(state, g_jsonPort, jsonTcp()); });
}
BENCHMARK(BM_JsonTcpHelp)->Arg(1)->Arg(20)->UseRealTime();

void BM_JsonRpcHelp(benchmark::State& state)
{
	runBeside([&]() { clientLoop(state, g_webPort, jsonRpc()); });
}
BENCHMARK(BM_JsonRpcHelp)->Arg(1)->Arg(20)->UseRealTime();

void BM_WebSocketHelp(benchmark::State& state)
{
	runBeside([&]() { clientLoop(state, g_webPort, webSocket()); });
}
BENCHMARK(BM_WebSocketHelp)->Arg(1)->Arg(20)->UseRealTime();

// ---------------------------------------------------------------- server-side sending

// Clients connected to the web server, each drained by a thread of its own.
class Drain
{
public:
	Drain(int count, bool ws)
	{
		for (int i = 0; i < count; ++i)
		{
			_threads.emplace_back([this, ws]() {
				QTcpSocket socket;
				socket.connectToHost(QHostAddress::LocalHost, ws ? g_webPort : _plainPort);
				if (!socket.waitForConnected(10000) || (ws && !wsHandshake(socket)))
					return;
				// A WebSocket connection holds a place, and its API object, once
				// it has finished a request.
				QByteArray rest;
				if (ws && (socket.write(maskedText(kHelp)) < 0 || !readWsMessage(socket, rest)))
					return;
				_received += rest.size();
				++_ready;
				while (!_stop)
				{
					socket.waitForReadyRead(20);
					_received += socket.readAll().size();
				}
			});
		}
		_count = count;
	}

	~Drain()
	{
		_stop = true;
		for (std::thread& thread : _threads)
			thread.join();
	}

	bool waitReady()
	{
		return waitEvents([this]() { return _ready.load() == _count; });
	}
	// waits until that many bytes in all arrived
	bool waitReceived(qint64 bytes)
	{
		QDeadlineTimer deadline(10000);
		while (_received < bytes)
		{
			if (deadline.hasExpired())
				return false;
			std::this_thread::yield();
		}
		return true;
	}

	static inline quint16 _plainPort = 0;

private:
	std::vector<std::thread> _threads;
	int _count = 0;
	std::atomic<int> _ready{ 0 };
	std::atomic<bool> _stop{ false };
	std::atomic<qint64> _received{ 0 };
};

// Runs `work` in the network thread while the main thread serves events: a
// connection being made there may be waiting for the main thread.
void inNetworkThread(const std::function<void()>& work)
{
	std::atomic<bool> done{ false };
	QMetaObject::invokeMethod(g_webServer, [&]() {
		work();
		done = true;
	}, Qt::QueuedConnection);
	while (!done)
		QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The API objects of the web server's WebSocket connections, in its thread.
QList<OrvexAPI*> webSocketApis()
{
	QList<OrvexAPI*> apis;
	inNetworkThread([&apis]() {
		for (WebSocketClient* client : g_webServer->findChildren<WebSocketClient*>())
			apis.append(client->findChild<OrvexAPI*>());
	});
	return apis;
}

const QJsonObject& message64k()
{
	static const QJsonObject message{ { "success", true }, { "command", "text" }, { "tan", 0 },
		{ "info", QString(64 * 1024 - 64, 'm') } };
	return message;
}

constexpr int kBatch = 16;

// 64 KiB text messages to one WebSocket client, batches of them written by
// `sendBatch` in the network thread; `size` bytes arrive per message.
void sendToWebSocket(benchmark::State& state, qint64 size, const std::function<void(OrvexAPI*, QTcpSocket*)>& sendBatch)
{
	Drain drain(1, true);
	if (!drain.waitReady() || !waitEvents([]() { return webSocketApis().size() == 1; }))
	{
		state.SkipWithError("no client");
		return;
	}
	OrvexAPI* api = webSocketApis().first();
	QTcpSocket* socket = nullptr;
	inNetworkThread([&socket]() { socket = g_webServer->findChildren<QTcpSocket*>().value(0); });
	qint64 sent = 0;
	for (auto _ : state)
	{
		QMetaObject::invokeMethod(g_webServer, [&]() { sendBatch(api, socket); }, Qt::BlockingQueuedConnection);
		sent += kBatch * size;
		if (!drain.waitReceived(sent))
		{
			state.SkipWithError("messages did not arrive");
			return;
		}
	}
	state.SetBytesProcessed(sent);
	state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

// The whole way of a message: the API object's signal, the text of the JSON
// object, frames, the bounds on what waits unsent (the client's own and the
// server's for all its clients), write.
void BM_WebSocketText64K(benchmark::State& state)
{
	sendToWebSocket(state, JsonUtils::messageText(message64k()).size() + 1 + 4, [](OrvexAPI* api, QTcpSocket*) {
		for (int i = 0; i < kBatch; ++i)
			emit api->SignalCallbackJsonMessage(message64k());
	});
}
BENCHMARK(BM_WebSocketText64K)->UseRealTime();

// The WebSocket layer alone: the same bytes as the plain baseline cut into
// frames and written to the WebSocket connection's socket.
void BM_WebSocketFrames64K(benchmark::State& state)
{
	const QByteArray bytes = JsonUtils::messageText(message64k()) + "\n";
	sendToWebSocket(state, bytes.size() + 4, [&bytes](OrvexAPI*, QTcpSocket* socket) {
		for (int i = 0; i < kBatch; ++i)
		{
			for (const QByteArray& frame : WebSocketClient::makeFrames(WebSocketFrames::Text, bytes.constData(), bytes.size()))
				socket->write(frame);
		}
		socket->flush();
	});
}
BENCHMARK(BM_WebSocketFrames64K)->UseRealTime();

// The baseline: the same bytes written on a plain QTcpSocket from the network thread.
void BM_PlainSocketText64K(benchmark::State& state)
{
	QTcpServer* server = nullptr;
	QList<QTcpSocket*>* accepted = new QList<QTcpSocket*>;
	QMetaObject::invokeMethod(g_webServer, [&]() {
		server = new QTcpServer;
		server->listen(QHostAddress::LocalHost, 0);
		Drain::_plainPort = server->serverPort();
		QObject::connect(server, &QTcpServer::newConnection, server, [server, accepted]() {
			while (QTcpSocket* socket = server->nextPendingConnection())
				accepted->append(socket);
		});
	}, Qt::BlockingQueuedConnection);

	{
		Drain drain(1, false);
		drain.waitReady();
		bool have = false;
		waitEvents([&]() {
			inNetworkThread([&]() { have = !accepted->isEmpty(); });
			return have;
		});
		const QByteArray bytes = JsonUtils::messageText(message64k()) + "\n";
		qint64 sent = 0;
		for (auto _ : state)
		{
			QMetaObject::invokeMethod(g_webServer, [&]() {
				QTcpSocket* socket = accepted->first();
				for (int i = 0; i < kBatch; ++i)
					socket->write(bytes);
				socket->flush();
			}, Qt::BlockingQueuedConnection);
			sent += kBatch * bytes.size();
			if (!drain.waitReceived(sent))
			{
				state.SkipWithError("bytes did not arrive");
				break;
			}
		}
		state.SetBytesProcessed(sent);
		state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
	}
	QMetaObject::invokeMethod(g_webServer, [server, accepted]() {
		delete server;
		delete accepted;
	}, Qt::BlockingQueuedConnection);
}
BENCHMARK(BM_PlainSocketText64K)->UseRealTime();

// ---------------------------------------------------------------- reading frames

QByteArray maskedFrame1MiB()
{
	const qsizetype size = 1024 * 1024;
	QByteArray frame = QByteArray::fromHex("817f0000000000100000") + QByteArray("\x11\x22\x33\x44", 4);
	frame.append(QByteArray(size, 'a'));
	return frame;
}

void BM_ReadMaskedFrame1MiB(benchmark::State& state)
{
	const QByteArray frame = maskedFrame1MiB();
	QByteArray payload;
	for (auto _ : state)
	{
		WebSocketFrames::FrameHeader header;
		WebSocketFrames::readFrameHeader(frame.constData(), frame.size(), header);
		payload.resize(static_cast<qsizetype>(header.payloadLength));
		WebSocketFrames::unmaskCopy(payload.data(), frame.constData() + header.size, payload.size(), header.mask);
		benchmark::DoNotOptimize(payload.data());
	}
	state.SetBytesProcessed(state.iterations() * (frame.size() - 14));
}
BENCHMARK(BM_ReadMaskedFrame1MiB);

void BM_Memcpy1MiB(benchmark::State& state)
{
	const QByteArray frame = maskedFrame1MiB();
	QByteArray payload(frame.size() - 14, Qt::Uninitialized);
	for (auto _ : state)
	{
		std::memcpy(payload.data(), frame.constData() + 14, static_cast<size_t>(payload.size()));
		benchmark::DoNotOptimize(payload.data());
	}
	state.SetBytesProcessed(state.iterations() * payload.size());
}
BENCHMARK(BM_Memcpy1MiB);

// ---------------------------------------------------------------- pictures

// A picture like a video frame: smooth gradients with a few sharp-edged
// areas and a little noise, different for each seed.
Image<ColorRgb> testPicture(int width, int height, int seed)
{
	Image<ColorRgb> image(width, height);
	uint8_t* pixels = image.rawData();
	uint32_t noise = 12345u + static_cast<uint32_t>(seed);
	for (int y = 0; y < height; ++y)
	{
		for (int x = 0; x < width; ++x)
		{
			noise = noise * 1664525u + 1013904223u;
			const int grain = static_cast<int>(noise >> 29);
			uint8_t* p = pixels + (static_cast<size_t>(y) * width + x) * 3;
			const bool box = ((x / (width / 8)) + (y / (height / 6)) + seed) % 5 == 0;
			p[0] = static_cast<uint8_t>((box ? 220 : x * 255 / width) + grain);
			p[1] = static_cast<uint8_t>((box ? 40 : y * 255 / height) + grain);
			p[2] = static_cast<uint8_t>(((x + y) * 128 / (width + height) + seed * 40) + grain);
		}
	}
	return image;
}

// The bare encoder with the live stream's settings: quality 75, fast DCT;
// full size 4:4:4, or every second row 4:2:2 for wide pictures. Run in the
// network thread through the same hop as the pictures below.
void BM_BareTjCompress(benchmark::State& state)
{
	const int width = static_cast<int>(state.range(0));
	const int height = static_cast<int>(state.range(1));
	const bool half = width > 800;
	Image<ColorRgb> pictures[2] = { testPicture(width, height, 0), testPicture(width, height, 1) };
	int turn = 0;
	for (auto _ : state)
	{
		Image<ColorRgb>& image = pictures[turn++ % 2];
		unsigned long size = 0;
		QMetaObject::invokeMethod(g_webServer, [&]() {
			tjhandle handle = tjInitCompress();
			unsigned char* jpeg = nullptr;
			tjCompress2(handle, image.rawData(), width, (half ? 2 : 1) * width * 3, half ? height / 2 : height, TJPF_RGB,
				&jpeg, &size, half ? TJSAMP_422 : TJSAMP_444, 75, TJFLAG_FASTDCT);
			tjFree(jpeg);
			tjDestroy(handle);
		}, Qt::BlockingQueuedConnection);
		benchmark::DoNotOptimize(size);
	}
}
BENCHMARK(BM_BareTjCompress)->Args({ 1280, 720 })->Args({ 1920, 1080 })->Unit(benchmark::kMillisecond)->UseRealTime();

// Encode, frames and write of one new picture per iteration to `clients`
// WebSocket clients, in the network thread.
void BM_WebSocketPicture(benchmark::State& state)
{
	const int width = static_cast<int>(state.range(0));
	const int height = static_cast<int>(state.range(1));
	const int clients = static_cast<int>(state.range(2));
	Drain drain(clients, true);
	if (!drain.waitReady() || !waitEvents([clients]() { return webSocketApis().size() == clients; }))
	{
		state.SkipWithError("no clients");
		return;
	}
	const QList<OrvexAPI*> apis = webSocketApis();
	// two pictures in turn: each iteration is a new picture, as from a capture
	Image<ColorRgb> pictures[2] = { testPicture(width, height, 0), testPicture(width, height, 1) };
	qint64 frameBytes[2] = { 0, 0 };
	for (int i = 0; i < 2; ++i)
	{
		for (const QByteArray& frame : WebSocketClient::jpegOf(pictures[i], width > 800).frames)
			frameBytes[i] += frame.size();
	}
	int turn = 0;
	qint64 expected = 0;
	for (auto _ : state)
	{
		Image<ColorRgb> picture = pictures[turn % 2];
		expected += frameBytes[turn % 2] * clients;
		++turn;
		QMetaObject::invokeMethod(g_webServer, [&apis, picture]() {
			for (OrvexAPI* api : apis)
				emit api->SignalCallbackBinaryImageMessage(picture);
		}, Qt::BlockingQueuedConnection);
	}
	// every picture reached every client: none was skipped for a backlog
	if (!drain.waitReceived(expected))
		state.SkipWithError("pictures were skipped");
	state.counters["clients"] = clients;
	state.counters["jpeg_bytes"] = static_cast<double>(frameBytes[0]);
}
BENCHMARK(BM_WebSocketPicture)
	->Args({ 1280, 720, 1 })
	->Args({ 1920, 1080, 1 })
	->Args({ 1280, 720, 4 })
	->Unit(benchmark::kMillisecond)
	->UseRealTime();

// ---------------------------------------------------------------- request bodies of many clients

// The heap in use: the sanitizer's count in the sanitizer build, malloc's otherwise.
int64_t heapInUse()
{
	if (__sanitizer_get_current_allocated_bytes != nullptr)
		return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
	const struct mallinfo2 info = mallinfo2();
	return static_cast<int64_t>(info.uordblks + info.hblkhd);
}


int webConnections()
{
	int count = 0;
	inNetworkThread([&count]() { count = g_webServer->findChildren<QtHttpClientWrapper*>().size(); });
	return count;
}

// state.range(0) connections from 8 addresses each send all but 100 bytes of
// a declared 10 MiB body and wait, with the bound on the bodies being read
// by all connections together set to state.range(1) MiB (0: no such bound,
// the baseline). Counters: the highest heap above the start while they
// wait, and the connections refused with 503.
void BM_PartialBodies(benchmark::State& state)
{
	constexpr qint64 kBody = 10 * 1024 * 1024;
	const int count = static_cast<int>(state.range(0));
	HttpLimits limits;
	limits.maxBodyTotal = state.range(1) > 0 ? state.range(1) * 1024 * 1024 : std::numeric_limits<qint64>::max() / 2;
	inNetworkThread([&limits]() { g_webServer->setLimits(limits); });

	double peakMiB = 0;
	int refused = 0;
	for (auto _ : state)
	{
		const int64_t before = heapInUse();
		std::atomic<int64_t> peak{ before };
		std::atomic<bool> sampling{ true };
		std::thread sampler([&]() {
			while (sampling)
			{
				peak = std::max<int64_t>(peak, heapInUse());
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
		});
		std::vector<std::unique_ptr<testsupport::PartialBodySender>> senders;
		runBeside([&]() {
			for (int i = 0; i < count; ++i)
				senders.push_back(std::make_unique<testsupport::PartialBodySender>(g_webPort, 1 + i % 8, kBody, kBody - 100));
			QElapsedTimer clock;
			clock.start();
			bool done = false;
			while (!done && clock.elapsed() < 300000)
			{
				done = true;
				for (auto& sender : senders)
					done = sender->pump() && done;
				if (!done)
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			refused = 0;
			for (auto& sender : senders)
				refused += sender->refused() ? 1 : 0;
		});
		// what the server holds for them once all was sent
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		sampling = false;
		sampler.join();
		peakMiB = static_cast<double>(peak - before) / (1024.0 * 1024.0);
		senders.clear();
		waitEvents([]() { return webConnections() == 0; }, 60000);
	}
	state.counters["heap_peak_MiB"] = peakMiB;
	state.counters["refused_503"] = refused;

	inNetworkThread([]() { g_webServer->setLimits(HttpLimits()); });
}
BENCHMARK(BM_PartialBodies)->Args({ 32, 0 })->Args({ 32, 64 })->Args({ 256, 64 })->Iterations(1)->UseRealTime();

// ---------------------------------------------------------------- streams beside a flood

// A raw loopback socket from 127.0.0.`fromLast`, upgraded to a WebSocket,
// non-blocking; -1 when that failed.
int rawWebSocket(int fromLast, bool smallReceiveBuffer)
{
	const int fd = testsupport::connectFrom(g_webPort, testsupport::loopbackHost(fromLast), smallReceiveBuffer);
	if (fd < 0)
		return -1;
	const QByteArray upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
							   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
	QByteArray reply;
	char c = 0;
	if (::send(fd, upgrade.constData(), static_cast<size_t>(upgrade.size()), MSG_NOSIGNAL) != upgrade.size())
		reply = "failed";
	while (!reply.endsWith("\r\n\r\n") && !reply.startsWith("failed"))
	{
		pollfd poller{ fd, POLLIN, 0 };
		if (::poll(&poller, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1)
			reply = "failed";
		else
			reply += c;
	}
	if (!reply.startsWith("HTTP/1.1 101") || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
	{
		::close(fd);
		return -1;
	}
	return fd;
}

// Takes what arrived on a non-blocking socket; false when it ended.
bool receive(int fd, QByteArray& buffer)
{
	char bytes[65536];
	for (;;)
	{
		const ssize_t got = ::recv(fd, bytes, sizeof(bytes), 0);
		if (got > 0)
		{
			buffer.append(bytes, got);
			continue;
		}
		return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
	}
}

// The complete messages of a server's frames at the front of `buffer`, taken out.
QList<QByteArray> takeMessages(QByteArray& buffer, QByteArray& partial)
{
	QList<QByteArray> messages;
	WebSocketFrames::FrameHeader header;
	while (WebSocketFrames::readFrameHeader(buffer.constData(), buffer.size(), header)
		&& static_cast<quint64>(buffer.size() - header.size) >= header.payloadLength)
	{
		const qsizetype length = static_cast<qsizetype>(header.payloadLength);
		if (header.opcode <= WebSocketFrames::Binary)
		{
			partial += buffer.mid(header.size, length);
			if (header.fin)
				messages.append(std::exchange(partial, QByteArray()));
		}
		buffer.remove(0, header.size + length);
	}
	return messages;
}

// Each iteration, 100 ms apart: one "sysinfo" over JSON TCP, then one over
// WebSocket, while a WebSocket takes the LED colour stream every 100 ms and
// state.range(0) WebSockets from 127.0.0.2-8 ask for the schema without
// pause and never read (0: the baseline). The flooders are fed from a thread
// of their own, as peers of their own would send: copying their requests
// does not delay the measuring client. Counters: the latencies of both (p50
// and the largest), the stream's messages a second, and the most the server
// took on for one flooder (its buffers and the kernel's).
//
// state.range(1) = 1 runs the server as it was before WebSocket clients were
// held back early: the kernel's own send buffer (megabytes on loopback) and a
// read backlog of 1 MiB.
void BM_SysinfoBesideWebSocketFlood(benchmark::State& state)
{
	const int count = static_cast<int>(state.range(0));
	HttpLimits limits;
	if (state.range(1) == 1)
	{
		limits.kernelSendBuffer = 0;
		limits.readBacklog = 1024 * 1024;
	}
	inNetworkThread([&limits]() { g_webServer->setLimits(limits); });
	runBeside([&]() {
		QByteArray flood;
		for (int i = 0; i < 64; ++i)
			flood += maskedText(R"({"command":"config","subcommand":"getschema"})");
		std::vector<int> flooders;
		std::vector<qsizetype> offsets(count, 0);
		for (int i = 0; i < count; ++i)
		{
			const int fd = rawWebSocket(2 + i % 7, true);
			if (fd < 0)
			{
				state.SkipWithError("a flooder could not connect");
				break;
			}
			flooders.push_back(fd);
		}
		const int json = testsupport::connectFrom(g_jsonPort, testsupport::loopbackHost(10), false);
		const int ws = rawWebSocket(11, false);
		const int stream = rawWebSocket(12, false);
		if (json < 0 || ws < 0 || stream < 0 || ::fcntl(json, F_SETFL, ::fcntl(json, F_GETFL) | O_NONBLOCK) != 0)
			state.SkipWithError("a client could not connect");
		const QByteArray start = maskedText(R"({"command":"ledcolors","subcommand":"ledstream-start","interval":100})");
		::send(stream, start.constData(), static_cast<size_t>(start.size()), MSG_NOSIGNAL);

		// the flooders write whenever their sockets take more
		std::atomic<bool> flooding = true;
		std::thread feeder([&]() {
			std::vector<pollfd> pollers;
			for (int fd : flooders)
				pollers.push_back({ fd, POLLOUT, 0 });
			while (flooding.load())
			{
				for (size_t i = 0; i < flooders.size(); ++i)
					testsupport::sendRepeating(flooders[i], flood, offsets[i]);
				::poll(pollers.data(), pollers.size(), 10);
			}
		});

		QByteArray streamIn;
		QByteArray streamPartial;
		qint64 streamed = 0;
		bool failed = false;
		const auto takeStream = [&]() {
			failed = !receive(stream, streamIn) || failed;
			for (const QByteArray& message : takeMessages(streamIn, streamPartial))
				streamed += message.contains("ledstream-update") ? 1 : 0;
		};
		// waits for a reply on `fd`, the stream taken meanwhile; its latency, or -1
		QElapsedTimer clock;
		clock.start();
		const auto ask = [&](int fd, const QByteArray& request, bool webSocket) -> qint64 {
			const qint64 sentAt = clock.nsecsElapsed();
			if (::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) != request.size())
				return -1;
			QByteArray in;
			QByteArray partial;
			while (clock.nsecsElapsed() - sentAt < 60'000'000'000LL)
			{
				pollfd poller{ fd, POLLIN, 0 };
				::poll(&poller, 1, 1);
				if (!receive(fd, in))
					return -1;
				const bool answered = webSocket ? !takeMessages(in, partial).isEmpty() : in.contains('\n');
				if (answered)
					return clock.nsecsElapsed() - sentAt;
				takeStream();
			}
			return -1;
		};

		std::vector<qint64> jsonLatencies;
		std::vector<qint64> wsLatencies;
		const qint64 streamFrom = clock.nsecsElapsed();
		qint64 nextAt = streamFrom;
		for (auto _ : state)
		{
			while (clock.nsecsElapsed() < nextAt)
			{
				takeStream();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			nextAt += 100'000'000;
			const qint64 overJson = ask(json, "{\"command\":\"sysinfo\",\"tan\":1}\n", false);
			const qint64 overWs = ask(ws, maskedText(R"({"command":"sysinfo","tan":2})"), true);
			if (overJson < 0 || overWs < 0 || failed)
			{
				state.SkipWithError("a reply did not arrive");
				break;
			}
			jsonLatencies.push_back(overJson);
			wsLatencies.push_back(overWs);
		}
		const double seconds = static_cast<double>(clock.nsecsElapsed() - streamFrom) / 1e9;
		flooding = false;
		feeder.join();

		// what the server holds for each flooder, before they are gone
		qint64 most = 0;
		QMetaObject::invokeMethod(g_webServer, [&most]() {
			for (QTcpSocket* socket : g_webServer->findChildren<QTcpSocket*>())
				most = std::max(most, socket->bytesToWrite() + SocketState::unsentBytes(socket->socketDescriptor()));
		}, Qt::BlockingQueuedConnection);
		state.counters["most_taken_on_KiB"] = static_cast<double>(most) / 1024.0;

		for (int fd : flooders)
			::close(fd);
		for (int fd : { json, ws, stream })
			::close(fd);

		const auto counters = [&state](const char* name, std::vector<qint64>& latencies) {
			std::sort(latencies.begin(), latencies.end());
			if (latencies.empty())
				return;
			state.counters[std::string(name) + "_p50_ms"] = static_cast<double>(latencies[latencies.size() / 2]) / 1e6;
			state.counters[std::string(name) + "_max_ms"] = static_cast<double>(latencies.back()) / 1e6;
		};
		counters("json", jsonLatencies);
		counters("ws", wsLatencies);
		state.counters["stream_per_s"] = seconds > 0 ? static_cast<double>(streamed) / seconds : 0.0;
	});
	waitEvents([]() { return webConnections() == 0; }, 60000);
	inNetworkThread([]() { g_webServer->setLimits(HttpLimits()); });
}
BENCHMARK(BM_SysinfoBesideWebSocketFlood)
	->Args({ 0, 0 })
	->Args({ 200, 1 })
	->Args({ 200, 0 })
	->ArgNames({ "flooders", "as_before" })
	->Iterations(50)
	->UseRealTime();

// Until `condition` holds (the counters the network thread writes), at most 10 s.
template <typename Condition>
bool spinUntil(Condition condition)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!condition())
	{
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	return true;
}

// Each iteration, 48 connections from 127.0.0.2-49 that never say a word
// are opened, until the server has taken every one, then closed, until it
// has seen every one end: on the secure server (state.range(0) = 1), against
// the plain one. A connection that never speaks costs the secure server no
// more than the plain one (no TLS context before the client's first bytes),
// so a flood of them does not starve the clients already there.
void BM_SilentConnections(benchmark::State& state)
{
	const int server = static_cast<int>(state.range(0));
	const quint16 port = server == 1 ? g_tlsPort : g_webPort;
	constexpr int kConnections = 48;
	for (auto _ : state)
	{
		const int taken = g_taken[server].load();
		const int ended = g_ended[server].load();
		std::vector<int> sockets;
		for (int i = 0; i < kConnections; ++i)
		{
			const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in from{};
			from.sin_family = AF_INET;
			from.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(i));
			sockaddr_in to{};
			to.sin_family = AF_INET;
			to.sin_port = htons(port);
			to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0
				|| ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
			{
				::close(fd);
				state.SkipWithError("could not connect");
				break;
			}
			sockets.push_back(fd);
		}
		const bool allTaken = spinUntil([&]() { return g_taken[server].load() - taken >= static_cast<int>(sockets.size()); });
		for (const int fd : sockets)
			::close(fd);
		const bool allEnded = spinUntil([&]() { return g_ended[server].load() - ended >= static_cast<int>(sockets.size()); });
		if (!allTaken || !allEnded)
		{
			state.SkipWithError("the server did not take or end every connection");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * kConnections);
}
BENCHMARK(BM_SilentConnections)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
	QCoreApplication app(argc, argv);
	benchmark::Initialize(&argc, argv);

	bench::DaemonCore daemon;
	if (!daemon.start())
	{
		std::fprintf(stderr, "instance 0 did not start\n");
		return 1;
	}
	const QString dataPath = daemon.path();

	g_jsonPort = freePort();
	g_webPort = freePort();
	auto netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance("NETWORK"));
	auto* jsonServer = new JsonServer(netOrigin, QJsonDocument(QJsonObject{ { "port", g_jsonPort } }));
	g_webServer = new WebServer(netOrigin,
		QJsonDocument(QJsonObject{ { "document_root", "" }, { "port", g_webPort }, { "sslPort", freePort() } }), false,
		dataPath);
	// (on the pair the daemon made at its start)
	g_tlsPort = freePort();
	auto* tlsServer = new WebServer(netOrigin,
		QJsonDocument(QJsonObject{ { "document_root", "" }, { "port", freePort() }, { "sslPort", g_tlsPort } }), true,
		dataPath);
	QThread networkThread;
	g_networkThread = &networkThread;
	networkThread.setObjectName("NetworkThread");
	jsonServer->moveToThread(&networkThread);
	g_webServer->moveToThread(&networkThread);
	tlsServer->moveToThread(&networkThread);
	QObject::connect(&networkThread, &QThread::started, g_webServer, &WebServer::initServer);
	QObject::connect(&networkThread, &QThread::started, tlsServer, &WebServer::initServer);
	networkThread.start();
	// the connections each server takes and sees end, counted as it goes
	std::atomic<bool> counting = false;
	QMetaObject::invokeMethod(tlsServer, [&counting, tlsServer]() {
		const WebServer* servers[2] = { g_webServer, tlsServer };
		for (int i = 0; i < 2; ++i)
		{
			for (QtHttpServer* http : servers[i]->findChildren<QtHttpServer*>())
			{
				QObject::connect(http, &QtHttpServer::clientConnected, http, [i]() { ++g_taken[i]; }, Qt::DirectConnection);
				QObject::connect(http, &QtHttpServer::clientDisconnected, http, [i]() { ++g_ended[i]; }, Qt::DirectConnection);
			}
		}
		counting = true;
	}, Qt::QueuedConnection);
	waitEvents([&]() { return counting.load(); });

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	// the servers' API objects may still wait for the main thread: keep its events running
	QMetaObject::invokeMethod(jsonServer, [jsonServer, tlsServer, &networkThread]() {
		delete tlsServer;
		delete g_webServer;
		delete jsonServer;
		networkThread.quit();
	}, Qt::QueuedConnection);
	waitEvents([&]() { return networkThread.isFinished(); });
	networkThread.wait();
	daemon.stop();
	return 0;
}
