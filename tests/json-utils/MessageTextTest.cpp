#include <json-utils/MessageText.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {

QJsonObject parsed(const QByteArray& text)
{
	return QJsonDocument::fromJson(text).object();
}

} // namespace

// The envelope members come in the order the API sets them, whatever order
// QJsonObject keeps; everything else follows by key.
TEST(MessageTextTest, EnvelopeMembersFirstInTheirOrder)
{
	struct Case
	{
		const char* name;
		QJsonObject message;
		QByteArray text;
	};
	const Case cases[] = {
		{ "error reply",
			QJsonObject{ { "success", false }, { "error", "No Authorization" }, { "command", "save-db" }, { "tan", 7 } },
			R"({"success":false,"error":"No Authorization","command":"save-db","tan":7})" },
		{ "data reply with an object",
			QJsonObject{ { "success", true }, { "command", "help" }, { "tan", -3 },
				{ "info", QJsonObject{ { "b", 1 }, { "a", QJsonArray{ 1, "x", QJsonValue() } } } } },
			R"({"success":true,"command":"help","tan":-3,"info":{"a":[1,"x",null],"b":1}})" },
		{ "data reply with an array",
			QJsonObject{ { "success", true }, { "command", "authorize-getTokenList" }, { "tan", 0 },
				{ "info", QJsonArray{ QJsonObject{ { "id", "ab12" } } } } },
			R"({"success":true,"command":"authorize-getTokenList","tan":0,"info":[{"id":"ab12"}]})" },
		{ "subscription message", QJsonObject{ { "data", QJsonObject{ { "enabled", false } } }, { "command", "components-update" } },
			R"({"command":"components-update","data":{"enabled":false}})" },
		{ "other members by key",
			QJsonObject{ { "zeta", 1.5 }, { "tan", 1 }, { "alpha", true }, { "success", true } },
			R"({"success":true,"tan":1,"alpha":true,"zeta":1.5})" },
		{ "empty", QJsonObject{}, "{}" },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const QByteArray text = JsonUtils::messageText(c.message);
		EXPECT_EQ(text, c.text);
		EXPECT_EQ(parsed(text), c.message) << "the text reads back as the same object";
	}
}

// Every value is written exactly as QJsonDocument writes it: string escaping
// (each control character, quote, backslash, non-ASCII), integer and other
// numbers, non-finite numbers, nested containers.
TEST(MessageTextTest, ValuesAsQJsonDocumentWritesThem)
{
	QString controls;
	for (char16_t c = 0; c < 0x20; ++c)
		controls.append(QChar(c));
	const QJsonValue values[] = {
		controls,
		QString::fromUtf8("quote \" backslash \\ slash / del \x7f umlaut \xC3\xA4 emoji \xF0\x9F\x92\xA1"),
		QString(),
		true,
		false,
		QJsonValue(),
		0,
		-7,
		2147483647,
		qint64(1) << 53,
		-(qint64(1) << 60),
		1.5,
		0.1,
		-2.0,
		1000000.0,
		1e20,
		1e-7,
		std::numeric_limits<double>::infinity(),
		std::nan(""),
		QJsonObject{ { "b", QJsonArray{ 1, 2.5, "t\n" } }, { "a", QJsonObject{} } },
		QJsonArray{},
	};

	for (const QJsonValue& value : values)
	{
		for (const QString& key : { QStringLiteral("plain"), controls })
		{
			const QJsonObject message{ { key, value } };
			const QByteArray expected = QJsonDocument(message).toJson(QJsonDocument::Compact);
			EXPECT_EQ(JsonUtils::messageText(message), expected);
		}
	}
}
