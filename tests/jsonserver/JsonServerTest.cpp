// The JSON TCP server over real loopback connections to a running daemon core:
// the request/reply table, line framing (several requests in one write, one
// request over several writes, CRLF), the origin rule for refused, local and
// whitelisted peers, hostile input (an endless line, malformed UTF-8, deep
// nesting) and port changes.

#include "JsonServerFixture.h"

#include <common/PeerProcess.h>

#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <functional>

using namespace jsontest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

const char* const kHelpText = "color, image, effect, serverinfo, clear, clearall, adjustment, sourceselect, config, "
							  "componentstate, ledcolors, logging, processing, sysinfo, videomodehdr, videomode, "
							  "video-crop, authorize, instance, leddevice, transform, correction, temperature, help";

QJsonObject json(const char* text)
{
	return QJsonDocument::fromJson(QByteArray(text)).object();
}

QJsonObject errorReply(const QString& error, const QString& command, int tan)
{
	return { { "success", false }, { "error", error }, { "command", command }, { "tan", tan } };
}

QJsonObject helpReply(int tan)
{
	return { { "success", true }, { "command", "help" }, { "tan", tan },
		{ "info", QJsonObject{ { "available_commands", kHelpText } } } };
}

class JsonServerTest : public ::testing::Test
{
protected:
	JsonServerTest()
		: server(freePort())
	{
	}

	ServerInThread server;
};

} // namespace

// One local client (authorized, without the admin right under the default
// network settings) sends each request on its own line and receives exactly
// the reply of the table, on the same connection.
TEST_F(JsonServerTest, RequestReplyTable)
{
	struct Row
	{
		QByteArray request;
		QJsonObject reply;
	};
	const QString parseError = "Errors during message parsing, please consult the Orvexium Log.";
	const QString generalError = "Errors during message validation, please consult the Orvexium Log.";
	const QString specificError = "Errors during specific message validation, please consult the Orvexium Log";
	const Row rows[] = {
		{ R"({"command":"help","tan":3})", helpReply(3) },
		{ R"({"command":"help"})", helpReply(0) },
		// not JSON: no command and tan 0, even with a tan in sight
		{ R"({"command":"help","tan":4)", errorReply(parseError, "", 0) },
		{ R"(help)", errorReply(parseError, "", 0) },
		// the general schema: no such command, or not even an object
		{ R"({"command":"nothing","tan":5})", errorReply(generalError, "", 5) },
		{ R"([{"command":"help"}])", errorReply(generalError, "", 0) },
		// the command's own schema: a member it does not list, a wrong kind
		{ R"({"command":"help","tan":6,"extra":true})", errorReply(specificError, "help", 6) },
		{ R"({"command":"componentstate","tan":7,"componentstate":{"component":"LEDDEVICE","state":"true"}})",
			errorReply(specificError, "componentstate", 7) },
		{ R"({"command":"help","tan":1.5})", errorReply(specificError, "help", 0) },
		// the handlers' own refusals
		{ R"({"command":"clear","priority":0,"tan":8})", errorReply("Priority 0 is not allowed to be cleared", "clear", 8) },
		{ R"({"command":"save-db","tan":9})", errorReply("No Authorization", "save-db", 9) },
		{ R"({"command":"videomode","videoMode":"2D","tan":10})", errorReply("Command not implemented", "videomode", 10) },
		{ R"({"command":"clear","priority":-1,"tan":11})", json(R"({"success":true,"command":"clear","tan":11})") },
		{ R"({"command":"authorize","subcommand":"tokenRequired","tan":12})",
			json(R"({"success":true,"command":"authorize-tokenRequired","tan":12,"info":{"required":false}})") },
		{ R"({"command":"authorize","subcommand":"adminRequired","tan":13})",
			json(R"({"success":true,"command":"authorize-adminRequired","tan":13,"info":{"adminRequired":true}})") },
	};

	LineClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.request.toStdString());
		client.send(row.request + "\n");
		const std::optional<QJsonObject> reply = client.reply();
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(*reply, row.reply) << QJsonDocument(*reply).toJson(QJsonDocument::Compact).toStdString();
	}
	// one reply per request: the next line is the reply to the next request
	client.send("{\"command\":\"help\",\"tan\":99}\n");
	EXPECT_EQ(client.reply(), helpReply(99));
}

