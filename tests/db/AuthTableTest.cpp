/*
 * Exercises how user accounts, user tokens, API tokens and the portal token are kept in the auth
 * table. A test drives an AuthTable through its public methods, then reads the stored rows back
 * through userRow or plain SQL on the database file, so that both the answers and the stored form
 * are checked. Expected hashes are computed here with Qt's own SHA-512, independently of the
 * table's code. Tests that involve the default user first fix or clear the initial password
 * variable, as that decides where the password comes from. Steps inside a test build on each
 * other, so their order matters.
 */
#include "DbTestSupport.h"

#include <db/AuthTable.h>
#include <utils/Logger.h>

#include <QCoreApplication>

#include <QCryptographicHash>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {
// 64 bytes written as lower-case hex, the length of a SHA-512 digest. Salts and user tokens are
// both held to this form.
const QRegularExpression hex128(QStringLiteral("^[0-9a-f]{128}$"));

QByteArray sha512Hex(const QByteArray& data)
{
	return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

// Keeps ORVEXIUM_INITIAL_PASSWORD as the test wants it and puts it back afterwards.
class InitialPasswordVariable
{
public:
	// A null value means "unset the variable", while an empty but non-null one sets it to an empty
	// text. The old state is read in the initialiser list, before the body changes anything.
	explicit InitialPasswordVariable(const QByteArray& value)
		: _saved(qgetenv(AuthTable::INITIAL_PASSWORD_VARIABLE))
		, _wasSet(qEnvironmentVariableIsSet(AuthTable::INITIAL_PASSWORD_VARIABLE))
	{
		if (value.isNull())
			qunsetenv(AuthTable::INITIAL_PASSWORD_VARIABLE);
		else
			qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, value);
	}
	~InitialPasswordVariable()
	{
		if (_wasSet)
			qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, _saved);
		else
			qunsetenv(AuthTable::INITIAL_PASSWORD_VARIABLE);
	}

private:
	QByteArray _saved;
	// Kept apart from the saved text so that a variable that was set but empty is put back as
	// empty, not removed.
	bool _wasSet;
};

// Reads the row afresh on each call, so a map fetched earlier doesn't show later changes. The
// result of getRecord isn't checked here: use it for a user known to exist.
QVariantMap userRow(AuthTable& auth, const QString& user)
{
	QVariantMap row;
	auth.getRecord({ { QStringLiteral("user"), user } }, row);
	return row;
}
}

using AuthTableTest = DbTest;

TEST_F(AuthTableTest, PasswordsAreSaltedSha512AndCheckedAgainstTheStoredSalt)
{
	AuthTable auth;
	ASSERT_TRUE(auth.createUser(QStringLiteral("alice"), QStringLiteral("pässword")));
	QVariantMap row = userRow(auth, QStringLiteral("alice"));
	const QByteArray salt = row.value(QStringLiteral("salt")).toByteArray();
	EXPECT_TRUE(hex128.match(QString::fromLatin1(salt)).hasMatch());
	// The stored format: SHA-512 of the UTF-8 password followed by the salt's hex text.
	EXPECT_EQ(row.value(QStringLiteral("password")).toByteArray(), sha512Hex(QStringLiteral("pässword").toUtf8() + salt));
	// Both columns must hold blobs, not text. The list has a single entry, which also shows that
	// creating one user made one row.
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT typeof(password), typeof(salt) FROM auth"), false),
		QStringList{ QStringLiteral("blob|blob") });

	EXPECT_FALSE(auth.isUserAuthorized(QStringLiteral("alice"), QStringLiteral("password")));
	EXPECT_FALSE(auth.isUserAuthorized(QStringLiteral("bob"), QStringLiteral("pässword")));
	// Has to come after the two refused logins and before the first accepted one: it shows that a
	// wrong password leaves last_use unset.
	EXPECT_FALSE(userRow(auth, QStringLiteral("alice")).value(QStringLiteral("last_use")).isValid());
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("alice"), QStringLiteral("pässword")));
	EXPECT_TRUE(userRow(auth, QStringLiteral("alice")).value(QStringLiteral("last_use")).isValid());

	// A new password keeps the salt.
	EXPECT_TRUE(auth.updateUserPassword(QStringLiteral("alice"), QStringLiteral("second")));
	row = userRow(auth, QStringLiteral("alice"));
	EXPECT_EQ(row.value(QStringLiteral("salt")).toByteArray(), salt);
	EXPECT_FALSE(auth.isUserAuthorized(QStringLiteral("alice"), QStringLiteral("pässword")));
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("alice"), QStringLiteral("second")));

	// Creating the user anew gives a new salt.
	ASSERT_TRUE(auth.createUser(QStringLiteral("alice"), QStringLiteral("third")));
	EXPECT_NE(userRow(auth, QStringLiteral("alice")).value(QStringLiteral("salt")).toByteArray(), salt);
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("alice"), QStringLiteral("third")));
	// Still one row after alice was created twice, so the second creation replaced the first
	// instead of adding to it.
	EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("auth")).size(), 1);

	// Changing the password of nobody changes nothing and says so.
	EXPECT_FALSE(auth.updateUserPassword(QStringLiteral("bob"), QStringLiteral("x")));
	EXPECT_FALSE(auth.userExists(QStringLiteral("bob")));
}

