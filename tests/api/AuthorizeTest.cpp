// The "authorize" command: what a client must do, login by password, user
// token and API token, token management, token requests answered by an
// administrator, and logout.

#include "ApiTestSupport.h"

#include <QJsonArray>
#include <QRegularExpression>

using namespace apitest;

namespace {

// Calls Daemon::get() while this file's globals are initialised. It stands above the tests, whose
// registration is part of the same initialisation, so the call comes before any of them can run.
// The pointer itself is not read again, hence the attribute.
[[maybe_unused]] const Daemon* s_daemon = &Daemon::get();

// Both patterns are anchored at each end and accept lower-case hex only. A user token is 128
// digits without a break; an API token has groups of 8, 4, 4, 4 and 12 digits, 36 characters with
// its hyphens. A token of one kind can therefore never match the other's pattern.
const QRegularExpression USER_TOKEN("^[0-9a-f]{128}$");
const QRegularExpression API_TOKEN("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

// Takes the extra members by value and adds the three fixed ones to that copy. The fixed ones are
// set last, so they replace members of the same name.
QJsonObject authorize(const QString& subcommand, int tan, QJsonObject members = {})
{
	members["command"] = "authorize";
	members["subcommand"] = subcommand;
	members["tan"] = tan;
	return members;
}

// Signs in through Client::request, which also expects exactly one reply at once. The default tan
// of 1 matters to callers: the token request notice in a later test is compared with that number.
QJsonObject login(Client& client, const QString& password, int tan = 1)
{
	return client.request(authorize("login", tan, { { "password", password } }));
}

// Compares a fresh local client with a fresh remote one. The local client needs no token but still
// lacks the admin right, so being local and being an administrator are separate things in these
// replies.
TEST(Authorize, WhatAClientMustDo)
{
	Client local;
	EXPECT_EQ(local.request(authorize("tokenRequired", 1)).value("info").toObject(), (QJsonObject{ { "required", false } }));
	EXPECT_EQ(local.request(authorize("adminRequired", 2)).value("info").toObject(),
		(QJsonObject{ { "adminRequired", true } }));
	const QJsonObject reply = local.request(authorize("newPasswordRequired", 3));
	EXPECT_EQ(reply.value("command").toString(), "authorize-newPasswordRequired");
	EXPECT_EQ(reply.value("tan"), QJsonValue(3));
	EXPECT_EQ(reply.value("info").toObject(), (QJsonObject{ { "newPasswordRequired", true } }));

	Client remote(false, false, "10.9.8.7");
	EXPECT_EQ(remote.request(authorize("tokenRequired", 4)).value("info").toObject(), (QJsonObject{ { "required", true } }));
	// every admin-only subcommand is refused
	const struct
	{
		// The members in each row are complete and long enough for the request schema, such as an
		// id of five characters, so the refusal comes from the missing right and not from
		// validation.
		const char* subcommand;
		QJsonObject members;
	} adminOnly[] = {
		{ "newPassword", { { "password", "first-password-1" }, { "newPassword", "second-password" } } },
		{ "createToken", { { "comment", "a comment" } } },
		{ "renameToken", { { "comment", "a comment" }, { "id", "abcde" } } },
		{ "deleteToken", { { "id", "abcde" } } },
		{ "getPendingTokenRequests", {} },
		{ "answerRequest", { { "id", "abcde" }, { "accept", true } } },
		{ "getTokenList", {} },
	};
	// The expected reply repeats the subcommand behind "authorize-" and returns the tan, which is
	// how a client matches an error to its request.
	for (const auto& c : adminOnly)
	{
		EXPECT_EQ(remote.request(authorize(c.subcommand, 5, c.members)),
			errorReply("No Authorization", QStringLiteral("authorize-") + c.subcommand, 5))
			<< c.subcommand;
	}
}

// Follows one remote address from refused logins to the admin right, then uses the tokens gained
// there on two further connections to compare what each kind of token allows.
TEST(Authorize, LoginsAndTheirRights)
{
	Client remote(false, false, "10.9.8.7");

	// The lengths are chosen to pass the schema and fail later. " 1234567" has 8 characters but 7
	// after trimming, and the 30 letters with 10 spaces have 40 characters but 30 after trimming.
	struct
	{
		QJsonObject members;
		QString error;
	} refused[] = {
		// shorter than 8 after trimming: refused without a test
		{ { { "password", " 1234567" } }, "Password too short" },
		{ { { "password", "wrong-password" } }, "No Authorization" },
		// 36 characters or more that trim to 1..35: still answered
		{ { { "token", QString(30, 'a') + QString(10, ' ') } }, "No Authorization" },
		// an API token and a user token that do not exist
		{ { { "token", "00000000-0000-0000-0000-000000000000" } }, "No Authorization" },
		{ { { "token", QString(128, 'f') } }, "No Authorization" },
	};
	// All refused logins use the same connection, so the "help" request that follows also shows
	// that none of them left a right behind.
	for (const auto& c : refused)
		EXPECT_EQ(remote.request(authorize("login", 7, c.members)), errorReply(c.error, "authorize-login", 7));
	EXPECT_EQ(remote.request(R"({"command":"help","tan":1})").value("error").toString(), "No Authorization");

	// the password gives the user token and the admin right
	const QJsonObject reply = login(remote, QStringLiteral(" ") + kInitialPassword + " ", 8);
	// Stops the test on failure, because the checks below need the user token from this reply. The
	// password was sent with a space on each side, so success also shows that it is trimmed.
	ASSERT_EQ(reply.value("success"), QJsonValue(true)) << QJsonDocument(reply).toJson().toStdString();
	const QString userToken = reply.value("info").toObject().value("token").toString();
	EXPECT_TRUE(USER_TOKEN.match(userToken).hasMatch()) << userToken.toStdString();
	EXPECT_EQ(remote.request(authorize("adminRequired", 9)).value("info").toObject(),
		(QJsonObject{ { "adminRequired", false } }));

	// the user token on another connection: admin as well
	Client second(false, false, "10.9.8.8");
	// The whole reply is compared, so a login by token must not return an "info" member, unlike
	// the login by password, which hands out the token there.
	EXPECT_EQ(second.request(authorize("login", 10, { { "token", userToken } })), successReply("authorize-login", 10));
	// "save-db" serves as the probe for the admin right: it succeeds here and is refused below for
	// the client with the API token, although that client may use "help".
	EXPECT_EQ(second.request(R"({"command":"save-db","tan":11})").value("success"), QJsonValue(true));

	// an API token: authorized without the admin right
	const QJsonObject created = remote.request(authorize("createToken", 12, { { "comment", "third client" } }));
	ASSERT_EQ(created.value("success"), QJsonValue(true));
	const QString apiToken = created.value("info").toObject().value("token").toString();
	EXPECT_TRUE(API_TOKEN.match(apiToken).hasMatch());
	Client third(false, false, "10.9.8.9");
	EXPECT_EQ(third.request(authorize("login", 13, { { "token", apiToken } })), successReply("authorize-login", 13));
	EXPECT_EQ(third.request(R"({"command":"help","tan":14})").value("success"), QJsonValue(true));
	EXPECT_EQ(third.request(R"({"command":"save-db","tan":15})"), errorReply("No Authorization", "save-db", 15));

	// logout ends the authorization
	EXPECT_EQ(second.request(authorize("logout", 16)), successReply("authorize-logout", 16));
	EXPECT_EQ(second.request(R"({"command":"help","tan":17})"), errorReply("No Authorization", "help", 17));
}

// Takes one token through creation, renaming and deletion, and reads the list after each step, so
// a change counts only once it shows there. The client is local but has to sign in first, as these
// subcommands need the admin right.
TEST(Authorize, TokenManagement)
{
	Client admin;
	ASSERT_EQ(login(admin, kInitialPassword).value("success"), QJsonValue(true));

	// five spaces pass the schema and trim to nothing
	EXPECT_EQ(admin.request(authorize("createToken", 1, { { "comment", "     " } })),
		errorReply("comment is empty", "authorize-createToken", 1));
	const QJsonObject created = admin.request(authorize("createToken", 2, { { "comment", "kitchen lights" } }));
	ASSERT_EQ(created.value("success"), QJsonValue(true));
	const QJsonObject info = created.value("info").toObject();
	EXPECT_EQ(info.value("comment").toString(), "kitchen lights");
	const QString id = info.value("id").toString();
	EXPECT_EQ(id.size(), 5);

	// Returns the comment of the token created above, or an empty string if its id is no longer
	// listed, which the deletion check relies on. It also makes sure that the list does not give
	// away the token itself. Each call sends a real request.
	const auto listed = [&](int tan) {
		const QJsonObject reply = admin.request(authorize("getTokenList", tan));
		EXPECT_EQ(reply.value("command").toString(), "authorize-getTokenList");
		for (const QJsonValue& entry : reply.value("info").toArray())
		{
			if (entry.toObject().value("id").toString() == id)
			{
				EXPECT_FALSE(entry.toObject().contains("token"));
				return entry.toObject().value("comment").toString();
			}
		}
		return QString();
	};
	EXPECT_EQ(listed(3), "kitchen lights");

	EXPECT_EQ(admin.request(authorize("renameToken", 4, { { "id", id }, { "comment", "living room" } })),
		successReply("authorize-renameToken", 4));
	// The list is polled rather than read once, so the test does not depend on the new comment
	// being visible as soon as the rename is confirmed.
	EXPECT_TRUE(waitFor([&]() { return listed(5) == "living room"; }));

	EXPECT_EQ(admin.request(authorize("deleteToken", 6, { { "id", id } })), successReply("authorize-deleteToken", 6));
	EXPECT_TRUE(waitFor([&]() { return listed(7).isEmpty(); }));
}

// Plays three requests through in turn: accepted, denied and withdrawn. Each one is settled before
// the next, which keeps the pending list at no more than one entry and lets the size checks hold.
TEST(Authorize, TokenRequestAnsweredByAnAdministrator)
{
	Client admin;
	ASSERT_EQ(login(admin, kInitialPassword).value("success"), QJsonValue(true));
	// a second login adds no second relay
	ASSERT_EQ(login(admin, kInitialPassword).value("success"), QJsonValue(true));

	Client requester(false, false, "10.1.1.1");
	// Messages are only ever appended, so the current size is a lasting mark: whatever arrives
	// from here on has this index or a higher one.
	qsizetype adminFrom = admin.messages.size();
	// Sent through the API object directly, because the reply comes only after an administrator
	// has answered, while Client::request expects one immediately.
	requester.api.handleMessage(QString::fromUtf8(QJsonDocument(authorize("requestToken", 42,
		{ { "comment", "the TV box" }, { "id", "ab123" } })).toJson(QJsonDocument::Compact)));

	const QJsonObject notice = admin.waitMessage("authorize-tokenRequest", adminFrom);
	EXPECT_EQ(notice, (QJsonObject{ { "success", true }, { "command", "authorize-tokenRequest" }, { "tan", 1 },
						  { "info", QJsonObject{ { "comment", "the TV box" }, { "id", "ab123" }, { "timeout", 180000 } } } }));
	// Counts the notices since the mark. Two logins on the same connection must still lead to one
	// notice, not two.
	EXPECT_EQ(std::count_if(admin.messages.begin() + adminFrom, admin.messages.end(),
				  [](const QJsonObject& m) { return m.value("command") == "authorize-tokenRequest"; }),
		1);

	const QJsonObject pending = admin.request(authorize("getPendingTokenRequests", 2));
	const QJsonArray list = pending.value("info").toArray();
	ASSERT_EQ(list.size(), 1);
	EXPECT_EQ(list.at(0).toObject().value("id").toString(), "ab123");
	EXPECT_GT(list.at(0).toObject().value("timeout").toInteger(), 0);

	EXPECT_EQ(admin.request(authorize("answerRequest", 3, { { "id", "ab123" }, { "accept", true } })),
		successReply("authorize-answerRequest", 3));

	// The answer arrives under the tan of the original request, 42, and not under the
	// administrator's 3, so the requester can match it.
	const QJsonObject answer = requester.waitMessage("authorize-requestToken");
	EXPECT_EQ(answer.value("success"), QJsonValue(true));
	EXPECT_EQ(answer.value("tan"), QJsonValue(42));
	const QString token = answer.value("info").toObject().value("token").toString();
	EXPECT_TRUE(API_TOKEN.match(token).hasMatch());

	Client later(false, false, "10.1.1.2");
	EXPECT_EQ(later.request(authorize("login", 4, { { "token", token } })), successReply("authorize-login", 4));

	// a denied request is answered with the error and the request's tan
	Client denied(false, false, "10.1.1.3");
	denied.api.handleMessage(QString::fromUtf8(QJsonDocument(authorize("requestToken", 43,
		{ { "comment", "another box" }, { "id", "cd456" } })).toJson(QJsonDocument::Compact)));
	// Starts one past the mark, because the first request's notice lies at or after it. From the
	// mark itself the wait would find that old notice and return before the second request had
	// been announced.
	ASSERT_FALSE(admin.waitMessage("authorize-tokenRequest", adminFrom + 1).isEmpty());
	admin.request(authorize("answerRequest", 5, { { "id", "cd456" }, { "accept", false } }));
	EXPECT_EQ(denied.waitMessage("authorize-requestToken"),
		errorReply("Token request timeout or denied", "authorize-requestToken", 43));

	// a withdrawal is confirmed at once and announced with an empty comment
	Client withdrawing(false, false, "10.1.1.4");
	withdrawing.api.handleMessage(QString::fromUtf8(QJsonDocument(authorize("requestToken", 44,
		{ { "comment", "third box" }, { "id", "ef789" } })).toJson(QJsonDocument::Compact)));
	adminFrom = admin.messages.size();
	ASSERT_TRUE(waitFor(
		[&]() { return admin.request(authorize("getPendingTokenRequests", 6)).value("info").toArray().size() == 1; }))
		<< "the third request is not pending";
	// A withdrawal is the same subcommand and id with "accept" set to false. It has its own tan,
	// 45, and is confirmed at once, so Client::request can be used here.
	EXPECT_EQ(withdrawing.request(authorize("requestToken", 45,
				  { { "comment", "third box" }, { "id", "ef789" }, { "accept", false } })),
		successReply("authorize-requestToken", 45));
	EXPECT_TRUE(waitFor([&]() {
		return admin.request(authorize("getPendingTokenRequests", 7)).value("info").toArray().isEmpty();
	}));
	bool withdrawalSeen = false;
	for (qsizetype i = adminFrom; i < admin.messages.size(); ++i)
	{
		const QJsonObject& m = admin.messages.at(i);
		// The notice of the request itself may also lie after the mark, with its comment filled
		// in. Each match overwrites the flag, so the last notice for this id decides, and that has
		// to be the withdrawal with the empty comment.
		if (m.value("command") == "authorize-tokenRequest" && m.value("info").toObject().value("id") == "ef789")
			withdrawalSeen = m.value("info").toObject().value("comment").toString().isEmpty();
	}
	EXPECT_TRUE(withdrawalSeen);
}

// A new password set on another connection ends the sign-in of every other
// client, and only what the sign-in gave: a local client keeps what the local
// rule gives any new connection (its commands and the updates they allow), a
// client with an API token keeps that, a remote client keeps nothing.
TEST(Authorize, PasswordChangedElsewhereWithdrawsOnlyWhatTheSignInGave)
{
	Client local;
	ASSERT_EQ(login(local, kInitialPassword).value("success"), QJsonValue(true));
	const QJsonObject subscribed = local.request(QJsonObject{ { "command", "serverinfo" }, { "tan", 2 },
		{ "subscribe", QJsonArray{ "priorities-update", "settings-update", "token-update" } } });
	ASSERT_EQ(subscribed.value("success"), QJsonValue(true));
	// All three subscriptions are confirmed while the client is signed in, so the shorter list
	// after the password change is a real loss and not something that was never granted.
	ASSERT_EQ(local.api.getSubscribedCommands(),
		(QStringList{ "priorities-update", "settings-update", "token-update" }));

	Client remote(false, false, "10.9.7.1");
	ASSERT_EQ(login(remote, kInitialPassword).value("success"), QJsonValue(true));
	remote.request(QJsonObject{ { "command", "serverinfo" }, { "tan", 3 }, { "subscribe", QJsonArray{ "priorities-update" } } });

	Client changer;
	ASSERT_EQ(login(changer, kInitialPassword).value("success"), QJsonValue(true));
	const QJsonObject created = changer.request(authorize("createToken", 4, { { "comment", "a remote box" } }));
	ASSERT_EQ(created.value("success"), QJsonValue(true));
	// Creating a token on another connection must reach this client as an update, which proves
	// that the subscription delivers before the password change takes it away.
	ASSERT_FALSE(local.waitMessage("token-update").isEmpty());
	Client remoteWithToken(false, false, "10.9.7.2");
	ASSERT_EQ(remoteWithToken.request(authorize("login", 5, { { "token", created.value("info").toObject().value("token") } })),
		successReply("authorize-login", 5));
	// This client now holds two rights, one from the API token and one from the password. The
	// change below must remove the second and leave the first.
	ASSERT_EQ(login(remoteWithToken, kInitialPassword).value("success"), QJsonValue(true));

	const QString newPassword = QStringLiteral("changed-elsewhere-1");
	ASSERT_EQ(changer.request(authorize("newPassword", 6, { { "password", kInitialPassword }, { "newPassword", newPassword } }))
				  .value("success"),
		QJsonValue(true));

	// the local client: no admin right, everything else as before
	EXPECT_EQ(local.request(authorize("adminRequired", 7)).value("info").toObject(), (QJsonObject{ { "adminRequired", true } }));
	EXPECT_EQ(local.request(authorize("tokenRequired", 8)).value("info").toObject(), (QJsonObject{ { "required", false } }));
	EXPECT_EQ(local.request(R"({"command":"save-db","tan":9})"), errorReply("No Authorization", "save-db", 9));
	EXPECT_TRUE(local.request(QJsonObject{ { "command", "serverinfo" }, { "tan", 10 } }).value("info").toObject().contains("priorities"));
	// Of the three subscriptions only the one open to a client without the admin right is left.
	EXPECT_EQ(local.api.getSubscribedCommands(), QStringList{ "priorities-update" });
	// The mark is set before the colour is sent, so an update received earlier cannot satisfy the
	// wait below.
	const qsizetype from = local.messages.size();
	EXPECT_EQ(local.request(QJsonObject{ { "command", "color" }, { "tan", 11 }, { "priority", 61 },
				  { "color", QJsonArray{ 1, 2, 3 } }, { "origin", "test" } }),
		successReply("color", 11));
	EXPECT_FALSE(local.waitMessage("priorities-update", from).isEmpty()) << "the local client's updates stopped";

	// the client with an API token keeps that token's right
	EXPECT_EQ(remoteWithToken.request(authorize("tokenRequired", 12)).value("info").toObject(), (QJsonObject{ { "required", false } }));
	EXPECT_EQ(remoteWithToken.request(authorize("adminRequired", 13)).value("info").toObject(), (QJsonObject{ { "adminRequired", true } }));

	// the remote client has nothing left
	EXPECT_EQ(remote.request(authorize("tokenRequired", 14)).value("info").toObject(), (QJsonObject{ { "required", true } }));
	EXPECT_EQ(remote.request(R"({"command":"help","tan":15})"), errorReply("No Authorization", "help", 15));
	EXPECT_TRUE(remote.api.getSubscribedCommands().isEmpty());

	// only the signed-in administrator hears of token requests now
	const qsizetype localFrom = local.messages.size();
	const qsizetype changerFrom = changer.messages.size();
	Client requester(false, false, "10.9.7.3");
	requester.api.handleMessage(QString::fromUtf8(QJsonDocument(authorize("requestToken", 16,
		{ { "comment", "yet another box" }, { "id", "fa123" } })).toJson(QJsonDocument::Compact)));
	// Waiting for the signed-in client's notice first gives the check on the local client a
	// meaningful moment: the notice has gone out by then, so its absence there counts.
	ASSERT_FALSE(changer.waitMessage("authorize-tokenRequest", changerFrom).isEmpty());
	for (qsizetype i = localFrom; i < local.messages.size(); ++i)
		EXPECT_NE(local.messages.at(i).value("command").toString(), "authorize-tokenRequest");
	// Denies the request so that it does not stay pending; another test in this file expects
	// exactly one pending entry.
	changer.request(authorize("answerRequest", 17, { { "id", "fa123" }, { "accept", false } }));
	EXPECT_FALSE(requester.waitMessage("authorize-requestToken").isEmpty());

	local.request(QJsonObject{ { "command", "clear" }, { "tan", 18 }, { "priority", 61 } });
	// Puts the first password back, since the other tests sign in with it and share the same
	// process-wide objects. The priority set above is cleared for the same reason.
	EXPECT_EQ(changer.request(authorize("newPassword", 19, { { "password", newPassword }, { "newPassword", kInitialPassword } }))
				  .value("success"),
		QJsonValue(true));
}

} // namespace
