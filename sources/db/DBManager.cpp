/*
 * Runs the SQL for the table classes: it builds statements from names and conditions, binds the
 * values and turns rows into maps. A thread gets its own connection on first use, for the file set
 * by initializeDatabase(), which therefore has to come first. The methods that change tables or
 * records return false while _writesBlocked is set, and failed statements leave their text in
 * _lastError. store() runs a caller's change in one transaction, after a backup where asked, and
 * returns an empty text on success.
 */
#include <db/DBManager.h>

#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>
#include <db/StoredRows.h>
#include <utils/Logger.h>

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// What getDB() opens. Threads share this one setting under targetMutex, while each has a
// connection of its own.
struct DatabaseTarget
{
	QFileInfo file;
	bool readOnly = false;
};

QMutex targetMutex;
DatabaseTarget target;

// The calling thread's connection; closed when the thread ends.
thread_local std::unique_ptr<SqliteDatabase> threadConnection;

// Returns a copy, so the lock is not held while a database is being opened.
DatabaseTarget currentTarget()
{
	QMutexLocker locker(&targetMutex);
	return target;
}

// "WHERE a=? AND b=?" for the conditions; empty without conditions.
QString whereText(const ConditionList& conditions)
{
	if (conditions.isEmpty())
		return QString();

	QStringList terms;
	terms.reserve(conditions.size());
	// The terms are joined by a blank alone, so the second and later names must bring their own
	// AND: "a" and "AND b" give "WHERE a=? AND b=?".
	for (const auto& condition : conditions)
		terms.append(condition.first + QStringLiteral("=?"));
	return QStringLiteral("WHERE ") + terms.join(QLatin1Char(' '));
}

// Values go to the placeholders by position, so they are bound in the order in which whereText()
// wrote the terms.
void bindConditions(SqliteStatement& statement, const ConditionList& conditions)
{
	for (const auto& condition : conditions)
		statement.bindVariant(condition.second);
}

// A QVariantMap iterates in key order, the same order in which updateRecord() writes its SET
// terms.
void bindColumns(SqliteStatement& statement, const QVariantMap& columns)
{
	for (auto it = columns.cbegin(); it != columns.cend(); ++it)
		statement.bindVariant(it.value());
}

QString fieldText(const QStringList& fields)
{
	return fields.isEmpty() ? QStringLiteral("*") : fields.join(QStringLiteral(", "));
}

// Starts with a blank so that it can follow the table name directly: "a", "b DESC" give " ORDER BY
// a, b DESC".
QString orderText(const QStringList& order)
{
	return order.isEmpty() ? QString() : QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
}

// Columns that share a name end up as one entry with the value of the last.
QVariantMap rowToMap(const SqliteRow& row)
{
	QVariantMap map;
	for (int i = 0; i < row.columnCount(); ++i)
		map.insert(row.columnName(i), row.columnValue(i));
	return map;
}
}

DBManager::DBManager()
	: _log(Logger::getInstance(QStringLiteral("DB"), Logger::INFO))
{
}

DBManager::~DBManager() = default;

// Call it before other threads use the database: just the calling thread's connection is dropped,
// and a thread that already has one keeps it. The target is set first, so the next getDB() here
// opens the new file.
void DBManager::initializeDatabase(const QFileInfo& databaseFile, bool readOnlyMode)
{
	{
		QMutexLocker locker(&targetMutex);
		target.file = databaseFile;
		target.readOnly = readOnlyMode;
	}
	threadConnection.reset();
	resetRepairState();
	// what was held for the database used before
	StoredRows::releaseAllUnwritten();
}

bool DBManager::isReadOnlyMode()
{
	return currentTarget().readOnly;
}

bool DBManager::isFileWritable(const QFileInfo& file)
{
	if (!file.isWritable())
		return false;
#ifdef Q_OS_UNIX
	// The system lets the super-user write any file; a file that grants no
	// write permission to anyone is meant to stay unchanged all the same.
	if (::geteuid() == 0)
	{
		struct stat status;
		if (::stat(QFile::encodeName(file.absoluteFilePath()).constData(), &status) != 0)
			return false;
		// The three bits together are 0222. Mode 0444 leaves 0 and counts as not writable even for
		// the super-user; 0644 leaves 0200 and counts as writable.
		return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
	}
#endif
	return true;
}

