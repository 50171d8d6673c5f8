// Walks every built-in settings and LED-device schema resource and checks that
// each one is usable by the schema checker and by a form-building web client:
// valid JSON, only attributes of the program's schema dialect, a type and a
// title on every property, and defaults that satisfy their own limits.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cmath>

// Q_INIT_RESOURCE declares an external function at the place where it is used, so it has to sit in
// a function outside every namespace; moved into the unnamed namespace below, it would look for a
// symbol that does not exist and the link would fail.
static void registerSchemaResources()
{
	Q_INIT_RESOURCE(schemas);
}

namespace {

// Each name serves twice: as a key of the root schema's properties and as the middle of the
// resource path ":/schema-<name>.json". The order does not matter, because the root test sorts
// both sides before comparing.
const QStringList kSections = {
	"soundEffect", "backgroundEffect", "foregroundEffect", "blackborderdetector", "color", "device",
	"effects", "forwarder", "general", "videoGrabber", "systemGrabber", "jsonServer", "ledConfig",
	"leds", "logger", "smoothing", "webConfig", "videoControl", "systemControl", "videoDetection",
	"network", "flatbufServer", "rawUdpServer", "protoServer", "mqtt", "automaticToneMapping"
};

// Compared in both directions: a section listed here must say "required": true, and one left out
// must have it false or absent. Moving a section between the two states therefore needs a change
// here too.
const QSet<QString> kRequiredSections = {
	"color", "device", "flatbufServer", "forwarder", "general", "jsonServer", "ledConfig", "leds",
	"logger", "network", "protoServer", "systemControl", "systemGrabber", "videoControl", "videoGrabber"
};

// The split between this list and the next matters for one check: a type listed here must have at
// least one property. Everywhere else the two lists are joined, and 22 + 18 names give the 40
// files the directory test expects.
const QStringList kLedDevicesWithDriver = {
	"atmoorb", "cololight", "fadecandy", "home_assistant", "nanoleaf", "philipshue", "tpm2net",
	"udpartnet", "udpe131", "udph801", "udpraw", "wled", "yeelight", "zigbee2mqtt", "file",
	"adalight", "atmo", "dmx", "karate", "sedu", "skydimo", "tpm2"
};

// These types still need a schema file that passes the lint, but its "properties" may be an empty
// object.
const QStringList kLedDevicesWithoutDriver = {
	"apa102", "apa104", "hd108", "orvexspi", "lightpack", "lpd6803", "lpd8806", "p9813", "paintpack",
	"piblaster", "rawhid", "sk6812spi", "sk6822spi", "sk9822", "tinkerforge", "ws2801", "ws2812spi",
	"ws281x"
};

// The attributes the schema checker evaluates and those it accepts and ignores;
// anything else in a schema is a schema error for the checker.
const QSet<QString> kDialect = {
	"type", "properties", "dependencies", "additionalProperties", "minimum", "maximum",
	"minLength", "maxLength", "items", "minItems", "maxItems", "uniqueItems", "enum",
	"required", "id", "title", "description", "default", "format", "defaultProperties",
	"propertyOrder", "append", "step", "access", "options", "script", "allowEmptyArray", "comment"
};

// On an open failure the document is left untouched, on a parse failure it is overwritten with a
// null document. The error text is set on failure alone, and carries the byte offset when the JSON
// is broken.
bool readJson(const QString& path, QJsonDocument& out, QString& error)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
	{
		error = "cannot open " + path + ": " + file.errorString();
		return false;
	}
	QJsonParseError parseError{};
	out = QJsonDocument::fromJson(file.readAll(), &parseError);
	if (parseError.error != QJsonParseError::NoError)
	{
		error = path + ": " + parseError.errorString() + " at offset " + QString::number(parseError.offset);
		return false;
	}
	return true;
}

// A JSON number reports isDouble() whether or not it has a fraction, so wholeness is tested by
// value: 2.0 counts as an integer, 1.5 does not because its floor is 1. A non-number stops at the
// first operand.
bool isIntegral(const QJsonValue& v)
{
	return v.isDouble() && std::floor(v.toDouble()) == v.toDouble();
}

