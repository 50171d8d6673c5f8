#include <led-drivers/LedDeviceManufactory.h>

#include <led-drivers/LedDevice.h>
#include <led-drivers/other/DriverOtherFile.h>
#include <utils/Logger.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace {

// The order in which the registry lists the drivers. Static initialisers of
// different source files run in an order the linker chooses, so each new
// definition is placed by its rank here rather than simply appended.
const QStringList& knownDriverOrder()
{
	static const QStringList order{ "atmoorb", "cololight", "fadecandy", "home_assistant", "nanoleaf",
		"philipshue", "tpm2net", "udpartnet", "udpe131", "udph801", "udpraw", "wled", "yeelight", "zigbee2mqtt",
		"file", "adalight", "atmo", "dmx", "karate", "sedu", "skydimo", "tpm2" };
	return order;
}

// Names outside the table rank after every known one, in registration order.
qsizetype rankOf(const QString& name)
{
	const qsizetype rank = knownDriverOrder().indexOf(name);
	return rank < 0 ? knownDriverOrder().size() : rank;
}

std::mutex& registryMutex()
{
	static std::mutex mutex;
	return mutex;
}

} // namespace

namespace orvexium::leds {

std::vector<LedDeviceDefinition>& GET_LED_DEVICE_LIST(const LedDeviceDefinition* addDefinition)
{
	static std::vector<LedDeviceDefinition> registry;

	if (addDefinition != nullptr)
	{
		const std::lock_guard<std::mutex> lock(registryMutex());
		const qsizetype rank = rankOf(addDefinition->name);
		const auto position = std::find_if(registry.begin(), registry.end(),
			[rank](const LedDeviceDefinition& definition) { return rankOf(definition.name) > rank; });
		registry.insert(position, *addDefinition);
	}
	return registry;
}

bool REGISTER_LED_DEVICE(const QString& name, const QString& group, const LedDeviceFactory& factory)
{
	const LedDeviceDefinition definition{ name, group, factory };
	GET_LED_DEVICE_LIST(&definition);
	return true;
}

LedDevice* CONSTRUCT_LED_DEVICE(const QJsonObject& deviceConfig)
{
	Logger* log = Logger::getInstance("LEDDEVICE", Logger::INFO);
	const QString type = deviceConfig["type"].toString("UNSPECIFIED").toLower();

	for (const LedDeviceDefinition& definition : GET_LED_DEVICE_LIST())
	{
		if (definition.name == type && definition.factory)
			return definition.factory(deviceConfig);
	}

	Error(log, "Dummy device type (%s) used, because configured driver '%s' could not be found", "file",
		QSTRING_CSTR(type));

	QJsonObject dummyConfig;
	dummyConfig.insert("type", "file");
	return DriverOtherFile::construct(dummyConfig);
}

} // namespace orvexium::leds
