/*
 * Runs the schema checker on small pairs of schema and data and compares verdicts, repaired
 * objects and messages exactly. One table feeds validate(), which returns one flag for the data
 * and one for the schema; the other feeds correct(), which returns a repaired object. Each test
 * sets the schema on a checker of its own before calling either of them. Literals are parsed by
 * obj() and repaired objects printed by text(), so key order and spacing don't matter there, while
 * the order of messages does. The closing tests combine both calls on a broken layout, on missing
 * members and on a very long array.
 */
#include <gtest/gtest.h>

#include <json-utils/QJsonSchemaChecker.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A text that doesn't parse records a failure that quotes it and continues with an empty object,
// so a typo in a literal is not mistaken for a fault of the checker. Valid JSON that is not an
// object also gives an empty object, but without a failure.
QJsonObject obj(const char* json)
{
	QJsonParseError error{};
	const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
	EXPECT_EQ(error.error, QJsonParseError::NoError) << json << ": " << error.errorString().toStdString();
	return doc.object();
}

// Two equal objects give the same text, because QJsonObject keeps its keys sorted and the compact
// form has no spacing. Comparing text also makes a failed test print both objects readably.
QString text(const QJsonObject& object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A small LED layout like the settings one: an array whose items must be
// objects with required, bounded edges.
const char* LED_SCHEMA = R"({
	"type": "object",
	"required": true,
	"properties": {
		"leds": {
			"type": "array",
			"required": true,
			"items": {
				"type": "object",
				"required": true,
				"additionalProperties": false,
				"properties": {
					"hmin": {"type": "number", "minimum": 0, "maximum": 1, "default": 0, "required": true},
					"hmax": {"type": "number", "minimum": 0, "maximum": 1, "default": 1, "required": true},
					"vmin": {"type": "number", "minimum": 0, "maximum": 1, "default": 0, "required": true},
					"vmax": {"type": "number", "minimum": 0, "maximum": 1, "default": 0.08, "required": true},
					"group": {"type": "integer", "minimum": 0, "default": 0, "required": true},
					"disabled": {"type": "boolean", "default": false},
					"colorOrder": {"type": "string", "enum": ["rgb", "bgr"]},
					"name": {"type": "string"}
				}
			}
		}
	}
})";

// internetAccessAPI is required only while apiAuth is true. {"apiAuth": false} is therefore
// complete as it stands, while {"apiAuth": true} lacks a member, which validation reports and
// correction adds with its default, false.
const char* NETWORK_SCHEMA = R"({
	"type": "object",
	"properties": {
		"apiAuth": {"type": "boolean", "required": true, "default": true},
		"internetAccessAPI": {
			"type": "boolean", "required": true, "default": false,
			"options": {"dependencies": {"apiAuth": true}}
		}
	}
})";

// One row of the validation table: the input texts, both expected flags and the full list of
// messages.
struct ValidationCase
{
	// Becomes part of the test name, so it has to be unique within the table and limited to
	// letters, digits and underscores.
	const char* name;
	const char* schema;
	const char* data;
	// False when the data breaks a rule of the schema.
	bool valid;
	// False when the schema itself can't be applied: an attribute has no check function, or a
	// container attribute such as "properties" meets a value of another kind. It is independent of
	// the flag above: an unknown attribute alone gives true and false, while "properties" on an
	// array that should be an object gives false for both.
	bool schemaValid;
	// The complete list in the order of the findings, empty when there are none.
	QStringList messages;
};

// Without this, GoogleTest would print the bytes of the struct when a case fails.
void PrintTo(const ValidationCase& c, std::ostream* os)
{
	*os << c.name;
}

class CheckerValidation : public ::testing::TestWithParam<ValidationCase>
{};

TEST_P(CheckerValidation, FindsAndExplains)
{
	const ValidationCase& c = GetParam();
	QJsonSchemaChecker checker;
	// The schema has to be set first, since validate() receives only the data.
	checker.setSchema(obj(c.schema));

	const QPair<bool, bool> result = checker.validate(obj(c.data));

	EXPECT_EQ(result.first, c.valid);
	EXPECT_EQ(result.second, c.schemaValid);
	// Compares whole lists, so an additional, missing or reordered message fails the case even
	// when both flags are right.
	EXPECT_EQ(checker.getMessages(), c.messages);
}

