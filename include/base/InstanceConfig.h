#pragma once

// The settings of one LED instance (or the global set, bound to instance 0)
// over the settings table. Construction makes sure every section has a row,
// checks the whole configuration against the built-in settings schemas,
// upgrades data of older versions and repairs what does not fit (after one
// backup per run). Every written section is announced with
// SignalInstanceSettingsChanged.

#include <utils/settings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>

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

	// The section as stored now (a null document when it has no row).
	QJsonDocument getSetting(settings::type type) const;

	// Every section of the configuration as stored now.
	QJsonObject getSettings() const;

	// Stores one section as it is (no schema check; text that is not JSON is refused).
	void saveSetting(settings::type type, const QString& config);

	// Checks `config` against the root schema, repairs it when `correct` is
	// set (else refuses an invalid one) and stores the sections that changed.
	bool saveSettings(QJsonObject config, bool correct = false);

	// Migrates a loaded configuration in place; true when its version changed.
	bool upgradeDB(QJsonObject& config);

signals:
	void SignalInstanceSettingsChanged(settings::type type, const QJsonDocument& data);

private:
	Logger* _log;
	std::unique_ptr<SettingsTable> _sTable;
	QJsonObject _qconfig;
};
