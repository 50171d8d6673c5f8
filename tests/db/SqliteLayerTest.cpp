/*
 * Checks the SQLite layer beneath the table objects: statements and value types, one connection
 * per thread, file permissions, locking, read-only mode, nested transactions and detection of
 * damaged files. Table objects reach their connection through getDB, and the file appears only
 * once a connection is opened, not when the fixture names its path. Tests that touch the file
 * directly first close this thread's connection by initializing with an empty QFileInfo. Results
 * are often checked through a second, independent connection, which sees only committed data.
 */
#include "DbTestSupport.h"

#include <db/InstanceTable.h>
#include <db/SettingsTable.h>
#include <db/SqliteDatabase.h>
#include <db/SqliteStatement.h>

#include <QDir>

#include <sys/stat.h>

namespace {
// A table object that only serves to reach the thread's connection.
class RawTable : public DBManager
{
public:
	// Only names the table; raw does not exist until a test runs its own CREATE TABLE.
	RawTable() { setTable(QStringLiteral("raw")); }
};
}

using SqliteLayerTest = DbTest;

TEST_F(SqliteLayerTest, ReadsEveryColumnTypeAndBindsByVariantType)
{
	RawTable table;
	SqliteDatabase* db = table.getDB();
	SqliteStatement statement(db);
	ASSERT_TRUE(statement.exec(QStringLiteral("CREATE TABLE raw ( a, b, c, d, e )")));
	ASSERT_TRUE(statement.exec(
		QStringLiteral("INSERT INTO raw VALUES ( 5000000000, 2.5, 'grün', x'0001ff', NULL )")));

	// Reading goes in a fixed order: prepare, step to run the query, nextRow to move to a row,
	// then readRow to copy it out.
	ASSERT_TRUE(statement.prepare(QStringLiteral("SELECT * FROM raw")));
	ASSERT_TRUE(statement.step());
	ASSERT_TRUE(statement.nextRow());
	const SqliteRow row = statement.readRow();
	ASSERT_EQ(row.columnCount(), 5);
	EXPECT_EQ(row.columnName(0), QStringLiteral("a"));
	EXPECT_EQ(row.columnName(4), QStringLiteral("e"));

	// INTEGER is read as a 32-bit int: 5000000000 keeps its low 32 bits.
	EXPECT_EQ(row.columnValue(0).typeId(), QMetaType::Int);
	// 5000000000 - 4294967296 = 705032704, which fits an int.
	EXPECT_EQ(row.columnValue(0).toInt(), static_cast<int>(5000000000LL & 0xffffffffLL));
	EXPECT_EQ(row.columnValue(1).typeId(), QMetaType::Double);
	EXPECT_DOUBLE_EQ(row.columnValue(1).toDouble(), 2.5);
	EXPECT_EQ(row.columnValue(2), QVariant(QStringLiteral("grün")));
	// The length is given because the first byte is zero; without it the array would end there and
	// be empty.
	EXPECT_EQ(row.columnValue(3), QVariant(QByteArray("\x00\x01\xff", 3)));
	// SQL NULL arrives as an invalid QVariant, distinct from an empty string or 0.
	EXPECT_FALSE(row.columnValue(4).isValid());
	EXPECT_FALSE(statement.nextRow());

	// bool and int as integers, double as real, byte arrays as blobs, all else as text.
	ASSERT_TRUE(statement.prepare(QStringLiteral("INSERT INTO raw VALUES ( ?, ?, ?, ?, ? )")));
	// bindVariant takes no index: each call fills the next placeholder, so the calls must follow
	// the column order a to e.
	EXPECT_TRUE(statement.bindVariant(true));
	// A qint64 is not an int to the binder and is stored as the text 7.
	EXPECT_TRUE(statement.bindVariant(qint64(7)));
	EXPECT_TRUE(statement.bindVariant(1.25));
	EXPECT_TRUE(statement.bindVariant(QByteArray("ab")));
	// An unsigned int does end up as an integer, as the last typeof below shows.
	EXPECT_TRUE(statement.bindVariant(7u));
	ASSERT_TRUE(statement.step());
	// Ends the insert before the other connection reads the file.
	statement.finalize();

	// The columns have no declared type, so SQLite converts nothing and typeof shows the type that
	// was bound. Row 2 is the one inserted with placeholders.
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT typeof(a), a, typeof(b), b, typeof(c), typeof(d), typeof(e) "
											 "FROM raw WHERE rowid = 2"),
				  false),
		QStringList{ QStringLiteral("integer|1|text|7|real|blob|integer") });
}

