#pragma once

// Turns sleep and wake, and with "disableOnLocked" also the lock of the
// login and the display's power state, into SignalHibernate, which the
// instance manager answers by switching the LEDs off and on again. Before the
// machine sleeps it waits until the LEDs of every running instance are dark
// (at most kSleepDelayMs; not at all for those that were dark already). At
// the end of the system it quits the application when the tray icon existed
// when the handler was made.

#include <base/OrvexiumManager.h>
#include <suspend-handler/PowerEvents.h>

#include <QObject>
#include <QTimer>

#include <memory>
#include <set>

class SuspendHandler : public QObject
{
	Q_OBJECT

public:
	static constexpr int kSleepDelayMs = 2000;

	// sessionLocked: "disableOnLocked". manager: whose LEDs must be dark
	// before the machine may sleep; without one it may sleep at once.
	SuspendHandler(bool sessionLocked, std::unique_ptr<PowerEvents> events,
		std::weak_ptr<OrvexiumManager> manager = {});
	~SuspendHandler() override;

signals:
	void SignalHibernate(bool wakeUp, orvexium::SystemComponent source);

private:
	void handleSleep();
	void handleWake();
	void handleLock();
	void handleUnlock();
	void handleDisplayState(PowerEvents::DisplayState state);
	void handleShutdown();
	void handleInstancePauseChanged(int instance, bool isEnabled);
	void allowSleep();

	std::unique_ptr<PowerEvents> _events;
	std::weak_ptr<OrvexiumManager> _manager;
	bool _sessionLocked;
	bool _sleepRegistered = false;
	bool _displayWatched = false;
	bool _quitOnShutdown = false;
	// The instances whose LEDs are not dark yet while a sleep waits.
	std::set<int> _litInstances;
	bool _waitingForDark = false;
	QTimer _sleepTimer;
};
