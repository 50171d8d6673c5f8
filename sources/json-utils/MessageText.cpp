#include <json-utils/MessageText.h>

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLatin1StringView>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

const QLatin1StringView ENVELOPE_ORDER[] = {
	QLatin1StringView("success"),
	QLatin1StringView("error"),
	QLatin1StringView("command"),
	QLatin1StringView("tan"),
	QLatin1StringView("info"),
	QLatin1StringView("data"),
};

bool isEnvelopeKey(const QString& key)
{
	return std::any_of(std::begin(ENVELOPE_ORDER), std::end(ENVELOPE_ORDER),
		[&key](QLatin1StringView name) { return key == name; });
}

// JSON string escaping as QJsonDocument writes it: quote, backslash and the
// control characters escaped, everything else as UTF-8.
void appendString(QByteArray& out, const QString& text)
{
	static const char HEX[] = "0123456789abcdef";
	const QByteArray utf8 = text.toUtf8();
	out.append('"');
	qsizetype plainStart = 0;
	for (qsizetype i = 0; i < utf8.size(); ++i)
	{
		const auto c = static_cast<unsigned char>(utf8[i]);
		if (c >= 0x20 && c != '"' && c != '\\')
			continue;
		out.append(utf8.constData() + plainStart, i - plainStart);
		plainStart = i + 1;
		out.append('\\');
		switch (c)
		{
		case '"': out.append('"'); break;
		case '\\': out.append('\\'); break;
		case '\b': out.append('b'); break;
		case '\f': out.append('f'); break;
		case '\n': out.append('n'); break;
		case '\r': out.append('r'); break;
		case '\t': out.append('t'); break;
		default:
			out.append("u00", 3);
			out.append(HEX[c >> 4]);
			out.append(HEX[c & 0xF]);
		}
	}
	out.append(utf8.constData() + plainStart, utf8.size() - plainStart);
	out.append('"');
}

void appendValue(QByteArray& out, const QJsonValue& value)
{
	switch (value.type())
	{
	case QJsonValue::Bool:
		out.append(value.toBool() ? "true" : "false");
		break;
	case QJsonValue::String:
		appendString(out, value.toString());
		break;
	case QJsonValue::Double:
	{
		// integers keep their integer form; other numbers as the document writer puts them
		const QCborValue number = QCborValue::fromJsonValue(value);
		if (number.isInteger())
			out.append(QByteArray::number(number.toInteger()));
		else if (const double d = number.toDouble(); std::isfinite(d))
			out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
		else
			out.append("null");
		break;
	}
	case QJsonValue::Object:
		out.append(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
		break;
	case QJsonValue::Array:
		out.append(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
		break;
	default:
		out.append("null");
	}
}

void appendMember(QByteArray& out, const QString& key, const QJsonValue& value)
{
	if (out.size() > 1)
		out.append(',');
	appendString(out, key);
	out.append(':');
	appendValue(out, value);
}

// A member of an indented top-level object, as QJsonDocument's indented form
// writes it one level deep.
void appendIndentedMember(QByteArray& out, const QString& key, const QJsonValue& value)
{
	if (out.size() > 2)
		out.append(",\n");
	out.append("    ");
	appendString(out, key);
	out.append(": ");
	if (!value.isObject() && !value.isArray())
	{
		appendValue(out, value);
		return;
	}
	QByteArray nested = value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented)
										 : QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
	if (nested.endsWith('\n'))
		nested.chop(1);
	nested.replace("\n", "\n    ");
	out.append(nested);
}

} // namespace

namespace JsonUtils {

QByteArray messageText(const QJsonObject& message)
{
	QByteArray out;
	out.reserve(256);
	out.append('{');
	for (QLatin1StringView name : ENVELOPE_ORDER)
	{
		const auto found = message.constFind(name);
		if (found != message.constEnd())
			appendMember(out, found.key(), found.value());
	}
	for (auto it = message.constBegin(); it != message.constEnd(); ++it)
	{
		if (!isEnvelopeKey(it.key()))
			appendMember(out, it.key(), it.value());
	}
	out.append('}');
	return out;
}

QByteArray messageTextIndented(const QJsonObject& message)
{
	if (message.isEmpty())
		return QByteArrayLiteral("{\n}\n");

	QByteArray out;
	out.reserve(512);
	out.append("{\n");
	for (QLatin1StringView name : ENVELOPE_ORDER)
	{
		const auto found = message.constFind(name);
		if (found != message.constEnd())
			appendIndentedMember(out, found.key(), found.value());
	}
	for (auto it = message.constBegin(); it != message.constEnd(); ++it)
	{
		if (!isEnvelopeKey(it.key()))
			appendIndentedMember(out, it.key(), it.value());
	}
	out.append("\n}\n");
	return out;
}

} // namespace JsonUtils
