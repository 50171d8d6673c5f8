// The driver registry: order, lookup and the "file" fallback.

#include "LedTestSupport.h"

#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/DriverNetTpm2net.h>
#include <led-drivers/net/DriverNetUdpArtNet.h>
#include <led-drivers/other/DriverOtherFile.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The expected order of the whole list. The place of "file" also matters to groupOf(): names
// before it are network drivers, names after it serial ones.
const QStringList REGISTRY_ORDER{ "atmoorb", "cololight", "fadecandy", "home_assistant", "nanoleaf", "philipshue",
	"tpm2net", "udpartnet", "udpe131", "udph801", "udpraw", "wled", "yeelight", "zigbee2mqtt", "file", "adalight",
	"atmo", "dmx", "karate", "sedu", "skydimo", "tpm2" };

// Pass only names from the table. An unknown name has index -1 and would be taken for a network
// driver, which is why the caller checks contains() first. "adalight" at 15 lies behind "file" at
// 14 and is serial.
QString groupOf(const QString& name)
{
	if (name == "file")
		return "leds_group_5_debug";
	const qsizetype index = REGISTRY_ORDER.indexOf(name);
	return index > REGISTRY_ORDER.indexOf("file") ? "leds_group_3_serial" : "leds_group_2_network";
}

} // namespace

TEST(DriverRegistry, ListsTheRegisteredDriversInTheirOrder)
{
	const std::vector<LedDeviceDefinition>& list = orvexium::leds::GET_LED_DEVICE_LIST();

	QStringList names;
	for (const LedDeviceDefinition& definition : list)
	{
		names.append(definition.name);
		if (REGISTRY_ORDER.contains(definition.name))
		{
			EXPECT_EQ(definition.group, groupOf(definition.name)) << definition.name.toStdString();
		}
		EXPECT_TRUE(static_cast<bool>(definition.factory));
	}
	// Only these three drivers must be present; the other names in the table may be absent.
	for (const char* name : { "udpartnet", "tpm2net", "file" })
		EXPECT_TRUE(names.contains(name)) << name;

	// Whatever order the static registrations ran in, the list follows the table.
	qsizetype previous = -1;
	for (const QString& name : names)
	{
		// Names outside the table have no rank and are left out of the order check.
		const qsizetype rank = REGISTRY_ORDER.indexOf(name);
		if (rank < 0)
			continue;
		// Strictly greater, so a driver registered twice fails as well as one out of order.
		EXPECT_GT(rank, previous) << name.toStdString();
		previous = rank;
	}
	// The exact comparison makes sense only when as many drivers are registered as the table
	// holds.
	if (names.size() == REGISTRY_ORDER.size())
	{
		EXPECT_EQ(names, REGISTRY_ORDER);
	}
}

TEST(DriverRegistry, LateRegistrationsKeepTheOrder)
{
	// A copy of the list to work on: the process-wide one is left as it is.
	std::vector<LedDeviceDefinition> saved = orvexium::leds::GET_LED_DEVICE_LIST();

	// Not in the table, so it is expected at the very end, while "atmoorb" has the first rank and
	// must move to the front although it is added last. The factories are never called here.
	const LedDeviceDefinition extra{ "zz-extra", "leds_group_2_network", DriverOtherFile::construct };
	const LedDeviceDefinition atmoorb{ "atmoorb", "leds_group_2_network", DriverOtherFile::construct };
	orvexium::leds::GET_LED_DEVICE_LIST(&extra);
	orvexium::leds::GET_LED_DEVICE_LIST(&atmoorb);

	const std::vector<LedDeviceDefinition>& list = orvexium::leds::GET_LED_DEVICE_LIST();
	// Both additions count, even if an "atmoorb" was registered before: names are not merged.
	ASSERT_EQ(list.size(), saved.size() + 2);
	EXPECT_EQ(list.front().name, "atmoorb");
	EXPECT_EQ(list.back().name, "zz-extra");

	// The two calls above did change the shared list, which the other tests look up drivers in.
	// The call returns a reference, so assigning to it puts the saved entries back.
	orvexium::leds::GET_LED_DEVICE_LIST() = saved;
}

TEST(DriverRegistry, LookupIgnoresCase)
{
	struct Case
	{
		const char* type;
		const char* active;
	} cases[] = { { "UDPArtNet", "udpartnet" }, { "tpm2net", "tpm2net" }, { "File", "file" } };

	for (const Case& c : cases)
	{
		QJsonObject config;
		config["type"] = c.type;
		// The caller owns the constructed device.
		std::unique_ptr<LedDevice> device(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
		ASSERT_NE(device, nullptr);
		EXPECT_EQ(device->getActiveDeviceType(), c.active);
	}

	QJsonObject config;
	config["type"] = "UDPArtNet";
	std::unique_ptr<LedDevice> artNet(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
	// The active type is only a name; the cast shows that the matching class was built.
	EXPECT_NE(dynamic_cast<DriverNetUdpArtNet*>(artNet.get()), nullptr);
	config["type"] = "TPM2NET";
	std::unique_ptr<LedDevice> tpm2(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
	EXPECT_NE(dynamic_cast<DriverNetTpm2net*>(tpm2.get()), nullptr);
}

TEST(DriverRegistry, UnknownTypesGetTheFileDriver)
{
	struct Case
	{
		// Undefined leaves the key out. A number such as 42 is not a string and is reported like a
		// missing type.
		QJsonValue type;
		const char* lookedUp;
	} cases[] = { { QJsonValue(QJsonValue::Undefined), "unspecified" }, { "ws2801", "ws2801" },
		{ "", "" }, { 42, "unspecified" } };

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.lookedUp);
		QJsonObject config;
		if (!c.type.isUndefined())
			config["type"] = c.type;
		// The rest of the configuration is not passed on: the fallback writes to the null device.
		config["output"] = "/tmp/should-not-be-written";
		config["currentLedCount"] = 3;

		// Listens before the construction, because that is when the fallback is logged.
		LogRecorder log("LEDDEVICE", Logger::ERROR);
		std::unique_ptr<LedDevice> device(orvexium::leds::CONSTRUCT_LED_DEVICE(config));
		ASSERT_NE(device, nullptr);
		EXPECT_NE(dynamic_cast<DriverOtherFile*>(device.get()), nullptr);
		EXPECT_EQ(device->getActiveDeviceType(), "file");
		EXPECT_TRUE(log.contains(
			QString("Dummy device type (file) used, because configured driver '%1' could not be found").arg(c.lookedUp)))
			<< log.lines().join("\n").toStdString();

		// The file driver logs under its own name, so it takes a second recorder, in place before
		// start() logs the output.
		LogRecorder fileLog("LEDDEVICE_FILE");
		device->start();
		EXPECT_TRUE(fileLog.contains("Output filename: /dev/null"));
		// 1 and not the configured 3, which shows that the LED count is dropped along with the
		// output path.
		EXPECT_EQ(device->getLedCount(), 1);
	}
}
