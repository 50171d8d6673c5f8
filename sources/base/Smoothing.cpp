/*
 * Moves LED colours gradually from the frame last shown towards the newest requested one.
 * UpdateLedValues filters an incoming frame and queues it with a deadline; each clock tick runs
 * updateLeds in the emitting thread, which steps _currentOutput towards _workingTarget, takes over
 * a queued frame and sends the result, until settle copies the target exactly. _outputMutex guards
 * the output buffers and _handoverMutex the queued frame; where both are held, _outputMutex is
 * taken first. Settings live in _cfgList, whose entry 0 belongs to the user's settings, so
 * initialize has to create it before the other entry points are used.
 */
#include <base/Smoothing.h>

#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// _M_X64 is tested as well because MSVC does not define __SSE2__, although every x64 processor has
// these instructions.
#define SMOOTHING_SSE2 1
#endif

namespace {

// The smallest interval of the device clock that smoothing drives.
constexpr int64_t MIN_INTERVAL_MS = 5;

// One linear step over packed colour bytes: each byte moves towards its
// target by max(1, distance * k / 256), never past it (k in 1..256).
void linearStepScalar(uint8_t* current, const uint8_t* target, size_t count, unsigned k)
{
	for (size_t i = 0; i < count; ++i)
	{
		const uint8_t c = current[i];
		const uint8_t t = target[i];
		// At most one of up and down is nonzero, so OR-ing them gives the absolute distance and
		// the last line can add one and subtract the other without a branch.
		const uint8_t up = (t > c) ? static_cast<uint8_t>(t - c) : 0;
		const uint8_t down = (c > t) ? static_cast<uint8_t>(c - t) : 0;
		const uint8_t distance = up | down;
		uint8_t change = static_cast<uint8_t>((static_cast<uint32_t>(distance) * k) >> 8);
		// Without the minimum of 1 a short distance would never close: 3 * 64 / 256 is 0. The cap
		// after it brings the change back to 0 for a byte already at its target.
		change = std::max<uint8_t>(change, 1);
		change = std::min(change, distance);
		current[i] = static_cast<uint8_t>(c + std::min(change, up) - std::min(change, down));
	}
}

#ifdef SMOOTHING_SSE2
inline __m128i loadBytes(const uint8_t* p)
{
	// The unaligned load is needed because the colour buffers come with no promise of a 16-byte
	// boundary.
	return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void storeBytes(uint8_t* p, __m128i value)
{
	_mm_storeu_si128(reinterpret_cast<__m128i*>(p), value);
}

// k of 1 or 2: distance * k / 256 is at most 1, so every byte that is not
// at its target moves by exactly one: max(min(c + 1, t), c - 1) with
// saturating steps gives c + 1 below the target, c - 1 above it and c at it.
inline __m128i stepVectorByOne(__m128i c, __m128i t, __m128i one)
{
	// Saturation matters at both ends of the range: with wrapping arithmetic, a byte at 255 with
	// target 255 would become 254, and one at 0 with target 0 would become 255.
	return _mm_max_epu8(_mm_min_epu8(_mm_adds_epu8(c, one), t), _mm_subs_epu8(c, one));
}

void stepByOne(uint8_t* current, const uint8_t* target, size_t count)
{
	const __m128i one = _mm_set1_epi8(1);
	size_t i = 0;
	for (; i + 32 <= count; i += 32)
	{
		const __m128i a = stepVectorByOne(loadBytes(current + i), loadBytes(target + i), one);
		const __m128i b = stepVectorByOne(loadBytes(current + i + 16), loadBytes(target + i + 16), one);
		storeBytes(current + i, a);
		storeBytes(current + i + 16, b);
	}
	for (; i + 16 <= count; i += 16)
		storeBytes(current + i, stepVectorByOne(loadBytes(current + i), loadBytes(target + i), one));
	// Passing 2 also suits k = 1: 255 * 2 / 256 is still only 1, so the scalar tail moves by one
	// as the vectors do.
	linearStepScalar(current + i, target + i, count - i, 2);
}

// The general step, sixteen bytes at a time; the tail goes through the
// scalar loop. distance * k / 256 is the high half of distance * (k * 256).
// The change is not limited to the distance separately: it is added only up
// to `up` and taken off only up to `down`, and a byte at its target has both
// at zero.
inline __m128i stepVector(__m128i c, __m128i t, __m128i factor)
{
	const __m128i zero = _mm_setzero_si128();
	const __m128i one = _mm_set1_epi8(1);
	const __m128i up = _mm_subs_epu8(t, c);
	const __m128i down = _mm_subs_epu8(c, t);
	const __m128i distance = _mm_or_si128(up, down);
	// Widened to 16 bits, a distance of 100 with k = 64 gives 100 * 16384 = 1638400, whose high
	// half is 25, the same as 100 * 64 / 256. No result exceeds 255, so the packing below loses
	// nothing and restores the byte order.
	const __m128i low = _mm_mulhi_epu16(_mm_unpacklo_epi8(distance, zero), factor);
	const __m128i high = _mm_mulhi_epu16(_mm_unpackhi_epi8(distance, zero), factor);
	const __m128i change = _mm_max_epu8(_mm_packus_epi16(low, high), one);
	// Wrapping add and subtract are enough here, since a change limited to up or down cannot carry
	// a byte past its target.
	return _mm_sub_epi8(_mm_add_epi8(c, _mm_min_epu8(change, up)), _mm_min_epu8(change, down));
}

void linearStepBytes(uint8_t* current, const uint8_t* target, size_t count, unsigned k)
{
	// k = 256 does not fit the multiplier, but then the change is the whole distance.
	if (k >= 256)
	{
		std::memcpy(current, target, count);
		return;
	}
	if (k <= 2)
	{
		stepByOne(current, target, count);
		return;
	}

	// From k = 128 on the shifted value is negative as a short, but the bit pattern is kept and
	// the multiplication reads it as unsigned.
	const __m128i factor = _mm_set1_epi16(static_cast<short>(k << 8));
	size_t i = 0;
	for (; i + 32 <= count; i += 32)
	{
		const __m128i a = stepVector(loadBytes(current + i), loadBytes(target + i), factor);
		const __m128i b = stepVector(loadBytes(current + i + 16), loadBytes(target + i + 16), factor);
		storeBytes(current + i, a);
		storeBytes(current + i + 16, b);
	}
	for (; i + 16 <= count; i += 16)
		storeBytes(current + i, stepVector(loadBytes(current + i), loadBytes(target + i), factor));

	// Fewer than sixteen bytes are left; they go through the scalar loop because a full vector
	// would read and write beyond the buffers.
	linearStepScalar(current + i, target + i, count - i, k);
}
#else
// No special case for k = 256 is needed here: the 32-bit product holds it, and distance * 256 /
// 256 is the whole distance.
void linearStepBytes(uint8_t* current, const uint8_t* target, size_t count, unsigned k)
{
	linearStepScalar(current, target, count, k);
}
#endif

const char* typeName(int type)
{
	switch (type)
	{
		case Smoothing::LINEAR:
			return "Linear";
		case Smoothing::ALTERNATIVE:
			return "Alternative";
		default:
			return "Unknown";
	}
}

} // namespace

// The direct connection makes the lambda run in the thread that emits the tick, so everything
// reached from updateLeds runs alongside calls from other threads.
Smoothing::Smoothing(quint8 instanceIndex, QObject* instance)
	: QObject(instance)
	, _log(Logger::getInstance(QString("SMOOTHING%1").arg(instanceIndex)))
	, _now(&UptimeClock::nowHighResolution)
{
	// The clock stays connected for good and is gated by a flag: connecting
	// and disconnecting from the instance thread while the LED device thread
	// emits would cost more on every restart and race with the emission.
	connect(
		this, &Smoothing::SignalMasterClockTick, this,
		[this]() {
			if (_clockConnected)
				updateLeds();
		},
		Qt::DirectConnection);
}

void Smoothing::initialize(const QJsonDocument& config)
{
	// Has to come first: handleSettingsUpdate assigns to entry 0 of the list, which must exist by
	// then. The values given here are replaced by the settings.
	AddConfig(200, 25, false);
	handleSettingsUpdate(settings::type::smoothing, config);
	SelectConfig(0, true);
}

Smoothing::~Smoothing()
{
	// Wait for a tick that may still be running in the LED device thread.
	_enabled = false;
	// Cleared before the mutex is taken, so that ticks arriving from here on stop at the flag and
	// the lock only has to outwait a step already in progress.
	_clockConnected = false;
	std::lock_guard<std::mutex> outputLock(_outputMutex);
}

// Milliseconds per update, rounded down: 60 Hz gives 16. The negated comparison also catches NaN,
// so zero, negative and NaN frequencies all give 10. Above 1000 Hz the result is 0, which
// SelectConfig raises to the minimum interval.
int64_t Smoothing::intervalFromFrequency(double ledUpdateFrequency_hz)
{
	if (!(ledUpdateFrequency_hz > 2.220446049250313e-16))
		return 10;
	return static_cast<int64_t>(std::trunc(1000.0 / ledUpdateFrequency_hz));
}

void Smoothing::logConfig(const char* action, int64_t settlingTime, int64_t interval, int type, bool pause,
	int antiFlickeringTreshold, int antiFlickeringStep, int64_t antiFlickeringTimeout) const
{
	// The id printed is that of the selected configuration, so SelectConfig has to store it before
	// logging. The frequency is an integer division, guarded against an interval of 0.
	Info(_log,
		"%s config (%d) => type: %s, pause: %s, settlingTime: %ims, interval: %ims (%iHz), antiFlickTres: %i, antiFlickStep: %i, antiFlickTime: %i",
		action, static_cast<int>(_currentConfigId.load()), typeName(type), (pause) ? "true" : "false",
		static_cast<int>(settlingTime), static_cast<int>(interval), (interval > 0) ? static_cast<int>(1000 / interval) : 0,
		antiFlickeringTreshold, antiFlickeringStep, static_cast<int>(antiFlickeringTimeout));
}

void Smoothing::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::type::smoothing)
		return;

	const QJsonObject obj = config.object();

	if (UptimeClock::isHighResolutionSteady())
		Info(_log, "High resolution clock is steady (good)");
	else
		Warning(_log, "High resolution clock is NOT STEADY!");

	const bool enable = obj["enable"].toBool(true);
	// isEnabled() is also false while paused, so an enabling update enters this branch during a
	// pause even if _enabled is already set.
	if (enable != isEnabled())
	{
		// Set before the queue is cleared, because the restart signal sent from there carries an
		// interval that depends on this flag.
		_enabled = enable;
		clearQueuedColors(enable, false);
		emit SignalComponentStateChanged(orvexium::Components::SMOOTHING, enable);
	}

	_continuousOutput = obj["continuousOutput"].toBool(true);

	// A frequency that is not a number reads as the lowest one (std::max keeps 20).
	const double frequency = std::max(20.0, obj["updateFrequency"].toDouble(25));

	SmoothingConfig cfg;
	cfg.pause = false;
	cfg.settlingTime = obj["time_ms"].toInt(200);
	// The frequency is at least 20, so the interval lies between 5 and 50 ms: 25 Hz gives 40, 500
	// Hz gives 5. It is rounded to nearest, unlike intervalFromFrequency: 60 Hz gives 17 here.
	cfg.updateInterval = std::llround(std::max(static_cast<double>(MIN_INTERVAL_MS), 1000.0 / frequency));
	cfg.type = (obj["type"].toString("linear") == "alternative") ? ALTERNATIVE : LINEAR;
	cfg.antiFlickeringTreshold = obj["lowLightAntiFlickeringTreshold"].toInt(0);
	cfg.antiFlickeringStep = obj["lowLightAntiFlickeringValue"].toInt(0);
	cfg.antiFlickeringTimeout = obj["lowLightAntiFlickeringTimeout"].toInt(0);
	_cfgList[0] = cfg;

	logConfig("Creating", cfg.settlingTime, cfg.updateInterval, cfg.type, cfg.pause, cfg.antiFlickeringTreshold,
		cfg.antiFlickeringStep, cfg.antiFlickeringTimeout);

	// Writing entry 0 does not touch the running values. If it is the selected one, it has to be
	// selected again, with force because the id is unchanged.
	if (_currentConfigId == 0)
	{
		bool hasOutput = false;
		{
			// The lock covers only the look at the buffer and is released before the signal is
			// emitted and SelectConfig, which may take the same mutex, is called.
			std::lock_guard<std::mutex> outputLock(_outputMutex);
			hasOutput = !_currentOutput.empty();
		}
		if (hasOutput && isEnabled())
			emit SignalRequestUpdate();

		SelectConfig(0, true);
	}
}

