// The built-in user's token over real connections: a new password ends it on
// every connection, a logout ends only its own connection's sign-in, and the
// database never holds the token.

#include "JsonServerFixture.h"

using namespace jsontest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

const QString kNewPassword = QStringLiteral("second-password-2");

class UserTokenTest : public ::testing::Test
{
protected:
	UserTokenTest()
		: server(freePort())
	{
	}

	// One request, its one reply.
	QJsonObject ask(LineClient& client, const QJsonObject& request)
	{
		client.send(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
		const std::optional<QJsonObject> reply = client.reply();
		EXPECT_TRUE(reply.has_value()) << QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
		return reply.value_or(QJsonObject());
	}

	static QJsonObject authorize(const QString& subcommand, QJsonObject members = {})
	{
		members["command"] = "authorize";
		members["subcommand"] = subcommand;
		members["tan"] = 1;
		return members;
	}

	// A connection that signed in: with the password (the reply's token is
	// kept) or with a user token.
	std::unique_ptr<LineClient> signedIn(const QJsonObject& login, QString* token = nullptr)
	{
		auto client = std::make_unique<LineClient>();
		EXPECT_TRUE(client->connectTo(server.port()));
		const QJsonObject reply = ask(*client, authorize("login", login));
		EXPECT_EQ(reply.value("success"), QJsonValue(true)) << QJsonDocument(reply).toJson().toStdString();
		if (token != nullptr)
			*token = reply.value("info").toObject().value("token").toString();
		return client;
	}

	// The admin command of the issue: true when it is answered with the
	// settings, false for "No Authorization".
	bool readsSettings(LineClient& client)
	{
		const QJsonObject reply = ask(client, QJsonObject{ { "command", "config" }, { "subcommand", "getconfig" }, { "tan", 2 } });
		if (reply.value("success").toBool())
			return true;
		EXPECT_EQ(reply.value("error").toString(), "No Authorization") << QJsonDocument(reply).toJson().toStdString();
		return false;
	}

	static QByteArray databaseBytes()
	{
		QFile file(DaemonCore::get().rootPath() + QStringLiteral("/db/orvexium.db"));
		return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
	}

	ServerInThread server;
};

} // namespace

TEST_F(UserTokenTest, ANewPasswordEndsTheTokenEverywhereALogoutOnlyItsOwnSignIn)
{
	QString oldToken;
	auto first = signedIn(QJsonObject{ { "password", kInitialPassword } }, &oldToken);
	auto second = signedIn(QJsonObject{ { "password", kInitialPassword } });
	auto withToken = signedIn(QJsonObject{ { "token", oldToken } });
	EXPECT_FALSE(databaseBytes().contains(oldToken.toLatin1())) << "the token is kept only as its hash";

	// a logout ends the sign-in of its own connection only
	EXPECT_EQ(ask(*first, authorize("logout")).value("success"), QJsonValue(true));
	EXPECT_FALSE(readsSettings(*first));
	EXPECT_TRUE(readsSettings(*second));
	EXPECT_TRUE(readsSettings(*withToken));

	// a new password: the client that set it stays signed in ...
	auto changer = signedIn(QJsonObject{ { "token", oldToken } });
	const QJsonObject changed =
		ask(*changer, authorize("newPassword", { { "password", kInitialPassword }, { "newPassword", kNewPassword } }));
	ASSERT_EQ(changed.value("success"), QJsonValue(true)) << QJsonDocument(changed).toJson().toStdString();
	EXPECT_TRUE(readsSettings(*changer));
	// with the new token in the reply, to sign in with later
	const QString changedToken = changed.value("info").toObject().value("token").toString();
	EXPECT_EQ(changedToken.size(), 128);
	EXPECT_NE(changedToken, oldToken);

	// ... every other sign-in with the old password or token must be made again
	EXPECT_FALSE(readsSettings(*withToken));
	EXPECT_FALSE(readsSettings(*second));
	EXPECT_EQ(ask(*second, authorize("adminRequired")).value("info").toObject().value("adminRequired"), QJsonValue(true));

	// the old token no longer logs in, on any connection
	LineClient late;
	ASSERT_TRUE(late.connectTo(server.port()));
	const QJsonObject refused = ask(late, authorize("login", { { "token", oldToken } }));
	EXPECT_EQ(refused.value("error").toString(), "No Authorization");
	EXPECT_FALSE(readsSettings(late));

	// the new password gives a new token, which is not stored either
	QString newToken;
	auto again = signedIn(QJsonObject{ { "password", kNewPassword } }, &newToken);
	EXPECT_TRUE(readsSettings(*again));
	EXPECT_EQ(newToken, changedToken);
	auto withNewToken = signedIn(QJsonObject{ { "token", newToken } });
	EXPECT_TRUE(readsSettings(*withNewToken));
	const QByteArray bytes = databaseBytes();
	EXPECT_FALSE(bytes.contains(oldToken.toLatin1()));
	EXPECT_FALSE(bytes.contains(newToken.toLatin1()));

	// the daemon's password as the other tests expect it
	EXPECT_EQ(ask(*again, authorize("newPassword", { { "password", kNewPassword }, { "newPassword", kInitialPassword } }))
				  .value("success"),
		QJsonValue(true));
}