TEST_F(SqliteLayerTest, EmptyResultAndFailedStatement)
{
	RawTable table;
	SqliteDatabase* db = table.getDB();
	SqliteStatement statement(db);
	ASSERT_TRUE(statement.exec(QStringLiteral("CREATE TABLE raw ( a INTEGER )")));

	ASSERT_TRUE(statement.prepare(QStringLiteral("SELECT * FROM raw WHERE a = ?")));
	ASSERT_TRUE(statement.bindInt(1));
	// Running a query without results is still a success; only nextRow tells that there is no row.
	EXPECT_TRUE(statement.step());
	EXPECT_FALSE(statement.nextRow());
	EXPECT_FALSE(statement.nextRow());
	// With no current row, readRow gives a row of zero columns rather than one filled with NULL.
	EXPECT_EQ(statement.readRow().columnCount(), 0);

	EXPECT_FALSE(statement.prepare(QStringLiteral("SELECT * FROM missing")));
	// After a failed prepare there is nothing to run; the earlier, valid query is not run in its
	// place.
	EXPECT_FALSE(statement.step());
	EXPECT_TRUE(db->getError().contains(QStringLiteral("no such table")));

	EXPECT_TRUE(db->tableExists(QStringLiteral("raw")));
	EXPECT_FALSE(db->tableExists(QStringLiteral("missing")));
	EXPECT_TRUE(db->columnExists(QStringLiteral("raw"), QStringLiteral("a")));
	EXPECT_FALSE(db->columnExists(QStringLiteral("raw"), QStringLiteral("b")));
}

