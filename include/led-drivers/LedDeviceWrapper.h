#pragma once

// Connects one instance to its LED driver. The wrapper owns the driver and
// the driver's "LedDeviceThread", builds a new driver for every device
// configuration, forwards component switches and identification requests
// into that thread, and wires the driver into the instance's LED path only
// while the driver reports itself enabled.

#include <utils/Components.h>

#include <QJsonObject>
#include <QObject>

#include <memory>

class LedDevice;
class OrvexiumInstance;

class LedDeviceWrapper : public QObject
{
	Q_OBJECT

public:
	explicit LedDeviceWrapper(OrvexiumInstance* ownerInstance);
	~LedDeviceWrapper() override;

	// Replaces the driver by a new one for this configuration, in a new thread.
	void createLedDevice(QJsonObject config, int smoothingInterval, bool disableOnStartup);

	bool enabled() const;
	// Whether the LED device component was last asked to be off (or the
	// driver was made to wait for the component).
	bool switchedOff() const { return _switchedOff; }
	// The driver's own fixed refresh interval, 0 without driver or without one.
	int hasLedClock();
	// Blinks one LED or identifies the device, in the driver's thread; waits
	// for the driver's answer: empty when the blink shows, else why it cannot.
	QString identifyLed(const QJsonObject& params);

	// Every built-in LED-device schema by driver type, each titled
	// "edt_dev_spec_header_title". Throws std::runtime_error on a missing or
	// malformed schema.
	static QJsonObject getLedDeviceSchemas();

public slots:
	void handleComponentState(orvexium::Components component, bool state);
	void handleInternalEnableState(bool newState);

private:
	// Stops the driver in its thread, deletes it there and ends the thread.
	struct DeviceDeleter
	{
		void operator()(LedDevice* device) const;
	};

	OrvexiumInstance* _ownerInstance;
	std::unique_ptr<LedDevice, DeviceDeleter> _ledDevice;
	// The configuration the current driver was made with.
	QJsonObject _config;
	bool _enabled = false;
	bool _switchedOff = false;
};