// An empty or unknown type accepts any value. A node without a type is thus reported once, as "no
// type", and not again for its default and for each enum value.
bool matchesType(const QString& type, const QJsonValue& v)
{
	if (type == "string" || type == "enum") return v.isString();
	if (type == "number" || type == "double") return v.isDouble();
	if (type == "integer") return isIntegral(v);
	if (type == "boolean") return v.isBool();
	if (type == "object") return v.isObject();
	if (type == "array") return v.isArray();
	if (type == "null") return v.isNull();
	return true;
}

// Collects every problem of one schema tree as "<path>: <problem>".
class SchemaLint
{
public:
	// requireBuildable: settings sections are created from their schema's
	// defaults, so a required member there must carry a default (or be an
	// object or array the checker can build); otherwise a repaired
	// configuration would still miss it.
	explicit SchemaLint(bool requireBuildable) : _requireBuildable(requireBuildable) {}

	// Grows over the whole walk and is not cleared, so one SchemaLint object stands for one tree.
	QStringList problems;

	// Reports and carries on, so one node can yield several problems. The recursion extends the
	// path with ".name" for a property, ".*" for an additionalProperties schema and "[]" for array
	// elements; the expected texts in the last test rely on this format.
	void checkNode(const QJsonObject& schema, const QString& path)
	{
		// Looks at the attribute names of this node alone. Names under "properties" are free to
		// choose, and their schemas get the same check when the walk reaches them.
		for (auto it = schema.begin(); it != schema.end(); ++it)
			if (!kDialect.contains(it.key()))
				problems << path + ": attribute '" + it.key() + "' is not part of the schema dialect";

		// Reading a missing key from a const object gives an undefined value, whose toString() is
		// empty. A "type" that is not a string ends up empty as well and is reported in the same
		// way.
		const QString type = schema["type"].toString();
		if (!schema.contains("type") || type.isEmpty())
			problems << path + ": no type";
		if (schema["title"].toString().trimmed().isEmpty())
			problems << path + ": no title";

		const bool numeric = type == "number" || type == "integer" || type == "double";
		// The same message covers a limit that is itself not a number, such as "minimum": "0" on
		// an integer.
		for (const char* a : { "minimum", "maximum" })
		{
			if (schema.contains(a) && (!numeric || !schema[a].isDouble()))
				problems << path + ": '" + a + "' on a non-numeric value";
		}
		// Equal limits pass: minimum 3 with maximum 3 leaves exactly one legal value.
		if (schema.contains("minimum") && schema.contains("maximum")
			&& schema["minimum"].toDouble() > schema["maximum"].toDouble())
			problems << path + ": minimum above maximum";
		// The length itself must be whole, so a maxLength of 10.5 is reported even on a string.
		for (const char* a : { "minLength", "maxLength" })
			if (schema.contains(a) && (type != "string" || !isIntegral(schema[a])))
				problems << path + ": '" + a + "' on a non-string value";
		for (const char* a : { "items", "minItems", "maxItems", "uniqueItems", "allowEmptyArray" })
			if (schema.contains(a) && type != "array")
				problems << path + ": '" + a + "' on a non-array value";
		for (const char* a : { "properties", "additionalProperties", "dependencies" })
			if (schema.contains(a) && type != "object")
				problems << path + ": '" + a + "' on a non-object value";
		if (schema.contains("enum") && (!schema["enum"].isArray() || schema["enum"].toArray().isEmpty()))
			problems << path + ": 'enum' is not a non-empty array";
		// If "enum" is not an array, toArray() is empty and the loop does nothing, which leaves
		// the one message from the check before.
		if (schema.contains("enum"))
			for (const QJsonValue& e : schema["enum"].toArray())
				if (!matchesType(type, e))
					problems << path + ": enum value of the wrong type";
		// The rest of the lint reads this attribute with toBool(), which turns anything but a real
		// boolean into false; "required": "true" would otherwise pass as an optional member.
		if (schema.contains("required") && !schema["required"].isBool())
			problems << path + ": 'required' is not a boolean";
		if (schema.contains("options"))
			checkOptions(schema, path);

		// The suffix separates faults of the default from faults of the schema, and checkValue
		// appends to it: a bad second element is reported at "x.e (default)[1]".
		if (schema.contains("default"))
			checkValue(schema, schema["default"], path + " (default)");

		if (schema.contains("properties"))
		{
			if (!schema["properties"].isObject())
				problems << path + ": 'properties' is not an object";
			const QJsonObject properties = schema["properties"].toObject();
			// Order numbers have to be unique among siblings only. Each nested object starts with
			// a fresh set, so a parent and its child may both use 1.
			QSet<int> orders;
			for (auto it = properties.begin(); it != properties.end(); ++it)
			{
				const QString childPath = path + "." + it.key();
				if (!it.value().isObject())
				{
					problems << childPath + ": property schema is not an object";
					continue;
				}
				const QJsonObject child = it.value().toObject();
				if (child.contains("propertyOrder"))
				{
					const int order = child["propertyOrder"].toInt();
					if (orders.contains(order))
						problems << childPath + ": propertyOrder " + QString::number(order) + " used twice";
					orders.insert(order);
				}
				// Tested here, by the parent, because it applies to members of a "properties"
				// object. The root of the tree and the schemas under "items" or
				// "additionalProperties" are not members and are not tested themselves, though
				// their own properties are.
				if (_requireBuildable && child["required"].toBool() && !buildable(child))
					problems << childPath + ": required but has no default to create it from";
				checkNode(child, childPath);
			}
		}
		// A boolean just allows or forbids extra keys and has nothing below it; a schema describes
		// those extra keys and is walked like any other node.
		if (schema.contains("additionalProperties") && !schema["additionalProperties"].isBool())
		{
			if (!schema["additionalProperties"].isObject())
				problems << path + ": 'additionalProperties' is neither a boolean nor a schema";
			else
				checkNode(schema["additionalProperties"].toObject(), path + ".*");
		}
		if (schema.contains("items"))
		{
			if (!schema["items"].isObject())
				problems << path + ": 'items' is not a schema";
			else
				checkNode(schema["items"].toObject(), path + "[]");
		}
	}

private:
	bool _requireBuildable;

