// The built-in JSON-API request schemas: every resource is present, written
// only in the checker's own dialect and shaped as a request schema, and a table
// of representative requests is accepted or refused by the real checker, each
// request through both the general and the command's own schema.

#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <utils/Logger.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QString>
#include <QStringList>

namespace {

// Each name is used twice: appended to ":/schema-" it is a resource path, and for strict commands
// it is also the one value expected in the "enum" of the schema's "command" member. The spelling
// must therefore match both exactly, hyphens and case included. The tests walk this list, so a
// command missing here is checked by none of these loops.
const QStringList kCommands = {
	"adjustment", "authorize", "benchmark", "clear", "clearall", "color", "componentstate", "config",
	"correction", "current-state", "effect", "help", "image", "instance", "ledcolors", "leddevice",
	"load-db", "logging", "lut-calibration", "lut-install", "performance-counters", "processing",
	"save-db", "serverinfo", "signal-calibration", "smoothing", "sourceselect", "sysinfo",
	"temperature", "transform", "tunnel", "video-controls", "video-crop", "videomode", "videomodehdr"
};

// Commands kept only so that classic clients pass validation: open schemas.
const QSet<QString> kCompatCommands = { "transform", "correction", "temperature" };

// These are the attribute keys a schema object may use, compared by exact case. Names of request
// members are not looked up here, because collectForeignAttributes tests the keys of schema
// objects and treats the keys below "properties" as member names. A schema that begins to use
// another attribute fails the first test until the key is added.
const QSet<QString> kDialect = {
	"type", "properties", "dependencies", "additionalProperties", "minimum", "maximum",
	"minLength", "maxLength", "items", "minItems", "maxItems", "uniqueItems", "enum",
	"required", "id", "title", "description", "default", "format", "defaultProperties",
	"propertyOrder", "append", "step", "access", "options", "script", "allowEmptyArray", "comment"
};

// Reads one schema resource and reports problems to the running test without ending it. A missing
// file, broken JSON or a document that is no object all yield an empty object, so a caller that
// cannot go on without content has to test for that itself.
QJsonObject loadSchema(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
	{
		// The failure is recorded and the function returns normally, since GoogleTest's fatal
		// assertions can only be used in functions that return void.
		ADD_FAILURE() << "cannot open " << path.toStdString();
		return {};
	}
	QJsonParseError error{};
	const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
	EXPECT_EQ(error.error, QJsonParseError::NoError) << path.toStdString() << ": " << error.errorString().toStdString();
	// An array at the top level parses without an error, yet object() would turn it into an empty
	// object. This check tells that case apart from a schema that really is "{}".
	EXPECT_TRUE(doc.isObject()) << path.toStdString();
	return doc.object();
}

// Every attribute of the schema and of its nested schemas belongs to the dialect.
// The checker visits a nested schema only when the data holds that member, so
// the whole tree is walked here instead of relying on sample requests.
void collectForeignAttributes(const QJsonObject& schema, const QString& path, QStringList& foreign)
{
	// Attributes are reported with a slash and members with a dot. An unknown key "foo" in the
	// schema of the member "color" is listed as ".color/foo", and the same key at the top level,
	// where the path is empty, as "/foo".
	for (auto it = schema.begin(); it != schema.end(); ++it)
	{
		if (!kDialect.contains(it.key()))
			foreign << path + "/" + it.key();
	}
	// If "properties" is absent or not an object, toObject() gives an empty object and the loop
	// below does nothing, which is how the recursion ends at simple members.
	const QJsonObject properties = schema.value("properties").toObject();
	for (auto it = properties.begin(); it != properties.end(); ++it)
	{
		// The key is a request member's name and may be anything, but its value has to be a
		// schema. Without this branch a value such as a string would become an empty object in the
		// recursive call and pass unnoticed.
		if (!it.value().isObject())
			foreign << path + "/properties/" + it.key() + " (not a schema object)";
		else
			collectForeignAttributes(it.value().toObject(), path + "." + it.key(), foreign);
	}
	// The element schema adds "[]" to the path, so a bad key "foo" in the items of "red" inside
	// "adjustment" would be listed as ".adjustment.red[]/foo". An "items" that is not an object is
	// not walked into.
	if (schema.value("items").isObject())
		collectForeignAttributes(schema.value("items").toObject(), path + "[]", foreign);
	// This attribute can be a plain boolean or a schema for the members not listed by name. Only
	// the second form has attributes to walk, and ".*" in the path stands for those unnamed
	// members.
	if (schema.value("additionalProperties").isObject())
		collectForeignAttributes(schema.value("additionalProperties").toObject(), path + ".*", foreign);
	// "required" is a boolean of the property's own schema in this dialect
	if (schema.contains("required") && !schema.value("required").isBool())
		foreign << path + "/required (not a boolean)";
}

// The parse check matters most for rows that expect a refusal: a typing mistake in the literal
// would yield an empty object, which a schema with a required "command" refuses too, so the row
// would pass for the wrong reason.
QJsonObject parseRequest(const char* text)
{
	QJsonParseError error{};
	const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
	EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
	return doc.object();
}

// Keeps two answers of the checker apart: whether the request satisfies the schema, and whether
// the schema itself was found faulty on the way. A request can be refused by a perfectly good
// schema, so tests of refusals look at dataValid and tests of the schemas look at schemaValid.
struct Verdict
{
	bool dataValid = false;
	bool schemaValid = false;
	// The checker's texts for this one validation. They are joined into failure output, and one
	// test compares an entry word for word, so a changed wording in the checker shows up there.
	QStringList messages;
};

// Uses a new checker for each call, so the flags and messages belong to this schema and request
// alone and nothing carries over between the rows of a table.
Verdict check(const QJsonObject& schema, const QJsonObject& request)
{
	QJsonSchemaChecker checker;
	EXPECT_TRUE(checker.setSchema(schema));
	// The pair holds the verdict on the data first and the verdict on the schema second. Both are
	// bool, so exchanging them would compile and quietly turn the meaning of the tests around.
	const QPair<bool, bool> result = checker.validate(request);
	return { result.first, result.second, checker.getMessages() };
}

} // namespace

