#pragma once

// The driver registry: driver type name -> factory. Every driver registers
// itself once from a static initialiser of its own source file:
//
//     static const bool isRegistered = orvexium::leds::REGISTER_LED_DEVICE(
//         "udpartnet", "leds_group_2_network", DriverNetUdpArtNet::construct);
//
// The list keeps the drivers in the order of the known-driver table in the
// registry's source, whatever order the linker runs the initialisers in;
// names outside that table follow in registration order.

#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

class LedDevice;

struct LedDeviceDefinition
{
	// driver type name in lower case, the value of the device setting "type"
	QString name;
	// "leds_group_2_network", "leds_group_3_serial" or "leds_group_5_debug"
	QString group;
	// builds a new driver from its configuration; the caller owns it
	std::function<LedDevice*(const QJsonObject&)> factory;
};

namespace orvexium::leds {

using LedDeviceFactory = std::function<LedDevice*(const QJsonObject&)>;

// Adds a driver to the registry; always true (kept in a static bool by the caller).
bool REGISTER_LED_DEVICE(const QString& name, const QString& group, const LedDeviceFactory& factory);

// The registry. With a definition, a copy of it is added under the registry's
// mutex first. Lookups pass nothing: all additions happen before main runs.
std::vector<LedDeviceDefinition>& GET_LED_DEVICE_LIST(const LedDeviceDefinition* addDefinition = nullptr);

// Builds the driver whose name is the lower-cased config "type"; an unknown
// type logs an error and gives a "file" driver writing to the null device.
// Never null; the caller owns the result.
LedDevice* CONSTRUCT_LED_DEVICE(const QJsonObject& deviceConfig);

} // namespace orvexium::leds
