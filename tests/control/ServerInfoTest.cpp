// The server information commands: the "serverinfo" document with its
// priority list and its subscriptions, "sysinfo" with the processor read
// from the processor table, an instance's average colour and the
// performance counters' statistics.

#include "ControlTestSupport.h"

#include <api/CpuInfo.h>
#include <common/TestClock.h>
#include <led-drivers/LedDeviceManufactory.h>

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

using namespace controltest;

namespace {

// Initialised before main() runs the tests, because googletest accepts an environment only before
// RUN_ALL_TESTS. The call builds the daemon core first and then registers the environment, whose
// SetUp() configures instance 0 later. Nothing reads the pointer, hence maybe_unused.
[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// The tan is left out on purpose: Session::request() writes its own into its copy of the request.
QJsonObject color(const QJsonArray& rgb, int priority)
{
	return QJsonObject{ { "command", "color" }, { "color", rgb }, { "priority", priority } };
}

// Comparing sets makes a missing key fail as well as an unexpected one, so a member added to a
// document has to be added to the test too.
QSet<QString> keysOf(const QJsonObject& object)
{
	// The list needs a name: begin() and end() must belong to the same list, and two calls of
	// keys() would give iterators of two different temporaries.
	const QStringList keys = object.keys();
	return QSet<QString>(keys.begin(), keys.end());
}

// The daemon and its instance 0 are shared by the whole program, so inputs are cleared on both
// sides of each test. Only inputs below 254 go this way; a test that sets 254 has to clear it
// itself.
class ServerInfo : public ::testing::Test
{
protected:
	void SetUp() override { clearInputs(zero); }
	void TearDown() override { clearInputs(zero); }

	// EXPECT instead of ASSERT, since a function that returns a value cannot use ASSERT. Without a
	// reply the result is an empty object, and the caller's own checks then fail as well.
	QJsonObject document(Session& session)
	{
		const QJsonObject reply = session.request(QJsonObject{ { "command", "serverinfo" } });
		EXPECT_TRUE(reply.value("success").toBool());
		return reply.value("info").toObject();
	}

	// Read when the fixture is constructed for each test, after the environment's SetUp(). The
	// shared pointer is dropped at once, so this raw pointer relies on the manager keeping
	// instance 0.
	OrvexiumInstance* zero = Environment::instance(0).get();
};

} // namespace

TEST_F(ServerInfo, TheDocumentHoldsTheInstanceAndTheDaemon)
{
	Session session;
	const QJsonObject info = document(session);

	// no grabbers in this daemon core (no display, no capture device): left out or empty
	EXPECT_EQ(keysOf(info),
		(QSet<QString>{ "priorities", "priorities_autoselect", "adjustment", "effects", "activeEffects", "activeLedColor",
			"components", "videomodehdr", "leds", "imageToLedMappingType", "ledDevices", "sound", "grabbers",
			"sessions", "instance", "currentInstance", "hasPROTOBUF", "hasCEC", "hostname", "lastError" }));
	EXPECT_EQ(keysOf(info.value("sound").toObject()), (QSet<QString>{ "active", "device", "sound_available" }));

	const QJsonArray drivers = info.value("ledDevices").toObject().value("available").toArray();
	// Compared with the driver registry itself, so a newly registered driver does not need a new
	// number here.
	EXPECT_EQ(drivers.size(), static_cast<qsizetype>(orvexium::leds::GET_LED_DEVICE_LIST().size()));
	// contains() compares whole objects: the entry must have this name and this group and no
	// further member.
	EXPECT_TRUE(drivers.contains(QJsonObject{ { "name", "udpartnet" }, { "group", "leds_group_2_network" } }));

	QStringList components;
	for (const QJsonValue& component : info.value("components").toArray())
		components << component.toObject().value("name").toString();
	// A list, not a set: the order of the components is checked too.
	EXPECT_EQ(components, (QStringList{ "ALL", "HDR", "SMOOTHING", "BLACKBORDER", "FORWARDER", "VIDEOGRABBER",
							  "SYSTEMGRABBER", "LEDDEVICE" }));

	// The count comes from the layout that the environment stored for instance 0.
	EXPECT_EQ(info.value("leds").toArray().size(), kLeds);
	EXPECT_FALSE(info.value("effects").toArray().isEmpty());
	// the video grabber's report: no capture device exists here
	const QJsonObject grabbers = info.value("grabbers").toObject();
	EXPECT_EQ(grabbers.value("available").toArray(), QJsonArray{ "Video capturing (MF)" })
		<< QJsonDocument(grabbers).toJson().constData();
	EXPECT_EQ(grabbers.value("video_devices").toArray(), QJsonArray());
	EXPECT_TRUE(info.value("instance").toArray().contains(
		QJsonObject{ { "friendly_name", Environment::instance(0)->getName() }, { "instance", 0 }, { "running", true } }))
		<< QJsonDocument(info.value("instance").toArray()).toJson().constData();
	// The default of -1 makes a missing member fail; with the usual default of 0 it would pass as
	// instance 0. hasCEC below is read the same way.
	EXPECT_EQ(info.value("currentInstance").toInt(-1), 0);
	EXPECT_EQ(info.value("hasPROTOBUF").toInt(), 1);
	EXPECT_EQ(info.value("hasCEC").toInt(-1), 0);
	EXPECT_EQ(info.value("hostname").toString(), QHostInfo::localHostName());
	EXPECT_EQ(info.value("lastError").toString(), Logger::getLastError());
}

// The visible input comes first, the others by priority; the black input
// of 255 is never listed; a COLOR input carries its value, and only a
// visible colour that is not black is the active LED colour.
TEST_F(ServerInfo, PriorityListAndActiveColour)
{
	Session session;
	// The lower number wins, so black at 30 hides red at 60. That gives a visible COLOR input
	// which still must not count as an active LED colour.
	session.request(color({ 0, 0, 0 }, 30));
	session.request(color({ 255, 0, 0 }, 60));

	QJsonObject info = document(session);
	QJsonArray priorities = info.value("priorities").toArray();
	// ASSERT, because the entries are indexed below.
	ASSERT_EQ(priorities.size(), 2) << QJsonDocument(priorities).toJson().constData();
	EXPECT_EQ(priorities[0].toObject().value("priority").toInt(), 30);
	EXPECT_TRUE(priorities[0].toObject().value("visible").toBool());
	EXPECT_EQ(priorities[0].toObject().value("value").toObject().value("RGB").toArray(), (QJsonArray{ 0, 0, 0 }));
	EXPECT_FALSE(priorities[1].toObject().value("visible").toBool());
	EXPECT_TRUE(priorityEntry(info, 255).isEmpty());
	EXPECT_EQ(info.value("activeLedColor").toArray(), QJsonArray());

	// Selecting 60 by hand overrides the order of priorities: red becomes visible and moves to the
	// front of the list although 30 is the lower number.
	session.request(QJsonObject{ { "command", "sourceselect" }, { "priority", 60 } });
	info = document(session);
	priorities = info.value("priorities").toArray();
	ASSERT_EQ(priorities.size(), 2);
	EXPECT_EQ(priorities[0].toObject().value("priority").toInt(), 60);
	EXPECT_EQ(priorities[1].toObject().value("priority").toInt(), 30);
	// The default of true makes a missing member fail instead of passing as false.
	EXPECT_FALSE(info.value("priorities_autoselect").toBool(true));
	const QJsonArray active = info.value("activeLedColor").toArray();
	ASSERT_EQ(active.size(), 1);
	EXPECT_EQ(active[0].toObject().value("RGB Value").toArray(), (QJsonArray{ 255, 0, 0 }));
	EXPECT_EQ(active[0].toObject().value("HSL Value").toArray().size(), 3);

	// Back to automatic selection, because the selection by hand is state of the shared instance
	// and not of this session.
	session.request(QJsonObject{ { "command", "sourceselect" }, { "auto", true } });

	// the background effect's priority is listed, the effect itself is not among the running ones
	inInstance(zero, [this]() { zero->setEffect(QStringLiteral("Knight rider"), 254); });
	info = document(session);
	EXPECT_EQ(priorityEntry(info, 254).value("componentId").toString(), "EFFECT");
	EXPECT_EQ(info.value("activeEffects").toArray(), QJsonArray());
	// clearInputs() stops below 254, so the fixture's TearDown() would leave this effect running
	// for the tests that follow.
	inInstance(zero, [this]() { zero->clear(254); });
}

// Subscribing the performance reports answers without the document, whose
// building would only delay the report that follows at once; other
// subscriptions get the document first.
TEST_F(ServerInfo, SubscribeFromTheDocumentRequest)
{
	Session session;
	const QJsonObject performance =
		session.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "performance-update" } } });
	// The comparison covers the whole reply, so an "info" member would make it fail.
	EXPECT_EQ(performance, successReply("serverinfo", performance.value("tan").toInt()));
	// Searched from the first message on: the session keeps updates that arrive while it waits for
	// a reply, so the report is found whichever of the two came first.
	const std::optional<QJsonObject> report = session.waitUpdate("performance-update");
	ASSERT_TRUE(report.has_value());
	EXPECT_TRUE(report->value("data").toObject().contains("broadcast"));

	const QJsonObject priorities =
		session.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "priorities-update" } } });
	EXPECT_TRUE(priorities.value("info").toObject().contains("priorities"));
	// Marked after the subscription and before the colour is set, so that the search sees only
	// what follows.
	const qsizetype from = session.mark();
	session.request(color({ 9, 9, 9 }, 77));
	// More than one update may arrive, and an early one need not list the new input yet; the
	// search goes on until one contains priority 77.
	const std::optional<QJsonObject> update = session.waitMessage(
		[](const QJsonObject& m) {
			return m.value("command").toString() == "priorities-update"
				&& !priorityEntry(m.value("data").toObject(), 77).isEmpty();
		},
		from);
	ASSERT_TRUE(update.has_value());
	EXPECT_EQ(keysOf(update->value("data").toObject()), (QSet<QString>{ "priorities", "priorities_autoselect" }));
}