// One member "a" checked against the given sub-schema.
#define MEMBER(subschema) "{\"type\": \"object\", \"properties\": {\"a\": " subschema "}}"

// Attributes are checked in name order, so "maximum" is reported before "minimum" and "type" after
// both. Limits are inclusive: 1 passes a maximum of 1. Repeated items are reported once per equal
// pair, so [1, 1, 1] gives three messages, for the pairs 0-1, 0-2 and 1-2. Numbers compare by
// value, which makes 1 and 1.0 a repeat. Lengths count UTF-16 units: "äö" takes four bytes in
// UTF-8 but passes a maxLength of 2. In limitFormats, 5 breaks both limits because the minimum
// lies above the maximum.
INSTANTIATE_TEST_SUITE_P(Table, CheckerValidation,
	::testing::Values(
		// types
		ValidationCase{ "string", MEMBER(R"({"type": "string"})"), R"({"a": 1})", false, true, { "[root].a: string expected" } },
		ValidationCase{ "stringOk", MEMBER(R"({"type": "string"})"), R"({"a": "x"})", true, true, {} },
		ValidationCase{ "integerWhole", MEMBER(R"({"type": "integer"})"), R"({"a": 2.0})", true, true, {} },
		ValidationCase{ "integerFraction", MEMBER(R"({"type": "integer"})"), R"({"a": 2.5})", false, true, { "[root].a: integer expected" } },
		ValidationCase{ "number", MEMBER(R"({"type": "number"})"), R"({"a": "1"})", false, true, { "[root].a: number expected" } },
		ValidationCase{ "double", MEMBER(R"({"type": "double"})"), R"({"a": 0.5})", true, true, {} },
		ValidationCase{ "boolean", MEMBER(R"({"type": "boolean"})"), R"({"a": 0})", false, true, { "[root].a: boolean expected" } },
		ValidationCase{ "object", MEMBER(R"({"type": "object"})"), R"({"a": []})", false, true, { "[root].a: object expected" } },
		ValidationCase{ "array", MEMBER(R"({"type": "array"})"), R"({"a": {}})", false, true, { "[root].a: array expected" } },
		ValidationCase{ "null", MEMBER(R"({"type": "null"})"), R"({"a": false})", false, true, { "[root].a: null expected" } },
		ValidationCase{ "enumType", MEMBER(R"({"type": "enum"})"), R"({"a": 3})", false, true, { "[root].a: enum expected" } },
		ValidationCase{ "any", MEMBER(R"({"type": "any"})"), R"({"a": [1]})", true, true, {} },
		ValidationCase{ "unknownTypeName", MEMBER(R"({"type": "colour"})"), R"({"a": {}})", true, true, {} },
		// ranges, with limits printed with up to 6 significant digits
		ValidationCase{ "tooSmall", MEMBER(R"({"type": "number", "minimum": 0})"), R"({"a": -1})", false, true,
			{ "[root].a: value is too small (minimum=0)" } },
		ValidationCase{ "tooLarge", MEMBER(R"({"type": "number", "maximum": 0.08})"), R"({"a": 0.1})", false, true,
			{ "[root].a: value is too large (maximum=0.08)" } },
		ValidationCase{ "limitFormats", MEMBER(R"({"maximum": 1e-05, "minimum": 1000000})"), R"({"a": 5})", false, true,
			{ "[root].a: value is too large (maximum=1e-05)", "[root].a: value is too small (minimum=1e+06)" } },
		ValidationCase{ "onLimits", MEMBER(R"({"minimum": 0, "maximum": 1})"), R"({"a": 1})", true, true, {} },
		// a range on a string is a data error, not a schema error; attributes in name order
		ValidationCase{ "rangeOnString", MEMBER(R"({"type": "number", "minimum": 0, "maximum": 1})"), R"({"a": "x"})", false, true,
			{ "[root].a: maximum check only for numeric fields", "[root].a: minimum check only for numeric fields",
				"[root].a: number expected" } },
		ValidationCase{ "tooShort", MEMBER(R"({"minLength": 3})"), R"({"a": "ab"})", false, true, { "[root].a: value is too short (minLength=3)" } },
		ValidationCase{ "tooLong", MEMBER(R"({"maxLength": 2})"), R"({"a": "abc"})", false, true, { "[root].a: value is too long (maxLength=2)" } },
		ValidationCase{ "lengthInUtf16Units", MEMBER(R"({"maxLength": 2})"), R"({"a": "äö"})", true, true, {} },
		ValidationCase{ "lengthOnNumber", MEMBER(R"({"minLength": 1, "maxLength": 2})"), R"({"a": 1})", false, true,
			{ "[root].a: maxLength check only for string fields", "[root].a: minLength check only for string fields" } },
		// arrays
		ValidationCase{ "itemsOnObject", MEMBER(R"({"items": {"type": "number"}})"), R"({"a": {}})", false, true,
			{ "[root].a: items only valid for arrays" } },
		ValidationCase{ "itemPaths", MEMBER(R"({"items": {"type": "number"}})"), R"({"a": [1, "x", 2, true]})", false, true,
			{ "[root].a[1]: number expected", "[root].a[3]: number expected" } },
		ValidationCase{ "tooFewItems", MEMBER(R"({"minItems": 2})"), R"({"a": [1]})", false, true, { "[root].a: array is too small (minimum=2)" } },
		ValidationCase{ "tooManyItems", MEMBER(R"({"maxItems": 1})"), R"({"a": [1, 2]})", false, true, { "[root].a: array is too large (maximum=1)" } },
		ValidationCase{ "itemCountsOnString", MEMBER(R"({"minItems": 1, "maxItems": 1})"), R"({"a": "x"})", false, true,
			{ "[root].a: maxItems only valid for arrays", "[root].a: minItems only valid for arrays" } },
		ValidationCase{ "uniqueOncePerPair", MEMBER(R"({"uniqueItems": true})"), R"({"a": [1, 1, 1]})", false, true,
			{ "[root].a: array must have unique values", "[root].a: array must have unique values",
				"[root].a: array must have unique values" } },
		ValidationCase{ "uniqueNumbersOfBothForms", MEMBER(R"({"uniqueItems": true})"), R"({"a": [1, 1.0, {"x": 1}, {"x": 2}]})", false, true,
			{ "[root].a: array must have unique values" } },
		ValidationCase{ "uniqueFalseAllowsRepeats", MEMBER(R"({"uniqueItems": false})"), R"({"a": [1, 1]})", true, true, {} },
		ValidationCase{ "uniqueOnNumber", MEMBER(R"({"uniqueItems": false})"), R"({"a": 1})", false, true,
			{ "[root].a: uniqueItems only valid for arrays" } },
		// enum
		ValidationCase{ "enumMiss", MEMBER(R"({"enum": ["rgb", "bgr"]})"), R"({"a": "grb"})", false, true,
			{ "[root].a: Unknown enum value (allowed values are: [\"rgb\",\"bgr\"])" } },
		ValidationCase{ "enumHit", MEMBER(R"({"enum": [1, 2]})"), R"({"a": 2})", true, true, {} },
		ValidationCase{ "enumNotArray", MEMBER(R"({"enum": "rgb"})"), R"({"a": "rgb"})", false, true,
			{ "[root].a: Unknown enum value (allowed values are: [])" } },
		// required, in name order
		ValidationCase{ "required",
			R"({"properties": {"b": {"required": true}, "a": {"required": true}, "c": {"required": false}}})", R"({})", false, true,
			{ "[root].a: missing member", "[root].b: missing member" } },
		// additional members
		ValidationCase{ "noAdditional", R"({"properties": {"a": {}}, "additionalProperties": false})", R"({"a": 1, "x": 2, "b": 3})",
			false, true, { "[root].b: no schema definition", "[root].x: no schema definition" } },
		ValidationCase{ "additionalAllowed", R"({"properties": {"a": {}}, "additionalProperties": true})", R"({"x": 2})", true, true, {} },
		ValidationCase{ "additionalSchema",
			R"({"properties": {"a": {}}, "additionalProperties": {"properties": {"n": {"type": "integer"}}}})",
			R"({"a": 1, "x": {"n": 0.5}, "y": 7})", false, true, { "[root].x.n: integer expected" } },
		// "dependencies": a member allowed only while another holds one of some values
		ValidationCase{ "dependencyFails",
			R"({"properties": {"mode": {}, "port": {}}, "dependencies": {"port": {"properties": {"mode": {"enum": ["net", "udp"]}}}}})",
			R"({"mode": "serial", "port": 1})", false, true, { "[root].port: Property not required" } },
		ValidationCase{ "dependencyHolds",
			R"({"properties": {"mode": {}, "port": {}}, "dependencies": {"port": {"properties": {"mode": {"enum": ["net", "udp"]}}}}})",
			R"({"mode": "udp", "port": 1})", true, true, {} },
		ValidationCase{ "dependencyScalarEnum",
			R"({"properties": {"mode": {}, "port": {}}, "dependencies": {"port": {"properties": {"mode": {"enum": "net"}}}}})",
			R"({"mode": "udp", "port": 1})", false, true, { "[root].port: Property not required" } },
		// "options"."dependencies" switches a required member off
		ValidationCase{ "optionsSwitchOff", NETWORK_SCHEMA, R"({"apiAuth": false})", true, true, {} },
		ValidationCase{ "optionsSwitchOn", NETWORK_SCHEMA, R"({"apiAuth": true})", false, true, { "[root].internetAccessAPI: missing member" } },
		// schema errors: container checks on other kinds, unknown attributes (an unresolved "$ref" too)
		ValidationCase{ "propertiesOnArray", R"({"properties": {"general": {"type": "object", "properties": {"version": {}}}}})",
			R"({"general": [1]})", false, false,
			{ "[root].general: properties attribute is only valid for objects", "[root].general: object expected" } },
		ValidationCase{ "dependenciesOnNumber", MEMBER(R"({"dependencies": {}})"), R"({"a": 1})", true, false,
			{ "[root].a: dependencies attribute is only valid for objects" } },
		ValidationCase{ "additionalOnString", MEMBER(R"({"additionalProperties": false})"), R"({"a": "x"})", true, false,
			{ "[root].a: additional properties attribute is only valid for objects" } },
		ValidationCase{ "unknownAttribute", R"({"$ref": "schema-general.json", "title": "x"})", R"({})", true, false,
			{ "[root]: No check function defined for attribute $ref" } },
		ValidationCase{ "editorAttributesIgnored",
			R"({"id": "x", "title": "t", "description": "d", "format": "f", "defaultProperties": [], "propertyOrder": 1,
				"append": "a", "step": 1, "access": "expert", "options": {}, "script": "", "allowEmptyArray": true, "comment": "c",
				"default": {}, "required": true})",
			R"({})", true, true, {} }),
	[](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

// A plain TEST beside the table of the same name. The cases of the table are registered with the
// prefix "Table/", so the two suites don't collide, and this test doesn't use the fixture class.
TEST(CheckerValidation, PathOfAnArrayElementMember)
{
	QJsonSchemaChecker checker;
	checker.setSchema(obj(LED_SCHEMA));
	// The first three LEDs are valid and only the fourth has an hmin below 0, so a single message
	// is expected. Array indexes in paths count from 0, which makes the fourth element leds[3],
	// followed by the name of the member inside it.
	const QPair<bool, bool> result = checker.validate(obj(R"({"leds": [
		{"hmin": 0, "hmax": 1, "vmin": 0, "vmax": 1, "group": 0},
		{"hmin": 0, "hmax": 1, "vmin": 0, "vmax": 1, "group": 0},
		{"hmin": 0, "hmax": 1, "vmin": 0, "vmax": 1, "group": 0},
		{"hmin": -0.5, "hmax": 1, "vmin": 0, "vmax": 1, "group": 0}]})"));
	EXPECT_FALSE(result.first);
	EXPECT_TRUE(result.second);
	EXPECT_EQ(checker.getMessages(), QStringList{ "[root].leds[3].hmin: value is too small (minimum=0)" });
}

