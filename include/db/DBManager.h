#pragma once

// The record store: the base class of every table of the settings database.
// One object is bound to one table and offers a small record API over it; each
// call runs on the calling thread's own connection. The class also knows
// where the database is and whether it may be written, and exports, writes
// and restores backups of the instances and settings tables.

#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class Logger;
class SqliteDatabase;
namespace StoredRows {
struct Unwritten;
}

// Conditions of a statement, in order. The first key is a bare column name,
// every following key carries its connective ("AND orvexium_instance").
using ConditionList = QList<QPair<QString, QVariant>>;

class DBManager
{
public:
	DBManager();
	virtual ~DBManager();

	// Where the database file is and whether it must be left untouched (then
	// every connection works on a shared in-memory copy). Called by start-up
	// before the first connection; a later call also drops the calling thread's
	// connection, so its next use opens the new target.
	static void initializeDatabase(const QFileInfo& databaseFile, bool readOnlyMode);
	static bool isReadOnlyMode();

	// Whether start-up may write the database file. Besides the operating
	// system's own check, a file without any write permission bit counts as
	// read-only also for the super-user, whom the system would let write it.
	static bool isFileWritable(const QFileInfo& file);

	// Why the file cannot serve as the settings database (it is no SQLite
	// database, or a damaged one), as SQLite says it; empty when it can, or
	// when it does not exist yet. A database that a crash left with a
	// journal is first brought back to its last commit.
	static QString databaseFileProblem(const QFileInfo& file);

	// The calling thread's connection, opened on first use.
	// Throws std::runtime_error("Failed to open database connection!").
	SqliteDatabase* getDB();

	void setTable(const QString& table);

	bool createTable(QStringList columns);
	bool createColumn(const QString& column);
	bool recordExists(const ConditionList& conditions);
	bool createRecord(const ConditionList& conditions, const QVariantMap& columns = QVariantMap());
	bool updateRecord(const ConditionList& conditions, const QVariantMap& columns);
	bool getRecord(const ConditionList& conditions, QVariantMap& results, const QStringList& fields = QStringList(),
		const QStringList& order = QStringList());
	bool getRecords(QList<QVariantMap>& results, const QStringList& fields = QStringList(),
		const QStringList& order = QStringList());
	bool deleteRecord(const ConditionList& conditions);
	// SQLite's text for the last operation of this object that failed (since
	// the last store began its change). Kept here: the rollback that follows
	// a failed write clears the connection's own.
	QString lastError() const;

	// What a write keeps before it changes anything.
	enum class Keep
	{
		// Nothing: a change a client asked for by name (a section, an
		// instance, a token, the password) replaces only what it names.
		Nothing,
		// The run's one backup of the database as it was, before the first
		// repair or upgrade of stored data (see backupBeforeRepair).
		AsItWas,
		// A backup of the tables as they are now: a restore replaces them all.
		AsItIs,
	};

	// The one way the stored tables are written. `change` runs in one
	// transaction of the calling thread's connection, so all of it is stored
	// or nothing (after a failure, a crash or a kill); it returns false with
	// the reason (the database's own words for the statement that failed).
	// A change that replaces or removes rows on the daemon's own account (a
	// repair, an upgrade) or wholesale (a restore) names with `keep` the
	// backup that holds them: it is written under the transaction's write
	// lock before anything changes, so it holds what the change finds, and
	// without it nothing is written. The backup is logged on `log` (the
	// "DB" logger when null). Empty on success; else why nothing was stored:
	// the database's words (for the change, the begin or the commit), or
	// why the backup could not be written.
	QString store(const std::function<bool(QString& error)>& change, Keep keep = Keep::Nothing, Logger* log = nullptr);

	// Export of the tables "instances" and "settings" as the daemon uses them
	// (see StoredRows: a restore always takes it back); empty when unreadable.
	QJsonObject getBackup();
	// Writes the tables as they are stored (see StoredRows::storedDocument) as
	// "backup_<local time>.json" beside the database file, whole or not at
	// all: the copy taken before a repair or a restore. The full path, or
	// empty when nothing was written (`error`, when given, then says why).
	QString createBackup(QString* error = nullptr);
	// Replaces both tables by the backup under the message's "config" member in
	// one transaction, after a backup of the tables as they are (when that
	// cannot be written, nothing is restored); empty on success, else the
	// error text (one line per fault when the backup itself is refused). A
	// backup is stored data of this program: it is taken as the start would
	// take it (see StoredRows and SettingsCheck), repaired the same way, and
	// `repairs` (when given) gets one line per repair. Refused is what cannot
	// be a backup of this program (StoredRows::BackupRows), and a restore in
	// read-only mode, where the restored tables would be gone when the
	// program ends.
	QString restoreBackup(const QJsonObject& message, QStringList* repairs = nullptr);

	// The backup taken before the first repair of stored data, logged on
	// `log`: once per database in a run, and none for a database the run
	// created (skipBackupBeforeRepair). Whether the database as it was is
	// kept (this backup, or an earlier one of the run, was written, or none
	// is needed): no repair is stored before (store with Keep::AsItWas asks
	// it). One that could not be written is tried again only when asked
	// `again` (by a save: the start tries once).
	bool backupBeforeRepair(Logger* log, bool again = false);
	static void skipBackupBeforeRepair();

	// Brings the tables "instances" and "settings" to what the daemon uses
	// (see StoredRows), once per database in a run, after the backup before a
	// repair; each repair is reported once. A repair that cannot be stored
	// yet is held (StoredRows::holdUnappliedRepair).
	void repairStoredTables();

	// Stores the repairs held since the start (StoredRows::allUnwritten): the
	// repair of the tables, planned anew on the tables as they are now, the
	// removals of the upgrade, and every held section, of every instance.
	// Runs inside the caller's store, after backupBeforeRepair; false with
	// SQLite's error text when a write fails. What is written is no longer held.
	bool storeUnwritten(const StoredRows::Unwritten& held, QString& error);

protected:
	Logger* _log;
	QString _table;
	// While set, every write of this object is refused silently.
	bool _writesBlocked = false;
	QString _lastError;

private:
	bool restoreTable(SqliteDatabase* db, const QString& table, const QJsonValue& rows, QString& error);
	// A new database file: the run's backup and repair are due again.
	static void resetRepairState();
	// Writes the backup taken before a repair or a restore, logged on `log`;
	// false (with the reason in `error`) when none could be written.
	bool writeBackupFirst(Logger* log, QString* error = nullptr);
};
