/*
 * Keeps sign-in data in one table with two kinds of rows: users, with a salted password hash and
 * the hash of a user token, and API tokens, which have an id but no user. The table holds SHA-512
 * digests, so a check hashes what was given and compares digests. Changes that report an error
 * text run inside the inherited store(), and answered() turns its text into a bool. The default
 * user's first password comes from an environment variable, or is made at random and written to a
 * file.
 */
#include <db/AuthTable.h>

#include <db/SqliteDatabase.h>
#include <utils/FileUtils.h>
#include <utils/Logger.h>
#include <utils/SecretCompare.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUuid>

namespace {
constexpr int INITIAL_PASSWORD_LENGTH = 20;
constexpr qint64 INITIAL_PASSWORD_MAX_READ = 1024;

// UTC in ISO form, so the stored texts sort in order of time.
QString now()
{
	return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

ConditionList byUser(const QString& user)
{
	return { { QStringLiteral("user"), user } };
}

ConditionList byId(const QString& id)
{
	return { { QStringLiteral("id"), id } };
}

// The 64 bytes of the digest become 128 hexadecimal characters.
QByteArray sha512Hex(const QByteArray& data)
{
	return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

// Salts and user tokens: the digest of a new random UUID in its braced form.
QByteArray randomDigest()
{
	return sha512Hex(QUuid::createUuid().toByteArray());
}

// The index stays below 62, the length of the alphabet, so 20 characters give about 119 bits. The
// system generator needs no seed.
QString randomPassword()
{
	static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
	QString password;
	password.reserve(INITIAL_PASSWORD_LENGTH);
	QRandomGenerator* random = QRandomGenerator::system();
	for (int i = 0; i < INITIAL_PASSWORD_LENGTH; ++i)
		password.append(alphabet.at(static_cast<qsizetype>(random->bounded(static_cast<quint32>(alphabet.size())))));
	return password;
}
}

AuthTable::AuthTable()
{
	setTable(QStringLiteral("auth"));
	// createTable() also adds columns that an existing table lacks, so a new column can simply be
	// appended to this list.
	createTable({ QStringLiteral("user TEXT"), QStringLiteral("password BLOB"), QStringLiteral("token BLOB"),
		QStringLiteral("salt BLOB"), QStringLiteral("comment TEXT"), QStringLiteral("portal_token TEXT"),
		QStringLiteral("id TEXT"), QStringLiteral("created_at TEXT"), QStringLiteral("last_use TEXT") });
}

bool AuthTable::userExists(const QString& user)
{
	return recordExists(byUser(user));
}

// createRecord() updates a row that is already there, so for an existing user this replaces salt
// and password. A new salt makes equal passwords of two users hash differently.
bool AuthTable::createUser(const QString& user, const QString& password)
{
	const QByteArray salt = randomDigest();
	const QVariantMap columns{ { QStringLiteral("salt"), salt },
		{ QStringLiteral("password"), hashPassword(password, salt) }, { QStringLiteral("created_at"), now() } };
	return createRecord(byUser(user), columns);
}

// If the password could not be kept where somebody can read it, no user is created.
bool AuthTable::createDefaultUser()
{
	const QString password = makeInitialPassword();
	if (password.isEmpty())
		return false;
	return createUser(QString::fromLatin1(DEFAULT_USER), password);
}

bool AuthTable::isUserAuthorized(const QString& user, const QString& password)
{
	if (!userExists(user))
		return false;

	if (!SecretCompare::equal(hashPasswordOfUser(user, password), getPasswordHashOfUser(user)))
		return false;

	// The outcome of this write is not looked at: a failure to note the time does not refuse the
	// sign-in.
	setUserLastUse(user);
	return true;
}

// The user's salt stays as it is. hashPasswordOfUser() reads it from the row, and the new hash
// must belong to the stored salt.
bool AuthTable::updateUserPassword(const QString& user, const QString& newPassword)
{
	if (!userExists(user))
		return false;
	return updateRecord(byUser(user), { { QStringLiteral("password"), hashPasswordOfUser(user, newPassword) } });
}

bool AuthTable::resetDefaultUserPassword()
{
	const QString user = QString::fromLatin1(DEFAULT_USER);
	if (!userExists(user))
		return false;

	const QString password = makeInitialPassword();
	if (password.isEmpty())
		return false;
	// The password and the token that ends the old password's sign-ins are
	// stored together or not at all.
	return store([&](QString& failure) {
		// Both writes run inside the transaction that store() opened. An empty token means it was
		// not written; failed() then passes on the reason and store() rolls the password back as
		// well.
		return (updateRecord(byUser(user), { { QStringLiteral("password"), hashPasswordOfUser(user, password) } })
				   && !setUserToken(user).isEmpty())
			   || failed(failure);
	}).isEmpty();
}

// Returns the token in the clear, which cannot be had again later because the row keeps its hash.
// Empty means an unknown user or a failed write. The former token stops working, as its hash is
// overwritten.
QByteArray AuthTable::setUserToken(const QString& user)
{
	if (!userExists(user))
		return QByteArray();

	const QByteArray token = randomDigest();
	if (!updateRecord(byUser(user), { { QStringLiteral("token"), hashToken(QString::fromLatin1(token)) } }))
		return QByteArray();
	return token;
}

// A missing row, a failed query and an empty column all give an empty array, so callers must not
// take empty for a match.
QByteArray AuthTable::getUserColumn(const QString& user, const QString& column)
{
	QVariantMap results;
	getRecord(byUser(user), results, { column });
	return results.value(column).toByteArray();
}

bool AuthTable::isUserTokenAuthorized(const QString& user, const QString& token)
{
	// Compared by its hash, as API tokens are. A token stored in the clear by
	// an earlier version never matches; the next start replaces it.
	const QByteArray stored = getUserColumn(user, QStringLiteral("token"));
	// An empty stored value means that no token was issued or that there is no such user, so it is
	// refused before the comparison.
	if (token.isEmpty() || stored.isEmpty() || !SecretCompare::equal(stored, hashToken(token)))
		return false;

	setUserLastUse(user);
	return true;
}

void AuthTable::setUserLastUse(const QString& user)
{
	updateRecord(byUser(user), { { QStringLiteral("last_use"), now() } });
}

bool AuthTable::createToken(const QString& token, const QString& comment, const QString& id, QString* error)
{
	return answered(store([&](QString& failure) {
		// A taken id is replaced by a fresh one until it is unique.
		QString tokenId = id;
		// recordExists() also answers false when its query fails, which ends the loop; the check
		// of lastError() below tells that from a free id. It works because store() empties
		// lastError() before the change runs. Five hexadecimal digits allow 16^5 = 1048576 ids.
		while (recordExists(byId(tokenId)))
			tokenId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(5);
		if (!lastError().isEmpty())
			return failed(failure);

		const QVariantMap columns{ { QStringLiteral("comment"), comment }, { QStringLiteral("id"), tokenId },
			{ QStringLiteral("created_at"), now() } };
		// The hash is the condition, so a token that is already stored gets the new comment and id
		// instead of a second row. The id must not be empty, since isTokenAuthorized() refuses a
		// row without one.
		return createRecord({ { QStringLiteral("token"), hashToken(token) } }, columns) || failed(failure);
	}), error);
}

bool AuthTable::isTokenAuthorized(const QString& token)
{
	if (token.isEmpty())
		return false;

	// The user rows keep the hash of their user token in the same column:
	// only a row of no user, with an id, holds an API token.
	const QString user = QStringLiteral("user");
	const QString id = QStringLiteral("id");
	QVariantMap row;
	// getRecord() returns true even if nothing matches, so the empty row has to be tested as well.
	if (!getRecord({ { QStringLiteral("token"), hashToken(token) } }, row, { user, id }) || row.isEmpty())
		return false;
	const QString tokenId = row.value(id).toString();
	if (!row.value(user).toString().isEmpty() || tokenId.isEmpty())
		return false;

	updateRecord(byId(tokenId), { { QStringLiteral("last_use"), now() } });
	return true;
}

// An id that matches no row still counts as success, because an UPDATE of no rows is not an error
// in SQL.
bool AuthTable::renameToken(const QString& id, const QString& comment, QString* error)
{
	return answered(store([&](QString& failure) {
		return updateRecord(byId(id), { { QStringLiteral("comment"), comment } }) || failed(failure);
	}), error);
}

// True means a row was removed. An unknown id gives false with an empty error, so the caller can
// tell it from a statement that failed. For that the change itself reports success when nothing
// was there to delete.
bool AuthTable::deleteToken(const QString& id, QString* error)
{
	bool deleted = false;
	const bool stored = answered(store([&](QString& failure) {
		deleted = deleteRecord(byId(id));
		// no token of that id is nothing that failed
		return deleted || lastError().isEmpty() || failed(failure);
	}), error);
	return stored && deleted;
}

// Returns false so that it can close an || chain: the change ends as failed, with the text of the
// last failed statement.
bool AuthTable::failed(QString& failure)
{
	failure = lastError();
	return false;
}

// store() reports success as an empty text, which becomes true here. error may be null; otherwise
// it is overwritten on success too.
bool AuthTable::answered(const QString& failure, QString* error)
{
	if (error != nullptr)
		*error = failure;
	return failure.isEmpty();
}

// No conditions are given, so the rows of users come along as well, without an id from
// createUser(). The token hashes are not among the fields.
QList<QVariantMap> AuthTable::getTokenList()
{
	QList<QVariantMap> rows;
	getRecords(rows, { QStringLiteral("comment"), QStringLiteral("id"), QStringLiteral("last_use") });
	return rows;
}

QString AuthTable::getPortalToken()
{
	QVariantMap results;
	getRecord({}, results, { QStringLiteral("portal_token") });
	return results.value(QStringLiteral("portal_token")).toString();
}

// Without conditions the value goes into all rows there are, and getPortalToken() reads the first
// one returned. An empty table has no row to take it.
void AuthTable::setPortalToken(const QString& value)
{
	updateRecord({}, { { QStringLiteral("portal_token"), value } });
}

// The order of password and salt, the UTF-8 form and the digest are all part of the stored data: a
// change to one of them makes existing hashes stop matching.
QByteArray AuthTable::hashPassword(const QString& password, const QByteArray& salt)
{
	return sha512Hex(password.toUtf8() + salt);
}

QByteArray AuthTable::hashPasswordOfUser(const QString& user, const QString& password)
{
	return hashPassword(password, getUserColumn(user, QStringLiteral("salt")));
}

QByteArray AuthTable::getPasswordHashOfUser(const QString& user)
{
	return getUserColumn(user, QStringLiteral("password"));
}

// No salt goes in, so the same token gives the same hash and isTokenAuthorized() can look up the
// row by it.
QByteArray AuthTable::hashToken(const QString& token)
{
	return sha512Hex(token.toUtf8());
}

QString AuthTable::getInitialPasswordPath()
{
	// The database is "<user data>/db/orvexium.db".
	const QFileInfo databaseFile(getDB()->getPath());
	// A database at "/data/db/x.db" gives a file in "/data".
	return QDir(databaseFile.absolutePath() + QStringLiteral("/..")).absoluteFilePath(QLatin1String(INITIAL_PASSWORD_FILE));
}

// Looks in the same places and order as makeInitialPassword(); trimming takes off the newline
// written there. The text may differ from the password in force, as updateUserPassword() leaves
// the file alone.
QString AuthTable::getInitialPassword()
{
	if (!qEnvironmentVariableIsEmpty(INITIAL_PASSWORD_VARIABLE))
		return qEnvironmentVariable(INITIAL_PASSWORD_VARIABLE);

	QFile file(getInitialPasswordPath());
	if (!file.open(QIODevice::ReadOnly))
		return QString();
	return QString::fromUtf8(file.read(INITIAL_PASSWORD_MAX_READ)).trimmed();
}

// The file is written before the callers store the hash, because the password cannot be recovered
// from the hash. If the write fails the result is empty and both callers leave the table
// unchanged. The log names the path or the variable, not the password.
QString AuthTable::makeInitialPassword()
{
	const QString user = QString::fromLatin1(DEFAULT_USER);
	if (!qEnvironmentVariableIsEmpty(INITIAL_PASSWORD_VARIABLE))
	{
		Info(_log, "The initial password of the user '%s' is taken from the environment variable %s",
			QSTRING_CSTR(user), INITIAL_PASSWORD_VARIABLE);
		return qEnvironmentVariable(INITIAL_PASSWORD_VARIABLE);
	}

	const QString path = getInitialPasswordPath();
	const QString password = randomPassword();
	QString error;
	if (!FileUtils::writeWholeFile(path, password.toUtf8() + '\n', QFileDevice::ReadOwner | QFileDevice::WriteOwner, error))
	{
		Error(_log, "Could not write the initial password of the user '%s' to: %s (%s)", QSTRING_CSTR(user),
			QSTRING_CSTR(path), QSTRING_CSTR(error));
		return QString();
	}

	Info(_log, "The initial password of the user '%s' has been written to: %s", QSTRING_CSTR(user), QSTRING_CSTR(path));
	return password;
}
