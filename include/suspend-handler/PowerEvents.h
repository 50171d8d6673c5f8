#pragma once

// Where sleep, wake, lock, unlock, the display's power state and the end of
// the system come from: the platform's power and login services, or a fake in
// the tests. Everything runs on the main thread.

#include <QObject>

#include <memory>

class PowerEvents : public QObject
{
	Q_OBJECT

public:
	enum class DisplayState
	{
		On,
		Off,
		Dimmed
	};

	~PowerEvents() override = default;

	// The system's: logind on the system bus and the X display's power state.
	static std::unique_ptr<PowerEvents> createSystem();

	// Subscribes to sleep, wake and shutdown; false when none can come. While
	// the machine is awake it may hold back a sleep until allowSleep().
	virtual bool watchSleep() = 0;
	// Follows the lock of the login this process runs in; false when that
	// login was not found.
	virtual bool watchLock() = 0;
	// Follows the display's power state; false when nothing reports it.
	virtual bool watchDisplay() = 0;
	virtual void stopDisplay() = 0;
	// Whether the login is a remote one.
	virtual bool isRemoteSession() const = 0;
	// After SignalSleep: the machine may go to sleep now.
	virtual void allowSleep() = 0;

signals:
	void SignalSleep();
	void SignalWake();
	void SignalLock();
	void SignalUnlock();
	void SignalDisplayStateChanged(PowerEvents::DisplayState state);
	void SignalShutdown();
};
