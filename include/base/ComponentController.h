#pragma once

// The on/off states of one instance's components. The controller switches
// nothing itself: it emits requests that the components' owners act on, and
// the owners report the result back through setNewComponentState. Switching
// ALL off remembers which components were on and asks them to switch off;
// switching ALL on again asks those back on. The two capture inputs can be
// paused and resumed as a pair independently of that.

#include <utils/Components.h>

#include <QMap>
#include <QObject>

class Logger;
class OrvexiumInstance;

class ComponentController : public QObject
{
	Q_OBJECT

public:
	ComponentController(OrvexiumInstance* orvexiumInstance, bool disableOnStartup);
	~ComponentController() override;

	// -1 when the component has no entry yet, else 0 or 1.
	int isComponentEnabled(orvexium::Components comp) const;
	const QMap<orvexium::Components, bool>& getComponentsState() const { return _componentStates; }

signals:
	void SignalComponentStateChanged(orvexium::Components comp, bool state);
	void SignalRequestComponent(orvexium::Components component, bool enabled);

public slots:
	void setNewComponentState(orvexium::Components comp, bool activated);
	void turnGrabbers(bool activated);

private slots:
	void handleCompStateChangeRequest(orvexium::Components comps, bool activated);

private:
	void disableInstance();
	void enableInstance();

	Logger* _log;
	QMap<orvexium::Components, bool> _componentStates;
	QMap<orvexium::Components, bool> _prevComponentStates;
	QMap<orvexium::Components, bool> _prevGrabbers;
	bool _disableOnStartup;
};