TEST_F(AuthTableTest, UserTokenIsKeptOnlyAsItsHashAndCheckedExactly)
{
	AuthTable auth;
	ASSERT_TRUE(auth.createUser(QStringLiteral("alice"), QStringLiteral("pw")));
	// No token has been set yet. An empty token must not match a row that has none.
	EXPECT_FALSE(auth.isUserTokenAuthorized(QStringLiteral("alice"), QString()));
	EXPECT_TRUE(auth.setUserToken(QStringLiteral("bob")).isEmpty()) << "no row, no token";

	const QByteArray token = auth.setUserToken(QStringLiteral("alice"));
	EXPECT_TRUE(hex128.match(QString::fromLatin1(token)).hasMatch());
	// The row holds the token's SHA-512, as for API tokens, never the token.
	EXPECT_EQ(userRow(auth, QStringLiteral("alice")).value(QStringLiteral("token")).toByteArray(), sha512Hex(token));
	// Searches the raw bytes of the database file, so the plain token would be found in any
	// column, not just in the one read above.
	EXPECT_FALSE(fileBytes(dbPath()).contains(token));

	EXPECT_TRUE(auth.isUserTokenAuthorized(QStringLiteral("alice"), QString::fromLatin1(token)));
	// 127 of the 128 characters: a matching beginning isn't enough.
	EXPECT_FALSE(auth.isUserTokenAuthorized(QStringLiteral("alice"), QString::fromLatin1(token.left(127))));
	EXPECT_FALSE(auth.isUserTokenAuthorized(QStringLiteral("alice"), QString::fromLatin1(sha512Hex(token))))
		<< "the stored hash is no token";
	EXPECT_FALSE(auth.isUserTokenAuthorized(QStringLiteral("alice"), QString()));
	EXPECT_FALSE(auth.isUserTokenAuthorized(QStringLiteral("bob"), QString::fromLatin1(token)));
	// Its hash shares the column of the API tokens, yet it is no API token,
	// also beside a stored one.
	ASSERT_TRUE(auth.createToken(QStringLiteral("0f5c35a3-3d8b-4e1a-9d51-2c4b7a1e9f00"), QStringLiteral("kitchen"),
		QStringLiteral("abcde")));
	EXPECT_FALSE(auth.isTokenAuthorized(QString::fromLatin1(token)));
	EXPECT_TRUE(auth.isTokenAuthorized(QStringLiteral("0f5c35a3-3d8b-4e1a-9d51-2c4b7a1e9f00")));

	// A user has one token at a time: setting a new one ends the old one, as the next two checks
	// show.
	const QByteArray renewed = auth.setUserToken(QStringLiteral("alice"));
	EXPECT_NE(renewed, token);
	EXPECT_FALSE(auth.isUserTokenAuthorized(QStringLiteral("alice"), QString::fromLatin1(token)));
	EXPECT_TRUE(auth.isUserTokenAuthorized(QStringLiteral("alice"), QString::fromLatin1(renewed)));
}

TEST_F(AuthTableTest, PasswordResetEndsTheUserToken)
{
	// With the password fixed by the environment, the login at the end of the test knows what the
	// reset has set.
	InitialPasswordVariable variable("from-the-environment");
	AuthTable auth;
	ASSERT_TRUE(auth.createDefaultUser());
	const QByteArray token = auth.setUserToken(QStringLiteral("Orvexium"));
	ASSERT_TRUE(auth.isUserTokenAuthorized(QStringLiteral("Orvexium"), QString::fromLatin1(token)));

	ASSERT_TRUE(auth.resetDefaultUserPassword());
	EXPECT_FALSE(auth.isUserTokenAuthorized(QStringLiteral("Orvexium"), QString::fromLatin1(token)));
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("Orvexium"), QStringLiteral("from-the-environment")));
}

