/*
 * Keeps the LED instances as rows with a number from 0 to 255, a name, an enabled flag and the
 * time of last use. Construction creates the table and sees to it that instance 0 exists and is
 * enabled. Creating, deleting, renaming and enabling write inside store(), whose returned text is
 * empty on success and otherwise the reason handed to the caller. Creating and deleting also use a
 * SettingsTable for the same number, so a row and its settings change together. Reading cuts long
 * names and skips repeated or invalid numbers in the result, and leaves the stored rows as they
 * are.
 */
#include <db/InstanceTable.h>

#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <db/StoredRows.h>
#include <utils/Logger.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <bitset>
#include <stdexcept>

namespace {
ConditionList byIndex(quint8 instance)
{
	return { { QStringLiteral("instance"), static_cast<int>(instance) } };
}

// A name stored longer than its bound is shown as the start's repair cuts it,
// also while that repair cannot be stored (a full disk).
QString shownName(const QVariant& stored)
{
	return StoredRows::cutOnCharacter(stored.toString(), InstanceTable::MAX_NAME_LENGTH);
}
}

InstanceTable::InstanceTable()
{
	// The table name is set before createTable, which is given the columns alone.
	setTable(QStringLiteral("instances"));
	createTable({ QStringLiteral("instance INTEGER"), QStringLiteral("friendly_name TEXT"),
		QStringLiteral("enabled INTEGER DEFAULT 0"), QStringLiteral("last_use TEXT") });
	createRootInstance();
}

// Runs on every construction: a missing row 0 is added first, then its enabled flag is set again,
// so a 0 stored there does not outlast the next InstanceTable. A row that cannot be added throws
// out of the constructor.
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

// Checks the name, picks a free number, then writes the row and the sections in one store() call.
// The instance argument is assigned only after that succeeded, so on failure the caller's value is
// untouched.
bool InstanceTable::createInstance(const QString& name, quint8& instance, QString* error, const QJsonObject& sections)
{
	const auto fail = [error](const QString& text) {
		if (error != nullptr)
			*error = text;
		return false;
	};

	if (name.size() > MAX_NAME_LENGTH)
		return fail(QStringLiteral("The instance name is longer than %1 characters").arg(MAX_NAME_LENGTH));
	if (nameExists(name))
		return fail(QStringLiteral("Instance name '%1' is already in use").arg(name));

	QList<QVariantMap> rows;
	if (!getRecords(rows, { QStringLiteral("instance") }))
		return fail(QStringLiteral("Could not read the instances: %1").arg(getDB()->getError()));

	// One bit per possible number. Repeated rows set the same bit again, and rows without a number
	// or outside the range take no place.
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
		return fail(QStringLiteral("All %1 instance indexes are in use").arg(taken.size()));
	}

	// The lowest free number is used, so that of a deleted instance comes back: with 0, 1 and 3
	// taken the loop stops at 2. It ends inside the set because a full one has returned above.
	int index = 0;
	while (taken.test(static_cast<size_t>(index)))
		++index;

	// The row and the instance's settings are stored together or not at all.
	// A write that fails (a full or read-only disk) is answered with its own
	// reason: the name is free and no instance exists afterwards.
	SettingsTable settings(static_cast<quint8>(index));
	const QString reason = store([&](QString& failure) {
		if (!createRecord({}, { { QStringLiteral("friendly_name"), name }, { QStringLiteral("instance"), index } }))
		{
			failure = lastError();
			return false;
		}
		for (auto it = sections.begin(); it != sections.end(); ++it)
		{
			// An array stays an array; any other value goes through toObject, so a string or a
			// number is stored as an empty object.
			const QJsonDocument section = it.value().isArray() ? QJsonDocument(it.value().toArray())
															   : QJsonDocument(it.value().toObject());
			if (!settings.createSettingsRecord(it.key(), QString::fromUtf8(section.toJson(QJsonDocument::Compact))))
			{
				failure = settings.lastError();
				return false;
			}
		}
		return true;
	});
	if (!reason.isEmpty())
		return fail(QStringLiteral("Could not store the new instance: %1").arg(reason));
	instance = static_cast<quint8>(index);
	return true;
}

bool InstanceTable::deleteInstance(quint8 instance, QString* error)
{
	const auto fail = [error](const QString& text) {
		if (error != nullptr)
			*error = text;
		return false;
	};

	if (!instanceExists(instance))
		return fail(QStringLiteral("There is no instance %1").arg(instance));

	// The row and the instance's own settings go together or not at all.
	SettingsTable settings(instance);
	const QString reason = store([&](QString& failure) {
		if (!deleteRecord(byIndex(instance)))
		{
			failure = lastError();
			return false;
		}
		// The settings come second because deleteInstanceSettings also drops the copies held in
		// memory; a failed delete of the row returns before that.
		if (!settings.deleteInstanceSettings())
		{
			failure = settings.lastError();
			return false;
		}
		return true;
	});
	if (!reason.isEmpty())
		return fail(QStringLiteral("Could not delete the instance: %1").arg(reason));
	return true;
}