// The reply text itself: compact, one line, the envelope's members in the
// order the API sets them (not the sorted order of a JSON object).
TEST_F(JsonServerTest, ReplyTextKeepsTheEnvelopeOrder)
{
	LineClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	const QByteArray expected[] = {
		R"({"success":false,"error":"No Authorization","command":"save-db","tan":9})" "\n",
		QByteArray(R"({"success":true,"command":"help","tan":3,"info":{"available_commands":")") + kHelpText + "\"}}\n",
		R"({"success":true,"command":"clear","tan":-2})" "\n",
	};

	client.send("{\"command\":\"save-db\",\"tan\":9}\n{\"command\":\"help\",\"tan\":3}\n"
				"{\"tan\":-2,\"priority\":-1,\"command\":\"clear\"}\n");
	for (const QByteArray& line : expected)
	{
		ASSERT_TRUE(waitFor([&client]() { return client.socket().canReadLine(); }));
		EXPECT_EQ(client.socket().readLine(), line);
	}
}

// The LED stream's messages, handed over already written, reach the client
// as the same compact lines as every other message (the line client checks
// the bytes of each line against the message writer's).
TEST_F(JsonServerTest, LedStreamLines)
{
	LineClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send(R"({"command":"ledcolors","subcommand":"ledstream-start","interval":50,"tan":4})" "\n");
	EXPECT_EQ(client.reply(),
		(QJsonObject{ { "success", true }, { "command", "ledcolors-ledstream-start" }, { "tan", 4 } }));
	for (int tick = 0; tick < 2; ++tick)
	{
		const std::optional<QJsonObject> update = client.reply();
		ASSERT_TRUE(update.has_value());
		EXPECT_EQ(update->value("command").toString(), "ledcolors-ledstream-update");
		EXPECT_EQ(update->value("tan").toInt(), 4);
		EXPECT_TRUE(update->value("result").toObject().value("leds").isArray());
	}
}

namespace {

// What netcat printed so far: what a client gets of the server, read
// while netcat runs (it holds the connection a while after its input ended:
// `-q`, given here far longer than the server takes on a loaded machine).
class NetcatOutput
{
public:
	explicit NetcatOutput(testsupport::PeerProcess& nc)
		: _nc(nc)
	{
	}

	// Waits until the lines printed so far satisfy `done`; false when they never do.
	bool waitUntil(const std::function<bool(const QByteArray&)>& done)
	{
		return waitFor([&]() {
			_text += _nc.readAllStandardOutput();
			return done(_text);
		});
	}
	const QByteArray& text() const { return _text; }

private:
	testsupport::PeerProcess& _nc;
	QByteArray _text;
};

} // namespace

// A client that ends its side after the requests (a shell's
// `printf ... | nc -q1 host port`) still gets every reply.
TEST_F(JsonServerTest, HalfClosedClientGetsItsReplies)
{
	testsupport::PeerProcess nc;
	nc.start("nc", { "-q30", "127.0.0.1", QString::number(server.port()) });
	ASSERT_TRUE(nc.waitForStarted()) << "netcat (netcat-openbsd) is installed by the dependency script";
	nc.write("{\"command\":\"help\",\"tan\":3}\n{\"command\":\"clear\",\"priority\":0,\"tan\":5}\n");
	nc.closeWriteChannel();

	const QByteArray expected = QByteArray(R"({"success":true,"command":"help","tan":3,"info":{"available_commands":")")
		+ kHelpText + "\"}}\n"
		+ R"({"success":false,"error":"Priority 0 is not allowed to be cleared","command":"clear","tan":5})" "\n";
	NetcatOutput out(nc);
	EXPECT_TRUE(out.waitUntil([&](const QByteArray& text) { return text.size() >= expected.size(); }));
	EXPECT_EQ(out.text(), expected) << nc.readAllStandardError().toStdString();
}

