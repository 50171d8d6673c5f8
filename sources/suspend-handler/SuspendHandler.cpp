#include <suspend-handler/SuspendHandler.h>

#include <base/OrvexiumInstance.h>
#include <systray/Systray.h>
#include <utils/ThreadCall.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>

#include <cstdio>

namespace {

void printLine(const char* text)
{
	std::printf("%s\n", text);
	std::fflush(stdout);
}

} // namespace

SuspendHandler::SuspendHandler(bool sessionLocked, std::unique_ptr<PowerEvents> events,
	std::weak_ptr<OrvexiumManager> manager)
	: QObject(nullptr)
	, _events(std::move(events))
	, _manager(std::move(manager))
	, _sessionLocked(sessionLocked)
	// A service has no tray icon: the end of the system reaches it as SIGTERM.
	, _quitOnShutdown(trayGetWindow() != nullptr)
{
	_sleepTimer.setSingleShot(true);
	_sleepTimer.setInterval(kSleepDelayMs);
	connect(&_sleepTimer, &QTimer::timeout, this, &SuspendHandler::allowSleep);

	connect(_events.get(), &PowerEvents::SignalSleep, this, &SuspendHandler::handleSleep);
	connect(_events.get(), &PowerEvents::SignalWake, this, &SuspendHandler::handleWake);
	connect(_events.get(), &PowerEvents::SignalLock, this, &SuspendHandler::handleLock);
	connect(_events.get(), &PowerEvents::SignalUnlock, this, &SuspendHandler::handleUnlock);
	connect(_events.get(), &PowerEvents::SignalDisplayStateChanged, this, &SuspendHandler::handleDisplayState);
	connect(_events.get(), &PowerEvents::SignalShutdown, this, &SuspendHandler::handleShutdown);
	if (std::shared_ptr<OrvexiumManager> leds = _manager.lock())
		connect(leds.get(), &OrvexiumManager::SignalInstancePauseChanged, this,
			&SuspendHandler::handleInstancePauseChanged);

	_sleepRegistered = _events->watchSleep();
	printLine(_sleepRegistered ? "Sleep handler registered!" : "COULD NOT REGISTER SLEEP HANDLER!");

	if (_sessionLocked)
	{
		// Without the login there is no lock to follow, and the display alone
		// is not followed either; a display without a power state is no reason
		// to give up the lock.
		if (_events->watchLock())
		{
			_displayWatched = _events->watchDisplay();
			printLine("Session handler registered!");
		}
		else
		{
			printLine("COULD NOT REGISTER SESSION HANDLER!");
			_sessionLocked = false;
		}
	}
}

SuspendHandler::~SuspendHandler()
{
	if (_sleepRegistered)
		printLine("Sleep handler deregistered!");
	if (_sessionLocked && _displayWatched)
	{
		_events->stopDisplay();
		printLine("Monitor state handler deregistered!");
	}
	_events.reset();
}

void SuspendHandler::handleSleep()
{
	emit SignalHibernate(false, orvexium::SystemComponent::SUSPEND);

	// The manager has asked every running instance to go dark; each one
	// whose LED device is still on reports when the device has written black.
	// One that was dark already (locked, display off, no source left) reports
	// nothing and is not waited for. The question is queued behind the
	// request, so a device that is switched off by it still counts as on.
	_litInstances.clear();
	if (std::shared_ptr<OrvexiumManager> manager = _manager.lock())
	{
		const QStringList pairs = manager->getInstances();
		for (qsizetype i = 0; i + 1 < pairs.size(); i += 2)
		{
			const int index = pairs[i].toInt();
			const std::shared_ptr<OrvexiumInstance> instance = manager->getOrvexiumInstance(static_cast<quint8>(index));
			if (instance == nullptr)
				continue;
			bool lit = false;
			OrvexiumInstance* target = instance.get();
			ThreadCall::blocking(target,
				[target, &lit]() { lit = target->isComponentEnabled(orvexium::Components::LEDDEVICE) == 1; });
			if (lit)
				_litInstances.insert(index);
		}
	}
	if (_litInstances.empty())
	{
		allowSleep();
		return;
	}
	_waitingForDark = true;
	_sleepTimer.start();
}

void SuspendHandler::handleInstancePauseChanged(int instance, bool isEnabled)
{
	if (!_waitingForDark || isEnabled)
		return;
	_litInstances.erase(instance);
	if (_litInstances.empty())
		allowSleep();
}

void SuspendHandler::allowSleep()
{
	_waitingForDark = false;
	_sleepTimer.stop();
	_litInstances.clear();
	_events->allowSleep();
}

void SuspendHandler::handleWake()
{
	_waitingForDark = false;
	_sleepTimer.stop();
	_litInstances.clear();
	emit SignalHibernate(true, orvexium::SystemComponent::SUSPEND);
}

void SuspendHandler::handleLock()
{
	if (!_sessionLocked)
		return;
	if (_events->isRemoteSession())
	{
		printLine("Detected RDP session. Skipping disable on lock.");
		return;
	}
	emit SignalHibernate(false, orvexium::SystemComponent::SESSION_LOCK);
}

void SuspendHandler::handleUnlock()
{
	if (_sessionLocked)
		emit SignalHibernate(true, orvexium::SystemComponent::SESSION_LOCK);
}

void SuspendHandler::handleDisplayState(PowerEvents::DisplayState state)
{
	if (!_sessionLocked)
		return;
	if (state == PowerEvents::DisplayState::On)
		emit SignalHibernate(true, orvexium::SystemComponent::MONITOR);
	else if (state == PowerEvents::DisplayState::Off)
		emit SignalHibernate(false, orvexium::SystemComponent::MONITOR);
}

void SuspendHandler::handleShutdown()
{
	if (_quitOnShutdown)
		QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}