// The returned id is the position in the list, so entries must not be removed or reordered. Adding
// an entry does not select it.
unsigned Smoothing::AddConfig(int settlingTime_ms, double ledUpdateFrequency_hz, bool pause)
{
	SmoothingConfig cfg;
	cfg.pause = pause;
	cfg.settlingTime = settlingTime_ms;
	cfg.updateInterval = intervalFromFrequency(ledUpdateFrequency_hz);
	_cfgList.push_back(cfg);
	return static_cast<unsigned>(_cfgList.size() - 1);
}

// Overwrites the entry if the id exists; otherwise reuses a matching entry or appends one, so
// callers must go on with the returned id. The search starts at 1 to keep entry 0, the user's
// settings, from being shared. Running values change only at the next SelectConfig, which needs
// force if that id is already selected.
unsigned Smoothing::UpdateConfig(unsigned cfgId, int settlingTime_ms, double ledUpdateFrequency_hz, bool pause)
{
	const int64_t interval = intervalFromFrequency(ledUpdateFrequency_hz);

	if (cfgId < _cfgList.size())
	{
		SmoothingConfig cfg;
		cfg.pause = pause;
		cfg.settlingTime = settlingTime_ms;
		cfg.updateInterval = interval;
		_cfgList[cfgId] = cfg;
		return cfgId;
	}

	// Effects with equal parameters share one entry. A pause request takes any
	// pause entry; a smoothing request only an entry that smooths.
	for (unsigned i = 1; i < _cfgList.size(); ++i)
	{
		const SmoothingConfig& cfg = _cfgList[i];
		if (pause ? cfg.pause
				  : (!cfg.pause && cfg.settlingTime == settlingTime_ms && cfg.updateInterval == interval))
			return i;
	}

	return AddConfig(settlingTime_ms, ledUpdateFrequency_hz, pause);
}