	// A required member is created from its default; an object from its own
	// required members; an array without default from one built element.
	static bool buildable(const QJsonObject& schema)
	{
		// Presence is enough here; whether the default fits its limits is decided by checkValue
		// when checkNode visits the same member.
		if (schema.contains("default"))
			return true;
		const QString type = schema["type"].toString();
		// This hides nothing: checkNode descends into the object next and reports each required
		// member that cannot be built under its own path.
		if (type == "object")
			return true;
		if (type == "array")
		{
			const QJsonObject items = schema["items"].toObject();
			// An array of plain values gives no hint which value to create, so without a default
			// of its own it cannot be built.
			if (items["type"].toString() != "object")
				return false;
			const QJsonObject properties = items["properties"].toObject();
			// One required member with a default is enough to make an element that is not empty.
			// Items with a required "hmin" defaulting to 0 pass; items whose members are all
			// optional fall through to false.
			for (auto it = properties.begin(); it != properties.end(); ++it)
				if (it.value().toObject()["required"].toBool() && it.value().toObject().contains("default"))
					return true;
		}
		return false;
	}

	// Examines two keys of "options", "dependencies" and "enum_titles"; other keys in it pass
	// without a report.
	void checkOptions(const QJsonObject& schema, const QString& path)
	{
		if (!schema["options"].isObject())
		{
			problems << path + ": 'options' is not an object";
			return;
		}
		const QJsonObject options = schema["options"].toObject();
		const QJsonValue deps = options["dependencies"];
		// isUndefined() means the key is absent, which is fine. A key that is present but null is
		// not undefined and is reported.
		if (!deps.isUndefined() && (!deps.isObject() || deps.toObject().isEmpty()))
			problems << path + ": 'options'.'dependencies' is not a non-empty object";
		// Titles belong to enum values by position, so the counts must agree: three values need
		// three titles. Without an "enum" the expected count is 0, and any title at all is
		// reported.
		const QJsonValue titles = options["enum_titles"];
		if (!titles.isUndefined()
			&& (!titles.isArray() || titles.toArray().size() != schema["enum"].toArray().size()))
			problems << path + ": 'enum_titles' does not match the enum";
	}

