/*
 * Turns the D-Bus signals of logind into PowerEvents signals for sleep, wake, shutdown, lock and
 * unlock, and passes on the display changes DpmsDisplayWatch reports. A delay inhibitor, held as a
 * file descriptor, makes a coming sleep wait until allowSleep drops it. It is requested
 * asynchronously, and again after a wake or when logind reappears; _delayRequested, _askAgain and
 * _sleeping decide what becomes of an answer that arrives late. Following the lock needs the
 * object path of the login session, so watchLock looks that up before it subscribes.
 */
#include <suspend-handler/LogindPowerEvents.h>

#include <suspend-handler/DpmsDisplayWatch.h>
#include <utils/Logger.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <utility>

#include <unistd.h>

namespace {

const QString LOGIN1 = QStringLiteral("org.freedesktop.login1");
const QString MANAGER_PATH = QStringLiteral("/org/freedesktop/login1");
const QString MANAGER_INTERFACE = QStringLiteral("org.freedesktop.login1.Manager");
const QString SESSION_INTERFACE = QStringLiteral("org.freedesktop.login1.Session");
const QString PROPERTIES_INTERFACE = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

std::unique_ptr<PowerEvents> PowerEvents::createSystem()
{
	return std::make_unique<LogindPowerEvents>(QDBusConnection::systemBus());
}

LogindPowerEvents::LogindPowerEvents(const QDBusConnection& bus)
	: _log(Logger::getInstance(QStringLiteral("SUSPEND")))
	, _bus(bus)
{
}

LogindPowerEvents::~LogindPowerEvents()
{
	// Dropping the inhibitor lets a sleep that waits for it go on.
	_sleepDelay = QDBusUnixFileDescriptor();
}

bool LogindPowerEvents::watchSleep()
{
	if (!_bus.isConnected())
		return false;

	// With the service name the bus delivers these only from logind itself.
	const bool sleep = _bus.connect(LOGIN1, MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("PrepareForSleep"), this,
		SLOT(handlePrepareForSleep(bool)));
	const bool shutdown = _bus.connect(LOGIN1, MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("PrepareForShutdown"),
		this, SLOT(handlePrepareForShutdown(bool)));
	if (!sleep || !shutdown)
		return false;

	// An inhibitor ends with the logind that granted it, so a restarted service has to be asked
	// for a new one.
	_logindWatcher = new QDBusServiceWatcher(LOGIN1, _bus, QDBusServiceWatcher::WatchForRegistration, this);
	connect(_logindWatcher, &QDBusServiceWatcher::serviceRegistered, this, &LogindPowerEvents::handleLogindAppeared);
	// The answer comes later: watchSleep can return true while holdsSleepDelay is still false, or
	// stays false because logind refused.
	takeSleepDelay();
	return true;
}

bool LogindPowerEvents::holdsSleepDelay() const
{
	return _sleepDelay.isValid();
}

void LogindPowerEvents::takeSleepDelay()
{
	// One delay at a time: nothing is asked while one is held or on its way, nor during a sleep,
	// which a new delay could no longer hold back.
	if (_sleepDelay.isValid() || _delayRequested || _sleeping)
		return;

	QDBusMessage call = QDBusMessage::createMethodCall(LOGIN1, MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("Inhibit"));
	call << QStringLiteral("sleep") << QStringLiteral("Orvexium")
		 << QStringLiteral("Switching the LEDs off before the computer sleeps") << QStringLiteral("delay");
	_delayRequested = true;
	auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
	connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
		// Has to be cleared before the call to takeSleepDelay below, which would otherwise return
		// at its first check.
		_delayRequested = false;
		// logind (re)appeared while this answer was under way: it may come
		// from the one that went, so the new one is asked instead.
		const bool askAgain = std::exchange(_askAgain, false);
		{
			const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
			if (!askAgain && reply.isError())
				Warning(_log, "No sleep delay from logind: %s", QSTRING_CSTR(reply.error().message()));
			// A sleep that began meanwhile is not held back any more.
			else if (!askAgain && !_sleeping)
				_sleepDelay = reply.value();
		}
		// The reply holds a copy of the descriptor until it goes.
		finished->deleteLater();
		if (askAgain)
			takeSleepDelay();
	});
}

void LogindPowerEvents::handleLogindAppeared()
{
	// A delay of an earlier logind holds nothing back any more.
	_sleepDelay = QDBusUnixFileDescriptor();
	// A second request is not sent beside the open one. The flag makes the pending answer be
	// discarded and the request repeated once it arrives.
	if (_delayRequested)
		_askAgain = true;
	else
		takeSleepDelay();
}

void LogindPowerEvents::allowSleep()
{
	// Assigning an empty descriptor closes the held one, which is what tells logind to go on.
	// Without a held delay this changes nothing.
	_sleepDelay = QDBusUnixFileDescriptor();
}

