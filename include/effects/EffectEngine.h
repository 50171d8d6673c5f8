#pragma once

// The effects of one instance. It lives in the instance thread, keeps its own
// copy of the effect registry, registers the effects' smoothing
// configurations with the instance and starts effects by name at a priority.
// The effects cannot run yet: runEffect only logs, and no effect is active.

#include <effects/EffectDefinition.h>

#include <QObject>
#include <QString>

#include <list>

class Logger;
class OrvexiumInstance;

class EffectEngine : public QObject
{
	Q_OBJECT

public:
	explicit EffectEngine(OrvexiumInstance* instance);
	~EffectEngine() override;

public slots:
	// Always 0, whether the effect was found or not.
	int runEffect(const QString& effectName, int priority, int timeout = -1,
		const QString& origin = QStringLiteral("System"));
	void channelCleared(int priority);
	void allChannelsCleared();
	std::list<EffectDefinition> getEffects() const;
	std::list<ActiveEffectDefinition> getActiveEffects() const;
	void visiblePriorityChanged(quint8 priority);

private:
	int runEffectScript(const QString& effectName, int priority, int timeout, const QString& origin);

	OrvexiumInstance* _instance;
	std::list<EffectDefinition> _availableEffects;
	Logger* _log;
};
