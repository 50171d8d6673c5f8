#pragma once

// Shared fixture of the database tests: a fresh user data directory with the
// database file "<dir>/db/orvexium.db", and an independent raw SQLite view of
// that file to check what the code under test really stored.

#include <gtest/gtest.h>

#include <db/DBManager.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <thread>

class DbTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(_userData.isValid());
		_dbFile = QFileInfo(_userData.path() + QStringLiteral("/db/orvexium.db"));
		DBManager::initializeDatabase(_dbFile, false);
	}

	void TearDown() override
	{
		// Closes this thread's connection, so the next test opens its own file.
		DBManager::initializeDatabase(QFileInfo(), false);
	}

	QString dbPath() const { return _dbFile.absoluteFilePath(); }

	// Runs `work` on a thread of its own, which has its own connection.
	template <typename Work>
	static void runInOtherThread(Work work)
	{
		std::thread thread(work);
		thread.join();
	}

	// Every row of a table as "typeof:value" cells, in storage order.
	static QStringList dumpTable(const QString& path, const QString& table)
	{
		return query(path, QStringLiteral("SELECT * FROM %1 ORDER BY rowid").arg(table));
	}

	// PRAGMA table_info as "name|type|notnull|default|pk" lines, NULL shown as "NULL".
	static QStringList tableInfo(const QString& path, const QString& table)
	{
		return query(path,
			QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('%1')").arg(table),
			false);
	}

	static QStringList query(const QString& path, const QString& sql, bool withTypes = true)
	{
		QStringList lines;
		sqlite3* db = nullptr;
		if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
		{
			sqlite3_close(db);
			ADD_FAILURE() << "cannot open " << path.toStdString();
			return lines;
		}
		sqlite3_stmt* statement = nullptr;
		if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK)
		{
			ADD_FAILURE() << sqlite3_errmsg(db);
		}
		else
		{
			while (sqlite3_step(statement) == SQLITE_ROW)
			{
				QStringList cells;
				for (int i = 0; i < sqlite3_column_count(statement); ++i)
				{
					const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
					const int type = sqlite3_column_type(statement, i);
					if (type == SQLITE_NULL)
						cells.append(QStringLiteral("NULL"));
					else if (withTypes)
						cells.append(QString::number(type) + QLatin1Char(':') + QString::fromUtf8(text));
					else
						cells.append(QString::fromUtf8(text));
				}
				lines.append(cells.join(QLatin1Char('|')));
			}
		}
		sqlite3_finalize(statement);
		sqlite3_close(db);
		return lines;
	}

	// A restore stores the rows of its backup first, in their order, then
	// the sections it made for the configurations the backup holds in part
	// (as the start makes them): `rows` (of a query in storage order) begin
	// with `taken`, and no row is there twice.
	static void expectRestoredRows(const QStringList& rows, const QStringList& taken)
	{
		EXPECT_EQ(rows.mid(0, taken.size()), taken);
		EXPECT_EQ(QSet<QString>(rows.cbegin(), rows.cend()).size(), rows.size()) << rows.join('\n').toStdString();
	}

	static QByteArray fileBytes(const QString& path)
	{
		QFile file(path);
		return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
	}

	QTemporaryDir _userData;
	QFileInfo _dbFile;
};
