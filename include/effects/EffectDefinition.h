#pragma once

// The description of an available effect and the record of a running one.

#include <QMetaType>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <string>

class AnimationBase;

struct EffectDefinition
{
	// Unique, compared byte for byte when an effect is started.
	std::string name;
	// The effect's own smoothing configuration passes colours through unsmoothed.
	bool smoothingDirectMode = false;
	// The effect has a smoothing configuration of its own (the fields below).
	bool smoothingCustomSettings = false;
	int smoothingTime = 0;
	int smoothingFrequency = 0;
	// Index of the smoothing configuration the instance uses for this effect.
	int smoothingConfig = 0;
	// Makes a new animation on every call, owned by the caller.
	std::function<std::unique_ptr<AnimationBase>()> factory;
};

struct ActiveEffectDefinition
{
	QString name;
	int priority = 0;
	// The timeout the effect was started with; -1 or 0 for endless.
	int timeout = -1;
};

Q_DECLARE_METATYPE(EffectDefinition)
Q_DECLARE_METATYPE(ActiveEffectDefinition)
Q_DECLARE_METATYPE(std::list<EffectDefinition>)
Q_DECLARE_METATYPE(std::list<ActiveEffectDefinition>)
