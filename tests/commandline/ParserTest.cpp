/*
 * Checks how Parser builds option names and descriptions, reads argument lists, reports refused
 * values and owns the options it creates. The parsing tests add options, pass parse() a list that
 * starts with the program name, then check the result, the stored values and the error text. Two
 * local option subclasses keep their probes in static members, which outlive each parser, so
 * values carry over from one test to the next unless set again.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>

#include <commandline/BooleanOption.h>
#include <commandline/Option.h>
#include <commandline/Parser.h>

using namespace commandline;

namespace {

// An option that refuses one value and counts how often it is asked.
class RefusingOption : public Option
{
public:
	using Option::Option;

	static inline int validations = 0;
	static inline QString refused = "bad";
	static inline QString errorToSet;

	// Counts before comparing, so refused calls are included, and leaves the value as it was
	// given.
	bool validate(Parser&, QString& value) override
	{
		validations++;
		if (value == refused)
		{
			_error = errorToSet;
			return false;
		}
		return true;
	}
};

class CountingSwitch : public BooleanOption
{
public:
	using BooleanOption::BooleanOption;
	// Rises in the constructor and falls in the destructor, so it returns to zero only when each
	// switch built has been destroyed.
	static inline int alive = 0;
	CountingSwitch(const QStringList& names, const QString& description)
		: BooleanOption(names, description)
	{
		alive++;
	}
	~CountingSwitch() override { alive--; }
};

} // namespace

TEST(ParserTest, DescriptionCarriesTheDefault)
{
	struct Row
	{
		const char* description;
		const char* defaultValue;
		const char* expected;
	};
	// A %1 in the description is replaced by the default; without one, a default such as 3 is
	// appended as [default: 3]. In the 50%2 row the inserted text brings its own marker, which has
	// to survive unexpanded.
	const Row rows[] = {
		{ "Show version information", "", "Show version information" },
		{ "Increase verbosity", "3", "Increase verbosity [default: 3]" },
		{ "Overwrite user data path, defaults to home directory of current user (%1)", "/home/u/.orvexium",
			"Overwrite user data path, defaults to home directory of current user (/home/u/.orvexium)" },
		{ "Path %1 with a percent default", "50%2", "Path 50%2 with a percent default" },
		{ "No default here (%1)", "", "No default here (%1)" },
	};
	for (const Row& row : rows)
		EXPECT_EQ(Parser::makeDescription(row.description, row.defaultValue), QString(row.expected)) << row.description;
}

TEST(ParserTest, MakeNamesSkipsMissingShortName)
{
	EXPECT_EQ(Parser::makeNames('s', "silent"), QStringList({ "s", "silent" }));
	EXPECT_EQ(Parser::makeNames(0, "version"), QStringList({ "version" }));
	EXPECT_EQ(Parser::makeNames('c', ""), QStringList({ "c" }));
}

TEST(ParserTest, SwitchAnswersToBothNamesAndIsStoredUnderLongName)
{
	for (const char* given : { "-s", "--silent" })
	{
		// A fresh parser for each spelling keeps the switch set by -s from passing the --silent
		// round.
		Parser parser("Orvexium Daemon");
		BooleanOption* silent = parser.add<BooleanOption>('s', "silent", "Do not print any outputs");
		BooleanOption* version = parser.add<BooleanOption>(0, "version", "Show version information");
		EXPECT_EQ(silent->name(), QString("silent"));
		EXPECT_EQ(silent->names(), QStringList({ "s", "silent" }));
		EXPECT_TRUE(silent->valueName().isEmpty());
		EXPECT_TRUE(silent->defaultValues().isEmpty());

		ASSERT_TRUE(parser.parse({ "orvexium", given })) << given;
		EXPECT_TRUE(parser.isSet(*silent)) << given;
		EXPECT_FALSE(parser.isSet(*version)) << given;
		EXPECT_TRUE(parser.errorText().isEmpty());
	}
}

TEST(ParserTest, ValueOptionGivesDefaultOrGivenValue)
{
	Parser parser;
	Option* userdata = parser.add<Option>('u', "userdata", "User data (%1)", "/tmp/default");
	EXPECT_EQ(userdata->valueName(), QString("userdata"));
	EXPECT_EQ(userdata->description(), QString("User data (/tmp/default)"));

	ASSERT_TRUE(parser.parse({ "orvexium" }));
	// Being set and having a value are separate: with no argument, value() still falls back to the
	// default.
	EXPECT_FALSE(parser.isSet(*userdata));
	EXPECT_EQ(userdata->value(parser), QString("/tmp/default"));

	// The same parser is used again: each parse replaces the previous result, so /tmp/a gives way
	// to /tmp/b below.
	ASSERT_TRUE(parser.parse({ "orvexium", "-u", "/tmp/a" }));
	EXPECT_EQ(userdata->value(parser), QString("/tmp/a"));
	ASSERT_TRUE(parser.parse({ "orvexium", "--userdata", "/tmp/b" }));
	EXPECT_TRUE(parser.isSet(*userdata));
	EXPECT_EQ(userdata->value(parser), QString("/tmp/b"));
}

TEST(ParserTest, RefusedValueGivesErrorText)
{
	struct Row
	{
		const char* error;
		const char* expected;
	};
	const Row rows[] = {
		{ "", "bad is not a valid option for mode" },
		{ "Allowed: fast, slow", "bad is not a valid option for mode\nAllowed: fast, slow" },
	};
	for (const Row& row : rows)
	{
		RefusingOption::errorToSet = row.error;
		Parser parser;
		RefusingOption* mode = parser.add<RefusingOption>('m', "mode", "Mode", "fast");
		// Only bad is refused, so slow passes first and shows that no error text exists before the
		// refusal.
		EXPECT_TRUE(parser.parse({ "orvexium", "--mode", "slow" }));
		EXPECT_TRUE(parser.errorText().isEmpty());

		EXPECT_FALSE(parser.parse({ "orvexium", "--mode", "bad" }));
		EXPECT_EQ(parser.errorText(), QString(row.expected));
		EXPECT_EQ(mode->getError(), QString(row.error));
	}
}

TEST(ParserTest, UnknownOptionFailsBeforeValidation)
{
	Parser parser;
	parser.add<RefusingOption>(0, "mode", "Mode", "fast");
	// Other tests count in the same static, so it starts from zero here; staying at zero proves
	// validate() was not called.
	RefusingOption::validations = 0;
	EXPECT_FALSE(parser.parse({ "orvexium", "--no-such-option" }));
	EXPECT_EQ(RefusingOption::validations, 0);
	EXPECT_FALSE(parser.errorText().isEmpty());

	// a value option given without its value is a parse error as well
	EXPECT_FALSE(parser.parse({ "orvexium", "--mode" }));
	EXPECT_EQ(RefusingOption::validations, 0);
}

TEST(ParserTest, DestroyingTheParserFreesItsOptions)
{
	{
		Parser parser;
		parser.add<CountingSwitch>('a', "alpha", "A");
		parser.add<CountingSwitch>(0, "beta", "B");
		// a second option of the same name takes the map entry; the first is still freed
		parser.add<CountingSwitch>(0, "beta", "B again");
		EXPECT_EQ(CountingSwitch::alive, 3);
	}
	EXPECT_EQ(CountingSwitch::alive, 0);
}

// process() works on the test program's own arguments (GoogleTest has taken
// its flags out of them): with nothing given, each option is validated with
// its default, so a refused default ends the process with code 1.
TEST(ParserTest, ProcessEndsTheProgramOnRefusedValue)
{
	// The threadsafe style runs the test binary again for the child process instead of only
	// forking, so the child does not depend on threads the parent had running.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	RefusingOption::errorToSet = "";

	EXPECT_EXIT(
		{
			Parser parser("Orvexium Daemon");
			parser.add<RefusingOption>(0, "mode", "Mode", "fast");
			parser.process(*QCoreApplication::instance());
			std::exit(0);
		},
		::testing::ExitedWithCode(0), "");

	// Reaching std::exit(0) would give code 0, so code 1 shows that process() itself ended the
	// child.
	EXPECT_EXIT(
		{
			Parser parser("Orvexium Daemon");
			parser.add<RefusingOption>(0, "mode", "Mode", "bad");
			parser.process(*QCoreApplication::instance());
			std::exit(0);
		},
		::testing::ExitedWithCode(1), "");
}