TEST_F(AuthTableTest, ApiTokensAreStoredAsHashesUnderUniqueIds)
{
	AuthTable auth;
	// This row has no id, so the query below leaves it out, but it does count as the first of the
	// three entries of getTokenList.
	ASSERT_TRUE(auth.createUser(QStringLiteral("Orvexium"), QStringLiteral("pw")));
	const QString first = QStringLiteral("0f5c35a3-3d8b-4e1a-9d51-2c4b7a1e9f00");
	const QString second = QStringLiteral("7d1e2a90-5b3c-4f6d-8e7a-1b2c3d4e5f60");

	ASSERT_TRUE(auth.createToken(first, QStringLiteral("kitchen"), QStringLiteral("abcde")));
	// The id is taken: the second token is stored under a fresh 5-character id.
	ASSERT_TRUE(auth.createToken(second, QStringLiteral("desk"), QStringLiteral("abcde")));

	const QStringList tokens =
		query(dbPath(), QStringLiteral("SELECT token, comment, id FROM auth WHERE id IS NOT NULL ORDER BY rowid"), false);
	ASSERT_EQ(tokens.size(), 2);
	EXPECT_EQ(tokens.at(0), QString::fromLatin1(sha512Hex(first.toUtf8())) + QStringLiteral("|kitchen|abcde"));
	const QStringList secondRow = tokens.at(1).split(QLatin1Char('|'));
	EXPECT_EQ(secondRow.at(0), QString::fromLatin1(sha512Hex(second.toUtf8())));
	EXPECT_EQ(secondRow.at(2).size(), 5);
	EXPECT_NE(secondRow.at(2), QStringLiteral("abcde"));
	// Looks for the token in plain form in the column that should hold its hash.
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT count(*) FROM auth WHERE token = '%1'").arg(first), false),
		QStringList{ QStringLiteral("0") });

	// The same token again: one row, with the latest comment and id.
	ASSERT_TRUE(auth.createToken(first, QStringLiteral("kitchen 2"), QStringLiteral("fffff")));
	// The pattern matches both "kitchen" and "kitchen 2", so a row left over from the first call
	// would show up as a second result.
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT comment, id FROM auth WHERE comment LIKE 'kitchen%'"), false),
		QStringList{ QStringLiteral("kitchen 2|fffff") });

	// Besides the answer, this use sets last_use for the first token, which the list check further
	// down relies on. The second token must not be used before then.
	EXPECT_TRUE(auth.isTokenAuthorized(first));
	EXPECT_FALSE(auth.isTokenAuthorized(QString::fromLatin1(auth.hashToken(first))));
	EXPECT_FALSE(auth.isTokenAuthorized(QString()));

	const QList<QVariantMap> list = auth.getTokenList();
	ASSERT_EQ(list.size(), 3);
	// QVariantMap returns its keys sorted, hence this order. The exact comparison also shows that
	// no hash, salt or password column gets into the list.
	for (const QVariantMap& entry : list)
		EXPECT_EQ(entry.keys(), (QStringList{ QStringLiteral("comment"), QStringLiteral("id"), QStringLiteral("last_use") }));
	EXPECT_TRUE(list.at(1).value(QStringLiteral("last_use")).isValid());
	EXPECT_FALSE(list.at(2).value(QStringLiteral("last_use")).isValid());

	EXPECT_TRUE(auth.renameToken(QStringLiteral("fffff"), QStringLiteral("hall")));
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT comment FROM auth WHERE id = 'fffff'"), false),
		QStringList{ QStringLiteral("hall") });
	EXPECT_FALSE(auth.deleteToken(QStringLiteral("zzzzz")));
	EXPECT_TRUE(auth.deleteToken(QStringLiteral("fffff")));
	EXPECT_FALSE(auth.isTokenAuthorized(first));
	// Deleting by id takes away just that token; the other one goes on working.
	EXPECT_TRUE(auth.isTokenAuthorized(second));
}

