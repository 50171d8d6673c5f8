#include <effects/EffectEngine.h>

#include <base/OrvexiumInstance.h>
#include <base/Smoothing.h>
#include <effects/EffectFactory.h>
#include <utils/Logger.h>

#include <algorithm>

EffectEngine::EffectEngine(OrvexiumInstance* instance)
	: _instance(instance)
	, _availableEffects(EffectFactory::getAvailableEffects())
	, _log(Logger::getInstance(QString("EFFECTENGINE%1").arg(instance->getInstanceIndex())))
{
	qRegisterMetaType<orvexium::Components>("orvexium::Components");
	qRegisterMetaType<std::list<EffectDefinition>>("std::list<EffectDefinition>");
	qRegisterMetaType<std::list<ActiveEffectDefinition>>("std::list<ActiveEffectDefinition>");

	// The effects' default smoothing; definitions without settings of their own share it.
	_instance->updateSmoothingConfig(Smoothing::EFFECT_DEFAULT_CONFIG, Smoothing::EFFECT_DEFAULT_SETTLING_TIME_MS,
		Smoothing::EFFECT_DEFAULT_UPDATE_FREQUENCY_HZ, false);

	unsigned nextCustomConfig = Smoothing::EFFECT_DEFAULT_CONFIG + 1;
	for (EffectDefinition& definition : _availableEffects)
	{
		if (definition.smoothingCustomSettings)
			definition.smoothingConfig = static_cast<int>(_instance->updateSmoothingConfig(nextCustomConfig++,
				definition.smoothingTime, definition.smoothingFrequency, definition.smoothingDirectMode));
		else
			definition.smoothingConfig = static_cast<int>(_instance->updateSmoothingConfig(
				Smoothing::EFFECT_DEFAULT_CONFIG, Smoothing::EFFECT_DEFAULT_SETTLING_TIME_MS,
				Smoothing::EFFECT_DEFAULT_UPDATE_FREQUENCY_HZ, false));
	}
}

EffectEngine::~EffectEngine()
{
	Debug(_log, "EffectEngine is released");
}

int EffectEngine::runEffect(const QString& effectName, int priority, int timeout, const QString& origin)
{
	Info(_log, "Run effect \"%s\" on channel %d", QSTRING_CSTR(effectName), priority);
	return runEffectScript(effectName, priority, timeout, origin);
}

int EffectEngine::runEffectScript(const QString& effectName, int /*priority*/, int /*timeout*/,
	const QString& /*origin*/)
{
	const std::string name = effectName.toStdString();
	const bool known = std::any_of(_availableEffects.begin(), _availableEffects.end(),
		[&name](const EffectDefinition& definition) { return definition.name == name; });
	if (!known)
		Debug(_log, "Could not find the effect named: %s", QSTRING_CSTR(effectName));
	// The effects cannot run yet: nothing is started.
	return 0;
}

void EffectEngine::channelCleared(int /*priority*/)
{
	// No effect runs.
}

void EffectEngine::allChannelsCleared()
{
	// No effect runs.
}

std::list<EffectDefinition> EffectEngine::getEffects() const
{
	return _availableEffects;
}

std::list<ActiveEffectDefinition> EffectEngine::getActiveEffects() const
{
	return {};
}

void EffectEngine::visiblePriorityChanged(quint8 /*priority*/)
{
	// No effect runs.
}
