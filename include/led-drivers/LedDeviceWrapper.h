#pragma once

// Connects one instance to its LED driver. The wrapper owns the driver and
// the driver's "LedDeviceThread", builds a new driver for every device
// configuration, forwards component switches and identification requests
// into that thread, and wires the driver into the instance's LED path only
// while the driver reports itself enabled.

#include <utils/Components.h>

#include <QJsonObject>
#include <QObject>

#include <functional>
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

	// Whether the current driver has reported itself enabled.
	bool enabled() const;
	// Whether the instance's frames go to the driver: enabled, and no
	// replacement under way.
	bool passesFrames() const { return _enabled && !_holding; }
	// Whether the LED device component was last asked to be off (or the
	// driver was made to wait for the component).
	bool switchedOff() const { return _switchedOff; }

	// A new driver is about to replace the current one (settings of a save
	// are arriving): from now on the current driver writes nothing more,
	// neither the instance's frames nor its own refreshes, until the new one
	// runs. The LED switch keeps its state meanwhile.
	void holdOutput();
	// The replacement was not needed after all: the current driver goes on.
	void resumeOutput();

	// The driver's own fixed refresh interval, 0 without driver or without
	// one, given to `answer` in the driver's thread; nothing waits for it.
	void hasLedClock(std::function<void(int)> answer);
	// Blinks one LED or identifies the device in the driver's thread; `answer`
	// gets an empty text there when the blink shows, else why it cannot.
	void identifyLed(const QJsonObject& params, std::function<void(const QString&)> answer);

	// Every built-in LED-device schema by driver type, each titled
	// "edt_dev_spec_header_title". Throws std::runtime_error on a missing or
	// malformed schema.
	static QJsonObject getLedDeviceSchemas();

public slots:
	void handleComponentState(orvexium::Components component, bool state);
	// The current driver's enable report. Reports of a replaced driver,
	// which may come after its successor's, never get here.
	void handleInternalEnableState(bool newState);

private:
	// Connects the current driver to the instance's frames and smoothing
	// clock, or takes it off them.
	void wire();
	void unwire();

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
	bool _holding = false;
	// Counts the drivers made: a report names the driver it came from by
	// its number, which outlives the driver.
	quint64 _generation = 0;
};
