#pragma once

// Effects of this test program and the fixture of its tests: a manager over
// a temporary database runs instance 0, whose Art-Net driver sends to a
// receiver of the test on 127.0.0.1. The effects below join the registry
// before the first instance starts (each engine copies it): plain colours
// the receiver recognises, latch times to measure and endings to provoke.

#include <base/InstanceConfig.h>
#include <base/OrvexiumManager.h>
#include <effects/AnimationBase.h>
#include <effects/Effect.h>
#include <effects/EffectFactory.h>
#include <effects/Painter.h>
#include <utils/SmartPointer.h>

#include <endtoend/EndToEndSupport.h>
#include <endtoend/SolidEffects.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

using e2e::Frame;
using e2e::inInstanceThread;
using testsupport::waitFor;

const ColorRgb RED{ 255, 0, 0 };
const ColorRgb GREEN{ 0, 255, 0 };
const ColorRgb BLUE{ 0, 0, 255 };
const ColorRgb WHITE{ 255, 255, 255 };

using e2e::SolidLeds;
using e2e::SolidPicture;

// A solid picture that counts the frames it has drawn, from its own thread.
class CountedPicture : public SolidPicture
{
public:
	CountedPicture()
		: SolidPicture(GREEN, 20)
	{
	}
	bool play(Painter& painter) override
	{
		SolidPicture::play(painter);
		++drawn;
		return true;
	}

	static inline std::atomic<int> drawn{ 0 };
};

// Done before its first frame.
class StopsAtOnce : public AnimationBase
{
public:
	void init(Painter&, int) override { setStop(true); }
	bool play(Painter&) override { return true; }
};

// Says it wants sound without being a music animation.
class DeafMusic : public SolidPicture
{
public:
	DeafMusic()
		: SolidPicture(WHITE, 20)
	{
	}
	bool isSoundEffect() const override { return true; }
};

template <typename Make>
EffectDefinition testEffect(const char* name, Make make)
{
	EffectDefinition definition;
	definition.name = name;
	definition.factory = [make]() -> std::unique_ptr<AnimationBase> { return make(); };
	return definition;
}

inline bool registerTestEffects()
{
	EffectFactory::registerEffect(testEffect("Test: red LEDs", [] { return std::make_unique<SolidLeds>(RED); }));
	EffectFactory::registerEffect(
		testEffect("Test: green picture", [] { return std::make_unique<SolidPicture>(GREEN, 20); }));
	EffectFactory::registerEffect(
		testEffect("Test: blue picture", [] { return std::make_unique<SolidPicture>(BLUE, 20); }));
	EffectFactory::registerEffect(
		testEffect("Test: latch 500", [] { return std::make_unique<SolidPicture>(BLUE, 500); }));
	EffectFactory::registerEffect(
		testEffect("Test: latch 17", [] { return std::make_unique<SolidPicture>(BLUE, 17); }));
	EffectFactory::registerEffect(testEffect("Test: counted picture", [] { return std::make_unique<CountedPicture>(); }));
	EffectFactory::registerEffect(testEffect("Test: stops at once", [] { return std::make_unique<StopsAtOnce>(); }));
	EffectFactory::registerEffect(testEffect("Test: deaf music", [] { return std::make_unique<DeafMusic>(); }));
	return true;
}

inline const bool s_testEffectsRegistered = registerTestEffects();

// The logger of every test effect ("Test: " and the first letters cut).
const QString TEST_EFFECT_LOG = QStringLiteral("EFFECT0(Test: ...)");