// Reports damage and nothing else: a missing or empty file, one that cannot be opened or one that
// stays locked gives an empty text. The check has a connection of its own and does not touch the
// thread's.
QString DBManager::databaseFileProblem(const QFileInfo& file)
{
	if (!file.exists() || file.size() == 0)
		return QString();

	// Written where it may be: a journal left by a kill is rolled back on the first read.
	const int flags = isFileWritable(file) ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
	sqlite3* handle = nullptr;
	QString problem;
	if (sqlite3_open_v2(QFile::encodeName(file.absoluteFilePath()).constData(), &handle, flags, nullptr) == SQLITE_OK)
	{
		sqlite3_busy_timeout(handle, 1000);
		sqlite3_stmt* statement = nullptr;
		int result = sqlite3_prepare_v2(handle, "PRAGMA quick_check;", -1, &statement, nullptr);
		if (result == SQLITE_OK)
		{
			// quick_check gives the single row "ok" for a sound file and rows that describe the
			// faults otherwise, so the first row decides.
			result = sqlite3_step(statement);
			if (result == SQLITE_ROW)
			{
				const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
				if (text == nullptr || qstrcmp(text, "ok") != 0)
					problem = QStringLiteral("database disk image is malformed");
			}
		}
		// The low byte is the primary code: SQLITE_CORRUPT_VTAB, 267, becomes 11, SQLITE_CORRUPT.
		// Code and message are read before finalize and close, while they still belong to the
		// failed call.
		const int code = sqlite3_errcode(handle) & 0xff;
		if (problem.isEmpty() && (code == SQLITE_NOTADB || code == SQLITE_CORRUPT))
			problem = QString::fromUtf8(sqlite3_errmsg(handle));
		sqlite3_finalize(statement);
	}
	// SQLite can hand out a handle even when opening failed, so it is closed on both paths; null
	// is allowed.
	sqlite3_close_v2(handle);
	return problem;
}

// The connection belongs to the calling thread and is shared by the DBManager objects used on it.
// Do not delete the pointer, pass it to another thread or keep it across initializeDatabase(). A
// failure throws, so callers need no test for null.
SqliteDatabase* DBManager::getDB()
{
	if (threadConnection)
		return threadConnection.get();

	const DatabaseTarget current = currentTarget();
	const QString path = current.file.absoluteFilePath();
	auto database = std::make_unique<SqliteDatabase>(path, current.readOnly);
	if (path.isEmpty() || !database->open())
	{
		const QString reason = path.isEmpty() ? QStringLiteral("The database file is not set") : database->getError();
		Error(_log, "%s", QSTRING_CSTR(reason));
		// The failed connection is not kept: the next call tries again.
		throw std::runtime_error("Failed to open database connection!");
	}

	Info(_log, "Database opened: %s", QSTRING_CSTR(path));
	threadConnection = std::move(database);
	return threadConnection.get();
}

void DBManager::setTable(const QString& table)
{
	_table = table;
}

// A new table is created with the first column alone, which is taken off the list, and the rest
// are added one by one; an existing table gets the columns it lacks. For the nine columns of
// AuthTable that makes one CREATE TABLE and eight ALTER TABLE. A column that fails does not stop
// the next, but makes the result false.
bool DBManager::createTable(QStringList columns)
{
	if (_writesBlocked)
		return false;

	if (columns.isEmpty())
	{
		Error(_log, "Empty tables aren't supported!");
		return false;
	}

	SqliteDatabase* db = getDB();
	if (!db->tableExists(_table))
	{
		SqliteStatement statement(db);
		if (!statement.exec(QStringLiteral("CREATE TABLE %1 ( %2 )").arg(_table, columns.takeFirst())))
		{
			_lastError = db->getError();
			Error(_log, "Failed to create table: '%s' Error: %s", QSTRING_CSTR(_table), QSTRING_CSTR(db->getError()));
			return false;
		}
	}

	bool result = true;
	for (const QString& column : std::as_const(columns))
	{
		// The name is the text before the first blank: "last_use TEXT" gives "last_use".
		const QString name = column.section(QLatin1Char(' '), 0, 0);
		if (!db->columnExists(_table, name) && !createColumn(column))
			result = false;
	}
	return result;
}

// Rows that already exist hold NULL in the new column unless its definition names a default.
bool DBManager::createColumn(const QString& column)
{
	if (_writesBlocked)
		return false;

	SqliteDatabase* db = getDB();
	SqliteStatement statement(db);
	if (!statement.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(_table, column)))
	{
		_lastError = db->getError();
		Error(_log, "Failed to create column: '%s' in table: '%s' Error: %s", QSTRING_CSTR(column), QSTRING_CSTR(_table),
			QSTRING_CSTR(db->getError()));
		return false;
	}
	return true;
}

