#include <db/SqliteDatabase.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <sqlite3.h>

namespace {
// Every connection of the process that opens this name shares one in-memory database.
constexpr const char* SHARED_MEMORY_URI = "file:orvexium?mode=memory&cache=shared";
constexpr int BUSY_TIMEOUT_MS = 1000;

// Serialises the opening of read-only connections, so that only the first one
// copies the file into the shared in-memory database.
QMutex& openMutex()
{
	static QMutex mutex;
	return mutex;
}

int recordRow(void* arrived, int, char**, char**)
{
	*static_cast<bool*>(arrived) = true;
	return 0;
}

constexpr QFileDevice::Permissions OWNER_ONLY_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions OWNER_ONLY_DIR =
	QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// The database holds device tokens and keys: a new file and its directory are
// created owner-only. SQLite gives its journal files the database file's mode.
void prepareNewDatabaseFile(const QString& path)
{
	const QFileInfo info(path);
	if (info.exists())
		return;

	const QString dir = info.absolutePath();
	if (QDir().mkpath(dir))
		QFile::setPermissions(dir, OWNER_ONLY_DIR);

	QFile file(path);
	if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, OWNER_ONLY_FILE))
		file.close();
}
}

SqliteDatabase::SqliteDatabase(const QString& path, bool readOnly)
	: _readOnly(readOnly)
	, _path(path)
{
}

SqliteDatabase::~SqliteDatabase()
{
	if (_handle != nullptr)
		sqlite3_close_v2(_handle);
}

bool SqliteDatabase::open()
{
	const bool opened = _readOnly ? openSharedMemory() : openFile();
	if (opened)
		sqlite3_busy_timeout(_handle, BUSY_TIMEOUT_MS);
	return opened;
}

bool SqliteDatabase::openFile()
{
	prepareNewDatabaseFile(_path);
	return sqlite3_open(_path.toUtf8().constData(), &_handle) == SQLITE_OK;
}

bool SqliteDatabase::openSharedMemory()
{
	QMutexLocker locker(&openMutex());

	const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
	if (sqlite3_open_v2(SHARED_MEMORY_URI, &_handle, flags, nullptr) != SQLITE_OK)
		return false;

	if (QFileInfo::exists(_path) && !anyRow("SELECT name FROM sqlite_master WHERE type = 'table';"))
	{
		// First connection of the process: copy the whole file into memory. The
		// file is opened read-only, so nothing of it can change. A failed copy
		// is not reported; the tables are then created in memory.
		sqlite3* source = nullptr;
		if (sqlite3_open_v2(_path.toUtf8().constData(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
			== SQLITE_OK)
		{
			const QByteArray copy = QStringLiteral("VACUUM INTO '%1';").arg(SHARED_MEMORY_URI).toUtf8();
			sqlite3_exec(source, copy.constData(), nullptr, nullptr, nullptr);
		}
		sqlite3_close_v2(source);
	}
	return true;
}

bool SqliteDatabase::anyRow(const QString& query)
{
	if (_handle == nullptr)
		return false;

	bool arrived = false;
	if (sqlite3_exec(_handle, query.toUtf8().constData(), recordRow, &arrived, nullptr) != SQLITE_OK)
		return false;
	return arrived;
}

bool SqliteDatabase::tableExists(const QString& table)
{
	return anyRow(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '%1';").arg(table));
}

bool SqliteDatabase::columnExists(const QString& table, const QString& column)
{
	return anyRow(QStringLiteral("SELECT * FROM pragma_table_info('%1') WHERE name='%2';").arg(table, column));
}

QString SqliteDatabase::getError() const
{
	if (_handle == nullptr || sqlite3_errcode(_handle) == SQLITE_OK)
		return QString();
	return QString::fromUtf8(sqlite3_errmsg(_handle));
}

bool SqliteDatabase::execute(const char* sql)
{
	return _handle != nullptr && sqlite3_exec(_handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQLite ends a transaction by itself on some errors (a full disk, for one):
// the count of open levels then starts over. True when that happened.
bool SqliteDatabase::dropEndedTransaction()
{
	if (_transactionDepth > 0 && _handle != nullptr && sqlite3_get_autocommit(_handle) != 0)
	{
		_transactionDepth = 0;
		return true;
	}
	return false;
}

// A transaction begun inside another one is a savepoint of the outer one:
// its commit is kept only when the outer transaction commits, and its
// rollback undoes its own writes. One request (several sections, a whole
// backup) is then written whole or not at all, whatever its parts do.
//
// Every transaction here writes, and takes the write lock when it begins: a
// transaction that first reads and then wants to write while another
// connection writes would fail at once (SQLite does not wait where waiting
// could deadlock); a transaction that asks first waits up to the busy timeout.
bool SqliteDatabase::beginTransaction()
{
	dropEndedTransaction();
	const bool begun = (_transactionDepth == 0)
						   ? execute("BEGIN IMMEDIATE TRANSACTION;")
						   : execute(QStringLiteral("SAVEPOINT level%1;").arg(_transactionDepth).toUtf8().constData());
	if (begun)
		++_transactionDepth;
	return begun;
}

bool SqliteDatabase::commitTransaction()
{
	if (dropEndedTransaction() || _transactionDepth == 0)
		return false;
	if (_transactionDepth == 1)
	{
		if (!execute("END TRANSACTION;"))
			return false;
	}
	else if (!execute(QStringLiteral("RELEASE SAVEPOINT level%1;").arg(_transactionDepth - 1).toUtf8().constData()))
	{
		return false;
	}
	--_transactionDepth;
	return true;
}

bool SqliteDatabase::rollbackTransaction()
{
	if (dropEndedTransaction())
		return true;
	if (_transactionDepth == 0)
		return false;
	--_transactionDepth;
	if (_transactionDepth == 0)
		return execute("ROLLBACK TRANSACTION;");
	const QByteArray name = QStringLiteral("level%1").arg(_transactionDepth).toUtf8();
	return execute(QByteArray("ROLLBACK TO SAVEPOINT " + name + ";").constData())
		   && execute(QByteArray("RELEASE SAVEPOINT " + name + ";").constData());
}

int SqliteDatabase::transactionDepth() const
{
	return _transactionDepth;
}

QString SqliteDatabase::getPath() const
{
	return _path;
}

bool SqliteDatabase::isReadOnly() const
{
	return _readOnly;
}

sqlite3* SqliteDatabase::handle() const
{
	return _handle;
}