// An API object made for one JSON-RPC request has nobody to send updates to.
TEST_F(ServerInfo, JsonRpcObjectsAnswerButNeverSubscribe)
{
	Client rpc(true, true);
	const QJsonObject reply = rpc.request(QJsonObject{ { "command", "serverinfo" }, { "tan", 5 },
		{ "subscribe", QJsonArray{ "priorities-update", "components-update" } } });
	// The subscribe member is no error here: the document is still returned, only the subscription
	// list stays empty.
	EXPECT_TRUE(reply.value("info").toObject().contains("priorities"));
	EXPECT_TRUE(rpc.api.getSubscribedCommands().isEmpty());
}

TEST_F(ServerInfo, SystemAndBuildInformation)
{
	Session session;
	const QJsonObject reply = session.request(QJsonObject{ { "command", "sysinfo" } });
	EXPECT_EQ(keysOf(reply), (QSet<QString>{ "success", "command", "tan", "info" }));
	const QJsonObject system = reply.value("info").toObject().value("system").toObject();
	const QJsonObject orvexium = reply.value("info").toObject().value("orvexium").toObject();

	EXPECT_EQ(keysOf(system),
		(QSet<QString>{ "kernelType", "kernelVersion", "architecture", "cpuModelName", "cpuModelType", "cpuHardware",
			"cpuRevision", "wordSize", "productType", "productVersion", "prettyName", "hostName", "domainName",
			"qtVersion", "openssl" }));
	EXPECT_EQ(system.value("qtVersion").toString(), QString::fromLatin1(qVersion()));
	EXPECT_EQ(system.value("cpuModelName").toString(), CpuInfo::system().modelName);
	EXPECT_EQ(system.value("kernelType").toString(), "linux");
	EXPECT_EQ(system.value("hostName").toString(), QHostInfo::localHostName());
	EXPECT_FALSE(system.value("openssl").toString().isEmpty());

	// A literal: raising the daemon's version means changing this line too.
	EXPECT_EQ(orvexium.value("version").toString(), "21.0.0.0");
	// The form of the compiler's __DATE__ and __TIME__, where a day below ten is padded with a
	// space ("Mar  7"); the class [ 1-3] allows for that.
	EXPECT_TRUE(QRegularExpression("^[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}$")
					.match(orvexium.value("time").toString())
					.hasMatch())
		<< orvexium.value("time").toString().toStdString();
	EXPECT_FALSE(orvexium.value("build").toString().isEmpty());
	EXPECT_FALSE(orvexium.value("gitremote").toString().isEmpty());
	EXPECT_EQ(orvexium.value("id").toString(), testsupport::TestDaemon::get().accessManager()->getID());
	EXPECT_FALSE(orvexium.value("readOnlyMode").toBool(true));

	// a second request answers the same from what the first gathered
	const QJsonObject again = session.request(QJsonObject{ { "command", "sysinfo" } });
	// Compares every member of the system part, not just the processor's fields.
	EXPECT_EQ(again.value("info").toObject().value("system").toObject(), system);
}

