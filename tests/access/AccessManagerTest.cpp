/*
 * Drives AccessManager through passwords, user tokens, API tokens, failure blocking, pending token
 * requests and the network flags, against a database file of its own. The fixture points DBManager
 * at a temporary directory before it builds the manager, and takes the two down in the opposite
 * order. A second manager built over the same database plays a restart, which shows what is stored
 * and what lives for one run only. Time is a clock the tests step, so lifetimes are checked to the
 * millisecond without waiting for them. Spies count signals over a whole test, so an expected
 * count includes what earlier steps of that test emitted.
 */
#include <gtest/gtest.h>

#include <api/AccessManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <db/MetaTable.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <common/TestClock.h>
#include <common/WaitFor.h>

namespace {

// Also the key by which a test below finds the row in the auth table to overwrite, so it must be
// the user name the manager itself stores.
const QString USER = QStringLiteral("Orvexium");

class AccessManagerTest : public ::testing::Test
{
protected:
	// The database has to be set up before the manager is built, as the manager works on it from
	// its constructor on. If the temporary directory fails, the test body is skipped, but TearDown
	// still runs and then resets an empty pointer, which does nothing.
	void SetUp() override
	{
		ASSERT_TRUE(_userData.isValid());
		// A value inherited from the environment of the test run must not decide the password; the
		// tests read it from the file instead.
		qunsetenv(AuthTable::INITIAL_PASSWORD_VARIABLE);
		DBManager::initializeDatabase(QFileInfo(_userData.path() + QStringLiteral("/db/orvexium.db")), false);
		_manager = std::make_unique<AccessManager>();
	}

	void TearDown() override
	{
		// The manager goes while its database is still the current one. Only then is DBManager
		// pointed away from the file, whose directory is deleted with the fixture.
		_manager.reset();
		DBManager::initializeDatabase(QFileInfo(), false);
	}

	// Reads the file next to the db directory. Trimmed, because a line end in the file would
	// otherwise count as part of the password. A file that does not open is recorded as a failure
	// but does not stop the caller: ASSERT cannot be used in a function that returns a value.
	QString initialPassword() const
	{
		QFile file(_userData.path() + QStringLiteral("/initial_password"));
		EXPECT_TRUE(file.open(QIODevice::ReadOnly));
		return QString::fromUtf8(file.readAll()).trimmed();
	}

	// A file that cannot be opened gives an empty array, in which no token is found.
	static QByteArray fileBytes(const QString& path)
	{
		QFile file(path);
		return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
	}

	// Runs the manager's expiry check at once, in this thread, after a test has stepped the clock.
	// The method is looked up by its name as a string, so renaming it there needs the same change
	// here; the compiler will not notice.
	void expireFailures()
	{
		QMetaObject::invokeMethod(_manager.get(), "checkAuthBlockTimeout", Qt::DirectConnection);
	}

