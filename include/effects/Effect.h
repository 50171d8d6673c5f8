#pragma once

// One running effect: one animation for one instance at one priority. The
// engine makes it in the instance thread, moves it to a thread of its own and
// starts it; from then on a precise timer asks the animation for a frame on
// every tick and sends it to the instance as a picture or as LED colours,
// each frame carrying the effect's remaining time. The effect ends by its
// timeout, by the animation's stop or by the engine's interrupt, reports its
// end once and is deleted by the engine in its own thread.
//
// Music effects hold a handle on the process's sound capture for their whole
// life and give their animation the poll through which it reads the analysis.

#include <effects/EffectDefinition.h>
#include <effects/Painter.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class AnimationBase;
class Logger;
class OrvexiumInstance;
class QTimer;
class SoundCapture;

class Effect : public QObject
{
	Q_OBJECT

public:
	// Throws std::bad_function_call when the definition has no factory.
	Effect(OrvexiumInstance* instance, int visiblePriority, int priority, int timeout,
		const EffectDefinition& definition);
	~Effect() override;

	QString getName() const { return _name; }
	int getPriority() const { return _priority; }
	int getTimeout() const { return _timeout; }
	// "effect<instance>/<priority> => "<name>"", the label of its release.
	QString describe() const;

	// From any thread: the next tick ends the effect as forced; one tick is
	// queued at once, so an effect whose timer is stopped ends too.
	void setInterruptFlag();
	bool isInterrupted() const { return _interrupt.load(); }
	// From any thread: the instance's new LED count.
	void setLedCount(int ledCount) { _ledCount.store(ledCount); }

	// The tick period for an animation's latch time: never above 100 ms.
	static int tickInterval(int latchTime_ms);

signals:
	void SignalSetLeds(int priority, const std::vector<ColorRgb>& ledColors, int timeout_ms, bool clearEffect);
	void SignalSetImage(int priority, const Image<ColorRgb>& image, int timeout_ms, bool clearEffect);
	void SignalEffectFinished(int priority, const QString& name, bool forced);

public slots:
	void start();
	void run();
	void stop();
	void visiblePriorityChanged(quint8 priority);

private:
	void ledShow(int remaining_ms);
	int remainingTime() const;

	int _visiblePriority;
	const int _priority;
	const int _timeout;
	const int _instanceIndex;
	const QString _name;
	std::unique_ptr<AnimationBase> _animation;
	bool _isMusic = false;
	uint32_t _soundHandle = 0;
	std::shared_ptr<SoundCapture> _soundCapture;
	int64_t _endTime = -1;
	Logger* _log;
	std::atomic<bool> _interrupt{ false };
	// The end has been reported; nothing more is drawn or reported.
	bool _finished = false;
	Painter _canvas;
	QTimer* _timer;
	std::vector<ColorRgb> _ledBuffer;
	std::atomic<int> _ledCount;
};