bool Smoothing::SelectConfig(unsigned cfgId, bool force)
{
	if (cfgId == _currentConfigId && !force)
		return false;

	if (cfgId >= _cfgList.size())
	{
		Warning(_log, "Unknown smoothing configuration (%d), falling back to configuration 0", static_cast<int>(cfgId));
		_currentConfigId = 0;
		return false;
	}

	const SmoothingConfig& cfg = _cfgList[cfgId];
	const int64_t interval = std::max(MIN_INTERVAL_MS, cfg.updateInterval);
	// Compared before the members are overwritten. Only a new interval, type or pause state
	// discards the colours in progress; a new settling time or anti-flicker value simply applies
	// to the frames that follow.
	const bool restart = (interval != _updateInterval || cfg.type != _smoothingType || cfg.pause != _pause);

	_settlingTime = cfg.settlingTime;
	_pause = cfg.pause;
	_antiFlickeringTreshold = cfg.antiFlickeringTreshold;
	_antiFlickeringStep = cfg.antiFlickeringStep;
	_antiFlickeringTimeout = cfg.antiFlickeringTimeout;

	if (restart)
	{
		{
			// A tick reads the type under this mutex, so it cannot change in the middle of a step.
			// The scope ends before clearQueuedColors, which locks the same non-recursive mutex.
			std::lock_guard<std::mutex> outputLock(_outputMutex);
			_updateInterval = interval;
			_smoothingType = cfg.type;
		}
		clearQueuedColors(_enabled && !_pause, true);
	}

	_currentConfigId = cfgId;
	logConfig("Selecting", _settlingTime, _updateInterval, _smoothingType, _pause, _antiFlickeringTreshold,
		_antiFlickeringStep, _antiFlickeringTimeout);
	return true;
}

