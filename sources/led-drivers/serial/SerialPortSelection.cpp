/*
 * Lists serial ports, picks one by vendor and product id over passes of falling strictness, and
 * maps the same ids to a board kind and a reset choice. Ports travel as PortDescription values,
 * filled from Qt or from a replaceable lister kept behind a mutex. pickPort hands the ports to
 * isSelectedInPass, which decides the ranking. Id pairs recur in discoveryType and espResetFor, so
 * a change to one table has to be checked against the other two.
 */
#include <led-drivers/serial/SerialPortSelection.h>

#include <utils/Logger.h>

#include <QMutex>
#include <QMutexLocker>
#include <QSerialPortInfo>

#include <utility>

namespace serialport {

namespace {

// Drivers list ports from their own threads.
QMutex s_sourceMutex;
PortLister s_source;

} // namespace

PortDescription describe(const QSerialPortInfo& info)
{
	PortDescription port;
	port.isNull = info.isNull();
	port.portName = info.portName();
	port.systemLocation = info.systemLocation();
	port.description = info.description();
	port.manufacturer = info.manufacturer();
	port.serialNumber = info.serialNumber();
	port.hasVendorIdentifier = info.hasVendorIdentifier();
	port.hasProductIdentifier = info.hasProductIdentifier();
	port.vendorIdentifier = info.vendorIdentifier();
	port.productIdentifier = info.productIdentifier();
	return port;
}

void setSystemPortSource(PortLister source)
{
	QMutexLocker lock(&s_sourceMutex);
	s_source = std::move(source);
}

QList<PortDescription> availablePorts()
{
	// The lister is copied under the lock and called after its release, so a slow one does not
	// block other threads, and one that calls setSystemPortSource does not deadlock on the
	// non-recursive mutex.
	PortLister source;
	{
		QMutexLocker lock(&s_sourceMutex);
		source = s_source;
	}
	if (source)
		return source();

	QList<PortDescription> ports;
	const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
	ports.reserve(infos.size());
	for (const QSerialPortInfo& info : infos)
		ports.append(describe(info));
	return ports;
}

QString portLabel(const PortDescription& port)
{
	return QString("%1 (%2 => %3)").arg(port.description, port.systemLocation, port.portName);
}

bool isSelectedInPass(const PortDescription& port, int pass, bool espHandshake)
{
	// The last pass takes whatever is left, including Bluetooth ports that pass 2 refuses.
	if (pass >= 3)
		return true;

	const quint16 vid = port.vendorIdentifier;
	const quint16 pid = port.productIdentifier;

	if (espHandshake)
	{
		// Exact pairs win over the wider tests of pass 1. With 0x1A86/0x7523 listed first and
		// 0x303A/0x80C2 second, pass 0 skips the first port and picks the second.
		if (pass == 0)
			return (vid == 0x303A && pid == 0x80C2) || (vid == 0x2E8A && pid == 0x000A);
		if (pass == 1)
			return vid == 0x303A || (vid == 0x10C4 && pid == 0xEA60) ||
				(vid == 0x1A86 && (pid == 0x7523 || pid == 0x55D4));
		return false;
	}

	if (pass == 2)
		return !port.description.contains("Bluetooth", Qt::CaseInsensitive) &&
			!port.systemLocation.contains("ttyAMA0", Qt::CaseInsensitive);
	return false;
}

QString pickPort(const PortLister& lister, bool espHandshake, Logger* log)
{
	if (!lister)
		return QString();

	for (int pass = 0; pass <= 3; ++pass)
	{
		// Ports are listed again in each pass, so one plugged in meanwhile can still be found.
		const QList<PortDescription> ports = lister();
		for (const PortDescription& port : ports)
		{
			if (port.isNull)
				continue;

			const QString label = portLabel(port);
			if (isSelectedInPass(port, pass, espHandshake))
			{
				Info(log, "Serial port auto-discovery. Found serial port device: %s", QSTRING_CSTR(label));
				return port.portName;
			}
			Warning(log, "Serial port auto-discovery. Skipping this device for now: %s, VID: 0x%x, PID: 0x%x",
				QSTRING_CSTR(label), unsigned(port.vendorIdentifier), unsigned(port.productIdentifier));
		}
	}
	return QString();
}

DiscoveryRecord::Service discoveryType(quint16 vendor, quint16 product)
{
	// The exact pair must be tested before the vendor alone, or it would come out as EspBoard.
	if (vendor == 0x303A && product == 0x80C2)
		return DiscoveryRecord::Service::Esp32S2;
	if (vendor == 0x303A)
		return DiscoveryRecord::Service::EspBoard;
	if (vendor == 0x2E8A && product == 0x000A)
		return DiscoveryRecord::Service::PicoRp2040;
	if ((vendor == 0x10C4 && product == 0xEA60) || (vendor == 0x1A86 && (product == 0x7523 || product == 0x55D4)))
		return DiscoveryRecord::Service::EspBoard;
	return DiscoveryRecord::Service::Unknown;
}

EspReset espResetFor(quint16 vendor, quint16 product, bool forceSerialDetection)
{
	// Ids are tested before forceSerialDetection, so a known board keeps its own skip reason even
	// when detection is forced.
	if (vendor == 0x2E8A && product == 0x000A)
		return EspReset::SkipRp2040;
	if (vendor == 0x303A && product == 0x80C2)
		return EspReset::SkipEsp32S2;
	if (vendor == 0x1106 && product == 0x3483)
		return EspReset::SkipRpi4Workaround;
	if (forceSerialDetection)
		return EspReset::SkipForced;
	return EspReset::Reset;
}

QString systemLocationOf(const QString& portName)
{
	// "ttyUSB0" becomes "/dev/ttyUSB0", while an absolute path passes unchanged.
	if (portName.startsWith(QLatin1Char('/')))
		return portName;
	return QStringLiteral("/dev/") + portName;
}

} // namespace serialport
