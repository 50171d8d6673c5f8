// Requests per second and latency of the JSON TCP server over loopback, for
// "help" (answered inside the API object) and "clear" (a queued order to the
// instance), with 1 and with 20 clients that each keep one request in flight.
// The baseline is a trivial newline echo server over the same Qt socket
// classes in a thread of its own: the ceiling of the transport itself. The
// cost of queuing one reply, with the bound on a client's unsent replies, is
// measured against a plain write of the same text. The latency of a
// "sysinfo" from one client while 120 clients from 4 other addresses ask for
// the schema without pause and never read, against the same without them;
// and while 1,000 addresses the origin rule refuses send 700,000 datagrams a
// second to instance 0's raw UDP server (target: p99 below 1 s), against the
// same without the flood.
//
// The daemon core runs in the main thread as in the program; the clients run
// in a thread of their own.

#include "BenchDaemon.h"

#include <api/AccessManager.h>
#include <api/OrvexAPI.h>
#include <api/ReplyOrder.h>
#include <base/InstanceConfig.h>
#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <json-utils/MessageText.h>
#include <jsonserver/JsonClientConnection.h>
#include <jsonserver/JsonServer.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>
#include <utils/SendBudget.h>

#include <common/RefusedUdpFlood.h>
#include <common/SlowReaderSocket.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

quint16 g_jsonPort = 0;
quint16 g_echoPort = 0;
quint16 g_rawUdpPort = 0;

// Echoes every line back: the least a line server over QTcpServer can do.
class EchoServer : public QObject
{
public:
	EchoServer()
	{
		_server.listen(QHostAddress::LocalHost, 0);
		g_echoPort = _server.serverPort();
		connect(&_server, &QTcpServer::newConnection, this, [this]() {
			while (QTcpSocket* socket = _server.nextPendingConnection())
			{
				connect(socket, &QTcpSocket::readyRead, socket, [socket]() {
					while (socket->canReadLine())
						socket->write(socket->readLine());
				});
				connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
			}
		});
	}

private:
	QTcpServer _server{ this };
};

void runClients(benchmark::State& state, quint16 port, const QByteArray& request)
{
	// the clients in a thread of their own, while the main thread serves the
	// daemon core's events (the API objects ask the instance manager there)
	bench::runBeside([&]() { bench::clientLoop(state, port, bench::lineProtocol(request)); });
}

void BM_EchoCeiling(benchmark::State& state)
{
	runClients(state, g_echoPort, "{\"command\":\"help\",\"tan\":1}\n");
}
BENCHMARK(BM_EchoCeiling)->Arg(1)->Arg(20)->UseRealTime();

void BM_JsonHelp(benchmark::State& state)
{
	runClients(state, g_jsonPort, "{\"command\":\"help\",\"tan\":1}\n");
}
BENCHMARK(BM_JsonHelp)->Arg(1)->Arg(20)->UseRealTime();

void BM_JsonClear(benchmark::State& state)
{
	runClients(state, g_jsonPort, "{\"command\":\"clear\",\"priority\":150,\"tan\":2}\n");
}
BENCHMARK(BM_JsonClear)->Arg(1)->Arg(20)->UseRealTime();

// The request pipeline alone, without the transport: one API object in the
// instance manager's thread answering "help" and "clear" (parse, both schema
// checks, gates, handler, reply text). Shows how much of a request's cost the
// transport leaves to the API.
void BM_ApiInProcess(benchmark::State& state, const char* request)
{
	OrvexAPI api(QStringLiteral("127.0.0.1"), Logger::getInstance("BENCH"), true, nullptr, false);
	qint64 bytes = 0;
	QObject::connect(&api, &OrvexAPI::SignalCallbackJsonMessage,
		[&bytes](const QJsonObject& reply) { bytes += JsonUtils::messageText(reply).size(); });
	api.init();
	const QString text = QString::fromUtf8(request);
	for (auto _ : state)
		api.handleMessage(text, QString());
	benchmark::DoNotOptimize(bytes);
	if (bytes == 0)
		state.SkipWithError("no reply");
}
BENCHMARK_CAPTURE(BM_ApiInProcess, help, "{\"command\":\"help\",\"tan\":1}\n");
BENCHMARK_CAPTURE(BM_ApiInProcess, clear, "{\"command\":\"clear\",\"priority\":150,\"tan\":2}\n");

// A client's replies kept in the order of its requests (ReplyOrder): 64
// replies of "sysinfo"'s size, one per request, handed on with nothing
// waiting (the way of every reply) and behind a device's answer that comes
// after them (each held, its size counted, then sent), against the
// transport's function called straight, as the API did before it kept the
// order. The transport's function only counts.
enum class ReplyWay
{
	Straight,
	InOrder,
	BehindAnAnswer
};