	// Checks a value (a default, or an element of one) against the limits of
	// the schema it belongs to.
	void checkValue(const QJsonObject& schema, const QJsonValue& v, const QString& path)
	{
		const QString type = schema["type"].toString();
		// Stops at the wrong type, because the conversions below would turn the value into 0 or an
		// empty text and add misleading limit messages. A default of 1.5 on an integer thus gives
		// one problem.
		if (!matchesType(type, v))
		{
			problems << path + ": not of type " + type;
			return;
		}
		// Both limits are inclusive: with maximum 5, a value of 5 passes and 7 is reported. A
		// string reads as 0 here, so a stray "minimum": 0 on a text adds no second message.
		if (schema.contains("minimum") && v.toDouble() < schema["minimum"].toDouble())
			problems << path + ": below minimum";
		if (schema.contains("maximum") && v.toDouble() > schema["maximum"].toDouble())
			problems << path + ": above maximum";
		// Lengths are counted in UTF-16 units, so a character outside the basic plane, such as
		// most emoji, counts as two.
		if (schema.contains("minLength") && v.toString().size() < schema["minLength"].toInt())
			problems << path + ": shorter than minLength";
		if (schema.contains("maxLength") && v.toString().size() > schema["maxLength"].toInt())
			problems << path + ": longer than maxLength";
		if (schema.contains("enum") && !schema["enum"].toArray().contains(v))
			problems << path + ": not one of the enum values";
		if (v.isArray())
		{
			const QJsonArray array = v.toArray();
			if (schema.contains("minItems") && array.size() < schema["minItems"].toInt())
				problems << path + ": fewer elements than minItems";
			if (schema.contains("maxItems") && array.size() > schema["maxItems"].toInt())
				problems << path + ": more elements than maxItems";
			// Compares each pair once and reports each equal pair, so [1, 1, 1] gives three
			// messages.
			if (schema["uniqueItems"].toBool())
				for (qsizetype i = 0; i < array.size(); ++i)
					for (qsizetype j = i + 1; j < array.size(); ++j)
						if (array[i] == array[j])
							problems << path + ": repeated element";
			// Without "items" this is an empty schema, which has no type and no limits, and the
			// elements pass unchecked.
			const QJsonObject items = schema["items"].toObject();
			for (qsizetype i = 0; i < array.size(); ++i)
				checkValue(items, array[i], path + "[" + QString::number(i) + "]");
		}
		if (v.isObject() && schema.contains("properties"))
		{
			const QJsonObject object = v.toObject();
			const QJsonObject properties = schema["properties"].toObject();
			// Walks the members that the value has, not those the schema lists: a key unknown to
			// "properties" is skipped, and a required member missing from a default object is not
			// reported here.
			for (auto it = object.begin(); it != object.end(); ++it)
				if (properties.contains(it.key()))
					checkValue(properties[it.key()].toObject(), it.value(), path + "." + it.key());
		}
	}
};

// The texts without "maxLength" (and without "enum", which bounds them too)
// and the lists without "maxItems" of one schema tree, as paths.
void collectUnbounded(const QJsonObject& schema, const QString& path, QStringList& found)
{
	// A list and its elements are judged separately, so an array of free texts needs "maxItems" on
	// itself and "maxLength" on its items. The walk follows "properties" and "items", not a schema
	// under "additionalProperties".
	const QString type = schema["type"].toString();
	if (type == "string" && !schema.contains("maxLength") && !schema.contains("enum"))
		found << path;
	if (type == "array" && !schema.contains("maxItems"))
		found << path;
	const QJsonObject properties = schema["properties"].toObject();
	for (auto it = properties.begin(); it != properties.end(); ++it)
		collectUnbounded(it.value().toObject(), path + "." + it.key(), found);
	if (schema["items"].isObject())
		collectUnbounded(schema["items"].toObject(), path + "[]", found);
}

