#pragma once

// The one instance manager of the process, living in the main thread. It
// starts, stops, creates, deletes and renames LED instances against the
// instance table, keeps the starting and the running instances (each on its
// own "OrvexiumThread"), hands out running instances, relays every instance's
// settings changes, fans requests out to all instances, reacts to sleep, lock
// and monitor events and forwards backup and restore to the database. It also
// holds the capture benchmark and answers the request for a default LUT.
//
// Instances are reached only through queued or blocking queued calls (or
// directly when one lives in the calling thread).

#include <effects/EffectDefinition.h>
#include <utils/ColorRgb.h>
#include <utils/Components.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <list>
#include <functional>
#include <map>
#include <memory>

class InstanceTable;
class Logger;
class NetOrigin;
class OrvexiumInstance;
class VideoBenchmark;

namespace orvexium {

// What the manager reports about an instance.
enum class InstanceState : int
{
	STARTED = 0,
	STOPPED = 1
};

// The source of a hibernation event.
enum class SystemComponent : int
{
	SUSPEND = 0,
	SESSION_LOCK = 1,
	MONITOR = 2
};

} // namespace orvexium

Q_DECLARE_METATYPE(orvexium::InstanceState)
Q_DECLARE_METATYPE(orvexium::SystemComponent)

class OrvexiumManager : public QObject
{
	Q_OBJECT

public:
	explicit OrvexiumManager(const QString& rootPath);
	~OrvexiumManager() override;

	// Whether the instance runs, readable from any thread without waiting for
	// the manager's thread: the answer of IsInstanceRunning as of its last change.
	bool isInstanceRunningFromAnyThread(quint8 instance) const;

	// Starts every instance that the table marks enabled, in ascending index.
	void startAll(bool disableOnStartup);
	// Counts one of the instances of startAll that reported itself started;
	// true exactly for the last of them.
	bool countStartedInstance();
	// Releases every instance at shutdown and waits until none is left.
	void stopAllonExit();

	// What handleLutRequestSignal calls with the user data directory: the HDR
	// calibration's default-LUT writer, handed in by the daemon (the
	// calibration is built above the instances). Without one the request is
	// only logged.
	void setDefaultLutCreator(std::function<void(const QString& rootPath)> creator);

	// The network-origin rule handed to every instance started from now on.
	void setNetOrigin(std::shared_ptr<NetOrigin> netOrigin);

	// The user data directory (fixed at construction; readable from any thread).
	QString getRootPath() const { return _rootPath; }

signals:
	void SignalInstanceStateChanged(orvexium::InstanceState state, quint8 instance, const QString& name = QString());
	void SignalInstancesListChanged();
	void SignalStartInstanceResponse(QObject* caller, int tan);
	void SignalSettingsChanged(settings::type type, const QJsonDocument& data);
	void SignalCompStateChangeRequest(orvexium::Components component, bool enable);
	void SignalSetNewComponentStateToAllInstances(orvexium::Components component, bool enable);
	void SignalInstancePauseChanged(int instance, bool isEnabled);
	void SignalBenchmarkUpdate(int status, const QString& message);
	void SignalBenchmarkCapture(int status, const QString& message);

public slots:
	void handleRequestComponent(orvexium::Components component, int orvexiumInd, bool listen);
	void setSmoothing(int time);
	void setSignalStateByCEC(bool enable);
	QJsonObject getBackup();
	QString restoreBackup(const QJsonObject& message, QStringList* repairs = nullptr);
	bool IsInstanceRunning(quint8 instance) const;
	// The running instance, or instance 0 (with a warning) when it does not run;
	// empty when instance 0 does not run either.
	std::shared_ptr<OrvexiumInstance> getOrvexiumInstance(quint8 instance = 0);
	QList<QVariantMap> getInstanceData() const;
	// A start a client asks for (`error` given) is stored first and refused,
	// with the database's reason in `error`, when it cannot be.
	bool startInstance(
		quint8 inst, QObject* caller = nullptr, int tan = 0, bool disableOnStartup = false, QString* error = nullptr);
	// Stores that the instance is stopped, then stops it; false for instance
	// 0, an instance that does not run, and a stop that could not be stored
	// (then `error`, when given, receives the database's reason, and the
	// instance runs on).
	bool stopInstance(quint8 inst, QString* error = nullptr);
	QJsonObject getAverageColor(quint8 index);
	// true switches every running instance on, false off.
	void toggleStateAllInstances(bool pause = false);
	// true resumes the capture inputs of every running instance, false pauses them.
	void toggleGrabbersAllInstances(bool pause = false);
	void hibernate(bool wakeUp, orvexium::SystemComponent source);
	// A new instance with its default settings stored with it, so that no
	// start finds anything of it to upgrade. `error` (when given) receives
	// why no instance was created.
	bool createInstance(const QString& name, bool start = false, QString* error = nullptr);
	// Deletes the instance from the database and stops it once that is
	// stored; instance 0 stays. `error` (when given) receives why nothing
	// was deleted.
	bool deleteInstance(quint8 inst, QString* error = nullptr);
	// `error` (when given) receives why the name was not stored.
	bool saveName(quint8 inst, const QString& name, QString* error = nullptr);
	void saveCalibration(const QString& saveData);
	void handleInstanceStateChange(orvexium::InstanceState state, quint8 instance, const QString& name);
	// Index and name of every running instance, as a flat list of pairs.
	QStringList getInstances() const;
	// On the instance of that index, or on every running one for -1.
	void setInstanceColor(int instance, int priority, ColorRgb ledColors, int timeout_ms);
	void setInstanceEffect(int instance, const QString& effectName, int priority);
	void clearInstancePriority(int instance, int priority);
	std::list<EffectDefinition> getEffects();
	// Asks for the default LUT once per process (the first report that a
	// component found no LUT); later reports are ignored.
	void handleLutRequestSignal();

private:
	void handleInstanceJustStarted(quint8 index, const OrvexiumInstance* instance);
	// The running instances a fan-out request addresses (-1: all).
	QList<std::shared_ptr<OrvexiumInstance>> selectInstances(int instance) const;
	// Stops and releases the instance when it runs; false when it does not.
	bool releaseRunning(quint8 inst);

	Logger* _log;
	std::unique_ptr<InstanceTable> _instanceTable;
	const QString _rootPath;
	std::function<void(const QString&)> _defaultLutCreator;
	std::shared_ptr<NetOrigin> _netOrigin;
	std::map<quint8, std::shared_ptr<OrvexiumInstance>> _runningInstances;
	std::map<quint8, std::shared_ptr<OrvexiumInstance>> _startingInstances;
	// One flag per index, set and cleared with the running table.
	std::array<std::atomic<bool>, 256> _runningFlags{};
	int _pendingStartCount = 0;

	struct PendingRequest
	{
		QObject* caller;
		int tan;
	};
	std::map<quint8, PendingRequest> _pendingRequests;

	VideoBenchmark* _videoBenchmark;
};
