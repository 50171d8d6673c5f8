#include <effects/EffectEngine.h>

#include <base/OrvexiumInstance.h>
#include <base/Smoothing.h>
#include <effects/Effect.h>
#include <effects/EffectFactory.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>

#include <QThread>

#include <algorithm>

namespace {

constexpr int BACKGROUND_PRIORITY = 254;

} // namespace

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
	while (!_activeEffects.empty())
		_activeEffects.pop_front();
	Debug(_log, "EffectEngine is released");
}

void EffectEngine::releaseEffect(Effect* effect)
{
	effect->setInterruptFlag();
	SmartPointer::deleteObjectInThread(effect->describe(), effect->thread(), effect);
}

int EffectEngine::runEffect(const QString& effectName, int priority, int timeout, const QString& origin)
{
	Info(_log, "Run effect \"%s\" on channel %d", QSTRING_CSTR(effectName), priority);
	return runEffectScript(effectName, priority, timeout, origin);
}

int EffectEngine::runEffectScript(const QString& effectName, int priority, int timeout, const QString& origin)
{
	const std::string name = effectName.toStdString();
	const auto definition = std::find_if(_availableEffects.begin(), _availableEffects.end(),
		[&name](const EffectDefinition& candidate) { return candidate.name == name; });
	if (definition == _availableEffects.end())
	{
		Debug(_log, "Could not find the effect named: %s", QSTRING_CSTR(effectName));
		return -1;
	}

	channelCleared(priority);

	auto* effect = new Effect(_instance, _instance->getCurrentPriority(), priority, timeout, *definition);
	connect(effect, &Effect::SignalSetLeds, this, &EffectEngine::handlerSetLeds);
	connect(effect, &Effect::SignalSetImage, this, &EffectEngine::handlerSetImage);
	connect(effect, &Effect::SignalEffectFinished, this, &EffectEngine::handlerEffectFinished);

	Debug(_log, "Start the effect: name [%s]", QSTRING_CSTR(effectName));
	_instance->registerInput(priority, orvexium::EFFECT, origin, effectName,
		static_cast<unsigned>(definition->smoothingConfig));
	// Active from the start: an effect hidden behind another input draws
	// nothing, and an input that never became active would let the LEDs fall
	// through to what lies below it (black at the bottom, with the LED device
	// switched off) when what hides it goes. One that cannot run (a music
	// effect without sound) ends at its first tick and stays inactive.
	if (!effect->isInterrupted())
		_instance->setInputActive(priority, timeout);

	auto* thread = new QThread();
	effect->moveToThread(thread);
	thread->start();
	QMetaObject::invokeMethod(effect, &Effect::start, Qt::QueuedConnection);

	_activeEffects.emplace_back(effect, &EffectEngine::releaseEffect);
	return 0;
}

void EffectEngine::channelCleared(int priority)
{
	for (const EffectHolder& effect : _activeEffects)
	{
		if (effect->getPriority() == priority)
			effect->setInterruptFlag();
	}
}

void EffectEngine::allChannelsCleared()
{
	for (const EffectHolder& effect : _activeEffects)
	{
		if (effect->getPriority() != BACKGROUND_PRIORITY)
			effect->setInterruptFlag();
	}
}

std::list<EffectDefinition> EffectEngine::getEffects() const
{
	return _availableEffects;
}

std::list<ActiveEffectDefinition> EffectEngine::getActiveEffects() const
{
	std::list<ActiveEffectDefinition> active;
	for (const EffectHolder& effect : _activeEffects)
		active.push_back(ActiveEffectDefinition{ effect->getName(), effect->getPriority(), effect->getTimeout() });
	return active;
}

void EffectEngine::visiblePriorityChanged(quint8 priority)
{
	for (const EffectHolder& holder : _activeEffects)
	{
		Effect* effect = holder.get();
		QMetaObject::invokeMethod(
			effect, [effect, priority]() { effect->visiblePriorityChanged(priority); }, Qt::QueuedConnection);
	}
}

bool EffectEngine::fromInterruptedEffect() const
{
	// An effect that was interrupted (its priority cleared or taken over)
	// may have drawn frames before it noticed: they arrive after what took
	// its place and would show the old effect there and give that input the
	// effect's time-out.
	const QObject* from = sender();
	return std::any_of(_activeEffects.begin(), _activeEffects.end(),
		[from](const EffectHolder& effect) { return effect.get() == from && effect->isInterrupted(); });
}

void EffectEngine::handlerSetLeds(int priority, const std::vector<ColorRgb>& ledColors, int timeout_ms,
	bool /*clearEffect*/)
{
	if (fromInterruptedEffect())
		return;

	const int ledCount = _instance->getLedCount();
	if (static_cast<int>(ledColors.size()) == ledCount)
	{
		// An effect's own frames never interrupt effects.
		_instance->setInputLeds(priority, ledColors, timeout_ms, false);
		return;
	}

	for (const EffectHolder& effect : _activeEffects)
		effect->setLedCount(ledCount);
}

void EffectEngine::handlerSetImage(int priority, const Image<ColorRgb>& image, int timeout_ms, bool /*clearEffect*/)
{
	if (!fromInterruptedEffect())
		_instance->setInputImage(priority, image, timeout_ms, false);
}

void EffectEngine::handlerEffectFinished(int priority, const QString& name, bool forced)
{
	const QObject* finished = sender();

	if (!forced)
	{
		// A late report never removes the input of a newer effect on the
		// priority, nor what took the place of the effect meanwhile (a colour,
		// a picture): the report may have been on its way when it came.
		const bool held = std::any_of(_activeEffects.begin(), _activeEffects.end(),
			[finished, priority](const EffectHolder& effect) {
				return effect.get() != finished && effect->getPriority() == priority && !effect->isInterrupted();
			});
		if (!held && _instance->getComponentForPriority(priority) == orvexium::EFFECT)
			_instance->clear(priority, false);
	}

	Info(_log, "Effect '%s' has finished.", QSTRING_CSTR(name));

	const auto entry = std::find_if(_activeEffects.begin(), _activeEffects.end(),
		[finished](const EffectHolder& effect) { return effect.get() == finished; });
	if (entry != _activeEffects.end())
		_activeEffects.erase(entry);
}
