// "config" over the JSON TCP server: the whole settings schema for every
// client, the settings themselves for admins only, a stored section reaching
// the subscribers, corrected values, sections not sent left alone, nothing
// stored while the instance is off; and "signal-calibration" with the
// daemon's video grabber and without one.

#include <control/ControlTestSupport.h>

#include <grabber/GrabberHelper.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <utils/GlobalSignals.h>

#include <QStringList>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// The 26 settings sections.
const QStringList SECTIONS{ "soundEffect", "backgroundEffect", "foregroundEffect", "blackborderdetector", "color",
	"device", "effects", "forwarder", "general", "videoGrabber", "systemGrabber", "jsonServer", "ledConfig", "leds",
	"logger", "smoothing", "webConfig", "videoControl", "systemControl", "videoDetection", "network", "flatbufServer",
	"rawUdpServer", "protoServer", "mqtt", "automaticToneMapping" };

QJsonObject config(const char* subcommand)
{
	return QJsonObject{ { "command", "config" }, { "subcommand", subcommand } };
}

QJsonObject setConfig(const QJsonObject& sections)
{
	QJsonObject request = config("setconfig");
	request["config"] = sections;
	return request;
}

QJsonObject storedConfig(Session& admin)
{
	return admin.request(config("getconfig")).value("info").toObject();
}

// The settings as a complete save leaves them, with a smoothing time of
// 400 ms: the test environment stores some sections in part, which a save
// completes (valid sections are left as they are by every save).
QJsonObject completeConfig(Session& admin)
{
	QJsonObject whole = storedConfig(admin);
	// a smoothing time other than the default
	QJsonObject smoothing = whole.value("smoothing").toObject();
	smoothing["time_ms"] = 400;
	whole["smoothing"] = smoothing;
	const QJsonObject saved = admin.request(setConfig(whole));
	EXPECT_TRUE(saved.value("success").toBool()) << jsonText(saved);
	return storedConfig(admin);
}

// Switches the whole instance 0 on or off and waits until it is.
void switchInstance(Session& session, bool on)
{
	session.request(QJsonObject{ { "command", "componentstate" },
		{ "componentstate", QJsonObject{ { "component", "ALL" }, { "state", on } } } });
	OrvexiumInstance* zero = Environment::instance(0).get();
	ASSERT_TRUE(waitFor([zero, on]() {
		int enabled = -1;
		inInstance(zero, [zero, &enabled]() { enabled = zero->isComponentEnabled(orvexium::ALL); });
		return enabled == (on ? 1 : 0);
	}));
}

} // namespace

TEST(ConfigCommands, EveryClientReadsTheWholeSchemaWithEveryDriver)
{
	Session session; // local, not logged in: no admin right

	const QJsonObject reply = session.request(config("getschema"));
	EXPECT_TRUE(reply.value("success").toBool());
	EXPECT_EQ(reply.value("command").toString(), "config-getschema");
	const QJsonObject properties = reply.value("info").toObject().value("properties").toObject();

	QStringList expected = SECTIONS;
	expected << "alldevices";
	QStringList keys = properties.keys();
	expected.sort();
	keys.sort();
	EXPECT_EQ(keys, expected);
	// the sections stand inline, not as references
	EXPECT_FALSE(properties.value("general").toObject().contains("$ref"));
	EXPECT_EQ(properties.value("general").toObject().value("properties").toObject().value("name").toObject().value("type"),
		"string");

	const QJsonObject devices = properties.value("alldevices").toObject();
	for (const LedDeviceDefinition& driver : orvexium::leds::GET_LED_DEVICE_LIST())
	{
		ASSERT_TRUE(devices.contains(driver.name)) << driver.name.toStdString();
		EXPECT_EQ(devices.value(driver.name).toObject().value("title"), "edt_dev_spec_header_title");
	}

	// the next client reads the same document
	Session other;
	EXPECT_EQ(other.request(config("getschema")).value("info"), reply.value("info"));
}

