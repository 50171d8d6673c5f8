// The logind layer on a private D-Bus daemon, with a fake logind served by
// the test on a thread of its own: the signals it turns into power events
// (and those of other senders it ignores), the sleep delay it holds while
// awake and drops once the LEDs are dark, the lookup of this process's login,
// and what it prints without a bus or without logind.

#include "PrivateBus.h"

#include <endtoend/EndToEndSupport.h>

#include <common/StdoutCapture.h>
#include <common/WaitFor.h>

#include <suspend-handler/LogindPowerEvents.h>
#include <suspend-handler/SuspendHandler.h>

#include <common/EnvironmentValue.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using testsupport::waitFor;

using testsupport::EnvironmentValue;

namespace {

const QString LOGIN1 = QStringLiteral("org.freedesktop.login1");
const QString MANAGER_PATH = QStringLiteral("/org/freedesktop/login1");
const QString MANAGER_INTERFACE = QStringLiteral("org.freedesktop.login1.Manager");
const QString SESSION_PATH = QStringLiteral("/org/freedesktop/login1/session/_31");
const QString SESSION_INTERFACE = QStringLiteral("org.freedesktop.login1.Session");

// The plain lines of what was printed, without the log lines among them.
QString plainLines(const QString& output)
{
	static const QRegularExpression logLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} .*\n"),
		QRegularExpression::MultilineOption);
	return QString(output).remove(logLine);
}

QString uniqueName(const char* base)
{
	static std::atomic<int> counter{ 0 };
	return QStringLiteral("%1-%2").arg(QLatin1String(base)).arg(++counter);
}

// What the fake logind was asked, shared with its thread.
struct LogindRecord
{
	struct Inhibitor
	{
		QStringList arguments;
		int readEnd = -1;
	};

	mutable QMutex mutex;
	std::vector<Inhibitor> inhibitors;
	QStringList sessionLookups;
	bool locked = false;
	bool remote = false;

	~LogindRecord()
	{
		for (const Inhibitor& inhibitor : inhibitors)
			::close(inhibitor.readEnd);
	}

	int inhibitorCount() const
	{
		QMutexLocker lock(&mutex);
		return static_cast<int>(inhibitors.size());
	}

	QStringList inhibitorArguments(int index) const
	{
		QMutexLocker lock(&mutex);
		return inhibitors.at(static_cast<size_t>(index)).arguments;
	}

	// Whether every copy of the inhibitor's descriptor has been closed.
	bool released(int index) const
	{
		QMutexLocker lock(&mutex);
		pollfd end{ inhibitors.at(static_cast<size_t>(index)).readEnd, POLLIN, 0 };
		return ::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0;
	}

	QStringList lookups() const
	{
		QMutexLocker lock(&mutex);
		return sessionLookups;
	}
};

class FakeLogindManager : public QObject, protected QDBusContext
{
	Q_OBJECT
	Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
	explicit FakeLogindManager(LogindRecord& record)
		: _record(record)
	{
	}

public slots:
	QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
	{
		int ends[2];
		if (::pipe2(ends, O_CLOEXEC) != 0)
		{
			sendErrorReply(QDBusError::Failed, QStringLiteral("no pipe"));
			return {};
		}
		{
			QMutexLocker lock(&_record.mutex);
			_record.inhibitors.push_back({ { what, who, why, mode }, ends[0] });
		}
		// The reply carries its own copy; logind keeps only the reading end.
		QDBusUnixFileDescriptor writeEnd(ends[1]);
		::close(ends[1]);
		return writeEnd;
	}

	QDBusObjectPath GetSession(const QString& id)
	{
		QMutexLocker lock(&_record.mutex);
		_record.sessionLookups << QStringLiteral("id:") + id;
		return QDBusObjectPath(SESSION_PATH);
	}

	QDBusObjectPath GetSessionByPID(uint pid)
	{
		QMutexLocker lock(&_record.mutex);
		_record.sessionLookups << QStringLiteral("pid:%1").arg(pid);
		return QDBusObjectPath(SESSION_PATH);
	}

private:
	LogindRecord& _record;
};