void Smoothing::UpdateCurrentConfig(int settlingTime_ms)
{
	// Changes only the running value, not the entry in the list, so the next configuration applied
	// replaces it. A frame already queued keeps its deadline.
	_settlingTime = settlingTime_ms;
	logConfig("Updating current", _settlingTime, _updateInterval, _smoothingType, _pause, _antiFlickeringTreshold,
		_antiFlickeringStep, _antiFlickeringTimeout);
}

bool Smoothing::isEnabled() const
{
	return _enabled && !_pause;
}

bool Smoothing::isPaused() const
{
	return _pause;
}

int Smoothing::getSuggestedInterval() const
{
	// The restart signal carries this value too; 0 tells its receivers that smoothing is off or
	// paused.
	return isEnabled() ? static_cast<int>(_updateInterval) : 0;
}

void Smoothing::componentStateChange(orvexium::Components component, bool state)
{
	// Done for every component. For LEDDEVICE and SMOOTHING the clearing below resets it to false;
	// for others, true makes the next settle() send a frame even without continuous output.
	_outputPending = state;

	if (component == orvexium::Components::LEDDEVICE)
	{
		clearQueuedColors(state, false);
	}
	else if (component == orvexium::Components::SMOOTHING)
	{
		_enabled = state;
		clearQueuedColors(_enabled, false);
		emit SignalComponentStateChanged(orvexium::Components::SMOOTHING, state);
	}
}

