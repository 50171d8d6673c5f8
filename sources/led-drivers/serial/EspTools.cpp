// The handshake with the OrvexSerial firmware family; see EspTools.h.

#include <led-drivers/serial/EspTools.h>

#include <led-drivers/serial/SerialPortSelection.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

namespace {

// Pseudo-terminals and some adapters do not carry the modem lines; the
// handshake goes on without them.
void setModemLine(QSerialPort& port, bool dtr, bool on, Logger* log)
{
	const bool done = dtr ? port.setDataTerminalReady(on) : port.setRequestToSend(on);
	if (!done)
	{
		Warning(log, "Could not switch %s %s, going on without it: %s", dtr ? "DTR" : "RTS", on ? "on" : "off",
			QSTRING_CSTR(port.errorString()));
		// The error is dropped here so that a missing modem line is not taken for a port fault by
		// later checks.
		port.clearError();
	}
}

int modemLineState(QSerialPort& port, bool dtr)
{
	const bool state = dtr ? port.isDataTerminalReady() : port.isRequestToSend();
	// The state is only logged, so a failed query must not leave an error behind on the port.
	if (port.error() != QSerialPort::NoError)
		port.clearError();
	return state ? 1 : 0;
}

} // namespace

namespace EspTools {

// This frame and goodbyeFrame differ only in the sixth byte, 0x15 against 0x35. Both have static
// storage, so the returned reference stays valid.
const std::array<uint8_t, ESP_FRAME_SIZE>& helloFrame()
{
	static constexpr std::array<uint8_t, ESP_FRAME_SIZE> frame = {
		'E', 'z', 'U', '*', 0xA2, 0x15, 'o', 'r', 'v', 'e', 'x', 'i', 'u', 'm'
	};
	return frame;
}

const std::array<uint8_t, ESP_FRAME_SIZE>& goodbyeFrame()
{
	static constexpr std::array<uint8_t, ESP_FRAME_SIZE> frame = {
		'E', 'z', 'U', '*', 0xA2, 0x35, 'o', 'r', 'v', 'e', 'x', 'i', 'u', 'm'
	};
	return frame;
}

// Reduces raw serial input to plain text: line feeds become spaces, and bytes outside space to 'Z'
// and 'a' to 'z' are dropped, as is '*'. For example "*Ezu\r\n" becomes "Ezu" after trimming.
QString cleanBanner(const QByteArray& incoming)
{
	QByteArray kept;
	kept.reserve(incoming.size());
	for (char c : incoming)
	{
		const unsigned char u = static_cast<unsigned char>(c);
		if (u == '\n')
			kept.append(' ');
		else if ((u >= ' ' && u <= 'Z') || (u >= 'a' && u <= 'z'))
		{
			if (u != '*')
				kept.append(c);
		}
	}
	return QString::fromLatin1(kept).trimmed();
}

bool isFirmwareBanner(const QString& text)
{
	// The text has to come from cleanBanner, so that a stray control byte within the words does
	// not hide them.
	return text.contains(QLatin1String("Ezu driver"), Qt::CaseSensitive);
}

// Needs an open port. A missing banner is only logged: nothing is returned and the port stays open
// for the caller.
void initializeEsp(QSerialPort& port, const QSerialPortInfo& info, Logger* log, bool forceSerialDetection)
{
	const serialport::EspReset reset =
		serialport::espResetFor(info.vendorIdentifier(), info.productIdentifier(), forceSerialDetection);

	if (reset != serialport::EspReset::Reset)
	{
		// Both lines are read before the calls below change them, so the log shows the state as
		// found.
		const int dtr = modemLineState(port, true);
		const int rts = modemLineState(port, false);
		switch (reset)
		{
			case serialport::EspReset::SkipRp2040:
				Warning(log, "Detected Rp2040 type board. Orvexium skips the reset. State: %i, %i", dtr, rts);
				break;
			case serialport::EspReset::SkipEsp32S2:
				Warning(log, "Detected ESP32-S2 lolin mini type board. Orvexium skips the reset. State: %i, %i", dtr, rts);
				break;
			case serialport::EspReset::SkipRpi4Workaround:
				Warning(log,
					"Enabling the Rpi4 udev bug workaround. The serial device is incorrectly identified by the OS and "
					"Orvexium skips the reset. State: %i, %i",
					dtr, rts);
				break;
			default:
				Warning(log, "Force ESP/Pico detection override enabled. Orvexium skips the reset. State: %i, %i", dtr, rts);
				break;
		}

		port.write(reinterpret_cast<const char*>(helloFrame().data()), ESP_FRAME_SIZE);
		setModemLine(port, true, true, log);
		setModemLine(port, false, true, log);
		setModemLine(port, false, false, log);
	}
	else
	{
		setModemLine(port, true, true, log);
		setModemLine(port, false, false, log);
		QThread::msleep(50);
		// On the usual ESP auto-reset wiring, RTS on with DTR off holds the chip in reset with its
		// boot pin high, so releasing RTS starts the firmware and not the bootloader.
		setModemLine(port, true, false, log);
		setModemLine(port, false, true, log);
		QThread::msleep(150);
		setModemLine(port, false, false, log);
		QThread::msleep(100);
	}

	const int64_t start = UptimeClock::now();
	// Each round waits up to 100 ms, so the search can end slightly later than one second.
	while (UptimeClock::now() - start < 1000)
	{
		port.waitForReadyRead(100);
		if (!port.isOpen())
			break;
		// Shorter input stays in the port's buffer and is joined by what arrives in the next
		// round.
		if (port.bytesAvailable() < 17)
			continue;

		const QString text = cleanBanner(port.readAll());
		if (isFirmwareBanner(text))
		{
			Info(log,
				"DETECTED DEVICE USING OrvexSerialEsp8266/OrvexSerialESP32/OrvexSerialPico FIRMWARE (%s) at %i msec",
				QSTRING_CSTR(text), int(UptimeClock::now() - start));
			port.clearError();
			return;
		}
		Info(log, "ESP sent: '%s'", QSTRING_CSTR(text));
	}

	// a wait that ran out leaves the time-out error behind; it is no fault of the port
	port.clearError();
	Error(log, "Could not detect OrvexSerialEsp8266/OrvexSerialESP32/OrvexSerialPico device");
}

} // namespace EspTools