TEST_F(SqliteLayerTest, NewDatabaseFileAndDirectoryAreOwnerOnly)
{
	// Constructing a table object opens the database, which creates the directory and the file
	// examined below.
	InstanceTable instances;
	struct stat file;
	struct stat dir;
	ASSERT_EQ(::stat(QFile::encodeName(dbPath()).constData(), &file), 0);
	ASSERT_EQ(::stat(QFile::encodeName(_dbFile.absolutePath()).constData(), &dir), 0);
	// The mask drops the file type bits of st_mode and leaves the permissions. The directory also
	// needs the execute bit, or its owner could not enter it.
	EXPECT_EQ(file.st_mode & 0777, 0600u);
	EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

TEST_F(SqliteLayerTest, EachThreadHasItsOwnConnection)
{
	RawTable table;
	SqliteDatabase* mine = table.getDB();
	SqliteDatabase* other = nullptr;
	// The helper joins the thread before it returns, so other is set when it is compared.
	runInOtherThread([&] {
		RawTable threadTable;
		other = threadTable.getDB();
		EXPECT_EQ(threadTable.getDB(), other);
	});
	// Only the addresses are compared; nothing is called through other once its thread has ended.
	EXPECT_NE(mine, other);
	EXPECT_EQ(table.getDB(), mine);
	EXPECT_EQ(mine->getPath(), dbPath());
}

TEST_F(SqliteLayerTest, UnopenableDatabaseThrowsAndIsRetried)
{
	// A plain file where the database directory should be: nothing can be opened.
	QFile blocker(_dbFile.absolutePath());
	// This succeeds only because the database directory does not exist yet: SetUp sets the path
	// but opens nothing.
	ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
	blocker.close();
	RawTable table;
	EXPECT_THROW(table.getDB(), std::runtime_error);

	ASSERT_TRUE(blocker.remove());
	// The failure is not remembered: the same table object tries again and now creates the
	// directory and the file.
	EXPECT_NO_THROW(table.getDB());
	EXPECT_TRUE(QFileInfo::exists(dbPath()));
}

TEST_F(SqliteLayerTest, WriterWaitsForAnotherConnectionsLockThenFails)
{
	// Built before the lock is taken, so its table already exists and only the record write meets
	// the lock.
	SettingsTable settings(0);
	sqlite3* other = nullptr;
	ASSERT_EQ(sqlite3_open(dbPath().toUtf8().constData(), &other), SQLITE_OK);
	// BEGIN IMMEDIATE takes the write lock at once, without needing a write.
	ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

	EXPECT_FALSE(settings.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{}")));
	EXPECT_TRUE(settings.getDB()->getError().contains(QStringLiteral("locked")));

	ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(other);
	// The failed attempt leaves the connection usable once the lock is gone.
	EXPECT_TRUE(settings.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{}")));
}

// Read-only mode: the program works on a shared in-memory copy of the file;
// the file itself never changes.
TEST_F(SqliteLayerTest, ReadOnlyModeWorksOnSharedMemoryCopyAndLeavesFileAlone)
{
	{
		SettingsTable settings(0);
		InstanceTable instances;
		ASSERT_TRUE(settings.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{\"v\":1}")));
	}
	// Closes the connection first, so the bytes and the file list recorded below belong to a
	// database at rest.
	DBManager::initializeDatabase(QFileInfo(), false);

	const QString path = dbPath();
	ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
	const QByteArray before = fileBytes(path);
	// Compared again at the end, to show that read-only mode leaves no extra file, such as a
	// journal, beside the database.
	const QStringList filesBefore = QDir(_dbFile.absolutePath()).entryList(QDir::Files);

	// Also as the super-user, whom the system would let write the file.
	EXPECT_FALSE(DBManager::isFileWritable(QFileInfo(path)));

	DBManager::initializeDatabase(_dbFile, true);
	EXPECT_TRUE(DBManager::isReadOnlyMode());
	{
		SettingsTable settings(0);
		InstanceTable instances;
		EXPECT_EQ(settings.getSettingsRecordString(QStringLiteral("color")), QStringLiteral("{\"v\":1}"));
		// Writes succeed in this mode, but they go to the memory copy.
		ASSERT_TRUE(settings.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{\"v\":2}")));
		// The connection still reports the path of the real file.
		EXPECT_EQ(settings.getDB()->getPath(), path);

		// This thread has a connection of its own yet sees version 2, so both connections work on
		// one copy. Its leds record is then visible to the first thread.
		runInOtherThread([] {
			SettingsTable threadSettings(0);
			EXPECT_EQ(threadSettings.getSettingsRecordString(QStringLiteral("color")), QStringLiteral("{\"v\":2}"));
			EXPECT_TRUE(threadSettings.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[]")));
		});

		EXPECT_EQ(settings.getSettingsRecordString(QStringLiteral("leds")), QStringLiteral("[]"));
		quint8 index = 0;
		EXPECT_TRUE(instances.createInstance(QStringLiteral("in memory"), index));
	}
	// The table objects went out of scope above; this closes the last connection, and the memory
	// copy goes with it.
	DBManager::initializeDatabase(QFileInfo(), false);

	EXPECT_EQ(fileBytes(path), before);
	EXPECT_EQ(QDir(_dbFile.absolutePath()).entryList(QDir::Files), filesBefore);

	// With every connection closed the memory copy is gone: a new read-only
	// run starts again from the unchanged file.
	DBManager::initializeDatabase(_dbFile, true);
	SettingsTable settings(0);
	EXPECT_EQ(settings.getSettingsRecordString(QStringLiteral("color")), QStringLiteral("{\"v\":1}"));
	EXPECT_FALSE(settings.settingsRecordExists(QStringLiteral("leds")));
}

TEST_F(SqliteLayerTest, ReadOnlyModeWithoutFileStartsEmptyAndCreatesNoFile)
{
	// No file exists at this point, so there is nothing to copy into memory.
	DBManager::initializeDatabase(_dbFile, true);
	InstanceTable instances;
	// Even an empty memory database gets the default instance at index 0.
	EXPECT_EQ(instances.getNameByIndex(0), QStringLiteral("First LED instance"));
	EXPECT_FALSE(QFileInfo::exists(dbPath()));
	// Not even the directory is created.
	EXPECT_FALSE(QFileInfo::exists(_dbFile.absolutePath()));
}

// Needs no fixture, since only the permissions of an ordinary file matter.
TEST(DatabaseWritability, FollowsPermissionBits)
{
	QTemporaryDir dir;
	const QString path = dir.filePath(QStringLiteral("file.db"));
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.close();

	EXPECT_TRUE(DBManager::isFileWritable(QFileInfo(path)));
	ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
	EXPECT_FALSE(DBManager::isFileWritable(QFileInfo(path)));
	// Giving the owner the write bit back changes the answer, so it is worked out anew and not
	// cached.
	ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
	EXPECT_TRUE(DBManager::isFileWritable(QFileInfo(path)));
}

// A transaction begun inside another is part of it: its rollback undoes its
// own writes only, its commit lasts only when the outer one commits, and a
// write of a table object (which opens a transaction of its own) inside an
// outer transaction that is rolled back leaves nothing behind.
TEST_F(SqliteLayerTest, TransactionsNestAsPartsOfTheOuterOne)
{
	RawTable table;
	SqliteDatabase* db = table.getDB();
	SqliteStatement create(db);
	ASSERT_TRUE(create.exec(QStringLiteral("CREATE TABLE raw ( a )")));
	// Runs on the shared connection, so each insert belongs to whichever transaction is innermost
	// at that moment.
	const auto insert = [db](int value) {
		SqliteStatement statement(db);
		return statement.exec(QStringLiteral("INSERT INTO raw VALUES ( %1 )").arg(value));
	};

	// Row 1 belongs to the outer transaction. Row 2 is undone by the inner rollback, row 3 is kept
	// by the second inner commit, and the outer commit makes 1 and 3 permanent.
	ASSERT_TRUE(db->beginTransaction());
	ASSERT_TRUE(insert(1));
	ASSERT_TRUE(db->beginTransaction());
	ASSERT_TRUE(insert(2));
	EXPECT_EQ(db->transactionDepth(), 2);
	ASSERT_TRUE(db->rollbackTransaction());
	ASSERT_TRUE(db->beginTransaction());
	ASSERT_TRUE(insert(3));
	ASSERT_TRUE(db->commitTransaction());
	// another connection sees nothing before the outer commit
	EXPECT_TRUE(query(dbPath(), QStringLiteral("SELECT a FROM raw")).isEmpty());
	ASSERT_TRUE(db->commitTransaction());
	EXPECT_EQ(db->transactionDepth(), 0);
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT a FROM raw ORDER BY a")),
		(QStringList{ QStringLiteral("1:1"), QStringLiteral("1:3") }));

	SettingsTable settings(0);
	// Committed outside any transaction of the test, so this is the value the rollback below must
	// bring back.
	ASSERT_TRUE(settings.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{\"old\":1}")));
	ASSERT_TRUE(db->beginTransaction());
	ASSERT_TRUE(settings.createSettingsRecord(QStringLiteral("color"), QStringLiteral("{\"new\":1}")));
	ASSERT_TRUE(settings.createSettingsRecord(QStringLiteral("leds"), QStringLiteral("[]")));
	ASSERT_TRUE(db->rollbackTransaction());
	EXPECT_EQ(db->transactionDepth(), 0);
	EXPECT_EQ(settings.getSettingsRecordString(QStringLiteral("color")), QStringLiteral("{\"old\":1}"));
	EXPECT_FALSE(settings.settingsRecordExists(QStringLiteral("leds")));
	// With depth 0 there is nothing to commit, and the call returns false.
	EXPECT_FALSE(db->commitTransaction());
}

