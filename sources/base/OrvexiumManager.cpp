/*
 * Starts, stops and looks up the LED instances, each living in a thread of its own, and passes
 * requests on to them. A new instance waits in _startingInstances until its thread reports back,
 * then moves to _runningInstances, where it stays until it is stopped or deleted. Both maps are
 * used without a lock, so they belong to the manager's thread; _runningFlags mirrors the running
 * one for other threads. Work for an instance is queued to its thread, or waited for where a
 * result is needed. The instance table remembers which instances are to be started again.
 */
#include <base/OrvexiumManager.h>

#include <base/OrvexiumInstance.h>
#include <base/SettingsCheck.h>
#include <base/VideoBenchmark.h>
#include <db/InstanceTable.h>
#include <db/SettingsTable.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/SmartPointer.h>
#include <utils/ThreadCall.h>

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

// How long the instances get before they come back after a wake-up.
constexpr int kWakeUpDelayMs = 3000;
constexpr int kExitPollMs = 25;
// hibernate() looks for an input at this priority to tell whether the LEDs should stay on while
// the session is locked.
constexpr int kBackgroundEffectPriority = 254;

// The default LUT is requested at most once per process, whichever manager asks.
std::atomic<bool> s_lutRequested{ false };

} // namespace

OrvexiumManager::OrvexiumManager(const QString& rootPath)
	: QObject(nullptr)
	, _log(Logger::getInstance(QStringLiteral("ORVEX_MANAGER")))
	, _instanceTable(std::make_unique<InstanceTable>())
	, _rootPath(rootPath)
	, _videoBenchmark(new VideoBenchmark(this))
{
	// Queued connections find their argument types by name, so the state is registered under both
	// spellings, with and without the namespace.
	qRegisterMetaType<orvexium::InstanceState>("InstanceState");
	qRegisterMetaType<orvexium::InstanceState>("orvexium::InstanceState");
	qRegisterMetaType<orvexium::SystemComponent>("orvexium::SystemComponent");

	// The manager listens to its own signal, so that each start and stop also reaches the global
	// performance signals.
	connect(this, &OrvexiumManager::SignalInstanceStateChanged, this, &OrvexiumManager::handleInstanceStateChange);
	connect(_videoBenchmark, &VideoBenchmark::SignalBenchmarkUpdate, this, &OrvexiumManager::SignalBenchmarkUpdate);
	connect(this, &OrvexiumManager::SignalBenchmarkCapture, _videoBenchmark, &VideoBenchmark::benchmarkCapture);
	connect(GlobalSignals::getInstance(), &GlobalSignals::SignalRequestComponent, this,
		&OrvexiumManager::handleRequestComponent);
	connect(GlobalSignals::getInstance(), &GlobalSignals::SignalLutRequest, this,
		&OrvexiumManager::handleLutRequestSignal);
}

OrvexiumManager::~OrvexiumManager()
{
	Debug(_log, "OrvexiumManager has been removed");
}

// Acts only on a request for the USB grabber with index -1, which addresses no single instance;
// everything else is ignored here. True resumes the grabbers, false pauses them.
void OrvexiumManager::handleRequestComponent(orvexium::Components component, int orvexiumInd, bool listen)
{
	if (component != orvexium::VIDEOGRABBER || orvexiumInd != -1)
		return;

	Warning(_log, "Global request to %s USB grabber", listen ? "resume" : "pause");
	toggleGrabbersAllInstances(listen);
}

// The index is compared as an int, so 256 selects nothing instead of wrapping to 0, and -1 selects
// every running instance. An index that isn't running gives an empty list, and the callers then do
// nothing. The copied pointers keep the selected instances alive while the caller loops.
QList<std::shared_ptr<OrvexiumInstance>> OrvexiumManager::selectInstances(int instance) const
{
	QList<std::shared_ptr<OrvexiumInstance>> selected;
	for (const auto& [index, running] : _runningInstances)
	{
		if (instance == -1 || instance == index)
			selected.append(running);
	}
	return selected;
}

