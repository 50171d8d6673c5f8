// Export, backup file and restore of the tables "instances" and "settings".

#include <db/DBManager.h>

#include <db/InstanceTable.h>
#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/settings.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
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

// The section name as the program writes it, for a name matched without
// regard to case; empty when no section has that name.
QString canonicalTypeName(const QString& name)
{
	for (int i = 1; i <= 26; ++i)
	{
		const QString known = settings::typeToString(static_cast<settings::type>(i));
		if (known.compare(name, Qt::CaseInsensitive) == 0)
			return known;
	}
	return QString();
}

bool isSettingsTypeName(const QString& name)
{
	return !canonicalTypeName(name).isEmpty();
}

// The non-NULL values of the given columns (matched without regard to case).
QJsonObject exportRow(const SqliteRow& row, const QStringList& columns)
{
	QJsonObject object;
	for (int i = 0; i < row.columnCount(); ++i)
	{
		const QVariant value = row.columnValue(i);
		if (value.isValid() && columns.contains(row.columnName(i), Qt::CaseInsensitive))
			object.insert(row.columnName(i), QJsonValue::fromVariant(value));
	}
	return object;
}

QString columnText(const SqliteRow& row, const QString& column)
{
	for (int i = 0; i < row.columnCount(); ++i)
	{
		if (row.columnName(i).compare(column, Qt::CaseInsensitive) == 0)
			return row.columnValue(i).toString();
	}
	return QString();
}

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
			if (!it.value().isString() || !isSettingsTypeName(it.value().toString()))
				return QStringLiteral("unknown settings type '%1'").arg(jsonText(it.value()));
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

// Why the backup as a whole must not be restored; empty when it may. Checked
// before anything is written: every row as the restore would take it, an
// instance number listed twice, a section listed twice for one instance (or
// twice for a section that all instances share), settings of an instance the
// backup does not list, and names above the bound that creating or renaming
// an instance keeps to. A database holding any of these would start with
// rows that contradict each other.
QString checkBackup(const QJsonObject& config)
{
	for (const char* table : { INSTANCES_TABLE, SETTINGS_TABLE })
	{
		const QJsonValue rows = config.value(QLatin1String(table));
		if (!rows.isUndefined() && !rows.isArray())
			return QStringLiteral("the backup's '%1' entry is not an array").arg(QLatin1String(table));
		for (const QJsonValue& element : rows.toArray())
		{
			if (!element.isObject())
				return QStringLiteral("an entry of '%1' is not an object").arg(QLatin1String(table));
			const QString error = checkImportRow(QLatin1String(table), element.toObject());
			if (!error.isEmpty())
				return QStringLiteral("'%1': %2").arg(QLatin1String(table), error);
		}
	}

	QSet<int> instances;
	for (const QJsonValue& element : config.value(QLatin1String(INSTANCES_TABLE)).toArray())
	{
		const QJsonObject row = element.toObject();
		const int index = columnValue(row, QStringLiteral("instance")).toInt();
		if (instances.contains(index))
			return QStringLiteral("'instances': instance %1 is listed twice").arg(index);
		instances.insert(index);

		const QJsonValue name = columnValue(row, QStringLiteral("friendly_name"));
		if (!name.isUndefined() && !name.isString())
			return QStringLiteral("'instances': the name of instance %1 is no text").arg(index);
		if (name.toString().size() > InstanceTable::MAX_NAME_LENGTH)
			return QStringLiteral("'instances': the name of instance %1 is longer than %2 characters")
				.arg(index)
				.arg(InstanceTable::MAX_NAME_LENGTH);
	}

	QSet<QString> sections;
	for (const QJsonValue& element : config.value(QLatin1String(SETTINGS_TABLE)).toArray())
	{
		const QJsonObject row = element.toObject();
		const QString type = canonicalTypeName(columnValue(row, QStringLiteral("type")).toString());
		const QJsonValue instance = columnValue(row, QStringLiteral("orvexium_instance"));
		const bool global = SettingsTable::isSettingGlobal(type);
		if (!global && instance.isUndefined())
			return QStringLiteral("'settings': the '%1' settings name no instance").arg(type);
		if (!global && !instances.contains(instance.toInt()))
			return QStringLiteral("'settings': the '%1' settings of instance %2, which the backup does not list")
				.arg(type)
				.arg(instance.toInt());

		const QString key = global ? type : QStringLiteral("%1/%2").arg(type).arg(instance.toInt());
		if (sections.contains(key))
		{
			return global ? QStringLiteral("'settings': the '%1' settings are listed twice").arg(type)
						  : QStringLiteral("'settings': the '%1' settings of instance %2 are listed twice")
								.arg(type)
								.arg(instance.toInt());
		}
		sections.insert(key);
	}
	return QString();
}
}

