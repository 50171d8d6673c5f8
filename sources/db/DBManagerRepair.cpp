// The repair of the stored tables at start, and the one backup taken before
// the first repair of a run.

#include <db/DBManager.h>

#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <db/StoredRows.h>
#include <utils/Logger.h>

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>

namespace {
// Set once the backup before a repair was written in this run (or is not
// needed: a database the run created holds nothing to keep).
std::atomic<bool> s_backupDone{ false };
// Set when it could not be written: the start tries once, the saves again.
std::atomic<bool> s_backupFailed{ false };
// One backup at a time; a call that finds it written returns at once.
QMutex s_backupMutex;
// Set once the stored tables were checked in this run.
std::atomic<bool> s_tablesRepaired{ false };
}

void DBManager::resetRepairState()
{
	s_backupDone = false;
	s_backupFailed = false;
	s_tablesRepaired = false;
}

void DBManager::skipBackupBeforeRepair()
{
	s_backupDone = true;
}

bool DBManager::backupBeforeRepair(Logger* log, bool again)
{
	QMutexLocker locker(&s_backupMutex);
	if (s_backupDone || (s_backupFailed && !again))
		return s_backupDone;
	s_backupDone = writeBackupFirst(log);
	if (!s_backupDone && !s_backupFailed)
	{
		Warning(log, "No repair is stored before a backup of the database as it was: the repaired settings are used, "
					 "and stored with the first save after a backup could be written");
	}
	s_backupFailed = !s_backupDone;
	return s_backupDone;
}

bool DBManager::writeBackupFirst(Logger* log, QString* error)
{
	Info(log, "Creating DB backup first.");
	QString reason;
	const QString path = createBackup(&reason);
	if (path.isEmpty())
	{
		Warning(log, "Could not create a backup: %s", QSTRING_CSTR(reason));
		if (error != nullptr)
			*error = reason;
	}
	else
	{
		Info(log, "The backup is saved as: %s", QSTRING_CSTR(path));
	}
	return !path.isEmpty();
}

void DBManager::repairStoredTables()
{
	bool expected = false;
	if (!s_tablesRepaired.compare_exchange_strong(expected, true))
		return;

	SqliteDatabase* db = getDB();
	StoredRows::Tables tables;
	QString unreadable;
	if (!StoredRows::read(db, tables, unreadable))
	{
		Error(_log, "Could not check the stored %s table: %s", QSTRING_CSTR(unreadable), QSTRING_CSTR(db->getError()));
		return;
	}

	const StoredRows::Repair repair = StoredRows::plan(tables);
	if (repair.isEmpty())
		return;

	// the backup first, so the log says the repairs after it
	const bool kept = backupBeforeRepair(_log);
	// A hand-edited table may hold any number of odd rows: the log lists the
	// first repairs and counts the rest.
	constexpr qsizetype MAX_REPORTED = 32;
	for (const QString& line : repair.report.mid(0, MAX_REPORTED))
		Warning(_log, "%s", QSTRING_CSTR(line));
	if (repair.report.size() > MAX_REPORTED)
		Warning(_log, "%lld more repairs of the stored tables not listed",
			static_cast<long long>(repair.report.size() - MAX_REPORTED));

	if (kept)
	{
		const QString error =
			store([db, &repair](QString& failure) { return StoredRows::apply(db, repair, failure); }, Keep::AsItWas);
		if (error.isEmpty())
			return;
		Error(_log, "Could not store the repair of the tables: %s", QSTRING_CSTR(error));
	}
	// Not stored (a full disk, or no backup before it): the daemon uses only
	// these rows all the same, a backup exports only them, and the next save
	// stores the repair.
	StoredRows::holdUnappliedRepair(tables, repair);
}

bool DBManager::storeUnwritten(const StoredRows::Unwritten& held, QString& error)
{
	SqliteDatabase* db = getDB();
	if (held.tables)
	{
		StoredRows::Tables tables;
		QString unreadable;
		if (!StoredRows::read(db, tables, unreadable))
		{
			error = db->getError();
			return false;
		}
		if (!StoredRows::apply(db, StoredRows::plan(tables), error))
			return false;
	}
	// the rows of former sections the upgrade leaves out
	for (const auto& [section, instance] : held.removals)
	{
		SettingsTable table(static_cast<quint8>(std::max(instance, 0)));
		if (table.settingsRecordExists(section) && !table.deleteSettingsRecord(section))
		{
			error = table.lastError();
			return false;
		}
		StoredRows::releaseRemoval(section, instance);
	}
	for (auto it = held.sections.cbegin(); it != held.sections.cend(); ++it)
	{
		const auto& [section, instance] = it.key();
		SettingsTable table(static_cast<quint8>(std::max(instance, 0)));
		if (!table.createSettingsRecord(section, it.value()))
		{
			error = table.lastError();
			return false;
		}
	}
	return true;
}