void OrvexiumManager::setSmoothing(int time)
{
	for (const auto& [index, instance] : _runningInstances)
	{
		// The raw pointer is also the call's context object: Qt discards a queued call whose
		// context is destroyed before its turn, so the lambda never runs on a dead instance.
		OrvexiumInstance* target = instance.get();
		QMetaObject::invokeMethod(target, [target, time]() { target->setSmoothing(time); }, Qt::QueuedConnection);
	}
}

void OrvexiumManager::setSignalStateByCEC(bool enable)
{
	for (const auto& [index, instance] : _runningInstances)
	{
		OrvexiumInstance* target = instance.get();
		QMetaObject::invokeMethod(
			target, [target, enable]() { target->setSignalStateByCEC(enable); }, Qt::QueuedConnection);
	}
}

QJsonObject OrvexiumManager::getBackup()
{
	return _instanceTable->getBackup();
}

QString OrvexiumManager::restoreBackup(const QJsonObject& message, QStringList* repairs)
{
	if (_instanceTable == nullptr)
		return QStringLiteral("Empty instance table manager");
	return _instanceTable->restoreBackup(message, repairs);
}

// Reads only the atomic flag and leaves the map alone, which is why other threads may call it. The
// acquire pairs with the release stores made on start and stop. The answer can be outdated as soon
// as it is returned.
bool OrvexiumManager::isInstanceRunningFromAnyThread(quint8 instance) const
{
	return _runningFlags[instance].load(std::memory_order_acquire);
}

// Looks into the map itself, so it is for the manager's thread. An instance that is still starting
// counts as not running.
bool OrvexiumManager::IsInstanceRunning(quint8 instance) const
{
	return _runningInstances.find(instance) != _runningInstances.end();
}

// Falls back to instance 0, so the caller may get another instance than the one asked for, and
// null when instance 0 isn't running either. The caller shares ownership: while it keeps the copy,
// stopping the instance doesn't destroy it.
std::shared_ptr<OrvexiumInstance> OrvexiumManager::getOrvexiumInstance(quint8 instance)
{
	auto found = _runningInstances.find(instance);
	if (found != _runningInstances.end())
		return found->second;

	Warning(_log, "The requested instance index '%d' with name '%s' isn't running, return main instance", instance,
		QSTRING_CSTR(_instanceTable->getNameByIndex(instance)));

	found = _runningInstances.find(0);
	if (found != _runningInstances.end())
		return found->second;
	return nullptr;
}

QList<QVariantMap> OrvexiumManager::getInstanceData() const
{
	QList<QVariantMap> rows = _instanceTable->getAllInstances();
	// The rows come from the database, which knows only what was stored; the live state is added
	// here.
	for (QVariantMap& row : rows)
		row[QStringLiteral("running")] = IsInstanceRunning(static_cast<quint8>(row[QStringLiteral("instance")].toInt()));
	return rows;
}

