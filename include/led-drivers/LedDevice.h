#pragma once

// The abstract LED driver. One object drives the LED hardware of one instance
// from that instance's "LedDeviceThread": it receives the instance's frames in
// updateLeds and writes them through the driver's write, either at once
// (manual mode) or on its refresh timer. The base keeps everything drivers
// share: the device configuration, the lifecycle flags, the refresh and retry
// timers, the per-minute frame statistics, the identification blink and the
// process-wide terminate flag that blanks the LEDs at shutdown.
//
// A driver reads its settings in init (calling the base first), opens its
// transport in open, closes it in close and sends one frame in write.
// Slots are invoked by name across threads, so their names are part of the
// interface.

#include <led-drivers/LampLedger.h>
#include <utils/ColorRgb.h>
#include <utils/JobStop.h>
#include <utils/WaitBounds.h>

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class Logger;
class QTimer;
class DiscoveryWrapper;

class LedDevice : public QObject
{
	Q_OBJECT

public:
	explicit LedDevice(const QJsonObject& deviceConfig = QJsonObject(), QObject* parent = nullptr);
	~LedDevice() override;

	// Discovery and identification, used on short-lived drivers as well.
	virtual QJsonObject discover(const QJsonObject& params);
	virtual QString discoverFirst();
	virtual QJsonObject getProperties(const QJsonObject& params);
	virtual void identify(const QJsonObject& params);
	// Starts the identification blink at params "blinkIndex": the LED turns
	// red, green and blue for 1.5 s each over black, then the frame shown
	// before comes back. A device switched off is switched on for the blink
	// alone, without telling anyone: only the blinking LED lights, it goes
	// dark and off again after the blink, and the LED switch stays off. A
	// device off after a failure that the blink brings back stays on, as a
	// retry would have it. Empty when the blink shows, else why it cannot.
	virtual QString blinkLed(const QJsonObject& params);

	// Binds the device to its instance: stores the index and switches to the
	// logger "LEDDEVICE<index>_<TYPE>". Called before the move to the device thread.
	void setInstanceIndex(int instanceIndex);
	int getInstanceIndex() const { return _instanceIndex; }

	// Called from any thread while a new device is about to replace this one:
	// held, the device writes no frame (neither the instance's nor its
	// refreshes) until released. Switching off still writes its black.
	void holdFrames(bool hold);

	// The count of frames written by the devices one instance made in turn.
	using FrameCount = std::shared_ptr<std::atomic<quint64>>;
	// Called before the device's thread starts: the device numbers its frames
	// on from the count of the devices before it, so a receiver of numbered
	// frames (Art-Net, E1.31) sees the new device's frames after the old
	// one's, not as old or repeated numbers it may merge or drop.
	void continueFrameCount(FrameCount frames);
	const FrameCount& frameCount() const { return _frameCount; }

	// How long the LED devices have, from the program's end, to go dark.
	static constexpr int END_SWITCH_OFF_MS = WaitBounds::END_SWITCH_OFF_MS;

	// Sets the process-wide terminate flag, once and for good: the next frame of
	// every device is black (a device that puts its lamps back as they were
	// restores them instead), after which the device switches off silently.
	// The devices of the instances (asked with switchOffAtEnd) switch off at
	// once, all together.
	static void signalTerminateTriggered();
	static bool isTerminated();

	// The stop flag of the instances' LED device threads (JobStop), raised
	// with the terminate flag: whatever such a thread waits for when the end
	// begins (a switch-on reading the lamps' states, a frame) is cut at once.
	static JobStop::Flag endBegun();
	// The stop flag of switching off at the end, raised END_SWITCH_OFF_MS
	// after the terminate flag: the black frame and the restores of every
	// device, whatever it was doing when the end began, have until then.
	static JobStop::Flag endSwitch();
	// When the end switch is raised; never before the end began.
	static QDeadlineTimer endSwitchDeadline();
	// The instance's device `device` switches off at the program's end as soon
	// as it comes, in its own thread, without waiting for its next frame.
	static void switchOffAtEnd(LedDevice* device);

	// The configuration as logged: values of secret keys replaced by a mask.
	static QJsonObject maskedConfig(const QJsonObject& deviceConfig);

public slots:
	virtual void start();
	virtual void stop();
	virtual bool switchOn();
	virtual bool switchOff();

protected:
	// Reads the base keys; drivers call it first and read their own.
	virtual bool init(const QJsonObject& deviceConfig);
	// 0 on success, -1 on failure.
	virtual int open();
	virtual int close();
	// Sends one frame: 0 on success, negative on failure.
	virtual int write(const std::vector<ColorRgb>& ledValues) = 0;
	virtual int writeBlack(int numberOfWrites = 1);
	// Counts the frame about to be written and gives its number: 1 for the
	// first frame of the device and of those it continues.
	quint64 nextFrameNumber();
	virtual bool powerOn();
	virtual bool powerOff();
	// Reads the states of the lamps that want theirs (_lamps) before switching on.
	virtual bool storeState();
	// Puts every changed lamp of _lamps back: its kept state, or switched off
	// when none is known. Called by switchOff whenever there are such lamps,
	// whatever the device was doing (switching on, in error, waiting to retry).
	virtual bool restoreState();

