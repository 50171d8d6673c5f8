#pragma once

// What the daemon uses of the rows stored in the tables "instances" and
// "settings", and what makes the tables hold only that: the first row of an
// instance number (a repeat, or a number outside 0..255, names nothing the
// daemon starts), names within the bound of every other way in, the settings
// of listed instances only, one row per section, each under its section's
// exact name. The repair at start applies these changes to the tables; the
// export of a backup applies them to its copy, so that a backup holds what
// the daemon uses and is always taken back by a restore.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

class SqliteDatabase;

namespace StoredRows {

struct InstanceRow
{
	qint64 rowid = 0;
	// The instance number when the column holds an integer within 0..255, else -1.
	int number = -1;
	// The column's value as stored, and as text for messages.
	QVariant stored;
	QString shownNumber;
	// As stored; invalid for NULL.
	QVariant name;
	QVariant enabled;
};

struct SettingsRow
{
	qint64 rowid = 0;
	QVariant type;
	QVariant config;
	// The instance number when the column holds an integer within 0..255, else -1.
	int instance = -1;
	// The column's value as stored.
	QVariant storedInstance;
};

struct Tables
{
	// False when the table does not exist yet (a database being created).
	bool hasInstances = false;
	bool hasSettings = false;
	QList<InstanceRow> instances;
	QList<SettingsRow> settings;
};

// The changes that leave only what the daemon uses, and one line per repair.
struct Repair
{
	QList<qint64> removedInstances;
	// rowid -> the name cut to its bound (or a name stored as bytes, as text)
	QHash<qint64, QString> names;
	// rowid -> 0 or 1 for a value that is no integer
	QHash<qint64, int> enabled;
	QList<qint64> removedSettings;
	// rowid -> the section's exact name for a row named otherwise
	QHash<qint64, QString> types;
	QStringList report;

	bool isEmpty() const;
};

// Reads both tables in storage order. False with `error` (naming the table)
// when a table that exists cannot be read.
bool read(SqliteDatabase* db, Tables& tables, QString& error);

Repair plan(const Tables& tables);

// The backup document of the rows as the repair leaves them; rows of
// settings types that are no section are left out.
QJsonObject exportDocument(const Tables& tables, const Repair& repair);
// The backup document of the rows as they are stored, repeats and all (rows
// of types that are a section's name when its case is ignored included, and
// those of former sections): the copy taken before a repair, an upgrade or a
// restore keeps what they change or remove.
QJsonObject storedDocument(const Tables& tables);

// What a restore takes of a backup document: its rows as the repair at
// start leaves them (the same rules and the same report: a repeated
// instance or section keeps its first row, a row spelt in another case is
// taken under its section's name, a start setting that is no number is read
// as the daemon reads it), once nothing in it is refused.
struct BackupRows
{
	// What cannot be rows of these tables as this program writes them, one
	// line each, naming the member: a document of another format (no or
	// another "version", members a backup does not have), no list of
	// instances or settings, an entry that is no object, a column the table
	// does not have, a column given twice (in names that differ in case
	// only), a value no column holds (a boolean, a list, an object),
	// a name that is no text, a settings type that names no section.
	QStringList refusals;
	// One line per repair.
	QStringList repairs;
	// The document with the repaired rows, in the order of the backup.
	QJsonObject document;
};
BackupRows checkBackup(const QJsonObject& document);

// Applies the repair in one transaction; false with SQLite's error text when
// anything fails, and then nothing is changed.
bool apply(SqliteDatabase* db, const Repair& repair, QString& error);

// Repairs of the start that are not stored (a full disk, or no backup of
// the database as it was could be written before them): the daemon works on
// them as if they were, and its export holds them, until the next save that
// succeeds stores them all.
//
// A held section is keyed by its name and instance number (-1 for a shared
// section): the daemon reads the repaired text instead of the stored row
// (or in place of a row it would not find: one spelt in another case), until
// a write of the row succeeds and releases it. The repair of the tables is
// held as a whole: it is planned anew on the tables as the save finds them.
// What is held belongs to the database in use and is dropped when another
// one is taken.
void holdUnwritten(const QString& section, int instance, const QString& text);
void releaseUnwritten(const QString& section, int instance);
// The per-instance sections of one instance, or everything (instance -1).
void releaseAllUnwritten(int instance = -1);
// The held text; a null string when none is held.
QString unwritten(const QString& section, int instance);
// The export with the held sections in place of the stored ones.
QJsonObject withUnwritten(QJsonObject document);

// Holds the removal of the rows of a former section (isFormerSection) that
// the upgrade of stored data leaves out, until a save stores it after the
// backup that holds them; releaseRemoval once they are deleted.
void holdRemoval(const QString& section, int instance);
void releaseRemoval(const QString& section, int instance);

// Holds the repair of the tables that was not applied. The rows the daemon
// reads follow it all the same (the first of repeated rows is the one read,
// rows of unlisted instances are not read), except a row spelt in another
// case: its text is held as the section it is taken for.
void holdUnappliedRepair(const Tables& tables, const Repair& repair);
void releaseUnappliedRepair();

// Everything held: what the next save stores, and what is held again when
// that save fails.
struct Unwritten
{
	QHash<QPair<QString, int>, QString> sections;
	// rows of former sections, by type and instance number
	QSet<QPair<QString, int>> removals;
	bool tables = false;

	bool isEmpty() const { return sections.isEmpty() && removals.isEmpty() && !tables; }
};
Unwritten allUnwritten();
void holdAgain(const Unwritten& held);

// The section name a settings type stands for when compared without regard
// to case; empty when it names no section.
QString sectionFor(const QString& type);

// Sections that earlier versions stored and this one no longer reads
// ("boblightServer", "grabberV4L2"): a restore leaves their rows out, as
// the upgrade of stored data leaves out the boblight server's, and a backup
// of the rows as they are stored holds them.
bool isFormerSection(const QString& type);
// What the start's upgrade and a restore say of the rows of a former
// section they leave out, of `instance` (-1 for none).
QString leftOut(const QString& type, int instance);

// `name` cut to at most `length` UTF-16 units without splitting a character.
QString cutOnCharacter(const QString& name, qsizetype length);

} // namespace StoredRows
