/*
 * Runs one animation on a timer and reports its frames and its end through signals. start prepares
 * the animation and plays the first tick; each later tick is a call of run, which checks for the
 * end, draws, emits an image or LED colours and adapts the interval. EffectEngine moves the object
 * to a thread of its own and queues start there, so the timer and the drawing belong to that
 * thread. The interrupt flag and the LED count are atomics because the engine reaches them from
 * outside.
 */
#include <effects/Effect.h>

#include <base/OrvexiumInstance.h>
#include <base/SoundCapture.h>
#include <effects/AnimationBase.h>
#include <effects/AnimationBaseMusic.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QTimer>

#include <algorithm>
#include <climits>
#include <functional>

namespace {

constexpr int BASE_PERIOD_MS = 10;
constexpr int MAX_TICK_MS = 100;
// The picture size of animations that render their own picture.
constexpr int OWN_IMAGE_WIDTH = 80;
constexpr int OWN_IMAGE_HEIGHT = 45;

QString loggerName(int instanceIndex, const QString& effectName)
{
	// Names of ten or more characters are cut: "Rainbow swirl" becomes "Rainbo...".
	const QString shortName = effectName.size() < 10 ? effectName : effectName.left(6) + QStringLiteral("...");
	return QStringLiteral("EFFECT%1(%2)").arg(instanceIndex).arg(shortName);
}

std::unique_ptr<AnimationBase> makeAnimation(const EffectDefinition& definition)
{
	if (!definition.factory)
		throw std::bad_function_call();
	return definition.factory();
}

} // namespace

// Members initialise in the order the class declares them, not the order written here. _log reads
// _instanceIndex and _name, so both must be declared before it.
Effect::Effect(OrvexiumInstance* instance, int visiblePriority, int priority, int timeout,
	const EffectDefinition& definition)
	: _visiblePriority(visiblePriority)
	, _priority(priority)
	, _timeout(timeout)
	, _instanceIndex(instance->getInstanceIndex())
	, _name(QString::fromStdString(definition.name))
	, _animation(makeAnimation(definition))
	, _log(Logger::getInstance(loggerName(_instanceIndex, _name), Logger::INFO))
	// Even a layout without LEDs gets a canvas to draw on.
	, _canvas(std::max(1, instance->getLedGridSize().width()), std::max(1, instance->getLedGridSize().height()))
	, _timer(new QTimer(this))
	, _ledCount(instance->getLedCount())
{
	_timer->setTimerType(Qt::PreciseTimer);
	connect(_timer, &QTimer::timeout, this, &Effect::run);

	_isMusic = _animation->isSoundEffect();
	if (!_isMusic)
		return;

	std::shared_ptr<SoundCapture> soundCapture;
	// The receiver has to fill the reference during the emit; a null pointer afterwards means that
	// no capture was supplied.
	emit GlobalSignals::getInstance()->SignalGetSoundCapture(soundCapture);
	if (soundCapture == nullptr)
	{
		Error(_log, "Could not access the sound grabber");
		_interrupt.store(true);
		return;
	}

	_soundCapture = std::move(soundCapture);
	if (auto* music = dynamic_cast<AnimationBaseMusic*>(_animation.get()))
	{
		// The effect holds the capture for as long as the animation lives.
		SoundCapture* capture = _soundCapture.get();
		music->setPollFunction([capture](AnimationBaseMusic* animation, uint32_t& lastIndex, bool* newMulti,
								   bool* newSlow, bool* newFast, int* smoothingStep) {
			return capture->hasResult(animation, lastIndex, newMulti, newSlow, newFast, smoothingStep);
		});
	}
	else
	{
		Error(_log, "Could not cast the object as music effect. The effect definition is incorrect");
		_interrupt.store(true);
	}
	// Safe from this thread: the capture guards its handles itself.
	_soundHandle = _soundCapture->open();
}

Effect::~Effect()
{
	// The animation goes first, as its poll function holds a bare pointer to the capture.
	_animation.reset();
	if (_soundCapture != nullptr && _soundHandle != 0)
		_soundCapture->close(_soundHandle);
	Info(_log, "Effect named: '%s' is deleted", QSTRING_CSTR(_name));
}

