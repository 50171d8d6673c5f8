// The daemon's discovery registry as the LED drivers reach it: a WLED
// controller announced on the network is offered by the WLED driver's
// discovery, asked from the main thread and from a device thread.

#include "ControlTestSupport.h"

#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>

#include <atomic>
#include <thread>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

} // namespace

TEST(DiscoveryWiring, WledDiscoveryOffersAnnouncedControllers)
{
	DiscoveryRecord wled = wledRecord("192.0.2.61", "wled-desk");
	emit GlobalSignals::getInstance()->SignalDiscoveryEvent(wled);

	// the driver asks the hub for the registry when it is made
	std::unique_ptr<LedDevice> driver(orvexium::leds::CONSTRUCT_LED_DEVICE(QJsonObject{ { "type", "wled" } }));
	const QJsonArray expected{ QJsonObject{ { "value", "192.0.2.61" }, { "name", "192.0.2.61 (wled-desk)" } } };
	EXPECT_EQ(driver->discover({}).value("devices").toArray(), expected);

	// from a device's thread the registry answers in its own (main) thread
	QJsonArray fromThread;
	std::atomic<bool> done{ false };
	std::thread device([&]() {
		fromThread = driver->discover({}).value("devices").toArray();
		done = true;
	});
	const bool answered = waitFor([&done]() { return done.load(); });
	device.join();
	ASSERT_TRUE(answered);
	EXPECT_EQ(fromThread, expected);

	wled.isExists = false;
	emit GlobalSignals::getInstance()->SignalDiscoveryEvent(wled);
	EXPECT_EQ(driver->discover({}).value("devices").toArray(), QJsonArray());
}