	// Expiries are checked on a clock the test steps.
	testsupport::TestClock _clock{ 1000 };
	// Declared before the manager, so it is destroyed after it: the directory outlives whatever
	// uses the files in it.
	QTemporaryDir _userData;
	std::unique_ptr<AccessManager> _manager;
};

// The patterns are anchored at both ends and take lower-case hex digits only. This one is the
// usual UUID text without braces, 36 characters with the dashes.
const QRegularExpression API_TOKEN(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
const QRegularExpression TOKEN_ID(QStringLiteral("^[0-9a-f]{5}$"));
// 128 hex digits, the text of 64 bytes.
const QRegularExpression USER_TOKEN(QStringLiteral("^[0-9a-f]{128}$"));

TEST_F(AccessManagerTest, BuiltInUserGetsInitialPasswordAndNewUserTokenAtEveryStart)
{
	const QString password = initialPassword();
	ASSERT_FALSE(password.isEmpty());
	EXPECT_TRUE(_manager->isUserAuthorized(USER, password));
	EXPECT_TRUE(_manager->isDefaultPasswordSet());

	const QString firstToken = _manager->getUserToken();
	EXPECT_TRUE(USER_TOKEN.match(firstToken).hasMatch()) << firstToken.toStdString();
	EXPECT_TRUE(_manager->isUserTokenAuthorized(USER, firstToken));
	// A MetaTable made here asks the database itself, so the id must be the stored one and not
	// just a value the manager holds.
	EXPECT_EQ(_manager->getID(), MetaTable().getUUID());
	EXPECT_FALSE(_manager->getID().isEmpty());

	// A restart keeps the password and the installation id, but not the user token.
	const QString id = _manager->getID();
	// The new manager is complete before the assignment destroys the old one, so for a moment both
	// exist on the same database.
	_manager = std::make_unique<AccessManager>();
	EXPECT_EQ(_manager->getID(), id);
	EXPECT_TRUE(_manager->isUserAuthorized(USER, password));
	EXPECT_FALSE(_manager->isUserTokenAuthorized(USER, firstToken));
	EXPECT_TRUE(_manager->isUserTokenAuthorized(USER, _manager->getUserToken()));

	// A changed password is no longer the initial one; the old one stops working.
	EXPECT_TRUE(_manager->updateUserPassword(USER, password, QStringLiteral("another secret")));
	EXPECT_FALSE(_manager->isDefaultPasswordSet());
	EXPECT_FALSE(_manager->isUserAuthorized(USER, password));
	EXPECT_TRUE(_manager->isUserAuthorized(USER, QStringLiteral("another secret")));
}

TEST_F(AccessManagerTest, NewPasswordEndsTheUserTokenWhichIsNeverStoredInTheClear)
{
	// Attached before the refused change, so that a signal emitted by the refusal would be counted
	// too.
	QSignalSpy renewed(_manager.get(), &AccessManager::SignalUserTokenRenewed);
	const QString password = initialPassword();
	const QString oldToken = _manager->getUserToken();
	const quint64 generation = _manager->userTokenGeneration();

	// A refused change leaves the token as it is.
	EXPECT_FALSE(_manager->updateUserPassword(USER, QStringLiteral("wrong one"), QStringLiteral("new secret")));
	EXPECT_EQ(_manager->getUserToken(), oldToken);
	EXPECT_EQ(renewed.size(), 0);

	ASSERT_TRUE(_manager->updateUserPassword(USER, password, QStringLiteral("new secret")));
	const QString newToken = _manager->getUserToken();
	EXPECT_TRUE(USER_TOKEN.match(newToken).hasMatch()) << newToken.toStdString();
	EXPECT_NE(newToken, oldToken);
	EXPECT_EQ(renewed.size(), 1);
	// Only growth is required, not a step of one.
	EXPECT_GT(_manager->userTokenGeneration(), generation);
	EXPECT_FALSE(_manager->isUserTokenAuthorized(USER, oldToken));
	EXPECT_TRUE(_manager->isUserTokenAuthorized(USER, newToken));

	// Neither token is in the database file; after a restart the token of
	// this run no longer logs in either.
	const QString database = _userData.path() + QStringLiteral("/db/orvexium.db");
	_manager = std::make_unique<AccessManager>();
	// Read after the restart, so the file has what the first run wrote as well as what the new
	// start stored for its own token.
	const QByteArray bytes = fileBytes(database);
	for (const QString& token : { oldToken, newToken, _manager->getUserToken() })
		EXPECT_FALSE(bytes.contains(token.toLatin1())) << token.toStdString();
	EXPECT_FALSE(_manager->isUserTokenAuthorized(USER, newToken));
	EXPECT_TRUE(_manager->isUserAuthorized(USER, QStringLiteral("new secret")));
}

TEST_F(AccessManagerTest, AUserTokenStoredInTheClearIsReplacedKeepingPasswordAndApiTokens)
{
	// The auth table as an earlier version left it: the user's token in the clear.
	const QString password = initialPassword();
	const AccessManager::AuthDefinition apiToken = _manager->createToken(QStringLiteral("kitchen tablet"));
	// The manager is gone before the row is changed by hand; the next one must meet the plain
	// token at its start.
	_manager.reset();
	// As long as a real user token and made of a hex digit, so it differs from one only in being
	// known here.
	const QByteArray plainToken = QByteArray(128, 'a');
	ASSERT_TRUE(AuthTable().updateRecord({ { QStringLiteral("user"), USER } }, { { QStringLiteral("token"), plainToken } }));
	const QString database = _userData.path() + QStringLiteral("/db/orvexium.db");
	// Shows that a token in the clear can be found in the raw bytes. Without this, the last check
	// of the test would prove nothing.
	ASSERT_TRUE(fileBytes(database).contains(plainToken));

	_manager = std::make_unique<AccessManager>();
	EXPECT_FALSE(_manager->isUserTokenAuthorized(USER, QString::fromLatin1(plainToken)));
	EXPECT_TRUE(_manager->isUserTokenAuthorized(USER, _manager->getUserToken()));
	EXPECT_TRUE(_manager->isUserAuthorized(USER, password));
	EXPECT_TRUE(_manager->isTokenAuthorized(apiToken.token));
	ASSERT_EQ(_manager->getTokenList().size(), 1);
	EXPECT_EQ(_manager->getTokenList()[0].comment, QStringLiteral("kitchen tablet"));
	// The whole file is searched, not just the row, so a copy left elsewhere in it would fail the
	// test.
	EXPECT_FALSE(fileBytes(database).contains(plainToken));
}

TEST_F(AccessManagerTest, DefaultPasswordQueryIsNoLoginAttempt)
{
	// The clock stands still in this loop, so all these entries have the same age and expire
	// together.
	for (int i = 0; i < AccessManager::USER_FAILURE_LIMIT; ++i)
		_manager->isUserAuthorized(USER, QStringLiteral("wrong"));
	ASSERT_TRUE(_manager->isUserAuthBlocked());
	// Answered while blocked ...
	_clock.advance(AccessManager::FAILURE_LIFETIME_MS / 2);
	EXPECT_TRUE(_manager->isDefaultPasswordSet());
	// ... and remembered as no failure: once the ten have expired, nine new
	// ones do not block.
	_clock.advance(AccessManager::FAILURE_LIFETIME_MS / 2 + 1);
	expireFailures();
	EXPECT_FALSE(_manager->isUserAuthBlocked());
	for (int i = 0; i < AccessManager::USER_FAILURE_LIMIT - 1; ++i)
		_manager->isUserAuthorized(USER, QStringLiteral("wrong"));
	// With a lifetime of 600,000 ms, the first entries are 600,001 ms old by now and gone. An
	// entry made by the query at half time would be only 300,001 ms old, and with the nine new
	// ones it would reach the limit of ten.
	EXPECT_FALSE(_manager->isUserAuthBlocked());
}

TEST_F(AccessManagerTest, ApiTokensAreShownOnceAndCheckedByDigest)
{
	QSignalSpy updated(_manager.get(), &AccessManager::SignalTokenUpdated);

	const AccessManager::AuthDefinition made = _manager->createToken(QStringLiteral("kitchen tablet"));
	EXPECT_TRUE(API_TOKEN.match(made.token).hasMatch()) << made.token.toStdString();
	EXPECT_TRUE(TOKEN_ID.match(made.id).hasMatch()) << made.id.toStdString();
	EXPECT_EQ(made.comment, QStringLiteral("kitchen tablet"));
	ASSERT_EQ(updated.size(), 1);

	// The list names the token but never holds it, and leaves out the user's row.
	QList<AccessManager::AuthDefinition> list = _manager->getTokenList();
	ASSERT_EQ(list.size(), 1);
	EXPECT_EQ(list[0].id, made.id);
	EXPECT_EQ(list[0].comment, made.comment);
	EXPECT_TRUE(list[0].token.isEmpty());
	EXPECT_TRUE(list[0].lastUse.isEmpty());

	// An accepted check records the time of use, and so sends the list out again: the second
	// signal after the one for creation.
	EXPECT_TRUE(_manager->isTokenAuthorized(made.token));
	ASSERT_EQ(updated.size(), 2);
	const auto afterUse = updated.last().at(0).value<QList<AccessManager::AuthDefinition>>();
	ASSERT_EQ(afterUse.size(), 1);
	EXPECT_FALSE(afterUse[0].lastUse.isEmpty());
	// The comparison is exact, letter case included. This refusal sends no signal, as the count of
	// three after the rename shows.
	EXPECT_FALSE(_manager->isTokenAuthorized(made.token.toUpper()));

	EXPECT_TRUE(_manager->renameToken(made.id, QStringLiteral("hall")));
	// value(0) gives an empty entry if the list is empty, where an index would be out of range.
	EXPECT_EQ(_manager->getTokenList().value(0).comment, QStringLiteral("hall"));
	EXPECT_EQ(updated.size(), 3);

	EXPECT_TRUE(_manager->deleteToken(made.id));
	EXPECT_EQ(updated.size(), 4);
	EXPECT_TRUE(_manager->getTokenList().isEmpty());
	// Deleting takes effect in the running manager, without a restart.
	EXPECT_FALSE(_manager->isTokenAuthorized(made.token));
}

TEST_F(AccessManagerTest, TenUserFailuresBlockEveryPasswordCheckUntilTheyExpire)
{
	const QString password = initialPassword();
	const QString userToken = _manager->getUserToken();
	const AccessManager::AuthDefinition apiToken = _manager->createToken(QStringLiteral("t"));

	// One short of the limit: nine failures do not block, and the refused password change below is
	// the tenth.
	for (int i = 0; i < AccessManager::USER_FAILURE_LIMIT - 1; ++i)
		EXPECT_FALSE(_manager->isUserAuthorized(USER, QStringLiteral("wrong")));
	EXPECT_FALSE(_manager->isUserAuthBlocked());
	// Failed password changes and user-token checks count as well.
	EXPECT_FALSE(_manager->updateUserPassword(USER, QStringLiteral("wrong"), QStringLiteral("new")));
	EXPECT_TRUE(_manager->isUserAuthBlocked());

	// Refused even with the right values; nothing is changed.
	EXPECT_FALSE(_manager->isUserAuthorized(USER, password));
	EXPECT_FALSE(_manager->isUserTokenAuthorized(USER, userToken));
	// That nothing was changed shows at the end of the test, where the first password is accepted
	// again.
	EXPECT_FALSE(_manager->updateUserPassword(USER, password, QStringLiteral("new")));
	// API tokens are counted apart.
	EXPECT_TRUE(_manager->isTokenAuthorized(apiToken.token));

	// Entries expire ten minutes after they were made; one due exactly now stays.
	_clock.advance(AccessManager::FAILURE_LIFETIME_MS);
	// At 600,000 ms the entries are exactly as old as the lifetime and still count; they are
	// dropped only when older, one millisecond later.
	expireFailures();
	EXPECT_TRUE(_manager->isUserAuthBlocked());
	_clock.advance(1);
	expireFailures();
	EXPECT_FALSE(_manager->isUserAuthBlocked());
	EXPECT_TRUE(_manager->isUserAuthorized(USER, password));
	EXPECT_TRUE(_manager->isUserTokenAuthorized(USER, userToken));
}

TEST_F(AccessManagerTest, TwentyFiveTokenFailuresBlockTokenChecksOnly)
{
	const AccessManager::AuthDefinition apiToken = _manager->createToken(QStringLiteral("t"));
	for (int i = 0; i < AccessManager::TOKEN_FAILURE_LIMIT - 1; ++i)
		EXPECT_FALSE(_manager->isTokenAuthorized(QStringLiteral("not-a-token")));
	// An accepted token does not clear the count: the single failure after it is enough to reach
	// the limit.
	EXPECT_TRUE(_manager->isTokenAuthorized(apiToken.token));
	EXPECT_FALSE(_manager->isTokenAuthorized(QStringLiteral("not-a-token")));

	// The right token is refused now, while password checks, counted separately, go on.
	EXPECT_FALSE(_manager->isTokenAuthorized(apiToken.token));
	EXPECT_FALSE(_manager->isUserAuthBlocked());
	EXPECT_TRUE(_manager->isUserAuthorized(USER, initialPassword()));

	_clock.advance(AccessManager::FAILURE_LIFETIME_MS + 1);
	expireFailures();
	EXPECT_TRUE(_manager->isTokenAuthorized(apiToken.token));
}

TEST_F(AccessManagerTest, PendingRequestIsKeptByItsCallerAndExpiresWithNegativeAnswer)
{
	// Callers are told apart by their address alone, so plain objects will do.
	QObject callerA;
	QObject callerB;
	QSignalSpy pending(_manager.get(), &AccessManager::newPendingTokenRequest);
	QSignalSpy notify(_manager.get(), &AccessManager::SignalTokenNotifyClient);

	// The last number is the caller's own; it comes back unchanged in the answer, so the caller
	// can match the two.
	_manager->setNewTokenRequest(&callerA, QStringLiteral("phone"), QStringLiteral("ab12c"), 7);
	ASSERT_EQ(pending.size(), 1);
	EXPECT_EQ(pending[0].at(0).toString(), QStringLiteral("ab12c"));
	EXPECT_EQ(pending[0].at(1).toString(), QStringLiteral("phone"));

	// A second request under the same id is ignored.
	_manager->setNewTokenRequest(&callerB, QStringLiteral("intruder"), QStringLiteral("ab12c"), 9);
	EXPECT_EQ(pending.size(), 1);

	// Another caller cannot withdraw it, but administrators hear of the attempt.
	_manager->cancelNewTokenRequest(&callerB, QString(), QStringLiteral("ab12c"));
	// A withdrawal uses the same signal as a new request, told apart by its empty comment. It is
	// sent here although the request stays.
	ASSERT_EQ(pending.size(), 2);
	EXPECT_TRUE(pending[1].at(1).toString().isEmpty());
	ASSERT_EQ(_manager->getPendingRequests().size(), 1);

	_clock.advance(60000);
	QList<AccessManager::AuthDefinition> listed = _manager->getPendingRequests();
	ASSERT_EQ(listed.size(), 1);
	// The list gives the time left, not the whole lifetime.
	EXPECT_EQ(listed[0].timeout, AccessManager::REQUEST_LIFETIME_MS - 60000);
	EXPECT_EQ(listed[0].comment, QStringLiteral("phone"));

	// Unknown ids do nothing.
	_manager->handlePendingTokenRequest(QStringLiteral("zzzzz"), true);
	_manager->cancelNewTokenRequest(&callerA, QString(), QStringLiteral("zzzzz"));
	EXPECT_EQ(notify.size(), 0);
	EXPECT_EQ(pending.size(), 2);

	// Due: the request timer answers the first caller negatively.
	_clock.advance(AccessManager::REQUEST_LIFETIME_MS - 60000);
	// The clock now stands at exactly the lifetime, and that is enough for a request, while a
	// failure entry lasts one millisecond longer. The answer comes from the manager's timer and
	// not from a call made here, so it has to be waited for.
	ASSERT_TRUE(testsupport::waitFor([&notify]() { return !notify.isEmpty(); })) << "no answer to the expired request";
	ASSERT_EQ(notify.size(), 1);
	const QList<QVariant> answer = notify[0];
	EXPECT_FALSE(answer.at(0).toBool());
	// Caller, comment and number are those of the first request, so the second one under the same
	// id replaced nothing.
	EXPECT_EQ(answer.at(1).value<QObject*>(), &callerA);
	EXPECT_TRUE(answer.at(2).toString().isEmpty());
	EXPECT_EQ(answer.at(3).toString(), QStringLiteral("phone"));
	EXPECT_EQ(answer.at(4).toString(), QStringLiteral("ab12c"));
	EXPECT_EQ(answer.at(5).toInt(), 7);
	EXPECT_TRUE(_manager->getPendingRequests().isEmpty());
	// Expiry is told to the caller only; no further pending signal goes out.
	EXPECT_EQ(pending.size(), 2);
}

TEST_F(AccessManagerTest, WithdrawnRequestGetsNoAnswer)
{
	QObject caller;
	QSignalSpy pending(_manager.get(), &AccessManager::newPendingTokenRequest);
	QSignalSpy notify(_manager.get(), &AccessManager::SignalTokenNotifyClient);
	_manager->setNewTokenRequest(&caller, QStringLiteral("phone"), QStringLiteral("ab12c"));
	// The comment passed along has no effect: the signal for the withdrawal carries an empty one.
	_manager->cancelNewTokenRequest(&caller, QStringLiteral("ignored"), QStringLiteral("ab12c"));
	EXPECT_TRUE(_manager->getPendingRequests().isEmpty());
	ASSERT_EQ(pending.size(), 2);
	EXPECT_TRUE(pending[1].at(1).toString().isEmpty());
	// Accepting after the withdrawal finds no request, so no answer is sent.
	_manager->handlePendingTokenRequest(QStringLiteral("ab12c"), true);
	EXPECT_EQ(notify.size(), 0);
}

TEST_F(AccessManagerTest, AcceptedRequestStoresTokenUnderRequestIdDeniedGetsNone)
{
	QObject caller;
	QSignalSpy notify(_manager.get(), &AccessManager::SignalTokenNotifyClient);
	QSignalSpy updated(_manager.get(), &AccessManager::SignalTokenUpdated);

	_manager->setNewTokenRequest(&caller, QStringLiteral("phone"), QStringLiteral("ab12c"), 3);
	_manager->handlePendingTokenRequest(QStringLiteral("ab12c"), true);
	ASSERT_EQ(notify.size(), 1);
	EXPECT_TRUE(notify[0].at(0).toBool());
	EXPECT_EQ(notify[0].at(1).value<QObject*>(), &caller);
	// The answer is where the caller gets the token; the token list leaves that field empty.
	const QString token = notify[0].at(2).toString();
	EXPECT_TRUE(API_TOKEN.match(token).hasMatch());
	EXPECT_EQ(notify[0].at(4).toString(), QStringLiteral("ab12c"));
	EXPECT_EQ(notify[0].at(5).toInt(), 3);
	// Checked before the token is used, since an accepted use sends this signal as well.
	EXPECT_EQ(updated.size(), 1);
	EXPECT_TRUE(_manager->isTokenAuthorized(token));
	ASSERT_EQ(_manager->getTokenList().size(), 1);
	EXPECT_EQ(_manager->getTokenList()[0].id, QStringLiteral("ab12c"));
	EXPECT_TRUE(_manager->getPendingRequests().isEmpty());

	// The same id again: stored under a fresh id, the answer still names the request's.
	_manager->setNewTokenRequest(&caller, QStringLiteral("second"), QStringLiteral("ab12c"), 4);
	// The id is free among the pending requests but already taken by a stored token. Keeping it
	// would leave two tokens that rename and delete could not tell apart.
	_manager->handlePendingTokenRequest(QStringLiteral("ab12c"), true);
	ASSERT_EQ(notify.size(), 2);
	EXPECT_EQ(notify[1].at(4).toString(), QStringLiteral("ab12c"));
	EXPECT_TRUE(_manager->isTokenAuthorized(notify[1].at(2).toString()));
	const QList<AccessManager::AuthDefinition> list = _manager->getTokenList();
	ASSERT_EQ(list.size(), 2);
	EXPECT_NE(list[0].id, list[1].id);

	_manager->setNewTokenRequest(&caller, QStringLiteral("third"), QStringLiteral("cd34e"), 5);
	// A denial is answered too, with the request's comment but no token, and stores nothing.
	_manager->handlePendingTokenRequest(QStringLiteral("cd34e"), false);
	ASSERT_EQ(notify.size(), 3);
	EXPECT_FALSE(notify[2].at(0).toBool());
	EXPECT_TRUE(notify[2].at(2).toString().isEmpty());
	EXPECT_EQ(notify[2].at(3).toString(), QStringLiteral("third"));
	EXPECT_EQ(_manager->getTokenList().size(), 2);
}

TEST_F(AccessManagerTest, NetworkSectionSetsTheThreeFlags)
{
	struct Case
	{
		const char* json;
		bool apiAuth;
		bool localApiAuth;
		bool localAdminAuth;
	};
	// The order matters: the empty object follows a case that turned all three flags round, so it
	// shows that a missing key goes back to its default and does not keep the last value.
	const Case cases[] = {
		{ R"({"apiAuth":false,"localApiAuth":true,"localAdminAuth":false})", false, true, false },
		{ R"({})", true, false, true },
		{ R"({"apiAuth":false})", false, false, true },
	};
	// Before any settings arrive, the flags have the same values that an empty section gives.
	EXPECT_TRUE(_manager->isAuthRequired());
	EXPECT_FALSE(_manager->isLocalAuthRequired());
	EXPECT_TRUE(_manager->isLocalAdminAuthRequired());
	for (const Case& c : cases)
	{
		_manager->handleSettingsUpdate(settings::type::network, QJsonDocument::fromJson(c.json));
		EXPECT_EQ(_manager->isAuthRequired(), c.apiAuth) << c.json;
		EXPECT_EQ(_manager->isLocalAuthRequired(), c.localApiAuth) << c.json;
		EXPECT_EQ(_manager->isLocalAdminAuthRequired(), c.localAdminAuth) << c.json;
	}

	// Other sections are not read.
	_manager->handleSettingsUpdate(settings::type::webConfig,
		QJsonDocument::fromJson(R"({"apiAuth":true,"localApiAuth":true,"localAdminAuth":true})"));
	// The last case left both flags false, so reading the wrong section would show here. The third
	// flag was already true and could not tell.
	EXPECT_FALSE(_manager->isAuthRequired());
	EXPECT_FALSE(_manager->isLocalAuthRequired());
}

} // namespace
