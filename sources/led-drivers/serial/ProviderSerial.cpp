/*
 * Owns the serial port of the LED drivers built on it and carries their frames to it. init reads
 * the settings and creates the port, open goes through tryOpen to pick a name, open the port and
 * greet the board, and writeBytes sends frames, reopening a closed port when needed. Errors go
 * through setInError, which closes the port before the base class is told. The settle timer holds
 * frames back after opening, and _closingStalled, cleared at the next opening, keeps the
 * switch-off from waiting on a port that takes no data.
 */
#include <led-drivers/serial/ProviderSerial.h>

#include <led-drivers/serial/EspTools.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QTimer>

#include <algorithm>
#include <utility>

// discoverFirst and discover both ask _portLister, so automatic choice and the offered list rest
// on the same source of ports.
ProviderSerial::ProviderSerial(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
	, _portLister(serialport::availablePorts)
{
}

ProviderSerial::~ProviderSerial()
{
	if (_serialPort != nullptr)
	{
		// no goodbye here: the device thread may already be winding down
		if (_serialPort->isOpen())
			_serialPort->close();
		// Deleting the port takes it off this object's list of children, so QObject does not
		// delete it a second time.
		delete _serialPort;
		_serialPort = nullptr;
	}
}

bool ProviderSerial::init(const QJsonObject& deviceConfig)
{
	// The port is created once and kept when init runs again. Derived classes may set it up after
	// this init and before it is opened.
	if (_serialPort == nullptr)
		_serialPort = new QSerialPort(this);

	if (!LedDevice::init(deviceConfig))
		return false;

	Debug(_log, "DeviceType   : %s", QSTRING_CSTR(_activeDeviceType));
	Debug(_log, "LedCount     : %d", _ledCount);
	Debug(_log, "RefreshTime  : %d", _refreshTimerInterval_ms);

	_deviceName = deviceConfig["output"].toString("auto");
	// The bare port name is kept, so "/dev/ttyUSB0" becomes "ttyUSB0", the form QSerialPortInfo
	// looks up.
	if (_deviceName.startsWith(QLatin1String("/dev/")))
		_deviceName.remove(0, 5);
	_isAutoDeviceName = _deviceName.toLower() == QLatin1String("auto");

	_baudRate = deviceConfig["rate"].toInt(0);
	_delayAfterConnect_ms = deviceConfig["delayAfterConnect"].toInt(0);
	_espHandshake = deviceConfig["espHandshake"].toBool(false);
	// This value also gates scheduleReenable: zero or less means no new attempt after a write
	// error.
	_maxRetry = _devConfig["maxRetry"].toInt(60);
	_forceSerialDetection = deviceConfig["forceSerialDetection"].toBool(false);

	Debug(_log, "Device name   : %s", QSTRING_CSTR(_deviceName));
	Debug(_log, "Auto selection: %d", _isAutoDeviceName);
	Debug(_log, "Baud rate     : %d", _baudRate);
	Debug(_log, "ESP handshake : %s", _espHandshake ? "ON" : "OFF");
	Debug(_log, "Force ESP/Pico Detection : %s", _forceSerialDetection ? "ON" : "OFF");
	Debug(_log, "Delayed open  : %d", _delayAfterConnect_ms);
	Debug(_log, "Retry limit   : %d", _maxRetry);

	if (_userRefreshTime_ms > 0)
	{
		Warning(_log,
			"The refresh timer is enabled ('Refresh time' > 0) and may limit the performance of the LED driver. "
			"Ignore this error if you set it on purpose for some reason (but you almost never need it).");
	}
	return true;
}

// Returns 0 once the port is open, even if the settle time still runs, since that wait does not
// block. Otherwise it returns -1 with a retry already arranged.
int ProviderSerial::open()
{
	if (_serialPort == nullptr)
		return -1;

	_isDeviceReady = false;
	if (tryOpen(_delayAfterConnect_ms))
	{
		_isDeviceReady = true;
		return 0;
	}

	setupRetry(OPEN_RETRY_INTERVAL_MS);
	return -1;
}

// Opens the port if it is closed and returns whether it is open at the end. It arranges no retry
// itself; open and writeBytes do that when it fails.
bool ProviderSerial::tryOpen(int delayAfterConnect_ms)
{
	if (_serialPort == nullptr)
		return false;

	// With automatic choice and the handshake, the search runs again at each opening, so a board
	// that comes back under another name is found. Without the handshake, the first name found is
	// kept.
	if (_deviceName.isEmpty() || _serialPort->portName().isEmpty() || (_isAutoDeviceName && _espHandshake))
	{
		if (!_serialPort->isOpen() && _isAutoDeviceName)
		{
			// A failed search leaves the name empty, which makes the condition above true again at
			// the next attempt.
			_deviceName = discoverFirst();
			if (_deviceName.isEmpty())
			{
				setInError(QStringLiteral("No serial device found automatically!"));
				return false;
			}
		}
		if (!_serialPort->isOpen())
			_serialPort->setPortName(_deviceName);
	}

	if (!_serialPort->isOpen())
	{
		Info(_log, "Opening UART: %s", QSTRING_CSTR(_deviceName));
		// These values count per opening: earlier timeouts, a stalled switch-off or a given break
		// warning do not carry over.
		_frameDropCounter = 0;
		_closingStalled = false;
		_breakWarned = false;
		// QSerialPort keeps the rate and applies it when the port is opened.
		_serialPort->setBaudRate(_baudRate, QSerialPort::AllDirections);
		Debug(_log, "_serialPort.open(QIODevice::ReadWrite): %s, Baud rate [%d]bps", QSTRING_CSTR(_deviceName),
			_baudRate);

		const QSerialPortInfo serialPortInfo(_deviceName);
		Debug(_log, "portName:          %s", QSTRING_CSTR(serialPortInfo.portName()));
		Debug(_log, "systemLocation:    %s", QSTRING_CSTR(serialPortInfo.systemLocation()));
		Debug(_log, "description:       %s", QSTRING_CSTR(serialPortInfo.description()));
		Debug(_log, "manufacturer:      %s", QSTRING_CSTR(serialPortInfo.manufacturer()));
		Debug(_log, "productIdentifier: %s",
			QSTRING_CSTR(QString("0x%1").arg(serialPortInfo.productIdentifier(), 0, 16)));
		Debug(_log, "vendorIdentifier:  %s",
			QSTRING_CSTR(QString("0x%1").arg(serialPortInfo.vendorIdentifier(), 0, 16)));
		Debug(_log, "serialNumber:      %s", QSTRING_CSTR(serialPortInfo.serialNumber()));

		if (serialPortInfo.isNull())
		{
			// Pseudo-terminals and nodes that the enumeration does not describe
			// are still usable when the name leads to a character device.
			if (!serialport::isCharacterDevice(_deviceName))
			{
				setInError(QString("Invalid serial device name: [%1]!").arg(_deviceName));
				return false;
			}
			Warning(_log, "Serial device '%s' is not listed by the system, opening it as a plain character device",
				QSTRING_CSTR(_deviceName));
		}

		if (!_serialPort->open(QIODevice::ReadWrite))
		{
			setInError(_serialPort->errorString());
			return false;
		}

		if (_espHandshake)
		{
			// The handshake reads the banner itself, so no slot may take the bytes first.
			disconnect(_serialPort, &QSerialPort::readyRead, nullptr, nullptr);
			EspTools::initializeEsp(*_serialPort, serialPortInfo, _log, _forceSerialDetection);
		}
	}

	if (delayAfterConnect_ms > 0 && _serialPort->isOpen())
		startSettling(delayAfterConnect_ms);

	return _serialPort->isOpen();
}

void ProviderSerial::startSettling(int delay_ms)
{
	// The thread is not held meanwhile: it answers requests, takes frames and
	// stops at once. Frames are not sent until the board is ready; then the
	// last one goes out.
	Debug(_log, "delayAfterConnect for %d ms - start", delay_ms);
	if (_settleTimer == nullptr)
	{
		// One timer serves all openings. Starting it while it runs begins the wait anew.
		_settleTimer = new QTimer(this);
		_settleTimer->setSingleShot(true);
		connect(_settleTimer, &QTimer::timeout, this, [this]() {
			// The interval is read from the timer because this lambda is connected only once,
			// while later calls may pass another delay. A single-shot timer is already inactive
			// here, so isSettling no longer holds back the frame that follows.
			Debug(_log, "delayAfterConnect for %d ms - finished", _settleTimer->interval());
			_newFrame2Send.store(true);
			rewriteLEDs();
		});
	}
	_settleTimer->start(delay_ms);
}

bool ProviderSerial::isSettling() const
{
	return _settleTimer != nullptr && _settleTimer->isActive();
}

// The message has been built from the port's errorString before the call, so clearing the error
// first loses nothing.
void ProviderSerial::setInError(const QString& errorMsg)
{
	if (_serialPort != nullptr)
		_serialPort->clearError();
	close();
	LedDevice::setInError(errorMsg);
}

// Returns -1 on failure and 0 otherwise. The 0 also covers frames that were not sent, such as an
// empty one, one that arrives during the settle time, or one that ran into a tolerated timeout.
int ProviderSerial::writeBytes(qint64 size, const uint8_t* data)
{
	if (_serialPort == nullptr || data == nullptr || size <= 0)
		return (size == 0) ? 0 : -1;

	// Switching off (the LED switch, the device's stop, the program's end):
	// the port is not opened again for the black frames.
	const bool closing = !_isEnabled || isTerminated();

	if (!_serialPort->isOpen())
	{
		// Reopening here would only delay the switch-off.
		if (closing || isEnding())
		{
			Debug(_log, "!_serialPort.isOpen(): not opened again while the device switches off");
			return -1;
		}
		Debug(_log, "!_serialPort.isOpen()");
		// When the reopening starts a settle time, the current frame is skipped below and the
		// timer sends the latest one afterwards.
		if (!tryOpen(REOPEN_DELAY_MS))
		{
			// The failed reopening has disabled the device; without a retry it
			// would stay dark for good, so the usual open retry takes over.
			setupRetry(OPEN_RETRY_INTERVAL_MS);
			return -1;
		}
	}

	// the board is not ready for it yet
	if (isSettling())
		return 0;

	if (closing)
		return writeWhileClosing(size, data);

	int result = 0;
	// write only queues the bytes in QSerialPort; the wait below is what moves them out and
	// reveals a blocked port.
	const qint64 written = _serialPort->write(reinterpret_cast<const char*>(data), size);
	if (written == -1 || written != size)
	{
		setInError(QString("Serial port error: %1").arg(_serialPort->errorString()));
		result = -1;
	}
	else if (!_serialPort->waitForBytesWritten(WRITE_TIMEOUT_MS))
	{
		if (_serialPort->error() == QSerialPort::TimeoutError)
		{
			Debug(_log, "Timeout after %dms: %d frames already dropped", WRITE_TIMEOUT_MS, _frameDropCounter);
			// A successful write does not reset the counter, so timeouts add up over the whole
			// time the port is open. Up to MAX_WRITE_TIMEOUTS of them cost a frame at most; the
			// next one puts the device in error.
			++_frameDropCounter;
			if (_frameDropCounter <= MAX_WRITE_TIMEOUTS)
			{
				_serialPort->clearError();
			}
			else
			{
				setInError(QString("Timeout writing data to %1").arg(_deviceName));
				result = -1;
			}
		}
		else
		{
			setInError(QString("Rs232 SerialPortError: %1").arg(_serialPort->errorString()));
			result = -1;
		}
	}

	// Tolerated timeouts keep the result at 0 and leave the device running, so only real errors
	// reach this.
	if (result == -1)
		scheduleReenable();
	return result;
}

// Sends one frame during the switch-off. Unlike writeBytes, a failure here schedules no
// re-enabling, and one timeout is enough to give up.
int ProviderSerial::writeWhileClosing(qint64 size, const uint8_t* data)
{
	// A port that still holds a frame it did not take within its wait, or
	// took nothing of the last black frame, is not waited for again.
	if (_closingStalled || _serialPort->bytesToWrite() > 0)
	{
		closingStalled();
		return -1;
	}

	const qint64 written = _serialPort->write(reinterpret_cast<const char*>(data), size);
	if (written == -1 || written != size)
	{
		setInError(QString("Serial port error: %1").arg(_serialPort->errorString()));
		return -1;
	}
	if (_serialPort->waitForBytesWritten(closingWriteTimeout(size)))
		return 0;

	closingStalled();
	return -1;
}

void ProviderSerial::closingStalled()
{
	_serialPort->clearError();
	// exchange returns the old flag, so the warning appears once per opening. The flag also makes
	// close skip the goodbye.
	if (std::exchange(_closingStalled, true))
		return;
	Warning(_log, "The serial port %s takes no data: the LEDs are switched off without their black frames",
		QSTRING_CSTR(_deviceName));
}

int ProviderSerial::closingWriteTimeout(qint64 size) const
{
	// twice the time the bytes need at the port's rate (10 bits each), so a
	// slow port still finishes its frame, within the usual wait
	const qint64 rate = std::max(1, _baudRate);
	// For 906 bytes at 115200 baud this gives 78 ms, so the wait is 156 ms plus the margin, capped
	// at WRITE_TIMEOUT_MS. A rate of 0, the default, counts as 1 to avoid dividing by zero.
	const qint64 transfer_ms = size * 10 * 1000 / rate;
	// std::clamp needs its lower bound not above the upper one, so the margin must not exceed
	// WRITE_TIMEOUT_MS.
	return int(std::clamp<qint64>(2 * transfer_ms + CLOSING_WRITE_MARGIN_MS, CLOSING_WRITE_MARGIN_MS, WRITE_TIMEOUT_MS));
}

void ProviderSerial::scheduleReenable()
{
	if (_maxRetry <= 0 || isEnding())
		return;
	// switched off or stopped meanwhile: the device stays off
	QTimer::singleShot(REENABLE_AFTER_WRITE_ERROR_MS, this, [this]() {
		if (!isEnding())
			enable();
	});
}

void ProviderSerial::sendBreak()
{
	if (_serialPort == nullptr || !_serialPort->isOpen())
		return;
	const bool on = _serialPort->setBreakEnabled(true);
	// Switched off even when switching on reported a failure, so the line is not left in the break
	// state.
	const bool off = _serialPort->setBreakEnabled(false);
	if (!on || !off)
	{
		if (!_breakWarned)
		{
			Warning(_log, "The serial device cannot send a break, going on without it: %s",
				QSTRING_CSTR(_serialPort->errorString()));
			_breakWarned = true;
		}
		// The break is optional here, and its error must not be mistaken for a fault of the frame
		// that follows.
		_serialPort->clearError();
	}
}

// Expects an open port, which the callers check. flush hands over what it can without waiting for
// the rest.
void ProviderSerial::writeGoodbye()
{
	_serialPort->write(reinterpret_cast<const char*>(EspTools::goodbyeFrame().data()), EspTools::ESP_FRAME_SIZE);
	_serialPort->flush();
}

void ProviderSerial::readGoodbye()
{
	const QString text = QString::fromLatin1(_serialPort->readAll()).trimmed();
	Info(_log, "Received goodbye: '%s' (%i)", QSTRING_CSTR(text), int(text.length()));
}

// Can be called repeatedly, also on a port that was never opened, and returns 0 each time.
int ProviderSerial::close()
{
	_isDeviceReady = false;
	// A timer left running would call rewriteLEDs later, and that write could open the port again.
	if (_settleTimer != nullptr)
		_settleTimer->stop();
	if (_serialPort == nullptr || !_serialPort->isOpen())
		return 0;

	if (_serialPort->flush())
		Debug(_log, "Flush was successful");

	// Nothing reads a port that still holds unsent bytes: no goodbye can pass
	// and no answer come.
	const bool stalled = _closingStalled || _serialPort->bytesToWrite() > 0;
	if (_espHandshake && !stalled)
	{
		QTimer::singleShot(200, this, [this]() {
			if (_serialPort != nullptr && _serialPort->isOpen())
				writeGoodbye();
		});
		writeGoodbye();

		// Waits at most six times 100 ms for the answer and stops early once more than 32 bytes
		// with a line feed after the second byte are there.
		for (int attempt = 0; attempt < 6 && _serialPort->isOpen(); ++attempt)
		{
			if (_serialPort->waitForReadyRead(100) && _serialPort->isOpen() && _serialPort->bytesAvailable() > 32)
			{
				// peek leaves the bytes in place, so an incomplete answer can grow until
				// readGoodbye takes all of it.
				const QByteArray incoming = _serialPort->peek(256);
				if (incoming.lastIndexOf('\n') > 1)
				{
					readGoodbye();
					break;
				}
			}
		}
	}

	_serialPort->close();
	// A wait that timed out above leaves an error on the port, which the next opening should not
	// inherit.
	_serialPort->clearError();
	Debug(_log, "Serial port is closed: %s", QSTRING_CSTR(_deviceName));
	return 0;
}

// Checks for the same answer as close but without waiting. It returns true only when the text was
// there and has been consumed; otherwise the bytes stay for the next call.
bool ProviderSerial::waitForExitStats()
{
	if (_serialPort == nullptr || !_serialPort->isOpen() || _serialPort->bytesAvailable() <= 32)
		return false;

	const QByteArray incoming = _serialPort->peek(256);
	if (incoming.lastIndexOf('\n') > 1)
	{
		readGoodbye();
		return true;
	}
	return false;
}

bool ProviderSerial::powerOff()
{
	// Any result that is not negative counts as success, including a frame that writeBytes skipped
	// with 0.
	return writeBlack(3) >= 0;
}

QString ProviderSerial::discoverFirst()
{
	return serialport::pickPort(_portLister, _espHandshake, _log);
}

QJsonObject ProviderSerial::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered["ledDeviceType"] = _activeDeviceType;

	QJsonArray deviceList;
	deviceList.append(QJsonObject{ { "value", "auto" }, { "name", "Auto" } });

	// An unset lister gives an empty list, which leaves "auto" as the only choice.
	const QList<serialport::PortDescription> ports = _portLister ? _portLister() : QList<serialport::PortDescription>();
	for (const serialport::PortDescription& port : ports)
	{
		// The placeholders are numbered in reverse: a description "USB Serial" at /dev/ttyUSB0
		// reads "USB Serial (/dev/ttyUSB0)".
		deviceList.append(QJsonObject{ { "value", port.portName },
			{ "name", QString("%2 (%1)").arg(port.systemLocation, port.description) } });

		// Both identifiers are needed to recognise a board. A port without them is still listed
		// but not announced.
		const DiscoveryRecord::Service type = port.hasVendorIdentifier && port.hasProductIdentifier
			? serialport::discoveryType(port.vendorIdentifier, port.productIdentifier)
			: DiscoveryRecord::Service::Unknown;
		if (type != DiscoveryRecord::Service::Unknown)
		{
			DiscoveryRecord record;
			record.type = type;
			record.hostName = port.description;
			record.address = port.portName;
			record.isExists = true;
			emit GlobalSignals::getInstance()->SignalDiscoveryEvent(record);
		}
	}

	// The object stores the array by value, so it has to be inserted after the loop has filled it.
	devicesDiscovered["devices"] = deviceList;
	Debug(_log, "devicesDiscovered: [%s]",
		QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}
