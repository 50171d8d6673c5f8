#pragma once

// The effects of one instance. It lives in the instance thread, keeps its own
// copy of the effect registry, registers the effects' smoothing
// configurations with the instance, starts effects by name at a priority
// (each on a thread of its own), passes their LED colours on to the instance,
// interrupts them when their priority is cleared or taken over and deletes
// them when they report their end.

#include <effects/EffectDefinition.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <QObject>
#include <QString>

#include <list>
#include <memory>
#include <vector>

class Effect;
class Logger;
class OrvexiumInstance;

class EffectEngine : public QObject
{
	Q_OBJECT

public:
	explicit EffectEngine(OrvexiumInstance* instance);
	~EffectEngine() override;

public slots:
	// 0 when the effect was started, -1 when no effect has that name.
	int runEffect(const QString& effectName, int priority, int timeout = -1,
		const QString& origin = QStringLiteral("System"));
	// Interrupts the effects on the priority.
	void channelCleared(int priority);
	// Interrupts every effect except the background effect's (254).
	void allChannelsCleared();
	std::list<EffectDefinition> getEffects() const;
	// The running effects in start order, interrupted ones until they report their end.
	std::list<ActiveEffectDefinition> getActiveEffects() const;
	void visiblePriorityChanged(quint8 priority);
	// An effect's LED colours; dropped when the effect was interrupted, or
	// when their number is not the instance's LED count, which the effects
	// then take over.
	void handlerSetLeds(int priority, const std::vector<ColorRgb>& ledColors, int timeout_ms = -1,
		bool clearEffect = true);

private slots:
	// An effect's picture, for the instance.
	void handlerSetImage(int priority, const Image<ColorRgb>& image, int timeout_ms, bool clearEffect);
	void handlerEffectFinished(int priority, const QString& name, bool forced);

private:
	// Interrupts the effect and deletes it in its own thread, which ends.
	static void releaseEffect(Effect* effect);
	using EffectHolder = std::unique_ptr<Effect, void (*)(Effect*)>;

	int runEffectScript(const QString& effectName, int priority, int timeout, const QString& origin);
	// Whether the signal being handled comes from a running effect that was
	// interrupted: its frames are dropped.
	bool fromInterruptedEffect() const;

	OrvexiumInstance* _instance;
	std::list<EffectDefinition> _availableEffects;
	std::list<EffectHolder> _activeEffects;
	Logger* _log;
};
