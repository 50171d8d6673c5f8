/*
 * Stores each settings section as a text row, keyed by its type and, unless the type is global, by
 * the instance number this object was built for. Calls for a single section take their key from
 * conditions(), while deleteInstanceSettings selects by instance alone. A successful write or
 * delete also releases the copy that StoredRows holds in memory for the section, found through
 * heldInstance().
 */
#include <db/SettingsTable.h>

#include <db/StoredRows.h>

#include <QDateTime>

SettingsTable::SettingsTable(quint8 instance)
	: _instance(instance)
{
	setTable(QStringLiteral("settings"));
	createTable({ QStringLiteral("type TEXT"), QStringLiteral("config TEXT"), QStringLiteral("orvexium_instance INTEGER"),
		QStringLiteral("updated_at TEXT") });
}

bool SettingsTable::isSettingGlobal(const QString& type)
{
	static const QStringList globalTypes{ QStringLiteral("jsonServer"), QStringLiteral("protoServer"),
		QStringLiteral("flatbufServer"), QStringLiteral("network"), QStringLiteral("webConfig"), QStringLiteral("logger"),
		QStringLiteral("videoDetection"), QStringLiteral("mqtt"), QStringLiteral("automaticToneMapping"),
		QStringLiteral("grabberV4L2") };
	return globalTypes.contains(type);
}

ConditionList SettingsTable::conditions(const QString& type) const
{
	ConditionList list{ { QStringLiteral("type"), type } };
	// A global type is matched by its type alone, so every instance reaches the same record. The
	// "AND" belongs to the key text and joins the two conditions.
	if (!isSettingGlobal(type))
		list.append({ QStringLiteral("AND orvexium_instance"), static_cast<int>(_instance) });
	return list;
}

bool SettingsTable::createSettingsRecord(const QString& type, const QString& config)
{
	const QVariantMap columns{ { QStringLiteral("config"), config },
		{ QStringLiteral("updated_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } };
	if (!createRecord(conditions(type), columns))
		return false;
	// a repaired copy the start could not write is written now, or replaced
	StoredRows::releaseUnwritten(type, heldInstance(type));
	return true;
}

QJsonDocument SettingsTable::getSettingsRecord(const QString& type)
{
	// Text that is empty or not valid JSON gives a null document.
	return QJsonDocument::fromJson(getSettingsRecordString(type).toUtf8());
}

QString SettingsTable::getSettingsRecordString(const QString& type)
{
	QVariantMap results;
	getRecord(conditions(type), results, { QStringLiteral("config") });
	return results.value(QStringLiteral("config")).toString();
}

bool SettingsTable::settingsRecordExists(const QString& type)
{
	return recordExists(conditions(type));
}

bool SettingsTable::deleteSettingsRecord(const QString& type)
{
	if (!deleteRecord(conditions(type)))
		return false;
	StoredRows::releaseUnwritten(type, heldInstance(type));
	return true;
}

bool SettingsTable::deleteInstanceSettings()
{
	const ConditionList ofInstance{ { QStringLiteral("orvexium_instance"), static_cast<int>(_instance) } };
	// Having no rows counts as success, so an instance without stored settings can still be
	// deleted.
	if (recordExists(ofInstance) && !deleteRecord(ofInstance))
		return false;
	StoredRows::releaseAllUnwritten(_instance);
	return true;
}

void SettingsTable::holdUnwritten(const QString& type, const QString& config)
{
	StoredRows::holdUnwritten(type, heldInstance(type), config);
}

QString SettingsTable::unwrittenRecordString(const QString& type) const
{
	return StoredRows::unwritten(type, heldInstance(type));
}

int SettingsTable::heldInstance(const QString& type) const
{
	// -1 lies outside the quint8 range, so a global section held in memory cannot share a key with
	// instance 0.
	return isSettingGlobal(type) ? -1 : static_cast<int>(_instance);
}
