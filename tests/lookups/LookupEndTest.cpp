// The program as a user runs it, where the name server never answers (or
// answers late): host names of forwarder targets, an MQTT broker, tunnels,
// Yeelight bulbs and a WLED device hold no server, and SIGTERM ends the
// program within 10 s through its ordered end ("Goodbye!"), never through
// the last resort of a device request that did not stop. Runs in the ctest
// entry lookups_netns, whose resolver asks the test's own name server
// (tests/common/TestResolver.h).

#include <control/ControlTestSupport.h>
#include <daemon/DaemonProcess.h>
#include <flatbuffers/FlatTestSupport.h>

#include <common/TestResolver.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace controltest;
using testsupport::TestResolver;

namespace {

constexpr quint16 JSON_PORT = 19444;
constexpr quint16 FLATBUFFERS_PORT = 19400;
// The README's promise for the end.
constexpr int END_MS = 10000;
// What "at once" allows for on a loaded machine with the sanitizers; a
// server held by a lookup answers only after the resolver's 10 s.
constexpr int PROMPT_MS = 3000;
// A resolver that answers after the first of glibc's tries ran out.
constexpr int LATE_ANSWER_MS = 5500;

bool jsonServerAnswers()
{
	QTcpSocket probe;
	probe.connectToHost(QHostAddress::LocalHost, JSON_PORT);
	return probe.waitForConnected(200);
}

// The program, started in its own data directory, with a logged-in client.
class Program
{
public:
	Program()
	{
		QProcessEnvironment environment = DaemonProcess::defaultEnvironment();
		environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), QString::fromLatin1(kInitialPassword));
		_daemon = std::make_unique<DaemonProcess>(_copy.path(),
			QStringList{ QStringLiteral("--service"), QStringLiteral("--userdata"), _userData.path() }, environment);
		_started = waitFor(jsonServerAnswers, PROCESS_TIMEOUT_MS);
		EXPECT_TRUE(_started) << _daemon->out().toStdString() << _daemon->err().toStdString();
		if (_started)
		{
			_client = std::make_unique<Session>(JSON_PORT);
			_started = _client->login();
		}
	}

	bool started() const { return _started; }
	Session& client() { return *_client; }
	DaemonProcess& daemon() { return *_daemon; }

	// Stores settings sections as the web interface does; true when accepted.
	bool configure(const QJsonObject& sections)
	{
		return _client->request(QJsonObject{ { "command", "config" }, { "subcommand", "setconfig" }, { "config", sections } })
			.value("success")
			.toBool();
	}

	// Ends it with SIGTERM and checks the ordered end within the promise.
	void endsInOrder()
	{
		QElapsedTimer ending;
		ending.start();
		_daemon->signal(SIGTERM);
		ASSERT_TRUE(_daemon->waitForFinished(PROCESS_TIMEOUT_MS)) << "still running long after SIGTERM";
		const qint64 endMs = ending.elapsed();
		const std::string output = (_daemon->out() + _daemon->err()).toStdString();
		EXPECT_LT(endMs, END_MS) << output;
		EXPECT_EQ(_daemon->exitStatus(), QProcess::NormalExit);
		EXPECT_EQ(_daemon->exitCode(), 0);
		EXPECT_TRUE(_daemon->out().contains(QStringLiteral("Goodbye!"))) << output;
		EXPECT_EQ(output.find("did not stop within"), std::string::npos) << output;
		EXPECT_FALSE(_daemon->err().contains(QStringLiteral("Sanitizer"))) << output;
		EXPECT_FALSE(_daemon->err().contains(QStringLiteral("runtime error"))) << output;
		::testing::Test::RecordProperty("end_ms", static_cast<int>(endMs));
	}

private:
	QTemporaryDir _userData;
	ProgramCopy _copy;
	std::unique_ptr<DaemonProcess> _daemon;
	std::unique_ptr<Session> _client;
	bool _started = false;
};

// How long the flatbuffers server takes to answer a registration; -1 when it does not within `limitMs`.
qint64 flatbuffersAnswerMs(int limitMs)
{
	QElapsedTimer clock;
	clock.start();
	flattest::FlatClient flat;
	if (!flat.connectTcp(FLATBUFFERS_PORT))
		return -1;
	flat.send(flattest::registerRequest(150, "lookup-test"));
	const std::optional<flattest::Reply> reply = flat.nextReply(limitMs);
	return reply.has_value() && !reply->error.has_value() ? clock.elapsed() : -1;
}

class NetnsLookupEnd : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!TestResolver::available())
			GTEST_SKIP() << "needs the namespace's own name server: runs in the ctest entry lookups_netns only";
	}
};

} // namespace

