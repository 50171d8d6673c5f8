// Building and sending one Art-Net frame of 5,100 LEDs (30 universes of 170
// LEDs) to a loopback socket, against sending the same 30 datagrams of 528
// bytes that were built beforehand.

#include <led-drivers/net/DriverNetUdpArtNet.h>

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonObject>
#include <QUdpSocket>

#include <vector>

namespace {

constexpr int LED_COUNT = 5100;
constexpr int UNIVERSES = 30;
constexpr int DATAGRAM_SIZE = 18 + 510;

class BenchArtNet : public DriverNetUdpArtNet
{
public:
	using DriverNetUdpArtNet::DriverNetUdpArtNet;
	using DriverNetUdpArtNet::init;
	using DriverNetUdpArtNet::open;
	using DriverNetUdpArtNet::write;
};

// The receiving end: read between iterations (outside the timing) so that its
// buffer never overflows.
struct Receiver
{
	Receiver() { socket.bind(QHostAddress::LocalHost, 0); }

	void drain()
	{
		while (socket.hasPendingDatagrams())
			socket.readDatagram(buffer, sizeof(buffer));
	}

	QUdpSocket socket;
	char buffer[1024];
};

std::vector<ColorRgb> frame()
{
	std::vector<ColorRgb> leds(LED_COUNT);
	for (int i = 0; i < LED_COUNT; ++i)
		leds[size_t(i)] = ColorRgb(uint8_t(i), uint8_t(i * 3), uint8_t(i * 7));
	return leds;
}

void BM_ArtNetFrame(benchmark::State& state)
{
	Receiver receiver;
	QJsonObject config;
	config["type"] = "udpartnet";
	config["host"] = "127.0.0.1";
	config["port"] = receiver.socket.localPort();
	config["currentLedCount"] = LED_COUNT;
	config["disableSplitting"] = true;

	BenchArtNet device(config);
	if (!device.init(config) || device.open() != 0)
	{
		state.SkipWithError("Art-Net driver did not open");
		return;
	}

	const std::vector<ColorRgb> leds = frame();
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(device.write(leds));
		state.PauseTiming();
		receiver.drain();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * LED_COUNT);
	state.SetBytesProcessed(state.iterations() * UNIVERSES * DATAGRAM_SIZE);
}
BENCHMARK(BM_ArtNetFrame);

// Baseline: the same bytes, already built, sent as 30 raw datagrams.
void BM_RawDatagrams(benchmark::State& state)
{
	Receiver receiver;
	QUdpSocket sender;
	sender.bind(QHostAddress::Any, 0);
	const QHostAddress target(QHostAddress::LocalHost);
	const quint16 port = receiver.socket.localPort();
	std::vector<char> datagram(DATAGRAM_SIZE, 7);

	for (auto _ : state)
	{
		for (int u = 0; u < UNIVERSES; ++u)
			benchmark::DoNotOptimize(sender.writeDatagram(datagram.data(), DATAGRAM_SIZE, target, port));
		state.PauseTiming();
		receiver.drain();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * LED_COUNT);
	state.SetBytesProcessed(state.iterations() * UNIVERSES * DATAGRAM_SIZE);
}
BENCHMARK(BM_RawDatagrams);

} // namespace

ORVEXIUM_BENCHMARK_MAIN_WITH_EVENT_LOOP()
