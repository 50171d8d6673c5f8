/*
 * Drives the generic record calls of DBManager through a small people table and checks the
 * results, in part through a separate SQLite connection that reads the file itself. Tests write
 * through a table object on the fresh database of the fixture and compare return values, records
 * read back or whole-table dumps. In a dump, a cell is the SQLite type number and the value, so
 * 3:ann is text and 1:30 an integer, while NULL stands alone. Dumps follow rowid, so expected rows
 * are listed in order of insertion.
 */
#include "DbTestSupport.h"

#include <db/SqliteDatabase.h>

namespace {
// A table of its own for the generic record API, with access to the write block.
class PeopleTable : public DBManager
{
public:
	// The name has to be set before createTable, which receives only the columns. Constructing a
	// second object on the same file runs createTable against the existing table.
	explicit PeopleTable(const QStringList& columns = { QStringLiteral("user TEXT"), QStringLiteral("age INTEGER"),
							 QStringLiteral("comment TEXT") })
	{
		setTable(QStringLiteral("people"));
		createTable(columns);
	}
	// Sets a flag inherited from DBManager; while it is true, the write calls of this object
	// return false and reads still work.
	void blockWrites(bool blocked) { _writesBlocked = blocked; }
};

ConditionList user(const QString& name)
{
	return { { QStringLiteral("user"), name } };
}
}

using RecordStoreTest = DbTest;

TEST_F(RecordStoreTest, CreateTableAddsExactlyTheMissingColumns)
{
	// Starts with two columns and one row, so the second object finds a table that already holds
	// data.
	PeopleTable first({ QStringLiteral("user TEXT"), QStringLiteral("age INTEGER") });
	ASSERT_TRUE(first.createRecord(user(QStringLiteral("ann")), { { QStringLiteral("age"), 30 } }));

	// The list repeats user and age, which must not be added twice, and brings score and comment
	// as new columns.
	PeopleTable second({ QStringLiteral("user TEXT"), QStringLiteral("age INTEGER"),
		QStringLiteral("score INTEGER DEFAULT 5"), QStringLiteral("comment TEXT") });
	EXPECT_EQ(tableInfo(dbPath(), QStringLiteral("people")),
		(QStringList{ QStringLiteral("user|TEXT|0|NULL|0"), QStringLiteral("age|INTEGER|0|NULL|0"),
			QStringLiteral("score|INTEGER|0|5|0"), QStringLiteral("comment|TEXT|0|NULL|0") }));
	// The row is older than both new columns: score reads as its declared default 5, comment has
	// no default and reads NULL.
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("people")), QStringList{ QStringLiteral("3:ann|1:30|1:5|NULL") });

	// An empty column list is refused even though the table exists.
	EXPECT_FALSE(second.createTable({}));
}

TEST_F(RecordStoreTest, CreateRecordInsertsWithConditionsOrUpdatesTheMatch)
{
	PeopleTable people;
	// The condition becomes a column value of the new row.
	ASSERT_TRUE(people.createRecord(user(QStringLiteral("ann")), { { QStringLiteral("age"), 30 } }));
	ASSERT_TRUE(people.createRecord(user(QStringLiteral("bob")), { { QStringLiteral("age"), 40 } }));

	// An existing record with nothing to write stays as it is.
	EXPECT_TRUE(people.createRecord(user(QStringLiteral("ann"))));
	// With values, the conditions select the row to update.
	EXPECT_TRUE(people.createRecord(user(QStringLiteral("ann")), { { QStringLiteral("comment"), QStringLiteral("hi") } }));

	// Still two rows, and ann keeps age 30: the update wrote only the column it was given.
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("people")),
		(QStringList{ QStringLiteral("3:ann|1:30|3:hi"), QStringLiteral("3:bob|1:40|NULL") }));

	// A connective in a following condition key.
	const ConditionList both{ { QStringLiteral("user"), QStringLiteral("bob") }, { QStringLiteral("AND age"), 40 } };
	// The key carries its own connective, so the test is user = bob AND age = 40. With 41 the
	// first half still matches but the whole does not.
	EXPECT_TRUE(people.recordExists(both));
	EXPECT_FALSE(people.recordExists(
		{ { QStringLiteral("user"), QStringLiteral("bob") }, { QStringLiteral("AND age"), 41 } }));
	// No conditions means false here, although the table holds two rows.
	EXPECT_FALSE(people.recordExists({}));

	// Two conditions on a missing record: both become column values.
	ASSERT_TRUE(people.createRecord(
		{ { QStringLiteral("user"), QStringLiteral("cid") }, { QStringLiteral("AND age"), 7 } },
		{ { QStringLiteral("comment"), QStringLiteral("new") } }));
	// The connective is not part of the column name: the key "AND age" filled the age column with
	// 7.
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("people")).last(), QStringLiteral("3:cid|1:7|3:new"));
}

TEST_F(RecordStoreTest, UpdateWithoutConditionsChangesEveryRow)
{
	PeopleTable people;
	people.createRecord(user(QStringLiteral("ann")), { { QStringLiteral("age"), 30 } });
	people.createRecord(user(QStringLiteral("bob")), { { QStringLiteral("age"), 40 } });

	// An empty condition list selects the whole table here, whereas deleteRecord refuses it.
	EXPECT_TRUE(people.updateRecord({}, { { QStringLiteral("comment"), QStringLiteral("all") } }));
	// An update that matches nothing is still a success.
	EXPECT_TRUE(people.updateRecord(user(QStringLiteral("zed")), { { QStringLiteral("age"), 1 } }));

	// The update for zed added no row; unlike createRecord, updateRecord does not insert when
	// nothing matches.
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("people")),
		(QStringList{ QStringLiteral("3:ann|1:30|3:all"), QStringLiteral("3:bob|1:40|3:all") }));

	// A failing update is refused and rolled back.
	EXPECT_FALSE(people.updateRecord(user(QStringLiteral("ann")), { { QStringLiteral("nosuchcolumn"), 1 } }));
	// A later update on the same object works, so the failed one left no transaction in its way.
	EXPECT_TRUE(people.updateRecord(user(QStringLiteral("ann")), { { QStringLiteral("age"), 31 } }));
}