inline QJsonObject identityColor()
{
	const QJsonObject profile{ { "id", "default" }, { "leds", "*" }, { "backlightThreshold", 0 },
		{ "backlightColored", false }, { "brightness", 100 }, { "brightnessCompensation", 0 }, { "gammaRed", 1.0 },
		{ "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } };
	return QJsonObject{ { "imageToLedMappingType", "multicolor_mean" }, { "channelAdjustment", QJsonArray{ profile } } };
}

// `count` LEDs in cells of a grid two rows high over the whole picture, so
// that the effects' canvas is large enough to be mapped.
inline QJsonArray gridLayout(int count)
{
	const int columns = (count + 1) / 2;
	QJsonArray leds;
	for (int i = 0; i < count; ++i)
	{
		const int column = i % columns;
		const int row = i / columns;
		leds.append(QJsonObject{ { "hmin", double(column) / columns }, { "hmax", double(column + 1) / columns },
			{ "vmin", row * 0.5 }, { "vmax", row * 0.5 + 0.5 } });
	}
	return leds;
}

inline QJsonObject effectSection(const QString& effect, int durationMs = 0)
{
	QJsonObject section{ { "enable", true }, { "type", "effect" }, { "color", QJsonArray{ 0, 0, 0 } },
		{ "effect", effect } };
	if (durationMs != 0)
		section["duration_ms"] = durationMs;
	return section;
}

class EngineTest : public e2e::RunningInstanceTest
{
protected:
	static constexpr int LEDS = 6;

	// Starts instance 0 with LEDS LEDs, no smoothing, an identity
	// calibration and the given boot and background sections.
	void startInstance(const QJsonObject& boot = {}, const QJsonObject& background = {})
	{
		e2e::writeInstanceSettings(0, e2e::artNetDevice(peer.port()), gridLayout(LEDS));
		InstanceConfig config(false, 0);
		config.saveSetting(settings::color, e2e::compact(identityColor()));
		if (!boot.isEmpty())
			config.saveSetting(settings::foregroundEffect, e2e::compact(boot));
		if (!background.isEmpty())
			config.saveSetting(settings::backgroundEffect, e2e::compact(background));
		startManager();
	}

	int runEffect(const QString& name, int priority, int timeout = -1)
	{
		int result = 1;
		OrvexiumInstance* target = instance.get();
		inInstanceThread(target, [&]() { result = target->setEffect(name, priority, timeout, "Test"); });
		return result;
	}

	QJsonObject info()
	{
		QJsonObject report;
		OrvexiumInstance* target = instance.get();
		inInstanceThread(target, [&]() { target->putJsonInfo(report, true); });
		return report;
	}

	// The running effects below the background as "name@priority", in start order.
	QStringList activeEffects()
	{
		QStringList active;
		for (const QJsonValue& effect : info()["activeEffects"].toArray())
			active << QString("%1@%2").arg(effect["name"].toString()).arg(effect["priority"].toInt());
		return active;
	}

	// The muxer's entry of a priority (empty when it has none).
	QJsonObject priorityEntry(int priority)
	{
		for (const QJsonValue& entry : info()["priorities"].toArray())
		{
			if (entry["priority"].toInt() == priority)
				return entry.toObject();
		}
		return {};
	}

	bool hasPriority(int priority)
	{
		bool has = false;
		OrvexiumInstance* target = instance.get();
		inInstanceThread(target, [&]() { has = target->hasPriority(priority); });
		return has;
	}

	bool waitForColor(const ColorRgb& color)
	{
		return peer.waitForFrame([&](const Frame& frame) { return e2e::allLeds(frame, LEDS, color); });
	}
};

// One effect made in the instance thread and moved to a thread of its own,
// as the engine does, but wired to the test: it records the timeout of every
// frame it sends and its end report.
class DirectEffect
{
public:
	DirectEffect(OrvexiumInstance* instance, const std::string& name, int priority, int timeout,
		int visiblePriority = 255)
	{
		const std::list<EffectDefinition>& registry = EffectFactory::getAvailableEffects();
		const auto definition = std::find_if(registry.begin(), registry.end(),
			[&name](const EffectDefinition& candidate) { return candidate.name == name; });
		EXPECT_NE(definition, registry.end()) << name;

		_thread = new QThread();
		inInstanceThread(instance, [&]() {
			_effect = new Effect(instance, visiblePriority, priority, timeout, *definition);
			QObject::connect(
				_effect, &Effect::SignalSetLeds, _effect,
				[this](int, const std::vector<ColorRgb>&, int remaining, bool) { record(remaining); },
				Qt::DirectConnection);
			QObject::connect(
				_effect, &Effect::SignalSetImage, _effect,
				[this](int, const Image<ColorRgb>&, int remaining, bool) { record(remaining); },
				Qt::DirectConnection);
			QObject::connect(
				_effect, &Effect::SignalEffectFinished, _effect,
				[this](int, const QString&, bool forced) {
					QMutexLocker lock(&_mutex);
					_reports.push_back(forced);
				},
				Qt::DirectConnection);
			_effect->moveToThread(_thread);
		});
		_thread->start();
		QMetaObject::invokeMethod(_effect, &Effect::start, Qt::QueuedConnection);
	}

	~DirectEffect() { SmartPointer::deleteObjectInThread(QStringLiteral("test effect"), _thread, _effect); }

	Effect* effect() const { return _effect; }

	std::vector<int> timeouts() const
	{
		QMutexLocker lock(&_mutex);
		return _timeouts;
	}

	// The forced flag of each end report.
	std::vector<bool> reports() const
	{
		QMutexLocker lock(&_mutex);
		return _reports;
	}

	// Waits for a frame sent after this call; its timeout.
	std::optional<int> nextTimeout()
	{
		const size_t seen = timeouts().size();
		if (!waitFor([&]() { return timeouts().size() > seen + 1; }))
			return std::nullopt;
		return timeouts().back();
	}

	int timerInterval() const
	{
		int interval = -1;
		QMetaObject::invokeMethod(
			_effect, [&]() { interval = _effect->findChild<QTimer*>()->interval(); }, Qt::BlockingQueuedConnection);
		return interval;
	}

private:
	void record(int remaining)
	{
		QMutexLocker lock(&_mutex);
		_timeouts.push_back(remaining);
	}

	QThread* _thread = nullptr;
	Effect* _effect = nullptr;
	mutable QMutex _mutex;
	std::vector<int> _timeouts;
	std::vector<bool> _reports;
};

} // namespace engine_test
