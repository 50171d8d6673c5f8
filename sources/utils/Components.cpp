/*
 * Maps component values to their id and display strings, and ids back to values, through one
 * constant table. Lookups by value index the table directly, whereas lookups by id scan it.
 */
#include <utils/Components.h>

#include <array>

namespace orvexium {

namespace {

struct ComponentNames
{
	// Rows must follow the enum's order without gaps, since find() never compares this field; only
	// stringToComponent returns it.
	Components component;
	const char* id;
	const char* display;
};

// Indexed by value - 1.
constexpr std::array<ComponentNames, 15> kNames{ {
	{ ALL, "ALL", "Orvexium" },
	{ HDR, "HDR", "HDR (global)" },
	{ SMOOTHING, "SMOOTHING", "Smoothing" },
	{ BLACKBORDER, "BLACKBORDER", "Blackborder detector" },
	{ FORWARDER, "FORWARDER", "Json/Proto forwarder" },
	{ VIDEOGRABBER, "VIDEOGRABBER", "Video capture device" },
	{ SYSTEMGRABBER, "SYSTEMGRABBER", "System capture device" },
	{ COLOR, "COLOR", "Solid color" },
	{ IMAGE, "IMAGE", "Image" },
	{ EFFECT, "EFFECT", "Effect" },
	{ LEDDEVICE, "LEDDEVICE", "LED device" },
	{ FLATBUFSERVER, "FLATBUFSERVER", "Image Receiver" },
	{ RAWUDPSERVER, "RAWUDPSERVER", "Raw RGB UDP Server" },
	{ CEC, "CEC", "CEC" },
	{ PROTOSERVER, "PROTOSERVER", "Proto Server" },
} };

const ComponentNames* find(Components component)
{
	const int value = static_cast<int>(component);
	// Bounds the index to 0..14. A component added after PROTOSERVER needs this limit and the
	// table size raised.
	if (value < ALL || value > PROTOSERVER)
		return nullptr;
	return &kNames[static_cast<size_t>(value - 1)];
}

} // namespace

QString componentToString(Components component)
{
	const ComponentNames* names = find(component);
	return (names != nullptr) ? QString::fromLatin1(names->display) : QString();
}

QString componentToIdString(Components component)
{
	const ComponentNames* names = find(component);
	return (names != nullptr) ? QString::fromLatin1(names->id) : QString();
}

// Ignores case and matches ids only: "hdr" gives HDR, but "LED device" gives COMP_INVALID.
Components stringToComponent(const QString& component)
{
	const QString upper = component.toUpper();
	for (const ComponentNames& names : kNames)
	{
		if (upper == QLatin1String(names.id))
			return names.component;
	}
	return COMP_INVALID;
}

} // namespace orvexium
