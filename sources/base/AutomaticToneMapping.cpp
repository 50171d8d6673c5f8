/*
 * Asks for the HDR component to go on once frames have stayed within the Y, U and V thresholds for
 * some seconds, and off once they have exceeded one for some milliseconds. finilize() takes the
 * maxima of one frame and does the timing; _waitingToSwitchOn tells which of the two periods is
 * being counted, and setToneMapping() sets it from the state it is told. One mutex guards the
 * settings and the timing.
 */
#include <base/AutomaticToneMapping.h>

#include <utils/Components.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QString>

#include <algorithm>

AutomaticToneMapping::AutomaticToneMapping()
	: _log(Logger::getInstance(QStringLiteral("AUTOTONEMAPPING"), Logger::INFO))
{
}

void AutomaticToneMapping::setConfig(bool enabled, const ToneMappingThresholds& thresholds, int timeInSec, int timeToDisableInMSec)
{
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_enabled = enabled;
		_thresholds = thresholds;
		_timeToEnableSec = timeInSec;
		_timeToDisableMs = timeToDisableInMSec;
	}

	Info(_log, "Enabled: %s, time to enable: %is, time to disable: %ims, thresholds: { %i, %i, %i}",
		enabled ? "yes" : "no", timeInSec, timeToDisableInMSec, thresholds.y, thresholds.u, thresholds.v);
}

AutomaticToneMapping* AutomaticToneMapping::prepare()
{
	std::lock_guard<std::mutex> lock(_mutex);
	return _enabled ? this : nullptr;
}

ToneMappingThresholds AutomaticToneMapping::thresholds() const
{
	std::lock_guard<std::mutex> lock(_mutex);
	return _thresholds;
}

void AutomaticToneMapping::finilize(uint8_t maxY, uint8_t maxU, uint8_t maxV)
{
	finilize(maxY, maxU, maxV, UptimeClock::now());
}

void AutomaticToneMapping::finilize(uint8_t maxY, uint8_t maxU, uint8_t maxV, int64_t nowMs)
{
	enum class Request
	{
		None,
		On,
		Off
	};
	Request request = Request::None;

	{
		std::lock_guard<std::mutex> lock(_mutex);
		if (!_enabled)
			return;

		// The frame's maxima as raised from the thresholds: equal to the
		// threshold when no sample went above it.
		const uint8_t frameY = std::max(maxY, _thresholds.y);
		const uint8_t frameU = std::max(maxU, _thresholds.u);
		const uint8_t frameV = std::max(maxV, _thresholds.v);
		const bool quiet = frameY == _thresholds.y && frameU == _thresholds.u && frameV == _thresholds.v;

		if (quiet)
		{
			if (_waitingToSwitchOn)
			{
				// Counted in whole seconds, so the period can end almost a second early: with 30 s
				// set, quiet from 12999 ms on counts from second 12 and ends at 42000 ms.
				const int64_t t = nowMs / 1000;
				// 0 means that no period has started; a start later than now is replaced too, or
				// the wait would grow.
				if (_quietSinceSec == 0 || _quietSinceSec > t)
				{
					_quietSinceSec = t;
				}
				else if (t >= _quietSinceSec + _timeToEnableSec)
				{
					// Changed here without waiting for setToneMapping(), or the next quiet frame
					// could make the same request again.
					_waitingToSwitchOn = false;
					Info(_log, "Tone mapping ON triggered after %i sec", int(t - _quietSinceSec));
					request = Request::On;
				}
			}
			_loudSinceMs = 0;
		}
		else
		{
			if (!_waitingToSwitchOn)
			{
				const int64_t t = nowMs;
				if (_loudSinceMs == 0 || _loudSinceMs > t)
				{
					_loudSinceMs = t;
				}
				else if (t >= _loudSinceMs + _timeToDisableMs)
				{
					QString text = QStringLiteral("Tone mapping OFF triggered by: ");
					if (frameY != _thresholds.y)
						text += QStringLiteral(" Y threshold (%1), ").arg(frameY);
					if (frameU != _thresholds.u)
						text += QStringLiteral(" U threshold (%1), ").arg(frameU);
					if (frameV != _thresholds.v)
						text += QStringLiteral(" V threshold (%1), ").arg(frameV);
					Info(_log, "%s after %i ms", QSTRING_CSTR(text), int(t - _loudSinceMs));
					_waitingToSwitchOn = true;
					request = Request::Off;
				}
			}
			// One loud frame starts the quiet count over, just as one quiet frame ends a loud
			// period.
			_quietSinceSec = 0;
		}
	}

	// Outside the lock: a receiver connected directly may call setToneMapping.
	if (request != Request::None)
		emit GlobalSignals::getInstance()->SignalRequestComponent(orvexium::Components::HDR, -1, request == Request::On);
}

void AutomaticToneMapping::setToneMapping(bool enabled)
{
	Info(_log, "Tone mapping is currently: %s", enabled ? "enabled" : "disabled");

	std::lock_guard<std::mutex> lock(_mutex);
	_waitingToSwitchOn = !enabled;
	// Both counts start over, so the next request needs a full period after this call.
	_quietSinceSec = 0;
	_loudSinceMs = 0;
}