// One row of the correction table. It has no flags; the repaired object and the messages describe
// the outcome completely.
struct CorrectionCase
{
	const char* name;
	const char* schema;
	const char* data;
	// The expected object after the repair. Its keys may stand in any order, because it is parsed
	// and printed again before the comparison.
	const char* corrected;
	QStringList messages;
};

void PrintTo(const CorrectionCase& c, std::ostream* os)
{
	*os << c.name;
}

class CheckerCorrection : public ::testing::TestWithParam<CorrectionCase>
{};

// A repair removes what isn't allowed, then modifies wrong values, then creates missing required
// members. The order matters because creation fills the gaps that removal leaves: {"leds": []}
// loses its empty array first, then gets a new one with a single LED built from the defaults. That
// LED has hmin, hmax, vmin, vmax and group, but not "disabled", which has a default and isn't
// required.
TEST_P(CheckerCorrection, RepairsInThreePasses)
{
	const CorrectionCase& c = GetParam();
	QJsonSchemaChecker checker;
	checker.setSchema(obj(c.schema));

	// Called with the data alone, so only members marked "required" are created.
	const QJsonObject corrected = checker.correct(obj(c.data));

	// Both sides take the same way through text(), so formatting in the table can't cause a
	// difference.
	EXPECT_EQ(text(corrected), text(obj(c.corrected)));
	// Checks that each repair is reported, in order, and that nothing is reported twice.
	EXPECT_EQ(checker.getMessages(), c.messages);
}

