#pragma once

// The table "instances": one row per LED instance (index 0..255, display
// name, whether it starts with the program, when it was last started).
// Constructing the table makes sure that the root instance 0 exists and is enabled.

#include <db/DBManager.h>

class InstanceTable : public DBManager
{
public:
	InstanceTable();

	void createRootInstance();
	// A new row with the lowest free index; false when the name is taken or
	// all 256 indexes are in use.
	bool createInstance(const QString& name, quint8& instance);
	bool deleteInstance(quint8 instance);
	bool saveName(quint8 instance, const QString& name);
	QList<QVariantMap> getAllInstances(bool onlyEnabled = false);
	bool instanceExists(quint8 instance);
	QString getNameByIndex(quint8 instance);
	void setEnable(quint8 instance, bool enable);
	void setLastUse(quint8 instance);

private:
	bool nameExists(const QString& name);
};