// A subscribed client that ends its side still hears its updates: the
// update that a colour causes comes after the client's end of stream, also
// when it is made before the server has handled that end (a moment that
// one round in a few hits: the rounds make a miss all but certain to show).
TEST_F(JsonServerTest, HalfClosedSubscriberHearsItsUpdates)
{
	constexpr int ROUNDS = 40;
	for (int round = 0; round < ROUNDS; ++round)
	{
		const int priority = 50 + round;
		testsupport::PeerProcess nc;
		nc.start("nc", { "-q30", "127.0.0.1", QString::number(server.port()) });
		ASSERT_TRUE(nc.waitForStarted()) << "netcat (netcat-openbsd) is installed by the dependency script";
		nc.write(QStringLiteral("{\"command\":\"serverinfo\",\"subscribe\":[\"priorities-update\"],\"tan\":1}\n"
								"{\"command\":\"color\",\"color\":[255,0,0],\"priority\":%1,\"tan\":2}\n")
					 .arg(priority)
					 .toUtf8());
		nc.closeWriteChannel();

		const auto heard = [priority](const QByteArray& text) {
			for (const QByteArray& line : text.split('\n').mid(2))
			{
				const QJsonObject update = QJsonDocument::fromJson(line).object();
				for (const QJsonValue& entry : update.value("data").toObject().value("priorities").toArray())
				{
					if (update.value("command") == "priorities-update"
						&& entry.toObject().value("priority") == priority)
						return true;
				}
			}
			return false;
		};
		NetcatOutput out(nc);
		EXPECT_TRUE(out.waitUntil(heard)) << "round " << round << ": " << out.text().toStdString();
		const QList<QByteArray> lines = out.text().split('\n');
		ASSERT_GE(lines.size(), 3) << nc.readAllStandardError().toStdString();
		EXPECT_TRUE(lines[0].startsWith(R"({"success":true,"command":"serverinfo","tan":1,"info":{)"))
			<< lines[0].toStdString();
		EXPECT_EQ(lines[1], R"({"success":true,"command":"color","tan":2})");

		LineClient cleaner;
		ASSERT_TRUE(cleaner.connectTo(server.port()));
		cleaner.send(QStringLiteral("{\"command\":\"clear\",\"priority\":%1}\n").arg(priority).toUtf8());
		ASSERT_TRUE(cleaner.reply().has_value());
		if (HasFailure())
			return;
	}
}

// Written to after its end of stream, a client that has gone ends the
// connection with the first write that fails.
TEST_F(JsonServerTest, AGoneSubscriberEndsItsConnection)
{
	LineClient subscriber;
	ASSERT_TRUE(subscriber.connectTo(server.port()));
	// the server's end, whichever descriptor holds it
	const auto serverHoldsIt = [&]() { return ServerEnd(server.port(), subscriber.localPort()).found(); };
	ASSERT_TRUE(waitFor(serverHoldsIt));
	subscriber.send("{\"command\":\"serverinfo\",\"subscribe\":[\"priorities-update\"],\"tan\":1}\n");
	ASSERT_TRUE(subscriber.reply().has_value());
	ASSERT_EQ(::shutdown(static_cast<int>(subscriber.socket().socketDescriptor()), SHUT_WR), 0);

	LineClient other;
	ASSERT_TRUE(other.connectTo(server.port()));
	// still open for writing: the next change reaches the subscriber
	other.send("{\"command\":\"color\",\"color\":[1,2,3],\"priority\":58}\n");
	ASSERT_TRUE(other.reply().has_value());
	const std::optional<QJsonObject> update = subscriber.reply();
	ASSERT_TRUE(update.has_value());
	EXPECT_EQ(update->value("command").toString(), "priorities-update");
	EXPECT_TRUE(serverHoldsIt());

	// gone: a write draws a reset, the next one fails and the server lets go
	subscriber.socket().abort();
	ASSERT_TRUE(waitFor([&]() {
		other.send("{\"command\":\"clear\",\"priority\":58}\n{\"command\":\"color\",\"color\":[1,2,3],\"priority\":58}\n");
		return other.reply().has_value() && other.reply().has_value() && !serverHoldsIt();
	}));
	other.send("{\"command\":\"clear\",\"priority\":58}\n");
	ASSERT_TRUE(other.reply().has_value());
}