void LogindPowerEvents::handlePrepareForSleep(bool start)
{
	if (start == _sleeping)
		return;
	// Set before anything else happens: an inhibitor granted from now on is dropped, and on wake
	// takeSleepDelay would refuse to ask while this is still true.
	_sleeping = start;
	if (start)
	{
		emit SignalSleep();
	}
	else
	{
		takeSleepDelay();
		emit SignalWake();
	}
}

void LogindPowerEvents::handlePrepareForShutdown(bool start)
{
	if (start)
		emit SignalShutdown();
}

// Asks logind for the session named in the environment, or else for the one this process belongs
// to. The call blocks for at most kCallTimeoutMs; an empty result means that no session was found.
QString LogindPowerEvents::findSession()
{
	const QByteArray sessionId = qgetenv("XDG_SESSION_ID");
	QDBusMessage call;
	if (!sessionId.isEmpty())
	{
		call = QDBusMessage::createMethodCall(LOGIN1, MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("GetSession"));
		call << QString::fromLocal8Bit(sessionId);
	}
	else
	{
		call = QDBusMessage::createMethodCall(LOGIN1, MANAGER_PATH, MANAGER_INTERFACE,
			QStringLiteral("GetSessionByPID"));
		call << static_cast<uint>(::getpid());
	}

	const QDBusMessage reply = _bus.call(call, QDBus::Block, kCallTimeoutMs);
	if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
	{
		Warning(_log, "logind does not know this login: %s", QSTRING_CSTR(reply.errorMessage()));
		return QString();
	}
	return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

void LogindPowerEvents::readSessionProperties()
{
	QDBusMessage call =
		QDBusMessage::createMethodCall(LOGIN1, _sessionPath, PROPERTIES_INTERFACE, QStringLiteral("GetAll"));
	call << SESSION_INTERFACE;
	const QDBusMessage reply = _bus.call(call, QDBus::Block, kCallTimeoutMs);
	if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
		return;

	// The map arrives as a packed D-Bus argument, which qdbus_cast unpacks. A property missing
	// from it reads as false.
	const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
	_remote = properties.value(QStringLiteral("Remote")).toBool();
	_locked = properties.value(QStringLiteral("LockedHint")).toBool();
}

bool LogindPowerEvents::watchLock()
{
	if (!_bus.isConnected())
		return false;

	_sessionPath = findSession();
	if (_sessionPath.isEmpty())
		return false;

	const bool lock = _bus.connect(LOGIN1, _sessionPath, SESSION_INTERFACE, QStringLiteral("Lock"), this,
		SLOT(handleLock()));
	const bool unlock = _bus.connect(LOGIN1, _sessionPath, SESSION_INTERFACE, QStringLiteral("Unlock"), this,
		SLOT(handleUnlock()));
	const bool properties = _bus.connect(LOGIN1, _sessionPath, PROPERTIES_INTERFACE,
		QStringLiteral("PropertiesChanged"), this, SLOT(handlePropertiesChanged(QString, QVariantMap, QStringList)));
	if (!lock || !unlock || !properties)
		return false;

	// Read after subscribing, so that a change in between is not lost. This sets the starting
	// point without a signal; setLocked then reports only departures from it.
	readSessionProperties();
	return true;
}

void LogindPowerEvents::handleLock()
{
	setLocked(true);
}

void LogindPowerEvents::handleUnlock()
{
	setLocked(false);
}

void LogindPowerEvents::handlePropertiesChanged(const QString& interface, const QVariantMap& changed,
	const QStringList& /*invalidated*/)
{
	// The signal is shared by the interfaces of the session object, so those of others are left
	// out.
	if (interface != SESSION_INTERFACE)
		return;
	const auto lockedHint = changed.constFind(QStringLiteral("LockedHint"));
	if (lockedHint != changed.constEnd())
		setLocked(lockedHint->toBool());
}

void LogindPowerEvents::setLocked(bool locked)
{
	// One lock can be reported twice, by the Lock signal and by LockedHint. Whichever comes first
	// emits, and the second finds the state unchanged.
	if (locked == _locked)
		return;
	_locked = locked;
	if (locked)
		emit SignalLock();
	else
		emit SignalUnlock();
}

bool LogindPowerEvents::isRemoteSession() const
{
	return _remote;
}

bool LogindPowerEvents::watchDisplay()
{
	_display = std::make_unique<DpmsDisplayWatch>();
	// Fails when there is no display name to connect to. Success means only that the reader thread
	// runs: whether the display answers and knows DPMS turns out later.
	if (!_display->start())
	{
		_display.reset();
		return false;
	}
	connect(_display.get(), &DpmsDisplayWatch::SignalStateChanged, this, &PowerEvents::SignalDisplayStateChanged);
	return true;
}

void LogindPowerEvents::stopDisplay()
{
	// Destroying the watch asks its reader thread to stop and waits a limited time for it.
	_display.reset();
}