void BM_ReplyOrder(benchmark::State& state, ReplyWay way)
{
	QJsonObject info;
	for (int i = 0; i < 40; ++i)
		info.insert(QStringLiteral("key%1").arg(i), QStringLiteral("a value of the system's description %1").arg(i));
	const QJsonObject reply{ { "success", true }, { "command", "sysinfo" }, { "tan", 1 }, { "info", info } };
	constexpr int REPLIES = 64;

	qint64 sent = 0;
	const std::function<void(const QJsonObject&)> sink = [&sent](const QJsonObject&) { ++sent; };
	ReplyOrder order;
	order.setSink(sink);
	for (auto _ : state)
	{
		quint64 place = 0;
		if (way == ReplyWay::BehindAnAnswer)
		{
			const ReplyOrder::Request asking(order);
			place = order.hold();
		}
		for (int i = 0; i < REPLIES; ++i)
		{
			if (way == ReplyWay::Straight)
			{
				sink(reply);
				continue;
			}
			const ReplyOrder::Request request(order);
			order.send(reply);
		}
		if (way == ReplyWay::BehindAnAnswer)
		{
			const ReplyOrder::Answer answering(order, place);
			order.send(reply);
		}
	}
	benchmark::DoNotOptimize(sent);
	state.SetItemsProcessed(state.iterations() * REPLIES);
}
BENCHMARK_CAPTURE(BM_ReplyOrder, baseline_straight, ReplyWay::Straight);
BENCHMARK_CAPTURE(BM_ReplyOrder, in_order, ReplyWay::InOrder);
BENCHMARK_CAPTURE(BM_ReplyOrder, behind_an_answer, ReplyWay::BehindAnAnswer);

// Queuing one reply on a client's socket: JsonClientConnection::sendMessage
// (reply text, the bound on unsent bytes, the write), also with the server's
// bound on what waits for all its clients (the account counted at every
// write, 256 other clients in it), against the baseline of the same text
// written straight to the socket, which is all sendMessage did before it had
// the bounds. A thread drains the client's end; all flush every 64 replies.
enum class QueueBy
{
	PlainWrite,
	Connection,
	ConnectionInBudget
};

void BM_QueueReply(benchmark::State& state, QueueBy by)
{
	QTcpServer listener;
	listener.listen(QHostAddress::LocalHost, 0);
	const quint16 port = listener.serverPort();
	std::thread drain([port]() {
		QTcpSocket client;
		client.connectToHost(QHostAddress::LocalHost, port);
		if (!client.waitForConnected(10000))
			return;
		while (client.state() == QAbstractSocket::ConnectedState)
		{
			client.waitForReadyRead(100);
			client.readAll();
		}
	});
	QTcpSocket* socket = listener.waitForNewConnection(10000) ? listener.nextPendingConnection() : nullptr;
	if (socket == nullptr)
	{
		drain.join();
		state.SkipWithError("the reader did not connect");
		return;
	}

	const QJsonObject reply{ { "success", true }, { "command", "help" }, { "tan", 1 },
		{ "info", QJsonObject{ { "available_commands", QString(200, QLatin1Char('x')) } } } };
	{
		SendBudget budget(Logger::getInstance("BENCH"));
		std::vector<std::unique_ptr<SendBudget::Account>> others;
		for (int i = 0; i < 255; ++i)
			others.push_back(std::make_unique<SendBudget::Account>(&budget, QStringLiteral("other"),
				[]() { return qint64(4096); }, []() {}));
		for (auto& other : others)
			other->update();
		JsonClientConnection connection(socket, true, by == QueueBy::ConnectionInBudget ? &budget : nullptr);
		qint64 replies = 0;
		for (auto _ : state)
		{
			if (by != QueueBy::PlainWrite)
				connection.sendMessage(reply);
			else if (socket->state() == QAbstractSocket::ConnectedState)
			{
				QByteArray data = JsonUtils::messageText(reply);
				data.append('\n');
				socket->write(data);
			}
			if (++replies % 64 == 0)
				socket->flush();
		}
		if (socket->state() != QAbstractSocket::ConnectedState)
			state.SkipWithError("the connection closed while measuring");
	}
	socket->abort();
	drain.join();
	delete socket;
}
BENCHMARK_CAPTURE(BM_QueueReply, baseline_plain_write, QueueBy::PlainWrite);
BENCHMARK_CAPTURE(BM_QueueReply, send_message, QueueBy::Connection);
BENCHMARK_CAPTURE(BM_QueueReply, send_message_in_budget, QueueBy::ConnectionInBudget);

// A loopback connection from 127.0.0.`fromLast`; with a receive buffer as
// small as the kernel allows when `smallReceiveBuffer`. -1 when it failed.
int connectFrom(quint16 port, int fromLast, bool smallReceiveBuffer)
{
	return testsupport::connectFrom(port, testsupport::loopbackHost(fromLast), smallReceiveBuffer);
}