// Lines are cut from the byte stream however it arrives: several in one write,
// one over several reads of the server (with the start of the next line in the
// same read), CRLF endings; bytes without a line feed wait. A piece handled on
// its own would be answered with an error before the reply to its whole line,
// so the order of the replies shows that none was.
TEST_F(JsonServerTest, LineFraming)
{
	LineClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	const std::optional<ServerEnd> serverEnd = serverEndOf(server.port(), client.localPort());
	ASSERT_TRUE(serverEnd.has_value());
	// each piece reaches the server in a read of its own
	const auto sendPiece = [&](const QByteArray& piece) {
		client.send(piece);
		return waitFor([&]() { return serverEnd->hasRead(client.socket()); });
	};

	client.send("{\"command\":\"help\",\"tan\":1}\n{\"command\":\"help\",\"tan\":2}\r\n{\"command\":\"help\",\"tan\":3}\n");
	for (int tan = 1; tan <= 3; ++tan)
		EXPECT_EQ(client.reply(), helpReply(tan));

	// an unfinished line waits; a carriage return alone ends no line, inside
	// the document (where it is white space) or after it
	ASSERT_TRUE(sendPiece("{\"command\":"));
	ASSERT_TRUE(sendPiece("\"help\",\r"));
	ASSERT_TRUE(sendPiece("\"tan\":4}\r"));
	ASSERT_TRUE(sendPiece("\n{\"command\":\"help\",\"tan\":5}\n{\"comm"));
	EXPECT_EQ(client.reply(), helpReply(4));
	EXPECT_EQ(client.reply(), helpReply(5));
	ASSERT_TRUE(sendPiece("and\":\"help\",\"tan\":6}\n"));
	EXPECT_EQ(client.reply(), helpReply(6));
}

// Hostile lines get an error reply, or for an endless line the end of the
// connection; other clients, and the same client after an error, are served on.
TEST_F(JsonServerTest, HostileInput)
{
	const QString parseError = "Errors during message parsing, please consult the Orvexium Log.";
	LineClient client;
	ASSERT_TRUE(client.connectTo(server.port()));

	// malformed UTF-8 inside a string decodes to replacement characters: a command of no known name
	client.send("{\"command\":\"he\xff\xfelp\",\"tan\":21}\n");
	EXPECT_EQ(client.reply(), errorReply("Errors during message validation, please consult the Orvexium Log.", "", 21));
	// between tokens it breaks the JSON
	client.send("{\"command\":\"help\",\xc3\"tan\":22}\n");
	EXPECT_EQ(client.reply(), errorReply(parseError, "", 0));
	// nesting far beyond what the parser takes
	client.send(QByteArray(200000, '[') + QByteArray(200000, ']') + "\n");
	EXPECT_EQ(client.reply(), errorReply(parseError, "", 0));
	client.send("{\"command\":\"help\",\"tan\":23,\"x\":" + QByteArray(5000, '[') + QByteArray(5000, ']') + "}\n");
	EXPECT_EQ(client.reply(), errorReply(parseError, "", 0));
	// a NUL byte in the line
	static const char withNul[] = "{\"command\":\"help\",\0\"tan\":24}\n";
	client.send(QByteArray(withNul, sizeof(withNul) - 1));
	EXPECT_EQ(client.reply(), errorReply(parseError, "", 0));
	client.send("{\"command\":\"help\",\"tan\":25}\n");
	EXPECT_EQ(client.reply(), helpReply(25));

	// a line that never ends: the connection is closed once it passes the
	// limit, after an error reply that says why
	const QJsonObject tooLong =
		errorReply("The request is longer than 10485760 bytes; the connection is closed", "", 0);
	LineClient flooder;
	ASSERT_TRUE(flooder.connectTo(server.port()));
	const QByteArray chunk(1024 * 1024, 'x');
	for (int i = 0; i <= 10 && flooder.socket().state() == QAbstractSocket::ConnectedState; ++i)
		flooder.send(chunk);
	flooder.send("yy");
	EXPECT_EQ(flooder.reply(), tooLong);
	EXPECT_TRUE(flooder.waitClosed());
	EXPECT_EQ(flooder.bytesAvailable(), 0);

	// also when the endless line does end after the limit, within one read
	LineClient longLine;
	ASSERT_TRUE(longLine.connectTo(server.port()));
	longLine.send("{\"command\":\"help\",\"tan\":26,\"x\":\"" + QByteArray(11 * 1024 * 1024, 'x') + "\"}\n");
	EXPECT_EQ(longLine.reply(), tooLong);
	EXPECT_TRUE(longLine.waitClosed());
	EXPECT_EQ(longLine.bytesAvailable(), 0);

	client.send("{\"command\":\"help\",\"tan\":27}\n");
	EXPECT_EQ(client.reply(), helpReply(27));
}