// True means only that the start is under way: the instance counts as running once
// handleInstanceJustStarted() has moved it. Passing error marks a client's request, which is
// stored first and can be refused; without it, the enabled state is written after the thread has
// been started and the outcome is not looked at.
bool OrvexiumManager::startInstance(quint8 inst, QObject* caller, int tan, bool disableOnStartup, QString* error)
{
	if (!_instanceTable->instanceExists(inst))
	{
		Debug(_log, "Can't start Orvexium instance index '%d' it doesn't exist in DB", inst);
		return false;
	}

	const QString name = _instanceTable->getNameByIndex(inst);
	// Both maps are checked, since a second request may come while the first start is still
	// waiting for its thread.
	if (_runningInstances.count(inst) != 0 || _startingInstances.count(inst) != 0)
	{
		Debug(_log, "Can't start Orvexium instance index '%d' with name '%s' it's already running or queued for start",
			inst, QSTRING_CSTR(name));
		return false;
	}

	// A start a client asks for is stored before it is made, so the instance
	// comes back with the next start of the program: one that cannot be
	// stored (a full or read-only disk) is refused with the database's
	// reason. The program's own start of the instances stored as started
	// has nothing of that kind to store.
	if (error != nullptr && !_instanceTable->setEnable(inst, true, error))
	{
		Error(_log, "Orvexium instance with index '%d' was not started: %s", inst, QSTRING_CSTR(*error));
		return false;
	}

	QThread* orvexiumThread = new QThread();
	orvexiumThread->setObjectName(QStringLiteral("OrvexiumThread"));
	OrvexiumInstance* orvexium = new OrvexiumInstance(inst, disableOnStartup, name);
	orvexium->setNetOrigin(_netOrigin);
	orvexium->moveToThread(orvexiumThread);

	// The last owner releases the instance inside its thread and waits for it.
	std::shared_ptr<OrvexiumInstance> instance(orvexium, [orvexiumThread, inst](OrvexiumInstance* released) {
		SmartPointer::deleteObjectInThread(QStringLiteral("Orvexium instance at index = %1").arg(inst),
			orvexiumThread, released);
	});

	// The object has already moved to the new thread, so start() runs there and not in the
	// manager's thread.
	connect(orvexiumThread, &QThread::started, orvexium, &OrvexiumInstance::start);
	// The index and the object are bound into the connection, so a report that
	// is still queued when its instance is gone is recognised as stale.
	connect(orvexium, &OrvexiumInstance::SignalInstanceJustStarted, this,
		[this, inst, orvexium]() { handleInstanceJustStarted(inst, orvexium); });
	connect(orvexium, &OrvexiumInstance::SignalInstancePauseChanged, this, &OrvexiumManager::SignalInstancePauseChanged);
	connect(orvexium, &OrvexiumInstance::SignalInstanceSettingsChanged, this, &OrvexiumManager::SignalSettingsChanged);
	connect(orvexium, &OrvexiumInstance::SignalRequestComponent, this, &OrvexiumManager::SignalCompStateChangeRequest);
	connect(this, &OrvexiumManager::SignalSetNewComponentStateToAllInstances, orvexium,
		&OrvexiumInstance::setNewComponentState);

	// Entered before the thread starts, so that the entry is there for the started report to find.
	_startingInstances.emplace(inst, std::move(instance));
	orvexiumThread->start();

	_instanceTable->setLastUse(inst);
	if (error == nullptr)
		_instanceTable->setEnable(inst, true);

	// The answer is sent from handleInstanceJustStarted(), so the caller and its tan are kept
	// until then. A start without a caller is never answered.
	if (caller != nullptr && _pendingRequests.count(inst) == 0)
		_pendingRequests.emplace(inst, PendingRequest{ caller, tan });

	return true;
}

void OrvexiumManager::handleInstanceJustStarted(quint8 index, const OrvexiumInstance* instance)
{
	auto starting = _startingInstances.find(index);
	// The same index may by now belong to a newer object, so the address must match too. The
	// reported pointer is only compared, never followed, because its object may be gone.
	if (starting == _startingInstances.end() || starting->second.get() != instance)
	{
		Error(_log, "Could not find instance '%s (index: %i)' in the starting list",
			QSTRING_CSTR(_instanceTable->getNameByIndex(index)), index);
		return;
	}

	// Copied while the entry still owns the instance; the move below leaves its pointer empty.
	const QString name = starting->second->getName();
	Info(_log, "Orvexium instance '%s' has been started", QSTRING_CSTR(name));
	_runningInstances[index] = std::move(starting->second);
	_startingInstances.erase(starting);
	// Set after the map holds the instance and before the signals, so whoever reacts to them
	// already finds it running.
	_runningFlags[index].store(true, std::memory_order_release);

	emit SignalInstanceStateChanged(orvexium::InstanceState::STARTED, index, name);
	emit SignalInstancesListChanged();

	auto pending = _pendingRequests.find(index);
	if (pending != _pendingRequests.end())
	{
		// Copied and erased before the signal, so that a slot which changes the requests can't
		// invalidate the iterator and the caller is answered once.
		const PendingRequest request = pending->second;
		_pendingRequests.erase(pending);
		emit SignalStartInstanceResponse(request.caller, request.tan);
	}
}

