#pragma once

// Smoothing with a fake owning instance, a fake time and the LED device's
// clock ticking every 40 ms by hand. Frames and restarts that reach the
// instance are recorded.

#include "FakeInstance.h"

#include <base/Smoothing.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <vector>

namespace smoothing_test {

inline std::atomic<int64_t> fakeTime{ 0 };

inline int64_t fakeNow()
{
	return fakeTime.load();
}

// Linear, 200 ms at 25 Hz, no anti-flicker, no continuous output.
inline QJsonObject baseSettings(const QJsonObject& changes = {})
{
	QJsonObject settings{ { "enable", true }, { "type", "linear" }, { "time_ms", 200 }, { "updateFrequency", 25 },
		{ "lowLightAntiFlickeringTreshold", 0 }, { "lowLightAntiFlickeringValue", 0 },
		{ "lowLightAntiFlickeringTimeout", 0 }, { "continuousOutput", false } };
	for (auto it = changes.begin(); it != changes.end(); ++it)
		settings[it.key()] = it.value();
	return settings;
}

class SmoothingHarness
{
public:
	static constexpr int64_t DEVICE_INTERVAL_MS = 40;

	explicit SmoothingHarness(const QJsonObject& settings = baseSettings())
	{
		fakeTime = 0;
		QObject::connect(&instance, &FakeInstance::SignalUpdateLeds,
			[this](const std::vector<ColorRgb>& leds) { sent.push_back(leds); });
		QObject::connect(&instance, &FakeInstance::SignalSmoothingRestarted,
			[this](int interval) { restarts.push_back(interval); });

		smoothing = new Smoothing(QJsonDocument(settings), &instance, 4);
		smoothing->setTimeSource(&fakeNow);
		QObject::connect(&instance, &FakeInstance::SignalSmoothingClockTick, smoothing,
			&Smoothing::SignalMasterClockTick, Qt::DirectConnection);
	}

	// One tick of the device clock, DEVICE_INTERVAL_MS after the previous one.
	void tick()
	{
		fakeTime += DEVICE_INTERVAL_MS;
		emit instance.SignalSmoothingClockTick();
	}

	// A tick without time passing.
	void tickNow() { emit instance.SignalSmoothingClockTick(); }

	FakeInstance instance;
	Smoothing* smoothing = nullptr; // a child of the instance
	std::vector<std::vector<ColorRgb>> sent;
	std::vector<int> restarts;
};

} // namespace smoothing_test