TEST_F(AuthTableTest, PortalTokenIsOneValueOverAllRows)
{
	AuthTable auth;
	// The value lives in the rows themselves: with an empty table there is nowhere to keep it, and
	// reading it gives an empty text.
	auth.setPortalToken(QStringLiteral("nobody sees this"));
	EXPECT_EQ(auth.getPortalToken(), QString());

	ASSERT_TRUE(auth.createUser(QStringLiteral("Orvexium"), QStringLiteral("pw")));
	ASSERT_TRUE(auth.createToken(QStringLiteral("t"), QStringLiteral("c"), QStringLiteral("id001")));
	auth.setPortalToken(QStringLiteral("portal"));
	EXPECT_EQ(auth.getPortalToken(), QStringLiteral("portal"));
	// DISTINCT folds equal values into one result, so a single "portal" means that the user's row
	// and the API token's row both carry it. A row left at NULL would add a second result.
	EXPECT_EQ(query(dbPath(), QStringLiteral("SELECT DISTINCT portal_token FROM auth"), false),
		QStringList{ QStringLiteral("portal") });
}

TEST_F(AuthTableTest, InitialPasswordFromTheEnvironment)
{
	InitialPasswordVariable variable("from-the-environment");
	AuthTable auth;
	// There is no default user yet: the reset fails and, as the next line shows, doesn't create
	// one.
	EXPECT_FALSE(auth.resetDefaultUserPassword());
	EXPECT_FALSE(auth.userExists(QStringLiteral("Orvexium")));

	ASSERT_TRUE(auth.createDefaultUser());
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("Orvexium"), QStringLiteral("from-the-environment")));
	EXPECT_EQ(auth.getInitialPassword(), QStringLiteral("from-the-environment"));
	// A password given by the environment isn't written to the file.
	EXPECT_FALSE(QFileInfo::exists(auth.getInitialPasswordPath()));

	ASSERT_TRUE(auth.updateUserPassword(QStringLiteral("Orvexium"), QStringLiteral("changed")));
	EXPECT_FALSE(auth.isUserAuthorized(QStringLiteral("Orvexium"), QStringLiteral("from-the-environment")));
	EXPECT_TRUE(auth.resetDefaultUserPassword());
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("Orvexium"), QStringLiteral("from-the-environment")));
}

TEST_F(AuthTableTest, RandomInitialPasswordGoesToAnOwnerOnlyFile)
{
	// The null array unsets the variable, so that a random password is drawn. The braces are
	// needed: with parentheses around QByteArray() the line would declare a function.
	InitialPasswordVariable variable{ QByteArray() };
	AuthTable auth;
	const QString path = auth.getInitialPasswordPath();
	EXPECT_EQ(path, _userData.path() + QStringLiteral("/initial_password"));
	EXPECT_EQ(auth.getInitialPassword(), QString());

	QStringList logged;
	// Context of the connection below. It is declared after the list and so destroyed before it,
	// which ends the connection while the list the lambda writes to still exists.
	QObject receiver;
	auto relay = LoggerManager::getInstance();
	// Connected before the user is created, so that messages logged while the password is drawn
	// are caught too.
	QObject::connect(relay.get(), &LoggerManager::newLogMessage, &receiver,
		[&logged](const Logger::T_LOG_MESSAGE& message) { logged.append(message.message); });

	ASSERT_TRUE(auth.createDefaultUser());
	const QString password = auth.getInitialPassword();
	EXPECT_GE(password.size(), 16);
	// Trimmed, as the file may end in a line break that isn't part of the password.
	EXPECT_EQ(fileBytes(path).trimmed(), password.toUtf8());
	struct stat status;
	ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
	// The mask drops the file type bits of st_mode. What remains must be read and write for the
	// owner and nothing for group and others.
	EXPECT_EQ(status.st_mode & 0777, 0600u);
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("Orvexium"), password));

	// A reset draws a new password and replaces the file.
	ASSERT_TRUE(auth.resetDefaultUserPassword());
	const QString renewed = auth.getInitialPassword();
	EXPECT_NE(renewed, password);
	EXPECT_FALSE(auth.isUserAuthorized(QStringLiteral("Orvexium"), password));
	EXPECT_TRUE(auth.isUserAuthorized(QStringLiteral("Orvexium"), renewed));

	// Messages emitted from another thread reach the receiver as queued events. Without this call
	// they would be absent from the list, and the loop below would pass without having seen them.
	QCoreApplication::processEvents();
	for (const QString& line : std::as_const(logged))
	{
		EXPECT_FALSE(line.contains(password)) << line.toStdString();
		EXPECT_FALSE(line.contains(renewed)) << line.toStdString();
	}
}