// A line above the limit with more lines behind it, in one write: the
// lines before it are answered, then its error reply comes, then the end of
// the connection; nothing behind it is run (the colour is not set).
TEST_F(JsonServerTest, NothingBehindARefusedLineRuns)
{
	LineClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send("{\"command\":\"help\",\"tan\":1}\n" + QByteArray(10 * 1024 * 1024 + 1, ' ') + "\n"
		+ "{\"command\":\"color\",\"color\":[1,2,3],\"priority\":71,\"tan\":2}\n{\"command\":\"help\",\"tan\":3}\n");
	EXPECT_EQ(client.reply(), helpReply(1));
	EXPECT_EQ(client.reply(), errorReply("The request is longer than 10485760 bytes; the connection is closed", "", 0));
	EXPECT_TRUE(client.waitClosed());
	EXPECT_EQ(client.bytesAvailable(), 0);

	LineClient other;
	ASSERT_TRUE(other.connectTo(server.port()));
	other.send("{\"command\":\"serverinfo\",\"tan\":4}\n");
	const std::optional<QJsonObject> info = other.reply();
	ASSERT_TRUE(info.has_value());
	const QJsonArray priorities = info->value("info").toObject().value("priorities").toArray();
	ASSERT_FALSE(priorities.isEmpty());
	for (const QJsonValue& entry : priorities)
		EXPECT_NE(entry.toObject().value("priority").toInt(), 71);
}

// The origin rule: a peer outside the server's /24 is closed without a reply;
// a whitelisted one is let in but starts unauthorized, and is dropped while the
// built-in user still has its initial password.
TEST_F(JsonServerTest, PeerOrigin)
{
	// 127.0.1.x is outside 127.0.0.0/24, where the server's own address lies
	const QHostAddress outside("127.0.1.7");
	{
		LineClient refused;
		ASSERT_TRUE(refused.connectTo(server.port(), outside));
		refused.send("{\"command\":\"help\",\"tan\":1}\n");
		EXPECT_TRUE(refused.waitClosed());
		EXPECT_EQ(refused.bytesAvailable(), 0);
	}

	server.setNetwork(QJsonObject{ { "ipWhitelist", QJsonArray{ "127.0.1.7" } } });
	{
		LineClient dropped;
		ASSERT_TRUE(dropped.connectTo(server.port(), outside));
		// what it sends at once is not run
		dropped.send("{\"command\":\"help\",\"tan\":1}\n{\"command\":\"help\",\"tan\":2}\n");
		EXPECT_TRUE(dropped.waitClosed()) << "a remote client while the initial password is set";
		EXPECT_EQ(dropped.bytesAvailable(), 0);
	}

	std::shared_ptr<AccessManager> access = DaemonCore::get().accessManager();
	ASSERT_TRUE(access->updateUserPassword(AuthTable::DEFAULT_USER, kInitialPassword, "second-password-2"));
	{
		LineClient remote;
		ASSERT_TRUE(remote.connectTo(server.port(), outside));
		remote.send("{\"command\":\"help\",\"tan\":2}\n");
		EXPECT_EQ(remote.reply(), errorReply("No Authorization", "help", 2));
		remote.send("{\"command\":\"authorize\",\"subcommand\":\"tokenRequired\",\"tan\":3}\n");
		EXPECT_EQ(remote.reply(),
			json(R"({"success":true,"command":"authorize-tokenRequired","tan":3,"info":{"required":true}})"));

		// a local client next to it is authorized as before
		LineClient local;
		ASSERT_TRUE(local.connectTo(server.port()));
		local.send("{\"command\":\"help\",\"tan\":4}\n");
		EXPECT_EQ(local.reply(), helpReply(4));
	}
	ASSERT_TRUE(access->updateUserPassword(AuthTable::DEFAULT_USER, "second-password-2", kInitialPassword));

	server.setNetwork(QJsonObject{});
	LineClient refusedAgain;
	ASSERT_TRUE(refusedAgain.connectTo(server.port(), outside));
	EXPECT_TRUE(refusedAgain.waitClosed());
}

