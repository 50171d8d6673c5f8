#pragma once

// The settings an end-to-end instance starts with, written before it starts.
// Free of the test framework, so the benchmarks that end in LEDs use it too.

#include <base/InstanceConfig.h>
#include <utils/settings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace e2e {

inline QString compact(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

inline QString compact(const QJsonArray& array)
{
	return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Writes the settings of one instance before it starts: its device and layout,
// smoothing on or off, no boot or background effect, the video (240) and
// desktop (245) inputs off unless asked for.
inline void writeInstanceSettings(quint8 instance, const QJsonObject& device, const QJsonArray& leds,
	bool smoothing = false, bool video = false, int smoothingTimeMs = 200, bool desktop = false)
{
	InstanceConfig config(false, instance);
	config.saveSetting(settings::device, compact(device));
	config.saveSetting(settings::leds, compact(leds));
	config.saveSetting(settings::smoothing,
		compact(QJsonObject{ { "enable", smoothing }, { "type", "linear" }, { "time_ms", smoothingTimeMs },
			{ "updateFrequency", 50.0 }, { "lowLightAntiFlickeringTreshold", 0 },
			{ "lowLightAntiFlickeringValue", 0 }, { "lowLightAntiFlickeringTimeout", 0 },
			{ "continuousOutput", false } }));
	config.saveSetting(settings::foregroundEffect, compact(QJsonObject{ { "enable", false } }));
	config.saveSetting(settings::backgroundEffect, compact(QJsonObject{ { "enable", false } }));
	config.saveSetting(settings::videoControl,
		compact(QJsonObject{ { "videoInstanceEnable", video }, { "videoInstancePriority", 240 },
			{ "cecControl", false } }));
	config.saveSetting(settings::systemControl,
		compact(QJsonObject{ { "systemInstanceEnable", desktop }, { "systemInstancePriority", 245 },
			{ "cecControl", false } }));
}

} // namespace e2e