// The first failing check gives the reason. The name lookup does not leave out this instance's own
// row, so saving the name it already has is answered as in use.
bool InstanceTable::saveName(quint8 instance, const QString& name, QString* error)
{
	const auto fail = [error](const QString& text) {
		if (error != nullptr)
			*error = text;
		return false;
	};

	if (name.size() > MAX_NAME_LENGTH)
		return fail(QStringLiteral("The instance name is longer than %1 characters").arg(MAX_NAME_LENGTH));
	if (nameExists(name))
		return fail(QStringLiteral("Instance name '%1' is already in use").arg(name));
	if (!instanceExists(instance))
		return fail(QStringLiteral("There is no instance %1").arg(instance));
	const QString reason = store([this, instance, &name](QString& failure) {
		if (updateRecord(byIndex(instance), { { QStringLiteral("friendly_name"), name } }))
			return true;
		failure = lastError();
		return false;
	});
	if (!reason.isEmpty())
		return fail(QStringLiteral("Could not store the new name: %1").arg(reason));
	return true;
}

// Keeps the first row of each number and returns them in order of number. Stored rows 0, 1, 1 and
// 300 give 0 and 1, with "1, 300" reported as dropped.
QList<QVariantMap> InstanceTable::getAllInstances(bool onlyEnabled)
{
	QList<QVariantMap> all;
	// The rowid decides which of several rows with one number comes first, so the choice does not
	// vary between calls.
	getRecords(all, {}, { QStringLiteral("instance ASC"), QStringLiteral("rowid ASC") });

	// Two rows for one number would start that instance twice (the second
	// start is refused, and the start-up waits for it for ever); a number
	// outside 0..255 names no instance.
	QList<QVariantMap> rows;
	std::bitset<256> seen;
	QStringList dropped;
	for (const QVariantMap& row : std::as_const(all))
	{
		bool isNumber = false;
		const QVariant value = row.value(QStringLiteral("instance"));
		const int index = value.toInt(&isNumber);
		// The range is tested before the bit, as bitset::test throws for a position past 255.
		if (!isNumber || index < 0 || index > 255 || seen.test(static_cast<size_t>(index)))
		{
			dropped.append(isNumber ? QString::number(index) : QStringLiteral("(none)"));
			continue;
		}
		seen.set(static_cast<size_t>(index));
		QVariantMap shown = row;
		const QVariant name = row.value(QStringLiteral("friendly_name"));
		// A null name stays null; shownName would turn it into an empty string.
		if (name.isValid() && !name.isNull())
			shown.insert(QStringLiteral("friendly_name"), shownName(name));
		rows.append(shown);
	}
	// The flag limits this to one report per object. The message lists at most 16 numbers, while
	// its count covers all dropped rows.
	if (!dropped.isEmpty() && !_duplicatesReported)
	{
		_duplicatesReported = true;
		Error(_log, "The instances table holds %d rows that repeat an instance number or name none (%s): the first row "
					"of each number is used, the others are ignored",
			static_cast<int>(dropped.size()), QSTRING_CSTR(dropped.mid(0, 16).join(QStringLiteral(", "))));
	}

	// Filtering comes after the duplicates are settled: if the first row of number 2 is disabled
	// and a later one enabled, instance 2 counts as disabled and is left out.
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

// A row whose name is null or empty also gives "NOT FOUND", so this answer does not prove that the
// instance is missing.
QString InstanceTable::getNameByIndex(quint8 instance)
{
	QVariantMap results;
	getRecord(byIndex(instance), results, { QStringLiteral("friendly_name") });
	const QString name = shownName(results.value(QStringLiteral("friendly_name")));
	return name.isEmpty() ? QStringLiteral("NOT FOUND") : name;
}

// Here error is written on success too, then as an empty string.
bool InstanceTable::setEnable(quint8 instance, bool enable, QString* error)
{
	const QString failure = store([this, instance, enable](QString& reason) {
		if (updateRecord(byIndex(instance), { { QStringLiteral("enabled"), enable ? 1 : 0 } }))
			return true;
		reason = lastError();
		return false;
	});
	if (error != nullptr)
		*error = failure;
	return failure.isEmpty();
}

// Written without store() and without a result: the caller learns nothing of a failed write.
void InstanceTable::setLastUse(quint8 instance)
{
	updateRecord(byIndex(instance),
		{ { QStringLiteral("last_use"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } });
}
