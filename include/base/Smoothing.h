#pragma once

// Temporal smoothing of an instance's LED frames. The instance thread hands
// over each new frame as a target (UpdateLedValues); the LED device's refresh
// timer ticks updateLeds in the LED device thread, which moves the output a
// step towards the target and sends it straight to the driver. A table of
// configurations holds the user's settings (index 0), the effects' default
// (index 1) and further entries registered by effects; a pause configuration
// passes frames through unchanged.
//
// Wiring with the owning instance. The constructor connects, on the instance:
//   SignalUpdateLeds            <- SignalUpdateLeds (direct: emitted in the LED device thread)
//   SignalSmoothingRestarted    <- SignalSmoothingRestarted (direct)
//   setNewComponentState        <- SignalComponentStateChanged
//   update                      <- SignalRequestUpdate (queued)
//   SignalRequestComponent      -> componentStateChange
// The instance itself connects its SignalInstanceSettingsChanged to
// handleSettingsUpdate and its SignalSmoothingClockTick (the LED device's
// clock) to SignalMasterClockTick with a direct connection.

#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class Logger;

class Smoothing : public QObject
{
	Q_OBJECT

public:
	enum SmoothingType
	{
		LINEAR = 0,
		ALTERNATIVE = 1
	};

	// The effects' default configuration, registered by the effect engine
	// through UpdateConfig; effects with settings of their own get further indices.
	static constexpr unsigned EFFECT_DEFAULT_CONFIG = 1;
	static constexpr int EFFECT_DEFAULT_SETTLING_TIME_MS = 200;
	static constexpr double EFFECT_DEFAULT_UPDATE_FREQUENCY_HZ = 25.0;

	// Milliseconds on a steady clock; tests drive smoothing with a fake one.
	using TimeSource = int64_t (*)();

	template<class Instance>
	Smoothing(const QJsonDocument& config, Instance* instance, quint8 instanceIndex)
		: Smoothing(instanceIndex, instance)
	{
		connect(this, &Smoothing::SignalUpdateLeds, instance, &Instance::SignalUpdateLeds, Qt::DirectConnection);
		connect(this, &Smoothing::SignalSmoothingRestarted, instance, &Instance::SignalSmoothingRestarted,
			Qt::DirectConnection);
		connect(this, &Smoothing::SignalComponentStateChanged, instance, &Instance::setNewComponentState);
		connect(this, &Smoothing::SignalRequestUpdate, instance, &Instance::update, Qt::QueuedConnection);

		initialize(config);

		connect(instance, &Instance::SignalRequestComponent, this, &Smoothing::componentStateChange);
	}

	~Smoothing() override;

	unsigned UpdateConfig(unsigned cfgId, int settlingTime_ms, double ledUpdateFrequency_hz, bool pause);
	unsigned AddConfig(int settlingTime_ms, double ledUpdateFrequency_hz, bool pause);
	bool SelectConfig(unsigned cfgId, bool force);
	void UpdateCurrentConfig(int settlingTime_ms);

	// Takes a new target; called in the instance thread.
	void UpdateLedValues(const std::vector<ColorRgb>& ledValues);

	void clearQueuedColors(bool enable, bool restart);

	bool isEnabled() const;
	bool isPaused() const;
	int getSuggestedInterval() const;
	unsigned getCurrentConfig() const { return _currentConfigId; }

	void setTimeSource(TimeSource source) { _now = source; }

	// One linear step over `count` colour bytes: each byte of `current` moves
	// towards the same byte of `target` by min(distance, max(1, distance * k / 256)),
	// k in 1..256 (values outside are limited to it).
	static void linearStepChannels(uint8_t* current, const uint8_t* target, size_t count, unsigned k);

signals:
	void SignalMasterClockTick();
	void SignalUpdateLeds(const std::vector<ColorRgb>& ledValues);
	void SignalSmoothingRestarted(int suggestedInterval);
	void SignalComponentStateChanged(orvexium::Components component, bool enable);
	void SignalRequestUpdate();

public slots:
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void componentStateChange(orvexium::Components component, bool state);

	// One step on the LED device's clock; runs in the LED device thread.
	void updateLeds();

private:
	struct SmoothingConfig
	{
		bool pause = false;
		int64_t settlingTime = 200;
		int64_t updateInterval = 40;
		int type = LINEAR;
		int antiFlickeringTreshold = 0;
		int antiFlickeringStep = 0;
		int64_t antiFlickeringTimeout = 0;
	};

	Smoothing(quint8 instanceIndex, QObject* instance);
	void initialize(const QJsonDocument& config);

	static int64_t intervalFromFrequency(double ledUpdateFrequency_hz);
	void logConfig(const char* action, int64_t settlingTime, int64_t interval, int type, bool pause,
		int antiFlickeringTreshold, int antiFlickeringStep, int64_t antiFlickeringTimeout) const;

	void applyAntiFlickering(int64_t now);
	void takeQueuedTarget();
	void linearStep(int64_t now);
	void alternativeStep(int64_t now);
	void settle(int64_t now);

	Logger* _log = nullptr;
	TimeSource _now;

	// Configuration table and working parameters (instance thread; the type
	// is also read by the LED thread and changes only under the output lock).
	std::vector<SmoothingConfig> _cfgList;
	std::atomic<unsigned> _currentConfigId{ 0 };
	int64_t _settlingTime = 200;
	int64_t _updateInterval = 40;
	int _smoothingType = LINEAR;
	bool _pause = false;
	int _antiFlickeringTreshold = 0;
	int _antiFlickeringStep = 0;
	int64_t _antiFlickeringTimeout = 0;

	std::atomic<bool> _enabled{ false };
	std::atomic<bool> _continuousOutput{ true };

	// Whether the device clock's ticks reach updateLeds.
	std::atomic<bool> _clockConnected{ false };

	// Instance thread only.
	std::vector<ColorRgb> _incoming;
	std::vector<ColorRgb> _previousTarget;
	std::vector<int64_t> _antiFlickeringTimes;
	bool _infoInput = true;

	// Hand-over from the instance thread to the LED thread.
	std::mutex _handoverMutex;
	std::vector<ColorRgb> _queuedTarget;
	int64_t _queuedTargetTime = 0;
	std::atomic<bool> _hasNewTarget{ false };

	// Output state of the LED thread, guarded by the output lock.
	std::mutex _outputMutex;
	std::vector<ColorRgb> _workingTarget;
	int64_t _workingTargetTime = 0;
	std::vector<ColorRgb> _currentOutput;
	int64_t _previousStepTime = 0;
	bool _infoUpdate = true;

	std::atomic<bool> _outputPending{ false };
	std::atomic<int> _extraSends{ 0 };
};
