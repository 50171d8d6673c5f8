// A Philips Hue Entertainment frame, from LED colours to the encrypted
// datagram sent to a local DTLS peer (openssl s_server with a pre-shared
// key), against sending the same datagram, built beforehand, with
// QDtls::writeDatagramEncrypted on the same connection:
//   version 2, 10 channels (122 bytes), candy gamma
//   version 1, 20 lights (196 bytes), candy gamma
// The frame's own work (colour conversion, gamut clipping, the datagram) is
// what the ratio of the two shows; the FrameWork cases measure it alone, on
// a driver without a connection.

#include "BenchMain.h"

#include <led-drivers/net/DriverNetPhilipsHue.h>
#include <led-drivers/net/HueFrames.h>

#include <common/PeerProcess.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDtls>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QThread>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace {

const QString PSK = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString IDENTITY = QStringLiteral("benchuser");
const QByteArray GROUP_ID = "1a2b3c4d-0000-4000-8000-00000000e001";

void ensureApplication()
{
	static int argc = 1;
	static char name[] = "bench_hue_stream";
	static char* argv[] = { name, nullptr };
	if (QCoreApplication::instance() == nullptr)
		static QCoreApplication application(argc, argv);
}

bool isListening(quint16 port)
{
	QFile table("/proc/net/udp");
	if (!table.open(QIODevice::ReadOnly))
		return false;
	const QByteArray local = QString("0100007F:%1").arg(port, 4, 16, QChar('0')).toUpper().toLatin1();
	return table.readAll().contains(" " + local + " ");
}

class BenchHue : public DriverNetPhilipsHue
{
public:
	BenchHue(bool v2, int count)
		: DriverNetPhilipsHue(QJsonObject{ { "type", "philipshue" } })
	{
		_useApiV2 = v2;
		_useEntertainmentAPI = true;
		_isInitLeds = true;
		_candyGamma = true;
		_switchOffOnBlack = false;
		_groupIdV2 = QString::fromLatin1(GROUP_ID);
		_groupIdV2Bytes = GROUP_ID;
		_lights.reserve(size_t(count));
		for (int i = 0; i < count; ++i)
		{
			if (v2)
				_lights.emplace_back(_log, i, QJsonObject(), QStringList(), i);
			else
				_lights.emplace_back(_log, i + 1, QJsonObject{ { "modelid", i % 2 ? "LCT015" : "LLC010" } }, i, 600, 300);
			_lights.back().on = true;
		}
		_lightsCount = unsigned(count);
	}

	bool connect(quint16 port)
	{
		const QJsonObject config{ { "type", "philipshue" }, { "host", "127.0.0.1" }, { "sslport", port }, { "psk", PSK },
			{ "psk_identity", IDENTITY } };
		if (!ProviderUdpSSL::init(config) || !initNetwork())
			return false;
		const QDeadlineTimer deadline(20000);
		while (!isStreamReady() && !deadline.hasExpired())
		{
			QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
			QThread::msleep(1);
		}
		return isStreamReady();
	}

	using DriverNetPhilipsHue::write;

	// The datagram a frame of these colours gives.
	QByteArray packetOf(const std::vector<ColorRgb>& leds)
	{
		write(leds);
		std::vector<uint8_t> packet;
		if (_useApiV2)
			hueframes::v2Packet(packet, GROUP_ID, 0, _lights);
		else
			hueframes::v1Packet(packet, _lights);
		return QByteArray(reinterpret_cast<const char*>(packet.data()), qsizetype(packet.size()));
	}

	qint64 sendPrebuilt(const QByteArray& datagram) { return _dtls->writeDatagramEncrypted(_socket, datagram); }
};

// A DTLS peer and a driver streaming to it (the peer takes one connection).
struct Stream
{
	Stream(bool v2, int count)
		: device(v2, count)
	{
		QUdpSocket probe;
		probe.bind(QHostAddress::LocalHost, 0);
		const quint16 port = probe.localPort();
		probe.close();

		server.setStandardOutputFile(QProcess::nullDevice());
		server.setStandardErrorFile(QProcess::nullDevice());
		server.start("openssl", { "s_server", "-quiet", "-dtls1_2", "-accept", QString("127.0.0.1:%1").arg(port),
									"-nocert", "-psk", PSK, "-psk_identity", IDENTITY, "-cipher", "PSK-AES128-GCM-SHA256" });
		if (!server.waitForStarted(10000))
			return;
		const QDeadlineTimer deadline(20000);
		while (!isListening(port) && !deadline.hasExpired() && server.state() == QProcess::Running)
			QThread::msleep(5);
		ready = isListening(port) && device.connect(port);
	}

	testsupport::PeerProcess server;
	BenchHue device;
	bool ready = false;
};

Stream& stream(bool v2)
{
	ensureApplication();
	static std::unique_ptr<Stream> v1Stream;
	static std::unique_ptr<Stream> v2Stream;
	std::unique_ptr<Stream>& slot = v2 ? v2Stream : v1Stream;
	if (!slot)
		slot = std::make_unique<Stream>(v2, v2 ? 10 : 20);
	return *slot;
}

// Two frames in turn, so that every channel's colour changes each time.
std::vector<std::vector<ColorRgb>> frames(int count)
{
	std::vector<std::vector<ColorRgb>> result(2, std::vector<ColorRgb>(size_t(count)));
	for (int i = 0; i < count; ++i)
	{
		result[0][size_t(i)] = ColorRgb(uint8_t(40 + 20 * i), uint8_t(200 - 9 * i), uint8_t(17 * i));
		result[1][size_t(i)] = ColorRgb(uint8_t(250 - 11 * i), uint8_t(30 + 7 * i), uint8_t(120 + 5 * i));
	}
	return result;
}

void runFrame(benchmark::State& state, bool v2, int count)
{
	Stream& s = stream(v2);
	if (!s.ready)
	{
		state.SkipWithError("no DTLS connection to the peer");
		return;
	}
	const auto leds = frames(count);
	size_t k = 0;
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(s.device.write(leds[k]));
		k ^= 1;
	}
	state.SetItemsProcessed(state.iterations() * count);
}

void runPrebuilt(benchmark::State& state, bool v2, int count)
{
	Stream& s = stream(v2);
	if (!s.ready)
	{
		state.SkipWithError("no DTLS connection to the peer");
		return;
	}
	const auto leds = frames(count);
	const QByteArray datagram = s.device.packetOf(leds[0]);
	state.SetLabel(std::to_string(datagram.size()) + " bytes");
	for (auto _ : state)
		benchmark::DoNotOptimize(s.device.sendPrebuilt(datagram));
	state.SetItemsProcessed(state.iterations() * count);
}

// The frame's own work alone: the same driver without a connection drops the datagram.
void runFrameWork(benchmark::State& state, bool v2, int count)
{
	ensureApplication();
	BenchHue device(v2, count);
	const auto leds = frames(count);
	size_t k = 0;
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(device.write(leds[k]));
		k ^= 1;
	}
	state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK_CAPTURE(runFrameWork, V2FrameWork10Channels, true, 10);
BENCHMARK_CAPTURE(runFrameWork, V1FrameWork20Lights, false, 20);
BENCHMARK_CAPTURE(runFrame, V2Frame10Channels, true, 10);
BENCHMARK_CAPTURE(runPrebuilt, V2Prebuilt10Channels, true, 10);
BENCHMARK_CAPTURE(runFrame, V1Frame20Lights, false, 20);
BENCHMARK_CAPTURE(runPrebuilt, V1Prebuilt20Lights, false, 20);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