// Starts a fresh SchemaLint per call, so results of different schemas do not mix. The name becomes
// the first part of each reported path, and an empty list means no problem was found.
QStringList lint(const QJsonObject& schema, const QString& name, bool requireBuildable)
{
	SchemaLint l(requireBuildable);
	l.checkNode(schema, name);
	return l.problems;
}

class SchemaResourcesTest : public ::testing::Test
{
protected:
	// Runs once before the first test of this fixture. The SchemaLintTest at the end does without
	// it because its schema is inline text.
	static void SetUpTestSuite() { registerSchemaResources(); }

	// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure
	// the caller gets an empty object and goes on, so further failures may follow from the first
	// one.
	static QJsonObject load(const QString& path)
	{
		QJsonDocument doc;
		QString error;
		EXPECT_TRUE(readJson(path, doc, error)) << error.toStdString();
		EXPECT_TRUE(doc.isObject()) << path.toStdString() << " is not a JSON object";
		return doc.object();
	}
};

TEST_F(SchemaResourcesTest, RootSchemaRefersToTheTwentySixSections)
{
	const QJsonObject root = load(":/orvexium-schema");
	EXPECT_EQ(root["type"].toString(), "object");
	EXPECT_TRUE(root["required"].toBool());
	// Compared as a value and not through toBool(): a missing key is undefined, which differs from
	// false, so the attribute has to be written out.
	EXPECT_EQ(root["additionalProperties"], QJsonValue(false));
	// The root cannot go through the lint, since its properties hold "$ref", which is not in the
	// dialect. Its own attributes are checked by hand instead.
	for (auto it = root.begin(); it != root.end(); ++it)
		EXPECT_TRUE(kDialect.contains(it.key())) << it.key().toStdString();

	const QJsonObject properties = root["properties"].toObject();
	QStringList names = properties.keys();
	QStringList expected = kSections;
	names.sort();
	expected.sort();
	EXPECT_EQ(names, expected);

	for (const QString& name : kSections)
	{
		// Exactly one "$ref", so resolving it yields the section schema unchanged.
		EXPECT_EQ(properties[name].toObject(), QJsonObject({ { "$ref", "schema-" + name + ".json" } }))
			<< name.toStdString();
		EXPECT_TRUE(QFile::exists(":/schema-" + name + ".json")) << name.toStdString();
	}
}

TEST_F(SchemaResourcesTest, SectionSchemasAreWellFormedWithValidDefaults)
{
	for (const QString& name : kSections)
	{
		SCOPED_TRACE(name.toStdString());
		const QString path = ":/schema-" + name + ".json";
		const QJsonObject schema = load(path);

		EXPECT_EQ(schema["type"].toString(), name == "leds" ? "array" : "object");
		EXPECT_EQ(schema["required"].toBool(), kRequiredSections.contains(name));
		// "leds" is an array and has no properties of its own; "ledConfig" is allowed to have
		// none.
		if (name != "leds" && name != "ledConfig")
		{
			EXPECT_FALSE(schema["properties"].toObject().isEmpty());
		}

		const QStringList problems = lint(schema, "schema-" + name + ".json", true);
		EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString();
	}
}