// Drops the shown, working and queued colours, so the next frame is taken over without a
// transition, and opens or closes the clock gate. Callers must hold neither mutex, as both are
// locked here.
void Smoothing::clearQueuedColors(bool enable, bool restart)
{
	try
	{
		Info(_log, "Clearing queued colors before: %s%s", (enable) ? "enabling" : "disabling",
			(restart) ? ". Smoothing configuration changed: restarting timer." : "");

		{
			std::lock_guard<std::mutex> outputLock(_outputMutex);

			if (_clockConnected && (!enable || restart || _pause))
				_clockConnected = false;

			_currentOutput.clear();
			_workingTarget.clear();
			_workingTargetTime = 0;
			_previousStepTime = 0;
			_infoUpdate = true;
			{
				std::lock_guard<std::mutex> handoverLock(_handoverMutex);
				_queuedTarget.clear();
				_queuedTargetTime = 0;
				_hasNewTarget = false;
			}
			_antiFlickeringTimes.clear();
			_previousTarget.clear();
			_infoInput = true;
			_outputPending = false;
			_extraSends = 0;

			if (enable && !_pause && !_clockConnected)
				_clockConnected = true;
		}

		// Emitted after the locks are released, so a directly connected slot may call back into
		// methods that lock.
		emit SignalSmoothingRestarted(getSuggestedInterval());

		Info(_log, "Smoothing queue is cleared");
	}
	catch (const std::exception&)
	{
		Error(_log, "Smoothing error detected");
	}
}

void Smoothing::UpdateLedValues(const std::vector<ColorRgb>& ledValues)
{
	if (!_enabled)
		return;

	try
	{
		// Without continuous output, each new frame earns one repeat of its final colours, which
		// settle() uses up.
		_extraSends = 1;

		if (_pause)
		{
			if (_clockConnected)
				clearQueuedColors(false, false);
			if (!ledValues.empty())
				emit SignalUpdateLeds(ledValues);
			return;
		}

		if (_infoInput)
		{
			Info(_log, "Using %s smoothing input (%i)", (_smoothingType == ALTERNATIVE) ? "alternative" : "linear",
				static_cast<int>(_currentConfigId.load()));
			_infoInput = false;
		}

		const int64_t now = _now();
		_incoming.assign(ledValues.begin(), ledValues.end());

		// Equal sizes mean the acceptance times belong to this LED layout. After a clear or a
		// layout change there is nothing to compare with, so all colours count as accepted now.
		if (_incoming.size() == _antiFlickeringTimes.size())
			applyAntiFlickering(now);
		else
			_antiFlickeringTimes.assign(_incoming.size(), now);
		// Copied after filtering and before the swap: the next frame is compared with the colours
		// really passed on, and the swap leaves an old buffer in _incoming.
		_previousTarget.assign(_incoming.begin(), _incoming.end());

		std::lock_guard<std::mutex> handoverLock(_handoverMutex);
		// The lock is held only for the swap, which keeps a tick from waiting on the filtering. A
		// frame not yet taken is replaced: only the newest counts.
		_queuedTarget.swap(_incoming);
		_queuedTargetTime = now + _settlingTime;
		_hasNewTarget = true;
	}
	catch (const std::exception&)
	{
		Error(_log, "Smoothing error detected");
	}
}