bool OrvexiumManager::stopInstance(quint8 inst, QString* error)
{
	// Instance 0 must stay: getOrvexiumInstance() falls back to it, and calibration and the effect
	// list go through it.
	if (inst == 0)
		return false;

	if (!_instanceTable->instanceExists(inst))
	{
		Debug(_log, "Can't stop Orvexium instance index '%d' it doesn't exist in DB", inst);
		return false;
	}

	if (_runningInstances.count(inst) == 0)
	{
		Debug(_log, "Can't stop Orvexium instance index '%d' with name '%s' it's not running'", inst,
			QSTRING_CSTR(_instanceTable->getNameByIndex(inst)));
		return false;
	}

	// Stopped once that is stored: a stop that cannot be stored (a full or
	// read-only disk) leaves the instance running, as the next start would.
	QString reason;
	if (!_instanceTable->setEnable(inst, false, &reason))
	{
		Error(_log, "Orvexium instance with index '%d' was not stopped: %s", inst, QSTRING_CSTR(reason));
		if (error != nullptr)
			*error = reason;
		return false;
	}
	return releaseRunning(inst);
}

// Shared by stopInstance() and deleteInstance(), which settle the database first. False means the
// instance wasn't running and no signal was sent, which tells deleteInstance() to announce the
// change itself.
bool OrvexiumManager::releaseRunning(quint8 inst)
{
	auto running = _runningInstances.find(inst);
	if (running == _runningInstances.end())
		return false;

	// Cuts the manager's signals to this instance, so no component change is sent to it while it
	// shuts down.
	disconnect(this, nullptr, running->second.get(), nullptr);

	// Dropping the manager's pointer releases the instance in its own thread
	// and waits for it, unless someone else still holds a copy.
	_runningFlags[inst].store(false, std::memory_order_release);
	// The entry leaves the map before the pointer is dropped, so the map no longer offers the
	// instance while its thread is being waited for.
	std::shared_ptr<OrvexiumInstance> released = std::move(running->second);
	_runningInstances.erase(running);
	released.reset();

	emit SignalInstanceStateChanged(orvexium::InstanceState::STOPPED, inst);
	emit SignalInstancesListChanged();
	return true;
}

// Inherits the fallback of getOrvexiumInstance(): for an index that isn't running, the colour is
// that of instance 0. The object is empty if that one isn't running either.
QJsonObject OrvexiumManager::getAverageColor(quint8 index)
{
	std::shared_ptr<OrvexiumInstance> instance = getOrvexiumInstance(index);
	if (instance == nullptr)
		return QJsonObject();

	QJsonObject result;
	OrvexiumInstance* target = instance.get();
	// The call returns only after the lambda has run in the instance's thread, so it may write to
	// the local result by reference.
	ThreadCall::blocking(target, [target, &result]() { result = target->getAverageColor(); });
	return result;
}

// The flag is a target state: hibernate() passes true here to switch everything on again after a
// wake-up.
void OrvexiumManager::toggleStateAllInstances(bool pause)
{
	for (const auto& [index, instance] : _runningInstances)
		emit instance->SignalRequestComponent(orvexium::ALL, pause);
}

// As in toggleStateAllInstances(), true means on: hibernate() passes false when the session is
// locked and true when it is back.
void OrvexiumManager::toggleGrabbersAllInstances(bool pause)
{
	for (const auto& [index, instance] : _runningInstances)
	{
		OrvexiumInstance* target = instance.get();
		QMetaObject::invokeMethod(target, [target, pause]() { target->turnGrabbers(pause); }, Qt::QueuedConnection);
	}
}