class FakeLogindSession : public QObject
{
	Q_OBJECT
	Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
	Q_PROPERTY(bool LockedHint READ lockedHint)
	Q_PROPERTY(bool Remote READ remote)

public:
	explicit FakeLogindSession(LogindRecord& record)
		: _record(record)
	{
	}

	bool lockedHint() const
	{
		QMutexLocker lock(&_record.mutex);
		return _record.locked;
	}
	bool remote() const
	{
		QMutexLocker lock(&_record.mutex);
		return _record.remote;
	}

private:
	LogindRecord& _record;
};

// logind on the private bus: its objects answer on a thread of their own,
// so that calls the code under test makes and waits for on the main thread
// are served.
class FakeLogind
{
public:
	FakeLogind(const QString& address, LogindRecord& record)
		: _name(uniqueName("fake-logind"))
		, _bus(QDBusConnection::connectToBus(address, _name))
		, _manager(new FakeLogindManager(record))
		, _session(new FakeLogindSession(record))
	{
		_thread.start();
		_manager->moveToThread(&_thread);
		_session->moveToThread(&_thread);
		_bus.registerObject(MANAGER_PATH, _manager.get(), QDBusConnection::ExportAllSlots);
		_bus.registerObject(SESSION_PATH, _session.get(), QDBusConnection::ExportAllProperties);
		_owned = _bus.registerService(LOGIN1);
	}

	~FakeLogind()
	{
		_bus.unregisterService(LOGIN1);
		_bus.unregisterObject(MANAGER_PATH);
		_bus.unregisterObject(SESSION_PATH);
		QDBusConnection::disconnectFromBus(_name);
		_thread.quit();
		_thread.wait();
	}

	bool owned() const { return _owned; }

	void managerSignal(const char* name, bool value)
	{
		QDBusMessage signal = QDBusMessage::createSignal(MANAGER_PATH, MANAGER_INTERFACE, QLatin1String(name));
		signal << value;
		_bus.send(signal);
	}

	void sessionSignal(const char* name)
	{
		_bus.send(QDBusMessage::createSignal(SESSION_PATH, SESSION_INTERFACE, QLatin1String(name)));
	}

	void lockedHint(bool locked)
	{
		QDBusMessage signal = QDBusMessage::createSignal(SESSION_PATH, QStringLiteral("org.freedesktop.DBus.Properties"),
			QStringLiteral("PropertiesChanged"));
		signal << SESSION_INTERFACE << QVariantMap{ { QStringLiteral("LockedHint"), locked } } << QStringList();
		_bus.send(signal);
	}

private:
	QString _name;
	QDBusConnection _bus;
	QThread _thread;
	std::unique_ptr<FakeLogindManager> _manager;
	std::unique_ptr<FakeLogindSession> _session;
	bool _owned = false;
};

// The power events in the order they came.
class EventLog
{
public:
	explicit EventLog(PowerEvents& events)
	{
		QObject::connect(&events, &PowerEvents::SignalSleep, [this]() { _names << "sleep"; });
		QObject::connect(&events, &PowerEvents::SignalWake, [this]() { _names << "wake"; });
		QObject::connect(&events, &PowerEvents::SignalLock, [this]() { _names << "lock"; });
		QObject::connect(&events, &PowerEvents::SignalUnlock, [this]() { _names << "unlock"; });
		QObject::connect(&events, &PowerEvents::SignalShutdown, [this]() { _names << "shutdown"; });
	}
	const QStringList& names() const { return _names; }

private:
	QStringList _names;
};

class LogindTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_FALSE(bus.address().isEmpty()) << "no private D-Bus daemon";
		qunsetenv("XDG_SESSION_ID");
	}

	void TearDown() override
	{
		for (const QString& name : _connections)
			QDBusConnection::disconnectFromBus(name);
	}

	QDBusConnection connect(const char* base)
	{
		const QString name = uniqueName(base);
		_connections << name;
		return QDBusConnection::connectToBus(bus.address(), name);
	}

	EnvironmentValue sessionId{ "XDG_SESSION_ID" };
	PrivateBus bus;
	LogindRecord record;

