// Instance 0's pictures (1920x1080 and 640x360) forwarded to N = 1, 4 and 16
// flatbuffers targets on loopback that answer at once: pictures per second
// that reach every target. The benchmark's thread hands the pictures to the
// forwarder as instance 0 does (its SignalInstanceImageUpdated, whose tap
// runs in the emitting thread), again and again until the picture has
// reached every target; the hand-over drops those offered while one waits.
// The daemon core runs its forwarder in "FlatProtoThread" as in the program.
//
// Baseline in the same program: one prebuilt framed picture message written
// to N loopback sockets to the same targets and their replies read, one
// message in flight (the transport's ceiling).
//
// Target: forwarder >= 0.5x the baseline for each N. BM_HandOver: the cost
// on instance 0's thread per picture taken in, which must not grow with N.
//
// BM_JsonRequests: JSON requests of instance 0 forwarded to 1 and 3 JSON
// targets that answer at once: requests per second that reach every one of
// them, alone (the baseline) and beside a target that takes every request and
// never answers. Target: beside the silent one >= 0.8x the baseline. On a
// busy machine compare them with --benchmark_repetitions=8
// --benchmark_enable_random_interleaving=true: the load drifts between runs.

#include "BenchDaemon.h"

#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <flatbuffers/server/FlatBuffersParser.h>
#include <image_stream_generated.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <time.h>

namespace {

constexpr int kMaxTargets = 16;
constexpr int kJsonTargets = 3;
// A message longer than this is a picture (registrations and colours are short).
constexpr uint32_t kPictureBytes = 4096;

QByteArray framed(const uint8_t* data, size_t size)
{
	const uint32_t n = uint32_t(size);
	QByteArray bytes;
	bytes.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
	bytes.append(reinterpret_cast<const char*>(data), qsizetype(size));
	return bytes;
}

Image<ColorRgb> picture(int width)
{
	Image<ColorRgb> image(width, width * 9 / 16);
	for (uint64_t i = 0; i < image.size(); ++i)
		image.rawData()[i] = uint8_t(i * 7);
	return image;
}

// The targets: flatbuffers servers on loopback, in a thread of their own,
// that answer every message at once (registered 140) and count what came.
class Targets : public QObject
{
public:
	Targets()
	{
		FlatBuffersParser::Builder builder;
		orvexium::flatbuf::ReplyBuilder reply(builder);
		reply.add_registered(140);
		builder.Finish(reply.Finish());
		_reply = framed(builder.GetBufferPointer(), builder.GetSize());

		for (int i = 0; i < kMaxTargets; ++i)
		{
			auto* server = new QTcpServer(this);
			server->listen(QHostAddress::LocalHost, 0);
			ports[size_t(i)] = server->serverPort();
			connect(server, &QTcpServer::newConnection, this, [this, server, i]() {
				while (QTcpSocket* socket = server->nextPendingConnection())
					serve(socket, i);
			});
		}

		// JSON targets: a line in, a line out; the last one never answers
		for (int i = 0; i <= kJsonTargets; ++i)
		{
			auto* server = new QTcpServer(this);
			server->listen(QHostAddress::LocalHost, 0);
			jsonPorts[size_t(i)] = server->serverPort();
			const bool silent = i == kJsonTargets;
			connect(server, &QTcpServer::newConnection, this, [this, server, i, silent]() {
				while (QTcpSocket* socket = server->nextPendingConnection())
					serveJson(socket, i, silent);
			});
		}
	}

	std::array<quint16, kMaxTargets> ports{};
	std::array<std::atomic<int64_t>, kMaxTargets> pictures{};
	std::array<std::atomic<int64_t>, kMaxTargets> registrations{};
	// the JSON targets, the silent one last
	std::array<quint16, kJsonTargets + 1> jsonPorts{};
	std::array<std::atomic<int64_t>, kJsonTargets + 1> jsonLines{};

	int64_t fewestJsonLines(int count) const
	{
		int64_t fewest = jsonLines[0];
		for (int i = 1; i < count; ++i)
			fewest = std::min<int64_t>(fewest, jsonLines[size_t(i)]);
		return fewest;
	}

	int64_t fewestPictures(int count) const
	{
		int64_t fewest = pictures[0];
		for (int i = 1; i < count; ++i)
			fewest = std::min<int64_t>(fewest, pictures[size_t(i)]);
		return fewest;
	}

private:
	struct Frame
	{
		QByteArray header;
		uint32_t length = 0;
		qint64 left = -1; // -1 while the header is read
	};

	void serve(QTcpSocket* socket, int target)
	{
		socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
		auto frame = std::make_shared<Frame>();
		connect(socket, &QTcpSocket::readyRead, socket, [this, socket, target, frame]() {
			while (socket->bytesAvailable() > 0)
			{
				if (frame->left < 0)
				{
					frame->header += socket->read(4 - frame->header.size());
					if (frame->header.size() < 4)
						return;
					const auto* b = reinterpret_cast<const uint8_t*>(frame->header.constData());
					frame->length = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
					frame->left = frame->length;
					frame->header.clear();
				}
				if (frame->left > 0)
				{
					const qint64 skipped = socket->skip(frame->left);
					if (skipped <= 0)
						return;
					frame->left -= skipped;
					if (frame->left > 0)
						return;
				}
				// the whole message is in: answer it
				socket->write(_reply);
				socket->flush();
				++(frame->length > kPictureBytes ? pictures : registrations)[size_t(target)];
				frame->left = -1;
			}
		});
		connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
	}