// What a PC and a single-board computer write into their processor table.
TEST(CpuInfo, FieldsOfTheProcessorTable)
{
	// Two processors with different models: the first one's 142 and its name must win over 143 and
	// "Another one". "model" must also not be confused with "model name".
	const QByteArray pc = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\n"
						  "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\nstepping\t: 10\n\n"
						  "processor\t: 1\nmodel\t\t: 143\nmodel name\t: Another one\n";
	// There is no "model name", so the capitalised "Model" supplies the name, yet it must not
	// appear as the model type. "Revision" gives c03114, while the 3 of "CPU revision" is ignored.
	const QByteArray pi = "processor\t: 0\nBogoMIPS\t: 108.00\nCPU revision\t: 3\n\nHardware\t: BCM2835\n"
						  "Revision\t: c03114\nSerial\t\t: 10000000abcdef01\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n";
	// With neither kind of model line, the "Hardware" text serves as the name and is reported as
	// the hardware too.
	const QByteArray board = "processor\t: 0\nHardware\t: Generic DT based system\n";
	// The expected values are listed in the order of CpuInfo's members: name, type, hardware,
	// revision.
	struct Case
	{
		const char* what;
		QByteArray text;
		CpuInfo expected;
	};
	const Case cases[] = {
		{ "pc", pc, { "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", "142", "", "" } },
		{ "raspberry pi", pi, { "Raspberry Pi 4 Model B Rev 1.4", "", "BCM2835", "c03114" } },
		{ "board", board, { "Generic DT based system", "", "Generic DT based system", "" } },
		{ "no table", QByteArray(), {} },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		QTemporaryDir root;
		// A null text means no file at all, not an empty one: even the proc directory is missing
		// then, and every field must stay empty.
		if (!c.text.isNull())
		{
			ASSERT_TRUE(QDir(root.path()).mkpath("proc"));
			// Declared inside this block so that its destructor closes the file and flushes the
			// text before CpuInfo::read() opens it.
			QFile table(root.filePath("proc/cpuinfo"));
			ASSERT_TRUE(table.open(QIODevice::WriteOnly));
			table.write(c.text);
		}
		const CpuInfo info = CpuInfo::read(root.path());
		EXPECT_EQ(info.modelName, c.expected.modelName);
		EXPECT_EQ(info.modelType, c.expected.modelType);
		EXPECT_EQ(info.hardware, c.expected.hardware);
		EXPECT_EQ(info.revision, c.expected.revision);
	}
}

