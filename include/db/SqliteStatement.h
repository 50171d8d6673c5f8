#pragma once

// A prepared statement on one connection, and the rows it reads.
//
// Calling order of a query: prepare, bind every value in placeholder order,
// step once (false: the statement failed, see SqliteDatabase::getError), then
// `while (nextRow()) readRow();`.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

struct sqlite3_stmt;
class SqliteDatabase;

// One result row: (column name, value) pairs in the statement's column order.
// INTEGER -> int, FLOAT -> double, TEXT -> QString, BLOB -> QByteArray,
// NULL -> an invalid QVariant.
class SqliteRow
{
public:
	int columnCount() const { return static_cast<int>(_columns.size()); }
	QString columnName(int index) const { return _columns.at(index).first; }
	QVariant columnValue(int index) const { return _columns.at(index).second; }

	void append(const QString& name, const QVariant& value) { _columns.append({ name, value }); }

private:
	QList<QPair<QString, QVariant>> _columns;
};

class SqliteStatement
{
public:
	explicit SqliteStatement(SqliteDatabase* database);
	~SqliteStatement();

	SqliteStatement(const SqliteStatement&) = delete;
	SqliteStatement& operator=(const SqliteStatement&) = delete;

	bool prepare(const QString& sql);

	// Each bind uses the current bind index and advances it. Blobs and texts are
	// copied by SQLite, so the arguments may die right after the call.
	bool bindInt(int value);
	bool bindDouble(double value);
	bool bindBlob(const QByteArray& value);
	bool bindText(const QString& value);
	// Chooses the bind call by the variant's type: bool, int and unsigned int as
	// integers, double as real, QByteArray as blob, everything else as its text.
	bool bindVariant(const QVariant& value);

	// The one step after binding; true for a row or for completion.
	bool step();
	bool nextRow();
	SqliteRow readRow() const;

	// Runs SQL text directly on the connection; the prepared statement is untouched.
	bool exec(const QString& sql);

	// Finalizes the prepared statement now instead of in the destructor.
	void finalize();

private:
	SqliteDatabase* _database;
	sqlite3_stmt* _handle = nullptr;
	int _bindIndex = 1;
	int _rowCounter = 0;
	int _lastResult = 1;
};