// The replacement depends on the rule that was broken. A number below its minimum is raised to it,
// -1 to 0, but 12.5 above a maximum of 10 becomes the default 5, not 10. A value of the wrong type
// takes the default or is removed without one; an unknown enum value takes the default or else the
// first allowed value. Texts and lists that are too long are cut. In "ab", an emoji and "c", the
// emoji fills UTF-16 units 2 and 3, so a cut at 3 would split it and "ab" is kept.
INSTANTIATE_TEST_SUITE_P(Table, CheckerCorrection,
	::testing::Values(
		// remove pass
		CorrectionCase{ "forbiddenMember", R"({"properties": {"a": {}}, "additionalProperties": false})", R"({"a": 1, "x": 2})",
			R"({"a": 1})", { "[root].x: Removed property: x" } },
		CorrectionCase{ "failedDependency",
			R"({"properties": {"mode": {}, "port": {}}, "dependencies": {"port": {"properties": {"mode": {"enum": ["net"]}}}}})",
			R"({"mode": "serial", "port": 1})", R"({"mode": "serial"})", { "[root].port: Removed property: port" } },
		CorrectionCase{ "emptiedSectionLeavesItsParent",
			R"({"properties": {"s": {"type": "object", "properties": {"a": {}}, "additionalProperties": false}, "t": {}}})",
			R"({"s": {"x": 1}, "t": 1})", R"({"t": 1})", { "[root].s.x: Removed property: x" } },
		// modify pass
		CorrectionCase{ "clampToMinimum", MEMBER(R"({"type": "number", "minimum": 0})"), R"({"a": -1})", R"({"a": 0})",
			{ "[root].a: Correct too small value: -1 to: 0" } },
		CorrectionCase{ "defaultForTooLarge", MEMBER(R"({"type": "number", "maximum": 10, "default": 5})"), R"({"a": 12.5})",
			R"({"a": 5})", { "[root].a: Correct too large value: 12.5 to: 5" } },
		// a value of the wrong kind: one line with what it was and what it became,
		// none for the checks that cannot apply to it
		CorrectionCase{ "wrongKindToDefault", MEMBER(R"({"type": "integer", "default": 3})"), R"({"a": "x"})", R"({"a": 3})",
			{ "[root].a: Correct value of the wrong type (integer expected): x to: 3" } },
		CorrectionCase{ "wrongKindOfABoundedNumber",
			MEMBER(R"({"type": "integer", "minimum": 1, "maximum": 65535, "default": 8090})"), R"({"a": "8090x"})",
			R"({"a": 8090})", { "[root].a: Correct value of the wrong type (integer expected): 8090x to: 8090" } },
		CorrectionCase{ "wrongKindWithoutDefaultRemoved", R"({"properties": {"a": {"type": "integer"}, "b": {}}})",
			R"({"a": "x", "b": 1})", R"({"b": 1})", { "[root].a: Remove value of the wrong type (integer expected): x" } },
		CorrectionCase{ "secretsMasked",
			R"({"properties": {"password": {"type": "string", "maxLength": 3}, "token": {"type": "integer", "default": 0}}})",
			R"({"password": "hunter2", "token": "abc"})", R"({"password": "hun", "token": 0})",
			{ "[root].password: Correct too long value: *** to: ***",
				"[root].token: Correct value of the wrong type (integer expected): *** to: ***" } },
		// a text is cut, never replaced by a default that means something else
		CorrectionCase{ "tooLongCutDespiteADefault", MEMBER(R"({"type": "string", "maxLength": 3, "default": "xyz"})"),
			R"({"a": "abcdef"})", R"({"a": "abc"})", { "[root].a: Correct too long value: abcdef to: abc" } },
		CorrectionCase{ "tooLongCutOnACharacterBoundary", MEMBER(R"({"type": "string", "maxLength": 3})"),
			"{\"a\": \"ab\xF0\x9F\x98\x80" "c\"}", R"({"a": "ab"})",
			{ "[root].a: Correct too long value: ab\xF0\x9F\x98\x80" "c to: ab" } },
		CorrectionCase{ "tooLongCut", MEMBER(R"({"type": "string", "maxLength": 3})"), R"({"a": "abcdef"})", R"({"a": "abc"})",
			{ "[root].a: Correct too long value: abcdef to: abc" } },
		// a text below its bound without a default goes, and the line says so
		CorrectionCase{ "tooShortWithoutDefaultDropped", R"({"properties": {"a": {"type": "string", "minLength": 3}, "b": {}}})",
			R"({"a": "ab", "b": 1})", R"({"b": 1})", { "[root].a: Remove too short value (minLength=3): ab" } },
		CorrectionCase{ "tooShortToDefault", MEMBER(R"({"type": "string", "minLength": 3, "default": "abc"})"), R"({"a": "ab"})",
			R"({"a": "abc"})", { "[root].a: Correct too short value: ab to: abc" } },
		CorrectionCase{ "tooManyItemsCut", MEMBER(R"({"type": "array", "maxItems": 2})"), R"({"a": [1, 2, 3]})", R"({"a": [1, 2]})",
			{ "[root].a: Correct maxItems: 3 to: 2 (its first 2 items kept)" } },
		// a list one item above its bound keeps its first items, never the (empty) default
		CorrectionCase{ "tooManyItemsCutDespiteADefault", MEMBER(R"({"type": "array", "maxItems": 2, "default": []})"),
			R"({"a": ["x", "y", "z"]})", R"({"a": ["x", "y"]})", { "[root].a: Correct maxItems: 3 to: 2 (its first 2 items kept)" } },
		CorrectionCase{ "tooFewItemsToDefault", MEMBER(R"({"type": "array", "minItems": 2, "default": [0, 0]})"), R"({"a": [1]})",
			R"({"a": [0, 0]})", { "[root].a: Correct minItems: 1 to: 2" } },
		CorrectionCase{ "repeatsDropped", MEMBER(R"({"type": "array", "uniqueItems": true})"), R"({"a": [1, 1, 1]})", R"({"a": [1]})",
			{ "[root].a: Correct repeated values: [1, 1, 1] to: [1]" } },
		CorrectionCase{ "repeatsDroppedInOrder", MEMBER(R"({"type": "array", "uniqueItems": true})"), R"({"a": [3, 1, 3, 2, 1]})",
			R"({"a": [3, 1, 2]})", { "[root].a: Correct repeated values: [3, 1, 3, 2, 1] to: [3, 1, 2]" } },
		// repeats go before the cut, so a bounded list keeps as many different items as fit, each repair said once
		CorrectionCase{ "repeatsDroppedBeforeTheCut", MEMBER(R"({"type": "array", "maxItems": 2, "uniqueItems": true})"),
			R"({"a": [1, 1, 2, 3]})", R"({"a": [1, 2]})",
			{ "[root].a: Correct repeated values: [1, 1, 2, 3] to: [1, 2, 3]",
				"[root].a: Correct maxItems: 3 to: 2 (its first 2 items kept)" } },
		CorrectionCase{ "repeatsDroppedAreEnoughForTheBound", MEMBER(R"({"type": "array", "maxItems": 2, "uniqueItems": true})"),
			R"({"a": [1, 2, 1]})", R"({"a": [1, 2]})", { "[root].a: Correct repeated values: [1, 2, 1] to: [1, 2]" } },
		CorrectionCase{ "enumToDefault", MEMBER(R"({"type": "string", "enum": ["rgb", "bgr"], "default": "bgr"})"), R"({"a": "grb"})",
			R"({"a": "bgr"})", { "[root].a: Correct unknown enum value: grb to: bgr" } },
		CorrectionCase{ "enumToFirst", MEMBER(R"({"type": "string", "enum": ["rgb", "bgr"]})"), R"({"a": "grb"})", R"({"a": "rgb"})",
			{ "[root].a: Correct unknown enum value: grb to: rgb" } },
		// removed elements do not shift the elements checked after them
		CorrectionCase{ "elementsRemovedByIndex", MEMBER(R"({"type": "array", "items": {"type": "number"}})"), R"({"a": ["x", "y", 3, 4]})",
			R"({"a": [3, 4]})",
			{ "[root].a[0]: Remove value of the wrong type (number expected): x",
				"[root].a[1]: Remove value of the wrong type (number expected): y" } },
		// create pass
		CorrectionCase{ "createdFromDefault", R"({"properties": {"a": {"type": "integer", "required": true, "default": 5}, "b": {"default": 1}}})",
			R"({})", R"({"a": 5})", { "[root].a: Create property: a with value: 5" } },
		CorrectionCase{ "createdObject",
			R"({"properties": {"s": {"type": "object", "required": true, "properties": {
				"on": {"type": "boolean", "required": true, "default": true},
				"list": {"type": "array", "required": true, "default": ["x"]},
				"opt": {"type": "integer", "default": 1},
				"untyped": {"required": true, "default": 1}}}}})",
			R"({})", R"({"s": {"list": ["x"], "on": true}})", { "[root].s: Create property: s with value: {\"list\":[\"x\"],\"on\":true}" } },
		CorrectionCase{ "requiredWithoutDefaultNotCreated", R"({"properties": {"a": {"type": "string", "required": true}}})", R"({})", R"({})",
			{ "[root].a: Create property: a with value: ???" } },
		CorrectionCase{ "switchedOffNotCreated", NETWORK_SCHEMA, R"({"apiAuth": false})", R"({"apiAuth": false})", {} },
		CorrectionCase{ "switchedOnCreated", NETWORK_SCHEMA, R"({"apiAuth": true})", R"({"apiAuth": true, "internetAccessAPI": false})",
			{ "[root].internetAccessAPI: Create property: internetAccessAPI with value: False" } },
		// all three together: an emptied LED layout comes back with one default LED
		CorrectionCase{ "emptyLedsRecreated", LED_SCHEMA, R"({"leds": []})",
			R"({"leds": [{"group": 0, "hmax": 1, "hmin": 0, "vmax": 0.08, "vmin": 0}]})",
			{ "[root].leds: Remove empty array",
				"[root].leds: Create property: leds with value: [{\"group\":0,\"hmax\":1,\"hmin\":0,\"vmax\":0.08,\"vmin\":0}]" } },
		CorrectionCase{ "oneMemberOfOneElement", LED_SCHEMA,
			R"({"leds": [{"hmin": 0.1, "hmax": 0.2, "vmin": 0, "vmax": 1, "group": 0},
				{"hmin": 0.2, "hmax": 0.3, "vmin": 0, "vmax": 1, "group": 1},
				{"hmin": 0.3, "hmax": 0.4, "vmin": 0, "vmax": 1, "group": 0},
				{"hmin": -3, "hmax": 0.5, "vmin": 0, "vmax": 1, "group": 2}]})",
			R"({"leds": [{"hmin": 0.1, "hmax": 0.2, "vmin": 0, "vmax": 1, "group": 0},
				{"hmin": 0.2, "hmax": 0.3, "vmin": 0, "vmax": 1, "group": 1},
				{"hmin": 0.3, "hmax": 0.4, "vmin": 0, "vmax": 1, "group": 0},
				{"hmin": 0, "hmax": 0.5, "vmin": 0, "vmax": 1, "group": 2}]})",
			{ "[root].leds[3].hmin: Correct too small value: -3 to: 0" } },
		// a check that cannot apply, where no "type" repairs the value, is reported once
		CorrectionCase{ "rangeOnUntypedStringOnce", MEMBER(R"({"minimum": 0})"), R"({"a": "x"})", R"({"a": "x"})",
			{ "[root].a: minimum check only for numeric fields" } }),
	[](const ::testing::TestParamInfo<CorrectionCase>& info) { return std::string(info.param.name); });