// Goes over the general schema and every command schema, first as text in the dialect and then
// through the real checker, so an attribute the walk lets through can still be reported by the
// checker at the top level.
TEST(ApiSchemas, EveryResourceIsPresentAndInTheDialect)
{
	QStringList paths = { ":/schema" };
	for (const QString& command : kCommands)
		paths << ":/schema-" + command;
	// Guards the list itself: if an entry were lost, the loops would simply check less and still
	// pass. Adding or removing a command means changing this number as well.
	ASSERT_EQ(kCommands.size(), 35);

	for (const QString& path : paths)
	{
		// Adds the resource path to every failure inside this pass of the loop, including those
		// reported from within check().
		SCOPED_TRACE(path.toStdString());
		const QJsonObject schema = loadSchema(path);
		// An empty schema has no foreign attributes and would pass the dialect check without
		// proving anything, so the test stops here at the first resource that could not be loaded.
		ASSERT_FALSE(schema.isEmpty());
		// All findings of one schema are collected before the check, so a single failure names
		// every foreign attribute with its path instead of only the first.
		QStringList foreign;
		collectForeignAttributes(schema, "", foreign);
		EXPECT_TRUE(foreign.isEmpty()) << foreign.join(", ").toStdString();
		EXPECT_EQ(schema.value("type").toString(), "object");

		// an empty request reaches the checker's top-level attributes without any schema error
		EXPECT_TRUE(check(schema, QJsonObject()).schemaValid);
	}
}

