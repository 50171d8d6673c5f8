#pragma once

// The LED path on loopback shared by the benchmarks that end in LEDs: an
// instance manager over a temporary database whose instance 0 sends its 300
// LEDs as Art-Net to a UDP socket of the benchmark program, and the receiver
// that reassembles the frames.

#include <benchmark/benchmark.h>

#include <base/InstanceConfig.h>
#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <db/DBManager.h>
#include <endtoend/InstanceSettings.h>
#include <utils/GlobalSignals.h>
#include <utils/Image.h>
#include <utils/Logger.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace benchpipeline {

constexpr int kLedCount = 300;
constexpr int kPriority = 100;
constexpr int kWaitMs = 5000;
using Clock = std::chrono::steady_clock;

// 300 LEDs around the picture: 100 along the top and the bottom, 50 on each side.
inline QJsonArray frameLayout()
{
	QJsonArray leds;
	auto add = [&](double hmin, double hmax, double vmin, double vmax) {
		leds.append(QJsonObject{ { "hmin", hmin }, { "hmax", hmax }, { "vmin", vmin }, { "vmax", vmax } });
	};
	for (int i = 0; i < 100; ++i)
		add(i / 100.0, (i + 1) / 100.0, 0.0, 0.1);
	for (int i = 0; i < 50; ++i)
		add(0.9, 1.0, i / 50.0, (i + 1) / 50.0);
	for (int i = 99; i >= 0; --i)
		add(i / 100.0, (i + 1) / 100.0, 0.9, 1.0);
	for (int i = 49; i >= 0; --i)
		add(0.0, 0.1, i / 50.0, (i + 1) / 50.0);
	return leds;
}

inline Image<ColorRgb> uniformPicture(uint8_t level, int width = 1920, int height = 1080)
{
	Image<ColorRgb> picture(width, height);
	picture.fillBox(0, 0, width - 1, height - 1, level, level, level);
	return picture;
}

// Reassembles the Art-Net datagrams of one frame (all universes) in this thread.
class ArtNetReceiver
{
public:
	ArtNetReceiver() { _socket.bind(QHostAddress::LocalHost, 0); }

	quint16 port() const { return _socket.localPort(); }
	QUdpSocket& socket() { return _socket; }

	// The red value of LED 0 of the next complete frame; empty on time-out.
	// `serveEvents`: this thread's events are handled while waiting (the
	// frame travels through this thread's event loop).
	std::optional<int> nextFrame(int timeoutMs = kWaitMs, bool serveEvents = false)
	{
		QElapsedTimer timer;
		timer.start();
		while (timer.elapsed() < timeoutMs)
		{
			if (serveEvents)
				QCoreApplication::processEvents();
			if (!_socket.hasPendingDatagrams() && !_socket.waitForReadyRead(serveEvents ? 0 : 50))
				continue;
			while (_socket.hasPendingDatagrams())
			{
				const qint64 size = _socket.readDatagram(_buffer, sizeof(_buffer));
				if (size < 18)
					continue;
				const auto* bytes = reinterpret_cast<const uint8_t*>(_buffer);
				const int length = std::min<int>((bytes[16] << 8) | bytes[17], static_cast<int>(size) - 18);
				if (_received == 0)
					_firstRed = bytes[18];
				_received += length;
				if (_received >= kLedCount * 3)
				{
					_received = 0;
					return _firstRed;
				}
			}
		}
		return std::nullopt;
	}

	void drain()
	{
		while (_socket.waitForReadyRead(20))
		{
			while (_socket.hasPendingDatagrams())
				_socket.readDatagram(_buffer, sizeof(_buffer));
		}
		_received = 0;
	}

private:
	QUdpSocket _socket;
	char _buffer[2048];
	int _received = 0;
	int _firstRed = 0;
};