// A file that is no database, or one cut short, is named as such before
// anything uses it; a new (absent or empty) file and a sound one are not.
TEST_F(SqliteLayerTest, AFileThatIsNoDatabaseIsRecognised)
{
	// The file does not exist yet, which counts as a new database and not as a problem.
	EXPECT_EQ(DBManager::databaseFileProblem(_dbFile), QString());
	{
		// 200 records of 2000 characters make about 400000 bytes, so a file cut in half has lost
		// many pages. The indices 0 to 199 fit a quint8.
		for (int i = 0; i < 200; ++i)
			ASSERT_TRUE(SettingsTable(static_cast<quint8>(i)).createSettingsRecord(QStringLiteral("color"), QString(2000, 'c')));
	}
	// The connection must be closed before the file is read as bytes and overwritten.
	DBManager::initializeDatabase(QFileInfo(), false);
	EXPECT_EQ(DBManager::databaseFileProblem(_dbFile), QString());

	const QByteArray whole = fileBytes(dbPath());
	ASSERT_GT(whole.size(), 8192);
	// The QFile closes when the lambda returns, so the bytes are written out before the next
	// check.
	const auto writeFile = [this](const QByteArray& bytes) {
		QFile file(dbPath());
		ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
		file.write(bytes);
	};

	writeFile(QByteArray(4096, 'g'));
	EXPECT_EQ(DBManager::databaseFileProblem(_dbFile), QStringLiteral("file is not a database"));
	// The first half keeps the valid header, so the cut must be noticed by other means. The
	// wording of the message is left open.
	writeFile(whole.left(whole.size() / 2));
	EXPECT_FALSE(DBManager::databaseFileProblem(_dbFile).isEmpty());
	writeFile(QByteArray());
	EXPECT_EQ(DBManager::databaseFileProblem(_dbFile), QString());
}