	// Called before the program changes a lamp (switches it on or off, sends
	// it a colour); a device that puts its lamps back notes the change in
	// _lamps. False once the program's end has begun, but for the end's own
	// black frame: then nothing is to be sent, and the lamp stays as it is
	// until it is put back or goes dark.
	bool noteLampChange(int lamp);
	bool noteLampsChange();
	// The device puts lamps back and has changed some since they were put back.
	bool hasLampsToPutBack() const;
	// restoreState when there are lamps to put back; at the program's end
	// again for those it could not put back, as long as the end's time lasts.
	void putLampsBack();
	// How long a call that puts a lamp back waits for its answer: at the
	// program's end as long as the end's time lasts (a peer slow to answer
	// is waited for, not given up), otherwise -1, as any call.
	static int putBackReplyMs();

protected slots:
	// Disables the device and reports the reason; the retry timer is not touched.
	virtual void setInError(const QString& errorMsg);

public slots:
	void updateLeds(std::vector<ColorRgb> ledValues);
	int getRefreshTime() const;
	int getLedCount() const;
	QString getActiveDeviceType() const;
	bool componentState() const;
	void enable();
	void disable();
	// A new device of the same target takes over this one's LEDs: this one
	// stops without its black frame, so nothing is written beyond the LEDs
	// the new one drives. Lamps it changed are still put back as they were:
	// the new device reads their states afresh. Called from any thread, at once:
	// the device's loop may end before it runs what is queued for it (its
	// stop then comes from its thread's end).
	void handOver();
	// The blink of params "blinkIndex", or the device's own identification
	// without one; empty when it shows, else why it cannot.
	QString blinking(QJsonObject params);
	void smoothingRestarted(int newSmoothingInterval);
	int hasLedClock();
	void pauseRetryTimer(bool mode);

protected slots:
	int rewriteLEDs();

signals:
	void SignalEnableStateChanged(bool newState);
	void SignalManualUpdate();
	void SignalSmoothingClockTick();

protected:
	// The program ends, or the device was stopped or switched off: its output
	// is not opened again and no retry starts.
	bool isEnding() const;
	// Starts the retry timer (unless one runs, no retries are allowed or the
	// device is ending).
	void setupRetry(int interval_ms);
	// Chooses the effective refresh interval: forced > smoothing > user.
	void setRefreshTime(int userInterval_ms);
	void setLedCount(int ledCount);
	void enableDevice(bool emitSignal);
	void startRefreshTimer();
	void stopRefreshTimer();
	void stopRetryTimer();

	QString _activeDeviceType;
	QJsonObject _devConfig;
	Logger* _log = nullptr;
	// Frame bytes that serial and file drivers fill and send.
	std::vector<uint8_t> _ledBuffer;

	// Timers are children of the device (they follow it into its thread).
	QTimer* _refreshTimer = nullptr;
	int _refreshTimerInterval_ms = 0;
	int _userRefreshTime_ms = 0;
	int _forcedRefreshTime_ms = 0;
	int _smoothingRefreshTime_ms = 0;

	int _ledCount = 0;
	int _ledRGBCount = 0;
	int _ledRGBWCount = 0;

	bool _isRestoreOrigState = false;
	// The lamps of a device that puts them back as they were.
	LampLedger _lamps;
	bool _isEnabled = false;
	bool _isDeviceInitialised = false;
	bool _isDeviceReady = false;
	bool _isOn = false;
	bool _isDeviceInError = false;

	int _maxRetry = 60;
	int _currentRetry = 0;
	// Short status text appended to the type in performance reports.
	QString _infoSuffix;

	QTimer* _retryTimer = nullptr;
	std::weak_ptr<DiscoveryWrapper> _discoveryWrapper;

	std::atomic<bool> _isRefreshEnabled{ false };
	std::atomic<bool> _newFrame2Send{ false };
	std::vector<ColorRgb> _lastLedValues;

	struct Statistics
	{
		int64_t token = 0;
		int64_t startTime = 0;
		int64_t frames = 0;
		int64_t incomingFrames = 0;
		int64_t droppedFrames = 0;
	} _computeStats;

	int _blinkIndex = -1;
	int64_t _blinkTime = 0;
	int _instanceIndex = -1;
	int _retryPausedInterval_ms = -1;

private:
	void resetStats(int64_t now);
	static void releaseTimer(QTimer*& timer);
	void onRetryTimeout();
	// The blink's next colour, or its end, when it is due: the blink shows
	// without a refresh timer and without new frames as well.
	void scheduleBlinkStep();
	void blinkStep();
	void endBlink();
	// Disables the device; `announce` emits the change (a device on for a
	// blink alone was never announced on).
	void switchOffDevice(bool announce);
	// The program ends: dark, closed and no retry, without telling anyone.
	void endOutput();

	QTimer* _blinkTimer = nullptr;
	// The blink switched the device on, unannounced: it goes off again with
	// the blink's end, unless it was switched on or off meanwhile.
	bool _blinkSwitchedOn = false;
	// Switched off by disable (the LED switch, no source left), not by a
	// failure; so is a device not started yet.
	bool _offByRequest = true;
	// Stopped or switched off by disable, until started or enabled again: a
	// device not started yet is not ending.
	bool _switchedOff = false;

	// The device writes its black frame or switches off: at the end, the
	// only changes of lamps that go out.
	bool _goingDark = false;

	// Set from the instance's thread while a replacement is under way.
	std::atomic<bool> _framesHeld{ false };

	// Shared with the device before and after this one: the one stopping may
	// still write its black while the next writes its first frame.
	FrameCount _frameCount = std::make_shared<std::atomic<quint64>>(0);

	// Handed over to a successor on the same target: switching off writes nothing.
	std::atomic<bool> _handedOver{ false };

	// Reused for each written frame (the blink overlay and the terminate black).
	std::vector<ColorRgb> _frameBuffer;
};