TEST(ConfigCommands, SettingsAreForAdminsOnly)
{
	Session session;
	for (const QJsonObject& request :
		{ config("getconfig"), setConfig(QJsonObject{ { "general", QJsonObject{ { "name", "Not stored" } } } }),
			config("setconfig") })
	{
		const QJsonObject reply = session.request(request);
		EXPECT_EQ(reply, errorReply("No Authorization", "config", reply.value("tan").toInt()));
	}

	Session admin;
	ASSERT_TRUE(admin.login());
	EXPECT_NE(storedConfig(admin).value("general").toObject().value("name"), "Not stored");
}

// A save completes the sections it was sent (an unknown member dropped, a
// member not sent from its default) and no other: a stored colour section
// that a repair would change (an empty list of profiles, as an earlier
// version stored it) stays as it is. Before, the save of the layout
// replaced the stored profile list by one default profile.
TEST(ConfigCommands, ASaveCompletesOnlyTheSectionsItWasSent)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = completeConfig(admin);
	OrvexiumInstance* zero = Environment::instance(0).get();
	QJsonObject color = before.value("color").toObject();
	color["channelAdjustment"] = QJsonArray();
	saveSection(zero, settings::type::color, QJsonDocument(color));

	const QJsonArray sent{ QJsonObject{ { "hmin", 0 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 0.08 }, { "oldMember", 1 } } };
	const QJsonObject saved = admin.request(setConfig(QJsonObject{ { "leds", sent } }));
	EXPECT_TRUE(saved.value("success").toBool()) << jsonText(saved);

	QJsonObject expected = before;
	expected["color"] = color;
	expected["leds"] = QJsonArray{ QJsonObject{ { "hmin", 0 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 0.08 }, { "group", 0 } } };
	EXPECT_EQ(storedConfig(admin), expected);

	saveSection(zero, settings::type::color, QJsonDocument(before.value("color").toObject()));
	saveSection(zero, settings::type::leds, QJsonDocument(before.value("leds").toArray()));
}

// A section sent alone replaces only that section; the subscribers of
// "settings-update" hear of it.
TEST(ConfigCommands, AStoredSectionReachesTheSubscribersAndLeavesTheOthers)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = completeConfig(admin);
	admin.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "settings-update" } } });

	ASSERT_EQ(before.keys().size(), SECTIONS.size());
	QJsonObject general = before.value("general").toObject();
	general["name"] = "Living room";

	const qsizetype from = admin.mark();
	const QJsonObject saved = admin.request(setConfig(QJsonObject{ { "general", general } }));
	EXPECT_EQ(saved, successReply("config-setconfig", saved.value("tan").toInt()));

	const std::optional<QJsonObject> update = admin.waitUpdate("settings-update", from);
	ASSERT_TRUE(update.has_value());
	EXPECT_EQ(update->value("data").toObject(), (QJsonObject{ { "general", general } }));

	QJsonObject expected = before;
	expected["general"] = general;
	EXPECT_EQ(storedConfig(admin), expected);
}

TEST(ConfigCommands, FaultyRequestsAreCorrectedOrRefusedAndStoredDataStays)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = completeConfig(admin);

	// without "config" the request is answered, and nothing changes
	const QJsonObject missing = admin.request(config("setconfig"));
	EXPECT_EQ(missing, errorReply("Missing config", "config-setconfig", missing.value("tan").toInt()));
	EXPECT_EQ(storedConfig(admin), before);

	// a value below the minimum is refused, not replaced by the default
	QJsonObject smoothing = before.value("smoothing").toObject();
	ASSERT_NE(smoothing.value("time_ms").toInt(), 150);
	smoothing["time_ms"] = 3;
	const QJsonObject belowMinimum =
		admin.request(setConfig(QJsonObject{ { "smoothing", smoothing }, { "bogus", QJsonObject{ { "a", 1 } } } }));
	EXPECT_EQ(belowMinimum, errorReply("Save settings failed: [root].smoothing.time_ms: value is too small (minimum=25)",
								"config-setconfig", belowMinimum.value("tan").toInt()));
	EXPECT_EQ(storedConfig(admin), before);

	// an unknown section is dropped, the section sent with it stored
	smoothing["time_ms"] = 30;
	const QJsonObject dropped =
		admin.request(setConfig(QJsonObject{ { "smoothing", smoothing }, { "bogus", QJsonObject{ { "a", 1 } } } }));
	EXPECT_TRUE(dropped.value("success").toBool()) << jsonText(dropped);
	QJsonObject expected = before;
	expected["smoothing"] = smoothing;
	EXPECT_EQ(storedConfig(admin), expected);

	// an unknown subcommand never reaches the handler
	EXPECT_EQ(admin.request(config("write")).value("error"),
		"Errors during specific message validation, please consult the Orvexium Log");
}

