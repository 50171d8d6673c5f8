// Behaviour that changes the process for good: the login block after ten
// wrong passwords and the start of shutdown. Kept last in the program.

#include "ApiTestSupport.h"

using namespace apitest;

namespace {

[[maybe_unused]] const Daemon* s_daemon = &Daemon::get();

QJsonObject passwordLogin(const QString& password, int tan)
{
	return QJsonObject{ { "command", "authorize" }, { "subcommand", "login" }, { "password", password }, { "tan", tan } };
}

TEST(TerminalState, TenWrongPasswordsBlockEvenTheRightOne)
{
	Client client(false, false, "10.2.2.2");
	// the default-password check at connection is no login attempt
	Client another(false, false, "10.2.2.3");

	// wrong passwords are refused plainly until ten failures are stored (earlier
	// tests of this program may have stored some), then the block is reported
	const QString blocked = "Too many login attempts detected. Please restart Orvexium.";
	int attempt = 1;
	for (; attempt <= 10; ++attempt)
	{
		const QJsonObject reply = client.request(passwordLogin("wrong-password", attempt));
		if (reply.value("error").toString() == blocked)
			break;
		EXPECT_EQ(reply, errorReply("No Authorization", "authorize-login", attempt)) << attempt;
	}
	ASSERT_LE(attempt, 10) << "ten wrong passwords did not block";
	EXPECT_TRUE(Daemon::get().accessManager()->isUserAuthBlocked());
	EXPECT_EQ(client.request(passwordLogin(kInitialPassword, 11)), errorReply(blocked, "authorize-login", 11));
	EXPECT_EQ(client.request(R"({"command":"help","tan":12})"), errorReply("No Authorization", "help", 12));

	// a local client is still let in by the network rule
	Client local;
	EXPECT_EQ(local.request(R"({"command":"help","tan":13})").value("success"), QJsonValue(true));
}

TEST(TerminalState, NoReplyOnceShutdownHasBegun)
{
	Client client;
	OrvexiumInstance::signalTerminateTriggered();
	client.api.handleMessage(R"({"command":"help","tan":1})");
	client.api.handleMessage("not json");
	EXPECT_TRUE(client.messages.isEmpty());
}

} // namespace
