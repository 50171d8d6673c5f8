// The JSON API over MQTT: "help" request-reply round trips through a local
// mosquitto broker and the program's MQTT client, against bare round trips
// of the same sizes through the same broker and the same client library: a
// responder on the program's connection object that answers each request
// with a payload as large as the API's reply, at the same QoS. The
// difference is what the API object and the client's handling add. Also: a
// burst of requests sent at once (answered at the pace the replies leave),
// and an array too long to be executed (2.7 MB, refused unparsed), each
// against the bare responder with the same traffic.
//
// The daemon core runs in the main thread as in the program, the MQTT client
// and the bare responder in threads of their own; the requester is a
// libmosquitto client on the library's thread.

#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <mqtt/MosquittoClient.h>
#include <mqtt/mqtt.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include "BenchDaemon.h"
#include "BenchMain.h"

#include <common/PeerProcess.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

const QByteArray HELP_REQUEST = R"([{"command":"help","tan":1}])";
quint16 g_port = 0;
int g_replySize = 0;

// Answers every request on "bench/request" with a payload of the API reply's size.
class BareResponder : public QObject
{
public:
	void start()
	{
		MqttClient::Connection connection;
		connection.host = QStringLiteral("127.0.0.1");
		connection.port = g_port;
		_client = new MosquittoClient(connection, Logger::getInstance(QStringLiteral("BENCH")), this);
		_client->setClientId(QStringLiteral("bench-responder"));
		connect(_client, &MqttClient::connected, this, [this]() { _client->subscribe(QStringLiteral("bench/request"), 2); });
		connect(_client, &MqttClient::received, this, [this](const QString&, const QByteArray&) {
			_client->publish(QStringLiteral("bench/response"), QByteArray(g_replySize, 'x'), 2);
		});
		_client->connectToHost();
	}

private:
	MosquittoClient* _client = nullptr;
};

// The requester: publishes and waits for the answer on the library's thread.
class Requester
{
public:
	Requester()
	{
		_mosq = mosquitto_new("bench-requester", true, this);
		mosquitto_message_callback_set(_mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* m) {
			auto* requester = static_cast<Requester*>(self);
			std::lock_guard<std::mutex> lock(requester->_mutex);
			requester->_lastSize = m->payloadlen;
			++requester->_answers;
			requester->_arrived.notify_one();
		});
		mosquitto_subscribe_callback_set(_mosq, [](struct mosquitto*, void* self, int, int, const int*) {
			auto* requester = static_cast<Requester*>(self);
			std::lock_guard<std::mutex> lock(requester->_mutex);
			++requester->_subscriptions;
			requester->_arrived.notify_one();
		});
		mosquitto_int_option(_mosq, MOSQ_OPT_TCP_NODELAY, 1);
		_connected = mosquitto_connect(_mosq, "127.0.0.1", g_port, 60) == MOSQ_ERR_SUCCESS;
		mosquitto_subscribe(_mosq, nullptr, "Orvexium/JsonAPI/response", 0);
		mosquitto_subscribe(_mosq, nullptr, "bench/response", 0);
		mosquitto_loop_start(_mosq);
		std::unique_lock<std::mutex> lock(_mutex);
		_connected = _connected && _arrived.wait_for(lock, std::chrono::seconds(10), [this]() { return _subscriptions == 2; });
	}

	~Requester()
	{
		mosquitto_disconnect(_mosq);
		mosquitto_loop_stop(_mosq, false);
		mosquitto_destroy(_mosq);
	}

	bool connected() const { return _connected; }

	// `count` requests sent at once; false when not all answers came in time.
	bool burst(const char* topic, const QByteArray& payload, int count)
	{
		std::unique_lock<std::mutex> lock(_mutex);
		const int before = _answers;
		lock.unlock();
		for (int i = 0; i < count; ++i)
			mosquitto_publish(_mosq, nullptr, topic, static_cast<int>(payload.size()), payload.constData(), 0, false);
		lock.lock();
		return _arrived.wait_for(lock, std::chrono::seconds(30), [&]() { return _answers >= before + count; });
	}

	// One round trip; the answer's size, -1 when none came in time.
	int roundTrip(const char* topic, const QByteArray& payload, std::chrono::milliseconds timeout = std::chrono::seconds(10))
	{
		std::unique_lock<std::mutex> lock(_mutex);
		const int before = _answers;
		mosquitto_publish(_mosq, nullptr, topic, static_cast<int>(payload.size()), payload.constData(), 0, false);
		if (!_arrived.wait_for(lock, timeout, [&]() { return _answers > before; }))
			return -1;
		return _lastSize;
	}

private:
	struct mosquitto* _mosq = nullptr;
	bool _connected = false;
	std::mutex _mutex;
	std::condition_variable _arrived;
	int _answers = 0;
	int _subscriptions = 0;
	int _lastSize = 0;
};

std::unique_ptr<Requester> g_requester;

constexpr int BURST = 200;

// An array of `count` "help" requests.
QByteArray helpArray(int count)
{
	QByteArray text("[");
	for (int i = 0; i < count; ++i)
		text += (i > 0 ? ",{\"command\":\"help\",\"tan\":" : "{\"command\":\"help\",\"tan\":") + QByteArray::number(i) + "}";
	return text + "]";
}

