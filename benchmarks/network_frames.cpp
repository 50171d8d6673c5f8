// Building and sending frames of the network LED protocols to a loopback
// peer, each against sending the same message, built beforehand, through the
// same socket call:
//   E1.31, 1,700 LEDs: 10 datagrams (9 full universes and one of 492 channels)
//   WLED DNRGB, 1,000 LEDs: 3 datagrams
//   WLED DRGB, 490 LEDs: 1 datagram
//   FadeCandy (Open Pixel Control over TCP), 1,000 LEDs: one message of 3,004 bytes
//   Nanoleaf, 10 panels: one datagram of 82 bytes
//   Cololight Plus, 190 beads (10 LEDs): one datagram of 78 bytes
// (these three through the driver's own opened socket in both cases).
// The receiver is drained between iterations, outside the timing.
// Home Assistant waits for one HTTP reply per lamp by design: its frames per
// second with 1 and 5 lamps against the test HTTP peer, at its address and,
// against that as baseline, at a host name ("localhost": its address kept
// from the first lookup, each request through the tunnel that keeps the name).

#include <led-drivers/net/DriverNetCololight.h>
#include <led-drivers/net/DriverNetFadeCandy.h>
#include <led-drivers/net/DriverNetHomeAssistant.h>
#include <led-drivers/net/DriverNetNanoleaf.h>
#include <led-drivers/net/DriverNetUdpE131.h>
#include <led-drivers/net/DriverNetWled.h>
#include <led-drivers/net/LampFrames.h>

#include "BenchMain.h"
#include "common/HttpTestPeer.h"
#include "netdrivers/UdpResponder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <vector>

namespace {

class BenchE131 : public DriverNetUdpE131
{
public:
	using DriverNetUdpE131::DriverNetUdpE131;
	using DriverNetUdpE131::init;
	using DriverNetUdpE131::open;
	using DriverNetUdpE131::write;
};

class BenchWled : public DriverNetWled
{
public:
	using DriverNetWled::DriverNetWled;
	using DriverNetWled::init;
	using DriverNetWled::open;
	using DriverNetWled::write;
};

struct Receiver
{
	Receiver()
	{
		socket.bind(QHostAddress::LocalHost, 0);
		// Room for a whole frame of datagrams between two drains.
		socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
	}

	void drain()
	{
		while (socket.hasPendingDatagrams())
			socket.readDatagram(buffer, sizeof(buffer));
	}

	QUdpSocket socket;
	char buffer[2048];
};

std::vector<ColorRgb> frame(int ledCount)
{
	std::vector<ColorRgb> leds(static_cast<size_t>(ledCount));
	for (int i = 0; i < ledCount; ++i)
		leds[size_t(i)] = ColorRgb(uint8_t(i), uint8_t(i * 3), uint8_t(i * 7));
	return leds;
}

QJsonObject config(const char* type, const Receiver& receiver, int ledCount)
{
	QJsonObject config;
	config["type"] = type;
	config["host"] = "127.0.0.1";
	config["port"] = receiver.socket.localPort();
	config["currentLedCount"] = ledCount;
	config["cid"] = "5f3d3a54-6a77-4e6b-9b7f-0123456789ab";
	return config;
}

// The datagram sizes a protocol sends per frame.
std::vector<int> e131Sizes(int ledCount)
{
	std::vector<int> sizes;
	for (int bytes = 3 * ledCount; bytes > 0; bytes -= netframes::E131_DMX_CHANNELS)
		sizes.push_back(netframes::E131_HEADER_SIZE + std::min(bytes, netframes::E131_DMX_CHANNELS));
	return sizes;
}

std::vector<int> wledSizes(int ledCount)
{
	std::vector<int> sizes;
	const std::vector<ColorRgb> leds = frame(ledCount);
	uint8_t scratch[netframes::WLED_MAX_DATAGRAM];
	for (size_t k = 0; k < netframes::wledDatagramCount(leds.size()); ++k)
		sizes.push_back(int(netframes::wledDatagram(scratch, leds, k)));
	return sizes;
}

// Sends one frame per iteration through the opened device.
template<typename Device>
void runOpened(benchmark::State& state, Device& device, Receiver& receiver, int ledCount, int64_t frameBytes)
{
	const std::vector<ColorRgb> leds = frame(ledCount);
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(device.write(leds));
		state.PauseTiming();
		receiver.drain();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * ledCount);
	state.SetBytesProcessed(state.iterations() * frameBytes);
}

