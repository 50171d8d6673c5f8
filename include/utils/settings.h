#pragma once

// The settings sections. The name of a type is both the key of its section in
// a configuration object and the "type" of its row in the settings table.

#include <QMetaType>
#include <QString>

namespace settings {

enum type : int
{
	soundEffect = 1,
	backgroundEffect = 2,
	foregroundEffect = 3,
	blackborderdetector = 4,
	color = 5,
	device = 6,
	effects = 7,
	forwarder = 8,
	general = 9,
	videoGrabber = 10,
	systemGrabber = 11,
	jsonServer = 12,
	ledConfig = 13,
	leds = 14,
	logger = 15,
	smoothing = 16,
	webConfig = 17,
	videoControl = 18,
	systemControl = 19,
	videoDetection = 20,
	network = 21,
	flatbufServer = 22,
	rawUdpServer = 23,
	protoServer = 24,
	mqtt = 25,
	automaticToneMapping = 26,
	// one above the last section: what an unknown name turns into
	invalid = 27
};

// The section name; "invalid" for any value outside 1..26.
QString typeToString(type settingsType);

// Exact, case-sensitive match against the 26 names; `invalid` (27) otherwise.
type stringToType(const QString& name);

} // namespace settings

Q_DECLARE_METATYPE(settings::type)