	void serveJson(QTcpSocket* socket, int target, bool silent)
	{
		auto line = std::make_shared<QByteArray>();
		connect(socket, &QTcpSocket::readyRead, socket, [this, socket, target, silent, line]() {
			*line += socket->readAll();
			if (!line->contains('\n'))
				return;
			line->clear();
			++jsonLines[size_t(target)];
			if (!silent)
			{
				socket->write("{\"success\":true}\n");
				socket->flush();
			}
		});
		connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
	}

	QByteArray _reply;
};

Targets* g_targets = nullptr;

// The processor time of the calling thread so far.
qint64 threadCpuNs()
{
	timespec now{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::shared_ptr<OrvexiumInstance> g_instance;

void quietLogs()
{
	for (const char* name : { "NETFORWARDER", "FLATBUFCONN", "FLATBUFSERVER", "ORVEXIUM0", "MUXER0", "SMOOTHING0",
			 "COMPONENTCTRL0", "INSTANCE_CFG0", "INSTANCE_CFG" })
		Logger::getInstance(name)->setMinLevel(Logger::ERROR);
}

// Instance 0's forwarder switched on with these targets, the change done in
// the instance's thread before this returns.
void switchForwarderOn(const QJsonArray& json, const QJsonArray& flat)
{
	const QString section = QString::fromUtf8(
		QJsonDocument(QJsonObject{ { "enable", true }, { "json", json }, { "flat", flat } }).toJson(QJsonDocument::Compact));
	OrvexiumInstance* instance = g_instance.get();
	QMetaObject::invokeMethod(
		instance,
		[instance, section]() {
			instance->setSetting(settings::type::forwarder, section);
			emit instance->SignalRequestComponent(orvexium::FORWARDER, true);
		},
		Qt::BlockingQueuedConnection);
}

// Instance 0's forwarder with the first `count` targets, switched on; false
// (the benchmark skipped) when not every target got its client's registration.
bool forwardTo(benchmark::State& state, int count)
{
	QJsonArray flat;
	for (int i = 0; i < count; ++i)
		flat.append(QStringLiteral("127.0.0.1:%1").arg(g_targets->ports[size_t(i)]));
	std::array<int64_t, kMaxTargets> before{};
	for (int i = 0; i < count; ++i)
		before[size_t(i)] = g_targets->registrations[size_t(i)];

	switchForwarderOn(QJsonArray{}, flat);

	const bool registered = bench::waitEvents([&]() {
		for (int i = 0; i < count; ++i)
			if (g_targets->registrations[size_t(i)] <= before[size_t(i)])
				return false;
		return true;
	});
	if (!registered)
		state.SkipWithError("the targets got no registration");
	return registered;
}

void BM_Forwarder(benchmark::State& state)
{
	const int count = int(state.range(1));
	if (!forwardTo(state, count))
		return;
	const Image<ColorRgb> image = picture(int(state.range(0)));
	OrvexiumInstance* instance = g_instance.get();

	for (auto _ : state)
	{
		// offered again and again: those that come while one waits are dropped
		const int64_t reached = g_targets->fewestPictures(count);
		while (g_targets->fewestPictures(count) <= reached)
		{
			emit instance->SignalInstanceImageUpdated(image);
			std::this_thread::yield();
		}
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()) * count);
}
BENCHMARK(BM_Forwarder)->ArgsProduct({ { 1920, 640 }, { 1, 4, 16 } })->UseRealTime()->Unit(benchmark::kMicrosecond);

// The cost on instance 0's thread of a picture the hand-over takes in: the
// processor time of the emission (with the cost of reading the thread's
// clock), one picture at a time, each sent on to every target before the next.
void BM_HandOver(benchmark::State& state)
{
	const int count = int(state.range(1));
	if (!forwardTo(state, count))
		return;
	const Image<ColorRgb> image = picture(int(state.range(0)));
	OrvexiumInstance* instance = g_instance.get();

	for (auto _ : state)
	{
		// the forwarder is done with the previous picture
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		const int64_t reached = g_targets->fewestPictures(count);
		const qint64 start = threadCpuNs();
		emit instance->SignalInstanceImageUpdated(image);
		state.SetIterationTime(double(threadCpuNs() - start) / 1e9);

		// A client still waiting for its last reply drops the picture: it is
		// offered again (not measured) until every target has one.
		QDeadlineTimer deadline(10000);
		QDeadlineTimer again(5);
		while (g_targets->fewestPictures(count) <= reached)
		{
			if (deadline.hasExpired())
			{
				state.SkipWithError("a picture did not reach every target");
				return;
			}
			if (again.hasExpired())
			{
				emit instance->SignalInstanceImageUpdated(image);
				again.setRemainingTime(5);
			}
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
	}
}
BENCHMARK(BM_HandOver)->ArgsProduct({ { 1920, 640 }, { 1, 4, 16 } })->UseManualTime()->Iterations(100)->Unit(benchmark::kNanosecond);

// Instance 0's forwarder with `count` answering JSON targets, after the silent
// one when `silent`, switched on.
void forwardJsonTo(int count, bool silent)
{
	QJsonArray json;
	if (silent)
		json.append(QStringLiteral("127.0.0.1:%1").arg(g_targets->jsonPorts[kJsonTargets]));
	for (int i = 0; i < count; ++i)
		json.append(QStringLiteral("127.0.0.1:%1").arg(g_targets->jsonPorts[size_t(i)]));
	// the requests emitted from here on are queued behind the change
	switchForwarderOn(json, QJsonArray{});
}

void BM_JsonRequests(benchmark::State& state)
{
	const int count = int(state.range(0));
	forwardJsonTo(count, state.range(1) != 0);
	OrvexiumInstance* instance = g_instance.get();
	QJsonObject request{ { "command", "color" }, { "color", QJsonArray{ 255, 0, 0 } }, { "priority", 50 } };

	int tan = 0;
	for (auto _ : state)
	{
		request["tan"] = ++tan;
		const int64_t reached = g_targets->fewestJsonLines(count);
		emit instance->SignalForwardJsonMessage(request);
		QDeadlineTimer deadline(10000);
		while (g_targets->fewestJsonLines(count) <= reached)
		{
			if (deadline.hasExpired())
			{
				state.SkipWithError("a request did not reach every target");
				return;
			}
			std::this_thread::yield();
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRequests)->ArgNames({ "targets", "silent" })->ArgsProduct({ { 1, 3 }, { 0, 1 } })->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TransportCeiling(benchmark::State& state)
{
	const int width = int(state.range(0));
	const int count = int(state.range(1));
	const Image<ColorRgb> image = picture(width);
	FlatBuffersParser::Builder builder(FlatBuffersParser::BUILDER_INITIAL_SIZE);
	uint8_t* data = nullptr;
	size_t size = 0;
	FlatBuffersParser::encodeImageCommand(builder, image.rawData(), size_t(image.size()), int(image.width()),
		int(image.height()), data, size);
	const QByteArray message = framed(data, size);

	std::vector<std::unique_ptr<QTcpSocket>> sockets;
	for (int i = 0; i < count; ++i)
	{
		auto socket = std::make_unique<QTcpSocket>();
		socket->connectToHost(QHostAddress::LocalHost, g_targets->ports[size_t(i)]);
		if (!socket->waitForConnected(10000))
		{
			state.SkipWithError("no connection to a target");
			return;
		}
		socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
		sockets.push_back(std::move(socket));
	}

	// reads exactly `size` bytes
	const auto readExactly = [](QTcpSocket& socket, char* into, qint64 size) {
		qint64 done = 0;
		while (done < size)
		{
			const qint64 got = socket.read(into + done, size - done);
			if (got < 0 || (got == 0 && !socket.waitForReadyRead(10000)))
				return false;
			done += got;
		}
		return true;
	};

	std::vector<char> reply(64);
	for (auto _ : state)
	{
		for (const auto& socket : sockets)
		{
			socket->write(message);
			while (socket->bytesToWrite() > 0)
				socket->waitForBytesWritten(10000);
		}
		for (const auto& socket : sockets)
		{
			uint8_t header[4];
			if (!readExactly(*socket, reinterpret_cast<char*>(header), 4))
			{
				state.SkipWithError("a reply did not arrive");
				return;
			}
			const qint64 length = (qint64(header[0]) << 24) | (qint64(header[1]) << 16) | (qint64(header[2]) << 8) | header[3];
			reply.resize(size_t(std::max<qint64>(length, 1)));
			if (!readExactly(*socket, reply.data(), length))
			{
				state.SkipWithError("a reply did not arrive");
				return;
			}
		}
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()) * count);
}
BENCHMARK(BM_TransportCeiling)->ArgsProduct({ { 1920, 640 }, { 1, 4, 16 } })->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
	return bench::runBesideDaemonCore(argc, argv, [](const std::function<void()>& run) {
		quietLogs();
		std::shared_ptr<OrvexiumManager> manager;
		emit GlobalSignals::getInstance()->SignalGetInstanceManager(manager);
		g_instance = manager != nullptr ? manager->getOrvexiumInstance(0) : nullptr;
		if (g_instance == nullptr)
		{
			std::fprintf(stderr, "no instance 0\n");
			return;
		}

		// the targets are made, serve and go in their own thread
		QThread targetThread;
		targetThread.start();
		auto* maker = new QObject;
		maker->moveToThread(&targetThread);
		QMetaObject::invokeMethod(maker, []() { g_targets = new Targets; }, Qt::BlockingQueuedConnection);

		run();

		g_instance.reset();
		QMetaObject::invokeMethod(maker, [maker]() {
			delete g_targets;
			delete maker;
		}, Qt::BlockingQueuedConnection);
		targetThread.quit();
		targetThread.wait();
	});
}
