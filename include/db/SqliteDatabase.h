#pragma once

// One SQLite connection. Each thread that touches the settings database owns
// exactly one (DBManager::getDB keeps it in thread-local storage); a connection
// is never handed to another thread.

#include <QString>

struct sqlite3;

class SqliteDatabase
{
public:
	// In read-only mode the connection works on a shared in-memory copy of the
	// file at `path`; the file itself is only ever read.
	SqliteDatabase(const QString& path, bool readOnly);
	~SqliteDatabase();

	SqliteDatabase(const SqliteDatabase&) = delete;
	SqliteDatabase& operator=(const SqliteDatabase&) = delete;

	bool open();

	bool tableExists(const QString& table);
	bool columnExists(const QString& table, const QString& column);

	// SQLite's message for the connection's last error; empty when there is none.
	QString getError() const;

	bool beginTransaction();
	bool commitTransaction();
	bool rollbackTransaction();
	// How many transactions are open on this connection (inner ones are savepoints).
	int transactionDepth() const;

	QString getPath() const;
	bool isReadOnly() const;

	sqlite3* handle() const;

private:
	bool openFile();
	bool openSharedMemory();
	bool execute(const char* sql);
	bool dropEndedTransaction();
	bool anyRow(const QString& query);

	bool _readOnly;
	QString _path;
	sqlite3* _handle = nullptr;
	int _transactionDepth = 0;
};