// Holds back small changes of dark colours for a limited time. With threshold 32, step 5 and
// timeout 1000, going from (10,10,10) to (12,10,10) has lightness 11 and a difference of 2, so the
// old colour stays until 1000 ms after the last acceptance. Changes from black, or to a lightness
// of 0, pass at once.
void Smoothing::applyAntiFlickering(int64_t now)
{
	if (_antiFlickeringTreshold <= 0 || _antiFlickeringStep <= 0 || _previousTarget.size() != _incoming.size())
		return;

	for (size_t i = 0; i < _incoming.size(); ++i)
	{
		ColorRgb& newColor = _incoming[i];
		const ColorRgb& oldColor = _previousTarget[i];
		int64_t& acceptedAt = _antiFlickeringTimes[i];

		const int lightness = (std::max({ newColor.red, newColor.green, newColor.blue }) +
								  std::min({ newColor.red, newColor.green, newColor.blue })) /
							  2;
		const int maxDiff = std::max({ std::abs(newColor.red - oldColor.red), std::abs(newColor.green - oldColor.green),
			std::abs(newColor.blue - oldColor.blue) });

		if (_antiFlickeringTimeout > 0 && lightness > 0 && lightness < _antiFlickeringTreshold &&
			oldColor != ColorRgb::BLACK && maxDiff > 0 && maxDiff < _antiFlickeringStep && acceptedAt < now &&
			now - acceptedAt < _antiFlickeringTimeout)
		{
			// The acceptance time is left alone, so the timeout keeps running and a lasting change
			// gets through in the end.
			newColor = oldColor;
		}
		else
		{
			acceptedAt = now;
		}
	}
}

// The caller must hold both mutexes. Swapping hands the old buffer back for reuse instead of
// allocating one per frame.
void Smoothing::takeQueuedTarget()
{
	_hasNewTarget = false;
	_workingTarget.swap(_queuedTarget);
	_workingTargetTime = _queuedTargetTime;
}

void Smoothing::updateLeds()
{
	// Needed besides the clock gate, which switching on the LED device can open while smoothing is
	// off.
	if (!_enabled)
		return;

	// The tick is skipped rather than blocking the clock's thread when another thread is clearing
	// or reading the output.
	std::unique_lock<std::mutex> outputLock(_outputMutex, std::try_to_lock);
	if (!outputLock.owns_lock())
		return;

	try
	{
		if (_hasNewTarget)
		{
			std::unique_lock<std::mutex> handoverLock(_handoverMutex, std::try_to_lock);
			if (handoverLock.owns_lock())
				takeQueuedTarget();
		}

		if (!_currentOutput.empty() && _currentOutput.size() == _workingTarget.size())
		{
			const bool alternative = (_smoothingType == ALTERNATIVE);
			if (_infoUpdate)
			{
				Info(_log, "Using %s smoothing procedure (%i)", (alternative) ? "alternative" : "linear",
					static_cast<int>(_currentConfigId.load()));
				_infoUpdate = false;
			}

			const int64_t now = _now();
			if (alternative)
				alternativeStep(now);
			else
				linearStep(now);
		}
		else
		{
			if (!_currentOutput.empty())
			{
				Warning(_log, "Detect buffer size has changed. Previous buffer size: %d, new size: %d.",
					static_cast<int>(_currentOutput.size()), static_cast<int>(_workingTarget.size()));
			}
			_previousStepTime = _now();
			// With no output yet, or another LED count, there is nothing to blend from: the target
			// is copied whole. Nothing is sent on this tick; the next one goes through a step.
			_currentOutput.assign(_workingTarget.begin(), _workingTarget.end());
		}

		if (_hasNewTarget)
		{
			// Picks up a frame that arrived during the step or was missed by the attempt above,
			// ready for the next tick. This lock does wait, but the other side holds it only
			// briefly.
			std::lock_guard<std::mutex> handoverLock(_handoverMutex);
			if (_hasNewTarget)
				takeQueuedTarget();
		}
	}
	catch (const std::exception&)
	{
		Error(_log, "Smoothing error detected");
	}
}