TEST_F(SchemaResourcesTest, SettingsTheConfigurationLayerReadsHaveTheirSchemaDefaults)
{
	// Values that other code depends on when a configuration is created from
	// nothing: the stored version, the default LED and the device fallback.
	const QJsonObject general = load(":/schema-general.json")["properties"].toObject();
	// The comparison includes the JSON type: a default written as the text "2" would fail.
	EXPECT_EQ(general["version"].toObject()["default"], QJsonValue(2));
	EXPECT_TRUE(general["version"].toObject()["required"].toBool());

	const QJsonObject device = load(":/schema-device.json");
	EXPECT_EQ(device["properties"].toObject()["type"].toObject()["default"], QJsonValue("file"));
	EXPECT_EQ(device["additionalProperties"], QJsonValue(true)) << "driver keys must survive the repair";

	const QJsonObject leds = load(":/schema-leds.json");
	const QJsonObject led = leds["items"].toObject();
	EXPECT_TRUE(led.contains("required")) << "an empty layout must be removed and re-created with one LED";
	EXPECT_FALSE(leds.contains("default")) << "the default LED is built from the element schema";
	const QJsonObject ledProps = led["properties"].toObject();
	const struct { const char* key; double value; } defaults[] = {
		{ "hmin", 0.0 }, { "hmax", 1.0 }, { "vmin", 0.0 }, { "vmax", 0.08 }, { "group", 0.0 }
	};
	for (const auto& d : defaults)
	{
		EXPECT_TRUE(ledProps[d.key].toObject()["required"].toBool()) << d.key;
		// The comparison is exact, without a tolerance, so a "vmax" default of 0.0801 fails.
		EXPECT_EQ(ledProps[d.key].toObject()["default"].toDouble(), d.value) << d.key;
	}
	for (const char* optional : { "disabled", "colorOrder", "name" })
		EXPECT_FALSE(ledProps[optional].toObject()["required"].toBool()) << optional;

	// "channelAdjustment" is a list, so the path goes through "items" to reach the properties of a
	// single profile.
	const QJsonObject profile = load(":/schema-color.json")["properties"].toObject()["channelAdjustment"]
		.toObject()["items"].toObject()["properties"].toObject();
	EXPECT_EQ(profile["leds"].toObject()["default"], QJsonValue("*")) << "the default profile covers every LED";
	EXPECT_EQ(profile["backlightThreshold"].toObject()["default"], QJsonValue(1));
	EXPECT_FALSE(profile.contains("black"));

	const QJsonObject network = load(":/schema-network.json")["properties"].toObject();
	// Compares the whole object, so a second dependency next to "apiAuth" would fail as well.
	EXPECT_EQ(network["internetAccessAPI"].toObject()["options"].toObject()["dependencies"].toObject(),
		QJsonObject({ { "apiAuth", true } }));
}

TEST_F(SchemaResourcesTest, LedDeviceDirectoryHoldsFortySchemas)
{
	// Compared as complete lists, so both a file without an entry and an entry without a file
	// fail. A type entered in both lists fails too, because the directory holds its name once.
	QStringList listed = QDir(":/leddevices/").entryList();
	QStringList expected;
	for (const QString& type : kLedDevicesWithDriver + kLedDevicesWithoutDriver)
		expected << "schema-" + type;
	listed.sort();
	expected.sort();
	EXPECT_EQ(expected.size(), 40);
	EXPECT_EQ(listed, expected);
}

TEST_F(SchemaResourcesTest, LedDeviceSchemasAreWellFormedWithValidDefaults)
{
	for (const QString& type : kLedDevicesWithDriver + kLedDevicesWithoutDriver)
	{
		SCOPED_TRACE(type.toStdString());
		const QJsonObject schema = load(":/leddevices/schema-" + type);
		EXPECT_EQ(schema["type"].toString(), "object");
		EXPECT_TRUE(schema["required"].toBool());
		EXPECT_EQ(schema["additionalProperties"], QJsonValue(true));
		// The key must be there even for a type without settings, as an empty object.
		EXPECT_TRUE(schema["properties"].isObject());
		if (kLedDevicesWithDriver.contains(type))
		{
			EXPECT_FALSE(schema["properties"].toObject().isEmpty());
		}

		// Passing false drops just the demand that required members can be built from defaults;
		// the other lint checks apply to drivers as they do to sections.
		const QStringList problems = lint(schema, "schema-" + type, false);
		EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString();
	}
}

