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

#include <common/HttpTestPeer.h>
#include <common/TestResolver.h>
#include <lookups/ProgramInNamespace.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace controltest;
using namespace lookuptest;
using testsupport::HttpTestPeer;
using testsupport::TestResolver;

namespace {

constexpr quint16 FLATBUFFERS_PORT = 19400;
// A resolver that answers after the first of glibc's tries ran out.
constexpr int LATE_ANSWER_MS = 5500;

// A Home Assistant device at `host` with one lamp.
QJsonObject homeAssistant(const QString& host, bool restoreOriginalState)
{
	return QJsonObject{ { "type", "home_assistant" }, { "homeAssistantHost", host }, { "longLivedAccessToken", "token" },
		{ "restoreOriginalState", restoreOriginalState },
		{ "lamps", QJsonArray{ QJsonObject{ { "name", "light.desk" } } } } };
}

// One LED over the whole picture.
QJsonArray oneLed()
{
	return QJsonArray{ QJsonObject{ { "hmin", 0 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 1 }, { "group", 0 } } };
}

const QJsonObject RED{ { "command", "color" }, { "color", QJsonArray{ 255, 0, 0 } }, { "priority", 50 },
	{ "origin", "lookup test" } };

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
		{ "a Home Assistant device", {}, QJsonObject{ { "device", homeAssistant(QStringLiteral("ha.example:8123"), false) } } },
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

// The lamps of a Home Assistant device show the colour, and at SIGTERM they
// are switched off (or put back as they were) before the program ends: by
// a name the test's name server answers, as by address.
TEST_F(NetnsLookupEnd, LampsByNameAreSwitchedOffAtTheEndAsByAddress)
{
	struct Case
	{
		const char* name;
		const char* host;
		bool restore;
	};
	const Case cases[] = {
		{ "by address", "127.0.0.1", false },
		{ "by name", "ha.example", false },
		{ "by name, their state restored", "ha.example", true },
	};
	for (const Case& lampCase : cases)
	{
		SCOPED_TRACE(lampCase.name);
		TestResolver resolver;
		resolver.answerAfter(0, "127.0.0.1");
		HttpTestPeer lamps;
		lamps.on("POST", "/api/services/light/turn_on", HttpTestPeer::json("[]"));
		lamps.on("POST", "/api/services/light/turn_off", HttpTestPeer::json("[]"));
		lamps.on("GET", "/api/states/light.desk",
			HttpTestPeer::json(R"({"state":"off","attributes":{"brightness":40,"rgb_color":[1,2,3]}})"));
		Program program;
		ASSERT_TRUE(program.started());
		const QString host = QStringLiteral("%1:%2").arg(QLatin1String(lampCase.host)).arg(lamps.port());
		ASSERT_TRUE(program.configure(QJsonObject{ { "leds", oneLed() }, { "device", homeAssistant(host, lampCase.restore) } }));
		EXPECT_TRUE(program.client().request(RED).value("success").toBool());
		const auto showsColours = [&lamps]() {
			for (const HttpTestPeer::Request& request : lamps.requests())
			{
				if (request.path() == "/api/services/light/turn_on" && request.body.contains("rgb_color"))
					return true;
			}
			return false;
		};
		ASSERT_TRUE(waitFor(showsColours, PROCESS_TIMEOUT_MS)) << program.daemon().out().toStdString();
		const size_t shown = lamps.requestCount();

		program.endsInOrder();
		const std::vector<HttpTestPeer::Request> requests = lamps.requests();
		bool switchedOff = false;
		for (size_t i = shown; i < requests.size(); ++i)
		{
			const HttpTestPeer::Request& request = requests[i];
			if (request.method == "POST" && request.path() == "/api/services/light/turn_off"
				&& request.body.contains("light.desk"))
				switchedOff = !lampCase.restore || request.body.contains(R"("brightness":40)");
		}
		EXPECT_TRUE(switchedOff) << program.daemon().out().toStdString();
		EXPECT_FALSE(program.daemon().out().contains(QStringLiteral("is disabled due to an error")))
			<< program.daemon().out().toStdString();
	}
}

// Several instances, each with a Yeelight bulb that takes its connection and
// never reads nor answers: their devices go dark together, each within the
// time the end gives them, and the program ends within its promise.
TEST_F(NetnsLookupEnd, InstancesWhoseBulbsNeverAnswerEndWithinThePromise)
{
	TestResolver resolver;
	// It takes the connections (left pending) and never answers.
	QTcpServer bulb;
	ASSERT_TRUE(bulb.listen(QHostAddress::LocalHost));
	int connections = 0;
	QObject::connect(&bulb, &QTcpServer::newConnection, [&connections]() { ++connections; });
	Program program;
	ASSERT_TRUE(program.started());

	constexpr int INSTANCES = 3;
	const QJsonObject sections{ { "leds", oneLed() }, { "backgroundEffect", QJsonObject{ { "enable", true } } },
		{ "device", QJsonObject{ { "type", "yeelight" },
						{ "lights", QJsonArray{ QJsonObject{ { "host", "127.0.0.1" }, { "port", bulb.serverPort() },
										{ "name", "l0" } } } } } } };
	for (int index = 0; index < INSTANCES; ++index)
	{
		SCOPED_TRACE(index);
		if (index > 0)
		{
			ASSERT_TRUE(program.client()
							.request(QJsonObject{ { "command", "instance" }, { "subcommand", "createInstance" },
								{ "name", QStringLiteral("Bulb %1").arg(index) } })
							.value("success")
							.toBool());
			ASSERT_TRUE(program.client()
							.request(QJsonObject{ { "command", "instance" }, { "subcommand", "startInstance" },
								{ "instance", index } })
							.value("success")
							.toBool());
			ASSERT_TRUE(program.client()
							.request(QJsonObject{ { "command", "instance" }, { "subcommand", "switchTo" },
								{ "instance", index } })
							.value("success")
							.toBool());
		}
		ASSERT_TRUE(program.configure(sections));
		EXPECT_TRUE(program.client().request(RED).value("success").toBool());
	}
	// every bulb's command connection is open, and its commands wait for answers
	ASSERT_TRUE(waitFor([&connections]() { return connections >= INSTANCES; }, PROCESS_TIMEOUT_MS))
		<< program.daemon().out().toStdString();

	program.endsInOrder();
}
