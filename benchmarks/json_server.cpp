// Requests per second and latency of the JSON TCP server over loopback, for
// "help" (answered inside the API object) and "clear" (a queued order to the
// instance), with 1 and with 20 clients that each keep one request in flight.
// The baseline is a trivial newline echo server over the same Qt socket
// classes in a thread of its own: the ceiling of the transport itself.
//
// The daemon core runs in the main thread as in the program; the clients run
// in a thread of their own.

#include <api/AccessManager.h>
#include <api/OrvexAPI.h>
#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <json-utils/MessageText.h>
#include <jsonserver/JsonServer.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include "BenchDaemon.h"
#include "BenchMain.h"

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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

quint16 g_jsonPort = 0;
quint16 g_echoPort = 0;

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

// The clients run in a thread of their own with blocking sockets, while the
// main thread serves the daemon core's events (the API objects ask the
// instance manager there), so neither side steals the other's thread.
void clientLoop(benchmark::State& state, quint16 port, const QByteArray& request)
{
	const int count = static_cast<int>(state.range(0));
	std::vector<std::unique_ptr<QTcpSocket>> clients;
	for (int i = 0; i < count; ++i)
	{
		clients.push_back(std::make_unique<QTcpSocket>());
		clients.back()->connectToHost(QHostAddress::LocalHost, port);
		if (!clients.back()->waitForConnected(10000))
		{
			state.SkipWithError("clients could not connect");
			return;
		}
		clients.back()->setSocketOption(QAbstractSocket::LowDelayOption, 1);
	}

	std::vector<qint64> latencies;
	std::vector<qint64> sentAt(count);
	QElapsedTimer clock;
	clock.start();

	for (auto _ : state)
	{
		for (int i = 0; i < count; ++i)
		{
			sentAt[i] = clock.nsecsElapsed();
			clients[i]->write(request);
			clients[i]->flush();
		}
		for (int i = 0; i < count; ++i)
		{
			while (!clients[i]->canReadLine())
			{
				if (!clients[i]->waitForReadyRead(10000))
				{
					state.SkipWithError("a reply did not arrive");
					return;
				}
			}
			clients[i]->readLine();
			latencies.push_back(clock.nsecsElapsed() - sentAt[i]);
		}
	}

	std::sort(latencies.begin(), latencies.end());
	const size_t p99 = latencies.empty() ? 0 : std::min(latencies.size() - 1, latencies.size() * 99 / 100);
	state.counters["requests/s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
	state.counters["p99_us"] = latencies.empty() ? 0.0 : static_cast<double>(latencies[p99]) / 1000.0;
	state.counters["p50_us"] = latencies.empty() ? 0.0 : static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
}

void runClients(benchmark::State& state, quint16 port, const QByteArray& request)
{
	std::atomic<bool> finished{ false };
	std::thread clients([&]() {
		clientLoop(state, port, request);
		finished = true;
		// wakes the main thread's event loop
		QMetaObject::invokeMethod(qApp, []() {}, Qt::QueuedConnection);
	});
	while (!finished)
		QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
	clients.join();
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

} // namespace

int main(int argc, char** argv)
{
	benchsupport::StdoutForResults output;
	QCoreApplication app(argc, argv);
	if (!output.initialize(argc, argv))
		return 1;

	QTemporaryDir dir;
	std::unique_ptr<OrvexiumDaemon> daemon = benchsupport::startDaemonCore(dir);
	if (daemon == nullptr)
		return 1;

	QTcpServer probe;
	probe.listen(QHostAddress::LocalHost, 0);
	g_jsonPort = probe.serverPort();
	probe.close();

	auto netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance("NETWORK"));
	auto* server = new JsonServer(netOrigin, QJsonDocument(QJsonObject{ { "port", g_jsonPort } }));
	QThread networkThread;
	networkThread.setObjectName("NetworkThread");
	server->moveToThread(&networkThread);
	networkThread.start();

	auto* echo = new EchoServer;
	QThread echoThread;
	echo->moveToThread(&echoThread);
	echoThread.start();

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	QMetaObject::invokeMethod(echo, [echo]() { delete echo; }, Qt::BlockingQueuedConnection);
	echoThread.quit();
	echoThread.wait();
	// the server's API objects may still wait for the main thread: keep its events running
	QMetaObject::invokeMethod(server, [server, &networkThread]() {
		delete server;
		networkThread.quit();
	}, Qt::QueuedConnection);
	benchsupport::waitEvents([&]() { return networkThread.isFinished(); });
	networkThread.wait();
	daemon->freeObjects();
	daemon.reset();
	return 0;
}
