/*
 * Exercises JSON parsing, secret masking, file reading, schema validation and "$ref" resolution
 * through the values they return, the lines they log and the exceptions they throw. Tests that
 * check log lines create a LogCapture first, pass its logger to the call and then count or compare
 * what was recorded. Schema reading reports errors by throwing instead, so those tests turn the
 * exception into text with what(). The reference tests share one resource file, built once for
 * their suite, and are skipped when it could not be built.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"

#include <json-utils/JsonUtils.h>

#include <common/PeerProcess.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLibraryInfo>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>

#include <stdexcept>

namespace {

// Shared by the tests here. LogCapture disconnects in its destructor, so lines recorded in one
// test don't show up in the next.
constexpr const char* LOGGER = "JSONUTILS_TEST";

// Replaces existing content and returns false when the file can't be opened or is written only in
// part. The QFile is closed on return, which flushes it, so the caller can read the file at once.
bool writeFile(const QString& path, const QByteArray& content)
{
	QFile file(path);
	if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
		return false;
	return file.write(content) == content.size();
}

// Gives the message of a std::runtime_error. Other exception types pass through and fail the test.
// When nothing is thrown, the fixed text matches none of the expected prefixes, so a missing
// exception fails the comparison too.
std::string what(const std::function<void()>& call)
{
	try
	{
		call();
	}
	catch (const std::runtime_error& e)
	{
		return e.what();
	}
	return "(nothing thrown)";
}

// A malformed text and the position expected in the log. Lines count from 0. The columns fit the
// number of characters the parser had consumed on that line: in {"a": 1,} the closing brace is
// consumed and gives 9, while the x in "b": x is not and gives 5.
struct ParseErrorCase
{
	const char* name;
	const char* text;
	int line;
	int column;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. It makes failures show the case name instead of raw bytes.
void PrintTo(const ParseErrorCase& c, std::ostream* os)
{
	*os << c.name;
}

class ParseErrors : public ::testing::TestWithParam<ParseErrorCase>
{};

TEST_P(ParseErrors, NameLineAndColumn)
{
	const ParseErrorCase& c = GetParam();
	// Has to exist before the call, because it records only what is logged while it is connected.
	LogCapture log(LOGGER, Logger::DEBUG);
	QJsonDocument doc;

	EXPECT_FALSE(JsonUtils::parse("test-origin", QString::fromUtf8(c.text), doc, log.logger()));

	// Stops the test here on an empty list, since first() below needs an element.
	ASSERT_EQ(log.lines().size(), 1);
	const QString expectedStart = QString("ERROR Failed to parse json data from test-origin: Error: ");
	const QString expectedPosition = QString(" at Line: %1, Column: %2, Data: '").arg(c.line).arg(c.column);
	EXPECT_TRUE(log.lines().first().startsWith(expectedStart)) << log.lines().first().toStdString();
	EXPECT_TRUE(log.lines().first().contains(expectedPosition)) << log.lines().first().toStdString();
}

// The multibyte case tells bytes from characters: the parser stops after 21 bytes but 20
// characters, because "ä" takes two bytes in UTF-8. A byte offset used as a character index would
// give column 4 instead of 3. The case names become part of the test names, so they must be unique
// and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseErrors,
	::testing::Values(ParseErrorCase{ "trailingCommaFirstLine", R"({"a": 1,})", 0, 9 },
		ParseErrorCase{ "secondLine", "{\"a\": 1,\n\"b\": x}", 1, 5 },
		ParseErrorCase{ "thirdLineAfterMultibyte", "{\"ä\": 1,\n\"b\": 2,\n  oops}", 2, 3 },
		ParseErrorCase{ "unterminated", "{\"a\": \"abc", 0, 10 },
		ParseErrorCase{ "empty", "", 0, 0 }),
	[](const ::testing::TestParamInfo<ParseErrorCase>& info) { return std::string(info.param.name); });

TEST(JsonUtilsParse, LogsAShortExcerptWithSecretsMasked)
{
	// a malformed login request: its password must reach neither the log nor the
	// log relay that clients read
	const QString filler(4000, QChar('x'));
	// The comma missing after the password stops the parser between the two secrets, so an
	// unmasked excerpt around that place could show either of them. The filler makes the request
	// far longer than any excerpt.
	const QString request = QString(R"({"command": "authorize", "subcommand": "login", "username": "admin", "password": "hunter2" "token": "t0ps3cr3t", "note": "%1"})")
								.arg(filler);

	LogCapture log(LOGGER, Logger::DEBUG);
	QJsonDocument doc;
	EXPECT_FALSE(JsonUtils::parse("login", request, doc, log.logger()));

	ASSERT_EQ(log.lines().size(), 1);
	const QString line = log.lines().first();
	EXPECT_FALSE(line.contains("hunter2")) << line.toStdString();
	EXPECT_FALSE(line.contains("t0ps3cr3t")) << line.toStdString();
	EXPECT_TRUE(line.contains("***")) << line.toStdString();
	EXPECT_FALSE(line.contains(filler.left(100)));
	// The limit covers the whole line, with the error text and position in front of the excerpt.
	EXPECT_LT(line.size(), 300);
}

TEST(JsonUtilsParse, MasksSecretsOfEveryShape)
{
	struct Case
	{
		const char* text;
		const char* secret;
	};
	// The shapes are an escaped quote inside the value, single quotes, a bare number, an unquoted
	// key and value, a string that never closes and blanks around the colon. For the escaped quote
	// the part after it is looked for, so a mask that ends at the first quote character fails.
	const Case cases[] = {
		{ R"({"password":"p4ss\"w0rd"})", "w0rd" },
		{ R"({"keyPassPhrase": 'abc123'})", "abc123" },
		{ R"({"apiKey": 12345678})", "12345678" },
		{ R"({token: unquoted-secret})", "unquoted-secret" },
		{ R"({"password": "never closed)", "never closed" },
		{ R"({"clientkey" :   "0123abcd", "x": 1})", "0123abcd" },
	};
	for (const Case& c : cases)
	{
		const QString masked = JsonUtils::maskSecrets(c.text);
		EXPECT_FALSE(masked.contains(c.secret)) << c.text << " -> " << masked.toStdString();
		EXPECT_TRUE(masked.contains("***")) << c.text;
		// Position 5 lies inside the key name in each case, right before the value that has to
		// stay hidden.
		EXPECT_FALSE(JsonUtils::safeExcerpt(c.text, 5).contains(c.secret)) << c.text;
	}
	// other values stay readable
	EXPECT_EQ(JsonUtils::maskSecrets(R"({"user": "bob", "port": 19444})"), QString(R"({"user": "bob", "port": 19444})"));
}

TEST(JsonUtilsParse, ExcerptIsOneShortLine)
{
	const QString text = QString("{\n") + QString(200, 'a') + "\n" + QString(200, 'b') + "}";
	// The opening brace and its newline take positions 0 and 1 and the letters "a" take 2 to 201,
	// so 202 is the second newline itself. Long text remains on both sides, which is why dots are
	// expected at both ends.
	const QString excerpt = JsonUtils::safeExcerpt(text, 202);
	EXPECT_FALSE(excerpt.contains('\n'));
	EXPECT_TRUE(excerpt.startsWith("...")) << excerpt.toStdString();
	EXPECT_TRUE(excerpt.endsWith("...")) << excerpt.toStdString();
	EXPECT_LE(excerpt.size(), 60);
	// positions outside the text are clamped
	EXPECT_EQ(JsonUtils::safeExcerpt("{}", 99), QString("{}"));
	// A negative position in an empty text leaves nothing to quote and gives an empty string.
	EXPECT_EQ(JsonUtils::safeExcerpt("", -3), QString());
}

TEST(JsonUtilsParse, ValidTextsAndTheirObjects)
{
	LogCapture log(LOGGER, Logger::DEBUG);
	QJsonDocument doc;
	EXPECT_TRUE(JsonUtils::parse("o", R"({"a": [1, 2]})", doc, log.logger()));
	EXPECT_EQ(doc.object().value("a").toArray().size(), 2);

	// The stale member shows that the output object is replaced, not merged into. An array is
	// valid JSON, so the call succeeds, but it holds no object and the output ends up empty.
	QJsonObject object{ { "stale", 1 } };
	EXPECT_TRUE(JsonUtils::parseObject("o", "[1, 2, 3]", object, log.logger()));
	EXPECT_TRUE(object.isEmpty());

	object = QJsonObject{ { "stale", 1 } };
	EXPECT_TRUE(JsonUtils::parseObject("o", R"({"b": true})", object, log.logger()));
	EXPECT_EQ(object, (QJsonObject{ { "b", true } }));

	EXPECT_FALSE(JsonUtils::parseObject("o", "{", object, log.logger()));
	// The same capture covers the successful calls above, so the single line also shows that they
	// logged nothing.
	EXPECT_EQ(log.lines().size(), 1);
}

TEST(JsonUtilsFiles, ReadFile)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	LogCapture log(LOGGER, Logger::DEBUG);
	QJsonObject out;

	// The last argument makes a missing file silent. The result is still false, so callers can
	// tell that nothing was read.
	EXPECT_FALSE(JsonUtils::readFile(dir.filePath("missing.json"), out, log.logger(), true));
	EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();

	EXPECT_FALSE(JsonUtils::readFile(dir.filePath("missing.json"), out, log.logger(), false));
	EXPECT_EQ(log.lines().size(), 1);
	// Starts the count again, so that the line checked for bad.json is the only one.
	log.clear();

	ASSERT_TRUE(writeFile(dir.filePath("good.json"), R"({"port": 19444})"));
	EXPECT_TRUE(JsonUtils::readFile(dir.filePath("good.json"), out, log.logger()));
	EXPECT_EQ(out.value("port").toInt(), 19444);

	ASSERT_TRUE(writeFile(dir.filePath("bad.json"), "{\n  \"port\": }"));
	EXPECT_FALSE(JsonUtils::readFile(dir.filePath("bad.json"), out, log.logger()));
	ASSERT_EQ(log.lines().size(), 1);
	EXPECT_TRUE(log.lines().first().contains("Failed to parse json data from " + dir.filePath("bad.json"))) << log.lines().first().toStdString();
	EXPECT_TRUE(log.lines().first().contains("at Line: 1, Column: 11")) << log.lines().first().toStdString();
}

TEST(JsonUtilsFiles, ValidateLogsEachFinding)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const QString schemaPath = dir.filePath("schema.json");
	ASSERT_TRUE(writeFile(schemaPath, R"({"type": "object", "additionalProperties": false, "properties": {
		"command": {"type": "string", "required": true, "enum": ["clear"]},
		"priority": {"type": "integer", "minimum": 1, "maximum": 253, "required": true}}})"));
	LogCapture log(LOGGER, Logger::DEBUG);

	EXPECT_TRUE(JsonUtils::validate("api", QJsonObject{ { "command", "clear" }, { "priority", 50 } }, schemaPath, log.logger()));
	EXPECT_TRUE(log.lines().isEmpty());

	// One call reports all three findings. The unknown member comes first because
	// "additionalProperties" sorts before "properties"; then the declared members follow in name
	// order.
	EXPECT_FALSE(JsonUtils::validate("api", QJsonObject{ { "command", "boom" }, { "extra", 1 } }, schemaPath, log.logger()));
	EXPECT_EQ(log.lines(), (QStringList{
							   "ERROR While validating schema against json data of 'api':[root].extra: no schema definition",
							   "ERROR While validating schema against json data of 'api':[root].command: Unknown enum value (allowed values are: [\"clear\"])",
							   "ERROR While validating schema against json data of 'api':[root].priority: missing member",
						   }));
	log.clear();

	// a missing schema file fails the validation
	EXPECT_FALSE(JsonUtils::validate("api", QJsonObject(), dir.filePath("nope.json"), log.logger()));
	EXPECT_EQ(log.lines().size(), 1);
}

TEST(JsonUtilsSchema, ReadErrorsThrow)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	ASSERT_TRUE(writeFile(dir.filePath("broken.json"), "{\n\"type\": \"object\",\n}"));

	// rfind with start position 0 can match only at the beginning, so this is a prefix test. The
	// reason in the parentheses is left out of the comparison.
	EXPECT_EQ(what([] { JsonUtils::readSchema(":/no-such-schema.json"); }).rfind("Schema not found: ':/no-such-schema.json' (", 0), 0u);

	const std::string broken = what([&] { JsonUtils::readSchema(dir.filePath("broken.json")); });
	EXPECT_EQ(broken.rfind("ERROR: Json schema wrong: ", 0), 0u) << broken;
	EXPECT_NE(broken.find(" at Line: 2, Column: 1"), std::string::npos) << broken;
}

// Reference resolution needs built-in resources. The fixtures are compiled
// into a resource file of their own at run time (with Qt's rcc) and
// registered under ":/jsonutils-test/".
class JsonUtilsReferences : public ::testing::Test
{
protected:
	// Runs once before the first test of the suite: it writes the fixtures, lists them in a .qrc
	// file, compiles that with rcc and registers the result. The "$ref" values carry the resource
	// prefix without the leading ":/".
	static void SetUpTestSuite()
	{
		// Held by a static pointer because the directory, with the registered file in it, has to
		// outlast every test of the suite.
		s_dir = new QTemporaryDir();
		const QDir dir(s_dir->path());
		const QList<QPair<QString, QByteArray>> files{
			{ "base.json", R"({"type": "object", "title": "base", "properties": {"a": {"$ref": "jsonutils-test/leaf.json"}}})" },
			{ "leaf.json", R"({"type": "integer", "minimum": 0})" },
			{ "self.json", R"({"$ref": "jsonutils-test/self.json"})" },
			{ "dangling.json", R"({"properties": {"x": {"$ref": "jsonutils-test/missing.json"}}})" },
		};
		QString qrc = "<RCC><qresource prefix=\"/jsonutils-test\">";
		for (const auto& [name, content] : files)
		{
			writeFile(dir.filePath(name), content);
			qrc += "<file>" + name + "</file>";
		}
		qrc += "</qresource></RCC>";
		writeFile(dir.filePath("fixtures.qrc"), qrc.toUtf8());

		const QString rcc = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/rcc";
		testsupport::PeerProcess process;
		// The .qrc file and the fixtures it lists are named by relative paths, so rcc has to run
		// in their directory.
		process.setWorkingDirectory(dir.path());
		process.start(rcc, { "--binary", "-o", "fixtures.rcc", "fixtures.qrc" });
		// Evaluated from left to right: the file is registered only after rcc has finished within
		// 30 seconds with exit code 0. Any failure leaves the flag false and the tests are
		// skipped.
		s_ready = process.waitForFinished(30000) && process.exitCode() == 0
			&& QResource::registerResource(dir.filePath("fixtures.rcc"));
	}

	static void TearDownTestSuite()
	{
		// Unregisters before the directory is deleted, and only what was registered.
		if (s_ready)
			QResource::unregisterResource(QDir(s_dir->path()).filePath("fixtures.rcc"));
		delete s_dir;
		s_dir = nullptr;
	}

	void SetUp() override
	{
		if (!s_ready)
			GTEST_SKIP() << "Qt's rcc is not available to build the fixture resources";
	}

	static inline QTemporaryDir* s_dir = nullptr;
	static inline bool s_ready = false;
};

TEST_F(JsonUtilsReferences, ResolvedRecursivelyAndAmended)
{
	// the reference replaces the members before it; later ones amend the loaded schema
	const QJsonObject schema = JsonUtils::resolveReferences(QJsonObject{
		{ "$ref", "jsonutils-test/base.json" }, { "title", "x" }, { "additionalProperties", false } });

	// "$" sorts before letters, so "title" and "additionalProperties" come after the reference and
	// are laid over the loaded schema: "base" becomes "x", while "type" is kept from the file.
	EXPECT_EQ(schema.value("title").toString(), QString("x"));
	EXPECT_EQ(schema.value("type").toString(), QString("object"));
	// The fallback is true, so a missing member fails this check as well.
	EXPECT_FALSE(schema.value("additionalProperties").toBool(true));
	// base.json refers to leaf.json in turn, so the loaded schema has to be resolved too.
	EXPECT_EQ(schema.value("properties").toObject().value("a").toObject(),
		(QJsonObject{ { "type", "integer" }, { "minimum", 0 } }));
}

TEST_F(JsonUtilsReferences, MembersBeforeTheReferenceAreDropped)
{
	// "$id" sorts before "$ref"
	const QJsonObject schema = JsonUtils::resolveReferences(QJsonObject{ { "$id", "dropped" }, { "$ref", "jsonutils-test/leaf.json" } });
	EXPECT_EQ(schema, (QJsonObject{ { "type", "integer" }, { "minimum", 0 } }));
}

TEST_F(JsonUtilsReferences, ArraysAndNonStringReferencesStayAsTheyAre)
{
	// A reference inside an array element is not followed, and one that isn't a string is kept as
	// an ordinary member.
	const QJsonArray list{ QJsonObject{ { "$ref", "jsonutils-test/leaf.json" } } };
	const QJsonObject schema = JsonUtils::resolveReferences(QJsonObject{ { "list", list }, { "inner", QJsonObject{ { "$ref", 5 } } } });
	EXPECT_EQ(schema.value("list").toArray(), list);
	EXPECT_EQ(schema.value("inner").toObject(), (QJsonObject{ { "$ref", 5 } }));
}

TEST_F(JsonUtilsReferences, BrokenReferencesThrow)
{
	// The error names the file that could not be found, not the schema that refers to it.
	EXPECT_EQ(what([] { JsonUtils::readSchema(":/jsonutils-test/dangling.json"); }).rfind("Schema not found: ':/jsonutils-test/missing.json' (", 0), 0u);
	// a schema that refers to itself ends in an error, not in a stack overflow
	EXPECT_EQ(what([] { JsonUtils::readSchema(":/jsonutils-test/self.json"); }).rfind("ERROR: Json schema wrong: ", 0), 0u);
}

} // namespace
