// The daemon's discovery registry as the LED drivers reach it: the WLED,
// Philips Hue and Home Assistant drivers offer the devices announced on the
// network, asked from the main thread and from a device thread.

#include "ControlTestSupport.h"

#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>

#include <atomic>
#include <thread>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

DiscoveryRecord announced(DiscoveryRecord::Service type, const QString& address, int port, const QString& host)
{
	DiscoveryRecord record;
	record.type = type;
	record.hostName = host;
	record.address = address;
	record.port = port;
	record.isExists = true;
	return record;
}

} // namespace

TEST(DiscoveryWiring, DriversOfferAnnouncedDevices)
{
	struct Case
	{
		const char* driver;
		DiscoveryRecord record;
		QJsonArray devices;
	};
	const Case cases[] = {
		{ "wled", wledRecord("192.0.2.61", "wled-desk"),
			{ QJsonObject{ { "value", "192.0.2.61" }, { "name", "192.0.2.61 (wled-desk)" } } } },
		// the bridge's version-1 interface answers on 80, not on the announced 443
		{ "philipshue", announced(DiscoveryRecord::HueBridge, "192.0.2.62", 443, "hue-bridge"),
			{ QJsonObject{ { "ip", "192.0.2.62" }, { "port", 80 } } } },
		{ "home_assistant", announced(DiscoveryRecord::HomeAssistant, "192.0.2.63", 8123, "home"),
			{ QJsonObject{ { "value", "192.0.2.63:8123" }, { "name", "192.0.2.63:8123 (home)" } } } },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.driver);
		DiscoveryRecord record = c.record;
		emit GlobalSignals::getInstance()->SignalDiscoveryEvent(record);

		// the driver asks the hub for the registry when it is made
		std::unique_ptr<LedDevice> driver(orvexium::leds::CONSTRUCT_LED_DEVICE(QJsonObject{ { "type", c.driver } }));
		EXPECT_EQ(driver->discover({}).value("devices").toArray(), c.devices);

		// every question cleans up: the device answers the search it asked for
		emit GlobalSignals::getInstance()->SignalDiscoveryEvent(record);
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
		EXPECT_EQ(fromThread, c.devices);

		record.isExists = false;
		emit GlobalSignals::getInstance()->SignalDiscoveryEvent(record);
		EXPECT_EQ(driver->discover({}).value("devices").toArray(), QJsonArray());
	}
}