template<typename Device>
void runDriver(benchmark::State& state, const char* type, int ledCount, const std::vector<int>& sizes)
{
	Receiver receiver;
	const QJsonObject deviceConfig = config(type, receiver, ledCount);
	Device device(deviceConfig);
	if (!device.init(deviceConfig) || device.open() != 0)
	{
		state.SkipWithError("driver did not open");
		return;
	}
	device.setPort(receiver.socket.localPort());

	int64_t bytes = 0;
	for (int size : sizes)
		bytes += size;
	runOpened(state, device, receiver, ledCount, bytes);
}

// Baseline: datagrams of the same sizes, already built, one writeDatagram each.
void runPrebuilt(benchmark::State& state, int ledCount, const std::vector<int>& sizes)
{
	Receiver receiver;
	QUdpSocket sender;
	sender.bind(QHostAddress::Any, 0);
	const QHostAddress target(QHostAddress::LocalHost);
	const quint16 port = receiver.socket.localPort();

	std::vector<std::vector<char>> datagrams;
	int64_t bytes = 0;
	for (int size : sizes)
	{
		datagrams.emplace_back(size_t(size), 7);
		bytes += size;
	}

	for (auto _ : state)
	{
		for (const std::vector<char>& datagram : datagrams)
			benchmark::DoNotOptimize(sender.writeDatagram(datagram.data(), qint64(datagram.size()), target, port));
		state.PauseTiming();
		receiver.drain();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * ledCount);
	state.SetBytesProcessed(state.iterations() * bytes);
}

constexpr auto runE131 = runDriver<BenchE131>;
constexpr auto runWled = runDriver<BenchWled>;

BENCHMARK_CAPTURE(runE131, E131Frame1700, "udpe131", 1700, e131Sizes(1700));
BENCHMARK_CAPTURE(runPrebuilt, E131Prebuilt1700, 1700, e131Sizes(1700));
BENCHMARK_CAPTURE(runWled, WledDnrgbFrame1000, "wled", 1000, wledSizes(1000));
BENCHMARK_CAPTURE(runPrebuilt, WledDnrgbPrebuilt1000, 1000, wledSizes(1000));
BENCHMARK_CAPTURE(runWled, WledDrgbFrame490, "wled", 490, wledSizes(490));
BENCHMARK_CAPTURE(runPrebuilt, WledDrgbPrebuilt490, 490, wledSizes(490));

// ---- FadeCandy, Nanoleaf and Cololight ---------------------------------------------------------
// Each driver is set up the same way for both cases; the baseline sends a
// message of the same size, built beforehand, through the driver's own
// opened socket with the call the driver uses.

class BenchFadeCandy : public DriverNetFadeCandy
{
public:
	using DriverNetFadeCandy::DriverNetFadeCandy;
	using DriverNetFadeCandy::init;
	using DriverNetFadeCandy::open;
	using DriverNetFadeCandy::write;
	QTcpSocket* socket() const { return _client; }
};

class BenchNanoleaf : public DriverNetNanoleaf
{
public:
	BenchNanoleaf(const QJsonObject& deviceConfig, quint16 restPort)
		: DriverNetNanoleaf(deviceConfig)
	{
		_defaultApiPort = restPort;
	}
	using DriverNetNanoleaf::init;
	using DriverNetNanoleaf::open;
	using DriverNetNanoleaf::write;
	QUdpSocket* socket() const { return _udpSocket; }
	QHostAddress target() const { return _address; }
	quint16 targetPort() const { return _port; }
};

class BenchCololight : public DriverNetCololight
{
public:
	using DriverNetCololight::DriverNetCololight;
	using DriverNetCololight::init;
	using DriverNetCololight::open;
	using DriverNetCololight::write;
	QUdpSocket* socket() const { return _udpSocket; }
	QHostAddress target() const { return _address; }
	quint16 targetPort() const { return _port; }
};