// Locking and monitor events spare the LEDs if a background effect is set, and then only the
// grabbers are paused and resumed. Without such an effect, and for any other source, all
// components of the running instances are switched.
void OrvexiumManager::hibernate(bool wakeUp, orvexium::SystemComponent source)
{
	if (source == orvexium::SystemComponent::SESSION_LOCK || source == orvexium::SystemComponent::MONITOR)
	{
		const char* event = (source == orvexium::SystemComponent::SESSION_LOCK)
			? (wakeUp ? "OS unlocked" : "OS locked")
			: (wakeUp ? "Monitor On" : "Monitor Off");
		Debug(_log, "OS event: %s", event);

		bool backgroundEffect = false;
		for (const auto& [index, instance] : _runningInstances)
		{
			OrvexiumInstance* target = instance.get();
			ThreadCall::blocking(target,
				[target, &backgroundEffect]() { backgroundEffect = target->hasPriority(kBackgroundEffectPriority); });
			// One instance with a background effect decides for all. Without the break, the next
			// instance would overwrite the answer.
			if (backgroundEffect)
				break;
		}

		if (backgroundEffect)
		{
			if (!wakeUp)
			{
				Warning(_log, "The user has set a background effect, and therefore we will not turn off the LEDs "
							  "when locking the operating system");
				toggleGrabbersAllInstances(false);
			}
			else
			{
				// The manager is the timer's context, so the call is dropped if the manager is
				// gone by then. It reaches the instances that are running when the delay ends, not
				// those running now.
				QTimer::singleShot(kWakeUpDelayMs, this, [this]() { toggleGrabbersAllInstances(true); });
			}
			return;
		}
	}

	if (!wakeUp)
	{
		Warning(_log, "The system is going to sleep");
		for (const auto& [index, instance] : _runningInstances)
			emit instance->SignalRequestComponent(orvexium::ALL, false);
	}
	else
	{
		Warning(_log, "The system is going to wake up");
		QTimer::singleShot(kWakeUpDelayMs, this, [this]() { toggleStateAllInstances(true); });
	}
}

// True means the instance was stored. Whether the start that may follow was accepted is not
// reported to the caller.
bool OrvexiumManager::createInstance(const QString& name, bool start, QString* error)
{
	// The defaults of its own sections are stored with it: a start that finds
	// an instance without them takes them for data to upgrade.
	QStringList ownSections;
	for (const QString& section : SettingsCheck::sectionNames())
	{
		// Global sections are shared by all instances and so are left out of the new one's
		// settings.
		if (!SettingsTable::isSettingGlobal(section))
			ownSections.append(section);
	}
	QJsonObject settings = SettingsCheck::defaults(ownSections);
	SettingsCheck::setDataVersion(settings, SettingsCheck::DATA_VERSION);

	quint8 inst = 0;
	if (!_instanceTable->createInstance(name, inst, error, settings))
		return false;

	Info(_log, "New Orvexium instance created with name '%s'", QSTRING_CSTR(name));
	// With a start, the list change is announced later, when the instance runs; without one,
	// nothing else would announce it.
	if (start)
		startInstance(inst, nullptr, 0, false);
	else
		emit SignalInstancesListChanged();
	return true;
}