// Separates two shapes. Strict commands name themselves, allow an optional whole-number "tan" and
// close the object to other members; the three compatibility commands leave all of that open and
// take the early branch.
TEST(ApiSchemas, CommandSchemasAreShapedAsRequests)
{
	for (const QString& command : kCommands)
	{
		SCOPED_TRACE(command.toStdString());
		const QJsonObject schema = loadSchema(":/schema-" + command);
		const QJsonObject properties = schema.value("properties").toObject();
		// Missing levels fall through as empty objects. A schema without a "command" member
		// therefore gives the type "" and fails the comparison with "string" below, with no need
		// for a separate check that it exists.
		const QJsonObject commandSchema = properties.value("command").toObject();
		EXPECT_EQ(commandSchema.value("type").toString(), "string");

		if (kCompatCommands.contains(command))
		{
			// toBool() gives false for an absent value too, so leaving "required" out and writing
			// it as false both meet this expectation.
			EXPECT_FALSE(commandSchema.value("required").toBool());
			EXPECT_FALSE(commandSchema.contains("enum"));
			EXPECT_EQ(commandSchema.value("title").toString(),
				"This schema is used to ensure backward compatibility with classic control");
			EXPECT_FALSE(properties.contains("tan"));
			// An absent attribute compares as undefined, which differs from false, so a schema
			// that says nothing about additional members counts as open just like one that says
			// true.
			EXPECT_NE(schema.value("additionalProperties"), QJsonValue(false));
			continue;
		}

		EXPECT_TRUE(commandSchema.value("required").toBool());
		// The whole array is compared, so the list must hold this command and nothing more. That
		// is what makes the "clear" schema refuse a request whose command is "clearall".
		EXPECT_EQ(commandSchema.value("enum").toArray(), QJsonArray({ command }));
		EXPECT_EQ(properties.value("tan").toObject().value("type").toString(), "integer");
		EXPECT_FALSE(properties.value("tan").toObject().value("required").toBool());
		// The comparison is with a JSON false and not through toBool(), because toBool() would
		// also give false when the attribute is absent, and an absent attribute leaves the schema
		// open.
		EXPECT_EQ(schema.value("additionalProperties"), QJsonValue(false));

		// any member the schema does not list is refused, with the checker's own message
		const QJsonObject extra{ { "command", command }, { "unexpected", 1 } };
		// The request carries only the command and the extra member, so for a command such as
		// "clear", which also needs a "priority", it would be refused anyway. The refusal alone
		// proves little; the exact message checked below ties it to the unexpected member.
		const Verdict verdict = check(schema, extra);
		EXPECT_FALSE(verdict.dataValid);
		EXPECT_TRUE(verdict.messages.contains("[root].unexpected: no schema definition"))
			<< verdict.messages.join(" | ").toStdString();
	}
}

// The general schema only decides whether the command name is known. The request in the loop has a
// "tan" of "x", which the strict command schemas refuse, and it must still pass here, because
// judging such members is the second schema's work.
TEST(ApiSchemas, GeneralSchemaNamesEveryCommandAndNothingElse)
{
	const QJsonObject general = loadSchema(":/schema");
	for (const QString& command : kCommands)
	{
		// members beyond "command" are left to the command's own schema
		const Verdict verdict = check(general, { { "command", command }, { "tan", "x" }, { "anything", true } });
		// Both flags are needed: the first shows that the name is listed, the second that the
		// general schema raised no fault of its own while judging it.
		EXPECT_TRUE(verdict.dataValid && verdict.schemaValid) << command.toStdString();
	}

	// Covers a missing command, a name that differs only in case, an unknown name and values of
	// the wrong type. The array around a valid name shows that the name is not searched for inside
	// other values.
	const char* refused[] = {
		R"({})",
		R"({"tan": 1})",
		R"({"command": "Help"})",
		R"({"command": "unknown"})",
		R"({"command": 5})",
		R"({"command": ["help"]})",
	};
	for (const char* text : refused)
		EXPECT_FALSE(check(general, parseRequest(text)).dataValid) << text;
}

// One row per request: the schema it is checked against (the command's own
// when empty), the request, and whether both schemas accept it.
struct RequestCase
{
	// A name here does two things: it selects the schema in place of the request's own command,
	// and it switches off the check against the general schema. It is needed where the request has
	// no usable command or names a different one. It must not be null, since its first character
	// is read.
	const char* schema;
	const char* request;
	// For a row that names a schema, this is the verdict of that schema alone. For the others it
	// is true only if the command's schema and the general schema both accept the request.
	bool valid;
};

