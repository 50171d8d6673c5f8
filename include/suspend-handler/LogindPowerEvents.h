#pragma once

// Power events from systemd-logind on a D-Bus system bus, and the display's
// power state from X (DPMS):
// - sleep and wake from the manager's PrepareForSleep, shutdown from its
//   PrepareForShutdown, both only from the owner of "org.freedesktop.login1";
// - while awake a "delay" inhibitor holds a sleep back until allowSleep(); it
//   is taken again on wake and whenever logind (re)appears on the bus;
// - lock and unlock of this process's login (XDG_SESSION_ID, else found by
//   the process id) from its Lock/Unlock signals and LockedHint, once per
//   change; Remote tells a remote login.

#include <suspend-handler/PowerEvents.h>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class DpmsDisplayWatch;
class Logger;
class QDBusServiceWatcher;

class LogindPowerEvents : public PowerEvents
{
	Q_OBJECT

public:
	// How long a start-up question to logind may take.
	static constexpr int kCallTimeoutMs = 2000;

	explicit LogindPowerEvents(const QDBusConnection& bus);
	~LogindPowerEvents() override;

	bool watchSleep() override;
	bool watchLock() override;
	bool watchDisplay() override;
	void stopDisplay() override;
	bool isRemoteSession() const override;
	void allowSleep() override;

	// Whether a sleep is being held back right now.
	bool holdsSleepDelay() const;

private slots:
	// Reached by name from the bus.
	void handlePrepareForSleep(bool start);
	void handlePrepareForShutdown(bool start);
	void handleLock();
	void handleUnlock();
	void handlePropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
	void takeSleepDelay();
	void handleLogindAppeared();
	QString findSession();
	void readSessionProperties();
	void setLocked(bool locked);

	Logger* _log;
	QDBusConnection _bus;
	QDBusServiceWatcher* _logindWatcher = nullptr;
	QDBusUnixFileDescriptor _sleepDelay;
	bool _delayRequested = false;
	// Ask logind once more when the request under way has been answered.
	bool _askAgain = false;
	bool _sleeping = false;
	QString _sessionPath;
	bool _locked = false;
	bool _remote = false;
	std::unique_ptr<DpmsDisplayWatch> _display;
};
