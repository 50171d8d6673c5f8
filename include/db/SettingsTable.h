#pragma once

// The table "settings": one JSON document per settings section, per instance
// for most sections and once for all instances for the global ones.

#include <db/DBManager.h>

#include <QJsonDocument>

class SettingsTable : public DBManager
{
public:
	explicit SettingsTable(quint8 instance);

	bool createSettingsRecord(const QString& type, const QString& config);
	QJsonDocument getSettingsRecord(const QString& type);
	QString getSettingsRecordString(const QString& type);
	bool settingsRecordExists(const QString& type);
	bool deleteSettingsRecord(const QString& type);
	// Deletes every per-instance row of the bound instance; global rows stay.
	// False when a row could not be deleted.
	bool deleteInstanceSettings();

	// A section whose repair could not be written (StoredRows::holdUnwritten):
	// the repaired text is used until a write of the row succeeds.
	void holdUnwritten(const QString& type, const QString& config);
	// The held text; a null string when the row holds what is in use.
	QString unwrittenRecordString(const QString& type) const;

	static bool isSettingGlobal(const QString& type);

private:
	ConditionList conditions(const QString& type) const;
	// The instance a held section is kept under: -1 for a shared one.
	int heldInstance(const QString& type) const;

	quint8 _instance;
};