// A broken layout: wrong kinds, values out of range, unknown members, a missing
// required member. After the repair it validates without a finding.
TEST(CheckerCorrection, BrokenConfigurationValidatesAfterRepair)
{
	// Parsed once and given to both checkers, so the repaired layout is judged by the very rules
	// it was repaired with.
	const QJsonObject schema = obj(LED_SCHEMA);
	// In the first LED, "left" is no number and becomes 0, hmax 7 exceeds 1 and becomes its
	// default 1, group 1.5 is no integer and becomes 0, and "colour" is unknown and goes. The text
	// element is no object and has no default, so it is removed. The third LED lacks vmax and
	// group, which are created as 0.08 and 0, and its colorOrder has no default, so "xyz" becomes
	// the first allowed value, "rgb". The last one is valid and stays unchanged.
	const QJsonObject broken = obj(R"({"leds": [
		{"hmin": "left", "hmax": 7, "vmin": 0, "vmax": 0.5, "group": 1.5, "colour": "red"},
		"not an led",
		{"hmin": 0.5, "hmax": 1, "vmin": 0, "colorOrder": "xyz"},
		{"hmin": 0, "hmax": 1, "vmin": 0, "vmax": 1, "group": 3, "disabled": true}]})");

	QJsonSchemaChecker checker;
	checker.setSchema(schema);
	// Makes sure that the layout is really broken before the repair; otherwise the final
	// validation would prove nothing.
	ASSERT_FALSE(checker.validate(broken).first);
	// Uses the checker that has just validated, so an earlier validate() must not disturb the
	// repair.
	const QJsonObject repaired = checker.correct(broken);

	// Three of the four elements are left, with their order kept. "disabled" is absent from the
	// first two because an optional member is not created, even when it has a default.
	EXPECT_EQ(text(repaired), text(obj(R"({"leds": [
		{"hmin": 0, "hmax": 1, "vmin": 0, "vmax": 0.5, "group": 0},
		{"hmin": 0.5, "hmax": 1, "vmin": 0, "vmax": 0.08, "group": 0, "colorOrder": "rgb"},
		{"hmin": 0, "hmax": 1, "vmin": 0, "vmax": 1, "group": 3, "disabled": true}]})")));

	// A new checker, so that the verdict can't depend on messages or flags left over from the
	// repair.
	QJsonSchemaChecker again;
	again.setSchema(schema);
	const QPair<bool, bool> result = again.validate(repaired);
	EXPECT_TRUE(result.first);
	EXPECT_TRUE(result.second);
	// An empty list is stricter than the two flags: it also rules out findings that are reported
	// without clearing a flag.
	EXPECT_TRUE(again.getMessages().isEmpty()) << again.getMessages().join('\n').toStdString();
}