// A manager over a temporary database whose instance 0 sends Art-Net to the
// receiver. Its input is an image at kPriority, or with `desktopInput` the
// desktop capture, or with `videoInput` the USB capture.
class Pipeline
{
public:
	explicit Pipeline(bool smoothing, bool desktopInput = false, bool videoInput = false)
	{
		for (const char* name : { "ORVEXIUM0", "ORVEX_MANAGER", "LEDDEVICE0_UDPARTNET", "SMOOTHING0", "MUXER0",
				 "IMAGETOLED_MNG0", "INSTANCE_CFG0", "COMPONENTCTRL0", "DB", "LED_CALIBRATION0", "BLACKBORDER",
				 "EFFECTENGINE0", "COLORSPACE_CALIBRATION0" })
			Logger::getInstance(name)->setMinLevel(Logger::ERROR);

		GlobalSignals::registerMetaTypes();
		DBManager::initializeDatabase(QFileInfo(_dir.filePath(QStringLiteral("orvexium.db"))), false);
		e2e::writeInstanceSettings(0,
			QJsonObject{ { "type", "udpartnet" }, { "host", "127.0.0.1" }, { "port", _receiver.port() },
				{ "colorOrder", "rgb" }, { "refreshTime", 0 } },
			frameLayout(), smoothing, videoInput, 100, desktopInput);

		_manager = std::make_unique<OrvexiumManager>(_dir.path());
		_manager->startInstance(0);
		QElapsedTimer timer;
		timer.start();
		while (!_manager->IsInstanceRunning(0) && timer.elapsed() < 4 * kWaitMs)
			QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
		_instance = _manager->getOrvexiumInstance(0);
		if (_instance == nullptr || desktopInput || videoInput)
			return;

		OrvexiumInstance* target = _instance.get();
		QMetaObject::invokeMethod(
			target, [target]() { target->registerInput(kPriority, orvexium::IMAGE, QStringLiteral("Benchmark")); },
			Qt::BlockingQueuedConnection);
	}

	~Pipeline()
	{
		_instance.reset();
		if (_manager != nullptr)
			_manager->stopAllonExit();
		_manager.reset();
		QCoreApplication::processEvents();
	}

	bool ready() const { return _instance != nullptr; }
	ArtNetReceiver& receiver() { return _receiver; }
	// The instance's colour calibration settings.
	QJsonObject colorSection() const { return InstanceConfig(false, 0).getSetting(settings::color).object(); }

	void setPicture(const Image<ColorRgb>& picture)
	{
		OrvexiumInstance* target = _instance.get();
		QMetaObject::invokeMethod(
			target, [target, picture]() { target->setInputImage(kPriority, picture, -1); }, Qt::QueuedConnection);
	}

	// Sets the picture and waits for the first frame whose LED 0 moved towards
	// it from `previous`; the red value of that LED, or empty on time-out.
	std::optional<int> showAndWait(const Image<ColorRgb>& picture, bool brighter, int previous)
	{
		setPicture(picture);
		for (;;)
		{
			const std::optional<int> red = _receiver.nextFrame();
			if (!red.has_value())
				return std::nullopt;
			if (brighter ? *red > previous : *red < previous)
				return red;
		}
	}

private:
	QTemporaryDir _dir;
	ArtNetReceiver _receiver;
	std::unique_ptr<OrvexiumManager> _manager;
	std::shared_ptr<OrvexiumInstance> _instance;
};

inline double percentile(std::vector<double> values, double fraction)
{
	if (values.empty())
		return 0.0;
	std::sort(values.begin(), values.end());
	const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
	return values[index];
}

// Records one measured change, from `start` to now: false (the benchmark
// skipped with a message) when no frame showed it.
inline bool recordLatency(benchmark::State& state, std::vector<double>& latencies, Clock::time_point start,
	const std::optional<int>& red)
{
	const Clock::time_point end = Clock::now();
	if (!red.has_value())
	{
		state.SkipWithError("no frame arrived");
		return false;
	}
	latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
	state.SetIterationTime(std::chrono::duration<double>(end - start).count());
	return true;
}

// Brings the output to the dark picture before measuring.
inline std::optional<int> settleDark(Pipeline& pipeline, const Image<ColorRgb>& dark)
{
	pipeline.setPicture(dark);
	std::optional<int> last;
	for (int i = 0; i < 100; ++i)
	{
		const std::optional<int> red = pipeline.receiver().nextFrame(300);
		if (!red.has_value())
			break;
		last = red;
	}
	pipeline.receiver().drain();
	return last;
}

} // namespace benchpipeline