// False means no match, no conditions or a failed query. lastError() tells the last case apart
// only if it was empty before, as it is when a change in store() begins.
bool DBManager::recordExists(const ConditionList& conditions)
{
	if (conditions.isEmpty())
		return false;

	SqliteDatabase* db = getDB();
	const QString where = whereText(conditions);
	SqliteStatement statement(db);
	statement.prepare(QStringLiteral("SELECT * FROM %1 %2").arg(_table, where));
	bindConditions(statement, conditions);
	if (!statement.step())
	{
		_lastError = db->getError();
		Error(_log, "Failed recordExists(): '%s' in table: '%s' Error: %s", QSTRING_CSTR(where), QSTRING_CSTR(_table),
			QSTRING_CSTR(db->getError()));
		return false;
	}
	// step() succeeds for a query without rows too; whether there is a match shows here.
	return statement.nextRow();
}

// Inserts a row or, if the conditions already match one, updates it. The conditions become columns
// of the new row: the condition user=x with the column salt=y inserts both salt and user.
bool DBManager::createRecord(const ConditionList& conditions, const QVariantMap& columns)
{
	if (_writesBlocked)
		return false;

	if (recordExists(conditions))
	{
		// With nothing to set, an UPDATE would have an empty SET list, which is a syntax error.
		if (columns.isEmpty())
			return true;
		return updateRecord(conditions, columns);
	}

	// keys() and values() of a map share one order, so each name keeps the same index as its
	// value.
	QStringList names = columns.keys();
	QVariantList values = columns.values();
	for (const auto& condition : conditions)
	{
		// Later conditions carry an AND for whereText(), which a column list must not have. "AND
		// b" becomes " b", and the blank does no harm.
		names.append(QString(condition.first).remove(QStringLiteral("AND")));
		values.append(condition.second);
	}
	const QStringList placeholders(values.size(), QStringLiteral("?"));
	const QString nameText = names.join(QStringLiteral(", "));

	SqliteDatabase* db = getDB();
	SqliteStatement statement(db);
	statement.prepare(QStringLiteral("INSERT INTO %1 ( %2 ) VALUES ( %3 )")
						  .arg(_table, nameText, placeholders.join(QStringLiteral(", "))));
	for (const QVariant& value : std::as_const(values))
		statement.bindVariant(value);
	if (!statement.step())
	{
		_lastError = db->getError();
		Error(_log, "Failed to create record: '%s' in table: '%s' Error: %s", QSTRING_CSTR(nameText),
			QSTRING_CSTR(_table), QSTRING_CSTR(db->getError()));
		return false;
	}
	return true;
}

// columns must not be empty. Empty conditions change all rows, and conditions that match no row
// still give true. Called from a change in store(), this begins its transaction inside the one
// store() holds.
bool DBManager::updateRecord(const ConditionList& conditions, const QVariantMap& columns)
{
	if (_writesBlocked)
		return false;

	SqliteDatabase* db = getDB();
	if (!db->beginTransaction())
	{
		_lastError = db->getError();
		Error(_log, "Could not create a DB transaction. Error: %s", QSTRING_CSTR(db->getError()));
		return false;
	}

	QStringList terms;
	for (auto it = columns.cbegin(); it != columns.cend(); ++it)
		terms.append(it.key() + QStringLiteral("=?"));
	const QString where = whereText(conditions);

	{
		SqliteStatement statement(db);
		statement.prepare(
			QStringLiteral("UPDATE %1 SET %2 %3").arg(_table, terms.join(QStringLiteral(", ")), where));
		// SET stands before WHERE in the text, so the columns are bound before the conditions.
		// Swapped, the values would land in the wrong places.
		bindColumns(statement, columns);
		bindConditions(statement, conditions);
		if (!statement.step())
		{
			_lastError = db->getError();
			Error(_log, "Failed to update record: '%s' in table: '%s' Error: %s", QSTRING_CSTR(where),
				QSTRING_CSTR(_table), QSTRING_CSTR(db->getError()));
			db->rollbackTransaction();
			return false;
		}
	}

	// The statement was destroyed at the end of its block, so it is finished before the commit.
	if (!db->commitTransaction())
	{
		_lastError = db->getError();
		Error(_log, "Could not commit the DB transaction. Error: %s", QSTRING_CSTR(db->getError()));
		db->rollbackTransaction();
		return false;
	}
	return true;
}