// Many clients come and go; each is answered on its own connection.
TEST_F(JsonServerTest, ClientsComeAndGo)
{
	for (int round = 0; round < 3; ++round)
	{
		std::vector<std::unique_ptr<LineClient>> clients;
		for (int i = 0; i < 8; ++i)
		{
			clients.push_back(std::make_unique<LineClient>());
			ASSERT_TRUE(clients.back()->connectTo(server.port()));
		}
		for (int i = 0; i < 8; ++i)
			clients[i]->send(QStringLiteral("{\"command\":\"help\",\"tan\":%1}\n").arg(round * 100 + i).toUtf8());
		for (int i = 0; i < 8; ++i)
			EXPECT_EQ(clients[i]->reply(), helpReply(round * 100 + i));
		// half of them leave with a request still in flight
		for (int i = 0; i < 8; i += 2)
		{
			clients[i]->send("{\"command\":\"help\",\"tan\":1}\n");
			clients[i]->socket().abort();
		}
	}
}

// A new port moves the listener; connections already open keep working. A port
// that another program holds leaves the server without a listener until the
// port changes again.
TEST_F(JsonServerTest, PortChange)
{
	// served once before the change, so the server has taken it from the listen queue
	LineClient early;
	ASSERT_TRUE(early.connectTo(server.port()));
	early.send("{\"command\":\"help\",\"tan\":30}\n");
	EXPECT_EQ(early.reply(), helpReply(30));
	const quint16 oldPort = server.port();

	const quint16 newPort = freePort();
	server.setPort(newPort);
	LineClient moved;
	EXPECT_TRUE(moved.connectTo(newPort));
	moved.send("{\"command\":\"help\",\"tan\":31}\n");
	EXPECT_EQ(moved.reply(), helpReply(31));
	LineClient toOld;
	toOld.socket().connectToHost(QHostAddress::LocalHost, oldPort);
	EXPECT_TRUE(toOld.waitClosed()) << "nothing listens on the old port";

	QTcpServer occupant;
	ASSERT_TRUE(occupant.listen(QHostAddress::Any, 0));
	server.setPort(occupant.serverPort());
	LineClient none;
	none.socket().connectToHost(QHostAddress::LocalHost, newPort);
	EXPECT_TRUE(none.waitClosed());

	early.send("{\"command\":\"help\",\"tan\":32}\n");
	EXPECT_EQ(early.reply(), helpReply(32));
	moved.send("{\"command\":\"help\",\"tan\":34}\n");
	EXPECT_EQ(moved.reply(), helpReply(34));

	occupant.close();
	const quint16 lastPort = freePort();
	server.setPort(lastPort);
	LineClient last;
	ASSERT_TRUE(last.connectTo(lastPort));
	last.send("{\"command\":\"help\",\"tan\":33}\n");
	EXPECT_EQ(last.reply(), helpReply(33));
}

namespace {

std::optional<QJsonObject> ask(LineClient& client, const QString& request)
{
	client.send(request.toUtf8() + "\n");
	return client.reply();
}

QString authorize(const QString& subcommand, int tan, const QString& members = QString())
{
	return QStringLiteral("{\"command\":\"authorize\",\"subcommand\":\"%1\",\"tan\":%2%3}")
		.arg(subcommand)
		.arg(tan)
		.arg(members.isEmpty() ? QString() : "," + members);
}

QJsonObject success(const QString& command, int tan)
{
	return { { "success", true }, { "command", command }, { "tan", tan } };
}

} // namespace