bool OrvexiumManager::deleteInstance(quint8 inst, QString* error)
{
	// Hands the reason to a caller that asked for one and returns false, so a refusal takes a
	// single return statement.
	const auto fail = [error](const QString& text) {
		if (error != nullptr)
			*error = text;
		return false;
	};

	if (inst == 0)
		return fail(QStringLiteral("Instance 0 cannot be deleted"));

	// Its thread is building it right now: it can be stopped (and then
	// deleted) only once it runs.
	if (_startingInstances.count(inst) != 0)
	{
		Error(_log, "Can't delete Orvexium instance index '%d' while it is starting", inst);
		return fail(QStringLiteral("Instance %1 is starting: it can be deleted once it runs").arg(inst));
	}

	// Stopped only once its deletion is stored: a deletion that fails (a
	// full or read-only disk) leaves the instance as it was, running or not.
	if (!_instanceTable->deleteInstance(inst, error))
	{
		Error(_log, "Orvexium instance with index '%d' was not deleted: %s", inst,
			QSTRING_CSTR(error != nullptr ? *error : QString()));
		return false;
	}

	// releaseRunning() announces the changed list itself if the instance was running; otherwise it
	// is done below, so the signal is sent once either way.
	const bool stopped = releaseRunning(inst);
	Info(_log, "Orvexium instance with index '%d' has been deleted", inst);
	if (!stopped)
		emit SignalInstancesListChanged();
	return true;
}

bool OrvexiumManager::saveName(quint8 inst, const QString& name, QString* error)
{
	if (!_instanceTable->saveName(inst, name, error))
		return false;

	emit SignalInstancesListChanged();
	return true;
}

// Calibration data goes to instance 0 only. The text is captured by value because the queued call
// runs after this method has returned.
void OrvexiumManager::saveCalibration(const QString& saveData)
{
	auto found = _runningInstances.find(0);
	if (found == _runningInstances.end())
	{
		Error(_log, "Orvexium instance is not running...can't save the calibration data");
		return;
	}

	OrvexiumInstance* target = found->second.get();
	QMetaObject::invokeMethod(
		target, [target, saveData]() { target->saveCalibration(saveData); }, Qt::QueuedConnection);
}

void OrvexiumManager::handleInstanceStateChange(orvexium::InstanceState state, quint8 instance, const QString& name)
{
	GlobalSignals* hub = GlobalSignals::getInstance();
	if (state == orvexium::InstanceState::STARTED)
	{
		emit hub->SignalPerformanceStateChanged(true, orvexium::INSTANCE, instance, name);
	}
	else
	{
		// A stopped instance has two entries to withdraw, its own and that of its LED output.
		emit hub->SignalPerformanceStateChanged(false, orvexium::INSTANCE, instance);
		emit hub->SignalPerformanceStateChanged(false, orvexium::LED, instance);
	}
}

// A flat list in which index and name alternate, such as "0", "First", "2", "Desk", so readers
// must take the entries in pairs. Only running instances appear.
QStringList OrvexiumManager::getInstances() const
{
	QStringList instances;
	for (const auto& [index, instance] : _runningInstances)
	{
		instances.append(QString::number(index));
		instances.append(_instanceTable->getNameByIndex(index));
	}
	return instances;
}

void OrvexiumManager::setInstanceColor(int instance, int priority, ColorRgb ledColors, int timeout_ms)
{
	// setColor() takes a list, so the single colour is wrapped in one. Each queued call captures
	// its own copy, which outlives this method.
	const std::vector<ColorRgb> colors{ ledColors };
	for (const std::shared_ptr<OrvexiumInstance>& selected : selectInstances(instance))
	{
		OrvexiumInstance* target = selected.get();
		QMetaObject::invokeMethod(
			target, [target, priority, colors, timeout_ms]() { target->setColor(priority, colors, timeout_ms); },
			Qt::QueuedConnection);
	}
}

// As with colours and clearing, -1 addresses every running instance and an unknown index has no
// effect.
void OrvexiumManager::setInstanceEffect(int instance, const QString& effectName, int priority)
{
	for (const std::shared_ptr<OrvexiumInstance>& selected : selectInstances(instance))
	{
		OrvexiumInstance* target = selected.get();
		QMetaObject::invokeMethod(
			target, [target, effectName, priority]() { target->setEffect(effectName, priority); },
			Qt::QueuedConnection);
	}
}

