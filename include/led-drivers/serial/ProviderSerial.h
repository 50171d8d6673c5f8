#pragma once

// Base of the serial LED drivers. Owns one serial port: reads the serial
// settings, picks a port by itself for "auto", opens it with retries, runs the
// ESP handshake with boards of the OrvexSerial firmware family, writes whole
// frames within a time budget and says goodbye to the firmware when it closes.
// A driver lays out its frame in _ledBuffer and calls writeBytes.
//
// Everything runs in the LED device thread and blocks it during the waits:
// the reset pulse, the banner wait (about 1.1 s), the goodbye wait (0.6 s)
// and each write (1 s). The settling delay after opening holds no wait: the
// frames given meanwhile are not sent, and the last one goes out when it ends.

#include <led-drivers/LedDevice.h>
#include <led-drivers/serial/SerialPortSelection.h>

#include <QString>

class QSerialPort;
class QTimer;

class ProviderSerial : public LedDevice
{
	Q_OBJECT

public:
	explicit ProviderSerial(const QJsonObject& deviceConfig);
	~ProviderSerial() override;

	QJsonObject discover(const QJsonObject& params) override;
	QString discoverFirst() override;

public slots:
	// Reads the firmware's goodbye report when one is waiting.
	bool waitForExitStats();

protected:
	bool init(const QJsonObject& deviceConfig) override;
	int open() override;
	int close() override;
	// Three black frames.
	bool powerOff() override;

	// Opens the port (resolving "auto" first); true when it is open. Frames
	// are sent only delayAfterConnect_ms later (the board resets on opening).
	bool tryOpen(int delayAfterConnect_ms);

	// One whole frame: 0 when written within the time budget, -1 otherwise.
	// While the device switches off, a port that does not take the black
	// frame within the time it needs (or still holds a frame it did not take)
	// is not waited for again, and a closed port is not opened again.
	int writeBytes(qint64 size, const uint8_t* data);

	// A break condition before the next frame (DMX). A port that cannot signal
	// a break (a pseudo-terminal) is warned about once per opening.
	void sendBreak();

	// Where auto-selection and discover get the port list from.
	serialport::PortLister _portLister;

	QString _deviceName;
	int _baudRate = 1000000;
	QSerialPort* _serialPort = nullptr;
	bool _isAutoDeviceName = false;
	int _delayAfterConnect_ms = 0;
	int _frameDropCounter = 0;
	bool _espHandshake = true;
	bool _forceSerialDetection = false;

protected slots:
	void setInError(const QString& errorMsg) override;

private:
	void writeGoodbye();
	void readGoodbye();
	void scheduleReenable();
	int writeWhileClosing(qint64 size, const uint8_t* data);
	// Says once that the port takes nothing while the device switches off.
	void closingStalled();
	void startSettling(int delay_ms);
	bool isSettling() const;
	// How long a black frame of `size` bytes may take while switching off.
	int closingWriteTimeout(qint64 size) const;

	bool _breakWarned = false;
	// A black frame timed out while switching off since the port was opened.
	bool _closingStalled = false;
	// Runs while the board settles after the port was opened.
	QTimer* _settleTimer = nullptr;

	static constexpr int OPEN_RETRY_INTERVAL_MS = 2500;
	static constexpr int REENABLE_AFTER_WRITE_ERROR_MS = 2000;
	static constexpr int WRITE_TIMEOUT_MS = 1000;
	static constexpr int REOPEN_DELAY_MS = 5000;
	static constexpr int MAX_WRITE_TIMEOUTS = 5;
	static constexpr int CLOSING_WRITE_MARGIN_MS = 100;
};