// Reads the first row that matches. No match also returns true and leaves results as it was, so
// callers test for an empty map. Entries already in results stay unless a column has the same
// name.
bool DBManager::getRecord(
	const ConditionList& conditions, QVariantMap& results, const QStringList& fields, const QStringList& order)
{
	const QString where = conditions.isEmpty() ? QString() : QStringLiteral(" ") + whereText(conditions);

	SqliteDatabase* db = getDB();
	SqliteStatement statement(db);
	statement.prepare(QStringLiteral("SELECT %1 FROM %2%3%4").arg(fieldText(fields), _table, where, orderText(order)));
	bindConditions(statement, conditions);
	if (!statement.step())
	{
		_lastError = db->getError();
		Error(_log, "Failed to get record: '%s' in table: '%s' Error: %s", QSTRING_CSTR(where), QSTRING_CSTR(_table),
			QSTRING_CSTR(db->getError()));
		return false;
	}

	if (statement.nextRow())
	{
		const SqliteRow row = statement.readRow();
		for (int i = 0; i < row.columnCount(); ++i)
			results.insert(row.columnName(i), row.columnValue(i));
	}
	return true;
}

// The rows are appended; results is not cleared first.
bool DBManager::getRecords(QList<QVariantMap>& results, const QStringList& fields, const QStringList& order)
{
	const QString fieldList = fieldText(fields);

	SqliteDatabase* db = getDB();
	SqliteStatement statement(db);
	statement.prepare(QStringLiteral("SELECT %1 FROM %2%3").arg(fieldList, _table, orderText(order)));
	if (!statement.step())
	{
		_lastError = db->getError();
		Error(_log, "Failed to get records: '%s' in table: '%s' Error: %s", QSTRING_CSTR(fieldList),
			QSTRING_CSTR(_table), QSTRING_CSTR(db->getError()));
		return false;
	}

	while (statement.nextRow())
		results.append(rowToMap(statement.readRow()));
	return true;
}

bool DBManager::deleteRecord(const ConditionList& conditions)
{
	if (_writesBlocked)
		return false;

	if (conditions.isEmpty())
	{
		Error(_log, "Oops, a deleteRecord() call wants to delete the entire table (%s)! Denied it", QSTRING_CSTR(_table));
		return false;
	}

	// A DELETE that matches nothing succeeds in SQL, so this check is what makes the result false
	// for a record that is not there.
	if (!recordExists(conditions))
		return false;

	SqliteDatabase* db = getDB();
	const QString where = whereText(conditions);
	SqliteStatement statement(db);
	statement.prepare(QStringLiteral("DELETE FROM %1 %2").arg(_table, where));
	bindConditions(statement, conditions);
	if (!statement.step())
	{
		_lastError = db->getError();
		Error(_log, "Failed to delete record: '%s' in table: '%s' Error: %s", QSTRING_CSTR(where), QSTRING_CSTR(_table),
			QSTRING_CSTR(db->getError()));
		return false;
	}
	return true;
}

// Text of the last failure noted by this object. A later success does not clear it; store() does
// so before it runs a change.
QString DBManager::lastError() const
{
	return _lastError;
}

// Returns an empty text once the change is committed, otherwise the reason, with the transaction
// rolled back. change returns true to commit, and what it wrote to error is then ignored. It may
// call the other methods here: on the same thread they use the same connection and so run inside
// this transaction. getDB() can throw before anything has begun.
QString DBManager::store(const std::function<bool(QString& error)>& change, Keep keep, Logger* log)
{
	SqliteDatabase* db = getDB();
	// The write lock first: the backup then holds what the change finds,
	// whatever another connection wanted to write meanwhile.
	if (!db->beginTransaction())
	{
		const QString error = db->getError();
		Error(_log, "Could not create a DB transaction. Error: %s", QSTRING_CSTR(error));
		return error;
	}

	QString error;
	// A backup that cannot be written leaves a text in error, and the change is then not run. A
	// keep value other than these two skips the backup.
	if (keep == Keep::AsItWas && !backupBeforeRepair(log != nullptr ? log : _log))
	{
		error = QStringLiteral("no backup of the database as it was could be written first");
	}
	else if (keep == Keep::AsItIs)
	{
		QString reason;
		if (!writeBackupFirst(log != nullptr ? log : _log, &reason))
			error = QStringLiteral("Could not write a backup of the database to disk first (%1): nothing was changed").arg(reason);
	}

	if (error.isEmpty())
	{
		// what fails in this change is this change's
		_lastError.clear();
		// A failed change takes the first text there is: its own, the connection's, then a fixed
		// one. The result must not stay empty, since callers such as answered() read that as
		// success.
		if (!change(error))
		{
			// a statement that failed: its own words, unless the change gave others
			if (error.isEmpty())
				error = db->getError();
			if (error.isEmpty())
				error = QStringLiteral("the change could not be written");
		}
		else if (!db->commitTransaction())
		{
			error = db->getError();
			Error(_log, "Could not commit the DB transaction. Error: %s", QSTRING_CSTR(error));
		}
		else
		{
			return QString();
		}
	}
	// Failed backups, changes and commits all end here, so the transaction does not stay open on
	// the thread's connection.
	db->rollbackTransaction();
	return error;
}