// Asks "sysinfo" once per iteration from a client of 127.0.0.6 and records
// how long each reply takes; `beside` runs between the polls of the client
// (it feeds flooders), and `gapMs` pass between a reply and the next request.
// The latency counters, or an error when a reply did not come within a minute.
void measureSysinfo(benchmark::State& state, const std::function<void()>& beside, int gapMs = 0)
{
	const int client = connectFrom(g_jsonPort, 6, false);
	if (client < 0)
	{
		state.SkipWithError("the client could not connect");
		return;
	}
	const QByteArray request = "{\"command\":\"sysinfo\",\"tan\":1}\n";
	std::vector<qint64> latencies;
	QElapsedTimer clock;
	clock.start();
	QByteArray received;
	bool failed = false;
	for (auto _ : state)
	{
		beside();
		const qint64 sentAt = clock.nsecsElapsed();
		if (::send(client, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) != request.size())
		{
			failed = true;
			break;
		}
		while (!received.contains('\n'))
		{
			pollfd poller{ client, POLLIN, 0 };
			if (::poll(&poller, 1, 1) > 0)
			{
				char buffer[65536];
				const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
				if (got <= 0)
				{
					failed = true;
					break;
				}
				received.append(buffer, got);
			}
			beside();
			if (clock.nsecsElapsed() - sentAt > 60'000'000'000LL)
			{
				failed = true;
				break;
			}
		}
		if (failed)
			break;
		latencies.push_back(clock.nsecsElapsed() - sentAt);
		received.remove(0, received.indexOf('\n') + 1);
		if (gapMs > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
	}
	::close(client);
	if (failed)
		state.SkipWithError("a reply did not arrive");
	else
		bench::latencyCounters(state, latencies);
}

// The latency of a "sysinfo" while state.range(0) clients from 127.0.0.2-5
// send "config getschema" (a reply of tens of kilobytes) without pause and
// never read (0: the baseline, nobody else). The flooders are fed between
// the polls of the measured client; they connect anew for each run.
void BM_SysinfoUnderFlood(benchmark::State& state)
{
	bench::runBeside([&]() {
		const int count = static_cast<int>(state.range(0));
		QByteArray flood;
		for (int i = 0; i < 64; ++i)
			flood += "{\"command\":\"config\",\"subcommand\":\"getschema\"}\n";
		std::vector<int> flooders;
		std::vector<qsizetype> offsets(count, 0);
		for (int i = 0; i < count; ++i)
		{
			const int fd = connectFrom(g_jsonPort, 2 + i % 4, true);
			if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
			{
				state.SkipWithError("a flooder could not connect");
				return;
			}
			flooders.push_back(fd);
		}
		const auto feed = [&]() {
			for (size_t i = 0; i < flooders.size(); ++i)
				testsupport::sendRepeating(flooders[i], flood, offsets[i]);
		};

		measureSysinfo(state, feed);
		for (int fd : flooders)
			::close(fd);
	});
}
BENCHMARK(BM_SysinfoUnderFlood)->Arg(0)->Arg(120)->UseRealTime()->Iterations(8);

// The latency of a "sysinfo" every 50 ms while state.range(0) datagrams a
// second from 1,000 refused addresses reach instance 0's raw UDP server (0:
// the baseline, no flood), once the flood has run for a second; "flood/s"
// is the rate the senders reached.
void BM_SysinfoUnderUdpFlood(benchmark::State& state)
{
	bench::runBeside([&]() {
		std::optional<testsupport::RefusedUdpFlood> flood;
		if (state.range(0) > 0)
		{
			flood.emplace(g_rawUdpPort, state.range(0));
			std::this_thread::sleep_for(std::chrono::seconds(1));
		}
		measureSysinfo(state, []() {}, 50);
		state.counters["flood/s"] = flood.has_value() ? flood->stop() : 0.0;
	});
}
BENCHMARK(BM_SysinfoUnderUdpFlood)->Arg(0)->Arg(700000)->UseRealTime()->Iterations(60);

} // namespace

int main(int argc, char** argv)
{
	return bench::runBesideDaemonCore(argc, argv, [](const std::function<void()>& run) {
		bench::JsonServerThread jsonServer;
		g_jsonPort = jsonServer.port();

		auto* echo = new EchoServer;
		QThread echoThread;
		echo->moveToThread(&echoThread);
		echoThread.start();

		run();

		QMetaObject::invokeMethod(echo, [echo]() { delete echo; }, Qt::BlockingQueuedConnection);
		echoThread.quit();
		echoThread.wait();
	},
		[]() {
			// instance 0 takes raw UDP on a free port
			QUdpSocket probe;
			probe.bind(QHostAddress::LocalHost, 0);
			g_rawUdpPort = probe.localPort();
			probe.close();
			InstanceConfig(false, 0).saveSetting(settings::type::rawUdpServer,
				QString::fromUtf8(QJsonDocument(QJsonObject{ { "enable", true }, { "port", g_rawUdpPort }, { "priority", 109 } })
									  .toJson(QJsonDocument::Compact)));
		});
}
