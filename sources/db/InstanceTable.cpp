#include <db/InstanceTable.h>

#include <db/SettingsTable.h>
#include <utils/Logger.h>

#include <QDateTime>

#include <bitset>
#include <stdexcept>

namespace {
ConditionList byIndex(quint8 instance)
{
	return { { QStringLiteral("instance"), static_cast<int>(instance) } };
}
}

InstanceTable::InstanceTable()
{
	setTable(QStringLiteral("instances"));
	createTable({ QStringLiteral("instance INTEGER"), QStringLiteral("friendly_name TEXT"),
		QStringLiteral("enabled INTEGER DEFAULT 0"), QStringLiteral("last_use TEXT") });
	createRootInstance();
}

void InstanceTable::createRootInstance()
{
	if (!instanceExists(0))
	{
		if (!createRecord(byIndex(0), { { QStringLiteral("friendly_name"), QStringLiteral("First LED instance") } }))
			throw std::runtime_error("Failed to create Orvexium root instance in db! This should never be the case...");
	}
	setEnable(0, true);
}

bool InstanceTable::nameExists(const QString& name)
{
	return recordExists({ { QStringLiteral("friendly_name"), name } });
}

bool InstanceTable::createInstance(const QString& name, quint8& instance)
{
	if (nameExists(name))
		return false;

	QList<QVariantMap> rows;
	if (!getRecords(rows, { QStringLiteral("instance") }))
		return false;

	std::bitset<256> taken;
	for (const QVariantMap& row : std::as_const(rows))
	{
		bool isNumber = false;
		const int index = row.value(QStringLiteral("instance")).toInt(&isNumber);
		if (isNumber && index >= 0 && index <= 255)
			taken.set(static_cast<size_t>(index));
	}

	// Indexes are 8 bits wide: with all of them in use there is no new instance.
	if (taken.all())
	{
		Error(_log, "Failed to create instance '%s': all %d instance indexes are in use", QSTRING_CSTR(name),
			static_cast<int>(taken.size()));
		return false;
	}

	int index = 0;
	while (taken.test(static_cast<size_t>(index)))
		++index;

	instance = static_cast<quint8>(index);
	return createRecord({}, { { QStringLiteral("friendly_name"), name }, { QStringLiteral("instance"), index } });
}

bool InstanceTable::deleteInstance(quint8 instance)
{
	if (!deleteRecord(byIndex(instance)))
		return false;

	SettingsTable(instance).deleteInstanceSettings();
	return true;
}

bool InstanceTable::saveName(quint8 instance, const QString& name)
{
	if (nameExists(name) || !instanceExists(instance))
		return false;
	return updateRecord(byIndex(instance), { { QStringLiteral("friendly_name"), name } });
}

QList<QVariantMap> InstanceTable::getAllInstances(bool onlyEnabled)
{
	QList<QVariantMap> rows;
	getRecords(rows, {}, { QStringLiteral("instance ASC") });
	if (onlyEnabled)
	{
		rows.removeIf([](const QVariantMap& row) { return !row.value(QStringLiteral("enabled")).toBool(); });
	}
	return rows;
}

bool InstanceTable::instanceExists(quint8 instance)
{
	return recordExists(byIndex(instance));
}

QString InstanceTable::getNameByIndex(quint8 instance)
{
	QVariantMap results;
	getRecord(byIndex(instance), results, { QStringLiteral("friendly_name") });
	const QString name = results.value(QStringLiteral("friendly_name")).toString();
	return name.isEmpty() ? QStringLiteral("NOT FOUND") : name;
}

void InstanceTable::setEnable(quint8 instance, bool enable)
{
	updateRecord(byIndex(instance), { { QStringLiteral("enabled"), enable ? 1 : 0 } });
}

void InstanceTable::setLastUse(quint8 instance)
{
	updateRecord(byIndex(instance),
		{ { QStringLiteral("last_use"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } });
}
