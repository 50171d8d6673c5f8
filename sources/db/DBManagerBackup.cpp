// Export, backup file and restore of the tables "instances" and "settings".

#include <db/DBManager.h>

#include <base/SettingsCheck.h>
#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>
#include <db/StoredRows.h>
#include <utils/FileUtils.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

namespace {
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

// The rows a restore writes are those of StoredRows::checkBackup: texts and
// whole numbers.
QVariant importValue(const QJsonValue& value)
{
	return value.isString() ? QVariant(value.toString()) : QVariant(value.toInt());
}

QString quotedIdentifier(QString name)
{
	return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// The repairs of a restore in the log: the first ones, then their count.
void logRepairs(Logger* log, const QStringList& repairs)
{
	constexpr qsizetype MAX_LOGGED = 100;
	const qsizetype shown = std::min(repairs.size(), MAX_LOGGED);
	for (qsizetype i = 0; i < shown; ++i)
		Warning(log, "Repaired in the restored backup: %s", QSTRING_CSTR(PeerLog::excerpt(repairs.at(i), 512)));
	if (repairs.size() > shown)
		Warning(log, "Repaired in the restored backup: %lld more repairs not listed",
			static_cast<long long>(repairs.size() - shown));
}

} // namespace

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
	return StoredRows::withUnwritten(StoredRows::exportDocument(tables, StoredRows::plan(tables)));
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

QString DBManager::restoreBackup(const QJsonObject& message, QStringList* repairs)
{
	// the restored tables would live in memory only and be gone when the program ends
	if (isReadOnlyMode())
	{
		const QString refusal = QStringLiteral("The settings database is read-only (its file cannot be written): a "
											   "restored backup would be lost when the program ends");
		Error(_log, "The backup is not restored: %s", QSTRING_CSTR(refusal));
		return refusal;
	}

	// A backup is stored data of this program: it is taken as the start would
	// take it, repaired the same way. Refused, before the backup file and
	// before any write, is only what cannot be a backup of this program.
	const StoredRows::BackupRows rows = StoredRows::checkBackup(message.value(QLatin1String("config")).toObject());
	if (!rows.refusals.isEmpty())
	{
		// one line, whatever the backup holds; the reply names every fault
		const QStringList problems = SettingsCheck::listed(rows.refusals, QStringLiteral("faults"));
		Error(_log, "The backup is not restored: %s%s", QSTRING_CSTR(PeerLog::excerpt(problems.first(), 256)),
			QSTRING_CSTR(rows.refusals.size() > 1 ? QStringLiteral(" (and %1 more faults)").arg(rows.refusals.size() - 1)
												  : QString()));
		return problems.join(QLatin1Char('\n'));
	}
	QStringList repaired = rows.repairs;
	const QJsonObject config = SettingsCheck::repairBackupSettings(rows.document, repaired);

	// No write of this object may interleave with the restore.
	WritesBlockedGuard guard(_writesBlocked);

	// Both tables are replaced in one transaction, after a backup of them as
	// they are: without that backup nothing is restored.
	SqliteDatabase* db = getDB();
	const QString error = store(
		[this, db, &config](QString& failure) {
			SqliteStatement clearInstances(db);
			SqliteStatement clearSettings(db);
			const bool cleared = clearInstances.prepare(QStringLiteral("DELETE FROM instances"))
				&& clearSettings.prepare(QStringLiteral("DELETE FROM settings")) && clearSettings.step()
				&& clearInstances.step();
			if (!cleared)
			{
				// a full disk, a data folder that became read-only: SQLite says which
				failure = QStringLiteral("Failed to clear tables before import: ") + db->getError();
				return false;
			}
			for (const char* table : { INSTANCES_TABLE, SETTINGS_TABLE })
			{
				const QString tableName = QLatin1String(table);
				QString reason;
				if (!restoreTable(db, tableName, config.value(tableName), reason))
				{
					failure = QStringLiteral("Failed to create record in table '%1': %2").arg(tableName, reason);
					return false;
				}
			}
			return true;
		},
		Keep::AsItIs);
	if (!error.isEmpty())
	{
		Error(_log, "The backup is not restored: %s", QSTRING_CSTR(error));
		return error;
	}

	// the restored rows are what the next start uses
	StoredRows::releaseAllUnwritten();
	logRepairs(_log, repaired);
	if (repairs != nullptr)
		*repairs = repaired;

	// The restored tables are final for this run: the program restarts.
	guard.keepBlocked();
	return QString();
}

bool DBManager::restoreTable(SqliteDatabase* db, const QString& table, const QJsonValue& rows, QString& error)
{
	// the rows as StoredRows::checkBackup left them: objects of the table's own columns
	const QJsonArray array = rows.toArray();
	for (const QJsonValue& element : array)
	{
		const QJsonObject row = element.toObject();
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