QJsonObject DBManager::getBackup()
{
	WritesBlockedGuard guard(_writesBlocked);

	SqliteDatabase* db = getDB();
	SqliteStatement instances(db);
	instances.prepare(QStringLiteral("SELECT * FROM instances"));
	if (!instances.step())
	{
		Error(_log, "Failed to get records from instances table");
		return QJsonObject();
	}
	SqliteStatement settingsRows(db);
	settingsRows.prepare(QStringLiteral("SELECT * FROM settings"));
	if (!settingsRows.step())
	{
		Error(_log, "Failed to get records from settings table");
		return QJsonObject();
	}

	static const QStringList instanceColumns{ QStringLiteral("enabled"), QStringLiteral("friendly_name"),
		QStringLiteral("instance") };
	static const QStringList settingsColumns{ QStringLiteral("config"), QStringLiteral("orvexium_instance"),
		QStringLiteral("type") };

	QJsonArray instanceArray;
	while (instances.nextRow())
		instanceArray.append(exportRow(instances.readRow(), instanceColumns));

	QJsonArray settingsArray;
	while (settingsRows.nextRow())
	{
		const SqliteRow row = settingsRows.readRow();
		if (isSettingsTypeName(columnText(row, QStringLiteral("type"))))
			settingsArray.append(exportRow(row, settingsColumns));
	}

	QJsonObject backup;
	backup.insert(QStringLiteral("version"), QLatin1String(EXPORT_VERSION));
	backup.insert(QStringLiteral("instances"), instanceArray);
	backup.insert(QStringLiteral("settings"), settingsArray);
	return backup;
}

QString DBManager::createBackup()
{
	const QJsonObject backup = getBackup();
	// An export that failed is not written: it would pass for a backup.
	if (backup.isEmpty())
		return QString();

	const QString databasePath = getDB()->getPath();
	if (databasePath.isEmpty() || !QFileInfo::exists(databasePath))
		return QString();

	const QString name = QStringLiteral("backup_%1.json")
							 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmsszzz")));
	const QString path = QFileInfo(databasePath).absoluteDir().absoluteFilePath(name);

	// Backups hold the settings with device tokens and keys: owner-only, and
	// written through a temporary file so that a reader never sees half of one.
	QSaveFile file(path);
	if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
		return QString();
	file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
	file.write("\xEF\xBB\xBF");
	file.write(QJsonDocument(backup).toJson(QJsonDocument::Compact));
	if (!file.commit())
		return QString();
	return path;
}

QString DBManager::restoreBackup(const QJsonObject& message)
{
	const QJsonObject config = message.value(QLatin1String("config")).toObject();

	// refused before the backup file and before any write
	const QString refusal = checkBackup(config);
	if (!refusal.isEmpty())
	{
		Error(_log, "The backup is not restored: %s", QSTRING_CSTR(PeerLog::excerpt(refusal, 256)));
		return refusal;
	}

	Info(_log, "Creating DB backup first.");
	const QString backupPath = createBackup();
	if (backupPath.isEmpty())
		Warning(_log, "Could not create a backup");
	else
		Info(_log, "The backup is saved as: %s", QSTRING_CSTR(backupPath));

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
			Error(_log, "Failed to clear tables before import");
			db->rollbackTransaction();
			return QStringLiteral("Failed to clear tables before import");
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
