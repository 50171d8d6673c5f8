#pragma once

// What the benchmarks of the network servers share: the daemon core in a
// temporary user data directory (instance 0 runs) whose main-thread events
// are served while clients in another thread measure, and the latency
// counters of request/reply benchmarks.

#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <jsonserver/JsonServer.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/NetOrigin.h>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

// Runs the main thread's events until the condition holds; false after the time.
template <typename Condition>
bool waitEvents(Condition condition, int timeoutMs = 10000)
{
	QDeadlineTimer deadline(timeoutMs);
	// a condition that changes without an event for this thread is still seen
	QTimer wake;
	wake.start(20);
	while (!condition())
	{
		if (deadline.hasExpired())
			return false;
		QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
	}
	return true;
}

// Runs `work` in a thread of its own while the main thread serves the daemon
// core's events (the API objects ask the instance manager there), so neither
// side steals the other's thread.
inline void runBeside(const std::function<void()>& work)
{
	std::atomic<bool> finished{ false };
	std::thread worker([&]() {
		work();
		finished = true;
		// wakes the main thread's event loop
		QMetaObject::invokeMethod(qApp, []() {}, Qt::QueuedConnection);
	});
	while (!finished)
		QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
	worker.join();
}

// requests/s, p50 and p99 of the measured latencies (nanoseconds).
inline void latencyCounters(benchmark::State& state, std::vector<qint64>& latencies)
{
	std::sort(latencies.begin(), latencies.end());
	const size_t p99 = latencies.empty() ? 0 : std::min(latencies.size() - 1, latencies.size() * 99 / 100);
	state.counters["requests/s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
	state.counters["p99_us"] = latencies.empty() ? 0.0 : static_cast<double>(latencies[p99]) / 1000.0;
	state.counters["p50_us"] = latencies.empty() ? 0.0 : static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
}

// The program's process-wide objects with instance 0 running.
class DaemonCore
{
public:
	// False when instance 0 does not start. `seed` runs once the database
	// is there, before the daemon reads it (to store settings of its own).
	bool start(const std::function<void()>& seed = {})
	{
		qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, "benchmark-password");
		GlobalSignals::registerMetaTypes();
		QDir(_dir.path()).mkpath("db");
		DBManager::initializeDatabase(QFileInfo(_dir.filePath("db/orvexium.db")), false);
		if (seed)
			seed();
		_daemon = std::make_unique<OrvexiumDaemon>(_dir.path(), nullptr, false);
		const bool running = waitEvents([this]() {
			std::shared_ptr<OrvexiumManager> manager;
			_daemon->getInstanceManager(manager);
			return manager != nullptr && manager->IsInstanceRunning(0);
		});
		// the daemon's HTTPS server makes its key pair once it starts: not while measuring
		waitEvents([this]() { return QFile::exists(_dir.filePath("tls/orvexium.crt")); }, 120000);
		return running;
	}

	void stop()
	{
		if (_daemon == nullptr)
			return;
		_daemon->freeObjects();
		_daemon.reset();
	}

	~DaemonCore() { stop(); }

	QString path() const { return _dir.path(); }

private:
	QTemporaryDir _dir;
	std::unique_ptr<OrvexiumDaemon> _daemon;
};

// The JSON TCP server on a free loopback port in a "NetworkThread" of its
// own, as the daemon runs it.
class JsonServerThread
{
public:
	JsonServerThread()
	{
		QTcpServer probe;
		probe.listen(QHostAddress::LocalHost, 0);
		_port = probe.serverPort();
		probe.close();

		auto netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance("NETWORK"));
		_server = new JsonServer(netOrigin, QJsonDocument(QJsonObject{ { "port", _port } }));
		_thread.setObjectName("NetworkThread");
		_server->moveToThread(&_thread);
		_thread.start();
	}

	~JsonServerThread()
	{
		// the server's API objects may still wait for the main thread: keep its events running
		QMetaObject::invokeMethod(_server, [this]() {
			delete _server;
			_thread.quit();
		}, Qt::QueuedConnection);
		waitEvents([this]() { return _thread.isFinished(); });
		_thread.wait();
	}

	JsonServerThread(const JsonServerThread&) = delete;
	JsonServerThread& operator=(const JsonServerThread&) = delete;

	quint16 port() const { return _port; }

private:
	quint16 _port = 0;
	JsonServer* _server = nullptr;
	QThread _thread;
};

// The main of a benchmark program that measures against the daemon core:
// the core starts first (with the settings `seed` stores); `around` is given
// the function that runs the registered benchmarks and sets up (and
// releases) what they need around it.
inline int runBesideDaemonCore(int argc, char** argv, const std::function<void(const std::function<void()>&)>& around,
	const std::function<void()>& seed = {})
{
	benchsupport::StdoutForResults output;
	QCoreApplication app(argc, argv);
	if (!output.initialize(argc, argv))
		return 1;

	DaemonCore daemon;
	if (!daemon.start(seed))
	{
		std::fprintf(stderr, "instance 0 did not start\n");
		return 1;
	}
	around([]() {
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
	});
	daemon.stop();
	return 0;
}

// One protocol's client: connect (and handshake), send one request, read one reply.
struct Protocol
{
	std::function<bool(QTcpSocket&)> open;
	QByteArray request;
	std::function<bool(QTcpSocket&, QByteArray&)> readReply;
};

// A JSON line.
inline bool readLine(QTcpSocket& socket, QByteArray& buffer)
{
	while (true)
	{
		const qsizetype end = buffer.indexOf('\n');
		if (end >= 0)
		{
			buffer.remove(0, end + 1);
			return true;
		}
		if (!socket.waitForReadyRead(10000))
			return false;
		buffer += socket.readAll();
	}
}

// A client that sends the line and reads one line back.
inline Protocol lineProtocol(const QByteArray& line)
{
	return { [](QTcpSocket&) { return true; }, line, readLine };
}

// Each of state.range(0) clients keeps one request in flight; the clients
// use blocking sockets, so this runs beside the main thread (runBeside).
inline void clientLoop(benchmark::State& state, quint16 port, const Protocol& protocol)
{
	const int count = static_cast<int>(state.range(0));
	std::vector<std::unique_ptr<QTcpSocket>> clients;
	std::vector<QByteArray> buffers(count);
	for (int i = 0; i < count; ++i)
	{
		clients.push_back(std::make_unique<QTcpSocket>());
		clients.back()->connectToHost(QHostAddress::LocalHost, port);
		if (!clients.back()->waitForConnected(10000) || !protocol.open(*clients.back()))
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
			clients[i]->write(protocol.request);
			clients[i]->flush();
		}
		for (int i = 0; i < count; ++i)
		{
			if (!protocol.readReply(*clients[i], buffers[i]))
			{
				state.SkipWithError("a reply did not arrive");
				return;
			}
			latencies.push_back(clock.nsecsElapsed() - sentAt[i]);
		}
	}

	latencyCounters(state, latencies);
}

} // namespace bench