private:
	QStringList _connections;
};

} // namespace

TEST_F(LogindTest, SignalsOfLogindOnlyOncePerChange)
{
	FakeLogind logind(bus.address(), record);
	ASSERT_TRUE(logind.owned());
	LogindPowerEvents events(connect("events"));
	ASSERT_TRUE(events.watchSleep());
	ASSERT_TRUE(events.watchLock());
	EXPECT_EQ(record.lookups(), QStringList{ QStringLiteral("pid:%1").arg(::getpid()) });
	EXPECT_FALSE(events.isRemoteSession());
	EventLog log(events);

	// Another sender on the same path and interface is not logind.
	QDBusConnection intruder = connect("intruder");
	QDBusMessage fakeSleep = QDBusMessage::createSignal(MANAGER_PATH, MANAGER_INTERFACE, QStringLiteral("PrepareForSleep"));
	fakeSleep << true;
	intruder.send(fakeSleep);
	intruder.send(QDBusMessage::createSignal(SESSION_PATH, SESSION_INTERFACE, QStringLiteral("Lock")));
	// A round trip through the bus: it has routed the signals before.
	intruder.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
		QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));

	logind.sessionSignal("Lock");
	logind.lockedHint(true);
	logind.sessionSignal("Unlock");
	logind.lockedHint(false);
	logind.lockedHint(true);
	logind.sessionSignal("Unlock");
	logind.managerSignal("PrepareForSleep", true);
	logind.managerSignal("PrepareForSleep", true);
	logind.managerSignal("PrepareForSleep", false);
	logind.managerSignal("PrepareForShutdown", false);
	logind.managerSignal("PrepareForShutdown", true);

	const QStringList expected{ "lock", "unlock", "lock", "unlock", "sleep", "wake", "shutdown" };
	// The last one proves that everything before it has come.
	EXPECT_TRUE(waitFor([&]() { return log.names().endsWith("shutdown"); })) << log.names().join(",").toStdString();
	EXPECT_EQ(log.names(), expected);
}

TEST_F(LogindTest, LoginFoundByIdOrProcessWithItsState)
{
	struct Case
	{
		const char* sessionId;
		QString lookup;
		bool remote;
		bool locked;
	};
	const Case cases[] = {
		{ "", QStringLiteral("pid:%1").arg(::getpid()), false, false },
		{ "c7", QStringLiteral("id:c7"), true, true },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.sessionId);
		qputenv("XDG_SESSION_ID", c.sessionId);
		LogindRecord state;
		state.remote = c.remote;
		state.locked = c.locked;
		FakeLogind logind(bus.address(), state);
		LogindPowerEvents events(connect("events"));
		ASSERT_TRUE(events.watchLock());
		EXPECT_EQ(state.lookups(), QStringList{ c.lookup });
		EXPECT_EQ(events.isRemoteSession(), c.remote);

		// A login locked at the start reports its unlock first.
		EventLog log(events);
		logind.sessionSignal(c.locked ? "Unlock" : "Lock");
		ASSERT_TRUE(waitFor([&]() { return !log.names().isEmpty(); }));
		EXPECT_EQ(log.names(), QStringList{ c.locked ? "unlock" : "lock" });
	}
}