constexpr int OPC_LEDS = 1000;
constexpr qint64 OPC_MESSAGE = 4 + 3 * OPC_LEDS;
constexpr int NANOLEAF_PANELS = 10;
constexpr int COLOLIGHT_LEDS = 10;
constexpr qint64 COLOLIGHT_DATAGRAM = lampframes::COLOLIGHT_COMMAND_OFFSET + 1 + 5 * COLOLIGHT_LEDS;

// An OPC server that takes one connection and reads what it sent.
struct OpcServer
{
	OpcServer() { server.listen(QHostAddress::LocalHost, 0); }

	bool accept()
	{
		if (!server.waitForNewConnection(5000))
			return false;
		connection = server.nextPendingConnection();
		return connection != nullptr;
	}

	// Reads `bytes` bytes (or what comes within a second).
	void drain(qint64 bytes)
	{
		while (bytes > 0)
		{
			if (connection->bytesAvailable() == 0 && !connection->waitForReadyRead(1000))
				return;
			bytes -= connection->read(buffer, sizeof(buffer));
		}
	}

	QTcpServer server;
	QTcpSocket* connection = nullptr;
	char buffer[65536];
};

void runFadeCandy(benchmark::State& state, bool prebuilt)
{
	OpcServer server;
	QJsonObject deviceConfig;
	deviceConfig["type"] = "fadecandy";
	deviceConfig["output"] = "127.0.0.1";
	deviceConfig["port"] = server.server.serverPort();
	deviceConfig["currentLedCount"] = OPC_LEDS;
	BenchFadeCandy device(deviceConfig);
	if (!device.init(deviceConfig) || device.open() != 0 || !server.accept())
	{
		state.SkipWithError("driver did not connect");
		return;
	}

	const std::vector<ColorRgb> leds = frame(OPC_LEDS);
	const QByteArray message(OPC_MESSAGE, 7);
	QTcpSocket* socket = device.socket();
	for (auto _ : state)
	{
		if (prebuilt)
		{
			benchmark::DoNotOptimize(socket->write(message));
			socket->flush();
		}
		else
		{
			benchmark::DoNotOptimize(device.write(leds));
		}
		state.PauseTiming();
		server.drain(OPC_MESSAGE);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * OPC_LEDS);
	state.SetBytesProcessed(state.iterations() * OPC_MESSAGE);
}

// One frame per iteration: the driver's, or the prebuilt datagram through its socket.
template<typename Device>
void runUdpLamp(benchmark::State& state, Device& device, Receiver& receiver, bool prebuilt, int ledCount, qint64 size)
{
	if (!prebuilt)
	{
		runOpened(state, device, receiver, ledCount, size);
		return;
	}

	QUdpSocket* socket = device.socket();
	const QHostAddress target = device.target();
	const quint16 port = device.targetPort();
	const QByteArray datagram(size, 7);
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(socket->writeDatagram(datagram.constData(), datagram.size(), target, port));
		state.PauseTiming();
		receiver.drain();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * ledCount);
	state.SetBytesProcessed(state.iterations() * size);
}

void runNanoleaf(benchmark::State& state, bool prebuilt)
{
	// The controller: its description over REST, its stream to the receiver.
	Receiver receiver;
	testsupport::HttpTestPeer controller;
	QJsonArray panels;
	for (int i = 0; i < NANOLEAF_PANELS; ++i)
		panels.append(QJsonObject{ { "panelId", 100 + i }, { "x", 100 * i }, { "y", 0 }, { "shapeType", 2 } });
	const QJsonObject layout{ { "numPanels", NANOLEAF_PANELS }, { "positionData", panels } };
	controller.on("GET", "/api/v1/token",
		testsupport::HttpTestPeer::json(
			QJsonDocument(QJsonObject{ { "panelLayout", QJsonObject{ { "layout", layout } } } }).toJson()));
	controller.on("PUT", "/api/v1/token/effects",
		testsupport::HttpTestPeer::json("{\"streamControlPort\":" + QByteArray::number(receiver.socket.localPort()) + "}"));

	QJsonObject deviceConfig;
	deviceConfig["type"] = "nanoleaf";
	deviceConfig["host"] = "127.0.0.1";
	deviceConfig["token"] = "token";
	deviceConfig["currentLedCount"] = NANOLEAF_PANELS;
	BenchNanoleaf device(deviceConfig, controller.port());
	if (!device.init(deviceConfig) || device.open() != 0)
	{
		state.SkipWithError("driver did not open");
		return;
	}
	runUdpLamp(state, device, receiver, prebuilt, NANOLEAF_PANELS,
		qint64(lampframes::nanoleafDatagramSize(NANOLEAF_PANELS)));
}