// What a client stores must fit what the program does with it: every text
// and list of the settings and of every driver has a bound, and the free-text
// names have the same one, 255 characters.
TEST_F(SchemaResourcesTest, EveryTextAndListAClientCanStoreIsBounded)
{
	// Gathers the paths of all schemas before the one check, so a single failure lists every
	// unbounded text and list.
	QStringList unbounded;
	for (const QString& name : kSections)
		collectUnbounded(load(":/schema-" + name + ".json"), name, unbounded);
	for (const QString& type : kLedDevicesWithDriver + kLedDevicesWithoutDriver)
		collectUnbounded(load(":/leddevices/schema-" + type), "device(" + type + ")", unbounded);
	EXPECT_TRUE(unbounded.isEmpty()) << unbounded.join("\n").toStdString();

	// Follows the path from the root, where "[]" steps into the element schema and any other step
	// into a property. { "lamps", "[]", "name" } therefore gives the name of one lamp, and an
	// empty path the root itself. A mistyped step ends in an empty object and returns 0, which
	// fails the comparison.
	const auto bound = [](const QJsonObject& schema, const QStringList& path) {
		QJsonObject node = schema;
		for (const QString& step : path)
			node = step == "[]" ? node["items"].toObject() : node["properties"].toObject()[step].toObject();
		return node.contains("maxLength") ? node["maxLength"].toInt() : node["maxItems"].toInt();
	};
	EXPECT_EQ(bound(load(":/schema-general.json"), { "name" }), 255);
	EXPECT_EQ(bound(load(":/schema-leds.json"), { "[]", "name" }), 255);
	EXPECT_EQ(bound(load(":/schema-leds.json"), {}), 10000);
	for (const char* type : { "home_assistant", "zigbee2mqtt" })
		EXPECT_EQ(bound(load(QString(":/leddevices/schema-") + type), { "lamps", "[]", "name" }), 255) << type;
	EXPECT_EQ(bound(load(":/leddevices/schema-yeelight"), { "lights", "[]", "name" }), 255);
}

TEST(SchemaLintTest, FlagsTheFaultsItLooksFor)
{
	// A deliberately broken schema: each property carries one fault.
	const QJsonObject broken = QJsonDocument::fromJson(R"({
		"type": "object", "title": "t", "properties": {
			"a": { "type": "string", "title": "a", "minimum": 0, "default": "x" },
			"b": { "type": "integer", "title": "b", "minimum": 1, "maximum": 5, "default": 7 },
			"c": { "type": "string", "title": "c", "enum": ["x", "y"], "default": "z" },
			"d": { "type": "integer", "default": 1 },
			"e": { "type": "array", "title": "e", "items": { "type": "integer", "title": "i", "maximum": 255 },
				"default": [1, 300] },
			"f": { "type": "boolean", "title": "f", "enum_titles": ["x"] },
			"g": { "type": "integer", "title": "g", "required": true },
			"h": { "type": "integer", "title": "h", "default": 1.5 }
		}
	})").object();
	// Needs the buildable check switched on, or the fault of property "g" would go unnoticed.
	const QStringList problems = lint(broken, "x", true);
	const QStringList expected = {
		"x.a: 'minimum' on a non-numeric value",
		"x.b (default): above maximum",
		"x.c (default): not one of the enum values",
		"x.d: no title",
		"x.e (default)[1]: above maximum",
		"x.f: attribute 'enum_titles' is not part of the schema dialect",
		"x.g: required but has no default to create it from",
		"x.h (default): not of type integer",
	};
	for (const QString& e : expected)
		EXPECT_TRUE(problems.contains(e)) << e.toStdString() << "\nfound:\n" << problems.join("\n").toStdString();
	// Together with the loop this proves an exact match whatever the order: the eight expected
	// texts differ from each other, so eight found problems leave no room for an extra one. A new
	// check that also fires on this schema has to be added to the list.
	EXPECT_EQ(problems.size(), expected.size()) << problems.join("\n").toStdString();
}

} // namespace
