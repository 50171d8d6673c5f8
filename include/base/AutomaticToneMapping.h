#pragma once

// Switches the global HDR tone mapping by itself from what the captured
// frames contain: on when for a while no Y, U or V sample rises above its
// threshold, off again when samples keep rising above a threshold.
//
// The quarter-frame decoder measures each frame (the largest Y, U and V
// sample it met) and hands the measurement to finilize(), which decides.
// Several decoding workers may finish frames at the same time; each frame is
// judged on its own maxima and the decision runs under a lock, so the object
// may be shared by all workers of one grabber.

#include <cstdint>
#include <mutex>

class Logger;

struct ToneMappingThresholds
{
	uint8_t y = 0;
	uint8_t u = 0;
	uint8_t v = 0;
};

class AutomaticToneMapping
{
public:
	AutomaticToneMapping();

	void setConfig(bool enabled, const ToneMappingThresholds& thresholds, int timeInSec, int timeToDisableInMSec);

	// This object when the switching is enabled, else null (nothing is measured).
	AutomaticToneMapping* prepare();

	// The decision after one measured frame; the arguments are the largest Y,
	// U and V samples of the frame (0 for a frame without pixels).
	void finilize(uint8_t maxY, uint8_t maxU, uint8_t maxV);

	// The same at a given uptime (milliseconds), for callers that keep their own clock.
	void finilize(uint8_t maxY, uint8_t maxU, uint8_t maxV, int64_t nowMs);

	// The tone-mapping state as switched from outside; restarts both counts.
	void setToneMapping(bool enabled);

	ToneMappingThresholds thresholds() const;

private:
	Logger* _log;
	mutable std::mutex _mutex;

	bool _enabled = false;
	int _timeToEnableSec = 30;
	int _timeToDisableMs = 500;
	ToneMappingThresholds _thresholds;

	bool _waitingToSwitchOn = true;
	int64_t _quietSinceSec = 0;
	int64_t _loudSinceMs = 0;
};