// Many limits are pinned from both sides, so moving one breaks a row. For "clear", priorities -1
// and 253 pass while -2 and 254 fail; an interval of 50 passes and 49 fails; an origin of 20
// characters passes and one of 21 fails. A "tan" of 2.0 counts as whole, 1.5 does not. The last
// row shows that even an open schema still wants "command" to be a string.
const RequestCase kRequests[] = {
	// every member of every command at least once, in its allowed form
	{ "", R"({"command":"adjustment","tan":1,"adjustment":{"id":"default","classic_config":false,"red":[255,0,0],"green":[0,255,0],"blue":[0,0,255],"yellow":[255,255,0],"magenta":[255,0,255],"cyan":[0,255,255],"white":[255,255,255],"gammaRed":0.1,"gammaGreen":2.2,"gammaBlue":5.0,"backlightThreshold":0,"backlightColored":true,"brightness":100,"brightnessCompensation":0,"luminanceGain":1.5,"saturationGain":10,"temperatureRed":0,"temperatureGreen":128,"temperatureBlue":255}})", true },
	{ "", R"({"command":"adjustment","adjustment":{}})", true },
	{ "", R"({"command":"authorize","tan":2,"subcommand":"login","password":"12345678","newPassword":"abcdefgh","token":"0123456789abcdef0123456789abcdef0123","comment":"hello","id":"A1b2C","accept":true})", true },
	{ "", R"({"command":"authorize","subcommand":"getPendingTokenRequests"})", true },
	{ "", R"({"command":"benchmark","subcommand":"ping","status":3})", true },
	{ "", R"({"command":"clear","priority":-1})", true },
	{ "", R"({"command":"clear","priority":0,"tan":2.0})", true },
	{ "", R"({"command":"clear","priority":253})", true },
	{ "", R"({"command":"clearall","tan":-5})", true },
	{ "", R"({"command":"color","priority":1,"duration":-1,"origin":"Orig","color":[255,0,0,300,-1,7]})", true },
	{ "", R"({"command":"componentstate","componentstate":{"component":"GRABBER","state":false}})", true },
	{ "", R"({"command":"config","subcommand":"setconfig","config":{"smoothing":{"enable":true},"leds":[{"hmin":0}]}})", true },
	{ "", R"({"command":"current-state","subcommand":"average-color","instance":255})", true },
	{ "", R"({"command":"effect","priority":253,"duration":5000,"origin":"12345678901234567890","effect":{"name":"Rainbow swirl","args":{"speed":2,"colors":[[1,2,3]],"nested":{"any":null}}},"pythonScript":"","imageData":""})", true },
	{ "", R"({"command":"help","subscribe":["all",5]})", true },
	{ "", R"({"command":"image","priority":50,"origin":"Test","duration":1000,"imagewidth":0,"imageheight":2,"imagedata":"AAAA","format":"rgb","scale":25,"name":"picture"})", true },
	{ "", R"({"command":"instance","subcommand":"createInstance","instance":0,"name":"Living room"})", true },
	{ "", R"({"command":"ledcolors","subcommand":"ledstream-start","oneshot":false,"interval":50})", true },
	{ "", R"({"command":"leddevice","subcommand":"discover","ledDeviceType":"wled","params":{"filter":"x"}})", true },
	{ "", R"({"command":"load-db","config":{"instances":[{"enabled":1,"friendly_name":"First","instance":0},{"instance":1}],"settings":[{"config":"{}","orvexium_instance":0,"type":"leds"}],"version":"Orvexium_export_format_v20"}})", true },
	{ "", R"({"command":"load-db"})", true },
	// the backup itself is checked by the restore, which names every fault in its reply
	{ "", R"({"command":"load-db","config":{"instances":[{"instance":"abc","enabled":"yes"}],"settings":[{"type":"Device","config":null}],"version":"Orvexium_export_format_v18","users":[]}})", true },
	{ "", R"({"command":"load-db","config":"no backup"})", true },
	{ "", R"({"command":"logging","subcommand":"update","oneshot":true,"interval":1})", true },
	{ "", R"({"command":"lut-calibration","subcommand":"capture","debug":true,"lch_correction":false})", true },
	{ "", R"({"command":"lut-install","subcommand":"https://example.org/lut","hardware_brightness":0,"hardware_contrast":1,"hardware_saturation":2,"now":123456789})", true },
	{ "", R"({"command":"performance-counters","subcommand":"resources"})", true },
	{ "", R"({"command":"processing","mappingType":"weighted"})", true },
	{ "", R"({"command":"processing"})", true },
	{ "", R"({"command":"save-db","tan":9})", true },
	{ "", R"({"command":"serverinfo","subscribe":["priorities-update"],"tan":1})", true },
	{ "", R"({"command":"signal-calibration","subcommand":"get-info"})", true },
	{ "", R"({"command":"smoothing","subcommand":"single","time":25})", true },
	{ "", R"({"command":"sourceselect","priority":255,"auto":true})", true },
	{ "", R"({"command":"sourceselect"})", true },
	{ "", R"({"command":"sysinfo","tan":3})", true },
	{ "", R"({"command":"tunnel","subcommand":"put","service":"home_assistant","ip":"192.168.1.5:8123","path":"/api/states","data":"{}","header":{"X-Any":"1"}})", true },
	{ "", R"({"command":"video-controls","video-controls":{"hardware_brightness":1,"hardware_contrast":2,"hardware_saturation":3,"hardware_hue":4}})", true },
	{ "", R"({"command":"video-crop","crop":{"left":0,"right":1,"top":2,"bottom":3}})", true },
	{ "", R"({"command":"videomode","videoMode":"3DSBS"})", true },
	{ "", R"({"command":"videomodehdr","HDR":2,"flatbuffers_user_lut_filename":"user_lut.3d"})", true },
	// the classic-control commands accept whatever they carry
	{ "", R"({"command":"transform","transform":{"gamma":[1,1,1]},"tan":"any"})", true },
	{ "", R"({"command":"correction","correction":{"id":"x"}})", true },
	{ "", R"({"command":"temperature","temperature":{"correctionValues":[1,2,3]}})", true },
	{ "transform", R"({"anything":1})", true },

	// a member the command does not list
	{ "", R"({"command":"help","tan":1,"extra":1})", false },
	{ "", R"({"command":"clearall","priority":1})", false },
	{ "", R"({"command":"sysinfo","subscribe":[]})", false },
	// the "tan" must be a whole number
	{ "", R"({"command":"help","tan":1.5})", false },
	{ "", R"({"command":"help","tan":"7"})", false },
	{ "", R"({"command":"help","tan":null})", false },
	// a schema refuses another command's name
	{ "clear", R"({"command":"clearall"})", false },
	{ "help", R"({})", false },
	// limits of single members
	{ "", R"({"command":"clear","priority":254})", false },
	{ "", R"({"command":"clear","priority":-2})", false },
	{ "", R"({"command":"clear","priority":"1"})", false },
	{ "", R"({"command":"clear","priority":1.5})", false },
	{ "", R"({"command":"clear"})", false },
	{ "", R"({"command":"color","priority":1,"color":[1,2]})", false },
	{ "", R"({"command":"color","priority":0,"color":[1,2,3]})", false },
	{ "", R"({"command":"color","priority":1,"color":[1,2,"3"]})", false },
	{ "", R"({"command":"color","priority":1,"origin":"abc","color":[1,2,3]})", false },
	{ "", R"({"command":"color","priority":1,"origin":"123456789012345678901","color":[1,2,3]})", false },
	{ "", R"({"command":"color","color":[1,2,3]})", false },
	{ "", R"({"command":"componentstate","componentstate":{"component":"LEDDEVICE","state":"true"}})", false },
	{ "", R"({"command":"componentstate","componentstate":{"component":"LEDDEVICE","state":1}})", false },
	{ "", R"({"command":"componentstate","componentstate":{"component":"LEDDEVICE"}})", false },
	{ "", R"({"command":"componentstate","componentstate":{"component":"grabber","state":true}})", false },
	{ "", R"({"command":"componentstate","componentstate":{"component":"COLOR","state":true}})", false },
	{ "", R"({"command":"componentstate","componentstate":{"component":"ALL","state":true,"instance":1}})", false },
	{ "", R"({"command":"componentstate","componentstate":5})", false },
	{ "", R"({"command":"adjustment","adjustment":{"red":[1,2]}})", false },
	{ "", R"({"command":"adjustment","adjustment":{"red":[1,2,3,4]}})", false },
	{ "", R"({"command":"adjustment","adjustment":{"red":[256,0,0]}})", false },
	{ "", R"({"command":"adjustment","adjustment":{"gammaRed":0.05}})", false },
	{ "", R"({"command":"adjustment","adjustment":{"brightness":101}})", false },
	{ "", R"({"command":"adjustment","adjustment":{"saturationGain":10.5}})", false },
	{ "", R"({"command":"adjustment","adjustment":{"id":"x","unknown":1}})", false },
	{ "", R"({"command":"adjustment"})", false },
	{ "", R"({"command":"authorize","subcommand":"login","password":"1234567"})", false },
	{ "", R"({"command":"authorize","subcommand":"login","token":"0123456789abcdef0123456789abcdef012"})", false },
	{ "", R"({"command":"authorize","subcommand":"requestToken","comment":"hello","id":"abcd"})", false },
	{ "", R"({"command":"authorize","subcommand":"requestToken","comment":"hello","id":"abcdef"})", false },
	{ "", R"({"command":"authorize","subcommand":"createToken","comment":"hi"})", false },
	{ "", R"({"command":"authorize","subcommand":"answerRequest","id":"abcde","accept":"yes"})", false },
	{ "", R"({"command":"authorize","subcommand":"unknown"})", false },
	{ "", R"({"command":"authorize"})", false },
	{ "", R"({"command":"benchmark","subcommand":"purple"})", false },
	{ "", R"({"command":"config","subcommand":"setconfig","config":[1]})", false },
	{ "", R"({"command":"config","subcommand":"write"})", false },
	{ "", R"({"command":"current-state","subcommand":"average-color"})", false },
	{ "", R"({"command":"current-state","subcommand":"average-color","instance":256})", false },
	{ "", R"({"command":"effect","priority":1,"effect":{"args":{}}})", false },
	{ "", R"({"command":"effect","priority":1,"effect":{"name":"x","script":"y"}})", false },
	{ "", R"({"command":"effect","priority":1,"effect":{"name":"x","args":[]}})", false },
	{ "", R"({"command":"effect","priority":1})", false },
	{ "", R"({"command":"help","subscribe":"all"})", false },
	{ "", R"({"command":"image","priority":1,"imagedata":"AAAA","format":"png"})", false },
	{ "", R"({"command":"image","priority":1,"imagedata":"AAAA","scale":24})", false },
	{ "", R"({"command":"image","priority":1,"imagedata":"AAAA","imagewidth":-1})", false },
	{ "", R"({"command":"image","priority":1})", false },
	{ "", R"({"command":"instance","subcommand":"saveName","name":"abcd"})", false },
	{ "", R"({"command":"instance","subcommand":"switchTo","instance":-1})", false },
	{ "", R"({"command":"instance","subcommand":"restart"})", false },
	{ "", R"({"command":"ledcolors","subcommand":"ledstream-start","interval":49})", false },
	{ "", R"({"command":"ledcolors","subcommand":"ledstream-pause"})", false },
	{ "", R"({"command":"leddevice","subcommand":"discover"})", false },
	{ "", R"({"command":"load-db","config":{},"extra":1})", false },
	{ "", R"({"command":"logging","subcommand":"begin"})", false },
	{ "", R"({"command":"lut-calibration","subcommand":"capture"})", false },
	{ "", R"({"command":"lut-install","subcommand":"http://x","hardware_brightness":0,"hardware_contrast":0,"hardware_saturation":0})", false },
	{ "", R"({"command":"performance-counters"})", false },
	{ "", R"({"command":"processing","mappingType":"median"})", false },
	{ "", R"({"command":"serverinfo","subscribe":{}})", false },
	{ "", R"({"command":"signal-calibration","subcommand":"reset"})", false },
	{ "", R"({"command":"smoothing","subcommand":"all","time":24})", false },
	{ "", R"({"command":"smoothing","subcommand":"all","time":5001})", false },
	{ "", R"({"command":"smoothing","subcommand":"all"})", false },
	{ "", R"({"command":"sourceselect","priority":256})", false },
	{ "", R"({"command":"sourceselect","auto":"true"})", false },
	{ "", R"({"command":"tunnel","subcommand":"delete","service":"hue","ip":"h","path":"/api","data":""})", false },
	{ "", R"({"command":"tunnel","subcommand":"get","service":"nanoleaf","ip":"h","path":"/api","data":""})", false },
	{ "", R"({"command":"tunnel","subcommand":"get","service":"hue","ip":"h","path":"/api"})", false },
	{ "", R"({"command":"video-controls","video-controls":{"hardware_brightness":1,"hardware_contrast":2,"hardware_saturation":3}})", false },
	{ "", R"({"command":"video-crop","crop":{"left":0,"right":1,"top":2,"bottom":3,"middle":4}})", false },
	{ "", R"({"command":"video-crop","crop":{"left":0.5,"right":1,"top":2,"bottom":3}})", false },
	{ "", R"({"command":"videomode","videoMode":"3D"})", false },
	{ "", R"({"command":"videomodehdr","HDR":3})", false },
	{ "", R"({"command":"videomodehdr"})", false },
	{ "", R"({"command":"transform","command2":1,"tan":1.5,"x":{}})", true },
	{ "transform", R"({"command":5})", false },
};

// Runs every row of the table. A failing row does not stop the others, and the trace prints its
// request text, so one run shows all rows affected by a schema change.
TEST(ApiSchemas, RepresentativeRequests)
{
	const QJsonObject general = loadSchema(":/schema");
	for (const RequestCase& row : kRequests)
	{
		SCOPED_TRACE(row.request);
		const QJsonObject request = parseRequest(row.request);
		// An empty schema name falls back to the request's command, so {"command":"sourceselect"}
		// is checked against ":/schema-sourceselect". A row without a command, such as {}, has to
		// name its schema, or the path would end after the hyphen and fail to open.
		const QString command = row.schema[0] != '\0' ? QString(row.schema) : request.value("command").toString();
		const QJsonObject schema = loadSchema(":/schema-" + command);

		const Verdict own = check(schema, request);
		// A row that names its schema skips the general check. For example {"anything":1} is
		// accepted by "transform", but the general schema refuses it because it has no command,
		// and the row would then wrongly count as invalid.
		const bool valid = own.dataValid && (row.schema[0] != '\0' || check(general, request).dataValid);
		EXPECT_EQ(valid, row.valid) << own.messages.join(" | ").toStdString();
		// Faults in the schema are asserted only for accepted requests; for refused ones the data
		// verdict is all that is compared.
		if (row.valid)
		{
			// an accepted request has visited its members' schemas: none of them may be faulty
			EXPECT_TRUE(own.schemaValid) << own.messages.join(" | ").toStdString();
		}
	}
}

// The request pipeline names the schemas ":schema" and ":schema-<command>";
// both spellings reach the same resources through the JSON utilities.
TEST(ApiSchemas, JsonUtilsReachTheSchemasByTheirPipelineNames)
{
	Logger* log = Logger::getInstance("API-SCHEMA-TEST");
	const QJsonObject help = parseRequest(R"({"command":"help","tan":4})");
	// The path is tried with and without the slash after the colon. The request fits both schemas,
	// so a false here points to the lookup of the name rather than to the data.
	EXPECT_TRUE(JsonUtils::validate("test", help, ":schema", log));
	EXPECT_TRUE(JsonUtils::validate("test", help, ":schema-help", log));
	EXPECT_TRUE(JsonUtils::validate("test", help, ":/schema-help", log));

	// The unlisted member "x" passes the general schema and fails the "help" schema. The two
	// different answers show that the two names do not lead to the same resource.
	const QJsonObject extra = parseRequest(R"({"command":"help","tan":4,"x":1})");
	EXPECT_TRUE(JsonUtils::validate("test", extra, ":schema", log));
	EXPECT_FALSE(JsonUtils::validate("test", extra, ":schema-help", log));

	// the settings schemas keep their own names beside the request schemas
	EXPECT_TRUE(QFile::exists(":/schema-color.json"));
	// The two names differ only in the ".json" ending, so both are checked to make sure that
	// neither resource has taken the place of the other.
	EXPECT_TRUE(QFile::exists(":/schema-color"));
}