// The authorization conversation over real connections: password login with
// the user token in reply, token logins, the token list, a token request
// answered from an administrator's connection, and the blocking after ten
// wrong passwords (last: it blocks logins for the rest of the program).
TEST_F(JsonServerTest, AuthorizeFlow)
{
	LineClient admin;
	ASSERT_TRUE(admin.connectTo(server.port()));
	std::optional<QJsonObject> reply = ask(admin, authorize("login", 1, QString("\"password\":\"%1\"").arg(kInitialPassword)));
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->value("command").toString(), "authorize-login");
	EXPECT_TRUE(reply->value("success").toBool());
	const QString userToken = reply->value("info").toObject().value("token").toString();
	EXPECT_TRUE(QRegularExpression("^[0-9a-fA-F]{128}$").match(userToken).hasMatch()) << userToken.toStdString();
	EXPECT_EQ(ask(admin, authorize("adminRequired", 2)),
		json(R"({"success":true,"command":"authorize-adminRequired","tan":2,"info":{"adminRequired":false}})"));

	reply = ask(admin, authorize("createToken", 3, "\"comment\":\"first token\""));
	ASSERT_TRUE(reply.has_value());
	const QJsonObject created = reply->value("info").toObject();
	EXPECT_EQ(reply->value("command").toString(), "authorize-createToken");
	EXPECT_EQ(created.value("comment").toString(), "first token");
	const QString apiToken = created.value("token").toString();
	const QString tokenId = created.value("id").toString();
	EXPECT_EQ(apiToken.size(), 36);

	{
		// an API token authorizes without the admin right; the user token gives both
		LineClient withToken;
		ASSERT_TRUE(withToken.connectTo(server.port()));
		EXPECT_EQ(ask(withToken, authorize("login", 4, QString("\"token\":\"%1\"").arg(apiToken))),
			success("authorize-login", 4));
		EXPECT_EQ(ask(withToken, "{\"command\":\"save-db\",\"tan\":5}"), errorReply("No Authorization", "save-db", 5));

		LineClient withUserToken;
		ASSERT_TRUE(withUserToken.connectTo(server.port()));
		EXPECT_EQ(ask(withUserToken, authorize("login", 6, QString("\"token\":\"%1\"").arg(userToken))),
			success("authorize-login", 6));
		EXPECT_EQ(ask(withUserToken, authorize("adminRequired", 7)),
			json(R"({"success":true,"command":"authorize-adminRequired","tan":7,"info":{"adminRequired":false}})"));
	}

	EXPECT_EQ(ask(admin, authorize("renameToken", 8, QString("\"id\":\"%1\",\"comment\":\"renamed token\"").arg(tokenId))),
		success("authorize-renameToken", 8));
	reply = ask(admin, authorize("getTokenList", 9));
	ASSERT_TRUE(reply.has_value());
	bool listed = false;
	for (const QJsonValue& entry : reply->value("info").toArray())
		listed |= entry.toObject().value("id").toString() == tokenId && entry.toObject().value("comment").toString() == "renamed token";
	EXPECT_TRUE(listed) << QJsonDocument(*reply).toJson(QJsonDocument::Compact).toStdString();

	// a client asks for a token; the administrator hears of it and accepts
	LineClient requester;
	ASSERT_TRUE(requester.connectTo(server.port()));
	requester.send(authorize("requestToken", 77, "\"comment\":\"please a token\",\"id\":\"abcde\"").toUtf8() + "\n");
	EXPECT_EQ(admin.reply(), json(R"({"success":true,"command":"authorize-tokenRequest","tan":1,
		"info":{"comment":"please a token","id":"abcde","timeout":180000}})"));
	admin.send(authorize("answerRequest", 10, "\"id\":\"abcde\",\"accept\":true").toUtf8() + "\n");
	reply = requester.reply();
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(reply->value("command").toString(), "authorize-requestToken");
	EXPECT_EQ(reply->value("tan").toInt(), 77);
	EXPECT_EQ(reply->value("info").toObject().value("id").toString(), "abcde");
	EXPECT_EQ(reply->value("info").toObject().value("token").toString().size(), 36);
	// every request is answered, the administrator's answer as well
	EXPECT_EQ(admin.reply(), success("authorize-answerRequest", 10));

	EXPECT_EQ(ask(admin, authorize("deleteToken", 11, QString("\"id\":\"%1\"").arg(tokenId))), success("authorize-deleteToken", 11));
	{
		LineClient late;
		ASSERT_TRUE(late.connectTo(server.port()));
		EXPECT_EQ(ask(late, authorize("login", 12, QString("\"token\":\"%1\"").arg(apiToken))),
			errorReply("No Authorization", "authorize-login", 12));
	}

	// ten wrong passwords block every password login, the right one included
	LineClient guesser;
	ASSERT_TRUE(guesser.connectTo(server.port()));
	for (int attempt = 1; attempt <= 10; ++attempt)
	{
		const std::optional<QJsonObject> answer = ask(guesser, authorize("login", 100 + attempt, "\"password\":\"wrong-password\""));
		const QString expected = attempt < 10 ? "No Authorization" : "Too many login attempts detected. Please restart Orvexium.";
		EXPECT_EQ(answer, errorReply(expected, "authorize-login", 100 + attempt)) << "attempt " << attempt;
	}
	EXPECT_EQ(ask(guesser, authorize("login", 111, QString("\"password\":\"%1\"").arg(kInitialPassword))),
		errorReply("Too many login attempts detected. Please restart Orvexium.", "authorize-login", 111));
}