// What "setconfig" cannot store whole is refused with the section named, and
// nothing is stored: not that section, not the others sent with it. Before,
// a section of the wrong kind was repaired into its defaults (a stored
// document root lost) and texts and lists of any size were stored.
TEST(ConfigCommands, SectionsOfTheWrongKindOrAboveTheirBoundsAreRefused)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	QJsonObject web = storedConfig(admin).value("webConfig").toObject();
	web["document_root"] = "/srv/orvexium-www";
	const QJsonObject stored = admin.request(setConfig(QJsonObject{ { "webConfig", web } }));
	ASSERT_TRUE(stored.value("success").toBool()) << jsonText(stored);
	const QJsonObject before = storedConfig(admin);
	ASSERT_EQ(before.value("webConfig").toObject().value("document_root"), "/srv/orvexium-www");

	QJsonObject smoothing = before.value("smoothing").toObject();
	smoothing["time_ms"] = smoothing.value("time_ms").toInt() + 100;
	QJsonObject general = before.value("general").toObject();
	general["name"] = QString(100 * 1024, 'n');
	QJsonArray manyLeds;
	for (int i = 0; i < 50000; ++i)
		manyLeds.append(QJsonObject{ { "hmin", 0 }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 1 } });
	QJsonObject device = before.value("device").toObject();
	device["type"] = "wled";
	device["host"] = QString(300, 'h');
	QJsonObject effects = before.value("effects").toObject();
	effects["paths"] = QJsonArray{ QString(5000, 'p') };

	struct Case
	{
		const char* what;
		QJsonObject sections;
		QString error;
	};
	const Case cases[] = {
		{ "a text for an object", { { "webConfig", "str" } }, "[root].webConfig: object expected" },
		{ "null for an object", { { "general", QJsonValue() } }, "[root].general: object expected" },
		{ "an array for an object", { { "network", QJsonArray{ 1 } } }, "[root].network: object expected" },
		{ "an object for the layout", { { "leds", QJsonObject() } }, "[root].leds: array expected" },
		{ "a valid section sent along", { { "smoothing", smoothing }, { "webConfig", 5 } },
			"[root].webConfig: object expected" },
		{ "a name of 100 KB", { { "general", general } }, "[root].general.name: value is too long (maxLength=255)" },
		{ "50,000 LEDs", { { "leds", manyLeds } }, "[root].leds: array is too large (maximum=10000)" },
		{ "a path of 5,000 characters", { { "effects", effects } },
			"[root].effects.paths[0]: value is too long (maxLength=4096)" },
		// the bound of the driver's own schema
		{ "a host of 300 characters", { { "device", device } }, "[root].device.host: value is too long (maxLength=260)" },
	};
	for (const Case& c : cases)
	{
		const QJsonObject reply = admin.request(setConfig(c.sections));
		EXPECT_EQ(reply, errorReply("Save settings failed: " + c.error, "config-setconfig", reply.value("tan").toInt()))
			<< c.what;
		EXPECT_EQ(storedConfig(admin), before) << c.what;
	}

	// a name of 255 characters is stored whole
	general["name"] = QStringLiteral("Wohnzimmer ").repeated(23).left(255);
	const QJsonObject named = admin.request(setConfig(QJsonObject{ { "general", general } }));
	EXPECT_TRUE(named.value("success").toBool()) << jsonText(named);
	EXPECT_EQ(storedConfig(admin).value("general").toObject().value("name"), general["name"]);
}

