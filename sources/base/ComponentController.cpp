/*
 * Switches a whole instance off and on again by way of its components. A request for ALL arrives
 * through the instance's signal; the component states are saved, those that are on are asked to go
 * off, and a later request for on asks back those saved as on. These requests only ask: a
 * component's own entry changes in setNewComponentState(). A saved map that is not empty marks the
 * instance, or in turnGrabbers() the capture inputs, as switched off.
 */
#include <base/ComponentController.h>

#include <base/OrvexiumInstance.h>
#include <utils/Logger.h>

using namespace orvexium;

ComponentController::ComponentController(OrvexiumInstance* orvexiumInstance, bool disableOnStartup)
	: _log(Logger::getInstance(QString("COMPONENTCTRL%1").arg(orvexiumInstance->getInstanceIndex())))
	, _disableOnStartup(disableOnStartup)
{
	_componentStates.insert(ALL, true);
	for (Components comp : { HDR, SMOOTHING, BLACKBORDER, FORWARDER, VIDEOGRABBER, SYSTEMGRABBER, LEDDEVICE })
		_componentStates.insert(comp, false);

	connect(this, &ComponentController::SignalRequestComponent, orvexiumInstance,
		&OrvexiumInstance::SignalRequestComponent);
	connect(orvexiumInstance, &OrvexiumInstance::SignalRequestComponent, this,
		&ComponentController::handleCompStateChangeRequest);

	Debug(_log, "ComponentController is initialized. Components are %s", disableOnStartup ? "DISABLED" : "ENABLED");
}

ComponentController::~ComponentController()
{
	Debug(_log, "ComponentController is released");
}

int ComponentController::isComponentEnabled(Components comp) const
{
	const auto it = _componentStates.constFind(comp);
	if (it == _componentStates.constEnd())
		return -1;
	return it.value() ? 1 : 0;
}

void ComponentController::setNewComponentState(Components comp, bool activated)
{
	// A component without an entry gets one here as off, so a first report of off is stored
	// without a signal.
	bool& state = _componentStates[comp];
	if (state == activated)
		return;

	Info(_log, "%s: %s", QSTRING_CSTR(componentToString(comp)), activated ? "enabled" : "disabled");
	state = activated;
	emit SignalComponentStateChanged(comp, activated);
}

void ComponentController::handleCompStateChangeRequest(Components comps, bool activated)
{
	// The requests sent below for single components come back through the instance's signal and
	// end here.
	if (comps != ALL)
		return;

	if (activated)
		enableInstance();
	else
		disableInstance();
}

void ComponentController::disableInstance()
{
	if (!_prevComponentStates.isEmpty())
		return;

	// Right after a start with the LEDs kept off nothing was ever saved, and
	// the LED device never ran: remember it as on, so switching on starts it.
	const bool ledWasNeverStarted = _disableOnStartup && isComponentEnabled(ALL) == 0;

	Debug(_log, "Disabling Orvexium instance: saving current component states first");
	// Only now, as the test above needs the old value. It is set directly, so that the signal for
	// ALL waits until the requests are out.
	_componentStates[ALL] = false;

	// The LED device goes first, then every other component.
	for (int pass = 0; pass < 2; ++pass)
	{
		// Requests may come back re-entrantly (direct receivers): iterate over a copy.
		const QMap<Components, bool> states = _componentStates;
		for (auto it = states.constBegin(); it != states.constEnd(); ++it)
		{
			const Components comp = it.key();
			if (comp == ALL || (pass == 0) != (comp == LEDDEVICE))
				continue;

			// States that are off are saved too: with LEDDEVICE and SMOOTHING on and HDR off, two
			// requests go out, and enabling later asks for the same two.
			if (!_prevComponentStates.contains(comp))
				_prevComponentStates.insert(comp, (comp == LEDDEVICE && ledWasNeverStarted) ? true : it.value());

			if (it.value())
				emit SignalRequestComponent(comp, false);
		}
	}

	Debug(_log, "Disabling Orvexium instance: preparations completed");
	emit SignalComponentStateChanged(ALL, false);
}

void ComponentController::enableInstance()
{
	if (_prevComponentStates.isEmpty())
		return;

	Debug(_log, "Enabling Orvexium instance: recovering previuosly saved component states");
	const QMap<Components, bool> saved = _prevComponentStates;
	// Cleared before the requests go out, so a receiver that switches the instance off from inside
	// one is not taken for a repeat.
	_prevComponentStates.clear();
	for (auto it = saved.constBegin(); it != saved.constEnd(); ++it)
	{
		if (it.key() != ALL && it.value())
			emit SignalRequestComponent(it.key(), true);
	}

	if (isComponentEnabled(ALL) == 1)
		return;
	setNewComponentState(ALL, true);
}

void ComponentController::turnGrabbers(bool activated)
{
	// With SYSTEMGRABBER on and VIDEOGRABBER off, both states are saved but just the first is
	// asked to go off; a second call for off finds the map filled and does nothing.
	if (_prevGrabbers.isEmpty())
	{
		if (activated)
			return;

		// A capture input without an entry counts as on.
		for (Components comp : { SYSTEMGRABBER, VIDEOGRABBER })
			_prevGrabbers.insert(comp, isComponentEnabled(comp) != 0);

		const QMap<Components, bool> saved = _prevGrabbers;
		for (auto it = saved.constBegin(); it != saved.constEnd(); ++it)
		{
			if (it.value())
				emit SignalRequestComponent(it.key(), false);
		}
	}
	else if (activated)
	{
		const QMap<Components, bool> saved = _prevGrabbers;
		_prevGrabbers.clear();
		for (auto it = saved.constBegin(); it != saved.constEnd(); ++it)
		{
			if (it.value())
				emit SignalRequestComponent(it.key(), true);
		}
	}
}
