#pragma once

// The components of an instance and of the process: each has an identifier
// (its enumerator word, used in the JSON API) and a display name (used in logs
// and the web interface).

#include <QMetaType>
#include <QString>

namespace orvexium {

enum Components : int
{
	COMP_INVALID = 0,
	ALL = 1,
	HDR = 2,
	SMOOTHING = 3,
	BLACKBORDER = 4,
	FORWARDER = 5,
	VIDEOGRABBER = 6,
	SYSTEMGRABBER = 7,
	COLOR = 8,
	IMAGE = 9,
	EFFECT = 10,
	LEDDEVICE = 11,
	FLATBUFSERVER = 12,
	RAWUDPSERVER = 13,
	CEC = 14,
	PROTOSERVER = 15
};

// Display name ("Smoothing", "LED device", ...); empty for a value outside 1..15.
QString componentToString(Components component);

// Identifier ("SMOOTHING", "LEDDEVICE", ...); empty for a value outside 1..15.
QString componentToIdString(Components component);

// Identifier to component, ignoring case; COMP_INVALID (0) for any other text.
Components stringToComponent(const QString& component);

} // namespace orvexium

Q_DECLARE_METATYPE(orvexium::Components)