void runCololight(benchmark::State& state, bool prebuilt)
{
	// The lamp answers its information request: 190 beads, a Plus of 10 LEDs.
	Receiver receiver;
	nettest::UdpResponder lamp;
	lamp.setScript([](const QByteArray& request) -> std::vector<QByteArray> {
		QByteArray answer(39, '\0');
		answer.replace(0, 4, "SZ00");
		answer[4] = char(0x80);
		answer[38] = 3;
		answer.append(QByteArray::fromHex("0000be"));
		return { request.size() > 36 && request[36] == 0x0B ? answer : QByteArray(38, '\0') };
	});

	QJsonObject deviceConfig;
	deviceConfig["type"] = "cololight";
	deviceConfig["host"] = "127.0.0.1";
	deviceConfig["port"] = lamp.port();
	deviceConfig["currentLedCount"] = COLOLIGHT_LEDS;
	BenchCololight device(deviceConfig);
	if (!device.init(deviceConfig) || device.open() != 0)
	{
		state.SkipWithError("driver did not open");
		return;
	}
	// Frames go to the receiver from here on; the lamp is not asked again.
	device.setPort(receiver.socket.localPort());
	runUdpLamp(state, device, receiver, prebuilt, COLOLIGHT_LEDS, COLOLIGHT_DATAGRAM);
}

BENCHMARK_CAPTURE(runFadeCandy, FadeCandyFrame1000, false);
BENCHMARK_CAPTURE(runFadeCandy, FadeCandyPrebuilt1000, true);
BENCHMARK_CAPTURE(runNanoleaf, NanoleafFrame10, false);
BENCHMARK_CAPTURE(runNanoleaf, NanoleafPrebuilt10, true);
BENCHMARK_CAPTURE(runCololight, CololightFrame190Beads, false);
BENCHMARK_CAPTURE(runCololight, CololightPrebuilt190Beads, true);

// ---- Home Assistant: one HTTP request per lamp -------------------------------------------------

class BenchHomeAssistant : public DriverNetHomeAssistant
{
public:
	using DriverNetHomeAssistant::DriverNetHomeAssistant;
	using DriverNetHomeAssistant::init;
	using DriverNetHomeAssistant::write;
};

void runHomeAssistant(benchmark::State& state)
{
	const int lamps = int(state.range(0));
	const bool byName = state.range(1) != 0;
	testsupport::HttpTestPeer server;
	server.on("POST", "/api/services/light/turn_on", testsupport::HttpTestPeer::json("[]"));

	QJsonArray lampList;
	for (int i = 0; i < lamps; ++i)
		lampList.append(QJsonObject{ { "name", QString("light.lamp%1").arg(i) } });
	QJsonObject deviceConfig;
	deviceConfig["type"] = "home_assistant";
	deviceConfig["homeAssistantHost"] = QString("%1:%2").arg(byName ? "localhost" : "127.0.0.1").arg(server.port());
	deviceConfig["longLivedAccessToken"] = "token";
	deviceConfig["currentLedCount"] = lamps;
	deviceConfig["lamps"] = lampList;
	BenchHomeAssistant device(deviceConfig);
	if (!device.init(deviceConfig))
	{
		state.SkipWithError("driver did not start");
		return;
	}

	const std::vector<ColorRgb> leds = frame(lamps);
	for (auto _ : state)
	{
		device.write(leds);
		state.PauseTiming();
		server.clearRequests();
		state.ResumeTiming();
	}
	state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["requests_per_second"] =
		benchmark::Counter(double(state.iterations() * lamps), benchmark::Counter::kIsRate);
}

BENCHMARK(runHomeAssistant)
	->Name("HomeAssistantFrame")
	->ArgNames({ "lamps", "byName" })
	->Args({ 1, 0 })
	->Args({ 1, 1 })
	->Args({ 5, 0 })
	->Args({ 5, 1 })
	->UseRealTime()
	->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
	benchsupport::StdoutForResults output;
	QCoreApplication app(argc, argv);
	if (!output.initialize(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