// A member of the wrong type, in any section, refuses the whole request with
// its path named; nothing stored changes. Before, the reply was success and
// the stored value became the schema's default (a document root, a password
// lost), and a layout of non-objects was stored as nothing at all.
TEST(ConfigCommands, AMemberOfTheWrongTypeInAnySectionIsRefusedWithItsPath)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = completeConfig(admin);
	const QJsonObject schema = admin.request(config("getschema")).value("info").toObject().value("properties").toObject();

	struct Case
	{
		QString what;
		QJsonObject sections;
		QString error;
	};
	QList<Case> cases;

	// one member of every object section, sent with a value of another type
	const QMap<QString, QJsonValue> wrongValue{ { "string", 12345 }, { "integer", "x" }, { "number", "x" },
		{ "boolean", "x" }, { "array", 5 }, { "object", 5 } };
	for (const QString& section : SECTIONS)
	{
		const QJsonObject properties = schema.value(section).toObject().value("properties").toObject();
		for (auto member = properties.begin(); member != properties.end(); ++member)
		{
			const QString type = member.value().toObject().value("type").toString();
			if (!wrongValue.contains(type))
				continue;
			QJsonObject sent = before.value(section).toObject();
			sent[member.key()] = wrongValue.value(type);
			cases.append({ section + "." + member.key(), { { section, sent } },
				QString("[root].%1.%2: %3 expected").arg(section, member.key(), type) });
			break;
		}
	}
	ASSERT_EQ(cases.size(), SECTIONS.size() - 1) << "a section without a member of a plain type";

	const auto with = [&before](const QString& section, const QString& member, const QJsonValue& value) {
		QJsonObject sent = before.value(section).toObject();
		sent[member] = value;
		return QJsonObject{ { section, sent } };
	};
	QJsonObject wled = before.value("device").toObject();
	wled["type"] = "wled";
	wled["host"] = QJsonObject{ { "a", 1 } };
	cases += QList<Case>{
		{ "the document root", with("webConfig", "document_root", 12345), "[root].webConfig.document_root: string expected" },
		{ "the MQTT password", with("mqtt", "password", 12345), "[root].mqtt.password: string expected" },
		{ "the API authorisation", with("network", "apiAuth", "yes"), "[root].network.apiAuth: boolean expected" },
		{ "a layout of arrays", { { "leds", QJsonArray{ QJsonArray{ 1 } } } }, "[root].leds[0]: object expected" },
		{ "a layout of texts", { { "leds", QJsonArray{ "x" } } }, "[root].leds[0]: object expected" },
		{ "a number as driver", { { "device", QJsonObject{ { "type", 5 } } } }, "[root].device.type: string expected" },
		{ "an object as host", { { "device", wled } }, "[root].device.host: string expected" },
		{ "an unknown colour order", with("device", "colorOrder", "xyz"),
			"[root].device.colorOrder: Unknown enum value (allowed values are: [\"rgb\",\"bgr\",\"rbg\",\"brg\",\"gbr\",\"grb\"])" },
	};

	for (const Case& c : std::as_const(cases))
	{
		QJsonObject sections = c.sections;
		// a valid section sent along is not stored either
		QJsonObject general = before.value("general").toObject();
		general["name"] = "Sent along";
		if (!sections.contains("general"))
			sections["general"] = general;
		const QJsonObject reply = admin.request(setConfig(sections));
		EXPECT_EQ(reply, errorReply("Save settings failed: " + c.error, "config-setconfig", reply.value("tan").toInt()))
			<< c.what.toStdString();
		EXPECT_EQ(storedConfig(admin), before) << c.what.toStdString();
	}
}