void OrvexiumManager::clearInstancePriority(int instance, int priority)
{
	for (const std::shared_ptr<OrvexiumInstance>& selected : selectInstances(instance))
	{
		OrvexiumInstance* target = selected.get();
		QMetaObject::invokeMethod(target, [target, priority]() { target->clear(priority); }, Qt::QueuedConnection);
	}
}

// Instance 0 answers for the whole program, and the list is empty while it isn't running. The
// blocking call makes it possible to fill the local list from the other thread.
std::list<EffectDefinition> OrvexiumManager::getEffects()
{
	std::list<EffectDefinition> effects;
	auto found = _runningInstances.find(0);
	if (found == _runningInstances.end())
		return effects;

	OrvexiumInstance* target = found->second.get();
	ThreadCall::blocking(target, [target, &effects]() { effects = target->getEffects(); });
	return effects;
}

void OrvexiumManager::handleLutRequestSignal()
{
	// The exchange sets the flag and returns its old value in one step, so only the first of
	// several simultaneous requests gets past. The flag is set even if no creator is known, so the
	// creator has to be in place before the first request.
	if (s_lutRequested.exchange(true))
		return;
	if (_defaultLutCreator)
		_defaultLutCreator(_rootPath);
	else
		Info(_log, "No LUT was found and none can be created here");
}

void OrvexiumManager::setDefaultLutCreator(std::function<void(const QString& rootPath)> creator)
{
	_defaultLutCreator = std::move(creator);
}

// startInstance() hands this to each new instance, so it has to be set before the first start;
// instances already created keep what they were given.
void OrvexiumManager::setNetOrigin(std::shared_ptr<NetOrigin> netOrigin)
{
	_netOrigin = std::move(netOrigin);
}

void OrvexiumManager::startAll(bool disableOnStartup)
{
	// Only the starts that were taken are waited for: a refused one (a row
	// naming an instance twice) would otherwise hold up the servers for good.
	// The started reports are queued to this thread, so none arrives before
	// the count is set.
	const QList<QVariantMap> rows = _instanceTable->getAllInstances(true);
	int started = 0;
	for (const QVariantMap& row : rows)
	{
		if (startInstance(static_cast<quint8>(row[QStringLiteral("instance")].toInt()), nullptr, 0, disableOnStartup))
			++started;
	}
	_pendingStartCount = started;
}

// True exactly once, for the last awaited start: with three pending, the calls return false,
// false, true. Later starts find the count at 0 and get false.
bool OrvexiumManager::countStartedInstance()
{
	if (_pendingStartCount < 1)
		return false;
	return (_pendingStartCount--) == 1;
}

void OrvexiumManager::stopAllonExit()
{
	// First of all, the manager's own signals are cut, so nobody is told of the instances going
	// down. Their enabled state in the database is left as it is, so they come back with the next
	// start.
	disconnect(this, nullptr, nullptr, nullptr);

	Warning(_log, "Running instances: %i, starting instances: %i", static_cast<int>(_runningInstances.size()),
		static_cast<int>(_startingInstances.size()));

	// One at a time in ascending index: each release waits for its thread.
	for (auto* instances : { &_runningInstances, &_startingInstances })
	{
		while (!instances->empty())
		{
			_runningFlags[instances->begin()->first].store(false, std::memory_order_release);
			std::shared_ptr<OrvexiumInstance> released = std::move(instances->begin()->second);
			// Erased before the pointer is dropped, so the map is already consistent while the
			// release waits for the thread.
			instances->erase(instances->begin());
			released.reset();
		}
	}

	// An instance whose pointer is still held elsewhere outlives both maps. This loop has no time
	// limit: it returns only when the count of running instances has reached 0.
	while (OrvexiumInstance::getTotalRunningCount() > 0)
	{
		Warning(_log, "Waiting for instances: %i", OrvexiumInstance::getTotalRunningCount());
		QThread::msleep(kExitPollMs);
	}

	Info(_log, "All instances are closed now");
}
