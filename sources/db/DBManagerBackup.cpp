// Export, backup file and restore of the tables "instances" and "settings".

#include <db/DBManager.h>

#include <db/InstanceTable.h>
#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>
#include <db/StoredRows.h>
#include <utils/FileUtils.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/settings.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cmath>
#include <limits>

namespace {
constexpr const char* EXPORT_VERSION = "Orvexium_export_format_v20";
constexpr const char* INSTANCES_TABLE = "instances";
constexpr const char* SETTINGS_TABLE = "settings";

// Puts the write block back to its earlier value on every way out.
class WritesBlockedGuard
{
public:
	explicit WritesBlockedGuard(bool& flag)
		: _flag(flag)
		, _saved(flag)
	{
		_flag = true;
	}
	~WritesBlockedGuard()
	{
		if (_restore)
			_flag = _saved;
	}
	void keepBlocked() { _restore = false; }

private:
	bool& _flag;
	bool _saved;
	bool _restore = true;
};

// A JSON string stays text; a whole number within 32 bits becomes that
// integer; anything else (booleans, fractions, null, ...) becomes 0.
QVariant importValue(const QJsonValue& value)
{
	if (value.isString())
		return value.toString();
	if (value.isDouble())
	{
		const double number = value.toDouble();
		if (std::trunc(number) == number && number >= std::numeric_limits<int>::min()
			&& number <= std::numeric_limits<int>::max())
		{
			return static_cast<int>(number);
		}
	}
	return 0;
}

// The value as it stands in the document, for messages.
QString jsonText(const QJsonValue& value)
{
	if (value.isString())
		return value.toString();
	const QByteArray wrapped = QJsonDocument(QJsonArray{ value }).toJson(QJsonDocument::Compact);
	return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

bool isInstanceNumber(const QJsonValue& value)
{
	if (!value.isDouble())
		return false;
	const double number = value.toDouble();
	return std::trunc(number) == number && number >= 0 && number <= 255;
}

QString quotedIdentifier(QString name)
{
	return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// Why a row of the backup must not be restored; empty when it may.
QString checkImportRow(const QString& table, const QJsonObject& row)
{
	const bool instances = (table == QLatin1String(INSTANCES_TABLE));
	const QString indexColumn = instances ? QStringLiteral("instance") : QStringLiteral("orvexium_instance");

	bool hasIndex = false;
	bool hasType = false;
	for (auto it = row.constBegin(); it != row.constEnd(); ++it)
	{
		if (it.key().compare(indexColumn, Qt::CaseInsensitive) == 0)
		{
			if (!isInstanceNumber(it.value()))
				return QStringLiteral("the instance number in column '%1' is not within 0..255: %2")
					.arg(it.key(), jsonText(it.value()));
			hasIndex = true;
		}
		else if (!instances && it.key().compare(QLatin1String("type"), Qt::CaseInsensitive) == 0)
		{
			// One rule for section names everywhere: only a section's exact
			// name is one (the daemon looks its rows up by it).
			const QString type = it.value().toString();
			const QString section = StoredRows::sectionFor(type);
			if (!it.value().isString() || section.isEmpty())
				return QStringLiteral("unknown settings type '%1'").arg(PeerLog::excerpt(jsonText(it.value()), 64));
			if (section != type)
				return QStringLiteral("unknown settings type '%1' (section names are case-sensitive: '%2')")
					.arg(PeerLog::excerpt(type, 64), section);
			hasType = true;
		}
	}

	if (instances && !hasIndex)
		return QStringLiteral("the instance number is missing");
	if (!instances && !hasType)
		return QStringLiteral("the settings type is missing");
	return QString();
}

// The name of a column of `row`, matched without regard to case; empty when absent.
QJsonValue columnValue(const QJsonObject& row, const QString& column)
{
	for (auto it = row.constBegin(); it != row.constEnd(); ++it)
	{
		if (it.key().compare(column, Qt::CaseInsensitive) == 0)
			return it.value();
	}
	return QJsonValue(QJsonValue::Undefined);
}

// A backup with many faults is answered with the first ones and a count.
constexpr qsizetype MAX_LISTED_PROBLEMS = 32;

QStringList bounded(QStringList problems)
{
	if (problems.size() > MAX_LISTED_PROBLEMS)
	{
		const qsizetype more = problems.size() - MAX_LISTED_PROBLEMS;
		problems = problems.mid(0, MAX_LISTED_PROBLEMS);
		problems.append(QStringLiteral("%1 more faults not listed").arg(more));
	}
	return problems;
}

} // namespace

// Checked before anything is written: every row as the restore would take
// it, an instance number listed twice, a section listed twice for one
// instance (or twice for a section that all instances share), settings of an
// instance the backup does not list, and names above the bound that creating
// or renaming an instance keeps to. A database holding any of these would
// start with rows that contradict each other.
QStringList DBManager::backupProblems(const QJsonObject& config)
{
	QStringList problems;
	// the rows each rule between rows looks at: those the restore could take
	QList<QJsonObject> readable[2];
	const char* tables[2] = { INSTANCES_TABLE, SETTINGS_TABLE };
	for (int t = 0; t < 2; ++t)
	{
		const QString table = QLatin1String(tables[t]);
		const QJsonValue rows = config.value(table);
		if (!rows.isUndefined() && !rows.isArray())
		{
			problems.append(QStringLiteral("the backup's '%1' entry is not an array").arg(table));
			continue;
		}
		const QJsonArray array = rows.toArray();
		for (qsizetype i = 0; i < array.size(); ++i)
		{
			const QJsonValue element = array.at(i);
			const QString error =
				element.isObject() ? checkImportRow(table, element.toObject()) : QStringLiteral("the entry is not an object");
			if (error.isEmpty())
				readable[t].append(element.toObject());
			else
				problems.append(QStringLiteral("'%1' entry %2: %3").arg(table).arg(i).arg(error));
		}
	}

	QSet<int> instances;
	QSet<int> repeated;
	for (const QJsonObject& row : std::as_const(readable[0]))
	{
		const int index = columnValue(row, QStringLiteral("instance")).toInt();
		if (instances.contains(index))
		{
			if (!repeated.contains(index))
				problems.append(QStringLiteral("'instances': instance %1 is listed twice").arg(index));
			repeated.insert(index);
		}
		instances.insert(index);

		const QJsonValue name = columnValue(row, QStringLiteral("friendly_name"));
		if (!name.isUndefined() && !name.isString())
			problems.append(QStringLiteral("'instances': the name of instance %1 is no text").arg(index));
		else if (name.toString().size() > InstanceTable::MAX_NAME_LENGTH)
			problems.append(QStringLiteral("'instances': the name of instance %1 is longer than %2 characters")
								.arg(index)
								.arg(InstanceTable::MAX_NAME_LENGTH));
	}

	QSet<QString> sections;
	QSet<QString> repeatedSections;
	QSet<int> unlisted;
	for (const QJsonObject& row : std::as_const(readable[1]))
	{
		const QString type = columnValue(row, QStringLiteral("type")).toString();
		const QJsonValue instance = columnValue(row, QStringLiteral("orvexium_instance"));
		const bool global = SettingsTable::isSettingGlobal(type);
		if (!global && instance.isUndefined())
		{
			problems.append(QStringLiteral("'settings': the '%1' settings name no instance").arg(type));
			continue;
		}
		if (!global && !instances.contains(instance.toInt()))
		{
			// named once per instance, with its first section
			if (!unlisted.contains(instance.toInt()))
				problems.append(QStringLiteral("'settings': the '%1' settings of instance %2, which the backup does not list")
									.arg(type)
									.arg(instance.toInt()));
			unlisted.insert(instance.toInt());
			continue;
		}

		const QString key = global ? type : QStringLiteral("%1/%2").arg(type).arg(instance.toInt());
		if (sections.contains(key) && !repeatedSections.contains(key))
		{
			problems.append(global ? QStringLiteral("'settings': the '%1' settings are listed twice").arg(type)
								   : QStringLiteral("'settings': the '%1' settings of instance %2 are listed twice")
										 .arg(type)
										 .arg(instance.toInt()));
			repeatedSections.insert(key);
		}
		sections.insert(key);
	}
	return bounded(problems);
}

QJsonObject DBManager::getBackup()
{
	WritesBlockedGuard guard(_writesBlocked);

	StoredRows::Tables tables;
	QString unreadable;
	if (!StoredRows::read(getDB(), tables, unreadable) || !tables.hasInstances || !tables.hasSettings)
	{
		if (unreadable.isEmpty())
			unreadable = tables.hasInstances ? QStringLiteral("settings") : QStringLiteral("instances");
		Error(_log, "Failed to get records from %s table", QSTRING_CSTR(unreadable));
		return QJsonObject();
	}
	// what the daemon uses, also where the repair at start could not be stored
	return StoredRows::exportDocument(tables, StoredRows::plan(tables));
}

QString DBManager::createBackup(QString* error)
{
	const auto fail = [error](const QString& reason) {
		if (error != nullptr)
			*error = reason;
		return QString();
	};

	// The copy before a repair or a restore keeps the rows as they are stored,
	// also those the repair changes.
	StoredRows::Tables tables;
	QString unreadable;
	if (!StoredRows::read(getDB(), tables, unreadable) || !tables.hasInstances || !tables.hasSettings)
		return fail(QStringLiteral("the tables could not be read"));
	const QJsonObject backup = StoredRows::storedDocument(tables);

	const QString databasePath = getDB()->getPath();
	if (databasePath.isEmpty() || !QFileInfo::exists(databasePath))
		return fail(QStringLiteral("there is no database file"));

	const QString name = QStringLiteral("backup_%1.json")
							 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmsszzz")));
	const QString path = QFileInfo(databasePath).absoluteDir().absoluteFilePath(name);

	// Backups hold the settings with device tokens and keys: owner-only. A
	// backup that cannot be written whole (a full disk) leaves no file.
	QString reason;
	if (!FileUtils::writeWholeFile(path, "\xEF\xBB\xBF" + QJsonDocument(backup).toJson(QJsonDocument::Compact),
			QFileDevice::ReadOwner | QFileDevice::WriteOwner, reason))
	{
		return fail(reason);
	}
	return path;
}

QString DBManager::restoreBackup(const QJsonObject& message)
{
	// the restored tables would live in memory only and be gone when the program ends
	if (isReadOnlyMode())
	{
		const QString refusal = QStringLiteral("The settings database is read-only (its file cannot be written): a "
											   "restored backup would be lost when the program ends");
		Error(_log, "The backup is not restored: %s", QSTRING_CSTR(refusal));
		return refusal;
	}

	const QJsonObject config = message.value(QLatin1String("config")).toObject();

	// refused before the backup file and before any write
	const QStringList problems = backupProblems(config);
	if (!problems.isEmpty())
	{
		// one line, whatever the backup holds; the reply names every fault
		Error(_log, "The backup is not restored: %s%s", QSTRING_CSTR(PeerLog::excerpt(problems.first(), 256)),
			QSTRING_CSTR(problems.size() > 1 ? QStringLiteral(" (and %1 more faults)").arg(problems.size() - 1) : QString()));
		return problems.join(QLatin1Char('\n'));
	}

	// a backup that cannot be written is logged with its reason; the restore goes on
	writeBackupFirst(_log);

	// No write of this object may interleave with the restore.
	WritesBlockedGuard guard(_writesBlocked);

	SqliteDatabase* db = getDB();
	if (!db->beginTransaction())
	{
		const QString error = db->getError();
		Error(_log, "Could not create a DB transaction. Error: %s", QSTRING_CSTR(error));
		return QStringLiteral("Could not create a DB transaction. Error: ") + error;
	}

	{
		SqliteStatement clearInstances(db);
		SqliteStatement clearSettings(db);
		const bool cleared = clearInstances.prepare(QStringLiteral("DELETE FROM instances"))
			&& clearSettings.prepare(QStringLiteral("DELETE FROM settings")) && clearSettings.step()
			&& clearInstances.step();
		if (!cleared)
		{
			// a full disk, a data folder that became read-only: SQLite says which
			const QString error = db->getError();
			Error(_log, "Failed to clear tables before import: %s", QSTRING_CSTR(error));
			db->rollbackTransaction();
			return QStringLiteral("Failed to clear tables before import: ") + error;
		}
	}

	for (const char* table : { INSTANCES_TABLE, SETTINGS_TABLE })
	{
		const QString tableName = QLatin1String(table);
		QString error;
		if (!restoreTable(db, tableName, config.value(tableName), error))
		{
			Error(_log, "Failed to create record in table '%s'. Error: %s", table, QSTRING_CSTR(error));
			db->rollbackTransaction();
			return QStringLiteral("Failed to create record in table '%1': %2").arg(tableName, error);
		}
	}

	if (!db->commitTransaction())
	{
		const QString error = db->getError();
		Error(_log, "Could not commit the DB transaction. Error: %s", QSTRING_CSTR(error));
		db->rollbackTransaction();
		return QStringLiteral("Could not commit the DB transaction. Error: ") + error;
	}

	// The restored tables are final for this run: the program restarts.
	guard.keepBlocked();
	return QString();
}

bool DBManager::restoreTable(SqliteDatabase* db, const QString& table, const QJsonValue& rows, QString& error)
{
	if (!rows.isUndefined() && !rows.isArray())
	{
		error = QStringLiteral("the backup's '%1' entry is not an array").arg(table);
		return false;
	}

	const QJsonArray array = rows.toArray();
	for (const QJsonValue& element : array)
	{
		if (!element.isObject())
		{
			error = QStringLiteral("an entry of '%1' is not an object").arg(table);
			return false;
		}

		const QJsonObject row = element.toObject();
		error = checkImportRow(table, row);
		if (!error.isEmpty())
			return false;

		QStringList names;
		QStringList placeholders;
		QVariantList values;
		for (auto it = row.constBegin(); it != row.constEnd(); ++it)
		{
			names.append(quotedIdentifier(it.key()));
			placeholders.append(QStringLiteral("?"));
			values.append(importValue(it.value()));
		}

		SqliteStatement statement(db);
		statement.prepare(QStringLiteral("INSERT INTO %1 ( %2 ) VALUES ( %3 )")
							  .arg(table, names.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", "))));
		for (const QVariant& value : std::as_const(values))
			statement.bindVariant(value);
		if (!statement.step())
		{
			error = db->getError();
			return false;
		}
	}
	return true;
}
