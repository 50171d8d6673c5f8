#pragma once

// The table "instances": one row per LED instance (index 0..255, display
// name, whether it starts with the program, when it was last started).
// Constructing the table makes sure that the root instance 0 exists and is enabled.

#include <db/DBManager.h>

class InstanceTable : public DBManager
{
public:
	InstanceTable();

	// The longest instance name, in characters, on every way in (create,
	// rename, restore of a backup).
	static constexpr int MAX_NAME_LENGTH = 255;

	void createRootInstance();
	// A new row with the lowest free index, stored in one transaction with
	// `sections` (name -> section) as the instance's settings; false when the
	// name is taken or too long, all 256 indexes are in use, or the rows could
	// not be written. `error` (when given) then says which.
	bool createInstance(const QString& name, quint8& instance, QString* error = nullptr,
		const QJsonObject& sections = QJsonObject());
	// Deletes the instance's row and its own settings in one transaction;
	// false, with `error` saying why, when there is no such instance or the
	// deletion could not be stored (then nothing changed).
	bool deleteInstance(quint8 instance, QString* error = nullptr);
	// False, with `error` saying why, when the name is taken or too long,
	// there is no such instance, or the new name could not be stored.
	bool saveName(quint8 instance, const QString& name, QString* error = nullptr);
	// One row per instance number in ascending order. A database holding two
	// rows for one number (written by hand or by an older restore) gives the
	// first of them; the others are reported once per table object.
	QList<QVariantMap> getAllInstances(bool onlyEnabled = false);
	bool instanceExists(quint8 instance);
	QString getNameByIndex(quint8 instance);
	// False, with the database's reason in `error` (when given), when it could not be stored.
	bool setEnable(quint8 instance, bool enable, QString* error = nullptr);
	void setLastUse(quint8 instance);

private:
	bool nameExists(const QString& name);

	bool _duplicatesReported = false;
};
