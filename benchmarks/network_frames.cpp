// Building and sending frames of the UDP LED protocols to a loopback socket,
// each against sending the same datagrams, built beforehand, through the
// same QUdpSocket call:
//   E1.31, 1,700 LEDs: 10 datagrams (9 full universes and one of 492 channels)
//   WLED DNRGB, 1,000 LEDs: 3 datagrams
//   WLED DRGB, 490 LEDs: 1 datagram
// The receiver is drained between iterations, outside the timing.

#include <led-drivers/net/DriverNetUdpE131.h>
#include <led-drivers/net/DriverNetWled.h>
#include <led-drivers/net/NetFrames.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonObject>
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

	const std::vector<ColorRgb> leds = frame(ledCount);
	int64_t bytes = 0;
	for (int size : sizes)
		bytes += size;

	for (auto _ : state)
	{
		benchmark::DoNotOptimize(device.write(leds));
		state.PauseTiming();
		receiver.drain();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * ledCount);
	state.SetBytesProcessed(state.iterations() * bytes);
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

} // namespace

int main(int argc, char** argv)
{
	QCoreApplication app(argc, argv);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