// The average colour of the named instance, or of instance 0 when that one
// does not run; zeros while the LED output is off.
TEST_F(ServerInfo, CurrentAverageColour)
{
	Session session;
	session.request(color({ 255, 0, 0 }, 50));
	// The reply to the colour command does not prove that the LEDs have changed; the average is
	// asked for only once the receiver has seen red on all three.
	ASSERT_TRUE(Environment::get().artNet->waitForFrame(
		[](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, ColorRgb{ 255, 0, 0 }); }));

	const auto average = [&session](int instance) {
		return session.request(
			QJsonObject{ { "command", "current-state" }, { "subcommand", "average-color" }, { "instance", instance } });
	};
	const QJsonObject red{ { "red", 255 }, { "green", 0 }, { "blue", 0 } };
	QJsonObject reply = average(0);
	EXPECT_EQ(reply.value("command").toString(), "current-state-average-color");
	EXPECT_EQ(reply.value("info").toObject(), red);
	// No instance 9 is ever created here, so the request falls back to instance 0 and gives the
	// same red.
	EXPECT_EQ(average(9).value("info").toObject(), red);

	session.request(QJsonObject{ { "command", "componentstate" },
		{ "componentstate", QJsonObject{ { "component", "LEDDEVICE" }, { "state", false } } } });
	// The switch may take effect after its reply, so the average is requested again until it is
	// zero.
	EXPECT_TRUE(waitFor([&]() {
		return average(0).value("info").toObject() == QJsonObject{ { "red", 0 }, { "green", 0 }, { "blue", 0 } };
	}));
	// The component's state belongs to the shared instance and clearing inputs is not meant to
	// restore it, so the output is switched on again for later tests.
	session.request(QJsonObject{ { "command", "componentstate" },
		{ "componentstate", QJsonObject{ { "component", "LEDDEVICE" }, { "state", true } } } });
}

TEST_F(ServerInfo, PerformanceStatisticsReachTheSubscribers)
{
	Session session;
	session.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "performance-update" } } });
	ASSERT_TRUE(session.waitUpdate("performance-update").has_value());

	// the counters read the machine's load at most once a second, and their
	// first reading only opens the readers
	testsupport::TestClock clock;
	// This request makes the first reading, which only opens the readers; the load can come only
	// from a later one.
	const QJsonObject all = session.request(QJsonObject{ { "command", "performance-counters" }, { "subcommand", "all" } });
	EXPECT_EQ(all, successReply("performance-counters", all.value("tan").toInt()));
	// Moves the test clock a full second on, which satisfies the once-a-second limit without
	// waiting in real time.
	clock.advance(1000);
	// Taken before the request, since the load report may arrive ahead of the reply, and after the
	// first round, whose reports received so far must not count.
	const qsizetype from = session.mark();
	const QJsonObject reply = session.request(QJsonObject{ { "command", "performance-counters" }, { "subcommand", "resources" } });
	EXPECT_EQ(reply, successReply("performance-counters", reply.value("tan").toInt()));
	// the load follows as a report of its own
	const std::optional<QJsonObject> report = session.waitMessage(
		[](const QJsonObject& m) {
			// Reports with a "broadcast" member are the statistics; one without it is the separate
			// load report.
			return m.value("command").toString() == "performance-update" && !m.value("data").toObject().contains("broadcast");
		},
		from);
	EXPECT_TRUE(report.has_value());
}