TEST(CheckerCorrection, IgnoreRequiredCreatesEveryMissingMemberSilently)
{
	QJsonSchemaChecker checker;
	// Neither member is marked "required", so a normal repair would leave both out, as the table
	// shows for the optional member "b" in createdFromDefault.
	checker.setSchema(obj(R"({"properties": {"a": {"type": "integer", "default": 1}, "b": {"type": "string", "default": "x"}}})"));
	// With the flag set, an empty object counts as valid and the missing members are not findings.
	const QPair<bool, bool> result = checker.validate(QJsonObject(), true);
	EXPECT_TRUE(result.first);
	// The same flag turns the creation step into a way of getting all defaults: starting from an
	// empty object, the result holds each declared member with its default value.
	EXPECT_EQ(text(checker.correct(QJsonObject(), true)), QString(R"({"a":1,"b":"x"})"));
	// Nothing is reported here, whereas a normal repair writes a "Create property" line for each
	// member it adds.
	EXPECT_TRUE(checker.getMessages().isEmpty());
}

TEST(CheckerCorrection, HostileRepeatsStayBounded)
{
	// a long array of equal values costs linear time and a bounded list of messages
	QJsonArray many;
	// 20000 equal items form 20000 * 19999 / 2 = 199990000 pairs. With one message per pair, as
	// for the short arrays in the table, the list would grow to almost 200 million lines.
	for (int i = 0; i < 20000; ++i)
		many.append(1);
	QJsonSchemaChecker checker;
	checker.setSchema(obj(MEMBER(R"({"uniqueItems": true})")));
	QJsonObject data;
	data.insert("a", many);
	// The flag still has to report the repeats, although the messages about them are limited.
	EXPECT_FALSE(checker.validate(data).first);
	// The list stops at exactly 1000 entries. Code that reads the messages therefore can't take
	// their number as the number of findings in a large document.
	EXPECT_EQ(checker.getMessages().size(), 1000);
	// The repair keeps the first of the equal values and drops the other 19999, with the same
	// result as for the short array [1, 1, 1] in the table.
	EXPECT_EQ(text(checker.correct(data)), QString(R"({"a":[1]})"));
}

} // namespace
