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
	// long texts are searched in blocks: bytes to escape at every place of a
	// block, in the block's last byte, right after a block, and in a short tail
	QString longText;
	for (int i = 0; i < 200; ++i)
	{
		if (i % 13 == 0)
			longText.append(u'"');
		else if (i % 17 == 0)
			longText.append(QChar(char16_t(i % 32)));
		else if (i % 19 == 0)
			longText.append(u'\\');
		else
			longText.append(QChar(char16_t(u'a' + i % 26)));
	}
	const QJsonValue values[] = {
		controls,
		longText,
		QString(47, u'x') + QChar(u'\n'),
		QString(48, u'y') + QString::fromUtf8("\xC3\xA4\t"),
		QString(1000, u'm'),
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

// A message appended after bytes already there (a frame header's room) is the
// same text, and the bytes before it stay.
TEST(MessageTextTest, AppendedAfterBytesAlreadyThere)
{
	const QJsonObject message{ { "success", true }, { "command", "help" }, { "tan", 1 }, { "info", QString(300, u'i') } };
	QByteArray out("0123456789");
	JsonUtils::appendMessageText(out, message);
	EXPECT_EQ(out, QByteArray("0123456789") + JsonUtils::messageText(message));
}