// A refusal names every wrong member, one line each, so that a request is
// mended in one pass; a section name that is not exactly a section's is
// refused with it named (it would otherwise be dropped and the request
// answered as stored); colour profiles with one id are refused with the id.
// Nothing stored changes.
TEST(ConfigCommands, EveryWrongMemberIsNamedAndSectionNamesAreExact)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = completeConfig(admin);

	const auto changed = [&before](const QString& section, const QString& member, const QJsonValue& value) {
		QJsonObject sent = before.value(section).toObject();
		sent[member] = value;
		return sent;
	};
	QJsonObject color = before.value("color").toObject();
	QJsonObject profile = color.value("channelAdjustment").toArray().first().toObject();
	profile["id"] = "default";
	QJsonObject withoutId = profile;
	withoutId.remove("id");
	QJsonObject tv = profile;
	tv["id"] = "tv";
	color["channelAdjustment"] = QJsonArray{ profile, tv, profile, withoutId };

	struct Case
	{
		const char* what;
		QJsonObject sections;
		QString error;
	};
	const Case cases[] = {
		{ "three wrong members in three sections",
			{ { "general", changed("general", "name", QString(300, 'n')) },
				{ "smoothing", changed("smoothing", "time_ms", 3) },
				{ "webConfig", changed("webConfig", "document_root", 12345) } },
			"[root].general.name: value is too long (maxLength=255)\n"
			"[root].smoothing.time_ms: value is too small (minimum=25)\n"
			"[root].webConfig.document_root: string expected" },
		{ "a section spelt in another case",
			{ { "Device", changed("device", "hardwareLedCount", 77) }, { "smoothing", changed("smoothing", "time_ms", 500) } },
			"[root].Device: unknown section (section names are case-sensitive: 'device')" },
		{ "profiles with one id", { { "color", color } },
			"[root].color.channelAdjustment[2].id: the profile id 'default' is used by profile 0 already\n"
			"[root].color.channelAdjustment[3].id: the profile id 'default' is used by profile 0 already" },
		// the repair of stored settings would replace it by a default profile
		{ "no profile at all", { { "color", changed("color", "channelAdjustment", QJsonArray()) } },
			"[root].color.channelAdjustment: array is too small (minimum=1)" },
	};
	for (const Case& c : cases)
	{
		const QJsonObject reply = admin.request(setConfig(c.sections));
		EXPECT_EQ(reply, errorReply("Save settings failed: " + c.error, "config-setconfig", reply.value("tan").toInt()))
			<< c.what;
		EXPECT_EQ(storedConfig(admin), before) << c.what;
	}

	// profiles with ids of their own are stored
	profile["id"] = "sofa";
	color["channelAdjustment"] = QJsonArray{ profile, tv };
	const QJsonObject stored = admin.request(setConfig(QJsonObject{ { "color", color } }));
	EXPECT_TRUE(stored.value("success").toBool()) << jsonText(stored);
}

// A refusal of many wrong members lists the first 32 and counts the others
// once: 40 LEDs with a wrong "hmin" are 32 lines and "8 more".
TEST(ConfigCommands, ManyWrongMembersAreListedAndTheRestCountedOnce)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = storedConfig(admin);
	QJsonArray layout;
	for (int i = 0; i < 40; ++i)
		layout.append(QJsonObject{ { "hmin", "x" }, { "hmax", 1 }, { "vmin", 0 }, { "vmax", 0.1 }, { "group", 0 } });

	const QJsonObject reply = admin.request(setConfig(QJsonObject{ { "leds", layout } }));
	const QStringList lines = reply.value("error").toString().split('\n');
	ASSERT_EQ(lines.size(), 33) << jsonText(reply);
	EXPECT_EQ(lines.first(), "Save settings failed: [root].leds[0].hmin: number expected");
	EXPECT_EQ(lines.at(31), "[root].leds[31].hmin: number expected");
	EXPECT_EQ(lines.last(), "8 more faults not listed");
	EXPECT_EQ(storedConfig(admin), before);
}

