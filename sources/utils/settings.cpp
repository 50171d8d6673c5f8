/*
 * Converts settings types to names and back through one table, where the name of value v sits at
 * index v - 1, so the table must follow the order of the enum.
 */
#include <utils/settings.h>

#include <array>

namespace settings {

namespace {

// Indexed by value - 1.
constexpr std::array<const char*, 26> kNames{ "soundEffect", "backgroundEffect", "foregroundEffect",
	"blackborderdetector", "color", "device", "effects", "forwarder", "general", "videoGrabber", "systemGrabber",
	"jsonServer", "ledConfig", "leds", "logger", "smoothing", "webConfig", "videoControl", "systemControl",
	"videoDetection", "network", "flatbufServer", "rawUdpServer", "protoServer", "mqtt", "automaticToneMapping" };

} // namespace

QString typeToString(type settingsType)
{
	const int value = static_cast<int>(settingsType);
	// Checked before indexing: value 0 would turn into a huge index.
	if (value < soundEffect || value > automaticToneMapping)
		return QStringLiteral("invalid");
	return QString::fromLatin1(kNames[static_cast<size_t>(value - 1)]);
}

type stringToType(const QString& name)
{
	for (size_t i = 0; i < kNames.size(); ++i)
	{
		if (name == QLatin1String(kNames[i]))
			return static_cast<type>(i + 1);
	}
	// The match is exact and case-sensitive; the text "invalid" also ends here.
	return invalid;
}

} // namespace settings