TEST_F(LogindTest, SleepWaitsForDarkLedsAndColoursReturn)
{
	constexpr int kLeds = 4;
	const ColorRgb RED{ 255, 0, 0 };
	e2e::TempDatabase db;
	e2e::ArtNetPeer peer{ kLeds };
	e2e::writeInstanceSettings(0, e2e::artNetDevice(peer.port()), e2e::splitLayout(kLeds));
	auto manager = std::make_shared<OrvexiumManager>(db.path());
	ASSERT_TRUE(manager->startInstance(0));
	ASSERT_TRUE(waitFor([&]() { return manager->IsInstanceRunning(0); }));

	FakeLogind logind(bus.address(), record);
	StdoutCapture output;
	auto handler =
		std::make_unique<SuspendHandler>(false, std::make_unique<LogindPowerEvents>(connect("handler")), manager);
	EXPECT_EQ(plainLines(output.finish()), "Sleep handler registered!\n");
	QObject::connect(handler.get(), &SuspendHandler::SignalHibernate, manager.get(), &OrvexiumManager::hibernate);

	// Awake: a delay is held.
	ASSERT_TRUE(waitFor([&]() { return record.inhibitorCount() == 1; }));
	const QStringList arguments = record.inhibitorArguments(0);
	ASSERT_EQ(arguments.size(), 4);
	EXPECT_EQ(arguments.at(0), "sleep");
	EXPECT_EQ(arguments.at(1), "Orvexium");
	EXPECT_EQ(arguments.at(3), "delay");
	EXPECT_FALSE(record.released(0));

	manager->setInstanceColor(-1, 1, RED, 0);
	ASSERT_TRUE(peer.waitForFrame([&](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, RED); }));

	logind.managerSignal("PrepareForSleep", true);
	ASSERT_TRUE(waitFor([&]() { return record.released(0); }));
	// Every frame sent before the release has arrived: the last one is black.
	ASSERT_TRUE(peer.receiveUpToMarker());
	ASSERT_FALSE(peer.frames().empty());
	EXPECT_TRUE(e2e::isBlack(peer.frames().back()));

	peer.clear();
	logind.managerSignal("PrepareForSleep", false);
	ASSERT_TRUE(waitFor([&]() { return record.inhibitorCount() == 2; })) << "the delay is taken again on wake";
	EXPECT_FALSE(record.released(1));
	EXPECT_TRUE(peer.waitForFrame([&](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, RED); }))
		<< "the colour comes back after the wake-up";

	StdoutCapture released;
	handler.reset();
	EXPECT_EQ(plainLines(released.finish()), "Sleep handler deregistered!\n");
	EXPECT_TRUE(waitFor([&]() { return record.released(1); })) << "the delay goes with the handler";
	manager->stopAllonExit();
}