TEST_F(RecordStoreTest, GetRecordReadsTheFirstMatchOnly)
{
	PeopleTable people;
	// Without conditions createRecord looks for no match and inserts, which allows two rows for
	// ann. With user as a condition, the second call would have updated the first row.
	people.createRecord({}, { { QStringLiteral("user"), QStringLiteral("ann") }, { QStringLiteral("age"), 30 } });
	people.createRecord({}, { { QStringLiteral("user"), QStringLiteral("ann") }, { QStringLiteral("age"), 31 } });
	people.createRecord({}, { { QStringLiteral("user"), QStringLiteral("bob") }, { QStringLiteral("age"), 20 } });

	QVariantMap record;
	// No match is a success with an empty map, so a caller must look at the map to learn whether a
	// row was found.
	EXPECT_TRUE(people.getRecord(user(QStringLiteral("nobody")), record));
	EXPECT_TRUE(record.isEmpty());

	// Of ages 30 and 31 the descending order puts 31 first, and the map holds only the requested
	// column.
	EXPECT_TRUE(people.getRecord(user(QStringLiteral("ann")), record, { QStringLiteral("age") },
		{ QStringLiteral("age DESC") }));
	EXPECT_EQ(record, (QVariantMap{ { QStringLiteral("age"), 31 } }));

	QList<QVariantMap> all;
	EXPECT_TRUE(people.getRecords(all, { QStringLiteral("user"), QStringLiteral("age") }, { QStringLiteral("age ASC") }));
	ASSERT_EQ(all.size(), 3);
	EXPECT_EQ(all.first(), (QVariantMap{ { QStringLiteral("user"), QStringLiteral("bob") }, { QStringLiteral("age"), 20 } }));

	// An unknown column gives false, which tells a failed query from one that found nothing.
	EXPECT_FALSE(people.getRecord(user(QStringLiteral("ann")), record, { QStringLiteral("nosuchcolumn") }));
	EXPECT_FALSE(people.getRecords(all, { QStringLiteral("nosuchcolumn") }));
}

TEST_F(RecordStoreTest, DeleteNeedsConditionsAndAMatch)
{
	PeopleTable people;
	// Only the condition is given, so age and comment stay NULL.
	people.createRecord(user(QStringLiteral("ann")));
	people.createRecord(user(QStringLiteral("bob")));

	EXPECT_FALSE(people.deleteRecord({}));
	// Deleting nothing counts as failure, while updating nothing counts as success.
	EXPECT_FALSE(people.deleteRecord(user(QStringLiteral("zed"))));
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("people")).size(), 2);

	EXPECT_TRUE(people.deleteRecord(user(QStringLiteral("ann"))));
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("people")), QStringList{ QStringLiteral("3:bob|NULL|NULL") });
}

TEST_F(RecordStoreTest, BlockedWritesChangeNothingWhileReadsGoOn)
{
	PeopleTable people;
	people.createRecord(user(QStringLiteral("ann")), { { QStringLiteral("age"), 30 } });
	const QStringList before = dumpTable(dbPath(), QStringLiteral("people"));

	people.blockWrites(true);
	EXPECT_FALSE(people.createTable({ QStringLiteral("user TEXT"), QStringLiteral("extra TEXT") }));
	EXPECT_FALSE(people.createColumn(QStringLiteral("extra TEXT")));
	// The name bob would take the insert path and ann the update path, so both branches of
	// createRecord are blocked.
	EXPECT_FALSE(people.createRecord(user(QStringLiteral("bob"))));
	EXPECT_FALSE(people.createRecord(user(QStringLiteral("ann")), { { QStringLiteral("age"), 1 } }));
	EXPECT_FALSE(people.updateRecord(user(QStringLiteral("ann")), { { QStringLiteral("age"), 1 } }));
	EXPECT_FALSE(people.deleteRecord(user(QStringLiteral("ann"))));

	EXPECT_TRUE(people.recordExists(user(QStringLiteral("ann"))));
	QVariantMap record;
	EXPECT_TRUE(people.getRecord(user(QStringLiteral("ann")), record, { QStringLiteral("age") }));
	EXPECT_EQ(record.value(QStringLiteral("age")), QVariant(30));

	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("people")), before);
	// Still three columns: neither createTable nor createColumn added extra.
	EXPECT_EQ(tableInfo(dbPath(), QStringLiteral("people")).size(), 3);
}

TEST_F(RecordStoreTest, ValuesStayBoundWhateverTheyHold)
{
	PeopleTable people;
	// Pasted into the SQL text, this value would close the string literal and drop the table. As a
	// bound parameter it is plain text.
	const QString hostile = QStringLiteral("x'); DROP TABLE people; --");
	ASSERT_TRUE(people.createRecord(user(hostile), { { QStringLiteral("comment"), QStringLiteral("it's \"quoted\"") } }));
	// The same string must also work as a condition, for finding the row and for deleting it.
	EXPECT_TRUE(people.recordExists(user(hostile)));
	EXPECT_TRUE(people.deleteRecord(user(hostile)));
	EXPECT_TRUE(people.getDB()->tableExists(QStringLiteral("people")));
}