TEST_F(NetnsLookupEnd, ForwarderTargetsAndABrokerByNameHoldNoServerAndNotTheEnd)
{
	TestResolver resolver;
	Program program;
	ASSERT_TRUE(program.started());

	// Every target on the port of this host's own server, where a loop is
	// checked for; the names lead nowhere, as the name server is silent.
	ASSERT_TRUE(program.configure(QJsonObject{
		{ "forwarder",
			QJsonObject{ { "enable", true }, { "json", QJsonArray{ "fwdj0.example:19444", "fwdj1.example:19444" } },
				{ "flat", QJsonArray{ "fwdf0.example:19400", "fwdf1.example:19400" } } } },
		{ "mqtt", QJsonObject{ { "enable", true }, { "host", "broker.example" }, { "port", 1883 } } } }));
	const QJsonObject forwarderOn{ { "command", "componentstate" },
		{ "componentstate", QJsonObject{ { "component", "FORWARDER" }, { "state", true } } } };
	EXPECT_TRUE(program.client().request(forwarderOn).value("success").toBool());
	// both flatbuffers targets and the broker are being looked up
	ASSERT_TRUE(waitFor([&resolver]() { return resolver.questions() >= 3; }))
		<< program.daemon().out().toStdString();

	// The image server beside the forwarder and the JSON server answer at once, again and again.
	for (int round = 0; round < 3; ++round)
	{
		SCOPED_TRACE(round);
		const qint64 flatMs = flatbuffersAnswerMs(PROMPT_MS);
		EXPECT_GE(flatMs, 0) << "the flatbuffers server did not answer within " << PROMPT_MS << " ms";
		RecordProperty("register_ms_" + std::to_string(round), static_cast<int>(flatMs));

		QElapsedTimer clock;
		clock.start();
		EXPECT_TRUE(program.client().request(QJsonObject{ { "command", "sysinfo" } }).value("success").toBool());
		EXPECT_LT(clock.elapsed(), PROMPT_MS);
	}

	program.endsInOrder();
}

TEST_F(NetnsLookupEnd, ANameThatLeadsBackToThisHostIsRefusedOnceLookedUp)
{
	TestResolver resolver;
	resolver.answerAfter(0, "127.0.0.1");
	Program program;
	ASSERT_TRUE(program.started());

	ASSERT_TRUE(program.configure(QJsonObject{ { "forwarder",
		QJsonObject{ { "enable", true }, { "flat", QJsonArray{ "loop.example:19400" } } } } }));
	const QJsonObject forwarderOn{ { "command", "componentstate" },
		{ "componentstate", QJsonObject{ { "component", "FORWARDER" }, { "state", true } } } };
	EXPECT_TRUE(program.client().request(forwarderOn).value("success").toBool());
	EXPECT_TRUE(program.daemon().waitForOutput(QStringLiteral("Loop between Flatbuffer Server and Forwarder! (loop.example:19400)")))
		<< program.daemon().out().toStdString();
	// the forwarder never registered with its own server
	EXPECT_FALSE(program.daemon().out().contains(QStringLiteral("Connected to Orvexium: loop.example")));

	program.endsInOrder();
}

TEST_F(NetnsLookupEnd, DeviceRequestsAndDevicesByNameDoNotHoldTheEnd)
{
	struct Waiting
	{
		const char* name;
		// requests sent, each by a client of its own
		std::vector<QJsonObject> requests;
		// settings stored before
		QJsonObject sections;
	};
	const QJsonObject tunnel{ { "command", "tunnel" }, { "subcommand", "get" }, { "service", "home_assistant" },
		{ "ip", "ha.example:8123" }, { "path", "/api/states" }, { "data", "" } };
	const QJsonObject properties{ { "command", "leddevice" }, { "subcommand", "getProperties" },
		{ "ledDeviceType", "yeelight" }, { "params", QJsonObject{ { "hostname", "yee.example" }, { "port", 55443 } } } };
	const Waiting cases[] = {
		{ "tunnels", { tunnel, tunnel }, {} },
		{ "Yeelight property reads", { properties, properties }, {} },
		{ "a WLED device", {}, QJsonObject{ { "device", QJsonObject{ { "type", "wled" }, { "host", "wled.example" } } } } },
		{ "all of them", { tunnel, properties },
			QJsonObject{ { "device", QJsonObject{ { "type", "wled" }, { "host", "wled.example" } } } } },
	};

	for (const bool late : { false, true })
	{
		for (const Waiting& waiting : cases)
		{
			SCOPED_TRACE(std::string(waiting.name) + (late ? ", the name server answering late" : ", the name server silent"));
			TestResolver resolver;
			if (late)
				resolver.answerAfter(LATE_ANSWER_MS, "10.0.0.9");
			Program program;
			ASSERT_TRUE(program.started());
			if (!waiting.sections.isEmpty())
			{
				ASSERT_TRUE(program.configure(waiting.sections));
			}

			std::vector<std::unique_ptr<Session>> clients;
			for (const QJsonObject& request : waiting.requests)
			{
				clients.push_back(std::make_unique<Session>(JSON_PORT));
				ASSERT_TRUE(clients.back()->login());
				clients.back()->send(request);
			}
			// The lookups are under way: the end comes while they wait.
			ASSERT_TRUE(waitFor([&resolver]() { return resolver.questions() > 0; }))
				<< program.daemon().out().toStdString();
			program.endsInOrder();
		}
	}
}