// The signal calibration's section is written by the calibration: a
// "setconfig" that would change it is refused with that reason and nothing
// of the request is stored (before, it was answered as saved and nothing
// changed); sent as "getconfig" gave it, it is no change and the request is
// stored.
TEST(ConfigCommands, TheSignalCalibrationSectionIsStoredOnlyByTheCalibration)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = completeConfig(admin);
	QJsonObject general = before.value("general").toObject();
	general["name"] = "Sent with the calibration";
	QJsonObject detection = before.value("videoDetection").toObject();
	ASSERT_FALSE(detection.isEmpty());
	QJsonObject changed = detection;
	changed["quality"] = 10;

	const QJsonObject refused = admin.request(setConfig(QJsonObject{ { "general", general }, { "videoDetection", changed } }));
	EXPECT_EQ(refused, errorReply("Save settings failed: [root].videoDetection: written by the signal calibration; a save "
								  "of the settings does not change it",
						   "config-setconfig", refused.value("tan").toInt()));
	EXPECT_EQ(storedConfig(admin), before);

	const QJsonObject stored = admin.request(setConfig(QJsonObject{ { "general", general }, { "videoDetection", detection } }));
	EXPECT_TRUE(stored.value("success").toBool()) << jsonText(stored);
	QJsonObject expected = before;
	expected["general"] = general;
	EXPECT_EQ(storedConfig(admin), expected);
}

TEST(ConfigCommands, NothingIsStoredWhileTheInstanceIsOff)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject before = storedConfig(admin);
	QJsonObject general = before.value("general").toObject();
	general["name"] = "Stored while off";

	switchInstance(admin, false);
	const QJsonObject refused = admin.request(setConfig(QJsonObject{ { "general", general } }));
	switchInstance(admin, true);

	EXPECT_EQ(refused, errorReply("Saving configuration while Orvexium is disabled isn't possible", "config-setconfig",
						   refused.value("tan").toInt()));
	EXPECT_EQ(storedConfig(admin), before);
}

// A helper that holds no wrapper, as in a build without USB capture.
TEST(SignalCalibration, WithoutAVideoGrabberNothingIsAvailable)
{
	auto emptyHelper = std::make_shared<GrabberHelper>();
	GlobalSignals* hub = GlobalSignals::getInstance();
	const QMetaObject::Connection getter = QObject::connect(
		hub, &GlobalSignals::SignalGetVideoGrabber, hub,
		[emptyHelper](std::shared_ptr<GrabberHelper>& answer) { answer = emptyHelper; }, Qt::DirectConnection);

	Session admin;
	ASSERT_TRUE(admin.login());
	for (const char* subcommand : { "start", "stop", "get-info" })
	{
		const QJsonObject reply =
			admin.request(QJsonObject{ { "command", "signal-calibration" }, { "subcommand", subcommand } });
		EXPECT_EQ(reply, errorReply("No grabbers available", "signal-calibration", reply.value("tan").toInt()))
			<< subcommand;
	}
	QObject::disconnect(getter);
}

// The daemon's video grabber (no capture device here) calibrated through the
// API: starting needs the admin right, stopping and reading do not.
TEST(SignalCalibration, TheVideoGrabbersCalibrationIsDrivenAndRead)
{
	const auto calibration = [](Session& session, const char* subcommand) {
		return session.request(QJsonObject{ { "command", "signal-calibration" }, { "subcommand", subcommand } });
	};

	Session user;
	const QJsonObject refused = calibration(user, "start");
	EXPECT_EQ(refused, errorReply("No Authorization", "signal-calibration", refused.value("tan").toInt()));

	const QJsonObject info = calibration(user, "get-info");
	EXPECT_EQ(info.value("command"), "signal-calibration-get-info");
	QStringList keys = info.value("info").toObject().keys();
	keys.sort();
	EXPECT_EQ(keys, (QStringList{ "hdrPoint", "hdrStat", "isSuccess", "model", "quality", "running", "sdrPoint",
						"sdrStat", "status" }));
	EXPECT_FALSE(info.value("info").toObject().value("running").toBool());

	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject started = calibration(admin, "start");
	EXPECT_EQ(started.value("command"), "signal-calibration-start");
	EXPECT_TRUE(started.value("info").toObject().value("running").toBool()) << jsonText(started);
	EXPECT_TRUE(calibration(user, "get-info").value("info").toObject().value("running").toBool());

	const QJsonObject stopped = calibration(user, "stop");
	EXPECT_EQ(stopped.value("command"), "signal-calibration-stop");
	EXPECT_EQ(stopped.value("info").toObject(),
		(QJsonObject{ { "running", false }, { "status", "Calibration was interrupted" } }));
}
