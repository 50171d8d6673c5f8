#pragma once

// Choosing a serial port by itself ("auto") and recognising the serial boards
// of the OrvexSerial firmware family by their USB identifiers. The port list
// comes through a function, so the choice can be exercised with any list.

#include <utils/DiscoveryRecord.h>

#include <QList>
#include <QString>

#include <functional>

class Logger;
class QSerialPortInfo;

namespace serialport {

// What the selection needs to know of one port.
struct PortDescription
{
	bool isNull = false;
	QString portName;
	QString systemLocation;
	QString description;
	QString manufacturer;
	QString serialNumber;
	bool hasVendorIdentifier = false;
	bool hasProductIdentifier = false;
	quint16 vendorIdentifier = 0;
	quint16 productIdentifier = 0;
};

using PortLister = std::function<QList<PortDescription>()>;

PortDescription describe(const QSerialPortInfo& info);

// The ports the system lists, in its order.
QList<PortDescription> availablePorts();

// Replaces where availablePorts learns the ports, for every driver made from
// now on and for those that list again (tests stand in ports that do not
// exist); an empty function restores the system's list.
void setSystemPortSource(PortLister source);

// "%1 (%2 => %3)": description, system location, port name.
QString portLabel(const PortDescription& port);

// Whether auto-selection takes the port in pass 0..3.
bool isSelectedInPass(const PortDescription& port, int pass, bool espHandshake);

// Up to four passes over a fresh list each; the first selected port of the
// first pass that selects one wins. Empty when none is selected.
QString pickPort(const PortLister& lister, bool espHandshake, Logger* log);

// The discovery kind of a recognised board, Unknown for any other port.
DiscoveryRecord::Service discoveryType(quint16 vendor, quint16 product);

// How the ESP handshake treats a board.
enum class EspReset
{
	SkipRp2040,
	SkipEsp32S2,
	SkipRpi4Workaround,
	SkipForced,
	Reset
};

EspReset espResetFor(quint16 vendor, quint16 product, bool forceSerialDetection);

// "/dev/" + name for a plain name, the name itself for an absolute path:
// where the system keeps the device node of a port name.
QString systemLocationOf(const QString& portName);

// True when the port name leads to a character device node. Pseudo-terminals
// (and other nodes that the port enumeration does not know) are accepted this
// way. Implemented per platform.
bool isCharacterDevice(const QString& portName);

} // namespace serialport