QString Effect::describe() const
{
	return QStringLiteral("effect%1/%2 => \"%3\"").arg(_instanceIndex).arg(_priority).arg(_name);
}

void Effect::setInterruptFlag()
{
	_interrupt.store(true);
	// The timer of a hidden effect may be stopped, so a queued run makes sure the flag is noticed.
	QMetaObject::invokeMethod(this, &Effect::run, Qt::QueuedConnection);
}

int Effect::tickInterval(int latchTime_ms)
{
	// The upper limit keeps the time-out check regular: a latch time of 176 ms still ticks every
	// 100 ms.
	return std::clamp(latchTime_ms, 1, MAX_TICK_MS);
}

int Effect::remainingTime() const
{
	if (_timeout < 0)
		return -1;
	const int64_t remaining = _endTime - UptimeClock::now();
	return static_cast<int>(std::clamp<int64_t>(remaining, 0, INT_MAX));
}

void Effect::start()
{
	if (_finished)
		return;

	_ledBuffer.resize(static_cast<size_t>(std::max(0, _ledCount.load())), ColorRgb::BLACK);
	_animation->init(_canvas, BASE_PERIOD_MS);
	_endTime = (_timeout > 0) ? UptimeClock::now() + _timeout : -1;
	// Read after init, because many animations set their latch time there.
	_timer->setInterval(std::max(1, _animation->getLatchTime()));

	Info(_log, "Begin playing the %s with priority: %i", _isMusic ? "music effect" : "effect", _priority);

	run();
	if (!_finished)
		_timer->start();
}

void Effect::run()
{
	if (_finished)
		return;

	const int remaining = remainingTime();
	// Without a time-out of its own, a _timeout of 0 also yields a remaining time of 0, so the
	// second test keeps such an effect from ending at once.
	if (_interrupt.load() || (remaining == 0 && _timeout > 0) || _animation->isStop())
	{
		stop();
		return;
	}

	// A more important input is shown.
	if (_visiblePriority < _priority)
		return;

	bool ledData = false;
	if (!_animation->hasOwnImage())
	{
		_animation->play(_canvas);
		ledData = _animation->hasLedData(_ledBuffer);
	}

	if (_animation->hasOwnImage())
	{
		Image<ColorRgb> image(OWN_IMAGE_WIDTH, OWN_IMAGE_HEIGHT);
		if (_animation->getImage(image))
			emit SignalSetImage(_priority, image, remaining, false);
	}
	else if (ledData)
	{
		ledShow(remaining);
	}
	else
	{
		// The next tick draws on the same canvas while the receiver's thread may still be reading
		// this frame, hence the clone.
		emit SignalSetImage(_priority, _canvas.image().clone(), remaining, false);
	}

	const int interval = tickInterval(_animation->getLatchTime());
	// Setting the interval restarts a running timer, so it is done on a change only.
	if (interval != _timer->interval())
		_timer->setInterval(interval);
}

void Effect::ledShow(int remaining_ms)
{
	const size_t ledCount = static_cast<size_t>(std::max(0, _ledCount.load()));
	if (_ledBuffer.size() == ledCount)
	{
		emit SignalSetLeds(_priority, _ledBuffer, remaining_ms, false);
		return;
	}

	Warning(_log, "Mismatch led number detected for the effect");
	// This frame is dropped; the animation fills the resized buffer on the next tick.
	_ledBuffer.resize(ledCount, ColorRgb::BLACK);
}

void Effect::stop()
{
	// The end is reported once: a later report could clear a newer effect's input.
	if (_finished)
		return;
	_finished = true;

	Info(_log, "The effect quits with priority: %i", _priority);
	_timer->stop();
	emit SignalEffectFinished(_priority, _name, _interrupt.load());
}

void Effect::visiblePriorityChanged(quint8 priority)
{
	_visiblePriority = priority;
	// A timed effect keeps ticking while hidden, or its time-out would go unnoticed; run skips the
	// drawing then.
	if (_timeout > 0 || _finished)
		return;

	if (_visiblePriority < _priority)
		_timer->stop();
	else if (!_timer->isActive())
		_timer->start();
}
