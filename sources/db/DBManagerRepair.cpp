// The repair of the stored tables at start, and the one backup taken before
// the first repair of a run.

#include <db/DBManager.h>

#include <db/SqliteDatabase.h>
#include <db/StoredRows.h>
#include <utils/Logger.h>

#include <atomic>

namespace {
// Set once the backup before a repair was written in this run (or is not
// needed: a database the run created holds nothing to keep).
std::atomic<bool> s_backupDone{ false };
// Set once the stored tables were checked in this run.
std::atomic<bool> s_tablesRepaired{ false };
}

void DBManager::resetRepairState()
{
	s_backupDone = false;
	s_tablesRepaired = false;
}

void DBManager::skipBackupBeforeRepair()
{
	s_backupDone = true;
}

void DBManager::backupBeforeRepair(Logger* log)
{
	bool expected = false;
	if (s_backupDone.compare_exchange_strong(expected, true))
		writeBackupFirst(log);
}

void DBManager::writeBackupFirst(Logger* log)
{
	Info(log, "Creating DB backup first.");
	QString error;
	const QString path = createBackup(&error);
	if (path.isEmpty())
		Warning(log, "Could not create a backup: %s", QSTRING_CSTR(error));
	else
		Info(log, "The backup is saved as: %s", QSTRING_CSTR(path));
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

	backupBeforeRepair(_log);
	// A hand-edited table may hold any number of odd rows: the log lists the
	// first repairs and counts the rest.
	constexpr qsizetype MAX_REPORTED = 32;
	for (const QString& line : repair.report.mid(0, MAX_REPORTED))
		Warning(_log, "%s", QSTRING_CSTR(line));
	if (repair.report.size() > MAX_REPORTED)
		Warning(_log, "%lld more repairs of the stored tables not listed",
			static_cast<long long>(repair.report.size() - MAX_REPORTED));

	// Where the repair cannot be written (a full disk, read-only data), the
	// daemon still uses only these rows, and a backup exports only them.
	QString error;
	if (!StoredRows::apply(db, repair, error))
		Error(_log, "Could not store the repair of the tables: %s", QSTRING_CSTR(error));
}
