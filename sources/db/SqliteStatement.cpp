/*
 * Runs one prepared SQL statement at a time on the connection of a SqliteDatabase. Callers go
 * through prepare(), the bind calls in placeholder order, step(), then nextRow() and readRow() in
 * a loop. The result code of the latest step is shared state: it decides whether a row can be
 * read. The database is only pointed to, so it must outlive the statement.
 */
#include <db/SqliteStatement.h>

#include <db/SqliteDatabase.h>

#include <sqlite3.h>

SqliteStatement::SqliteStatement(SqliteDatabase* database)
	: _database(database)
{
}

SqliteStatement::~SqliteStatement()
{
	finalize();
}

void SqliteStatement::finalize()
{
	if (_handle != nullptr)
	{
		sqlite3_finalize(_handle);
		// Cleared so that a later prepare() or the destructor does not finalize the same handle
		// twice.
		_handle = nullptr;
	}
}

bool SqliteStatement::prepare(const QString& sql)
{
	finalize();
	_bindIndex = 1;
	_rowCounter = 0;
	// Neither SQLITE_ROW nor SQLITE_DONE, so nextRow() and readRow() yield nothing until step()
	// has run.
	_lastResult = 1;

	const QByteArray text = sql.toUtf8();
	return sqlite3_prepare_v2(_database->handle(), text.constData(), static_cast<int>(text.size()), &_handle, nullptr)
		== SQLITE_OK;
}

bool SqliteStatement::bindInt(int value)
{
	return sqlite3_bind_int(_handle, _bindIndex++, value) == SQLITE_OK;
}

bool SqliteStatement::bindDouble(double value)
{
	return sqlite3_bind_double(_handle, _bindIndex++, value) == SQLITE_OK;
}

bool SqliteStatement::bindBlob(const QByteArray& value)
{
	return sqlite3_bind_blob(_handle, _bindIndex++, value.constData(), static_cast<int>(value.size()), SQLITE_TRANSIENT)
		== SQLITE_OK;
}

bool SqliteStatement::bindText(const QString& value)
{
	const QByteArray text = value.toUtf8();
	// SQLITE_TRANSIENT makes SQLite copy the bytes, as the local buffer is gone before step()
	// runs.
	return sqlite3_bind_text(_handle, _bindIndex++, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
		== SQLITE_OK;
}

bool SqliteStatement::bindVariant(const QVariant& value)
{
	switch (value.typeId())
	{
	case QMetaType::Bool:
	case QMetaType::Int:
	case QMetaType::UInt:
		return bindInt(value.toInt());
	case QMetaType::Double:
		return bindDouble(value.toDouble());
	case QMetaType::QByteArray:
		return bindBlob(value.toByteArray());
	// Other types, qint64 included, are bound as text.
	default:
		return bindText(value.toString());
	}
}

bool SqliteStatement::step()
{
	_lastResult = sqlite3_step(_handle);
	// A statement without rows also succeeds, so true does not mean that a row is there.
	return _lastResult == SQLITE_ROW || _lastResult == SQLITE_DONE;
}

bool SqliteStatement::nextRow()
{
	// With two rows, calls one and two return true; the third steps to SQLITE_DONE and returns
	// false.
	++_rowCounter;
	// The first call reports the row that step() already fetched. Once the
	// statement is done it is never stepped again: SQLite would rerun it.
	if (_rowCounter > 1 && _lastResult == SQLITE_ROW)
		_lastResult = sqlite3_step(_handle);
	return _lastResult == SQLITE_ROW;
}

SqliteRow SqliteStatement::readRow() const
{
	SqliteRow row;
	if (_handle == nullptr || _lastResult != SQLITE_ROW)
		return row;

	const int count = sqlite3_column_count(_handle);
	for (int i = 0; i < count; ++i)
	{
		const QString name = QString::fromUtf8(sqlite3_column_name(_handle, i));
		switch (sqlite3_column_type(_handle, i))
		{
		case SQLITE_INTEGER:
			// Reads 32 bits: a wider integer has to be selected as text, as StoredRows does with
			// rowids.
			row.append(name, sqlite3_column_int(_handle, i));
			break;
		case SQLITE_FLOAT:
			row.append(name, sqlite3_column_double(_handle, i));
			break;
		case SQLITE_TEXT:
		{
			const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(_handle, i));
			row.append(name, QString::fromUtf8(text, sqlite3_column_bytes(_handle, i)));
			break;
		}
		case SQLITE_BLOB:
		{
			const auto* data = static_cast<const char*>(sqlite3_column_blob(_handle, i));
			row.append(name, QByteArray(data, sqlite3_column_bytes(_handle, i)));
			break;
		}
		default:
			row.append(name, QVariant());
			break;
		}
	}
	return row;
}

bool SqliteStatement::exec(const QString& sql)
{
	return sqlite3_exec(_database->handle(), sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}
