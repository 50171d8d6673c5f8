#include <db/StoredRows.h>

#include <db/InstanceTable.h>
#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>
#include <utils/PeerLog.h>
#include <utils/settings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>

namespace StoredRows {

namespace {

constexpr qsizetype MAX_LISTED_NUMBERS = 16;

const QString INSTANCES = QStringLiteral("instances");
const QString SETTINGS = QStringLiteral("settings");

// Text from a stored row as a message shows it.
QString shown(const QVariant& value)
{
	return value.isValid() ? PeerLog::excerpt(value.toString(), 64) : QStringLiteral("NULL");
}

// "instance 3" for a per-instance section, nothing for one that all instances share.
QString ofInstance(bool global, int instance)
{
	return global ? QString() : QStringLiteral(" of instance %1").arg(instance);
}

QString listed(const QStringList& numbers)
{
	QString text = numbers.mid(0, MAX_LISTED_NUMBERS).join(QStringLiteral(", "));
	if (numbers.size() > MAX_LISTED_NUMBERS)
		text += QStringLiteral(", ...");
	return text;
}

qint64 rowidOf(const SqliteRow& row)
{
	return row.columnValue(0).toString().toLongLong();
}

// The key under which the daemon looks a settings row up.
struct SectionKey
{
	QString section;
	int instance;
	bool operator==(const SectionKey& other) const { return section == other.section && instance == other.instance; }
};

size_t qHash(const SectionKey& key, size_t seed = 0)
{
	return ::qHash(key.section, seed) ^ static_cast<size_t>(key.instance);
}

void planInstances(const Tables& tables, Repair& repair, std::bitset<256>& kept)
{
	QStringList noNumber;
	QStringList repeated;
	qsizetype repeats = 0;
	for (const InstanceRow& row : tables.instances)
	{
		if (row.number < 0)
		{
			repair.removedInstances.append(row.rowid);
			noNumber.append(PeerLog::excerpt(row.shownNumber, 24));
			continue;
		}
		if (kept.test(static_cast<size_t>(row.number)))
		{
			repair.removedInstances.append(row.rowid);
			++repeats;
			if (!repeated.contains(QString::number(row.number)))
				repeated.append(QString::number(row.number));
			continue;
		}
		kept.set(static_cast<size_t>(row.number));

		if (row.name.isValid())
		{
			const QString name = row.name.toString();
			const QString cut = cutOnCharacter(name, InstanceTable::MAX_NAME_LENGTH);
			if (cut.size() < name.size())
			{
				repair.names.insert(row.rowid, cut);
				repair.report.append(QStringLiteral("The name of instance %1 is longer than %2 characters (%3): cut to "
													"its first %4")
										 .arg(row.number)
										 .arg(InstanceTable::MAX_NAME_LENGTH)
										 .arg(name.size())
										 .arg(cut.size()));
			}
			else if (row.name.typeId() != QMetaType::QString)
			{
				repair.names.insert(row.rowid, name);
				repair.report.append(QStringLiteral("The name of instance %1 is stored as bytes: stored as text").arg(row.number));
			}
		}

		if (row.enabled.isValid() && row.enabled.typeId() != QMetaType::Int)
		{
			// the value the daemon has read from it all along
			const int enabled = row.enabled.toBool() ? 1 : 0;
			repair.enabled.insert(row.rowid, enabled);
			repair.report.append(QStringLiteral("The start setting of instance %1 is no number (%2): stored as %3")
									 .arg(row.number)
									 .arg(shown(row.enabled))
									 .arg(enabled));
		}
	}

	if (repeats > 0)
	{
		repair.report.append(QStringLiteral("The instances table lists instance %1 more than once: the first row of each "
											"is kept, %2 repeated rows are removed")
								 .arg(listed(repeated))
								 .arg(repeats));
	}
	if (!noNumber.isEmpty())
	{
		repair.report.append(QStringLiteral("The instances table holds %1 rows without an instance number within 0..255 "
											"(%2): removed")
								 .arg(noNumber.size())
								 .arg(listed(noNumber)));
	}
}

void planSettings(const Tables& tables, const std::bitset<256>& listedInstances, Repair& repair)
{
	QMap<int, qsizetype> unlisted;
	QStringList withoutInstance;
	QList<SectionKey> order;
	QHash<SectionKey, QList<const SettingsRow*>> exact;
	QHash<SectionKey, QList<const SettingsRow*>> otherSpelling;

	for (const SettingsRow& row : tables.settings)
	{
		if (row.type.typeId() != QMetaType::QString)
			continue;
		const QString type = row.type.toString();
		const QString section = sectionFor(type);
		// rows of types that are no section are not the daemon's (an upgrade removes the old ones)
		if (section.isEmpty())
			continue;

		const bool global = SettingsTable::isSettingGlobal(section);
		if (!global)
		{
			if (row.instance < 0)
			{
				repair.removedSettings.append(row.rowid);
				withoutInstance.append(PeerLog::excerpt(type, 32));
				continue;
			}
			if (tables.hasInstances && !listedInstances.test(static_cast<size_t>(row.instance)))
			{
				repair.removedSettings.append(row.rowid);
				++unlisted[row.instance];
				continue;
			}
		}

		const SectionKey key{ section, global ? -1 : row.instance };
		if (!exact.contains(key) && !otherSpelling.contains(key))
			order.append(key);
		(type == section ? exact : otherSpelling)[key].append(&row);
	}

	for (auto it = unlisted.cbegin(); it != unlisted.cend(); ++it)
	{
		repair.report.append(QStringLiteral("The settings table holds %1 rows of instance %2, which is not listed: removed")
								 .arg(it.value())
								 .arg(it.key()));
	}
	if (!withoutInstance.isEmpty())
	{
		repair.report.append(QStringLiteral("The settings table holds %1 rows of per-instance sections without an instance "
											"number within 0..255 (%2): removed")
								 .arg(withoutInstance.size())
								 .arg(listed(withoutInstance)));
	}

	for (const SectionKey& key : std::as_const(order))
	{
		const bool global = key.instance < 0;
		const QList<const SettingsRow*> named = exact.value(key);
		QList<const SettingsRow*> others = otherSpelling.value(key);

		if (named.isEmpty())
		{
			// the daemon never found this row; under its section's name it is used (and checked) from now on
			const SettingsRow* taken = others.takeFirst();
			repair.types.insert(taken->rowid, key.section);
			repair.report.append(QStringLiteral("The settings row '%1'%2 is taken as the '%3' settings (section names "
												"are case-sensitive)")
									 .arg(shown(taken->type), ofInstance(global, key.instance), key.section));
		}
		else if (named.size() > 1)
		{
			for (qsizetype i = 1; i < named.size(); ++i)
				repair.removedSettings.append(named.at(i)->rowid);
			repair.report.append(QStringLiteral("The '%1' settings%2 are stored %3 times: the first row, which is in "
												"use, is kept")
									 .arg(key.section, ofInstance(global, key.instance))
									 .arg(named.size()));
		}

		for (const SettingsRow* other : std::as_const(others))
		{
			repair.removedSettings.append(other->rowid);
			repair.report.append(QStringLiteral("The settings row '%1'%2 is removed: the '%3' settings in use stay")
									 .arg(shown(other->type), ofInstance(global, key.instance), key.section));
		}
	}
}

bool readInstances(SqliteDatabase* db, QList<InstanceRow>& rows)
{
	SqliteStatement statement(db);
	if (!statement.prepare(QStringLiteral(
			"SELECT CAST(rowid AS TEXT), CASE WHEN typeof(instance) = 'integer' AND instance BETWEEN 0 AND 255 "
			"THEN instance ELSE -1 END, CAST(instance AS TEXT), friendly_name, enabled, instance FROM instances "
			"ORDER BY rowid"))
		|| !statement.step())
	{
		return false;
	}
	while (statement.nextRow())
	{
		const SqliteRow row = statement.readRow();
		InstanceRow instance;
		instance.rowid = rowidOf(row);
		instance.number = row.columnValue(1).toInt();
		instance.shownNumber = row.columnValue(2).isValid() ? row.columnValue(2).toString() : QStringLiteral("NULL");
		instance.name = row.columnValue(3);
		instance.enabled = row.columnValue(4);
		instance.stored = row.columnValue(5);
		rows.append(instance);
	}
	return true;
}

bool readSettings(SqliteDatabase* db, QList<SettingsRow>& rows)
{
	SqliteStatement statement(db);
	if (!statement.prepare(QStringLiteral(
			"SELECT CAST(rowid AS TEXT), type, config, CASE WHEN typeof(orvexium_instance) = 'integer' AND "
			"orvexium_instance BETWEEN 0 AND 255 THEN orvexium_instance ELSE -1 END, orvexium_instance "
			"FROM settings ORDER BY rowid"))
		|| !statement.step())
	{
		return false;
	}
	while (statement.nextRow())
	{
		const SqliteRow row = statement.readRow();
		SettingsRow setting;
		setting.rowid = rowidOf(row);
		setting.type = row.columnValue(1);
		setting.config = row.columnValue(2);
		setting.instance = row.columnValue(3).toInt();
		setting.storedInstance = row.columnValue(4);
		rows.append(setting);
	}
	return true;
}

// ---------------------------------------------------------------- backups

// The value of `column` in a row of a backup, its name matched without regard
// to case (as SQLite matches column names); undefined when absent.
QJsonValue columnValue(const QJsonObject& row, const QString& column)
{
	for (auto it = row.constBegin(); it != row.constEnd(); ++it)
	{
		if (it.key().compare(column, Qt::CaseInsensitive) == 0)
			return it.value();
	}
	return QJsonValue(QJsonValue::Undefined);
}

// The value as it stands in the document, for messages.
QString jsonText(const QJsonValue& value)
{
	if (value.isUndefined() || value.isNull())
		return QStringLiteral("NULL");
	if (value.isString())
		return value.toString();
	const QByteArray wrapped = QJsonDocument(QJsonArray{ value }).toJson(QJsonDocument::Compact);
	return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// A text that an INTEGER column stores as a number (SQLite's type affinity):
// a whole decimal number, blanks around it allowed.
bool isIntegerText(const QJsonValue& value, qint64& number)
{
	bool ok = false;
	number = value.isString() ? value.toString().trimmed().toLongLong(&ok) : 0;
	return ok;
}

// A whole number within 0..255, else -1. The number columns store a text of
// a whole number as that number.
int instanceNumber(const QJsonValue& value)
{
	qint64 whole = 0;
	if (isIntegerText(value, whole))
		return (whole >= 0 && whole <= 255) ? static_cast<int>(whole) : -1;
	if (!value.isDouble())
		return -1;
	const double number = value.toDouble();
	return (std::trunc(number) == number && number >= 0 && number <= 255) ? static_cast<int>(number) : -1;
}

// The value of a number column in a backup as the daemon reads it from its
// table: a text of a whole number as that number, another text as text, a
// whole number within 32 bits as an integer, another number as a real
// number, a missing value or null as NULL. False for a value no table column
// holds (a boolean, a list, an object): the daemon never wrote it.
bool storedValue(const QJsonValue& value, QVariant& stored)
{
	qint64 whole = 0;
	if (value.isUndefined() || value.isNull())
		stored = QVariant();
	else if (isIntegerText(value, whole) && whole >= std::numeric_limits<int>::min()
			 && whole <= std::numeric_limits<int>::max())
		stored = static_cast<int>(whole);
	else if (value.isString())
		stored = value.toString();
	else if (!value.isDouble())
		return false;
	else
	{
		const double number = value.toDouble();
		const bool integral = std::trunc(number) == number && number >= std::numeric_limits<int>::min()
							  && number <= std::numeric_limits<int>::max();
		stored = integral ? QVariant(static_cast<int>(number)) : QVariant(number);
	}
	return true;
}

// Reads every column of a backup's entry through storedValue, by column
// name; one line per column that holds no value a table column holds. The
// columns in `ownWords` have stricter checks of their own, which name such a
// value in their words: they are read here and left to those checks.
QHash<QString, QVariant> storedValues(const QString& table, qsizetype entry, const QJsonObject& row,
	const QStringList& columns, const QStringList& ownWords, QStringList& refusals)
{
	QHash<QString, QVariant> values;
	for (const QString& column : columns)
	{
		const QJsonValue value = columnValue(row, column);
		QVariant stored;
		if (!storedValue(value, stored) && !ownWords.contains(column))
		{
			refusals.append(QStringLiteral("'%1' entry %2: '%3' is %4, which no column holds (a number or a text)")
								.arg(table)
								.arg(entry)
								.arg(column, PeerLog::excerpt(jsonText(value), 64)));
		}
		values.insert(column, stored);
	}
	return values;
}

// Why the columns of an entry cannot be written: one line per column the
// table does not have, and one per column given more than once (names
// differing in case only name one column, as SQLite matches them; which of
// the values was meant cannot be told).
QStringList columnFaults(const QString& table, qsizetype entry, const QJsonObject& row, const QStringList& columns)
{
	QStringList faults;
	QMap<QString, QStringList> given;
	for (auto it = row.constBegin(); it != row.constEnd(); ++it)
	{
		const auto known = std::find_if(columns.cbegin(), columns.cend(),
			[&it](const QString& column) { return column.compare(it.key(), Qt::CaseInsensitive) == 0; });
		if (known == columns.cend())
			faults.append(QStringLiteral("'%1' entry %2: unknown column '%3'").arg(table).arg(entry).arg(PeerLog::excerpt(it.key(), 64)));
		else
			given[*known].append(QLatin1Char('\'') + it.key() + QLatin1Char('\''));
	}
	for (auto it = given.cbegin(); it != given.cend(); ++it)
	{
		if (it.value().size() > 1)
		{
			faults.append(QStringLiteral("'%1' entry %2: the column '%3' is given %4 times (%5)")
							  .arg(table)
							  .arg(entry)
							  .arg(it.key())
							  .arg(it.value().size())
							  .arg(it.value().join(QStringLiteral(", "))));
		}
	}
	return faults;
}

// The entries of a list of the backup that are objects with known columns;
// the others are refused.
QList<QPair<qsizetype, QJsonObject>> readableEntries(const QJsonObject& document, const QString& table,
	const QStringList& columns, QStringList& refusals)
{
	QList<QPair<qsizetype, QJsonObject>> entries;
	const QJsonValue list = document.value(table);
	if (!list.isArray())
	{
		refusals.append(list.isUndefined() ? QStringLiteral("the backup has no '%1' list").arg(table)
										   : QStringLiteral("the backup's '%1' entry is not an array").arg(table));
		return entries;
	}
	const QJsonArray array = list.toArray();
	for (qsizetype i = 0; i < array.size(); ++i)
	{
		if (!array.at(i).isObject())
		{
			refusals.append(QStringLiteral("'%1' entry %2: the entry is not an object").arg(table).arg(i));
			continue;
		}
		const QStringList faults = columnFaults(table, i, array.at(i).toObject(), columns);
		if (!faults.isEmpty())
		{
			refusals += faults;
			continue;
		}
		entries.append({ i, array.at(i).toObject() });
	}
	return entries;
}

void readBackupInstances(const QJsonObject& document, Tables& tables, QStringList& refusals)
{
	static const QStringList columns{ QStringLiteral("instance"), QStringLiteral("friendly_name"),
		QStringLiteral("enabled"), QStringLiteral("last_use") };
	for (const auto& [entry, row] : readableEntries(document, INSTANCES, columns, refusals))
	{
		const qsizetype faults = refusals.size();
		const QJsonValue number = columnValue(row, QStringLiteral("instance"));
		const QJsonValue name = columnValue(row, QStringLiteral("friendly_name"));
		// every column holds a number or a text; the name's own check asks for text
		const QHash<QString, QVariant> values =
			storedValues(INSTANCES, entry, row, columns, { QStringLiteral("friendly_name") }, refusals);
		// the name column holds text: the daemon's export writes a name stored as bytes as text
		if (!name.isUndefined() && !name.isNull() && !name.isString())
		{
			refusals.append(QStringLiteral("'instances' entry %1: the name of instance %2 is no text")
								.arg(entry)
								.arg(PeerLog::excerpt(jsonText(number), 24)));
		}
		if (refusals.size() > faults)
			continue;

		// Rows are taken as the start takes stored rows: a repeated number
		// keeps its first row, a number that names no instance goes, a start
		// setting that is no number is read as the daemon reads it.
		InstanceRow instance;
		instance.rowid = entry;
		instance.number = instanceNumber(number);
		instance.stored = values.value(QStringLiteral("instance"));
		instance.shownNumber = PeerLog::excerpt(jsonText(number), 24);
		instance.name = name.isString() ? QVariant(name.toString()) : QVariant();
		instance.enabled = values.value(QStringLiteral("enabled"));
		tables.instances.append(instance);
	}
}

void readBackupSettings(const QJsonObject& document, Tables& tables, QStringList& refusals, QStringList& repairs)
{
	static const QStringList columns{ QStringLiteral("type"), QStringLiteral("config"),
		QStringLiteral("orvexium_instance"), QStringLiteral("updated_at") };
	for (const auto& [entry, row] : readableEntries(document, SETTINGS, columns, refusals))
	{
		const qsizetype faults = refusals.size();
		// A type is a section's name, in any case (the start takes a row
		// spelt otherwise under its section's exact name), or one of a
		// section earlier versions had. The daemon's export holds no other.
		const QJsonValue type = columnValue(row, QStringLiteral("type"));
		const QString section = type.isString() ? sectionFor(type.toString()) : QString();
		const QJsonValue config = columnValue(row, QStringLiteral("config"));
		// every column holds a number or a text; the type's and the text's own checks ask for more
		const QHash<QString, QVariant> values = storedValues(SETTINGS, entry, row, columns,
			{ QStringLiteral("type"), QStringLiteral("config") }, refusals);
		if (type.isUndefined() || type.isNull())
		{
			refusals.append(QStringLiteral("'settings' entry %1: the settings type is missing").arg(entry));
		}
		else if (section.isEmpty() && !(type.isString() && isFormerSection(type.toString())))
		{
			refusals.append(QStringLiteral("'settings' entry %1: unknown settings type '%2'")
								.arg(entry)
								.arg(PeerLog::excerpt(jsonText(type), 64)));
		}
		// a number is what the daemon exports of a number stored there: no JSON text, rebuilt as at start
		if (config.isBool() || config.isArray() || config.isObject())
		{
			refusals.append(QStringLiteral("'settings' entry %1: 'config' is %2, which is no section's text")
								.arg(entry)
								.arg(PeerLog::excerpt(jsonText(config), 64)));
		}
		if (refusals.size() > faults)
			continue;

		const int instance = instanceNumber(columnValue(row, QStringLiteral("orvexium_instance")));
		if (section.isEmpty())
		{
			// taken as the start takes it: the restore drops it as the upgrade does
			repairs.append(QStringLiteral("'settings' entry %1: %2").arg(entry).arg(leftOut(type.toString(), instance)));
			continue;
		}

		SettingsRow setting;
		setting.rowid = entry;
		setting.type = type.toString();
		setting.config = config.isString() ? QVariant(config.toString()) : QVariant();
		setting.instance = instance;
		setting.storedInstance = values.value(QStringLiteral("orvexium_instance"));
		tables.settings.append(setting);
	}
}

// What makes a document no backup of this program: a version of another
// format, and members a backup does not have.
void checkBackupDocument(const QJsonObject& document, QStringList& refusals)
{
	static const QStringList versions{ QStringLiteral("Orvexium_export_format_v17"),
		QStringLiteral("Orvexium_export_format_v20") };
	const QJsonValue version = document.value(QLatin1String("version"));
	if (version.isUndefined())
		refusals.append(QStringLiteral("the backup has no 'version'"));
	else if (!version.isString() || !versions.contains(version.toString()))
	{
		refusals.append(QStringLiteral("the backup's 'version' '%1' is none of this program's (%2)")
							.arg(PeerLog::excerpt(jsonText(version), 64), versions.join(QStringLiteral(", "))));
	}
	for (auto it = document.constBegin(); it != document.constEnd(); ++it)
	{
		if (it.key() != QLatin1String("version") && it.key() != INSTANCES && it.key() != SETTINGS)
			refusals.append(QStringLiteral("the backup's member '%1' is no part of a backup").arg(PeerLog::excerpt(it.key(), 64)));
	}
}

// What is held (holdUnwritten, holdUnappliedRepair), shared by every thread's connection.
struct Held
{
	QMutex mutex;
	Unwritten state;
};

Held& held()
{
	static Held all;
	return all;
}

bool run(SqliteDatabase* db, const QString& sql, const QVariant& first, qint64 rowid)
{
	SqliteStatement statement(db);
	if (!statement.prepare(sql))
		return false;
	if (first.isValid() && !statement.bindVariant(first))
		return false;
	return statement.bindText(QString::number(rowid)) && statement.step();
}

} // namespace

bool Repair::isEmpty() const
{
	return removedInstances.isEmpty() && names.isEmpty() && enabled.isEmpty() && removedSettings.isEmpty()
		   && types.isEmpty();
}

void holdUnwritten(const QString& section, int instance, const QString& text)
{
	QMutexLocker locker(&held().mutex);
	held().state.sections.insert({ section, instance }, text);
}

void releaseUnwritten(const QString& section, int instance)
{
	QMutexLocker locker(&held().mutex);
	held().state.sections.remove({ section, instance });
}

void releaseAllUnwritten(int instance)
{
	QMutexLocker locker(&held().mutex);
	if (instance < 0)
	{
		held().state = Unwritten();
		return;
	}
	held().state.sections.removeIf([instance](const auto& entry) { return entry.key().second == instance; });
	held().state.removals.removeIf([instance](const auto& removal) { return removal.second == instance; });
}

QString unwritten(const QString& section, int instance)
{
	QMutexLocker locker(&held().mutex);
	return held().state.sections.value({ section, instance });
}

void holdUnappliedRepair(const Tables& tables, const Repair& repair)
{
	QMutexLocker locker(&held().mutex);
	held().state.tables = true;
	for (const SettingsRow& row : tables.settings)
	{
		const auto section = repair.types.constFind(row.rowid);
		if (section == repair.types.constEnd())
			continue;
		const int instance = SettingsTable::isSettingGlobal(*section) ? -1 : row.instance;
		// a NULL text is read as no JSON, as the row's own would be
		QString text = row.config.toString();
		if (text.isNull())
			text = QStringLiteral("");
		held().state.sections.insert({ *section, instance }, text);
	}
}

void holdRemoval(const QString& section, int instance)
{
	QMutexLocker locker(&held().mutex);
	held().state.removals.insert({ section, instance });
}

void releaseRemoval(const QString& section, int instance)
{
	QMutexLocker locker(&held().mutex);
	held().state.removals.remove({ section, instance });
}

void releaseUnappliedRepair()
{
	QMutexLocker locker(&held().mutex);
	held().state.tables = false;
}

Unwritten allUnwritten()
{
	QMutexLocker locker(&held().mutex);
	return held().state;
}

void holdAgain(const Unwritten& again)
{
	QMutexLocker locker(&held().mutex);
	held().state.tables = held().state.tables || again.tables;
	for (auto it = again.sections.cbegin(); it != again.sections.cend(); ++it)
		held().state.sections.insert(it.key(), it.value());
	held().state.removals.unite(again.removals);
}

QJsonObject withUnwritten(QJsonObject document)
{
	QHash<QPair<QString, int>, QString> texts = allUnwritten().sections;
	if (texts.isEmpty())
		return document;

	QSet<int> listed;
	for (const QJsonValue& row : document.value(INSTANCES).toArray())
		listed.insert(row.toObject().value(QLatin1String("instance")).toInt(-1));

	QJsonArray rows = document.value(SETTINGS).toArray();
	for (qsizetype i = 0; i < rows.size(); ++i)
	{
		QJsonObject row = rows.at(i).toObject();
		const QString type = row.value(QLatin1String("type")).toString();
		const int instance =
			SettingsTable::isSettingGlobal(type) ? -1 : row.value(QLatin1String("orvexium_instance")).toInt(-1);
		const auto text = texts.constFind({ type, instance });
		if (text == texts.constEnd())
			continue;
		row.insert(QStringLiteral("config"), *text);
		rows[i] = row;
		texts.erase(text);
	}
	// a section whose row could not even be made
	for (auto it = texts.cbegin(); it != texts.cend(); ++it)
	{
		const auto& [type, instance] = it.key();
		if (instance >= 0 && !listed.contains(instance))
			continue;
		QJsonObject row{ { QStringLiteral("type"), type }, { QStringLiteral("config"), it.value() } };
		if (instance >= 0)
			row.insert(QStringLiteral("orvexium_instance"), instance);
		rows.append(row);
	}
	document.insert(SETTINGS, rows);
	return document;
}

bool isFormerSection(const QString& type)
{
	static const QStringList former{ QStringLiteral("boblightServer"), QStringLiteral("grabberV4L2") };
	return former.contains(type);
}

QString leftOut(const QString& type, int instance)
{
	return QStringLiteral("the '%1' settings%2 are of a section that earlier versions had and this one no longer "
						  "reads: left out")
		.arg(type, SettingsTable::isSettingGlobal(type) || instance < 0 ? QString() : ofInstance(false, instance));
}

QString sectionFor(const QString& type)
{
	for (int i = settings::soundEffect; i <= settings::automaticToneMapping; ++i)
	{
		const QString known = settings::typeToString(static_cast<settings::type>(i));
		if (known.compare(type, Qt::CaseInsensitive) == 0)
			return known;
	}
	return QString();
}

QString cutOnCharacter(const QString& name, qsizetype length)
{
	if (name.size() <= length)
		return name;
	qsizetype keep = std::max<qsizetype>(length, 0);
	if (keep > 0 && name.at(keep - 1).isHighSurrogate())
		--keep;
	return name.left(keep);
}

bool read(SqliteDatabase* db, Tables& tables, QString& error)
{
	tables.hasInstances = db->tableExists(QStringLiteral("instances"));
	tables.hasSettings = db->tableExists(QStringLiteral("settings"));
	if (tables.hasInstances && !readInstances(db, tables.instances))
	{
		error = QStringLiteral("instances");
		return false;
	}
	if (tables.hasSettings && !readSettings(db, tables.settings))
	{
		error = QStringLiteral("settings");
		return false;
	}
	return true;
}

Repair plan(const Tables& tables)
{
	Repair repair;
	std::bitset<256> kept;
	planInstances(tables, repair, kept);
	// the root instance is made again by every start
	kept.set(0);
	planSettings(tables, kept, repair);
	return repair;
}

QJsonObject exportDocument(const Tables& tables, const Repair& repair)
{
	const QSet<qint64> removedInstances(repair.removedInstances.begin(), repair.removedInstances.end());
	const QSet<qint64> removedSettings(repair.removedSettings.begin(), repair.removedSettings.end());

	QJsonArray instances;
	for (const InstanceRow& row : tables.instances)
	{
		if (removedInstances.contains(row.rowid))
			continue;
		QJsonObject object{ { QStringLiteral("instance"), row.number } };
		if (repair.names.contains(row.rowid))
			object.insert(QStringLiteral("friendly_name"), repair.names.value(row.rowid));
		else if (row.name.isValid())
			object.insert(QStringLiteral("friendly_name"), row.name.toString());
		if (repair.enabled.contains(row.rowid))
			object.insert(QStringLiteral("enabled"), repair.enabled.value(row.rowid));
		else if (row.enabled.isValid())
			object.insert(QStringLiteral("enabled"), row.enabled.toInt());
		instances.append(object);
	}

	QJsonArray settingsRows;
	for (const SettingsRow& row : tables.settings)
	{
		if (removedSettings.contains(row.rowid))
			continue;
		const QString type = repair.types.value(row.rowid, row.type.toString());
		if (row.type.typeId() != QMetaType::QString || settings::stringToType(type) == settings::invalid)
			continue;
		QJsonObject object{ { QStringLiteral("type"), type } };
		if (row.config.isValid())
			object.insert(QStringLiteral("config"), row.config.toString());
		// a shared section is found by its type alone: a number there that names no instance is not the daemon's
		if (row.instance >= 0)
			object.insert(QStringLiteral("orvexium_instance"), row.instance);
		settingsRows.append(object);
	}

	return QJsonObject{ { QStringLiteral("version"), QStringLiteral("Orvexium_export_format_v20") },
		{ QStringLiteral("instances"), instances }, { QStringLiteral("settings"), settingsRows } };
}

QJsonObject storedDocument(const Tables& tables)
{
	// the values as stored, NULL columns left out
	const auto insertStored = [](QJsonObject& object, const QString& key, const QVariant& value) {
		if (value.isValid())
			object.insert(key, QJsonValue::fromVariant(value.typeId() == QMetaType::QByteArray ? value.toString() : value));
	};

	QJsonArray instances;
	for (const InstanceRow& row : tables.instances)
	{
		QJsonObject object;
		insertStored(object, QStringLiteral("instance"), row.stored);
		insertStored(object, QStringLiteral("friendly_name"), row.name);
		insertStored(object, QStringLiteral("enabled"), row.enabled);
		instances.append(object);
	}

	// rows of former sections included: the upgrade leaves them out
	QJsonArray settingsRows;
	for (const SettingsRow& row : tables.settings)
	{
		if (row.type.typeId() != QMetaType::QString
			|| (sectionFor(row.type.toString()).isEmpty() && !isFormerSection(row.type.toString())))
			continue;
		QJsonObject object;
		insertStored(object, QStringLiteral("type"), row.type);
		insertStored(object, QStringLiteral("config"), row.config);
		insertStored(object, QStringLiteral("orvexium_instance"), row.storedInstance);
		settingsRows.append(object);
	}

	return QJsonObject{ { QStringLiteral("version"), QStringLiteral("Orvexium_export_format_v20") },
		{ QStringLiteral("instances"), instances }, { QStringLiteral("settings"), settingsRows } };
}

BackupRows checkBackup(const QJsonObject& document)
{
	BackupRows result;
	Tables tables;
	tables.hasInstances = true;
	tables.hasSettings = true;
	checkBackupDocument(document, result.refusals);
	readBackupInstances(document, tables, result.refusals);
	QStringList formerSections;
	readBackupSettings(document, tables, result.refusals, formerSections);
	if (!result.refusals.isEmpty())
		return result;

	const Repair repair = plan(tables);
	result.repairs = formerSections + repair.report;
	result.document = exportDocument(tables, repair);
	return result;
}

bool apply(SqliteDatabase* db, const Repair& repair, QString& error)
{
	if (!db->beginTransaction())
	{
		error = db->getError();
		return false;
	}

	bool done = true;
	for (qint64 rowid : repair.removedInstances)
		done = done && run(db, QStringLiteral("DELETE FROM instances WHERE rowid = CAST(? AS INTEGER)"), QVariant(), rowid);
	for (auto it = repair.names.cbegin(); done && it != repair.names.cend(); ++it)
	{
		done = run(db, QStringLiteral("UPDATE instances SET friendly_name = ? WHERE rowid = CAST(? AS INTEGER)"),
			it.value(), it.key());
	}
	for (auto it = repair.enabled.cbegin(); done && it != repair.enabled.cend(); ++it)
	{
		done = run(db, QStringLiteral("UPDATE instances SET enabled = ? WHERE rowid = CAST(? AS INTEGER)"), it.value(),
			it.key());
	}
	for (qint64 rowid : repair.removedSettings)
		done = done && run(db, QStringLiteral("DELETE FROM settings WHERE rowid = CAST(? AS INTEGER)"), QVariant(), rowid);
	for (auto it = repair.types.cbegin(); done && it != repair.types.cend(); ++it)
	{
		done = run(db, QStringLiteral("UPDATE settings SET type = ? WHERE rowid = CAST(? AS INTEGER)"), it.value(),
			it.key());
	}

	if (!done || !db->commitTransaction())
	{
		error = db->getError();
		db->rollbackTransaction();
		return false;
	}
	return true;
}

} // namespace StoredRows
