#pragma once

// The settings of one LED instance (or the global set, bound to instance 0)
// over the settings table. Construction makes sure every section has a row,
// upgrades data of older versions and repairs what does not fit, as stored
// data is repaired (SettingsCheck), after one backup per run, and stores the
// repair. Every written section is announced with
// SignalInstanceSettingsChanged.

#include <utils/settings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class Logger;
class SettingsTable;

class InstanceConfig : public QObject
{
	Q_OBJECT

public:
	// Throws std::runtime_error when the settings schemas cannot be used.
	InstanceConfig(bool global, quint8 instance, QObject* parent = nullptr);
	~InstanceConfig() override;

	// The section as stored now (a null document when it has no row); where
	// the repair at start could not be stored (a full disk), the repaired
	// section this run works on.
	QJsonDocument getSetting(settings::type type) const;

	// Every section of the configuration as stored now (or repaired, as above).
	QJsonObject getSettings() const;

	// Stores one section as it is (no schema check; text that is not JSON is
	// refused). False when nothing was stored: `error` (when given) then
	// says why, in the database's own words.
	bool saveSetting(settings::type type, const QString& config, QString* error = nullptr);

	// Checks `config` against the root schema, repairs it when `correct` is
	// set (else refuses an invalid one) and stores the sections that changed,
	// all of them or none. A stored signal calibration ("videoDetection") is
	// written by the calibration alone (saveSetting), and the version of the
	// stored data is the daemon's: a save that would change either is
	// refused, and a general section without its version keeps the stored
	// one. `error` (when given) then says why nothing was stored, in the
	// database's own words.
	bool saveSettings(QJsonObject config, bool correct = false, QString* error = nullptr);

	// Stores the sections a client sent (which SettingsCheck's client mode
	// took): members the schema does not know are dropped and members not
	// sent filled in from the defaults, in these sections only; the other
	// sections stay as they are. All of it or nothing is stored, as above.
	bool saveSections(const QJsonObject& sent, QString* error = nullptr);

	// Migrates a loaded configuration in place; true when its version changed.
	// Rows of former sections it leaves out are removed with the repair.
	bool upgradeDB(QJsonObject& config);

	// Called with the number of sections written so far after each section
	// write of a save, before its commit. A seam for the tests of crash
	// safety, which stop the process there; the program never sets it.
	static void setSectionWriteHook(std::function<void(qsizetype written)> hook);

signals:
	void SignalInstanceSettingsChanged(settings::type type, const QJsonDocument& data);

private:
	// A check at start of the stored settings of an instance that is not
	// started yet: silent where nothing is wrong.
	enum class Purpose
	{
		Use,
		StartCheck
	};
	InstanceConfig(bool global, quint8 instance, Purpose purpose);

	void load(quint8 instance, Purpose purpose);

	// Who stores a configuration: a save (which leaves a stored signal
	// calibration alone), the repair of stored data (which stores every
	// section it repaired, after the backup of the database as it was), or
	// the start that gives sections it just made their defaults (replacing
	// nothing stored before).
	enum class Writer
	{
		Save,
		Repair,
		Defaults
	};
	// Stores the sections of `config` that differ from the stored ones, in
	// one transaction, and announces each. The sections a client `sent` are
	// its own: stored also where they equal a repair that waits for its
	// backup (which the others are not).
	bool store(const QJsonObject& config, Writer writer, const QStringList& sent, QString* error = nullptr);
	// Runs `write` in one transaction (DBManager::store) with the repairs
	// held since the start (StoredRows::allUnwritten), when their backup is
	// written (`withUnwritten`; a save tries a failed one again, and a repair
	// is not stored without it); `write` names the section it failed on. All
	// of it is stored or nothing (then logged, with `reason`).
	bool writeWithUnwritten(
		const std::function<bool(bool withUnwritten, QString& failed)>& write, Writer writer, QString& reason);
	// Whether `config` would change a stored signal calibration, which only
	// the calibration writes (logged, and `error` says so).
	bool changesCalibration(const QJsonObject& config, QString* error);
	// The version of the stored data ("version" of "general") is the
	// daemon's own: whether `config` sets another than `stored` (logged, and
	// `error` says so), and `stored` put into a general section to be saved.
	int storedDataVersion() const;
	bool changesDataVersion(const QJsonObject& config, int stored, QString* error);
	static void keepDataVersion(QJsonObject& config, int stored);
	QJsonDocument section(const QString& name) const;
	// The settings of every other listed instance, checked and repaired as
	// the global configuration's own, so that every stored row is one the
	// daemon takes (and a backup of them is taken back).
	static void checkOtherInstances();

	Logger* _log;
	std::unique_ptr<SettingsTable> _sTable;
	QJsonObject _qconfig;
	// Former sections whose rows the upgrade leaves out (upgradeDB).
	QStringList _leftOut;
};