// The requests run in a thread of their own while the main thread serves the
// daemon core; each iteration is one round trip, or a burst of `burst`.
void runRoundTrips(benchmark::State& state, const char* topic, const QByteArray& payload, int burst = 0)
{
	std::atomic<bool> finished{ false };
	std::thread requests([&]() {
		for (auto _ : state)
		{
			const bool answered = burst > 0 ? g_requester->burst(topic, payload, burst)
											: g_requester->roundTrip(topic, payload) >= 0;
			if (!answered)
			{
				state.SkipWithError("no answer");
				break;
			}
		}
		state.counters[burst > 0 ? "requests/s" : "round_trips/s"] = benchmark::Counter(
			static_cast<double>(state.iterations()) * std::max(burst, 1), benchmark::Counter::kIsRate);
		finished = true;
		QMetaObject::invokeMethod(qApp, []() {}, Qt::QueuedConnection);
	});
	while (!finished)
		QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
	requests.join();
}

void BM_BareRoundTrip(benchmark::State& state)
{
	runRoundTrips(state, "bench/request", QByteArray(HELP_REQUEST.size(), 'x'));
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime();

void BM_HelpRoundTrip(benchmark::State& state)
{
	runRoundTrips(state, "Orvexium/JsonAPI", HELP_REQUEST);
}
BENCHMARK(BM_HelpRoundTrip)->UseRealTime();

void BM_BareBurst(benchmark::State& state)
{
	runRoundTrips(state, "bench/request", QByteArray(HELP_REQUEST.size(), 'x'), BURST);
}
BENCHMARK(BM_BareBurst)->UseRealTime();

void BM_HelpBurst(benchmark::State& state)
{
	runRoundTrips(state, "Orvexium/JsonAPI", HELP_REQUEST, BURST);
}
BENCHMARK(BM_HelpBurst)->UseRealTime();

void BM_BareLongArray(benchmark::State& state)
{
	static const QByteArray payload(helpArray(100000).size(), 'x');
	runRoundTrips(state, "bench/request", payload);
}
BENCHMARK(BM_BareLongArray)->UseRealTime();

void BM_LongArrayRefused(benchmark::State& state)
{
	static const QByteArray payload = helpArray(100000);
	runRoundTrips(state, "Orvexium/JsonAPI", payload);
}
BENCHMARK(BM_LongArrayRefused)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
	benchsupport::StdoutForResults output;
	QCoreApplication app(argc, argv);
	if (!output.initialize(argc, argv))
		return 1;

	// the broker on a free loopback port
	QTemporaryDir dir;
	QTcpServer probe;
	probe.listen(QHostAddress::LocalHost, 0);
	g_port = probe.serverPort();
	probe.close();
	QFile config(dir.filePath("mosquitto.conf"));
	config.open(QIODevice::WriteOnly);
	config.write("listener " + QByteArray::number(g_port) + " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n"
		+ (::geteuid() == 0 ? QByteArray("user root\n") : QByteArray()));
	config.close();
	testsupport::PeerProcess broker;
	broker.start("mosquitto", { "-c", config.fileName() });
	const bool listening = broker.waitForStarted() && bench::waitEvents([&]() {
		QTcpSocket socket;
		socket.connectToHost(QHostAddress::LocalHost, g_port);
		return socket.waitForConnected(200);
	});
	if (!listening)
	{
		std::fprintf(stderr, "mosquitto did not start\n");
		return 1;
	}

	bench::DaemonCore daemon;
	if (!daemon.start())
	{
		std::fprintf(stderr, "instance 0 did not start\n");
		return 1;
	}

	QThread mqttThread;
	auto* client = new mqtt(QJsonDocument(QJsonObject{ { "enable", true }, { "host", "127.0.0.1" }, { "port", g_port },
		{ "maxRetry", 0 } }));
	client->moveToThread(&mqttThread);
	QObject::connect(&mqttThread, &QThread::started, client, &mqtt::begin);
	mqttThread.start();

	QThread responderThread;
	auto* responder = new BareResponder;
	responder->moveToThread(&responderThread);
	QObject::connect(&responderThread, &QThread::started, responder, &BareResponder::start);
	responderThread.start();

	g_requester = std::make_unique<Requester>();
	// Both answer before the measurements start (a request sent before a
	// subscription is in place is lost, so it is sent again); the help reply
	// gives the bare reply its size.
	const auto askUntilAnswered = [](const char* topic, const QByteArray& payload) {
		int size = -1;
		for (int attempt = 0; attempt < 50 && size < 0; ++attempt)
		{
			std::atomic<bool> done{ false };
			std::thread ask([&]() {
				size = g_requester->roundTrip(topic, payload, std::chrono::milliseconds(200));
				done = true;
			});
			while (!done)
				QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
			ask.join();
		}
		return size;
	};
	g_replySize = g_requester->connected() ? askUntilAnswered("Orvexium/JsonAPI", HELP_REQUEST) : -1;
	if (g_replySize <= 0 || askUntilAnswered("bench/request", "x") != g_replySize)
	{
		std::fprintf(stderr, "the MQTT client or the bare responder does not answer\n");
		return 1;
	}

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	g_requester.reset();
	QMetaObject::invokeMethod(responder, [responder]() { delete responder; }, Qt::BlockingQueuedConnection);
	responderThread.quit();
	responderThread.wait();
	QMetaObject::invokeMethod(client, [client, &mqttThread]() {
		delete client;
		mqttThread.quit();
	}, Qt::QueuedConnection);
	bench::waitEvents([&]() { return mqttThread.isFinished(); });
	mqttThread.wait();
	daemon.stop();
	broker.terminate();
	broker.waitForFinished();
	return 0;
}