// Covers the share of the remaining distance that matches the time passed since the last step,
// which gives a constant speed. With a deadline of 1200 and a last step at 1000, a tick at 1040
// gives k = 256 - 204 = 52, so a distance of 100 shrinks by 20; at 1080, k is 64 and the remaining
// 80 shrink by 20 again.
void Smoothing::linearStep(int64_t now)
{
	const int64_t remaining = _workingTargetTime - now;
	const int64_t total = _workingTargetTime - _previousStepTime;

	if (remaining <= 0 || total <= 0)
	{
		settle(now);
		return;
	}

	_outputPending = true;

	// The share of the distance to cover in this step, in 1/256.
	const uint16_t k = static_cast<uint16_t>(std::clamp<int64_t>(256 - (remaining * 256) / total, 1, 256));

	// Treats the colours as one byte run, which requires ColorRgb to be exactly three bytes
	// without padding.
	linearStepChannels(reinterpret_cast<uint8_t*>(_currentOutput.data()),
		reinterpret_cast<const uint8_t*>(_workingTarget.data()), _currentOutput.size() * 3, k);

	_previousStepTime = now;
	// Sent while updateLeds still holds _outputMutex: a directly connected slot must not call
	// anything that locks it.
	emit SignalUpdateLeds(_currentOutput);
}

void Smoothing::linearStepChannels(uint8_t* current, const uint8_t* target, size_t count, unsigned k)
{
	// The byte routines rely on this range; a larger k could give a change that does not fit a
	// byte.
	linearStepBytes(current, target, count, std::clamp(k, 1u, 256u));
}

void Smoothing::alternativeStep(int64_t now)
{
	const int64_t remaining = _workingTargetTime - now;
	const int64_t total = _workingTargetTime - _previousStepTime;

	if (remaining <= 0 || total <= 0)
	{
		settle(now);
		return;
	}

	_outputPending = true;

	// Large distances move proportionally, small ones faster (smaller
	// exponent), so dark transitions do not crawl. The change for every
	// possible distance is tabulated once per step.
	const float base = std::max(0.0001f, 1.0f - static_cast<float>(remaining) / static_cast<float>(total));
	// With a fifth of the time passed, base is 0.2 and the first factor about 0.38, so a distance
	// of 10 moves by 4 instead of 2. The lower bound on base keeps pow away from negative input,
	// which would give NaN.
	const float factor[4] = { std::min(1.0f, std::pow(base, 0.6f)), std::min(1.0f, std::pow(base, 0.75f)),
		std::min(1.0f, std::pow(base, 0.9f)), std::min(1.0f, std::pow(base, 1.0f)) };

	uint8_t changeFor[256];
	changeFor[0] = 0;
	for (int distance = 1; distance < 256; ++distance)
	{
		const float f = (distance < 16) ? factor[0] : (distance < 32) ? factor[1] : (distance < 60) ? factor[2] : factor[3];
		// Rounding up moves every nonzero distance by at least 1, and factors of at most 1 keep
		// the change within the distance.
		changeFor[distance] = static_cast<uint8_t>(std::ceil(static_cast<float>(distance) * f));
	}

	uint8_t* current = reinterpret_cast<uint8_t*>(_currentOutput.data());
	const uint8_t* target = reinterpret_cast<const uint8_t*>(_workingTarget.data());
	const size_t count = _currentOutput.size() * 3;

	for (size_t i = 0; i < count; ++i)
	{
		const uint8_t c = current[i];
		const uint8_t t = target[i];
		const uint8_t up = (t > c) ? static_cast<uint8_t>(t - c) : 0;
		const uint8_t down = (c > t) ? static_cast<uint8_t>(c - t) : 0;
		// One of up and down is 0, and entry 0 of the table is 0, so only the needed direction has
		// an effect.
		current[i] = static_cast<uint8_t>(c + changeFor[up] - changeFor[down]);
	}

	_previousStepTime = now;
	emit SignalUpdateLeds(_currentOutput);
}

// Ends a transition on the exact target. Whether this call sends was decided earlier, by a step or
// the previous settle(); the flag set at the end is for the next one. With continuous output every
// settled tick sends; without it the final colours go out, are repeated once, and then sending
// stops.
void Smoothing::settle(int64_t now)
{
	_currentOutput.assign(_workingTarget.begin(), _workingTarget.end());
	// Kept up to date while idle, so that a later target's first step measures its time from the
	// last tick and does not jump.
	_previousStepTime = now;

	if (_outputPending)
		emit SignalUpdateLeds(_currentOutput);

	if (!_continuousOutput && _extraSends > 0)
	{
		_outputPending = true;
		--_extraSends;
	}
	else
	{
		_outputPending = _continuousOutput.load();
	}
}
