// The instance thread hands over frames and changes the configuration while
// the LED device thread ticks smoothing: every frame that reaches the device
// must be whole (one of the LED counts handed over) and within the colours
// handed over. Run under ThreadSanitizer to check the locking.

#include "FakeInstance.h"

#include <base/Smoothing.h>

#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <thread>

TEST(SmoothingConcurrency, HandOverWhileTheDeviceTicks)
{
	constexpr uint8_t LOW = 20;
	constexpr uint8_t HIGH = 220;
	constexpr size_t SMALL = 30;
	constexpr size_t LARGE = 300;

	FakeInstance instance;
	const QJsonObject settings{ { "enable", true }, { "type", "linear" }, { "time_ms", 25 }, { "updateFrequency", 200 },
		{ "lowLightAntiFlickeringTreshold", 32 }, { "lowLightAntiFlickeringValue", 2 },
		{ "lowLightAntiFlickeringTimeout", 100 }, { "continuousOutput", true } };
	Smoothing* smoothing = new Smoothing(QJsonDocument(settings), &instance, 9);
	const unsigned alternative = smoothing->UpdateConfig(1, 30, 100, false);
	const unsigned pause = smoothing->UpdateConfig(2, 30, 100, true);

	// Frames reach the device in the device thread.
	std::atomic<int> frames{ 0 };
	std::atomic<int> badFrames{ 0 };
	QObject::connect(&instance, &FakeInstance::SignalUpdateLeds, [&](const std::vector<ColorRgb>& leds) {
		++frames;
		bool good = (leds.size() == SMALL || leds.size() == LARGE);
		for (const ColorRgb& color : leds)
			good = good && color.red >= LOW && color.red <= HIGH && color.green >= LOW && color.green <= HIGH;
		if (!good)
			++badFrames;
	});
	QObject::connect(&instance, &FakeInstance::SignalSmoothingClockTick, smoothing, &Smoothing::SignalMasterClockTick,
		Qt::DirectConnection);

	std::atomic<bool> stop{ false };
	std::thread device([&] {
		while (!stop)
		{
			emit instance.SignalSmoothingClockTick();
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	});

	for (int i = 0; i < 3000; ++i)
	{
		const size_t count = ((i / 100) % 2 == 0) ? SMALL : LARGE;
		const uint8_t value = static_cast<uint8_t>(LOW + (i * 37) % (HIGH - LOW + 1));
		std::vector<ColorRgb> leds(count, ColorRgb(value, HIGH + LOW - value, 0));
		smoothing->UpdateLedValues(leds);

		switch (i % 250)
		{
			case 50:
				smoothing->SelectConfig(alternative, false); // restarts: clears and reconnects the clock
				break;
			case 100:
				smoothing->SelectConfig(0, false);
				break;
			case 150:
				smoothing->componentStateChange(orvexium::Components::LEDDEVICE, false);
				break;
			case 160:
				smoothing->componentStateChange(orvexium::Components::LEDDEVICE, true);
				break;
			case 200:
				smoothing->SelectConfig(pause, false); // frames pass straight through from this thread
				break;
			case 210:
				smoothing->SelectConfig(0, false);
				smoothing->UpdateCurrentConfig(40);
				break;
			default:
				break;
		}

		if (i % 10 == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	// Let the device send its frames.
	EXPECT_TRUE(testsupport::waitFor([&frames]() { return frames >= 100; })) << "frames sent: " << frames;
	stop = true;
	device.join();

	EXPECT_EQ(badFrames, 0);
}
