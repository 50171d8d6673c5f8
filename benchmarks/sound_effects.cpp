// The sound analysis and the road of an effect's frame, each next to a
// baseline in the same program:
// - BM_AnalyzeSpectrum, the whole analysis of one 1,024-sample buffer
//   (silence test, transform, band sums, evaluation, under the lock), against
//   BM_FixFft, the transform alone on the same buffers (target: at most 1.25
//   of it). Buffers are tones and noise; each iteration copies one in first,
//   both benchmarks alike.
// - BM_EffectTickToInstance, one tick of an LED-data effect on 1,000 LEDs in
//   its own thread until the engine has handed the colours to
//   OrvexiumInstance::setInputLeds in the instance thread, against
//   BM_QueuedSignal, a plain queued signal carrying the same 1,000 colours
//   between the same two threads (target: at most 1.5 of it). The effect's
//   priority is behind a colour, so the instance takes the colours as input
//   without sending them to the LEDs.

#include "BenchMain.h"

#include <base/InstanceConfig.h>
#include <base/OrvexiumInstance.h>
#include <base/SoundCapture.h>
#include <db/DBManager.h>
#include <effects/Effect.h>
#include <effects/EffectEngine.h>
#include <effects/EffectFactory.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

// Sends the baseline's colours.
class Sender : public QObject
{
	Q_OBJECT
signals:
	void SignalColors(int priority, const std::vector<ColorRgb>& colors, int timeout, bool clear);
};

namespace {

constexpr int SAMPLES = 1024;
constexpr int LEDS = 1000;
constexpr int EFFECT_PRIORITY = 100;

// Tones at several frequencies and loudnesses, and white noise.
std::vector<std::vector<int16_t>> soundBuffers()
{
	std::vector<std::vector<int16_t>> buffers;
	for (const double frequency : { 60.0, 440.0, 1000.0, 3500.0, 9000.0 })
	{
		for (const double amplitude : { 2000.0, 16000.0 })
		{
			std::vector<int16_t> buffer(SAMPLES);
			for (int i = 0; i < SAMPLES; ++i)
				buffer[size_t(i)] =
					static_cast<int16_t>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / 22050.0));
			buffers.push_back(std::move(buffer));
		}
	}
	std::mt19937 random(21);
	std::uniform_int_distribution<int> noise(-12000, 12000);
	for (int n = 0; n < 6; ++n)
	{
		std::vector<int16_t> buffer(SAMPLES);
		for (int16_t& sample : buffer)
			sample = static_cast<int16_t>(noise(random));
		buffers.push_back(std::move(buffer));
	}
	return buffers;
}

// The analysis base with a capture that is simply "running".
class RunningCapture : public SoundCapture
{
public:
	RunningCapture()
		: SoundCapture(QJsonDocument(QJsonObject{ { "enable", true }, { "device", "benchmark" } }))
	{
		_handle = open();
	}
	~RunningCapture() override { close(_handle); }

protected:
	void start() override { setRunning(true); }
	void stop() override { setRunning(false); }

private:
	uint32_t _handle = 0;
};

void BM_FixFft(benchmark::State& state)
{
	const std::vector<std::vector<int16_t>> buffers = soundBuffers();
	std::vector<int16_t> real(SAMPLES);
	std::vector<int16_t> imaginary(SAMPLES);
	size_t next = 0;
	for (auto _ : state)
	{
		std::memcpy(real.data(), buffers[next].data(), SAMPLES * sizeof(int16_t));
		std::fill(imaginary.begin(), imaginary.end(), int16_t(0));
		benchmark::DoNotOptimize(SoundCapture::fixFft(real.data(), imaginary.data(), 10, false));
		benchmark::DoNotOptimize(real.data());
		next = (next + 1) % buffers.size();
	}
}
BENCHMARK(BM_FixFft);

void BM_AnalyzeSpectrum(benchmark::State& state)
{
	Logger::getInstance(QStringLiteral("SOUND_GRABBER"))->setMinLevel(Logger::ERROR);
	const std::vector<std::vector<int16_t>> buffers = soundBuffers();
	RunningCapture capture;
	std::vector<int16_t> work(SAMPLES);
	size_t next = 0;
	for (auto _ : state)
	{
		std::memcpy(work.data(), buffers[next].data(), SAMPLES * sizeof(int16_t));
		benchmark::DoNotOptimize(capture.analyzeSpectrum(work.data(), 10));
		next = (next + 1) % buffers.size();
	}
}
BENCHMARK(BM_AnalyzeSpectrum);

QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Instance 0 with 1,000 LEDs in this thread, writing its frames to the null
// device, with a colour at priority 10 in front and the effect's priority
// registered behind it.
class InstanceWithLeds
{
public:
	InstanceWithLeds()
	{
		for (const char* name : { "ORVEXIUM0", "LEDDEVICE0_FILE", "SMOOTHING0", "MUXER0", "IMAGETOLED_MNG0",
				 "INSTANCE_CFG0", "COMPONENTCTRL0", "DB", "LED_CALIBRATION0", "EFFECTENGINE0", "COLORSPACE_CALIBRATION0",
				 "LEDDEVICE_FILE" })
			Logger::getInstance(name)->setMinLevel(Logger::ERROR);

		GlobalSignals::registerMetaTypes();
		DBManager::initializeDatabase(QFileInfo(_dir.filePath(QStringLiteral("orvexium.db"))), false);
		{
			QJsonArray leds;
			for (int i = 0; i < LEDS; ++i)
				leds.append(QJsonObject{ { "hmin", double(i) / LEDS }, { "hmax", double(i + 1) / LEDS }, { "vmin", 0.0 },
					{ "vmax", 0.1 } });
			InstanceConfig config(false, 0);
			config.saveSetting(settings::device,
				compact(QJsonObject{ { "type", "file" }, { "output", "/dev/null" }, { "colorOrder", "rgb" } }));
			config.saveSetting(settings::leds, QString::fromUtf8(QJsonDocument(leds).toJson(QJsonDocument::Compact)));
			config.saveSetting(settings::smoothing, compact(QJsonObject{ { "enable", false } }));
			config.saveSetting(settings::foregroundEffect, compact(QJsonObject{ { "enable", false } }));
			config.saveSetting(settings::backgroundEffect, compact(QJsonObject{ { "enable", false } }));
			config.saveSetting(settings::videoControl, compact(QJsonObject{ { "videoInstanceEnable", false } }));
		}
		instance = std::make_unique<OrvexiumInstance>(0, false, QStringLiteral("Benchmark"));
		instance->start();
		instance->setColor(10, { ColorRgb{ 1, 2, 3 } }, -1, QStringLiteral("Benchmark"), false);
		instance->registerInput(EFFECT_PRIORITY, orvexium::EFFECT, QStringLiteral("Benchmark"));
		QCoreApplication::processEvents();
	}

	~InstanceWithLeds()
	{
		instance.reset();
		DBManager::initializeDatabase(QFileInfo(), false);
	}

	QTemporaryDir _dir;
	std::unique_ptr<OrvexiumInstance> instance;
};

// Runs this thread's events until `done` has moved past `before`.
void waitPast(const int& done, int before)
{
	while (done == before)
		QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// "Police Lights Solid" on its own thread, ticked by this thread one tick at a
// time (its timer stopped), its colours going to an engine of the instance.
void BM_EffectTickToInstance(benchmark::State& state)
{
	InstanceWithLeds leds;
	EffectEngine engine(leds.instance.get());
	const std::list<EffectDefinition>& registry = EffectFactory::getAvailableEffects();
	const auto definition = std::find_if(registry.begin(), registry.end(),
		[](const EffectDefinition& candidate) { return candidate.name == "Police Lights Solid"; });

	auto* effect = new Effect(leds.instance.get(), 255, EFFECT_PRIORITY, -1, *definition);
	int done = 0;
	// The engine's own slot, counted once it has run.
	QObject::connect(effect, &Effect::SignalSetLeds, &engine,
		[&](int priority, const std::vector<ColorRgb>& colors, int timeout, bool clear) {
			engine.handlerSetLeds(priority, colors, timeout, clear);
			++done;
		});
	auto* thread = new QThread();
	effect->moveToThread(thread);
	thread->start();
	QMetaObject::invokeMethod(
		effect,
		[effect]() {
			effect->start();
			effect->findChild<QTimer*>()->stop();
		},
		Qt::BlockingQueuedConnection);
	waitPast(done, 0);

	for (auto _ : state)
	{
		const int before = done;
		QMetaObject::invokeMethod(effect, &Effect::run, Qt::QueuedConnection);
		waitPast(done, before);
	}
	SmartPointer::deleteObjectInThread(QStringLiteral("benchmark effect"), thread, effect);
}
BENCHMARK(BM_EffectTickToInstance)->UseRealTime();

void BM_QueuedSignal(benchmark::State& state)
{
	QObject receiver;
	const std::vector<ColorRgb> colors(LEDS, ColorRgb{ 10, 20, 30 });
	auto* sender = new Sender();
	int done = 0;
	QObject::connect(sender, &Sender::SignalColors, &receiver,
		[&](int, const std::vector<ColorRgb>& received, int, bool) {
			benchmark::DoNotOptimize(received.data());
			++done;
		});
	auto* thread = new QThread();
	sender->moveToThread(thread);
	thread->start();

	for (auto _ : state)
	{
		const int before = done;
		QMetaObject::invokeMethod(
			sender, [sender, &colors]() { emit sender->SignalColors(EFFECT_PRIORITY, colors, -1, false); },
			Qt::QueuedConnection);
		waitPast(done, before);
	}
	SmartPointer::deleteObjectInThread(QStringLiteral("benchmark sender"), thread, sender);
}
BENCHMARK(BM_QueuedSignal)->UseRealTime();

} // namespace

ORVEXIUM_BENCHMARK_MAIN_WITH_EVENT_LOOP()

#include "sound_effects.moc"