// Instances whose LEDs were dark before the sleep (no source left) are not
// waited for: with one lit instance the delay is gone once that one is
// dark, with none at once, within the sleep signal itself.
TEST_F(LogindTest, SleepWaitsOnlyForLedsThatAreLit)
{
	constexpr int kLeds = 4;
	const ColorRgb RED{ 255, 0, 0 };
	e2e::TempDatabase db;
	e2e::ArtNetPeer first{ kLeds };
	e2e::ArtNetPeer second{ kLeds };
	e2e::writeInstanceSettings(0, e2e::artNetDevice(first.port()), e2e::splitLayout(kLeds));
	auto manager = std::make_shared<OrvexiumManager>(db.path());
	ASSERT_TRUE(manager->createInstance(QStringLiteral("second"), false));
	e2e::writeInstanceSettings(1, e2e::artNetDevice(second.port()), e2e::splitLayout(kLeds));
	ASSERT_TRUE(manager->startInstance(0));
	ASSERT_TRUE(manager->startInstance(1));
	ASSERT_TRUE(waitFor([&]() { return manager->IsInstanceRunning(0) && manager->IsInstanceRunning(1); }));

	FakeLogind logind(bus.address(), record);
	auto events = std::make_unique<LogindPowerEvents>(connect("handler"));
	PowerEvents* layer = events.get();
	auto handler = std::make_unique<SuspendHandler>(false, std::move(events), manager);
	QObject::connect(handler.get(), &SuspendHandler::SignalHibernate, manager.get(), &OrvexiumManager::hibernate);
	ASSERT_TRUE(waitFor([&]() { return record.inhibitorCount() == 1; }));

	// Connected after the handler: these run right after its own slots.
	QObject observer;
	QList<int> darkened;
	bool releasedWhenFirstDark = false;
	QObject::connect(manager.get(), &OrvexiumManager::SignalInstancePauseChanged, &observer,
		[&](int instance, bool isEnabled) {
			if (isEnabled)
				return;
			darkened << instance;
			if (instance == 0)
				releasedWhenFirstDark = record.released(record.inhibitorCount() - 1);
		});
	bool releasedWithinSleep = false;
	QObject::connect(layer, &PowerEvents::SignalSleep, &observer,
		[&]() { releasedWithinSleep = record.released(record.inhibitorCount() - 1); });

	manager->setInstanceColor(-1, 1, RED, 0);
	ASSERT_TRUE(first.waitForFrame([&](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, RED); }));
	ASSERT_TRUE(second.waitForFrame([&](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, RED); }));
	manager->clearInstancePriority(1, 1);
	ASSERT_TRUE(waitFor([&]() { return darkened.contains(1); })) << "the second instance has a source left";
	// The first one was dark for a moment at its start: that report is not the one awaited below.
	ASSERT_TRUE(testsupport::runQueuedCalls(&observer));
	darkened.clear();

	// The lit one may be dark before the handler asks (a fast device), or
	// report it later; either way the delay is gone by its report.
	logind.managerSignal("PrepareForSleep", true);
	ASSERT_TRUE(waitFor([&]() { return darkened.contains(0); }));
	EXPECT_TRUE(releasedWhenFirstDark) << "the sleep waited for the instance that was dark before";

	first.clear();
	logind.managerSignal("PrepareForSleep", false);
	ASSERT_TRUE(waitFor([&]() { return record.inhibitorCount() == 2; }));
	ASSERT_TRUE(first.waitForFrame([&](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, RED); }))
		<< "the colour comes back after the wake-up";
	darkened.clear();
	manager->clearInstancePriority(0, 1);
	ASSERT_TRUE(waitFor([&]() { return darkened.contains(0); }));

	logind.managerSignal("PrepareForSleep", true);
	ASSERT_TRUE(waitFor([&]() { return record.released(1); }));
	EXPECT_TRUE(releasedWithinSleep) << "nothing was lit, yet the sleep waited";

	handler.reset();
	manager->stopAllonExit();
}

TEST_F(LogindTest, WithoutBusOrLogind)
{
	{
		SCOPED_TRACE("no bus");
		QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/orvexium-bus"),
			uniqueName("none"));
		StdoutCapture output;
		SuspendHandler handler(true, std::make_unique<LogindPowerEvents>(none));
		EXPECT_EQ(plainLines(output.finish()), "COULD NOT REGISTER SLEEP HANDLER!\nCOULD NOT REGISTER SESSION HANDLER!\n");
		QDBusConnection::disconnectFromBus(none.name());
	}

	SCOPED_TRACE("no logind");
	StdoutCapture output;
	auto events = std::make_unique<LogindPowerEvents>(connect("events"));
	LogindPowerEvents* layer = events.get();
	SuspendHandler handler(true, std::move(events));
	EXPECT_EQ(plainLines(output.finish()), "Sleep handler registered!\nCOULD NOT REGISTER SESSION HANDLER!\n");
	EXPECT_FALSE(layer->holdsSleepDelay());

	// logind appears: the delay is taken; it comes back: taken anew.
	auto logind = std::make_unique<FakeLogind>(bus.address(), record);
	ASSERT_TRUE(waitFor([&]() { return record.inhibitorCount() == 1 && layer->holdsSleepDelay(); }));
	logind.reset();
	logind = std::make_unique<FakeLogind>(bus.address(), record);
	ASSERT_TRUE(waitFor([&]() { return record.inhibitorCount() == 2 && layer->holdsSleepDelay(); }));
	EXPECT_TRUE(record.released(0));
	EXPECT_FALSE(record.released(1));
}

#include "LogindPowerEventsTest.moc"
