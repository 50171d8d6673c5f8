#include <gtest/gtest.h>

#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <utils/settings.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <stdexcept>

// Registers the schema resources, which the test program would not link in on its own.
static void registerSchemaResources()
{
	Q_INIT_RESOURCE(schemas);
}

// Every built-in settings schema and LED-device schema loads, and what the
// checker builds from it alone, and every default written in it, passes the
// schema without a finding.

namespace {

const QStringList LED_DEVICE_TYPES{ "adalight", "apa102", "apa104", "atmo", "atmoorb", "cololight", "dmx", "fadecandy", "file",
	"hd108", "home_assistant", "orvexspi", "karate", "lightpack", "lpd6803", "lpd8806", "nanoleaf", "p9813", "paintpack",
	"philipshue", "piblaster", "rawhid", "sedu", "sk6812spi", "sk6822spi", "sk9822", "skydimo", "tinkerforge", "tpm2", "tpm2net",
	"udpartnet", "udpe131", "udph801", "udpraw", "wled", "ws2801", "ws2812spi", "ws281x", "yeelight", "zigbee2mqtt" };

struct SchemaResources
{
	QStringList sections;   // ":/schema-<section>.json"
	QStringList ledDevices; // ":/leddevices/schema-<type>"
};

SchemaResources walkResources()
{
	registerSchemaResources();

	QSet<QString> sectionFiles;
	for (int type = settings::soundEffect; type <= settings::automaticToneMapping; ++type)
		sectionFiles.insert("schema-" + settings::typeToString(static_cast<settings::type>(type)) + ".json");

	SchemaResources found;
	QDirIterator it(":/", QDir::Files, QDirIterator::Subdirectories);
	while (it.hasNext())
	{
		const QString path = it.next();
		const QString name = path.mid(path.lastIndexOf('/') + 1);
		const QString folder = path.left(path.lastIndexOf('/') + 1);
		if (folder == ":/" && sectionFiles.contains(name))
			found.sections.append(path);
		else if (folder == ":/leddevices/" && name.startsWith("schema-"))
			found.ledDevices.append(path);
	}
	found.sections.sort();
	found.ledDevices.sort();
	return found;
}

QString problemsOf(const QString& where, const QStringList& messages)
{
	QString text;
	for (const QString& message : messages)
		text += where + ": " + message + "\n";
	return text;
}

// The schema under one required member, so that any schema (an array one too)
// can be built and checked as an object.
QJsonObject asMember(QJsonObject schema)
{
	schema.insert("required", true);
	return QJsonObject{ { "type", "object" }, { "properties", QJsonObject{ { "value", schema } } } };
}

// What the create pass builds from the schema alone must pass it. A settings
// section must come out complete; an LED device may have required keys
// without a default (a host, a token) that only the user can fill in, so
// there only the schema itself must be usable.
QString checkBuiltFromNothing(const QString& where, const QJsonObject& schema, bool complete)
{
	QJsonSchemaChecker builder;
	builder.setSchema(asMember(schema));
	const QJsonObject built = builder.correct(QJsonObject());
	if (!built.contains("value"))
		return where + ": nothing could be built\n";

	QJsonSchemaChecker checker;
	checker.setSchema(asMember(schema));
	const QPair<bool, bool> result = checker.validate(built);
	if (!result.second || (complete && (!result.first || !checker.getMessages().isEmpty())))
		return problemsOf(where + " built from nothing", checker.getMessages());
	return QString();
}

// Every "default", wherever it stands, must pass the schema object it stands in.
QString checkDefaults(const QString& where, const QJsonObject& schema)
{
	QString problems;
	if (schema.contains("default"))
	{
		QJsonSchemaChecker checker;
		checker.setSchema(asMember(schema));
		const QPair<bool, bool> result = checker.validate(QJsonObject{ { "value", schema.value("default") } });
		if (!result.first || !result.second)
			problems += problemsOf(where + " default", checker.getMessages());
	}

	const QJsonObject properties = schema.value("properties").toObject();
	for (auto it = properties.begin(); it != properties.end(); ++it)
		problems += checkDefaults(where + "." + it.key(), it.value().toObject());
	if (schema.value("items").isObject())
		problems += checkDefaults(where + "[]", schema.value("items").toObject());
	if (schema.value("additionalProperties").isObject())
		problems += checkDefaults(where + ".*", schema.value("additionalProperties").toObject());
	return problems;
}

QString checkSchemaResource(const QString& path, bool complete)
{
	QJsonObject schema;
	try
	{
		schema = JsonUtils::readSchema(path);
	}
	catch (const std::runtime_error& e)
	{
		return path + ": " + QString::fromStdString(e.what()) + "\n";
	}
	if (schema.isEmpty())
		return path + ": empty schema\n";
	return checkBuiltFromNothing(path, schema, complete) + checkDefaults(path, schema);
}

TEST(SchemaResources, EverySectionSchemaLoadsAndHoldsItsDefaults)
{
	const SchemaResources found = walkResources();
	ASSERT_EQ(found.sections.size(), 26) << found.sections.join(", ").toStdString();

	QString problems;
	for (const QString& path : found.sections)
		problems += checkSchemaResource(path, true);
	EXPECT_TRUE(problems.isEmpty()) << problems.toStdString();
}

TEST(SchemaResources, EveryLedDeviceSchemaLoadsAndHoldsItsDefaults)
{
	const SchemaResources found = walkResources();

	QStringList expected;
	for (const QString& type : LED_DEVICE_TYPES)
		expected.append(":/leddevices/schema-" + type);
	expected.sort();
	ASSERT_EQ(found.ledDevices, expected);

	QString problems;
	for (const QString& path : found.ledDevices)
		problems += checkSchemaResource(path, false);
	EXPECT_TRUE(problems.isEmpty()) << problems.toStdString();
}

TEST(SchemaResources, ConfigurationBuiltFromNothingValidatesAgainstTheRootSchema)
{
	registerSchemaResources();
	const QJsonObject root = JsonUtils::readSchema(":/orvexium-schema");

	// the 26 sections, nothing else
	const QJsonObject properties = root.value("properties").toObject();
	EXPECT_EQ(properties.size(), 26);
	for (int type = settings::soundEffect; type <= settings::automaticToneMapping; ++type)
	{
		const QString name = settings::typeToString(static_cast<settings::type>(type));
		EXPECT_TRUE(properties.value(name).toObject().contains("type")) << name.toStdString() << " is not resolved";
	}
	EXPECT_EQ(root.value("additionalProperties"), QJsonValue(false));

	// the fifteen required sections are created, with one default LED and version 2
	QJsonSchemaChecker builder;
	builder.setSchema(root);
	const QJsonObject built = builder.correct(QJsonObject());
	for (const char* name : { "color", "device", "flatbufServer", "forwarder", "general", "jsonServer", "ledConfig", "leds", "logger",
			 "network", "protoServer", "systemControl", "systemGrabber", "videoControl", "videoGrabber" })
		EXPECT_TRUE(built.contains(name)) << name;
	EXPECT_EQ(QJsonDocument(built.value("leds").toArray()).toJson(QJsonDocument::Compact),
		QByteArray(R"([{"group":0,"hmax":1,"hmin":0,"vmax":0.08,"vmin":0}])"));
	EXPECT_EQ(built.value("general").toObject().value("version"), QJsonValue(2));

	QJsonSchemaChecker checker;
	checker.setSchema(root);
	const QPair<bool, bool> result = checker.validate(built);
	EXPECT_TRUE(result.first);
	EXPECT_TRUE(result.second);
	EXPECT_TRUE(checker.getMessages().isEmpty()) << checker.getMessages().join('\n').toStdString();

	// a second repair of it finds nothing to say
	QJsonSchemaChecker again;
	again.setSchema(root);
	EXPECT_EQ(again.correct(built), built);
	EXPECT_TRUE(again.getMessages().isEmpty()) << again.getMessages().join('\n').toStdString();
}

} // namespace
